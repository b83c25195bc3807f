// Authentication, tokens, procedure-call errors, accounts by e-mail and restarts, against a real
// ControlServer on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"

using namespace vq;
using namespace vq::test;

namespace {

// Reads the payload without checking the signature, so a test can look into the tokens the server
// hands out. A token that does not have exactly three dot-separated parts, or whose middle part is
// not base64url or not JSON, gives an empty Json instead of failing here.
Json claims_of(const std::string& token) {
    auto parts = split(token, '.');
    if (parts.size() != 3) return Json();
    return parse_json(base64url_decode(parts[1]).value_or("")).value_or(Json());
}

// A session token signed with the server's own key, as only the server could make it.
std::string sign_with_server_key(const std::string& data_dir, const Json& claims) {
    // The key file holds the master key as base64 text. Tokens are signed with a key derived from
    // it by HMAC-SHA256 over a label, not with the master itself. This derivation has to match the
    // server's: if it drifted, the tokens made here would be refused for their signature, and the
    // expiry cases would pass without testing expiry.
    auto master = base64_decode(trim(read_file(data_dir + "/token_key").value_or("")));
    return jwt_sign_hs256(claims, hmac_sha256(master.value_or(""), "session token"));
}

// Checks the status and the three fields an error body must carry. The message part is compared
// without regard to case, and an empty one skips that check. The ASSERT leaves only this helper,
// so a calling test carries on after a body that is not an object.
void expect_wire_error(const Answer& a, int status, const std::string& message_part = "") {
    EXPECT_EQ(a.status, status) << a.body;
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_TRUE(a.json.contains("error") && a.json.contains("code") && a.json.contains("message")) << a.body;
    if (!message_part.empty()) {
        EXPECT_TRUE(contains_nocase(json_string(a.json, "message"), message_part)) << a.body;
    }
}

using ControlAuth = ControlFixture;

}  // namespace

TEST_F(ControlAuth, DeviceAuthIssuesSessionAndRefreshTokensThatRefresh) {
    Answer first = device_auth("device-auth-0001");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(json_bool(first.json, "created"));
    Json c = claims_of(json_string(first.json, "token"));
    std::string uid = json_string(c, "uid");
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_FALSE(json_string(c, "usn").empty());
    EXPECT_GT(json_int(c, "exp"), unix_now());
    std::string refresh = json_string(first.json, "refresh_token");
    // The refresh token has to outlive the session token, or it could not renew a session that has
    // run out.
    EXPECT_GT(json_int(claims_of(refresh), "exp"), json_int(c, "exp"));

    // The device id is what finds the account: the same id again creates nothing and leads to the
    // same uid, as does the refresh below.
    Answer again = device_auth("device-auth-0001");
    EXPECT_FALSE(json_bool(again.json, "created"));
    EXPECT_EQ(json_string(claims_of(json_string(again.json, "token")), "uid"), uid);

    Answer r = post("/v2/account/session/refresh", Json{{"token", refresh}}.dump(), basic());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_string(claims_of(json_string(r.json, "token")), "uid"), uid);

    // With create=false an unknown device id is an error and not a new account.
    Answer none = post("/v2/account/authenticate/device?create=false",
                       Json{{"id", "never-seen-device"}}.dump(), basic());
    expect_wire_error(none, 404);
}

