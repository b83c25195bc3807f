#include <gtest/gtest.h>

#include "web/query_options.h"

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
