// The HTTP reading both servers share: request heads, targets, forms and handshake checks.
#include <gtest/gtest.h>

#include "platform/net/http_parse.h"

using namespace vq;

// Feeds literal strings to the parsing helpers and compares the results, so no socket is needed.
// One test packs many edge cases into a single request head, then reuses the same ServerRequest
// for heads that must be refused. The other covers token matching, close codes and the handshake
// key.
TEST(HttpParse, RequestHeadsAndTargetsDecode) {
    ServerRequest r;
    ASSERT_TRUE(
        parse_request_head("GET /a%20b/c+d?x=1&y&&z=%3D+%zz&x=2 HTTP/1.1\r\n"
                           "Host: h\r\nSec-WebSocket-Key:  k==  \r\nX-Empty:\r\n",
                           r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/a%20b/c+d?x=1&y&&z=%3D+%zz&x=2");
    EXPECT_EQ(r.path, "/a b/c+d");  // a path keeps its "+"
    // The later x wins, a bare y becomes an empty value, and the invalid %zz stays as written.
    EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"x", "2"}, {"y", ""}, {"z", "= %zz"}}));
    EXPECT_EQ(r.header("sec-websocket-key"), "k==");
    EXPECT_EQ(r.header("x-empty"), "");
    // Unlike the bare y in the query above, junk without "=" is dropped, while an empty name is
    // kept.
    EXPECT_EQ(parse_form("a=1&b=x+y%21&junk&=e"),
              (std::map<std::string, std::string>{{"", "e"}, {"a", "1"}, {"b", "x y!"}}));
    for (const char* bad : {"GET /\r\n", "GET / FTP/1\r\n", " / HTTP/1.1\r\n",
                            "GET / HTTP/1.1\r\nNoColon\r\n", "GET / HTTP/1.1\r\n: v\r\n"})
        EXPECT_FALSE(parse_request_head(bad, r)) << bad;
}

TEST(HttpParse, HeaderTokensAndCloseCodes) {
    EXPECT_TRUE(header_has_token("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(header_has_token("WebSocket", "websocket"));
    EXPECT_FALSE(header_has_token("keep-alive, upgraded", "upgrade"));
    EXPECT_FALSE(header_has_token("", "upgrade"));
    for (int ok : {1000, 1003, 1007, 1014, 3000, 4999}) EXPECT_TRUE(ws_close_code_valid(ok)) << ok;
    for (int bad : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
        EXPECT_FALSE(ws_close_code_valid(bad)) << bad;
    // RFC 6455 section 1.3's example.
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