TEST_F(ControlAuth, BadKeysAndTokensGet401AndTheSocketIsRefused) {
    Answer ok = device_auth("device-auth-0002");
    std::string token = json_string(ok.json, "token");
    std::string refresh = json_string(ok.json, "refresh_token");
    std::string uid = json_string(claims_of(token), "uid");
    // Each of these three tokens has one defect, so a refusal can only come from the check under
    // test. This one is signed correctly but ran out ten seconds ago.
    std::string expired =
        sign_with_server_key(dir.path, Json{{"uid", uid}, {"usn", "x"}, {"exp", unix_now() - 10}});
    // Good claims and an expiry ten minutes ahead, but signed with a key that is not the server's.
    std::string forged =
        jwt_sign_hs256(Json{{"uid", uid}, {"usn", "x"}, {"exp", unix_now() + 600}}, "guessed");
    // Signed correctly without an expiry: a missing exp must be refused, not read as a token that
    // lasts for good.
    std::string no_exp = sign_with_server_key(dir.path, Json{{"uid", uid}, {"usn", "x"}});

    struct Case {
        const char* what;
        std::string path, body, auth;
    };
    std::string body = Json{{"id", "device-auth-0002"}}.dump();
    // Server key, session token and refresh token are each offered where another one belongs, next
    // to missing and damaged ones. A session token must not renew itself, and a refresh token must
    // not call procedures.
    std::vector<Case> cases = {
        {"wrong server key", "/v2/account/authenticate/device", body, "Basic " + base64_encode("wrong:")},
        {"no authorization", "/v2/account/authenticate/device", body, ""},
        {"bearer on authenticate", "/v2/account/authenticate/device", body, "Bearer " + token},
        {"session token as refresh", "/v2/account/session/refresh", Json{{"token", token}}.dump(), basic()},
        {"garbage refresh", "/v2/account/session/refresh", Json{{"token", "a.b.c"}}.dump(), basic()},
        {"rpc without token", "/v2/rpc/list_online?unwrap=true", "{}", ""},
        {"rpc with server key", "/v2/rpc/list_online?unwrap=true", "{}", basic()},
        {"rpc expired token", "/v2/rpc/list_online?unwrap=true", "{}", "Bearer " + expired},
        {"rpc forged token", "/v2/rpc/list_online?unwrap=true", "{}", "Bearer " + forged},
        {"rpc token without exp", "/v2/rpc/list_online?unwrap=true", "{}", "Bearer " + no_exp},
        {"rpc refresh token", "/v2/rpc/list_online?unwrap=true", "{}", "Bearer " + refresh},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_wire_error(post(c.path, c.body, c.auth), 401);
    }
    for (const std::string& bad : {expired, forged, std::string("not-a-token")}) {
        Peer p;
        EXPECT_FALSE(p.open(ws_base, bad));
    }
    // The same address with a good token opens, which shows that the refusals above were about the
    // tokens and not the socket.
    Peer good;
    EXPECT_TRUE(good.open(ws_base, token));
    auto pong = good.request(Json{{"ping", Json::object()}});
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->contains("pong"));
    // Bad envelopes get an error under their cid and leave the socket open.
    auto unknown = good.request(Json{{"bogus", Json::object()}});
    ASSERT_TRUE(unknown && unknown->contains("error"));
    EXPECT_EQ(json_int((*unknown)["error"], "code"), 1);
    auto no_room = good.request(Json{{"match_join", {{"match_id", "no-such-room"}}}});
    ASSERT_TRUE(no_room && no_room->contains("error"));
    EXPECT_EQ(json_int((*no_room)["error"], "code"), 4);
    // The socket carries the procedure's arguments and its result as JSON text inside the
    // envelope, so the payload is parsed a second time below.
    auto via_socket = good.request(Json{{"rpc", {{"id", "auth_status"}, {"payload", "{}"}}}});
    ASSERT_TRUE(via_socket && via_socket->contains("rpc")) << via_socket->dump();
    EXPECT_TRUE(parse_json(json_string((*via_socket)["rpc"], "payload"))->contains("verified"));
    EXPECT_FALSE(good.closed());
}

// Integer cids come back as the same number in text, whatever their sign or size.
TEST_F(ControlAuth, IntegerCidsAreEchoedExactly) {
    User u = guest("cid");
    // The values reach both ends of the signed 64-bit range and the top of the unsigned one. A
    // double holds each integer exactly only up to 2^53, so a cid passed through one would change:
    // 9223372036854775807 would come back as 9223372036854775808.
    for (const char* cid :
         {"7", "-7", "9223372036854775807", "-9223372036854775808", "18446744073709551615"}) {
        SCOPED_TRACE(cid);
        // The frame is put together as text so that the cid goes out with exactly these digits.
        auto answer = u.peer->request_text(strf(R"({"cid":%s,"ping":{}})", cid), cid);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->contains("pong"));
        auto error = u.peer->request_text(strf(R"({"cid":%s,"bogus":{}})", cid), cid);
        ASSERT_TRUE(error);
        EXPECT_EQ(json_int((*error)["error"], "code"), 1);
    }
}

