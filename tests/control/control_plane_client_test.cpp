// ControlPlaneClient without a control-plane server: the wire helpers, incoming envelopes, the
// request shape and failure record (against a scripted loopback HTTP endpoint), and refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/core/base64.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_server.h"
#include "tests/control/control_test_support.h"

using namespace vq;

namespace {

// The third part is the literal text sig, so the cases built on this helper pass only while the
// client reads claims without checking the signature.
std::string token_with(const Json& claims) {
    return base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(claims.dump()) + ".sig";
}

struct Event {
    std::string op;
    Json body;
};

// Order of the members matters: the client takes the scheduler and the HTTP client on
// construction, and conn comes last because its initializer needs client and its handler appends
// to events. Events land there in the order in which they are raised.
struct ClientFixture : ::testing::Test {
    Scheduler scheduler;
    HttpClient http;
    ControlPlaneClient client{scheduler, http};
    std::vector<Event> events;
    Connection conn = client.server_event.connect([this](const std::string& op, const Json& body) {
        events.push_back({op, body});
    });

    template <typename T>
    auto run(Task<T> task) {
        // Between scheduler steps the callback polls http, because a task that awaits a request
        // can only resume once the transfer has been driven on. The short sleep leaves processor
        // time to the server under test instead of spinning.
        return scheduler.run_until_complete(std::move(task), 20000, [this] {
            http.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    }
};

}  // namespace

TEST(ControlPlaneWire, BasicAuthorizationUsesKeyAndColon) {
    EXPECT_EQ(ControlPlaneClient::basic_authorization("defaultkey"), "Basic ZGVmYXVsdGtleTo=");
    // An empty key still leaves the colon, a single byte 0x3A. Its bits 001110 10 make the base64
    // digits 14 and 32, O and g, and two padding signs fill the group.
    EXPECT_EQ(ControlPlaneClient::basic_authorization(""), "Basic Og==");
}

TEST(ControlPlaneWire, TokenClaimsAndExpiry) {
    // Characters chosen so that the payload needs the URL alphabet and has no padding.
    Json claims = {{"uid", "a?b>c~"}, {"exp", 1000}};
    // The compact text {"exp":1000,"uid":"a?b>c~"} is 27 bytes long, a multiple of three, so it
    // encodes to 36 characters without padding. Changing a claim changes that length and can break
    // the two assertions on the middle part.
    std::string token = token_with(claims);
    std::string middle = split(token, '.')[1];
    ASSERT_NE(middle.find_first_of("-_"), std::string::npos);
    ASSERT_EQ(middle.find('='), std::string::npos);
    auto read = ControlPlaneClient::token_claims(token);
    ASSERT_TRUE(read);
    EXPECT_EQ(json_string(*read, "uid"), "a?b>c~");

    // A token counts as expired once now + 30 reaches exp: with exp 1000, 969 gives 999 and
    // passes, 970 gives 1000 and does not. Having claims and being expired are separate answers: a
    // token without exp has readable claims yet is expired, while one without exactly three parts,
    // with an undecodable payload or with a payload that is no object has neither claims nor
    // validity.
    struct Case {
        std::string token;
        int64_t now;
        bool has_claims;
        bool expired;
    } cases[] = {
        {token, 969, true, false},                                                 // 31 s left
        {token, 970, true, true},                                                  // exactly the 30 s margin
        {token, 2000, true, true},   {token_with({{"uid", "x"}}), 0, true, true},  // no exp
        {"a.b", 0, false, true},     {"a.b.c.d", 0, false, true},
        {"x.!!!.y", 0, false, true}, {token_with(Json::array({1, 2})), 0, false, true},  // not an object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(ControlPlaneClient::token_claims(c.token).has_value(), c.has_claims);
        EXPECT_EQ(ControlPlaneClient::token_expired(c.token, c.now), c.expired);
    }
}

TEST(ControlPlaneWire, ReconnectBackoffDoublesToItsCapWithJitter) {
    // Each wait lies between half its step and the whole of it; the steps double up to 3 s.
    struct Case {
        // The step is 0.5 s doubled per attempt: 0.5, 1, 2, then 4 cut to the cap of 3. Attempt
        // 1000 checks that a huge exponent still ends at the cap, since the reconnect loop may
        // count on for as long as an outage lasts.
        int attempt;
        double shortest, longest;
    } cases[] = {{0, 0.25, 0.5}, {1, 0.5, 1.0}, {2, 1.0, 2.0},
                 {3, 1.5, 3.0},  {4, 1.5, 3.0}, {1000, 1.5, 3.0}};
    for (const Case& c : cases) {
        // The second argument places the wait inside its range, 0.0 at half the step and 1.0 at
        // the whole of it, which makes the jitter testable without randomness.
        EXPECT_DOUBLE_EQ(ControlPlaneClient::reconnect_delay_s(c.attempt, 0.0), c.shortest) << c.attempt;
        EXPECT_DOUBLE_EQ(ControlPlaneClient::reconnect_delay_s(c.attempt, 1.0), c.longest) << c.attempt;
    }
    // Drawn waits spread over the range: clients cut off together do not come back in step.
    std::set<double> drawn;
    // Without the second argument the client draws the jitter itself. The set folds equal values
    // together, so more than 10 distinct waits out of 50 is a loose bound that random repeats will
    // not break, while a constant wait leaves a single entry.
    for (int i = 0; i < 50; ++i) {
        double wait = ControlPlaneClient::reconnect_delay_s(4);
        EXPECT_GE(wait, 1.5);
        EXPECT_LE(wait, 3.0);
        drawn.insert(wait);
    }
    EXPECT_GT(drawn.size(), 10u);
}

TEST(ControlPlaneWire, SocketUrlSwapsSchemeAndEncodesToken) {
    // The token has to be percent-encoded because a bare + in a query is commonly decoded as a
    // space, and = and / have meanings of their own in a URL. The port is carried over unchanged,
    // and https turns into wss so that encryption is kept.
    EXPECT_EQ(ControlPlaneClient::socket_url("http://h:7350", "a+b/c="),
              "ws://h:7350/ws?lang=en&status=true&format=json&token=a%2Bb%2Fc%3D");
    EXPECT_EQ(ControlPlaneClient::socket_url("https://h", "t"),
              "wss://h/ws?lang=en&status=true&format=json&token=t");
}

TEST(ControlPlaneWire, EnvelopesCarryTextCidAndTextMetadata) {
    // The cid is passed as a number but travels as text, and so does the height. It must appear in
    // its short form, 1.6 and not 1.600000, because the comparison is on the exact string.
    Json join = ControlPlaneClient::match_join_envelope(1, "room-1", "Ann", "https://a/x.vrm", 1.6);
    EXPECT_EQ(join, Json::parse(R"({"cid":"1","match_join":{"match_id":"room-1","metadata":
        {"display_name":"Ann","avatar_url":"https://a/x.vrm","height_m":"1.6"}}})"));
    EXPECT_EQ(ControlPlaneClient::match_leave_envelope(12, "room-1"),
              Json::parse(R"({"cid":"12","match_leave":{"match_id":"room-1"}})"));
}

TEST_F(ClientFixture, SetupStripsEveryTrailingSlash) {
    // Request paths begin with a slash of their own, so one left on the base address would give a
    // double slash in every target.
    client.setup("http://h:1///", "k");
    EXPECT_EQ(client.base_url, "http://h:1");
    EXPECT_EQ(client.server_key, "k");
}

TEST_F(ClientFixture, MatchDataBecomesServerEvent) {
    // Match data wraps an event twice: the event is JSON text with op and body, and that text is
    // base64 inside the envelope. Each layer can fail on its own, which is what the dropped cases
    // further down go through.
    auto data = [](const std::string& text) { return Json{{"match_data", {{"data", base64_encode(text)}}}}; };
    client.handle_envelope(data(R"({"op":"roster_add","body":{"user_id":"u1"}})"));
    // An event without a body is still delivered, with an empty object in its place, so handlers
    // can look up fields without first testing whether there is a body.
    client.handle_envelope(data(R"({"op":"session_closed"})"));
    // Dropped: not JSON, not an object, no op, not base64.
    client.handle_envelope(data("nope"));
    client.handle_envelope(data("[1,2]"));
    client.handle_envelope(data(R"({"body":{}})"));
    client.handle_envelope(Json{{"match_data", {{"data", "%%%"}}}});
    // The last two envelopes are valid JSON of a kind the client does not know, an object with a
    // foreign key and a bare array. They have to be passed over without an exception or an event.
    client.handle_envelope(Json{{"something", 1}});
    client.handle_envelope(Json::array());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].op, "roster_add");
    EXPECT_EQ(events[0].body, Json::parse(R"({"user_id":"u1"})"));
    EXPECT_EQ(events[1].op, "session_closed");
    EXPECT_EQ(events[1].body, Json::object());
}

