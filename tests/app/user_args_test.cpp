/*
 * Follows the command line from raw arguments to the values the program reads. Parsing turns the
 * arguments into one Json object, a query string can be merged over it, the check reports an error
 * or warnings about what it holds, and the typed readers take values out with a fallback. Further
 * tests hold the help text and the option table to each other, and cover the parser of the home
 * position and the formatting of the transport's statistics.
 */
#include <gtest/gtest.h>

#include "app/main_scene.h"
#include "app/media_link.h"
#include "app/user_args.h"

using namespace vq;

TEST(UserArgs, DashesEqualsAndRepeats) {
    // The dashes are stripped whatever their number and the first '=' after the key ends it, so
    // ---url=a=b gives url the value a=b. Without an '=' the value is the boolean true, not text.
    Json a = parse_user_args({"--room=den", "--dev", "-chatty", "--=x", "room=other", "---url=a=b", "plain"});
    EXPECT_EQ(a["room"], "other");  // the later one wins
    EXPECT_EQ(a["dev"], true);
    EXPECT_EQ(a["chatty"], true);
    EXPECT_EQ(a["=x"], true);  // "=" right after the dashes: a key of its own, whole
    EXPECT_EQ(a["url"], "a=b");
    EXPECT_EQ(a["plain"], true);
    for (const char* spelling : {"--room=den", "-room=den", "room=den"})
        EXPECT_EQ(parse_user_args({spelling})["room"], "den") << spelling;
}

TEST(UserArgs, QueryStringAddsAndOverrides) {
    Json a = parse_user_args({"--room=cli", "--mute"});
    // A bare key here becomes the text "1", unlike the boolean true from the command line. The
    // empty piece between the two & signs is dropped rather than stored under an empty key, and
    // mute stays because the query does not name it.
    merge_query_string(a, "?room=den&dev&&x=1=2&enc=%20");
    EXPECT_EQ(a["room"], "den");
    EXPECT_EQ(a["dev"], "1");
    EXPECT_EQ(a["x"], "1=2");
    EXPECT_EQ(a["enc"], "%20");  // no percent-decoding
    EXPECT_EQ(a["mute"], true);
    EXPECT_FALSE(a.contains(""));
    Json b = Json::object();
    merge_query_string(b, "room=den");  // not a query string
    EXPECT_TRUE(b.empty());
}

TEST(UserArgs, EmptyValueOfAnOptionWithADefaultMeansTheDefault) {
    // An empty value removes the key, even one set by an earlier argument, so the reader's
    // fallback applies.
    Json a = parse_user_args({"--room=den", "--room=", "--identity=", "--avatar="});
    EXPECT_FALSE(a.contains("room"));
    EXPECT_EQ(arg_text(a, "room", "lobby"), "lobby");
    EXPECT_FALSE(a.contains("identity"));
    EXPECT_EQ(a["avatar"], "");  // no default: the empty value is the value
    Json b = parse_user_args({"--room=den"});
    merge_query_string(b, "?room=&url=");
    EXPECT_FALSE(b.contains("room"));
    EXPECT_FALSE(b.contains("url"));
}

TEST(UserArgs, CheckAcceptsWellFormedValuesAndNamesTheFirstBadOne) {
    // Edge values that must pass: blanks around the home numbers, 0 as the lowest count, and
    // slimevr given bare, where the next check gives it a port.
    ArgsCheck good = check_user_args(
        parse_user_args({"--slimevr", "--home= 1.5, -2 ,90", "--frames=0", "--quit-after=0",
                         "--kill-socket=2.5", "--xr-sim", "--mute=0", "--h", "--room=den", "--avatar="}));
    EXPECT_EQ(good.error, "");
    EXPECT_TRUE(good.warnings.empty());
    EXPECT_EQ(check_user_args(parse_user_args({"--slimevr=6969"})).error, "");
    // Each row is parsed alone, so its message can come only from that argument. The limits
    // differ: 0 is accepted for frames but not for a port.
    struct Case {
        const char* arg;
        const char* error;
    } cases[] = {
        {"--quit-after=abc", "--quit-after needs a number of seconds, 0 or more, not \"abc\""},
        {"--frames=-3", "--frames needs a whole number, 0 or more, not \"-3\""},
        {"--home=1,2,3,4", "--home needs three numbers X,Z,YAW, not \"1,2,3,4\""},
        {"--slimevr=0", "--slimevr takes a port number from 1 to 65535, not \"0\""},
        {"--voice", "--voice needs a value: --voice=WAV"},
    };
    for (auto& c : cases) EXPECT_EQ(check_user_args(parse_user_args({c.arg})).error, c.error) << c.arg;

    // Unknown and pointless options give warnings and leave error empty. The url warning hangs on
    // the combination with nakama, since url alone raises none below.
    ArgsCheck odd = check_user_args(parse_user_args({"--nakama", "--url=ws://h:1", "--roomname=x"}));
    EXPECT_EQ(odd.error, "");
    ASSERT_EQ(odd.warnings.size(), 2u);
    EXPECT_EQ(odd.warnings[0], "unknown option --roomname ignored; --help lists the options");
    EXPECT_EQ(odd.warnings[1].rfind("--url is not used to reach the media server with --nakama", 0), 0u);
    EXPECT_TRUE(check_user_args(parse_user_args({"--url=ws://h:1"})).warnings.empty());
}