TEST_F(ControlAuth, BadProcedureCallsGetClearErrorsAndChangeNothing) {
    User a = guest("alice");
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        const char* message;
    };
    // Paths with unwrap=true take the arguments as a plain JSON object, while the path without it
    // expects a JSON string holding that object. The oversize body carries 70 * 1024 = 71680
    // letters in its name, and its empty message means only the status and the shape of the error
    // are checked.
    std::vector<Case> cases = {
        {"malformed json", "/v2/rpc/create_room?unwrap=true", "{\"listed\": tru", 400, "not valid JSON"},
        {"array body", "/v2/rpc/create_room?unwrap=true", "[1,2]", 400, "JSON object"},
        {"wrong type", "/v2/rpc/create_room?unwrap=true", R"({"listed":"yes","name":"r"})", 400, "listed"},
        {"bad policy", "/v2/rpc/create_room?unwrap=true", R"({"listed":true,"join_policy":"maybe"})", 400,
         "join_policy"},
        {"capacity out of range", "/v2/rpc/create_room?unwrap=true", R"({"listed":true,"capacity":0})", 400,
         "capacity"},
        {"wrapped form not a string", "/v2/rpc/create_room", R"({"listed":true})", 400, "JSON string"},
        {"unknown procedure", "/v2/rpc/no_such_thing?unwrap=true", "{}", 404, "not found"},
        {"oversize body", "/v2/rpc/create_room?unwrap=true",
         "{\"name\":\"" + std::string(70 * 1024, 'x') + "\"}", 413, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_wire_error(post(c.path, c.body, "Bearer " + a.token), c.status, c.message);
    }
    // Several of the refused calls asked for a listed room, so one that created its room before
    // checking the other arguments would show up here.
    Answer rooms = rpc(a, "list_public_rooms");
    ASSERT_EQ(rooms.status, 200);
    EXPECT_TRUE(rooms.json["rooms"].empty());

    // The wrapped form: a JSON string in, {"id","payload"} out.
    Answer wrapped = post("/v2/rpc/create_room", Json(Json{{"listed", true}, {"name", "w"}}.dump()).dump(),
                          "Bearer " + a.token);
    ASSERT_EQ(wrapped.status, 200) << wrapped.body;
    EXPECT_EQ(json_string(wrapped.json, "id"), "create_room");
    // The payload is text holding JSON, so it needs its own parse before the room id can be read.
    auto inner = parse_json(json_string(wrapped.json, "payload"));
    ASSERT_TRUE(inner && inner->is_object());
    EXPECT_FALSE(json_string(*inner, "room_id").empty());
}

TEST_F(ControlAuth, AuthenticationIsRateLimitedPerAddress) {
    // The limits are given at start, so the fixture's server is replaced by one with tight ones.
    stop_server();
    auto o = options();
    o.auth_burst = 3;
    // At 0.01 per second one attempt comes back after 100 seconds, far longer than the loop takes.
    // The three attempts of the burst pass and the fourth gets 429. The device id stays the same,
    // so the limit counts attempts and not new accounts.
    o.auth_per_s = 0.01;
    start_server(o);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(device_auth("device-rate-0001").status, 200);
    expect_wire_error(device_auth("device-rate-0001"), 429);
}