TEST_F(ClientFixture, NotificationsTextOrObjectAndJoinGrantedStaysInside) {
    // Five notifications give three events. Content may be JSON text or already an object; entry 3
    // has no op and entry 4 is no JSON, and both are skipped without stopping the ones after them.
    // Entry 5 is not passed on as it is: the client acts on join_granted itself.
    Json env = {{"notifications",
                 {{"notifications",
                   Json::array({
                       {{"id", "1"}, {"content", R"({"op":"invite_received","body":{"invite_id":"i1"}})"}},
                       {{"id", "2"}, {"content", {{"op", "host_changed"}, {"body", {{"host_id", "h"}}}}}},
                       {{"id", "3"}, {"content", R"({"body":{}})"}},
                       {{"id", "4"}, {"content", "not json"}},
                       {{"id", "5"}, {"content", R"({"op":"join_granted","body":{"room_id":"r9"}})"}},
                   })}}}};
    client.handle_envelope(env);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].op, "invite_received");
    EXPECT_EQ(json_string(events[0].body, "invite_id"), "i1");
    EXPECT_EQ(events[1].op, "host_changed");
    // join_granted starts a match join, which needs the socket.
    EXPECT_EQ(events[2].op, "join_denied");
    EXPECT_EQ(json_string(events[2].body, "reason"), "socket not connected");
}

