#include <gtest/gtest.h>

#include "platform/core/typed_config.h"

using namespace vq;

TEST(TypedConfig, EveryValueTypeRoundTrips) {
    ConfigFile f;
    ConfigTransform t;
    t.m = {0, -1, 0, 1, 0, 0, 0, 0, 1, 1.5, 0, -2.25};
    f.set("one", "text", std::string("quote \" back \\ new\nline\ttab"));
    f.set("one", "empty", std::string());
    f.set("one", "yes", true);
    f.set("one", "no", false);
    f.set("one", "int", int64_t(-42));
    f.set("one", "big", int64_t(9000000000));
    f.set("two", "real", 5.0);
    f.set("two", "small", 0.3);
    f.set("two", "huge", 1e21);
    f.set("two", "list", ConfigValue::List{ConfigValue("a"), ConfigValue(int64_t(1)), ConfigValue(2.5)});
    f.set("two", "empty_list", ConfigValue::List{});
    f.set("two", "map", ConfigValue::Map{{"https://x/a.vrm", ConfigValue("A")}, {"k\"2", ConfigValue(true)}});
    f.set("two", "empty_map", ConfigValue::Map{});
    f.set("two", "xf", t);

    std::string text = f.to_text();
    EXPECT_NE(text.find("real=5.0\n"), std::string::npos);
    EXPECT_NE(text.find("small=0.3\n"), std::string::npos);
    auto back = ConfigFile::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->to_text(), text);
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
    f.set("b", "z", 4);
    ASSERT_EQ(f.sections().size(), 2u);
    EXPECT_EQ(f.sections()[0].name, "b");
    EXPECT_EQ(f.sections()[0].entries[0].first, "z");
    EXPECT_EQ(f.sections()[0].entries[0].second, ConfigValue(4));
    f.erase_section("b");
    EXPECT_FALSE(f.has_section("b"));
    EXPECT_EQ(f.get("b", "z"), nullptr);
}

TEST(TypedConfig, ReadsLooseSpacingCommentsAndMultiLineMaps) {
    auto f = ConfigFile::parse(
        "; comment\n[s]\n  key = \"v\"  \r\nn=-3\nm={\n  \"a\": 1,\n  \"b\": [true, false],\n}\nr=.5\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->get("s", "key")->as_string(), "v");
    EXPECT_EQ(f->get("s", "n")->as_int(), -3);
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
        "[s]\n=1\n",                   // empty key
        "\x01\x02\xff",                // binary junk
    };
    for (const char* text : bad) {
        std::string err;
        EXPECT_FALSE(ConfigFile::parse(text, &err).has_value()) << text;
        EXPECT_FALSE(err.empty());
    }
}