TEST_F(ControlAuth, EmailRegisterVerifySignInAndForgottenPassword) {
    User a = guest("alice");
    // Capturing starts before the registration, so the log line for its mail is caught.
    LogCapture log;
    Answer reg =
        rpc(a, "auth_register", Json{{"email", " Alice@Example.org "}, {"password", "first password"}});
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_FALSE(json_string(reg.json, "message").empty());
    Answer st = rpc(a, "auth_status");
    // The address was sent with spaces around it and capitals; it is kept trimmed and in lower
    // case, the form the sign-in below uses.
    EXPECT_EQ(json_string(st.json, "email"), "alice@example.org");
    // The default of true makes a missing field fail the check instead of passing as unverified.
    EXPECT_FALSE(json_bool(st.json, "verified", true));

    std::string mail = newest_mail("alice@example.org");
    std::string token = link_token(mail);
    ASSERT_FALSE(token.empty()) << mail;
    // One log line for the mail: no mail leaves the machine without a relay, so it carries the
    // link the mail holds, for whoever runs the server to pass on.
    EXPECT_TRUE(log.contains("[control] mail to alice@example.org"));
    // The newline in the search text pins the token to the end of its log line, so a link with
    // anything after it would not match.
    EXPECT_TRUE(log.contains("/account/verify?token=" + token + "\n"));
    EXPECT_FALSE(log.contains("first password"));

    User b = guest("bob");
    // An address that is already registered is a conflict even though it is not verified yet; a
    // malformed address or a password that is too short is a bad request.
    expect_wire_error(
        rpc(b, "auth_register", Json{{"email", "alice@example.org"}, {"password", "another one"}}), 409);
    expect_wire_error(rpc(b, "auth_register", Json{{"email", "not-an-address"}, {"password", "another one"}}),
                      400);
    expect_wire_error(rpc(b, "auth_register", Json{{"email", "b@example.org"}, {"password", "short"}}), 400);

    EXPECT_EQ(get("/account/verify?token=" + token).status, 200);
    EXPECT_EQ(get("/account/verify?token=" + token).status, 400);  // one use only
    EXPECT_TRUE(json_bool(rpc(a, "auth_status").json, "verified"));

    auto sign_in = [&](const std::string& password) {
        return post("/v2/account/authenticate/email?create=false",
                    Json{{"email", "alice@example.org"}, {"password", password}}.dump(), basic());
    };
    Answer in = sign_in("first password");
    ASSERT_EQ(in.status, 200) << in.body;
    // Signing in by e-mail leads to the uid alice had as a guest: registering added the address to
    // her account and did not make a second one.
    EXPECT_EQ(json_string(claims_of(json_string(in.json, "token")), "uid"), a.uid);
    expect_wire_error(sign_in("wrong password"), 401);

    Answer forgot = rpc(b, "auth_forgot", Json{{"email", "alice@example.org"}});
    ASSERT_EQ(forgot.status, 200);
    Answer unknown = rpc(b, "auth_forgot", Json{{"email", "nobody@example.org"}});
    EXPECT_EQ(unknown.json, forgot.json);  // says nothing about which addresses have accounts
    std::string reset = link_token(newest_mail("alice@example.org"));
    ASSERT_FALSE(reset.empty());
    // Guards against reading the earlier verification mail again, which would make the reset steps
    // below test the wrong token.
    ASSERT_NE(reset, token);
    // Opening the page does not use up the token; the post that follows still needs it.
    EXPECT_EQ(get("/account/reset?token=" + reset).status, 200);
    // In a form body a plus sign stands for a space, so the password set here is "second
    // password", as the sign-in below spells it.
    Answer set = post("/account/reset", "token=" + reset + "&password=second+password", "",
                      "application/x-www-form-urlencoded");
    EXPECT_EQ(set.status, 200) << set.body;
    // The token was spent by the form post, so using it again as JSON is refused and the second
    // password stays in force.
    EXPECT_EQ(
        post("/account/reset", Json{{"token", reset}, {"password", "third password"}}.dump(), "").status,
        400);
    expect_wire_error(sign_in("first password"), 401);
    EXPECT_EQ(sign_in("second password").status, 200);
    EXPECT_TRUE(log.contains("/account/reset?token=" + reset + "\n"));
    EXPECT_FALSE(log.contains("second password"));
}

TEST_F(ControlAuth, ProfileIsStoredAndARestartKeepsAccountsAndSessions) {
    User a = guest("alice");
    ASSERT_EQ(rpc(a, "set_profile", Json{{"display_name", "Quiet Otter"}, {"avatar_url", "https://x/o.vrm"}})
                  .status,
              200);
    verify(a, "otter@example.org");
    Answer dev = device_auth("device-restart-0001");
    std::string uid = json_string(claims_of(json_string(dev.json, "token")), "uid");

    // The new server runs on the same data directory, so whatever holds from here on was read back
    // from disk.
    stop_server();
    start_server();
    Answer again = device_auth("device-restart-0001");
    EXPECT_FALSE(json_bool(again.json, "created", true));
    EXPECT_EQ(json_string(claims_of(json_string(again.json, "token")), "uid"), uid);
    Answer st = rpc(a, "auth_status");  // the old session token still holds: the key was kept
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(json_string(st.json, "display_name"), "Quiet Otter");
    EXPECT_EQ(json_string(st.json, "avatar_url"), "https://x/o.vrm");
    EXPECT_TRUE(json_bool(st.json, "has_profile"));
    EXPECT_TRUE(json_bool(st.json, "verified"));
    for (const char* secret : {"/token_key", "/control.db"}) {
        // No group or other bit may be set: mode 0600 leaves nothing after the mask, while 0640
        // would leave the group's read bit and fail.
        auto perms = std::filesystem::status(dir.path + secret).permissions();
        EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << secret;
    }
}