TEST_F(ClientFixture, RefusalsBeforeAuthenticationAndWithoutSocket) {
    LogCapture log;
    // These marker values stand for an earlier failure. The refusals below happen before anything
    // is sent, so they must leave the record of the last real request as it was, which is checked
    // after the three calls.
    client.last_status = 418;
    client.last_error = "before";
    // A refused call still completes and yields an empty object, the same result as a failed
    // request, so callers have one case to handle.
    Json answer = *run(client.rpc_call("list_online"));
    EXPECT_EQ(answer, Json::object());
    EXPECT_TRUE(log.contains("ControlPlaneClient: rpc before authenticate"));
    EXPECT_EQ(*run(client.connect_socket()), Error::FAILED);
    EXPECT_TRUE(log.contains("ControlPlaneClient: connect_socket before authenticate"));
    EXPECT_EQ(*run(client.session_refresh("")), Error::FAILED);
    EXPECT_EQ(client.last_status, 418);
    EXPECT_EQ(client.last_error, "before");
    EXPECT_FALSE(client.socket_ready());

    // The routed requests answer a failed call with their own local reasons.
    client.send("rejoin", {{"room_id", "r1"}});
    client.send("create_room", {{"name", "x"}});
    client.send("join_request", {{"room_id", "r1"}});
    ASSERT_EQ(events.size(), 3u);
    const char* reasons[] = {"socket not connected", "create failed", "room unavailable"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].op, "join_denied");
        EXPECT_EQ(json_string(events[i].body, "reason"), reasons[i]);
    }
}

TEST_F(ClientFixture, ExpiredPlaceholderTokenHasNoClaims) {
    // The token starts with an hour left, so the first check passes and the change seen afterwards
    // can only come from debug_expire_token. The replacement keeps the three-part shape but has an
    // unreadable payload, which counts as expired whatever the time.
    client.session_token = token_with({{"uid", "u"}, {"exp", unix_now() + 3600}});
    EXPECT_FALSE(ControlPlaneClient::token_expired(client.session_token, unix_now()));
    client.debug_expire_token();
    EXPECT_EQ(split(client.session_token, '.').size(), 3u);
    EXPECT_FALSE(ControlPlaneClient::token_claims(client.session_token));
    EXPECT_TRUE(ControlPlaneClient::token_expired(client.session_token, unix_now()));
}

TEST_F(ClientFixture, UnreachableServerLeavesServerUnreachable) {
    LogCapture log;
    int port = test::closed_port();
    client.setup(strf("http://127.0.0.1:%d//", port), "k");
    // Any non-empty token gets past the refusal for calls before authentication, so the request is
    // really attempted even though this one holds no readable claims.
    client.session_token = "t.t.t";
    EXPECT_EQ(*run(client.rpc_call("list_online")), Json::object());
    // Status 0 means that no HTTP answer came at all, which sets this case apart from any status a
    // server could send. The failure text names the base address after the slashes were stripped.
    EXPECT_EQ(client.last_status, 0);
    EXPECT_EQ(client.last_error, "server unreachable");
    EXPECT_EQ(client.failure_text(), strf("server unreachable at http://127.0.0.1:%d", port));
    EXPECT_TRUE(log.contains(
        strf("ControlPlaneClient: http://127.0.0.1:%d/v2/rpc/list_online?unwrap=true -> HTTP 0", port)))
        << log.text();
    // An address curl cannot even start a request for.
    client.setup("nosuchscheme://h", "k");
    // Set to a success value first, so that the 0 below proves that a request which never starts
    // also overwrites the record, just as one that fails on the way does.
    client.last_status = 200;
    EXPECT_EQ(*run(client.rpc_call("list_online")), Json::object());
    EXPECT_EQ(client.last_status, 0);
    EXPECT_EQ(client.last_error, "server unreachable");
    EXPECT_EQ(client.failure_text(), "server unreachable at nosuchscheme://h");
    EXPECT_TRUE(log.contains("ControlPlaneClient: request() failed: ")) << log.text();
}