TEST(UserArgs, TypedReads) {
    Json a = parse_user_args({"--quit-after=1.5", "--flag", "--off=0", "--frames=x"});
    EXPECT_DOUBLE_EQ(arg_real(a, "quit-after", -1), 1.5);
    // Text that is no number gives the fallback, not 0.
    EXPECT_DOUBLE_EQ(arg_real(a, "frames", -1), -1);
    EXPECT_TRUE(arg_flag(a, "flag"));
    EXPECT_FALSE(arg_flag(a, "off"));
    EXPECT_FALSE(arg_flag(a, "absent"));
    EXPECT_EQ(arg_text(a, "flag"), "true");
}

TEST(UserArgs, HomeOptionNeedsExactlyThreeNumbers) {
    auto h = MainScene::parse_home_option("1.5,-2,90");
    ASSERT_TRUE(h.has_value());
    EXPECT_FLOAT_EQ(h->x, 1.5f);
    EXPECT_FLOAT_EQ(h->z, -2.0f);
    EXPECT_FLOAT_EQ(h->yaw_deg, 90.0f);
    for (const char* bad : {"1,2", "1,2,3,4", "a,b,c", ""})
        EXPECT_FALSE(MainScene::parse_home_option(bad)) << bad;
}

TEST(UserArgs, HelpListsEveryOption) {
    std::string help = help_text();
    for (const char* name : {"avatar",
                             "anchored",
                             "slimevr",
                             "identity",
                             "flat-audio",
                             "chatty",
                             "home",
                             "url",
                             "room",
                             "server",
                             "dev",
                             "nakama",
                             "mute",
                             "kill-socket",
                             "kick-after",
                             "rejoin-on-eject",
                             "invite-after",
                             "chat-after",
                             "auto-accept-invite",
                             "quit-after",
                             "frames"})
        EXPECT_NE(help.find(std::string("--") + name), std::string::npos) << name;
    // The table is the one list: each option once, the automation ones after their heading.
    size_t heading = help.find("\nautomation");
    ASSERT_NE(heading, std::string::npos);
    // The heading splits the help in two, so the position must agree with the automation flag in
    // both directions. find_option() has to return the address of the table's own entry; with two
    // entries of one name, the check would fail for one of them.
    for (const OptionHelp& o : option_help()) {
        size_t at = help.find(std::string("  --") + o.name);
        EXPECT_EQ(find_option(o.name), &o) << o.name;
        EXPECT_EQ(at > heading, o.automation) << o.name;
    }
    // find() gives npos, the largest value, for a missing word, so the comparison fails for that
    // as well as for a word placed after the options.
    for (const char* word : {"room", "control plane", "media server", "developer path"})
        EXPECT_LT(help.find(std::string("  ") + word), help.find("\noptions:")) << word;
    // Nothing reads these: offering them would promise automation that never happens.
    for (const char* unread : {"pickfile", "pickfile-at", "updlg", "updlg-at", "selftest-avatar",
                               "selftest-at", "avatar2", "avatar2-at"}) {
        EXPECT_EQ(find_option(unread), nullptr) << unread;
        EXPECT_EQ(help.find(std::string("--") + unread + " "), std::string::npos) << unread;
    }
}

TEST(StatsLine, BuildsTheStatusLineFromTheTransportsRecord) {
    // Shows the rounding and the fallbacks: a fill of 0.47 prints as 47%, pitch 1.0041 as 1.004,
    // and ids are cut to 8 characters. The second peer has no figures: its underruns print as ?,
    // its pitch as 1.000 and the rest as 0.
    Json stats = {
        {"fps", 72},
        {"mic_hz", 48000},
        {"mic_discarded", 3},
        {"src_queue_s", 0.04},
        {"src_dropped", 1},
        {"peers",
         {{"0123456789ab",
           {{"in_hz", 47900}, {"dropped", 2}, {"pitch", 1.0041}, {"underruns", 5}, {"buffer_fill", 0.47}}},
          {"bare-peer-id", Json::object()}}}};
    EXPECT_EQ(MediaLink::stats_line(stats),
              "fps=72 | mic=48000Hz | disc=3 | srcq=0.04s | srcdrop=1 | "
              "01234567: in=47900Hz buf=47% drop=2 pitch=1.004 ur=5 | "
              "bare-pee: in=0Hz buf=0% drop=0 pitch=1.000 ur=?");
    EXPECT_EQ(MediaLink::stats_line(Json::object()), "fps=0 | mic=0Hz | disc=0 | srcq=0.00s | srcdrop=0");
}
