/*
 * These tests load, change and save the settings record against real files in a temporary folder.
 * Loading repairs as it goes: values that do not fit keep their defaults, a damaged file is copied
 * aside and the readable part is written back, and a path that is no file is left alone. Saving
 * either replaces the file whole or leaves the old one. Many tests load twice, since the second
 * load shows what reached the disk rather than what is in memory. Log captures and a switch that
 * makes writes fail cover the error paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <vector>
#include <sys/stat.h>

#include "persistence/app_settings.h"
#include "persistence/stored_config.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/core/typed_config.h"
#include "temp_dir.h"

using namespace vq;

namespace {
// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a test loads it. An existing file is emptied first.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}
}  // namespace

TEST(AppSettings, FreshRecordHasDefaultsAndAPrivateFileWithEveryKey) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    AppSettings s = AppSettings::load_or_create_at(path);
    // The identity is "vq-" and 32 hexadecimal digits, 35 characters in all. Other tests check
    // only that length to see that a new one was made.
    EXPECT_TRUE(std::regex_match(s.device_id, std::regex("vq-[0-9a-f]{32}")));
    EXPECT_TRUE(s.mic_on_join);
    EXPECT_EQ(s.slimevr_ip, "auto");
    EXPECT_DOUBLE_EQ(s.self_fade_m, 0.3);

    std::string text = read_file(path).value();
    // This list is in file order, across all sections. A new stored key belongs here at the place
    // where it is written.
    const char* keys[] = {"device_id",
                          "display_name",
                          "server_url",
                          "auth_email",
                          "auth_refresh",
                          "mic_on_join",
                          "body_tracking",
                          "slimevr",
                          "slimevr_ip",
                          "slimevr_port",
                          "slimevr_hmd_port",
                          "self_fade_m2",
                          "ignore_invites",
                          "public_visible",
                          "nav_buttons",
                          "jellyfin_hls",
                          "chat_bubble_s",
                          "chat_font_px",
                          "mirror_dist_m",
                          "master_volume",
                          "show_stats",
                          "first_run",
                          "url",
                          "history",
                          "names",
                          "height_m",
                          "anchor_feet",
                          "real_height_m",
                          "fbt_foot_spacing",
                          "arm_length",
                          "spring_bones",
                          "look_at",
                          "anchor_uuid",
                          "offset",
                          "anchor_placement",
                          "max_fps"};
    size_t last = 0;
    for (const char* k : keys) {
        // The line break before the key and the "=" after it make this a match on the whole key.
        // Without them "url" would be found inside "server_url" and "slimevr" inside "slimevr_ip".
        size_t at = text.find(std::string("\n") + k + "=");
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GT(at, last) << k << " out of order";
        last = at;
    }
    // Real numbers are written with a decimal even when whole (5.0) and integers without one (60),
    // so the type can be told from the text.
    EXPECT_NE(text.find("self_fade_m2=0.3\n"), std::string::npos);
    EXPECT_NE(text.find("mirror_dist_m=2.6\n"), std::string::npos);
    EXPECT_NE(text.find("chat_bubble_s=5.0\n"), std::string::npos);
    EXPECT_NE(text.find("max_fps=60\n"), std::string::npos);
    for (const char* sec :
         {"[identity]", "[account]", "[options]", "[meta]", "[avatar]", "[home]", "[display]"})
        EXPECT_NE(text.find(sec), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file, because it holds the account's refresh token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppSettings, EveryFieldRoundTripsThroughTheFile) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    AppSettings s = AppSettings::load_or_create_at(path);
    // The quotes and the backslash would end or alter a quoted value if they were written without
    // escaping.
    s.display_name = "Quote \"me\" \\ now";
    s.auth_refresh = "refresh-token";
    s.mic_on_join = false;
    // The values here are chosen to differ from the defaults, such as 9100 against 9000, so a
    // field that is not written or not read shows up after the reload.
    s.slimevr_port = 9100;
    s.self_fade_m = 0.45;
    s.chat_font_px = 40;
    s.avatar_url = "https://x/a.vrm";
    s.remember_avatar("https://x/b.vrm");
    s.remember_avatar_name("https://x/b.vrm", "Bee");
    s.avatar_height_m = 1.75;
    s.home_anchor_uuid = "anchor-1";
    s.home_offset = Transform(Basis::from_euler(Vec3(0, deg_to_rad(90), 0)), Vec3(1.5, 0, -2));
    s.anchor_placement = true;
    s.master_volume = 0.4;
    s.show_stats = true;
    // Zero is a valid frame limit and must survive as 0; only a negative one falls back to 60.
    s.max_fps = 0;
    ASSERT_EQ(s.save(), Error::OK);

    AppSettings back = AppSettings::load_or_create_at(path);
    EXPECT_EQ(back.device_id, s.device_id);
    EXPECT_EQ(back.display_name, s.display_name);
    EXPECT_EQ(back.auth_refresh, "refresh-token");
    EXPECT_FALSE(back.mic_on_join);
    EXPECT_EQ(back.slimevr_port, 9100);
    EXPECT_DOUBLE_EQ(back.self_fade_m, 0.45);
    EXPECT_EQ(back.chat_font_px, 40);
    EXPECT_EQ(back.avatar_history, std::vector<std::string>{"https://x/b.vrm"});
    EXPECT_EQ(back.avatar_display_name("https://x/b.vrm"), "Bee");
    EXPECT_DOUBLE_EQ(back.avatar_height_m, 1.75);
    // The rotation by 90 degrees goes through sines, cosines and decimal text, so it is compared
    // approximately.
    EXPECT_TRUE(back.home_offset.is_equal_approx(s.home_offset));
    EXPECT_TRUE(back.anchor_placement);
    EXPECT_DOUBLE_EQ(back.master_volume, 0.4);
    EXPECT_TRUE(back.show_stats);
    EXPECT_EQ(back.max_fps, 0);
}

TEST(AppSettings, StoredValuesOfTheWrongTypeOrKeyKeepDefaults) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    write(path,
          "[identity]\ndevice_id=\"vq-0123\"\n[options]\nself_fade_m=0.9\nmic_on_join=3\nslimevr_ip="
          "42\nmaster_volume=7.5\n"
          "[avatar]\nnames=[1, 2]\n[home]\noffset=\"not a transform\"\n");
    // The result depends on the field. A number where a yes or no belongs, a list where names
    // belong and a text where a transform belongs all leave the default, a text field accepts the
    // number 42, and a volume of 7.5 is pulled down to 1.0.
    AppSettings s = AppSettings::load_or_create_at(path);
    EXPECT_EQ(s.device_id, "vq-0123");
    EXPECT_DOUBLE_EQ(s.self_fade_m, 0.3);  // self_fade_m is not the stored key
    EXPECT_TRUE(s.mic_on_join);
    EXPECT_EQ(s.slimevr_ip, "42");           // text fields take the text form of what is stored
    EXPECT_DOUBLE_EQ(s.master_volume, 1.0);  // never louder than as mixed
    EXPECT_TRUE(s.avatar_names.empty());
    EXPECT_TRUE(s.home_offset == Transform());
}

TEST(AppSettings, UnreadableFileStartsFromDefaultsAndIsReplaced) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    write(path, "[identity\ngarbage = = =\n\x01\x02");
    LogCapture log;
    AppSettings s = AppSettings::load_or_create_at(path);
    EXPECT_EQ(s.device_id.size(), 35u);
    EXPECT_TRUE(log.contains("AppSettings: "));
    // No save was called, so it was the load itself that replaced the unreadable text with a file
    // that parses.
    EXPECT_TRUE(ConfigFile::parse(read_file(path).value()).has_value());
}

namespace {
// The files beside `path` whose names start with its own name and ".bad-", in name order.
std::vector<std::string> kept_aside(const std::string& path) {
    std::vector<std::string> out;
    std::filesystem::path p(path);
    for (auto& e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".bad-", 0) == 0)
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST(AppSettings, ADamagedFileIsKeptAsideAndItsReadableSettingsSurvive) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    const std::string damaged =
        "[identity]\ndevice_id=\"vq-0123456789abcdef0123456789abcdef\"\ndisplay_name=\"Unterminated\n"
        "[account]\nauth_email=\"me@example.org\"\nauth_refresh=\"refresh-1\"\n"
        "[options]\nslimevr_port=9100\nmic_on_join=maybe\n";
    write(path, damaged);
    LogCapture log;
    AppSettings s = AppSettings::load_or_create_at(path);
    EXPECT_EQ(s.device_id, "vq-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.auth_email, "me@example.org");
    EXPECT_EQ(s.auth_refresh, "refresh-1");
    EXPECT_EQ(s.slimevr_port, 9100);
    // The two broken fields take their defaults, an empty name and a microphone that is on.
    EXPECT_EQ(s.display_name, "");
    EXPECT_TRUE(s.mic_on_join);

    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    // The copy is named after the date and time down to the second, which is why two copies made
    // in the same second need a way to stay apart.
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(".*/varquel\\.cfg\\.bad-[0-9]{8}T[0-9]{6}")));
    // The copy is byte for byte what was found, so whatever could not be read is still there to
    // recover by hand.
    EXPECT_EQ(read_file(aside[0]).value(), damaged);
    EXPECT_TRUE(log.contains("AppSettings: ")) << log.text();
    EXPECT_TRUE(log.contains(aside[0])) << log.text();
    EXPECT_TRUE(log.contains("line 3: unterminated text")) << log.text();  // the line at fault

    // What was kept is saved anew, so the next start neither warns nor makes a new identity.
    ASSERT_TRUE(ConfigFile::parse(read_file(path).value()).has_value());
    log.clear();
    EXPECT_EQ(AppSettings::load_or_create_at(path).auth_refresh, "refresh-1");
    EXPECT_EQ(log.text(), "");

    // A second damaged file in the same second does not replace the first one kept.
    write(path, "[identity\n");
    AppSettings again = AppSettings::load_or_create_at(path);
    aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 2u);
    // Joining both contents in name order checks two things at once: the first copy is unchanged,
    // and the second sorts after it.
    EXPECT_EQ(read_file(aside[0]).value() + read_file(aside[1]).value(), damaged + "[identity\n");
    // Nothing in the second file could be read, so this start has a new identity.
    EXPECT_EQ(again.device_id.size(), 35u);
}