TEST_F(ClientFixture, SocketOpeningGivesUpAfterFifteenSeconds) {
    LogCapture log;
    double now = 0;
    // The scheduler takes its time from this variable, so the 15 s limit can be crossed without
    // waiting for it. Only the socket work inside poll runs in real time.
    scheduler.set_clock([&] { return now; });
    test::BlackHole hole;  // takes the connection, never answers the handshake
    client.setup(hole.url(), "");
    client.session_token = "t";
    std::optional<Error> result;
    // The client and the result are parameters rather than captures because the closure is a
    // temporary, destroyed at the end of this statement, while the coroutine goes on. References
    // passed as parameters are kept in the coroutine frame; captures would dangle after the first
    // suspension.
    scheduler.spawn([](ControlPlaneClient& c, std::optional<Error>& out) -> Task<void> {
        out = co_await c.connect_socket();
    }(client, result));
    // Twenty steps of 0.7 s bring the clock to 14.0 s, inside the limit, so the attempt must still
    // be open with its socket in place. The 1.1 s added afterwards crosses the limit, and a single
    // tick then has to finish the task and remove the socket.
    for (int i = 0; i < 20; ++i) {
        now += 0.7;
        scheduler.tick();
        client.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(result);
    EXPECT_TRUE(client.socket_exists());
    now += 1.1;  // 15.1 s after the start
    scheduler.tick();
    ASSERT_TRUE(result);
    EXPECT_NE(*result, Error::OK);
    EXPECT_FALSE(client.socket_exists());
    EXPECT_TRUE(log.contains("ControlPlaneClient: socket connect timed out (15 s)"));
}

// A scripted HTTP endpoint: shows exactly what the client sends and answers what the case needs.
struct ScriptedServerFixture : ClientFixture {
    // The handler runs apart from the test's own flow, so both sides take m before touching seen
    // or next. The handler returns a copy of next and leaves it in place: one call of answer
    // serves each later request until the next call replaces it.
    HttpServer server;
    std::mutex m;
    std::vector<ServerRequest> seen;
    ServerResponse next;

    void SetUp() override {
        server.set_http_handler([this](const ServerRequest& r) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(r);
            return next;
        });
        HttpServer::Options o;
        ASSERT_EQ(server.start(o), Error::OK);
        // The port is read back from the running server, so the start must come first. The empty
        // key set here is why sign-in requests carry the encoded lone colon.
        client.setup(strf("http://127.0.0.1:%u/", server.port()), "");
    }
    void answer(int status, std::string content_type, std::string body) {
        std::lock_guard<std::mutex> lock(m);
        next = ServerResponse{status, std::move(content_type), std::move(body), {}};
    }
    // Returns a copy, so the result stays valid while later requests make the vector grow. At
    // least one request must have arrived, as back() on an empty vector is undefined.
    ServerRequest last() {
        std::lock_guard<std::mutex> lock(m);
        return seen.back();
    }
    // Sockets are opened and whatever comes on them is left unanswered; the session token is set.
    void accept_silent_sockets() {
        server.set_ws_acceptor("/ws", [](const ServerRequest&, std::shared_ptr<WsSession>, ServerResponse&) {
            WsHandlers h;
            h.on_message = [](const std::string&, bool) {};
            h.on_close = [](int, const std::string&) {};
            return h;
        });
        // connect_socket refuses to start without a session token, so one is put in directly and
        // no sign-in is needed.
        client.session_token = "s.t.u";
    }
    // A server event as the socket brings it.
    void feed(const std::string& op, const Json& body) {
        Json event = {{"op", op}, {"body", body}};
        // The envelope goes straight to the client and skips the socket, so its effects can be
        // checked as soon as feed returns, with no polling. It also has no cid, so it does not
        // answer a particular join on the socket.
        client.handle_envelope(Json{{"match_data", {{"data", base64_encode(event.dump())}}}});
    }
};

TEST_F(ScriptedServerFixture, DeviceAuthenticationRequestAndAdoption) {
    std::string session = token_with({{"uid", "user-7"}, {"exp", unix_now() + 600}});
    answer(200, "application/json", Json{{"token", session}, {"refresh_token", "r.r.r"}}.dump());
    EXPECT_EQ(*run(client.authenticate_device("dev-1")), Error::OK);
    ServerRequest r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/account/authenticate/device?create=true");
    EXPECT_EQ(r.header("authorization"), "Basic Og==");  // empty key: the lone colon
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(Json::parse(r.body), (Json{{"id", "dev-1"}}));
    EXPECT_EQ(client.session_token, session);
    EXPECT_EQ(client.refresh_token, "r.r.r");
    // The answer holds only the two tokens, so the user id can only have come from the uid claim
    // inside the session token.
    EXPECT_EQ(client.user_id, "user-7");
    EXPECT_EQ(client.auth_mode, "device");
    EXPECT_EQ(client.fallback_device(), "dev-1");
    EXPECT_EQ(client.last_status, 200);

    // A refresh adopts the new session in e-mail mode; an answer without token fails.
    answer(200, "application/json", Json{{"token", session}}.dump());
    EXPECT_EQ(*run(client.session_refresh("r.r.r")), Error::OK);
    EXPECT_EQ(last().target, "/v2/account/session/refresh");
    EXPECT_EQ(Json::parse(last().body), (Json{{"token", "r.r.r"}}));
    EXPECT_EQ(client.auth_mode, "email");
    // The refresh answer brought no refresh token. The r.r.r left from the device sign-in is not
    // kept but replaced by an empty one.
    EXPECT_EQ(client.refresh_token, "");
    answer(200, "application/json", "{}");
    // Status 200 alone is not a sign-in: without a token in the body the call fails. The target
    // also shows that an e-mail sign-in asks for no new account, whereas the device sign-in does.
    EXPECT_EQ(*run(client.authenticate_email("a@b.c", "pw")), Error::FAILED);
    EXPECT_EQ(last().target, "/v2/account/authenticate/email?create=false");
}