namespace {

// A one-connection SMTP relay on loopback that keeps the message it is given.
class FakeSmtp {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
    // then reads back. Listening starts before the thread does, so a client that connects early
    // waits in the queue instead of being refused.
    FakeSmtp() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(_fd, 1);
        socklen_t len = sizeof addr;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes a thread still waiting in accept, so a test that
    // never sent mail can end. A conversation already under way is not cut short: join waits until
    // the client quits or closes.
    ~FakeSmtp() {
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        _thread.join();
    }
    int port = 0;
    // Set after the last write to the transcript. A thread that sees true may therefore read the
    // transcript without a lock.
    std::atomic<bool> done{false};
    std::string transcript;  // read only after done

private:
    // Serves one client and then ends. Each full line goes into the transcript, and commands are
    // answered with fixed replies whatever their arguments are.
    void serve() {
        int c = accept(_fd, nullptr, nullptr);
        if (c < 0) return;
        // The odd cast drops write's result without a warning about ignoring it.
        auto say = [&](const char* s) { (void)!write(c, s, strlen(s)); };
        say("220 fake ready\r\n");
        std::string buf;
        bool in_data = false;
        char chunk[4096];
        for (;;) {
            ssize_t n = read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t eol;
            // One read may bring several lines or only part of one. Full lines are taken off the
            // front, and an unfinished rest stays in the buffer for the next read.
            while ((eol = buf.find("\r\n")) != std::string::npos) {
                std::string line = buf.substr(0, eol);
                buf.erase(0, eol + 2);
                transcript += line + "\n";
                // Message lines get no reply until the lone dot that ends them; answering each one
                // would put the client out of step with the replies.
                if (in_data) {
                    if (line == ".") {
                        in_data = false;
                        say("250 queued\r\n");
                    }
                    continue;
                }
                // The first four letters are enough to tell the commands apart: "RCPT TO:<a@b>"
                // becomes "rcpt", which matches no branch and gets the plain 250.
                std::string cmd = to_lower(line.substr(0, 4));
                if (cmd == "ehlo" || cmd == "helo")
                    say("250 fake\r\n");
                else if (cmd == "data") {
                    in_data = true;
                    say("354 go ahead\r\n");
                } else if (cmd == "quit") {
                    say("221 bye\r\n");
                    close(c);
                    done = true;
                    return;
                } else
                    say("250 ok\r\n");
            }
        }
        // A client that hangs up without QUIT also ends here, so a test waiting on done is still
        // released.
        close(c);
        done = true;
    }
    int _fd = -1;
    std::thread _thread;
};

}  // namespace

TEST_F(ControlAuth, MailGoesThroughTheSmtpRelayWhenOneIsSet) {
    // The relay has to be up first, because its port goes into the server's options.
    FakeSmtp relay;
    stop_server();
    auto o = options();
    o.mail.smtp_url = strf("smtp://127.0.0.1:%d", relay.port);
    o.mail.from = "rooms@example.org";
    LogCapture log;
    start_server(o);
    User a = guest("alice");
    ASSERT_EQ(
        rpc(a, "auth_register", Json{{"email", "relay@example.org"}, {"password", "relay password"}}).status,
        200);
    // The conversation with the relay may still be running after the registration has been
    // answered, so this waits up to 500 * 10 ms = 5 s for it to end.
    for (int i = 0; i < 500 && !relay.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(relay.done);
    EXPECT_NE(relay.transcript.find("RCPT TO:<relay@example.org>"), std::string::npos) << relay.transcript;
    EXPECT_NE(relay.transcript.find("MAIL FROM:<rooms@example.org>"), std::string::npos);
    // The link is taken from what went over the wire, so opening it also shows that the message
    // arrived with its token whole.
    std::string token = link_token(relay.transcript);
    ASSERT_FALSE(token.empty()) << relay.transcript;
    EXPECT_EQ(get("/account/verify?token=" + token).status, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/outbox"));
    EXPECT_TRUE(log.contains("[control] mail to relay@example.org"));
    EXPECT_FALSE(log.contains(token)) << "mail that leaves the machine keeps its link out of the log";
    EXPECT_FALSE(log.contains("no mail relay"));
}

TEST_F(ControlAuth, PagesFromAnotherOriginMayCall) {
    HttpRequest req;
    // This is the preflight a browser sends before the real call. It carries no credentials, so it
    // has to be answered without asking for any.
    req.method = "OPTIONS";
    req.url = base + "/v2/rpc/list_online?unwrap=true";
    req.headers = {{"Origin", "http://127.0.0.1:8060"}, {"Access-Control-Request-Method", "POST"}};
    auto r = sched.run_until_complete(http.request(std::move(req)), 1000000, [this] { http.poll(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    // Authorization must be named in the list: browsers do not count it as covered by a wildcard,
    // and without it a page could not send its token.
    EXPECT_NE(r->header("access-control-allow-headers").find("Authorization"), std::string::npos);
}