TEST(AppSettings, AnOversizeFileIsKeptAsideWholeAndItsStartStillReads) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    // Well-formed throughout (comments), so only its size makes it suspect.
    std::string big = "[identity]\ndevice_id=\"vq-kept\"\n[account]\nauth_refresh=\"refresh-1\"\n";
    while (big.size() <= STORED_CONFIG_MAX_BYTES) big += "; padding padding padding padding padding\n";
    // The padding goes on until the text is just past the limit, and the settings sit at the very
    // start, within the part that is still read.
    write(path, big);
    LogCapture log;
    AppSettings s = AppSettings::load_or_create_at(path);
    EXPECT_EQ(s.device_id, "vq-kept");
    EXPECT_EQ(s.auth_refresh, "refresh-1");
    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    // The copy holds the complete file, including what lies past the limit and was not used.
    EXPECT_EQ(read_file(aside[0]).value(), big);
    std::string over =
        strf("%zu bytes, over the %zu a settings file may have", big.size(), STORED_CONFIG_MAX_BYTES);
    EXPECT_TRUE(log.contains(over)) << log.text();
    // The same explanation is kept in the record, so the problem can be shown later and not just
    // logged.
    EXPECT_NE(s.load_problem().find(over), std::string::npos) << s.load_problem();
    // The rewritten file holds the settings alone, without the padding, so the next start is well
    // under the limit.
    EXPECT_LT(read_file(path).value().size(), size_t(4096));
}