TEST_F(ScriptedServerFixture, ProcedureCallShapeAndFailureRecord) {
    client.session_token = "s.t.u";
    answer(200, "application/json", R"({"room_id":"r1"})");
    EXPECT_EQ(*run(client.rpc_call("join_request", {{"room_id", "r1"}})), Json::parse(R"({"room_id":"r1"})"));
    ServerRequest r = last();
    EXPECT_EQ(r.target, "/v2/rpc/join_request?unwrap=true");
    EXPECT_EQ(r.header("authorization"), "Bearer s.t.u");
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"room_id":"r1"})"));

    struct Case {
        int status;
        std::string type, body;
        Json result;
        std::string error, failure;
    } cases[] = {
        {404, "application/json", R"({"error":"x","code":5,"message":"procedure not found"})", Json::object(),
         "procedure not found", "procedure not found"},
        {200, "application/json", "[1]", Json::object(), "unchanged", ""},  // 2xx but not an object
        {500, "text/plain", "internal trouble\nat line 3", Json::object(), "HTTP 500",
         "server error: 500 internal trouble"},
        {503, "application/json", R"({"message":"database down","code":14})", Json::object(), "database down",
         "server error: 503 database down"},
        {502, "text/html", "", Json::object(), "HTTP 502", "server error: 502"},
        {401, "application/json", R"({"message":7})", Json::object(), "HTTP 401", "HTTP 401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Reset for each case, so the 200 answer with an array can show that a 2xx status leaves
        // last_error alone even though the result is replaced by an empty object.
        client.last_error = "unchanged";
        answer(c.status, c.type, c.body);
        EXPECT_EQ(*run(client.rpc_call("x")), c.result);
        EXPECT_EQ(client.last_status, c.status);
        EXPECT_EQ(client.last_error, c.error);
        EXPECT_EQ(client.failure_text(), c.failure);
    }
    // A sign-in answered without a session fails with words of its own.
    answer(200, "application/json", "{}");
    EXPECT_EQ(*run(client.authenticate_device("dev-1")), Error::FAILED);
    EXPECT_EQ(client.failure_text(), "the server answered without a session");
}

// The socket against a scripted endpoint: join answers by cid, and the loss of the connection
// while joins are still unanswered.
TEST_F(ScriptedServerFixture, SocketJoinAnswersByCidAndLossDeniesPendingJoins) {
    std::vector<Json> received;
    std::string socket_target;
    std::shared_ptr<WsSession> session;
    server.set_ws_acceptor("/ws", [&](const ServerRequest& req, std::shared_ptr<WsSession> ws,
                                      ServerResponse&) {
        std::lock_guard<std::mutex> lock(m);
        socket_target = req.target;
        session = ws;
        WsHandlers h;
        // The handler outlives the acceptor call, so ws, a parameter of that call, is captured by
        // value. The rest are references to locals of the test and to the fixture, which is why
        // the server is stopped before the test returns.
        h.on_message = [&, ws](const std::string& data, bool) {
            Json env = Json::parse(data);
            std::string cid = json_string(env, "cid");
            {
                std::lock_guard<std::mutex> lock(m);
                received.push_back(env);
            }
            // The first three joins get one answer each: a match, an error saying pending, and an
            // error with a reason. Cids 4 and 5 are left open on purpose, so that two joins are
            // still waiting when the connection is closed.
            if (cid == "1") ws->send_text(Json{{"cid", "1"}, {"match", {{"match_id", "r1"}}}}.dump());
            if (cid == "2")
                ws->send_text(Json{{"cid", "2"}, {"error", {{"code", 5}, {"message", "pending"}}}}.dump());
            if (cid == "3")
                ws->send_text(Json{{"cid", "3"}, {"error", {{"message", "room is full"}}}}.dump());
        };
        h.on_close = [](int, const std::string&) {};
        return h;
    });
    client.session_token = "tok+/=";
    client.display_name = "Ann";
    client.height_m = 1.75;
    ASSERT_EQ(*run(client.connect_socket()), Error::OK);
    EXPECT_TRUE(client.socket_ready());
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(socket_target, "/ws?lang=en&status=true&format=json&token=tok%2B%2F%3D");
    }
    std::vector<std::string> order;
    Connection closed = client.socket_closed.connect([&] { order.push_back("closed"); });
    Connection ev = client.server_event.connect(
        [&](const std::string& op, const Json& b) { order.push_back(op + ":" + json_string(b, "reason")); });

    // The joins get cids 1 to 5 in the order of sending, and each counts as pending at once,
    // before anything has been polled. The script on the server side relies on this numbering.
    for (const char* room : {"r1", "r2", "r3", "r4", "r5"}) client.send("rejoin", {{"room_id", room}});
    EXPECT_EQ(client.pending_join_count(), 5u);
    auto pump_until = [&](const std::function<bool()>& done) {
        // At most 5000 rounds of 200 microseconds, so a condition that never comes true fails the
        // assertion after about a second instead of hanging. The scheduler, the HTTP client and
        // the socket client each need their own turn in a round.
        for (int i = 0; i < 5000 && !done(); ++i) {
            scheduler.tick();
            http.poll();
            client.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    };
    // The answers to the first three may come back before the server has read the last two.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> lock(m);
        return client.pending_join_count() == 2 && received.size() == 5;
    }));
    // Only the join answered with a match sets this; the pending and refused answers for r2 and r3
    // leave it as it is.
    EXPECT_EQ(client.joined_match(), "r1");
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(received.size(), 5u);
        EXPECT_EQ(received[0], Json::parse(R"({"cid":"1","match_join":{"match_id":"r1","metadata":
            {"display_name":"Ann","avatar_url":"","height_m":"1.75"}}})"));
        EXPECT_EQ(json_string(received[4], "cid"), "5");
    }
    server.post([&] { session->close(1001, "going away"); });
    ASSERT_TRUE(pump_until([&] { return !client.socket_exists(); }));
    // The successful join raises no event here, so the list starts with r2, whose pending answer
    // has no reason. Then comes the refusal of r3. The loss denies r4 and r5 before socket_closed
    // is raised, so a listener of that signal finds no join still waiting.
    EXPECT_EQ(order,
              (std::vector<std::string>{"join_pending:", "join_denied:room is full",
                                        "join_denied:socket lost", "join_denied:socket lost", "closed"}));
    EXPECT_EQ(client.pending_join_count(), 0u);
    EXPECT_TRUE(client.reconnect_loop_running());
    EXPECT_EQ(client.joined_match(), "r1");  // survives the loss; the controller rejoins
    client.auto_reconnect = false;
    server.stop();  // its handlers refer to this test's locals
}

