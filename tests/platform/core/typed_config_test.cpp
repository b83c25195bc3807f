/*
 * Checks that a config file held in memory survives being written as text and read back, and that
 * damaged text is either refused or read in part. Values go in through set, to_text spells them
 * out, and parse builds a second file that is compared with the first by value and by text. parse
 * refuses a text with an error in it and gives a message, while salvage keeps the entries that
 * still read and lists problems for the rest. The last test takes single values and checks when
 * to_int gives an integer and when it gives nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

#include "platform/core/typed_config.h"

using namespace vq;

TEST(TypedConfig, EveryValueTypeRoundTrips) {
    ConfigFile f;
    ConfigTransform t;
    // These numbers are exact in binary, so the transform can be compared for plain equality after
    // the round trip.
    t.m = {0, -1, 0, 1, 0, 0, 0, 0, 1, 1.5, 0, -2.25};
    f.set("one", "text", std::string("quote \" back \\ new\nline\ttab"));
    f.set("one", "empty", std::string());
    f.set("one", "yes", true);
    f.set("one", "no", false);
    f.set("one", "int", int64_t(-42));
    // Needs more than 32 bits, so a reader that went through a 32-bit int would lose it.
    f.set("one", "big", int64_t(9000000000));
    f.set("two", "real", 5.0);
    f.set("two", "small", 0.3);
    // Beyond the int64_t range of about 9.2e18, so it has to come back as a real.
    f.set("two", "huge", 1e21);
    f.set("two", "list", ConfigValue::List{ConfigValue("a"), ConfigValue(int64_t(1)), ConfigValue(2.5)});
    f.set("two", "empty_list", ConfigValue::List{});
    f.set("two", "map", ConfigValue::Map{{"https://x/a.vrm", ConfigValue("A")}, {"k\"2", ConfigValue(true)}});
    f.set("two", "empty_map", ConfigValue::Map{});
    f.set("two", "xf", t);

    std::string text = f.to_text();
    // The ".0" keeps a whole real from being read back as the integer 5.
    EXPECT_NE(text.find("real=5.0\n"), std::string::npos);
    // 0.3 has no exact binary form; the writer must still give the short spelling and not a long
    // run of digits.
    EXPECT_NE(text.find("small=0.3\n"), std::string::npos);
    auto back = ConfigFile::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->to_text(), text);
    // Walks the file that was written, so a lost entry shows up as a null pointer. An added one
    // would already differ in the text comparison above.
    for (auto& sec : f.sections())
        for (auto& [k, v] : sec.entries) {
            const ConfigValue* got = back->get(sec.name, k);
            ASSERT_NE(got, nullptr) << k;
            EXPECT_EQ(*got, v) << k;
        }
    EXPECT_TRUE(back->get("two", "real")->is_real());
    EXPECT_TRUE(back->get("one", "int")->is_int());
}

TEST(TypedConfig, SectionsAndKeysKeepTheirOrderAndSectionsCanBeRemoved) {
    ConfigFile f;
    f.set("b", "z", 1);
    f.set("a", "y", 2);
    f.set("b", "x", 3);
    // Setting a key again replaces its value in place: z stays the first entry of b, now with 4.
    f.set("b", "z", 4);
    ASSERT_EQ(f.sections().size(), 2u);
    EXPECT_EQ(f.sections()[0].name, "b");
    EXPECT_EQ(f.sections()[0].entries[0].first, "z");
    EXPECT_EQ(f.sections()[0].entries[0].second, ConfigValue(4));
    f.erase_section("b");
    EXPECT_FALSE(f.has_section("b"));
    EXPECT_EQ(f.get("b", "z"), nullptr);
    // The sections after a removed one are still found, and take new keys in place.
    EXPECT_EQ(f.get("a", "y")->as_int(), 2);
    f.set("a", "w", 5);
    // Section b was removed, so it returns as a new section after a, without its old key x.
    f.set("b", "z", 6);
    EXPECT_EQ(f.to_text(), "[a]\n\ny=2\nw=5\n\n[b]\n\nz=6\n");
}

TEST(TypedConfig, ReadsLooseSpacingCommentsAndMultiLineMaps) {
    auto f = ConfigFile::parse(
        "; comment\n\v[s]\n  key = \"v\"  \r\nn=-3\nm={\n  \"a\": 1,\n  \"b\": [true, "
        "false],\n}\nr=.5\n\f\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->get("s", "key")->as_string(), "v");
    EXPECT_EQ(f->get("s", "n")->as_int(), -3);
    // The comma after the last map entry must not count as a third one.
    EXPECT_EQ(f->get("s", "m")->as_map().size(), 2u);
    EXPECT_DOUBLE_EQ(f->get("s", "r")->as_number(), 0.5);
}

TEST(TypedConfig, MalformedTextIsRejected) {
    const char* bad[] = {
        "key=1\n",                     // entry before a section
        "[s]\nkey\n",                  // no '='
        "[s]\nkey=\"open\n",           // unterminated text
        "[s]\nkey=[1, 2\n",            // unterminated list
        "[s]\nkey={1: 2}\n",           // map key not text
        "[s]\nkey=Transform(1, 2)\n",  // short transform
        "[s]\nkey=bogus\n",            // unknown value
        "[s]\nkey=1 2\n",              // text after value
        "[s\nkey=1\n",                 // bad header
        "[a]\n\f[v=false\n",           // bad header after other white space (not the key "[v")
        "[s]\n=1\n",                   // empty key
        "\x01\x02\xff",                // binary junk
    };
    for (const char* text : bad) {
        // Declared inside the loop so that a message from an earlier text cannot stand in for a
        // missing one.
        std::string err;
        EXPECT_FALSE(ConfigFile::parse(text, &err).has_value()) << text;
        EXPECT_FALSE(err.empty());
    }
}

TEST(TypedConfig, SectionNamesRoundTripAnyText) {
    // Written bare between brackets, many of these would be misread: the last one would give a
    // section x with an entry k, then a section y. The name with a zero byte needs its length of 6
    // spelled out, since it would otherwise end after "nul".
    const std::string awkward[] = {"line\nbreak",
                                   "close]bracket",
                                   "]",
                                   "[open",
                                   "\"quoted\"",
                                   "a\"b",
                                   "key=value",
                                   "back\\slash",
                                   "\\",
                                   "",
                                   " lead",
                                   "trail\t",
                                   "cr\r",
                                   "\x7f",
                                   "\x01\x02",
                                   std::string("nul\0in", 6),
                                   "\xff\xfe bad",
                                   "\"",
                                   "[x]\nk=1\n[y]"};
    ConfigFile f;
    // The value is the index of the name, so a section read back under another's name is noticed.
    for (size_t i = 0; i < std::size(awkward); ++i) f.set(awkward[i], "i", int64_t(i));
    std::string text = f.to_text();
    auto back = ConfigFile::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // An equal count shows that no name was split in two and no two were merged. It also has to
    // hold before the loop below indexes the sections.
    ASSERT_EQ(back->sections().size(), std::size(awkward)) << text;
    for (size_t i = 0; i < std::size(awkward); ++i) {
        EXPECT_EQ(back->sections()[i].name, awkward[i]) << i;
        ASSERT_NE(back->get(awkward[i], "i"), nullptr) << i;
        EXPECT_EQ(back->get(awkward[i], "i")->as_int(), int64_t(i));
    }

    // Names the plain spelling carries stay as they are, so files written before still read alike.
    for (const char* plain : {"alice-0001", "vq-0123abcd", "user@example.org", "a b", "名前", ";x", "#x"}) {
        EXPECT_EQ(config_section_spelling(plain), plain);
        // The header is put together by hand, so this tests the reader without the writer. Inside
        // brackets ";x" is a name, although a line starting with ';' is a comment.
        auto old = ConfigFile::parse(std::string("[") + plain + "]\nk=1\n");
        ASSERT_TRUE(old.has_value()) << plain;
        EXPECT_EQ(old->sections()[0].name, plain);
    }
}

TEST(TypedConfig, SalvageKeepsTheEntriesThatStillRead) {
    const char* damaged =
        "[identity]\n"
        "device_id=\"vq-keep\"\n"
        "display_name=\"open quote\n"  // must not swallow the lines after it
        "[account]\n"
        "auth_email=\"a@b.c\"\n"
        "names={\n"
        "  \"https://x/?q=1\": \"A\",\n"  // inner lines of a broken map are no entries
        "  \"b\": oops\n"
        "}\n"
        "auth_refresh=\"tok\"\n"
        "[broken\n"
        "lost=1\n"  // not filed under [account]
        "[options]\n"
        "port=9100\n"
        "junk line\n"
        "big=99999999999999999999\n";
    EXPECT_FALSE(ConfigFile::parse(damaged).has_value());
    std::vector<std::string> problems;
    ConfigFile f = ConfigFile::salvage(damaged, &problems);
    EXPECT_EQ(f.get("identity", "device_id")->as_string(), "vq-keep");
    EXPECT_EQ(f.get("identity", "display_name"), nullptr);
    EXPECT_EQ(f.get("account", "auth_email")->as_string(), "a@b.c");
    EXPECT_EQ(f.get("account", "auth_refresh")->as_string(), "tok");
    EXPECT_EQ(f.get("account", "names"), nullptr);
    EXPECT_EQ(f.get("account", "lost"), nullptr);
    // Taken as an entry of its own, the inner map line would be cut at its first '=', inside the
    // address, and leave this odd key behind.
    EXPECT_EQ(f.get("account", "\"https://x/?q"), nullptr);
    EXPECT_FALSE(f.has_section("broken"));
    EXPECT_EQ(f.get("options", "port")->as_int(), 9100);
    // Twenty digits do not fit int64_t; the value becomes a real and the entry is kept.
    EXPECT_TRUE(f.get("options", "big")->is_real());
    // Five pieces are lost: display_name, names, the broken header, the entry under it and the
    // junk line. The lower bound leaves room for more than one report on a piece.
    ASSERT_GE(problems.size(), 5u);
    // rfind from position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(problems[0].rfind("line 3: ", 0), 0u) << problems[0];

    // Text that parses whole salvages to the same file.
    std::string good = ConfigFile::parse("[s]\nm={\n\"a\": 1\n}\nt=\"x\"\n")->to_text();
    problems.clear();
    // The text was already written by to_text, so the multi-line map is in the writer's own form
    // and the comparison can be exact.
    EXPECT_EQ(ConfigFile::salvage(good, &problems).to_text(), good);
    EXPECT_TRUE(problems.empty());
}

// Megabytes of damage read in linear time: a quadratic reader (counting lines from the start for
// every bad line, searching the rest of the text for each line's '=', scanning every section for
// each new one) takes minutes on these and runs past the test's time limit.
TEST(TypedConfig, MegabytesOfDamageReadInLinearTime) {
    std::string junk = "[identity]\ndevice_id=\"vq-first\"\n";
    const int lines = 200000;
    for (int i = 0; i < lines; ++i) junk += "junk line without an equals sign " + std::to_string(i) + "\n";
    for (int i = 0; i < lines; ++i)
        junk += "[section " + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    junk += "[many keys]\n";
    for (int i = 0; i < lines; ++i) junk += "key" + std::to_string(i) + "=\"v\n";  // open quotes as well
    junk += "[identity]\ndisplay_name=\"last\"\n";
    ASSERT_GT(junk.size(), size_t(10) << 20);

    std::string why;
    EXPECT_FALSE(ConfigFile::parse(junk, &why).has_value());
    // parse stops at the first bad line, which follows the header and one good entry.
    EXPECT_EQ(why, "line 3: expected key=value");
    std::vector<std::string> problems;
    ConfigFile f = ConfigFile::salvage(junk, &problems);
    // One problem for each junk line and one for each open quote: 400000. The numbered sections
    // between them add none.
    ASSERT_EQ(problems.size(), size_t(2 * lines));
    EXPECT_EQ(problems.back(), "line " + std::to_string(4 * lines + 3) + ": unterminated text");
    EXPECT_EQ(f.get("identity", "device_id")->as_string(), "vq-first");
    EXPECT_EQ(f.get("identity", "display_name")->as_string(), "last");  // a section named again
    // The numbered sections plus identity and many keys make 200002. The second [identity] adds
    // none, and many keys counts although its entries were dropped.
    EXPECT_EQ(f.sections().size(), size_t(lines + 2));
    EXPECT_EQ(f.get("section 123456", "k")->as_int(), 123456);
    EXPECT_EQ(f.get("many keys", "key7"), nullptr);
}

TEST(TypedConfig, IntegerReadsRejectWhatDoesNotFit) {
    auto big = ConfigFile::parse("[s]\nk=99999999999999999999\nn=-99999999999999999999\n");
    ASSERT_TRUE(big.has_value());  // digits beyond 64 bits read as a real, not as a broken file
    // A value, the inclusive range asked for and the expected answer. Reals lose their fraction
    // toward zero, so 9.7 gives 9 and -9.7 gives -9. 2^63 is the sharp edge: INT64_MAX turned into
    // a double rounds up to it, so a plain comparison of doubles would let it through, while -2^63
    // is exactly INT64_MIN and is accepted. Text and booleans give nothing, even "12".
    struct Case {
        ConfigValue value;
        int64_t lo, hi;
        std::optional<int64_t> want;
    } cases[] = {
        {ConfigValue(int64_t(9000)), 0, 65535, 9000},
        {ConfigValue(int64_t(70000)), 0, 65535, std::nullopt},
        {ConfigValue(int64_t(-1)), 0, 65535, std::nullopt},
        {ConfigValue(9.7), 0, 10, 9},
        {ConfigValue(-9.7), -10, 0, -9},
        {ConfigValue(1e300), INT64_MIN, INT64_MAX, std::nullopt},
        {ConfigValue(-1e300), INT64_MIN, INT64_MAX, std::nullopt},
        {ConfigValue(9223372036854775808.0), INT64_MIN, INT64_MAX, std::nullopt},  // 2^63
        {ConfigValue(-9223372036854775808.0), INT64_MIN, INT64_MAX, INT64_MIN},
        {ConfigValue(int64_t(INT64_MAX)), INT64_MIN, INT64_MAX, INT64_MAX},
        {ConfigValue(int64_t(1) << 40), INT32_MIN, INT32_MAX, std::nullopt},
        {ConfigValue(std::nan("")), INT64_MIN, INT64_MAX, std::nullopt},
        {*big->get("s", "k"), INT64_MIN, INT64_MAX, std::nullopt},
        {*big->get("s", "n"), INT64_MIN, INT64_MAX, std::nullopt},
        {ConfigValue("12"), INT64_MIN, INT64_MAX, std::nullopt},
        {ConfigValue(true), INT64_MIN, INT64_MAX, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(c.value.to_int(c.lo, c.hi), c.want) << c.value.serialize();
}