// A folder (or a FIFO) where the file belongs is named at start and left alone: it is neither read
// (a FIFO would hold the start) nor replaced.
TEST(AppSettings, APathThatIsNoFileIsNamedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* problem;
    };
    const Case cases[] = {
        {"directory",
         [](const std::string& p) {
             std::filesystem::create_directories(p);
             write(p + "/inside", "kept");
         },
         "is a directory"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        // The trace names the row in a failure message, since both rows run the same checks.
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("varquel.cfg");
        c.make(path);
        LogCapture log;
        AppSettings s = AppSettings::load_or_create_at(path);
        std::string named = "AppSettings: the settings file " + path + " " + c.problem;
        EXPECT_TRUE(log.contains(named)) << log.text();
        EXPECT_NE(s.load_problem().find(path), std::string::npos);
        // With nothing to read, the record still gets an identity and can be used in memory.
        EXPECT_EQ(s.device_id.size(), 35u);
        // A save must fail as well, because writing would mean replacing the folder or the FIFO.
        // The two checks below confirm that it is still in place and that no copy was put aside.
        EXPECT_NE(s.save(), Error::OK);
        EXPECT_FALSE(std::filesystem::is_regular_file(path));
        EXPECT_TRUE(kept_aside(path).empty());
    }
}

// A damaged load rewrites the file at once, and here that write fails. The identity must then
// still be found on disk by the next load, or the user would silently become someone new.
TEST(AppSettings, ASaveThatFailsAfterADamagedLoadStillLeavesTheIdentityToTheNextStart) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    write(path, "[identity]\ndevice_id=\"vq-kept\"\n[options]\nbroken=\"\n");
    // Zero makes writing fail from the first byte, and -1 turns the failure off again. It has to
    // be off before the second load, which does the repair that the first could not.
    set_write_failure_after_bytes(0);
    AppSettings first = AppSettings::load_or_create_at(path);
    set_write_failure_after_bytes(-1);
    EXPECT_EQ(first.device_id, "vq-kept");
    EXPECT_EQ(AppSettings::load_or_create_at(path).device_id, "vq-kept");
    EXPECT_TRUE(ConfigFile::parse(read_file(path).value()).has_value());
}