// A server that says the room is closed and drops the socket at once: both reach the client in
// one poll, and the event comes first.
TEST_F(ScriptedServerFixture, AnEventSentWithTheCloseIsDeliveredBeforeIt) {
    std::shared_ptr<WsSession> session;
    server.set_ws_acceptor("/ws", [&](const ServerRequest&, std::shared_ptr<WsSession> ws, ServerResponse&) {
        std::lock_guard<std::mutex> lock(m);
        session = ws;
        WsHandlers h;
        h.on_message = [](const std::string&, bool) {};
        h.on_close = [](int, const std::string&) {};
        return h;
    });
    client.session_token = "t.o.k";
    ASSERT_EQ(*run(client.connect_socket()), Error::OK);
    std::vector<std::string> order;
    Connection ev =
        client.server_event.connect([&](const std::string& op, const Json&) { order.push_back(op); });
    Connection closed = client.socket_closed.connect([&] { order.push_back("socket_closed"); });
    // Turned off before the loss, so the wait below sees the socket go and stay gone rather than
    // be opened again by the reconnect loop.
    client.auto_reconnect = false;
    // Both steps are in one posted function, so nothing comes between the message and the close.
    // If the client acted on the close before handing out what it had already received,
    // session_closed would be lost or arrive second.
    server.post([&] {
        Json closing = control_wire::notification_envelope(
            {control_wire::event::SESSION_CLOSED, Json{{"room_id", "r1"}, {"reason", "closed"}}}, "n1",
            "2026-12-30T00:00:00Z");
        session->send_text(closing.dump());
        session->close(1001, "going away");
    });
    for (int i = 0; i < 5000 && client.socket_exists(); ++i) {
        http.poll();
        client.poll();
        scheduler.tick();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"session_closed", "socket_closed"}));
    server.stop();
}

