#include <gtest/gtest.h>

#include "web/query_options.h"
#include "web/web_pick.h"

namespace vq {

TEST(QueryOptions, SplitsPiecesAtTheFirstEqualsAndSkipsEmptyOnes) {
    auto o = parse_query_options("?room=den&dev&&x=1=2");
    EXPECT_EQ(o, (std::map<std::string, std::string>{{"room", "den"}, {"dev", "1"}, {"x", "1=2"}}));
}

TEST(QueryOptions, LeavesPercentEscapesAndOddTextAlone) {
    EXPECT_EQ(parse_query_options("?name=a%20b")["name"], "a%20b");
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
    EXPECT_EQ(web_pick_safe_name(std::string(80, 'a') + ".vrm"), std::string(64, 'a') + ".vrm");
}

}  // namespace vq