TEST(AppSettings, NumbersOutOfRangeKeepTheirDefaultsWithAWarning) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    // The values miss their types in different ways: 1e300 and twenty nines are too large for an
    // int, -3000000000 lies below the 32-bit range, and -5 is an integer but no valid limit. In
    // the offset a single 1e300 spoils the whole transform, since a position without its rotation
    // would be a place nobody chose.
    write(path,
          "[identity]\ndevice_id=\"vq-kept\"\n[options]\nslimevr_port=1e300\n"
          "slimevr_hmd_port=99999999999999999999\nchat_font_px=-3000000000\nself_fade_m2=1e300\n"
          "[home]\noffset=Transform(1, 0, 0, 0, 1, 0, 0, 0, 1, 1e300, 0, 0)\n[display]\nmax_fps=-5\n");
    LogCapture log;
    AppSettings s = AppSettings::load_or_create_at(path);
    EXPECT_EQ(s.device_id, "vq-kept");
    EXPECT_EQ(s.slimevr_port, 9000);
    EXPECT_EQ(s.slimevr_hmd_port, 9001);
    EXPECT_EQ(s.chat_font_px, 30);
    EXPECT_DOUBLE_EQ(s.self_fade_m, 1e300);  // a real field takes any real
    EXPECT_TRUE(s.home_offset == Transform());
    EXPECT_EQ(s.max_fps, 60);
    // Warnings name the setting as section and key, so the user can find the line in the file.
    for (const char* key : {"options.slimevr_port", "options.slimevr_hmd_port", "options.chat_font_px",
                            "home.offset", "display.max_fps"})
        EXPECT_TRUE(log.contains(std::string("AppSettings: ") + key)) << key << "\n" << log.text();
    EXPECT_TRUE(kept_aside(path).empty());  // the file itself reads whole
}