TEST_F(ScriptedServerFixture, SetVideoAddsRoomAndLogsRefusals) {
    client.session_token = "s.t.u";
    SessionController ctl(scheduler, [](const Json&) {
        auto t = std::make_unique<test::FakeTransport>();
        t->auto_connect = true;
        return t;
    });
    ctl.setup(client, "me");
    answer(200, "application/json", "{}");
    ctl.respond_invite("i1", "accept");  // the only way in that needs no socket
    // The session_id r7 in the approval becomes the controller's room, and it is this value that
    // set_video is expected to add as room_id to a request that names no room.
    Json event = {{"op", "join_approved"}, {"body", {{"config", {{"type", "mesh"}, {"session_id", "r7"}}}}}};
    client.handle_envelope(Json{{"match_data", {{"data", base64_encode(event.dump())}}}});
    ctl.update(0);
    ASSERT_EQ(ctl.state, SessionController::IN_SESSION);

    struct Case {
        int status;
        std::string body;
        // A refusal shows in two ways. With status 200 the body says ok false and its error text
        // is logged. With 404 the procedure call yields an empty object, which has neither ok nor
        // error, so the controller logs that there was no response.
        std::string warning;  // "" when none
    } cases[] = {
        {200, R"({"ok":true})", ""},
        {200, R"({"ok":false,"error":"only the host can do that"})",
         "SessionController: [session] set_video refused: only the host can do that"},
        {404, R"({"message":"RPC function not found"})",
         "SessionController: [session] set_video refused: no response — is the server module current? "
         "rebuild "
         "server/ and restart nakama"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Created anew in each round, so a warning from one case cannot satisfy or spoil the check
        // of the next.
        LogCapture log;
        answer(c.status, "application/json", c.body);
        run(ctl.set_video({{"url", "http://v"}, {"playing", true}}));
        EXPECT_EQ(last().target, "/v2/rpc/set_video?unwrap=true");
        EXPECT_EQ(Json::parse(last().body),
                  Json::parse(R"({"url":"http://v","playing":true,"room_id":"r7"})"));
        if (c.warning.empty())
            EXPECT_FALSE(log.contains("set_video refused"));
        else
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
    }
}

// A server whose socket endpoint can refuse upgrades: an outage that lasts over several reconnect
// attempts, each of which signs in again and then fails to open the socket.
TEST_F(ScriptedServerFixture, OneOutageRaisesSocketClosedOnce) {
    // A simulated clock for the scheduler, moved on half a second per round below. Even the
    // longest reconnect wait of 3 s then takes about six rounds instead of real seconds.
    double now = 0;
    scheduler.set_clock([&] { return now; });
    bool accepting = true;
    std::shared_ptr<WsSession> session;
    server.set_ws_acceptor("/ws",
                           [&](const ServerRequest&, std::shared_ptr<WsSession> ws, ServerResponse& refusal) {
                               std::lock_guard<std::mutex> lock(m);
                               WsHandlers h;
                               if (!accepting) {
                                   // Filling the refusal and returning empty handlers turns the
                                   // upgrade down, so the client sees an HTTP 503 in place of a
                                   // handshake. The stored session is left untouched in that case.
                                   refusal = ServerResponse{503, "text/plain", "not now", {}};
                                   return h;
                               }
                               session = ws;
                               h.on_message = [](const std::string&, bool) {};
                               h.on_close = [](int, const std::string&) {};
                               return h;
                           });
    auto set_accepting = [&](bool on) {
        std::lock_guard<std::mutex> lock(m);
        accepting = on;
    };
    auto drop_session = [&] { server.post([&] { session->close(1001, "going away"); }); };
    // This answer stays in place for the whole test, so each reconnect attempt signs in
    // successfully and fails only at the socket.
    answer(200, "application/json",
           Json{{"token", token_with({{"uid", "u"}, {"exp", unix_now() + 600}})}}.dump());
    ASSERT_EQ(*run(client.authenticate_device("dev-1")), Error::OK);
    ASSERT_EQ(*run(client.connect_socket()), Error::OK);

    int closed = 0, reconnected = 0, attempt = 0;
    Connection cc = client.socket_closed.connect([&] { ++closed; });
    Connection rc = client.socket_reconnected.connect([&] { ++reconnected; });
    Connection ac = client.socket_reconnecting.connect([&](int n) { attempt = n; });
    // The application's frame order: the client polls before the scheduler resumes the tasks, so
    // a refused handshake is seen by the per-frame poll first.
    auto pump_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 20000 && !done(); ++i) {
            now += 0.5;
            http.poll();
            client.poll();
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    };

    set_accepting(false);
    drop_session();
    // Seven attempts mean that several handshakes have been refused since the drop. None of them
    // may count as another loss, so closed must still be 1 although a socket was tried and given
    // up each time.
    ASSERT_TRUE(pump_until([&] { return attempt >= 7; }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(reconnected, 0);

    set_accepting(true);
    ASSERT_TRUE(pump_until([&] { return reconnected == 1; }));
    EXPECT_EQ(closed, 1);
    // A new outage after the reconnect is told again.
    drop_session();
    // Had the client not cleared its mark of an outage already told when the socket came back,
    // closed would stay at 1 and this wait would run out.
    ASSERT_TRUE(pump_until([&] { return closed == 2; }));
    client.auto_reconnect = false;
    server.stop();  // its handlers refer to this test's locals
}

// A rejoin is over once the server answers it, even with an approval for another room: a later
// refusal or stray approval must not be taken as its answer.
TEST_F(ScriptedServerFixture, ApprovalForAnotherRoomEndsTheRejoin) {
    accept_silent_sockets();
    SessionController ctl(scheduler, [](const Json&) {
        auto t = std::make_unique<test::FakeTransport>();
        t->auto_connect = true;
        return t;
    });
    ctl.setup(client, "me");
    // Collects the two outcomes a rejoin could have, a resync or an end of the session. It must
    // stay empty to the last line, since no answer here belongs to an open rejoin.
    std::vector<std::string> trace;
    Connection sc = ctl.session_resynced.connect([&] { trace.push_back("resynced"); });
    Connection ec =
        ctl.session_ended.connect([&](DisconnectReason r) { trace.push_back(strf("ended %d", int(r))); });
    auto approval = [](const std::string& room) {
        return Json{{"config", {{"type", "mesh"}, {"session_id", room}}}};
    };
    answer(200, "application/json", "{}");
    ctl.respond_invite("i1", "accept");
    feed("join_approved", approval("r7"));
    ctl.update(0);
    ASSERT_EQ(ctl.state, SessionController::IN_SESSION);
    ASSERT_EQ(*run(client.connect_socket()), Error::OK);

    LogCapture log;
    // The signal is raised by hand while the socket is up. That is enough to make the controller
    // send its rejoin, and the silent endpoint leaves it pending.
    client.socket_reconnected.emit();  // the rejoin goes out on the socket and stays unanswered
    ASSERT_EQ(client.pending_join_count(), 1u);
    // The controller is in r7, so an approval for r8 changes nothing in the session, but it does
    // close the rejoin. The 4 in the log line is the number of the state IN_SESSION.
    feed("join_approved", approval("r8"));
    EXPECT_TRUE(log.contains("join_approved ignored (state 4, room r8)")) << log.text();
    // With the rejoin still open this refusal would end the session, and the approval for r7 after
    // it would count as a resync. As the rejoin is over, both must pass without effect.
    feed("join_denied", {{"reason", "late"}});
    feed("join_approved", approval("r7"));
    EXPECT_EQ(ctl.state, SessionController::IN_SESSION);
    EXPECT_EQ(trace, std::vector<std::string>{});
    client.auto_reconnect = false;
    server.stop();
}

// A session lost to the network is joined again while the socket is up, for as long as the server
// takes the user back; a refusal or the user's own choice ends that.
TEST_F(ScriptedServerFixture, ARoomLostToTheNetworkIsJoinedAgainUntilTheServerRefuses) {
    accept_silent_sockets();
    // Plain pointers to transports that the controller owns through unique_ptr. Only the newest is
    // used, through made.back(), because an earlier one may be gone once its session has ended.
    // They do not connect by themselves: each case calls bring_up or lose to decide how the
    // connection goes.
    std::vector<test::FakeTransport*> made;
    SessionController ctl(scheduler, [&](const Json&) {
        auto t = std::make_unique<test::FakeTransport>();
        made.push_back(t.get());
        return t;
    });
    ctl.setup(client, "me");
    std::vector<std::string> trace;
    Connection sc = ctl.state_changed.connect(
        [&](SessionState, SessionState n) { trace.push_back(SessionController::state_name(n)); });
    Connection ec =
        ctl.session_ended.connect([&](DisconnectReason r) { trace.push_back(strf("ended %d", int(r))); });
    Connection fc = ctl.join_failed.connect([&](const std::string& r) { trace.push_back("failed " + r); });
    auto approval = Json{{"config", {{"type", "livekit"}, {"session_id", "r7"}}}};
    auto wait_for = [&](SessionState s) {
        // No simulated clock is set here, so the waits before a new join pass in real time. The
        // bound of 20000 rounds at 200 microseconds gives them at least 4 s.
        for (int i = 0; i < 20000 && ctl.state != s; ++i) {
            http.poll();
            client.poll();
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return ctl.state == s;
    };
    // Needs a join under way, as the approval is what makes the controller create the transport
    // that made.back() then refers to. A failed ASSERT inside a lambda leaves only the lambda, so
    // the test itself would go on after it.
    auto enter = [&] {
        feed("join_approved", approval);
        made.back()->bring_up();
        ASSERT_EQ(ctl.state, SessionController::IN_SESSION);
    };
    answer(200, "application/json", "{}");
    ASSERT_EQ(*run(client.connect_socket()), Error::OK);
    ctl.respond_invite("i1", "accept");
    enter();
    // A rejoin after a socket outage that the server refuses ends the session as closed.
    client.socket_reconnected.emit();
    ASSERT_EQ(client.pending_join_count(), 1u);
    trace.clear();
    feed("join_denied", {{"reason", "room closed"}});
    // A refused rejoin takes the session down through LEAVING and reports reason 3. No room is
    // remembered, so no automatic join follows, unlike the loss of media below, which reports 4
    // and keeps r7.
    EXPECT_EQ(trace, (std::vector<std::string>{"LEAVING", "IDLE", "ended 3"}));
    EXPECT_EQ(ctl.lost_room(), "");
    ctl.respond_invite("i1", "accept");
    enter();
    trace.clear();

    // Media lost with the control socket up: the room is joined again by a match join, and the
    // approval that answers it brings a new transport.
    size_t joins = client.pending_join_count();
    made.back()->lose();
    EXPECT_EQ(ctl.lost_room(), "r7");
    ASSERT_TRUE(wait_for(SessionController::REQUESTING_JOIN));
    EXPECT_EQ(client.pending_join_count(), joins + 1);
    enter();
    EXPECT_EQ(ctl.lost_room(), "");
    // The first two entries come from the loss itself, REQUESTING_JOIN from the automatic retry
    // after its wait, and the last two from enter: the approval starts the connection and bring_up
    // completes it.
    EXPECT_EQ(trace,
              (std::vector<std::string>{"IDLE", "ended 4", "REQUESTING_JOIN", "CONNECTING", "IN_SESSION"}));

    // An automatic join whose media cannot connect keeps the room and tries again.
    made.back()->lose();
    ASSERT_TRUE(wait_for(SessionController::REQUESTING_JOIN));
    // Feeds the approval without bring_up, so the loss on the next line hits a transport that is
    // still connecting. The room must survive this too, and a further join must follow.
    feed("join_approved", approval);
    made.back()->lose();  // a failed connection: ERROR
    EXPECT_EQ(ctl.lost_room(), "r7");
    ASSERT_TRUE(wait_for(SessionController::REQUESTING_JOIN));

    // The server no longer takes the user back: the room is given up.
    trace.clear();
    feed("join_denied", {{"reason", "room not found"}});
    // The session ended when its media was lost, so the refusal is told as a failed join and not
    // as a second end. With the room forgotten, nothing is left to retry.
    EXPECT_EQ(trace, (std::vector<std::string>{"IDLE", "failed room not found"}));
    EXPECT_EQ(ctl.lost_room(), "");
    // The loop lasts at least 1.2 s of real time, 100 rounds of 12 ms. A retry still scheduled
    // would move the controller out of IDLE within it.
    for (int i = 0; i < 100; ++i) {  // longer than any wait of the retries above
        client.poll();
        scheduler.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    EXPECT_EQ(ctl.state, SessionController::IDLE);

    // The user's own join replaces a room waiting to be joined again.
    ctl.respond_invite("i2", "accept");
    enter();
    made.back()->lose();
    EXPECT_EQ(ctl.lost_room(), "r7");
    // The lost room is dropped as soon as the request is made, before any answer. Otherwise the
    // automatic join for r7 could compete with the user's choice of r9.
    ctl.request_join("r9");
    EXPECT_EQ(ctl.lost_room(), "");
    client.auto_reconnect = false;
    server.stop();
}
