// Avatar uploads against a real varquel-server: begin, the gate's PUTs (spoken over raw HTTP, so
// that no client library tidies a hostile request), vetting by the real checker or by a checker
// that crashes or hangs, the lists with their cursors, sharing, tags, reports and a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"
#include "tests/support/server_process.h"
#include "tests/support/vrm_fixtures.h"
#include "tests/support/websocket_rules.h"

using namespace vq;
using vq::testing::ChildProcess;
using vq::testing::RawSocket;
using vq::testing::ServerProcess;
using vq::testing::TempFolder;

namespace {

namespace fs = std::filesystem;
namespace fx = vq::testing;
// start() hands this to the server and guest() signs in with it, so the two sides agree only as
// long as both read this one constant.
const char* const KEY = "avatar-test-server-key";

struct Reply {
    // Stays 0 when the connection or the sending of the head fails, or when no complete response
    // head arrives, so a check for any real status also catches silence.
    int status = 0;
    std::string body;
    Json json;  // null when the body is no JSON
};

// One HTTP request on its own connection. With `expect_continue` the body follows only once the
// server says 100 Continue (as curl sends large bodies); a server that answers at once instead is
// never sent the body.
Reply http(int port, const std::string& method, const std::string& target,
           const std::vector<std::string>& headers, const std::string& body = "",
           bool expect_continue = false, bool chunked = false) {
    // Builds the request by hand and reads the raw answer. Nothing is corrected on the way: a
    // length, a header or a body that contradicts the others goes out as given.
    RawSocket s(static_cast<uint16_t>(port));
    Reply r;
    std::string head = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
    bool host = false;
    for (const std::string& h : headers) {
        head += h + "\r\n";
        // A caller's own Host header replaces the default one, which lets a test pretend it
        // reached the server under another name. The match is on the exact spelling "Host:".
        host = host || h.rfind("Host:", 0) == 0;
    }
    if (!host) head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A chunked request must not carry a Content-Length as well. PUT and POST announce a length
    // even for an empty body, while a GET without a body sends none.
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!body.empty() || method == "PUT" || method == "POST")
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (expect_continue) head += "Expect: 100-continue\r\n";
    head += "\r\n";
    if (!s.ok() || !s.send(head)) return r;
    if (expect_continue) {
        // Waits for the first complete head, which is either the interim 100 or a final answer. A
        // final answer is left in the buffer for the parsing below.
        s.read_until([&] { return s.in.find("\r\n\r\n") != std::string::npos; }, 10.0);
        if (s.in.rfind("HTTP/1.1 100", 0) == 0) {
            // The interim head has to go, or the status read below would be 100 instead of the
            // final one.
            s.in.erase(0, s.in.find("\r\n\r\n") + 4);
            s.send(body);
        }
    } else if (chunked) {
        // Each chunk is its size in hex, a line break, the bytes and another line break. A body of
        // 100000 bytes goes out as 65536 (hex 10000) and 34464 (hex 86a0), then the zero chunk. If
        // the server hangs up midway the loop ends, and whatever it answered is still read.
        for (size_t at = 0; at < body.size(); at += 65536) {
            std::string piece = body.substr(at, 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!s.send(size + piece + "\r\n")) break;
        }
        s.send("0\r\n\r\n");
    } else {
        s.send(body);
    }
    // The condition is never true, so reading goes on until the server closes, as "Connection:
    // close" asked it to, or until the time limit. That is why the response's own length needs no
    // parsing.
    s.read_until([] { return false; }, 20.0);
    size_t end = s.in.find("\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so the three status digits sit at positions 9 to 11 and
    // at least 12 characters are needed.
    if (end == std::string::npos || s.in.size() < 12) return r;
    r.status = std::atoi(s.in.substr(9, 3).c_str());
    r.body = s.in.substr(end + 4);
    if (auto j = parse_json(r.body)) r.json = *j;
    return r;
}

std::string hex_sha(const std::string& bytes) {
    return hex_encode(sha256(bytes));
}

// The path of an absolute URL of the server.
std::string path_of(const std::string& url) {
    size_t at = url.find("://");
    return at == std::string::npos ? url : url.substr(url.find('/', at + 3));
}

struct User {
    std::string uid, token;
    // Held by pointer so that a test can drop the connection and open another with the same token,
    // as the restart test does.
    std::unique_ptr<test::Peer> peer;
};

// When ok is false and error is empty, the server gave no answer or its payload was not JSON. A
// refusal by the server puts its message in error.
struct Rpc {
    bool ok = false;
    Json body;
    std::string error;
};

class Uploads : public ::testing::Test {
public:
    ServerProcess server;
    // Counts the guests made by one test. member() also puts the number in its address, after its
    // own call of guest() has raised it.
    int devices = 0;