TEST(AppSettings, AFailedSaveWarnsAndLeavesTheOldFileWhole) {
    TempDir dir;
    std::string path = dir.file("varquel.cfg");
    AppSettings s = AppSettings::load_or_create_at(path);
    std::string before = read_file(path).value();
    s.display_name = "Changed Name";
    // Twenty bytes get through before the failure, so this is a write that breaks off halfway. The
    // old file can stay whole only if the new text does not go straight over it.
    set_write_failure_after_bytes(20);
    LogCapture log;
    EXPECT_NE(s.save(), Error::OK);
    // The failure is turned off before the save is tried again below; left on, it would break that
    // one too.
    set_write_failure_after_bytes(-1);
    EXPECT_TRUE(log.contains("AppSettings: save failed: "));
    EXPECT_EQ(read_file(path).value(), before);
    EXPECT_EQ(s.display_name, "Changed Name");  // memory unchanged
    EXPECT_EQ(s.save(), Error::OK);             // the next save tries again
    EXPECT_EQ(AppSettings::load_or_create_at(path).display_name, "Changed Name");
}

TEST(AppSettings, HistoryIsMostRecentFirstDedupedAndCapped) {
    AppSettings s;
    s.remember_avatar("A");
    s.remember_avatar("B");
    // Remembering "A" again moves it to the front instead of listing it twice, and the empty
    // address is ignored, so the list is A, B.
    s.remember_avatar("A");
    s.remember_avatar("");
    EXPECT_EQ(s.avatar_history, (std::vector<std::string>{"A", "B"}));
    // Eleven more entries, u0 to u10, meet a limit of ten: u10 down to u1 stay, while u0, A and B
    // drop off the end.
    for (int i = 0; i < 11; ++i) s.remember_avatar("u" + std::to_string(i));
    EXPECT_EQ(s.avatar_history.size(), 10u);
    EXPECT_EQ(s.avatar_history.front(), "u10");
    EXPECT_EQ(std::count(s.avatar_history.begin(), s.avatar_history.end(), "u0"), 0);
}

TEST(AppSettings, SavePrunesNamesToHistoryAndCurrentAvatar) {
    TempDir dir;
    AppSettings s = AppSettings::load_or_create_at(dir.file("varquel.cfg"));
    s.remember_avatar("in-history");
    s.remember_avatar_name("in-history", "Kept");
    s.remember_avatar_name("stranger", "Gone");
    // The current avatar is not in the history, yet its name must be kept, because it is still the
    // one being shown.
    s.avatar_url = "current";
    s.remember_avatar_name("current", "Current");
    s.remember_avatar_name("", "x");
    s.remember_avatar_name("y", "");
    s.save();
    // The record itself is checked, not the file: saving removes the names in memory too.
    // "stranger" goes because it is neither in the history nor current.
    EXPECT_EQ(s.avatar_names,
              (std::map<std::string, std::string>{{"current", "Current"}, {"in-history", "Kept"}}));
}

TEST(AppSettings, DerivedAvatarNamesAndRandomDisplayNames) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {{"https://h/vrm/0042_Cool_Robot.vrm", "Robot"},
                 {"https://h/plain.vrm", "plain"},
                 {"https://h/a.b_c.vrm", "a"},
                 {"", ""}};
    // No names are remembered in this record, so they are all derived from the address. The file
    // name is cut at its first dot before the underscore counts, so "a.b_c.vrm" gives "a" and not
    // "c", and "0042_Cool_Robot.vrm" gives "Robot".
    AppSettings s;
    for (auto& c : cases) EXPECT_EQ(s.avatar_display_name(c.url), c.name) << c.url;

    // The sets hold the same word lists the generator draws from. The split below is at the first
    // space, so an adjective in the list must not contain one.
    std::set<std::string> adjectives(std::begin(DISPLAY_NAME_ADJECTIVES), std::end(DISPLAY_NAME_ADJECTIVES));
    std::set<std::string> nouns(std::begin(DISPLAY_NAME_NOUNS), std::end(DISPLAY_NAME_NOUNS));
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string name = AppSettings::random_display_name();
        size_t space = name.find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_TRUE(adjectives.count(name.substr(0, space))) << name;
        EXPECT_TRUE(nouns.count(name.substr(space + 1))) << name;
        seen.insert(name);
    }
    // The names are random, so no exact count can be expected. More than 50 different ones in 200
    // draws rules out a generator that is stuck or hardly varies.
    EXPECT_GT(seen.size(), 50u);
}
