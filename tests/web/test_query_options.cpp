/*
 * Checks how a page's query string and origin become settings, and how a picked file gets its
 * name. parse_query_options gives the kind of key and value map that web_control_address takes,
 * along with a stored server and the page's origin, to choose the control address.
 */
#include <gtest/gtest.h>

#include "web/query_options.h"
#include "web/web_pick.h"

namespace vq {

TEST(QueryOptions, SplitsPiecesAtTheFirstEqualsAndSkipsEmptyOnes) {
    // A piece without an equals sign gets the value 1, so dev works as a switch. x keeps 1=2
    // because the second equals belongs to the value.
    auto o = parse_query_options("?room=den&dev&&x=1=2");
    EXPECT_EQ(o, (std::map<std::string, std::string>{{"room", "den"}, {"dev", "1"}, {"x", "1=2"}}));
}

TEST(QueryOptions, LeavesPercentEscapesAndOddTextAlone) {
    EXPECT_EQ(parse_query_options("?name=a%20b")["name"], "a%20b");
    // An empty key is kept; at() would throw if it were dropped, where [] would quietly add it.
    EXPECT_EQ(parse_query_options("?=v").at(""), "v");
    EXPECT_TRUE(parse_query_options("").empty());
    EXPECT_TRUE(parse_query_options("room=den").empty());
    EXPECT_TRUE(parse_query_options("?").empty());
    // A later piece with the same key wins.
    EXPECT_EQ(parse_query_options("?room=a&room=b")["room"], "b");
}

}  // namespace vq

namespace vq {

TEST(WebPickName, StagedNamesAreSafeFileNames) {
    const std::pair<const char*, std::string> cases[] = {
        {"My:Avatar?.glb", "My_Avatar_.vrm"},    {"   .vrm", "avatar.vrm"},           {"", "avatar.vrm"},
        {"a<b>|c\"d%e*.vrm", "a_b__c_d_e_.vrm"}, {"dir/sub\\x.vrm", "dir_sub_x.vrm"}, {"noext", "noext.vrm"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(web_pick_safe_name(in), out) << in;
    // The limit of 64 characters covers the stem only. The extension is added after the cut, so
    // the whole name has 68.
    EXPECT_EQ(web_pick_safe_name(std::string(80, 'a') + ".vrm"), std::string(64, 'a') + ".vrm");
}

}  // namespace vq

namespace vq {

TEST(WebControlAddress, ThePagesOriginServesTheControlPlaneOnlyWhenNothingIsStored) {
    struct Case {
        std::map<std::string, std::string> args;
        const char* stored;
        const char* origin;
        const char* url;
        bool same_origin;
    };
    const Case cases[] = {
        // An https page uses its own origin even against the option.
        {{{"server", "http://elsewhere:7350"}}, "", "https://meet.example", "https://meet.example", true},
        {{}, "  ", "https://meet.example:8443", "https://meet.example:8443", true},
        // Loopback pages count on any port but 8060.
        {{}, "", "http://127.0.0.1:7350", "http://127.0.0.1:7350", true},
        {{}, "", "http://localhost:9000", "http://localhost:9000", true},
        {{{"server", "cp.example/"}}, "", "http://127.0.0.1:8060", "https://cp.example", false},
        // A stored server rules over the origin; the option over the stored one.
        {{}, "https://kept.example//", "https://meet.example", "https://kept.example", false},
        {{{"server", "http://opt:1"}}, "kept.example", "https://meet.example", "http://opt:1", false},
        // Else the media URL's host on 7350, else the origin that served the page.
        {{{"url", "wss://media.example:7880"}},
         "",
         "http://10.0.0.5:8060",
         "http://media.example:7350",
         false},
        {{}, "", "http://10.0.0.5:7350", "http://10.0.0.5:7350", false},
    };
    for (const Case& c : cases) {
        // same_origin is not a comparison of the two addresses: in the last case the url equals
        // the origin, yet the flag is false because that origin was only the final fallback.
        WebControlAddress a = web_control_address(c.args, c.stored, c.origin);
        EXPECT_EQ(a.url, c.url) << c.origin << " stored=" << c.stored;
        EXPECT_EQ(a.same_origin, c.same_origin) << c.origin;
    }
}

TEST(WebControlAddress, TypedAddressesAreMadeWhole) {
    EXPECT_EQ(normalize_server_url("  cp.example///  "), "https://cp.example");
    EXPECT_EQ(normalize_server_url("http://cp:7350/"), "http://cp:7350");
    // Nothing is left after trimming, so no scheme is put in front and the result stays empty.
    EXPECT_EQ(normalize_server_url(" / "), "");
    // Over plain http, port 7350 is not enough: the host must be loopback, and even then 8060 is
    // left out.
    EXPECT_FALSE(origin_is_control_plane("http://192.168.1.4:7350"));
    EXPECT_FALSE(origin_is_control_plane("http://localhost:8060"));
}

}  // namespace vq
