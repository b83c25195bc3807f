// varquel-server --web-dir: the browser page and its files on the control plane's port, spoken to
// over raw HTTP so that hostile paths reach the server as sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/text.h"
#include "tests/support/server_process.h"
#include "tests/support/websocket_rules.h"

using namespace vq;
using vq::testing::ChildProcess;
using vq::testing::RawSocket;
using vq::testing::ServerProcess;
using vq::testing::TempFolder;

namespace {

namespace fs = std::filesystem;

// Binary mode and an explicit length write NUL bytes and line ends unchanged, and parent folders
// are made first, so a path like sub/a.js works. The stream closes on return, before the server is
// started.
void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Fetches one target exactly as spelled, without normalising the path. If connecting or sending
// fails, or the answer has no complete header, status stays 0 and fails the callers' status
// checks.
Answer get(int port, const std::string& target) {
    RawSocket s(static_cast<uint16_t>(port));
    Answer a;
    if (!s.ok() || !s.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return a;
    // The predicate never holds, so reading does not stop at the header; the request asks for
    // Connection: close so that the end of the body shows as the end of the stream.
    s.read_until([] { return false; }, 10.0);
    size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::vector<std::string> lines = split(s.in.substr(0, end), '\n');
    if (lines.empty() || lines[0].size() < 12) return a;
    // In "HTTP/1.1 200 OK" the version and a space take nine characters, so the code is at offsets
    // 9 to 11; hence the minimum length of 12 above.
    a.status = std::atoi(lines[0].substr(9, 3).c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
        // Only the first colon separates name from value, so a value may hold colons itself. A
        // repeated header keeps its last value.
        size_t colon = lines[i].find(':');
        if (colon != std::string::npos)
            a.headers[to_lower(lines[i].substr(0, colon))] = trim(lines[i].substr(colon + 1));
    }
    a.body = s.in.substr(end + 4);
    return a;
}

TEST(WebFiles, ServesThePageItsFilesAndNothingOutsideTheFolder) {
    TempFolder outside("web-outside"), dir("web-page");
    put(outside.path + "/secret.txt", "secret");
    put(dir.path + "/index.html", "<!doctype html>page");
    // The length is given because the bytes start with a NUL, where construction from a plain C
    // string would stop and leave it empty.
    std::string wasm("\0asm\x01\0\0\0\xff\r\n", 11);
    put(dir.path + "/varquel.wasm", wasm);
    put(dir.path + "/sub/a.js", "let a;");
    // The link's own path lies inside the served folder while its target does not, so checking the
    // path's text alone would not catch it.
    fs::create_symlink(outside.path + "/secret.txt", dir.path + "/leak.txt");
    ServerProcess server;
    ASSERT_TRUE(server.start(false, true, {"--web-dir=" + dir.path})) << server.log();
    const int port = server.control_port();

    Answer page = get(port, "/web/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html>page");
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // Without the trailing slash a browser would resolve the page's relative links against /
    // instead of /web/, hence the redirect.
    Answer bare = get(port, "/web");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(bare.headers["location"], "/web/");
    Answer w = get(port, "/web/varquel.wasm");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, wasm);
    EXPECT_EQ(w.headers["content-type"], "application/wasm");
    EXPECT_EQ(get(port, "/web/sub/a.js").headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(get(port, "/web/index.html?room=den").status, 200);

    // Covers parent steps both plain and percent-encoded, the link, a folder with and without its
    // slash, an empty segment, a missing file and an encoded slash: .%2Findex.html decodes to
    // ./index.html, which would name a real file.
    for (const char* bad :
         {"/web/../web-outside/secret.txt", "/web/%2e%2e/secret.txt", "/web/leak.txt", "/web/sub",
          "/web/sub/", "/web//index.html", "/web/missing.js", "/web/.%2Findex.html"}) {
        Answer a = get(port, bad);
        EXPECT_EQ(a.status, 404) << bad;
        EXPECT_EQ(a.body.find("secret"), std::string::npos) << bad;
    }
    RawSocket s(static_cast<uint16_t>(port));
    ASSERT_TRUE(
        s.send("POST /web/index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    s.read_until([] { return false; }, 10.0);
    EXPECT_EQ(s.in.substr(9, 3), "405");
}

TEST(WebFiles, AFolderWithoutAPageIsRefusedAtStart) {
    TempFolder empty("web-empty");
    const std::string bin = std::getenv("VARQUEL_BIN_DIR") ? std::getenv("VARQUEL_BIN_DIR") : "build/bin";
    // Two cases: a folder that exists but has no index.html, and one that does not exist. Both
    // must end the server with exit code 2 and a log naming the option.
    for (const std::string& dir : {empty.path, empty.path + "/nope"}) {
        ChildProcess p;
        ASSERT_TRUE(p.start(bin + "/varquel-server",
                            {"--media-port=off", "--control-port=0", "--web-dir=" + dir},
                            {"LIVEKIT_API_KEY=k", "LIVEKIT_API_SECRET=0123456789012345678901234567890123"},
                            empty.path + "/server.log"));
        EXPECT_EQ(p.wait(10.0), 2) << p.log();
        EXPECT_NE(p.log().find("--web-dir"), std::string::npos) << p.log();
    }
}

}  // namespace