    // Can be called again after server.stop() with other options. The server key is added on every
    // call, so guest() works after each start.
    bool start(std::vector<std::string> extra = {}) {
        extra.push_back(std::string("--server-key=") + KEY);
        bool ok = server.start(false, true, extra);
        EXPECT_TRUE(ok) << server.log();
        return ok;
    }
    int port() const { return server.control_port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Signs in over HTTP first, because the websocket can be opened only with the session token
    // from that reply. The result is an unregistered account, which uploads and reports refuse.
    User guest() {
        User u;
        // Basic credentials are "user:password" in base64. The server key is the user and the
        // password is empty, hence the trailing colon.
        Reply r = http(
            port(), "POST", "/v2/account/authenticate/device?create=true",
            {"Authorization: Basic " + base64_encode(std::string(KEY) + ":"),
             "Content-Type: application/json"},
            Json{{"id", "avatar-device-" + std::to_string(++devices) + "-" + hex_encode(random_bytes(4))}}
                .dump());
        EXPECT_EQ(r.status, 200) << r.body;
        u.token = json_string(r.json, "token");
        // The user id is taken from the token's claims without checking the signature. A token
        // that cannot be read gives an empty id.
        u.uid = json_string(jwt_peek_claims(u.token).value_or(Json::object()), "uid");
        u.peer = std::make_unique<test::Peer>();
        EXPECT_TRUE(u.peer->open("ws://127.0.0.1:" + std::to_string(port()), u.token));
        return u;
    }

    // The payload travels as a JSON text inside the JSON envelope, in both directions. It is
    // therefore dumped before sending, and the answer's payload is parsed a second time.
    Rpc rpc(User& u, const std::string& id, const Json& payload = Json::object()) {
        Rpc out;
        auto a = u.peer->request(Json{{"rpc", {{"id", id}, {"payload", payload.dump()}}}});
        if (!a) return out;
        if (a->contains("error")) {
            out.error = json_string((*a)["error"], "message");
            return out;
        }
        auto p = parse_json(json_string((*a)["rpc"], "payload"));
        out.ok = p.has_value();
        if (p) out.body = *p;
        return out;
    }

    // Turns a guest into a registered user the way a person would: register an address, find the
    // mail, follow its link. The mail is read from the server's outbox folder, so no mail service
    // takes part.
    User member() {
        User u = guest();
        std::string email =
            "u" + std::to_string(devices) + "-" + hex_encode(random_bytes(3)) + "@example.org";
        EXPECT_TRUE(rpc(u, "auth_register", Json{{"email", email}, {"password", "correct horse 1"}}).ok);
        std::string mail, newest;
        // The outbox holds mail for every member made so far, and directory order is not defined,
        // so the mail is picked by its recipient line.
        for (auto& f : fs::directory_iterator(server.data_dir() + "/outbox")) {
            std::string text = read_file(f.path().string()).value_or("");
            if (text.find("To: <" + email + ">") != std::string::npos) mail = text;
        }
        size_t at = mail.find("token=");
        EXPECT_NE(at, std::string::npos);
        // The token starts six characters on, after "token=", and ends at the first line break or
        // space.
        std::string token = mail.substr(at + 6, mail.find_first_of("\r\n ", at) - at - 6);
        EXPECT_EQ(http(port(), "GET", "/account/verify?token=" + token, {}).status, 200);
        return u;
    }

    // Announces a file by hash and size without sending it. New bytes get "uploading" with a URL
    // and a ticket, known bytes get their present status without a ticket, and refused ones get an
    // error.
    Rpc begin(User& u, const std::string& bytes, const std::string& name = "Mine", bool shared = false) {
        return rpc(u, "avatar_upload_begin",
                   Json{{"sha256", hex_sha(bytes)},
                        {"size", bytes.size()},
                        {"name", name},
                        {"shared", shared},
                        {"use_when_ready", true}});
    }

    Reply put(const std::string& url, const std::string& ticket, const std::string& bytes,
              const std::string& type = "model/gltf-binary") {
        // Only the path of the URL is used, so the request reaches the local server even when the
        // URL names a public host. Bodies over 1 MiB wait for 100 Continue, so the server can
        // refuse them before they are sent.
        return http(port(), "PUT", path_of(url), {"Authorization: Bearer " + ticket, "Content-Type: " + type},
                    bytes, bytes.size() > (1 << 20));
    }

    // begin, PUT and the verdict's avatar_status: the entry as the owner's list then has it.
    Json upload(User& u, const std::string& bytes, const std::string& name = "Mine", bool shared = false) {
        // Needs bytes this server has not seen, since known ones would not answer "uploading". The
        // verdict is only awaited here, not judged, so callers can expect either approval or
        // rejection.
        Rpc b = begin(u, bytes, name, shared);
        EXPECT_TRUE(b.ok) << b.error;
        EXPECT_EQ(json_string(b.body, "status"), "uploading") << b.body.dump();
        Reply r = put(json_string(b.body, "upload_url"), json_string(b.body, "ticket"), bytes);
        EXPECT_EQ(json_string(r.json, "status"), "pending") << r.body;
        auto e = u.peer->wait_event("avatar_status", 20);
        EXPECT_TRUE(e.has_value());
        if (e) {
            EXPECT_EQ(json_string(e->body, "sha256"), hex_sha(bytes));
        }
        // The entry is asked for again after the event, so it shows what the list says once the
        // verdict has been stored.
        return entry(u, hex_sha(bytes));
    }

    // Walks all pages, so the result does not depend on the page size. A hash that is not listed
    // gives a null value, whose status then reads as an empty string.
    Json entry(User& u, const std::string& sha) {
        for (const Json& a : all_pages(u, "list_my_avatars"))
            if (json_string(a, "sha256") == sha) return a;
        return Json();
    }

    // Follows the cursor from page to page and joins the entries in the order they came. The
    // optional counter includes a final page that turns out empty.
    std::vector<Json> all_pages(User& u, const std::string& id, size_t* pages = nullptr) {
        std::vector<Json> out;
        Json payload = Json::object();
        // The bound keeps a cursor that never ends from hanging the test: it gives up after 99
        // requests.
        for (size_t n = 1; n < 100; ++n) {
            Rpc r = rpc(u, id, payload);
            EXPECT_TRUE(r.ok) << r.error;
            for (const Json& a : r.body.value("avatars", Json::array())) out.push_back(a);
            if (pages) *pages = n;
            std::string cursor = json_string(r.body, "cursor");
            if (cursor.empty() || r.body.value("avatars", Json::array()).empty()) break;
            payload = Json{{"cursor", cursor}};
        }
        return out;
    }

    std::string avatars_dir() const { return server.data_dir() + "/avatars"; }
    // The error code keeps a missing folder from throwing, and such a folder counts as zero files.
    // It also covers a folder that changes while it is being read.
    size_t files_in(const std::string& sub) const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(avatars_dir() + "/" + sub, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
};

// Follows one file through its whole life, with the owner's list checked at each stage. Later
// steps lean on earlier ones: the repeated begins need the approval, and the last PUT needs the
// ticket to have been used.
TEST_F(Uploads, AFileIsReceivedVettedApprovedServedAndKnownAgain) {
    ASSERT_TRUE(start());
    User u = member();
    std::string bytes = fx::default_avatar_bytes();
    std::string sha = hex_sha(bytes);

    // A size claimed first for these bytes locks nobody out before the bytes have come.
    User squatter = member();
    Rpc claim = rpc(squatter, "avatar_upload_begin", Json{{"sha256", sha}, {"size", 1}, {"name", "x"}});
    EXPECT_EQ(json_string(claim.body, "status"), "uploading") << claim.error;

    Rpc b = begin(u, bytes, "Vev");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(json_string(b.body, "status"), "uploading");
    EXPECT_EQ(json_string(b.body, "upload_url"), base() + "/upload/" + sha);
    EXPECT_FALSE(json_string(b.body, "ticket").empty());
    // The owner sees the entry as soon as the upload is announced, before any byte has arrived.
    EXPECT_EQ(json_string(entry(u, sha), "status"), "uploading");

    std::string ticket = json_string(b.body, "ticket");
    Reply r = put(json_string(b.body, "upload_url"), ticket, bytes);
    EXPECT_EQ(r.json, Json({{"status", "pending"}})) << r.body;
    std::string png = fx::png_image(64, 64, 3);
    // The thumbnail goes up with the same ticket after the file has used it, so spending the
    // ticket on the file must not close the thumbnail's way.
    Reply t = put(base() + "/thumb/" + sha, ticket, png, "image/png");
    EXPECT_TRUE(t.json.is_object() && !t.json.contains("error")) << t.body;

    auto e = u.peer->wait_event("avatar_status", 20);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(json_string(e->body, "status"), "approved");
    Json mine = entry(u, sha);
    EXPECT_EQ(json_string(mine, "status"), "approved") << mine.dump();
    EXPECT_EQ(json_string(mine, "name"), "Vev");
    std::string cdn = json_string(mine, "cdn_url");
    EXPECT_EQ(cdn, base() + "/avatar-files/" + sha + ".vrm");
    Reply file = http(port(), "GET", path_of(cdn), {});
    EXPECT_EQ(file.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not the whole
    // binary file.
    EXPECT_TRUE(file.body == bytes) << file.body.size();
    EXPECT_EQ(http(port(), "GET", "/avatar-files/" + sha + ".png", {}).body, png);
    // An upload is held in "incoming" only on its way; after approval nothing of it may be left
    // there.
    EXPECT_EQ(files_in("incoming"), 0u);

    // Over HTTP too, with URLs that start where the client reached the server.
    Reply page = http(port(), "POST", "/v2/rpc/list_my_avatars?unwrap=true",
                      {"Authorization: Bearer " + u.token, "Host: avatars.example.test:8443"}, "{}");
    ASSERT_EQ(page.status, 200) << page.body;
    // No public URL is configured here, so the links have to follow the Host header of the
    // request, port included.
    EXPECT_EQ(json_string(page.json["avatars"][0], "cdn_url"),
              "http://avatars.example.test:8443/avatar-files/" + sha + ".vrm");

    // The same bytes again: known, no ticket, thumbnail in place; for another member too.
    Rpc again = begin(u, bytes, "Vev again");
    EXPECT_EQ(json_string(again.body, "status"), "approved") << again.body.dump();
    EXPECT_EQ(json_string(again.body, "cdn_url"), cdn);
    EXPECT_EQ(json_string(again.body, "thumb_url"), base() + "/avatar-files/" + sha + ".png");
    EXPECT_FALSE(again.body.contains("ticket"));
    User other = member();
    Rpc theirs = begin(other, bytes, "Theirs");
    EXPECT_EQ(json_string(theirs.body, "status"), "approved");
    // Two members can hold the same stored bytes, each under a name of their own.
    EXPECT_EQ(json_string(entry(other, sha), "name"), "Theirs");

    // The file ticket is spent.
    Reply reused = put(json_string(b.body, "upload_url"), ticket, bytes);
    EXPECT_FALSE(json_string(reused.json, "error").empty()) << reused.body;
    // Guests bring no files.
    User g = guest();
    EXPECT_EQ(begin(g, fx::avatar_variant(1)).error, "registration required");
}

// Each case gets an announced upload and breaks one thing about its PUT. Afterwards the same
// checks run for all of them: an error with the right reason, no partial file, no stored file and
// nothing served.
TEST_F(Uploads, TheGateRefusesBadTicketsAndWrongBodiesAndKeepsNothing) {
    ASSERT_TRUE(start({"--upload-ticket-ttl=2"}));
    User u = member();
    // Raised before use, so the nine cases take variants 11 to 19. The other numbers used below,
    // 50 and 99, stay clear of them.
    int n = 10;
    struct Case {
        const char* what;
        std::function<Reply(const std::string& bytes, const Json& begun)> send;
        // A piece of the error text. It tells apart refusals that would otherwise all look like
        // "not 200".
        const char* error_has;
    };
    std::vector<Case> cases = {
        {"forged ticket",
         [&](const std::string& bytes, const Json& b) {
             // A character inside the signature: the last one also carries bits no decoder reads.
             std::string t = json_string(b, "ticket");
             char& c = t[t.size() - 5];
             // Picks a different letter whatever stood there: an A becomes B and anything else
             // becomes A.
             c = c == 'A' ? 'B' : 'A';
             return put(json_string(b, "upload_url"), t, bytes);
         },
         "not valid"},
        {"ticket of another user's making",
         [&](const std::string& bytes, const Json& b) {
             // The claims are copied from the genuine ticket, so only the signature, made with a
             // different key, can give it away.
             Json claims = jwt_peek_claims(json_string(b, "ticket")).value_or(Json::object());
             return put(json_string(b, "upload_url"), jwt_sign_hs256(claims, "a key of our own guessing"),
                        bytes);
         },
         "not valid"},
        {"no ticket",
         [&](const std::string& bytes, const Json& b) {
             return put(json_string(b, "upload_url"), "", bytes);
         },
         "not valid"},
        {"ticket for other bytes",
         [&](const std::string& bytes, const Json& b) {
             std::string other = fx::avatar_variant(99);
             // The hash in the URL and the body agree with each other here; only the ticket speaks
             // of another file.
             return put(base() + "/upload/" + hex_sha(other), json_string(b, "ticket"), other);
         },
         "other bytes"},
        {"other bytes of the same size",
         [&](const std::string& bytes, const Json& b) {
             std::string changed = bytes;
             // Flipping one bit keeps the length right, so only hashing the received bytes can
             // reveal the change.
             changed[changed.size() / 2] ^= 1;
             return put(json_string(b, "upload_url"), json_string(b, "ticket"), changed);
         },
         "do not match"},
        {"announced length larger",
         [&](const std::string& bytes, const Json& b) {
             return put(json_string(b, "upload_url"), json_string(b, "ticket"), bytes + "x");
         },
         "announced"},
        {"chunked body larger",
         [&](const std::string& bytes, const Json& b) {
             // A chunked request names no total, so the server learns that the body is too long
             // only by counting as it arrives.
             return http(port(), "PUT", path_of(json_string(b, "upload_url")),
                         {"Authorization: Bearer " + json_string(b, "ticket")},
                         bytes + std::string(100000, 'x'), false, true);
         },
         "larger than"},
        {"shorter body",
         [&](const std::string& bytes, const Json& b) {
             // Chunked again, so the shortfall shows only when the closing chunk comes after 1000
             // bytes.
             return http(port(), "PUT", path_of(json_string(b, "upload_url")),
                         {"Authorization: Bearer " + json_string(b, "ticket")}, bytes.substr(0, 1000), false,
                         true);
         },
         "announced"},
        {"expired ticket",
         [&](const std::string& bytes, const Json& b) {
             // The tickets of this test live two seconds, so 3.1 seconds is past the end even if
             // times are kept in whole seconds.
             std::this_thread::sleep_for(std::chrono::milliseconds(3100));
             return put(json_string(b, "upload_url"), json_string(b, "ticket"), bytes);
         },
         "expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh bytes for each case, so no earlier announcement or ticket for the same hash can
        // affect the outcome.
        std::string bytes = fx::avatar_variant(++n);
        std::string sha = hex_sha(bytes);
        Rpc b = begin(u, bytes);
        ASSERT_TRUE(b.ok) << b.error;
        Reply r = c.send(bytes, b.body);
        EXPECT_NE(r.status, 200) << r.body;
        // Also fails when the server gave no answer at all, which the status check above would let
        // through with its 0.
        EXPECT_NE(json_string(r.json, "error").find(c.error_has), std::string::npos) << r.body;
        EXPECT_EQ(files_in("incoming"), 0u);
        EXPECT_FALSE(file_exists(avatars_dir() + "/files/" + sha + ".vrm"));
        // A refused PUT leaves the announcement standing, so the user may try again. Once the
        // ticket's time is up, the entry is gone from the list and its status reads as empty. The
        // cast to std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(json_string(entry(u, sha), "status"),
                  c.what == std::string("expired ticket") ? "" : "uploading");
        EXPECT_EQ(http(port(), "GET", "/avatar-files/" + sha + ".vrm", {}).status, 404);
    }
    // A sender that vanishes halfway leaves nothing behind.
    {
        std::string bytes = fx::avatar_variant(50);
        Rpc b = begin(u, bytes);
        {
            // The inner scope is what cuts the connection: the socket closes at its end with half
            // the announced body sent.
            RawSocket s(static_cast<uint16_t>(port()));
            ASSERT_TRUE(s.send("PUT " + path_of(json_string(b.body, "upload_url")) +
                               " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               json_string(b.body, "ticket") +
                               "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
                               bytes.substr(0, bytes.size() / 2)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Proves that a partial file did exist, so that the zero found later means it was
            // removed and not that it was never written.
            EXPECT_EQ(files_in("incoming"), 1u);
        }
        // The server notices the hang-up in its own time, so the folder is polled for up to two
        // seconds (100 times 20 ms).
        for (int i = 0; i < 100 && files_in("incoming") > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(files_in("incoming"), 0u);
        EXPECT_FALSE(file_exists(avatars_dir() + "/files/" + hex_sha(bytes) + ".vrm"));
        EXPECT_EQ(json_string(entry(u, hex_sha(bytes)), "status"), "uploading");
    }
    // A ticket that tried once is spent; a fresh begin gives one that works.
    std::string bytes = fx::avatar_variant(11);
    Rpc b = begin(u, bytes);
    EXPECT_EQ(json_string(put(json_string(b.body, "upload_url"), json_string(b.body, "ticket"), bytes).json,
                          "status"),
              "pending");
    EXPECT_TRUE(u.peer->wait_event("avatar_status", 20).has_value());
}

// The hash and size of these files are right, so the gate accepts them as pending and the refusal
// comes from the checker. The last one is 5000 letters and no model at all.
TEST_F(Uploads, FilesOverBudgetOrNotHumanoidOrReachingOutsideAreRejectedWithAReason) {
    ASSERT_TRUE(start());
    User u = member();
    struct Case {
        std::string bytes;
        const char* reason_has;
    };
    for (const Case& c :
         {Case{fx::texture_bomb_avatar(), "textures need"}, Case{fx::non_humanoid_avatar(), "humanoid"},
          Case{fx::external_uri_avatar(), "outside"}, Case{std::string(5000, 'x'), "glTF"}}) {
        SCOPED_TRACE(c.reason_has);
        std::string sha = hex_sha(c.bytes);
        Json e = upload(u, c.bytes);
        EXPECT_EQ(json_string(e, "status"), "rejected") << e.dump();
        EXPECT_NE(json_string(e, "reject_reason").find(c.reason_has), std::string::npos) << e.dump();
        EXPECT_EQ(json_string(e, "cdn_url"), "");
        EXPECT_FALSE(file_exists(avatars_dir() + "/files/" + sha + ".vrm"));
        EXPECT_EQ(http(port(), "GET", "/avatar-files/" + sha + ".vrm", {}).status, 404);
        // A rejection is remembered by hash, so the same bytes are turned away at begin and need
        // not be sent and checked again.
        Rpc again = begin(u, c.bytes);
        EXPECT_FALSE(again.ok);
        EXPECT_NE(again.error.find("refused before"), std::string::npos) << again.error;
    }
}

// Runs three servers in turn, each with another way for the check to fail. Every one must end in a
// rejection that reaches the waiting user, not in an entry that stays pending.
TEST_F(Uploads, ACrashingOrHangingCheckerIsStoppedAndTheFileRejected) {
    TempFolder dir("vetters");
    std::string crash = dir.path + "/crash.sh", hang = dir.path + "/hang.sh";
    {
        // The script sends the signal to its own shell, so the server sees a process killed by
        // SIGSEGV and not one that exits with an error code.
        std::ofstream(crash) << "#!/bin/sh\nkill -SEGV $$\n";
        std::ofstream(hang) << "#!/bin/sh\nsleep 60\n";
    }
    ::chmod(crash.c_str(), 0755);
    ::chmod(hang.c_str(), 0755);

    ASSERT_TRUE(start({"--vet-program=" + crash}));
    User u = member();
    Json e = upload(u, fx::avatar_variant(1));
    EXPECT_EQ(json_string(e, "status"), "rejected");
    EXPECT_NE(json_string(e, "reject_reason").find("crashed"), std::string::npos) << e.dump();
    server.stop();

    // The script sleeps for 60 seconds against a limit of 1.5, so a verdict within the 20 allowed
    // below can come only from the server stopping it.
    ASSERT_TRUE(start({"--vet-program=" + hang, "--vet-time=1.5"}));
    User v = member();
    std::string bytes = fx::avatar_variant(2);
    // Written out instead of calling upload(), because the checks below must run between the PUT
    // and the verdict, while the script still hangs.
    Rpc b = begin(v, bytes);
    EXPECT_EQ(json_string(put(json_string(b.body, "upload_url"), json_string(b.body, "ticket"), bytes).json,
                          "status"),
              "pending");
    // Under review: the same bytes are neither sent again nor served.
    Rpc again = begin(v, bytes);
    EXPECT_EQ(json_string(again.body, "status"), "pending") << again.body.dump();
    EXPECT_FALSE(again.body.contains("ticket"));
    EXPECT_EQ(http(port(), "GET", "/avatar-files/" + hex_sha(bytes) + ".vrm", {}).status, 404);
    auto status = v.peer->wait_event("avatar_status", 20);
    ASSERT_TRUE(status.has_value());
    Json entry_now = entry(v, hex_sha(bytes));
    EXPECT_EQ(json_string(entry_now, "status"), "rejected");
    EXPECT_NE(json_string(entry_now, "reject_reason").find("longer than 1.5 s"), std::string::npos)
        << entry_now.dump();
    // The hung checker went with its helpers.
    for (auto& p : fs::directory_iterator("/proc")) {
        // A shell running the script has the script's path in its command line. Entries of /proc
        // that are no processes have no such file and read as empty.
        std::string cmdline = read_file(p.path().string() + "/cmdline").value_or("");
        if (cmdline.find("--vet-program=") != std::string::npos) continue;  // the server itself
        EXPECT_EQ(cmdline.find(hang), std::string::npos) << p.path();
    }
    server.stop();

    // The real checker at a memory limit its file needs more than: stopped there, rejected.
    ASSERT_TRUE(start({"--vet-memory-mb=64"}));
    User w = member();
    // The file is 19 MiB and the limit 64, so it passes the gate and fails only while being
    // checked. No particular wording of the reason is expected.
    Json big = upload(w, fx::avatar_of_size(19 * 1024 * 1024));
    EXPECT_EQ(json_string(big, "status"), "rejected") << big.dump();
    EXPECT_FALSE(json_string(big, "reject_reason").empty());
}

TEST_F(Uploads, SharedFilesMakeTheCommunityListAndListsPageByCursor) {
    ASSERT_TRUE(start({"--avatar-page-size=2"}));
    User u = member();
    std::vector<std::string> shas;
    for (int i = 1; i <= 4; ++i) {
        std::string bytes = fx::avatar_variant(i);
        shas.push_back(hex_sha(bytes));
        // The first three are shared and the fourth is private, so the two lists below differ in
        // length: four entries against three.
        EXPECT_EQ(json_string(upload(u, bytes, "V" + std::to_string(i), i <= 3), "status"), "approved");
    }
    size_t pages = 0;
    std::vector<Json> mine = all_pages(u, "list_my_avatars", &pages);
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_EQ(pages, 3u);                                // 2, 2, then an empty last page
    EXPECT_EQ(json_string(mine[0], "sha256"), shas[3]);  // newest first
    EXPECT_EQ(json_string(mine[3], "sha256"), shas[0]);

    User viewer = guest();
    std::vector<Json> community = all_pages(viewer, "list_public_avatars", &pages);
    ASSERT_EQ(community.size(), 3u);
    // Three entries at two a page make 2 and 1. The short second page carries no cursor, so no
    // third request follows, unlike the owner's list above.
    EXPECT_EQ(pages, 2u);
    for (const Json& c : community) {
        EXPECT_TRUE(json_bool(c, "shared"));
        EXPECT_EQ(json_string(c, "status"), "approved");
        EXPECT_EQ(http(port(), "GET", path_of(json_string(c, "cdn_url")), {}).status, 200);
    }
    EXPECT_TRUE(rpc(u, "set_avatar_shared", Json{{"sha256", shas[0]}, {"shared", false}}).ok);
    EXPECT_TRUE(rpc(u, "set_avatar_shared", Json{{"sha256", shas[3]}, {"shared", true}}).ok);
    community = all_pages(viewer, "list_public_avatars");
    std::set<std::string> listed;
    for (const Json& c : community) listed.insert(json_string(c, "sha256"));
    // Unsharing the first file and sharing the fourth keeps the count at three, so the hashes
    // themselves are compared. A set is used because the order is not the point here.
    EXPECT_EQ(listed, (std::set<std::string>{shas[1], shas[2], shas[3]}));
    // The viewer does not own this file and must not be able to change whether it is shared.
    EXPECT_FALSE(rpc(viewer, "set_avatar_shared", Json{{"sha256", shas[1]}, {"shared", false}}).ok);
    EXPECT_FALSE(rpc(viewer, "list_my_avatars", Json{{"cursor", "not a cursor"}}).ok);

    Rpc tags = rpc(viewer, "get_avatar_tags");
    ASSERT_TRUE(tags.ok);
    // All four files have tags, including the first one, which is no longer shared.
    for (const std::string& sha : shas) {
        ASSERT_TRUE(tags.body["tags"].contains(sha)) << tags.body.dump();
        EXPECT_EQ(tags.body["tags"][sha][0], "VRM 0.x");
    }
}

TEST_F(Uploads, ReportsCountOncePerUserAreRateLimitedAndManyHideAFile) {
    ASSERT_TRUE(start());
    User owner = member();
    std::vector<std::string> shas;
    // Seven files: the first is reported until it is hidden, and the other six give one user
    // enough targets to run into the limit.
    for (int i = 1; i <= 7; ++i) {
        std::string bytes = fx::avatar_variant(i);
        shas.push_back(hex_sha(bytes));
        upload(owner, bytes, "V", true);
    }
    auto report = [&](User& u, const std::string& sha) {
        return rpc(u, "report_avatar", Json{{"sha256", sha}, {"reason", "user report"}});
    };
    User a = member(), b = member(), c = member();
    EXPECT_TRUE(report(a, shas[0]).ok);
    // The repeat is accepted but must not add to the count. Had it counted, the report by b below
    // would be the third and the file would vanish too early.
    EXPECT_TRUE(report(a, shas[0]).ok);  // once per user, however often
    EXPECT_TRUE(report(b, shas[0]).ok);
    // Fetches the list anew on each call, as a sees it, so it can be asked before and after the
    // deciding report.
    auto listed = [&] {
        std::set<std::string> out;
        for (const Json& e : all_pages(a, "list_public_avatars")) out.insert(json_string(e, "sha256"));
        return out;
    };
    EXPECT_TRUE(listed().count(shas[0]));
    EXPECT_TRUE(report(c, shas[0]).ok);
    EXPECT_FALSE(listed().count(shas[0]));  // three people: off the community list
    // It is still the owner's to wear.
    EXPECT_EQ(json_string(entry(owner, shas[0]), "status"), "approved");

    // Spam: a burst of reports from one user runs out.
    std::string refused;
    // Stops at the first refusal. The user c has already reported one file, so the limit must be
    // reached within seven reports; the exact number is not fixed here.
    for (size_t i = 1; i < shas.size() && refused.empty(); ++i) refused = report(c, shas[i]).error;
    EXPECT_NE(refused.find("too many reports"), std::string::npos) << refused;
    EXPECT_NE(report(owner, shas[1]).error.find("your own"), std::string::npos);
    User g = guest();
    EXPECT_EQ(report(g, shas[1]).error, "registration required");
    // A well-formed hash that belongs to no file is refused too.
    EXPECT_FALSE(report(a, std::string(64, 'a')).ok);
}

// Leaves two uploads behind when the server stops, one approved with a spent ticket and one
// announced but never sent, and then checks what the next start makes of each.
TEST_F(Uploads, ARestartKeepsFilesVerdictsSharingAndSpentTickets) {
    ASSERT_TRUE(start());
    User u = member();
    std::string bytes = fx::default_avatar_bytes();
    std::string sha = hex_sha(bytes);
    Rpc b = begin(u, bytes, "Kept", true);
    std::string ticket = json_string(b.body, "ticket");
    ASSERT_EQ(json_string(put(json_string(b.body, "upload_url"), ticket, bytes).json, "status"), "pending");
    ASSERT_TRUE(u.peer->wait_event("avatar_status", 20).has_value());
    std::string waiting_bytes = fx::avatar_variant(5);
    Rpc w = begin(u, waiting_bytes, "Waiting");
    // The connection belongs to the server about to stop. The token is kept and must still open a
    // new one after the restart.
    u.peer.reset();

    server.stop();
    ASSERT_TRUE(start({"--public-url=https://avatars.example.org/"}));
    User again = guest();
    u.peer = std::make_unique<test::Peer>();
    ASSERT_TRUE(u.peer->open("ws://127.0.0.1:" + std::to_string(port()), u.token));
    Json e = entry(u, sha);
    EXPECT_EQ(json_string(e, "status"), "approved");
    EXPECT_EQ(json_string(e, "name"), "Kept");
    // The option was given with a trailing slash, yet the link may contain only one slash between
    // host and path.
    EXPECT_EQ(json_string(e, "cdn_url"), "https://avatars.example.org/avatar-files/" + sha + ".vrm");
    EXPECT_EQ(http(port(), "GET", path_of(json_string(e, "cdn_url")), {}).body.size(), bytes.size());
    // Only the approved file was announced as shared; the waiting one is neither shared nor
    // uploaded.
    EXPECT_EQ(all_pages(again, "list_public_avatars").size(), 1u);
    EXPECT_EQ(json_string(begin(u, bytes).body, "status"), "approved");
    // The spent ticket has to be remembered across the restart, or this second use would go
    // through.
    EXPECT_NE(json_string(put(json_string(b.body, "upload_url"), ticket, bytes).json, "error"), "");
    // A ticket handed out before the restart still works once.
    EXPECT_EQ(
        json_string(put(json_string(w.body, "upload_url"), json_string(w.body, "ticket"), waiting_bytes).json,
                    "status"),
        "pending");
}

// Starts the program directly and without the fixture, because here a server that comes up is the
// failure. The limits are zero, not a number or too small, and the last flag names a program that
// does not exist.
TEST(UploadOptions, BadLimitsStopTheServerAtStart) {
    for (const char* flag : {"--vet-time=0", "--vet-time=x", "--vet-memory-mb=1", "--upload-ticket-ttl=0",
                             "--avatar-page-size=0", "--vet-program=/nonexistent/vet"}) {
        SCOPED_TRACE(flag);
        TempFolder dir("upload-options");
        ChildProcess p;
        ASSERT_TRUE(p.start(vq::testing::bin_dir() + "/varquel-server",
                            {"--data-dir=" + dir.path, "--media-port=off", "--control-port=0", flag},
                            {"LIVEKIT_API_KEY=k", "LIVEKIT_API_SECRET=0123456789012345678901234567890123"},
                            dir.path + "/log"));
        // The exact exit code separates a deliberate refusal of the options from a crash or from a
        // server that keeps running.
        EXPECT_EQ(p.wait(10), 2) << p.log();
    }
}

}  // namespace
