// ControlPlaneClient and SessionController against the real varquel-server, started by the test
// on ports of its own choosing. Several users live in one process, each with its own HTTP client,
// socket, client and controller, on one scheduler ticked in a loop. Only the media half is an
// in-process transport.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "control/session_controller.h"
#include "platform/core/crypto.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "tests/control/control_test_support.h"

using namespace vq;
using test::FakeTransport;
using S = SessionController;

namespace {

// One server process serves the whole suite, so accounts and rooms from earlier tests are still on
// it. A non-empty g_server_error means that it did not start, and makes SetUp skip the tests.
test::ServerProcess* g_server = nullptr;
std::string g_server_error;

// Seconds on a monotonic clock, so a change of the system time cannot stretch or cut a timeout.
double steady_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// One simulated participant. The client works on this object's `http`, and the signal handlers
// capture `this`, so a User must stay at one address. `conns` is declared after the client, the
// controller and the logs, and is therefore destroyed before them.
struct User {
    HttpClient http;
    ControlPlaneClient client;
    SessionController ctl;
    std::string name;
    std::vector<std::string> ops;  // every server_event op, in order
    std::vector<std::string> log;  // controller events
    std::vector<Connection> conns;
    std::string last_invite;

    User(Scheduler& s, const std::string& url, std::string display)
        : client(s, http),
          ctl(s,
              [](const Json&) {
                  // The controller calls this whenever it needs a media transport. With
                  // auto_connect set, the fake one connects by itself, and joining a room needs no
                  // media server.
                  auto t = std::make_unique<FakeTransport>();
                  t->auto_connect = true;
                  return t;
              }),
          name(std::move(display)) {
        client.setup(url, "defaultkey");
        client.display_name = name;
        client.height_m = 1.6;
        conns.push_back(
            client.server_event.connect([this](const std::string& op, const Json&) { ops.push_back(op); }));
        // Each controller signal becomes one short line such as "joined <id>" or "state
        // MIGRATING", so a test can wait for an event by its text. The number after "ended" is the
        // DisconnectReason as an integer.
        auto add = [this](std::string s) { log.push_back(std::move(s)); };
        conns.push_back(ctl.state_changed.connect(
            [add](SessionState, SessionState n) { add(std::string("state ") + S::state_name(n)); }));
        conns.push_back(
            ctl.session_ended.connect([add](DisconnectReason r) { add(strf("ended %d", int(r))); }));
        conns.push_back(ctl.join_failed.connect([add](const std::string& r) { add("failed " + r); }));
        conns.push_back(
            ctl.member_joined.connect([add](const std::string& id, const Json&) { add("joined " + id); }));
        conns.push_back(ctl.member_left.connect([add](const std::string& id) { add("left " + id); }));
        conns.push_back(ctl.host_changed.connect([add](const std::string& id) { add("host " + id); }));
        conns.push_back(ctl.join_request_pending.connect(
            [add](const std::string& id, const Json&) { add("asks " + id); }));
        // Also keeps the id, because answering an invitation or asking for a merge preview needs
        // it.
        conns.push_back(ctl.invite_received.connect([this, add](const std::string& id, const Json&, bool) {
            last_invite = id;
            add("invite");
        }));
        conns.push_back(ctl.session_resynced.connect([add] { add("resynced"); }));
        conns.push_back(
            ctl.member_reconnecting.connect([add](const std::string& id) { add("reconnecting " + id); }));
        conns.push_back(
            ctl.member_reconnected.connect([add](const std::string& id) { add("reconnected " + id); }));
    }
    // Compares whole entries and looks through everything logged since the start or the last
    // clear(). Entries are not used up, so a test waiting for a second occurrence has to clear the
    // log first.
    bool saw(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
    const std::string& id() const { return client.user_id; }
};

struct Integration : ::testing::Test {
    double offset = 0;  // added to the real clock to skip reconnect delays
    // A test turns this off to hold a client offline in real time while other users act.
    bool fast_reconnect = true;
    Scheduler scheduler;
    // Held by pointer because tests keep User references while more users are added; growing the
    // vector must not move them.
    std::vector<std::unique_ptr<User>> users;

    static void SetUpTestSuite() {
        g_server = new test::ServerProcess();
        g_server_error = g_server->start();
    }
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // The skip also returns from SetUp, so the clock below is only set when there is a server
        // to talk to.
        if (!g_server_error.empty()) GTEST_SKIP() << "server unavailable: " << g_server_error;
        // The scheduler sees real time plus offset. Raising offset lets its delays run out early
        // without any real waiting.
        scheduler.set_clock([this] { return steady_s() + offset; });
    }
    void TearDown() override {
        // Reconnecting is switched off for all users before the first one is destroyed, so no
        // client begins a new attempt during the cleanup. The users go while the scheduler they
        // refer to still exists.
        for (auto& u : users) u->client.auto_reconnect = false;
        users.clear();
    }

    // One turn of the loop for everybody: due coroutines run first, then each user's HTTP client,
    // socket and controller. Nothing moves between calls, so a test sees network results only
    // after pumping frames.
    void frame() {
        scheduler.tick();
        for (auto& u : users) {
            u->http.poll();
            u->client.poll();
            // The controller is told that 1/60 s went by, whatever the frame really took.
            u->ctl.update(1.0 / 60);
            // While a reconnect loop waits out its backoff, let the clock run fast.
            if (fast_reconnect && u->client.reconnect_loop_running() && !u->client.socket_exists())
                offset += 0.25;
        }
        // Gives the server process time to answer and keeps the loop from spinning at full load.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The deadline uses the real clock without offset, so skipping a reconnect delay does not use
    // up the timeout. The condition is tested before each frame and once more at the end, so a
    // result from the last frame still counts.
    bool pump_until(const std::function<bool()>& done, double timeout_s = 10) {
        double until = steady_s() + timeout_s;
        while (steady_s() < until) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    // For checking that something does not happen: an absent event cannot be waited for, so the
    // loop runs on for a while to let a stray one arrive.
    void pump_for(double seconds) {
        double until = steady_s() + seconds;
        while (steady_s() < until) frame();
    }
    // Runs a coroutine to its end from ordinary test code by pumping frames for up to 20 seconds.
    // A timeout is recorded as a failure and yields a default T, so the caller carries on with an
    // empty value.
    template <typename T>
    T await(Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        // Task and result holder are passed as parameters because a coroutine keeps those in its
        // own frame, while captures would die with this temporary lambda. The result is shared so
        // that a task finishing after the timeout still writes to live memory.
        scheduler.spawn([](Task<T> t, std::shared_ptr<std::optional<T>> o) -> Task<void> {
            o->emplace(co_await std::move(t));
        }(std::move(task), out));
        EXPECT_TRUE(pump_until([&] { return out->has_value(); }, 20));
        return out->has_value() ? std::move(**out) : T{};
    }

    // A signed-in guest with an open socket and a controller.
    User& user(const std::string& name, const std::string& url = "") {
        // The user must be in the list before the first await, since frame() polls only the users
        // found there.
        users.push_back(std::make_unique<User>(scheduler, url.empty() ? g_server->url() : url, name));
        User& u = *users.back();
        // The random suffix gives a new account each time. With the name alone, "Ann" in one test
        // would sign in as the "Ann" of an earlier one.
        std::string device = name + "-" + hex_encode(random_bytes(6));
        EXPECT_EQ(await(u.client.authenticate_device(device)), Error::OK) << u.client.last_error;
        EXPECT_EQ(await(u.client.connect_socket()), Error::OK);
        // Comes last because the user id is only known after signing in.
        u.ctl.setup(u.client, u.client.user_id);
        return u;
    }
    // Turns the user's guest account into a verified e-mail account through the mailed link.
    std::string register_user(User& u, const std::string& password = "correct horse 42") {
        std::string email =
            strf("%s-%s@example.org", to_lower(u.name).c_str(), hex_encode(random_bytes(4)).c_str());
        // A failed call returns an empty object, which is what the next check looks for.
        Json answer = await(u.client.rpc_call("auth_register", {{"email", email}, {"password", password}}));
        EXPECT_FALSE(answer.empty()) << u.client.last_error;
        std::string link;
        // The mail appears in the server's outbox directory some time after the call, so the
        // directory is searched again before each frame until a link turns up.
        EXPECT_TRUE(pump_until([&] {
            link = find_link(email);
            return !link.empty();
        })) << "no verification mail for "
            << email;
        HttpRequest req;
        req.url = link;
        HttpResponse resp = await(u.http.request(req));
        EXPECT_TRUE(resp.ok()) << resp.status << " " << resp.body;
        // Asks the server again, so the result rests on the stored account and not just on the
        // reply to the link.
        Json status = await(u.client.rpc_call("auth_status"));
        EXPECT_TRUE(json_bool(status, "verified")) << status.dump();
        return email;
    }
    // Searches the outbox for a file that holds both the address and a verification link, and
    // returns the link. An empty result means "not yet", which covers a missing directory too; the
    // caller tries again.
    std::string find_link(const std::string& email) {
        std::string dir = path_join(g_server->data_dir(), "outbox");
        DIR* d = ::opendir(dir.c_str());
        if (!d) return "";
        std::string found;
        while (dirent* e = ::readdir(d)) {
            auto text = read_file(path_join(dir, e->d_name));
            if (!text || text->find(email) == std::string::npos) continue;
            size_t at = text->find("/account/verify?token=");
            if (at == std::string::npos) continue;
            // The search begins at the path in the middle of the link: backwards to "http" for its
            // start, then forwards to the next space or line end. If the text ends right after the
            // link, `end` is npos and substr stops at the end of the text.
            size_t start = text->rfind("http", at);
            size_t end = text->find_first_of("\r\n ", at);
            found = text->substr(start, end - start);
        }
        ::closedir(d);
        return found;
    }
    // Creates a room with the user as host and waits until the user is in it.
    std::string host_room(User& u, const std::string& policy, bool allow_anon = true, bool listed = false) {
        // The room id returned is what other users pass to join it. The policy decides whether
        // they enter at once ("open") or wait for the host ("confirm").
        u.ctl.create_session(listed, u.name + "'s room", policy, allow_anon);
        EXPECT_TRUE(pump_until([&] { return u.ctl.state == S::IN_SESSION; })) << u.log.back();
        EXPECT_TRUE(u.ctl.is_host());
        return u.ctl.session_id;
    }
    // Only for rooms that admit without asking. In a "confirm" room the user would stop at
    // AWAITING_APPROVAL and the wait would time out.
    void join_open(User& u, const std::string& room) {
        u.ctl.request_join(room);
        EXPECT_TRUE(pump_until([&] { return u.ctl.state == S::IN_SESSION; }))
            << (u.log.empty() ? "" : u.log.back());
    }
};

}  // namespace

TEST_F(Integration, DeviceAuthProcedureFailureAndSocket) {
    User& a = user("Ann");
    EXPECT_FALSE(a.client.user_id.empty());
    EXPECT_EQ(a.client.auth_mode, "device");
    EXPECT_FALSE(a.client.refresh_token.empty());
    EXPECT_TRUE(a.client.socket_ready());

    Json rooms = await(a.client.rpc_call("list_public_rooms"));
    EXPECT_TRUE(rooms.contains("rooms")) << rooms.dump();
    EXPECT_EQ(a.client.last_status, 200);

    // An unknown procedure gives an empty object and no exception, so the status and last_error
    // are what tell a failure from an empty answer.
    EXPECT_EQ(await(a.client.rpc_call("no_such_procedure")), Json::object());
    EXPECT_EQ(a.client.last_status, 404);
    EXPECT_FALSE(a.client.last_error.empty());
    EXPECT_NE(a.client.last_error, "HTTP 404");  // the server's own message

    // A wrong server key is refused.
    HttpClient http;
    // This client is not in `users`, so frame() does not poll its HTTP client; the waiting
    // condition below does that instead.
    ControlPlaneClient other(scheduler, http);
    // The trailing slash checks that a base URL written that way still leads to the right
    // endpoint: the answer must be a refused key and not an unknown path.
    other.setup(g_server->url() + "/", "wrong-key");
    auto out = std::make_shared<std::optional<Error>>();
    scheduler.spawn([](ControlPlaneClient& c, std::shared_ptr<std::optional<Error>> o) -> Task<void> {
        o->emplace(co_await c.authenticate_device("some-device-id-0001"));
    }(other, out));
    ASSERT_TRUE(pump_until([&] {
        http.poll();
        return out->has_value();
    }));
    EXPECT_EQ(**out, Error::FAILED);
    EXPECT_EQ(other.last_status, 401);
    EXPECT_EQ(other.failure_text(), "Server key invalid");
    EXPECT_TRUE(other.session_token.empty());
}

TEST_F(Integration, OpenRoomJoinAndLeave) {
    User& a = user("Ann");
    User& b = user("Bob");
    std::string room = host_room(a, "open");
    join_open(b, room);
    EXPECT_EQ(b.ctl.session_id, room);
    EXPECT_EQ(b.ctl.host_id, a.id());
    EXPECT_FALSE(b.ctl.is_host());
    EXPECT_EQ(b.client.joined_match(), room);
    EXPECT_TRUE(pump_until([&] { return a.saw("joined " + b.id()); }));
    EXPECT_TRUE(pump_until([&] { return b.saw("joined " + a.id()); }));

    b.ctl.leave_session();
    // Leaving takes effect locally at once, with no frame in between. The server's side follows
    // later, which is why the checks on Ann's log and on joined_match() pump.
    EXPECT_EQ(b.ctl.state, S::IDLE);
    b.ctl.request_join("no-such-room");
    EXPECT_TRUE(pump_until([&] { return b.saw("failed room unavailable"); }));
    // Reason 0 belongs to Bob's own leave_session(); being removed by the host gives 2 in the kick
    // test.
    EXPECT_TRUE(b.saw("ended 0"));
    EXPECT_TRUE(pump_until([&] { return a.saw("left " + b.id()); }));
    EXPECT_TRUE(pump_until([&] { return b.client.joined_match().empty(); }));
}

TEST_F(Integration, ConfirmPolicyApprovalAndRefusal) {
    User& a = user("Ann");
    User& b = user("Bob");
    User& c = user("Cid");
    std::string room = host_room(a, "confirm");

    b.ctl.request_join(room);
    ASSERT_TRUE(pump_until([&] { return b.ctl.state == S::AWAITING_APPROVAL; }));
    // Bob's waiting state and the request shown to Ann reach two different clients, so both are
    // awaited before she answers.
    ASSERT_TRUE(pump_until([&] { return a.saw("asks " + b.id()); }));
    a.ctl.respond_join_request(b.id(), true);
    ASSERT_TRUE(pump_until([&] { return b.ctl.state == S::IN_SESSION; }));
    // The grant is handled inside the client and never surfaces as an event.
    EXPECT_EQ(std::count(b.ops.begin(), b.ops.end(), "join_granted"), 0);
    EXPECT_EQ(std::count(b.ops.begin(), b.ops.end(), "join_pending"), 1);
    EXPECT_EQ(b.ctl.session_id, room);

    c.ctl.request_join(room);
    // Once Ann has the request, Cid has left IDLE, so the wait for IDLE below can only be met by
    // the refusal.
    ASSERT_TRUE(pump_until([&] { return a.saw("asks " + c.id()); }));
    a.ctl.respond_join_request(c.id(), false);
    ASSERT_TRUE(pump_until([&] { return c.ctl.state == S::IDLE; }));
    // The wording of the refusal is left open; rfind with position 0 tests only that the entry
    // starts with "failed".
    EXPECT_TRUE(std::any_of(c.log.begin(), c.log.end(),
                            [](const std::string& s) { return s.rfind("failed", 0) == 0; }));
}

TEST_F(Integration, KickAndHostTransfer) {
    User& a = user("Ann");
    User& b = user("Bob");
    User& c = user("Cid");
    std::string room = host_room(a, "open");
    join_open(b, room);
    join_open(c, room);

    a.ctl.transfer_host(b.id());
    // The three clients learn of the change separately. Waiting for all of them makes sure that
    // Bob is host in his own controller before he uses the right to kick.
    ASSERT_TRUE(
        pump_until([&] { return b.ctl.is_host() && a.saw("host " + b.id()) && c.saw("host " + b.id()); }));
    EXPECT_FALSE(a.ctl.is_host());

    b.ctl.kick_member(c.id());
    // Reason 2 marks a removal by the host, in contrast to the 0 of leaving by choice.
    ASSERT_TRUE(pump_until([&] { return c.saw("ended 2"); }));
    EXPECT_EQ(c.ctl.state, S::IDLE);
    EXPECT_TRUE(pump_until([&] { return a.saw("left " + c.id()) && b.saw("left " + c.id()); }));
    // Kicked members may not come back.
    c.ctl.request_join(room);
    EXPECT_TRUE(pump_until([&] { return c.saw("failed you were removed from this room"); }));
}

TEST_F(Integration, GuestRefusedWithRegistrationRequired) {
    User& a = user("Ann");
    User& g = user("Guest");
    // user() signs in by device only, so the second user counts as anonymous here and is turned
    // away although the room is open.
    std::string room = host_room(a, "open", /*allow_anon=*/false);
    g.ctl.request_join(room);
    // IDLE is also the state before the request, so the log must hold something as well before the
    // wait may end.
    ASSERT_TRUE(pump_until([&] { return g.ctl.state == S::IDLE && !g.log.empty(); }));
    EXPECT_TRUE(g.saw("failed registration required"));
}

TEST_F(Integration, InvitationAcceptedWhileInAnotherRoom) {
    User& a = user("Ann");
    User& c = user("Cid");
    // Only the sender of the invitation is registered; Cid accepts it as a guest.
    register_user(a);
    std::string room_a = host_room(a, "confirm");
    std::string room_c = host_room(c, "open");
    ASSERT_NE(room_a, room_c);

    a.ctl.invite_user(c.id());
    ASSERT_TRUE(pump_until([&] { return c.saw("invite"); }));
    // The shell's order: leave first, answer once the session has ended.
    c.ctl.leave_session();
    ASSERT_EQ(c.ctl.state, S::IDLE);
    c.ctl.respond_invite(c.last_invite, "accept");
    // Accepting moves the controller on immediately, before any reply from the server.
    EXPECT_EQ(c.ctl.state, S::REQUESTING_JOIN);
    ASSERT_TRUE(pump_until([&] { return c.ctl.state == S::IN_SESSION; }));
    EXPECT_EQ(c.ctl.session_id, room_a);  // an invitation passes the approval step
    EXPECT_TRUE(pump_until([&] { return a.saw("joined " + c.id()); }));
}

TEST_F(Integration, KilledSocketReconnectsAndResyncs) {
    User& a = user("Ann");
    User& b = user("Bob");
    std::string room = host_room(a, "open");
    join_open(b, room);
    // Remembered so that the check after the outage can tell a kept transport from a newly made
    // one.
    FakeTransport* transport = static_cast<FakeTransport*>(b.ctl.get_transport());
    int reconnected = 0;
    Connection rc = b.client.socket_reconnected.connect([&] { ++reconnected; });
    // Bob may already have logged "joined" for Ann; without clearing, the check for the repeated
    // announcement could pass on the old entry.
    b.log.clear();

    b.client.debug_kill_socket();
    ASSERT_TRUE(pump_until([&] { return b.saw("resynced"); }, 20));
    EXPECT_EQ(reconnected, 1);
    EXPECT_EQ(b.ctl.state, S::IN_SESSION);
    EXPECT_EQ(b.ctl.get_transport(), transport);  // the live transport stays
    EXPECT_EQ(b.client.joined_match(), room);
    // The server re-announces the roster after the rejoin.
    EXPECT_TRUE(pump_until([&] { return b.saw("joined " + a.id()); }));
    EXPECT_TRUE(pump_until([&] { return a.saw("reconnected " + b.id()); }));
}

TEST_F(Integration, ExpiredTokenReauthenticatesAsDevice) {
    User& a = user("Ann");
    std::string room = host_room(a, "open");
    std::string uid = a.id();
    // No frame runs between the two calls, so the reconnect starts with an expired token and has
    // to sign in again before it can open a socket.
    a.client.debug_expire_token();
    a.client.debug_kill_socket();
    ASSERT_TRUE(pump_until([&] { return a.saw("resynced"); }, 20));
    EXPECT_EQ(a.client.auth_mode, "device");
    // Signing in with the same device id leads back to the same account, which is how Ann can
    // return to her room.
    EXPECT_EQ(a.client.user_id, uid);
    EXPECT_FALSE(ControlPlaneClient::token_expired(a.client.session_token, unix_now()));
    EXPECT_EQ(a.ctl.session_id, room);
}

TEST_F(Integration, RefusedEmailRefreshFallsBackToGuest) {
    User& a = user("Ann");
    std::string uid = a.id();
    int downgraded = 0;
    Connection dc = a.client.auth_downgraded.connect([&] { ++downgraded; });
    // An e-mail session whose refresh token the server no longer accepts.
    a.client.auth_mode = "email";
    a.client.refresh_token = "not.a-valid.refresh-token";
    a.client.debug_expire_token();
    a.client.debug_kill_socket();
    // Ann is in no room, so there is no resync to wait for. An open socket with the loop finished
    // marks the recovery.
    ASSERT_TRUE(
        pump_until([&] { return a.client.socket_ready() && !a.client.reconnect_loop_running(); }, 20));
    EXPECT_EQ(downgraded, 1);
    EXPECT_EQ(a.client.auth_mode, "device");
    EXPECT_EQ(a.client.user_id, uid);  // the fallback device is the same guest account
}

// The refresh is refused while the server is up; it goes down before the guest sign-in that
// follows, and comes back on the same port a few attempts later.
TEST_F(Integration, RefusedRefreshThenServerDownRecoversAsGuest) {
    // A server of its own, because this test stops and restarts it while the rest of the suite
    // depends on the shared one.
    vq::testing::ServerProcess own;
    if (!own.start()) GTEST_SKIP() << own.log();
    int port = own.control_port();
    User& a = user("Ann", own.control_url());
    std::string uid = a.id();
    a.client.auth_mode = "email";
    a.client.refresh_token = "not.a-valid.refresh-token";
    int downgraded = 0, attempt = 0;
    // Stopping the server inside the handler places the outage exactly between the refused refresh
    // and the guest sign-in.
    Connection dc = a.client.auth_downgraded.connect([&] {
        ++downgraded;
        own.stop();
    });
    Connection rc = a.client.socket_reconnecting.connect([&](int n) { attempt = n; });
    a.client.debug_expire_token();
    a.client.debug_kill_socket();
    ASSERT_TRUE(pump_until([&] { return downgraded == 1; }, 20));
    int refused_at = attempt;
    // Two more attempts show that the loop goes on after the failed sign-in. If the refusal came
    // in attempt 1, this waits for attempt 3.
    ASSERT_TRUE(pump_until([&] { return attempt >= refused_at + 2; }, 20));
    EXPECT_EQ(a.client.failure_text(), "server unreachable at " + a.client.base_url);

    // The client keeps its base_url, so the server must come back on the port it had before.
    ASSERT_TRUE(own.start(true, true, {strf("--control-port=%d", port)})) << own.log();
    ASSERT_TRUE(
        pump_until([&] { return a.client.socket_ready() && !a.client.reconnect_loop_running(); }, 30));
    // Still one: later attempts continue as a guest and do not announce the change again.
    EXPECT_EQ(downgraded, 1);
    EXPECT_EQ(a.client.auth_mode, "device");
    EXPECT_EQ(a.client.user_id, uid);
    EXPECT_EQ(a.client.failure_text(), "");
}

TEST_F(Integration, MembersWhoLeftDuringAnOutageAreNotReannounced) {
    User& a = user("Ann");
    User& b = user("Bob");
    User& c = user("Cid");
    std::string room = host_room(a, "open");
    join_open(b, room);
    join_open(c, room);
    ASSERT_TRUE(pump_until([&] { return b.saw("joined " + c.id()); }));

    // With the clock running at normal speed, Bob's backoff lasts long enough for Cid to leave
    // while he is offline.
    fast_reconnect = false;
    b.client.debug_kill_socket();
    ASSERT_TRUE(pump_until([&] { return b.client.reconnect_loop_running(); }));
    c.ctl.leave_session();
    // Ann's log serves as proof that the server has handled the departure before Bob is let back
    // in.
    ASSERT_TRUE(pump_until([&] { return a.saw("left " + c.id()); }));
    // Bob logged Cid's arrival before the outage, and that entry would spoil the check below.
    b.log.clear();
    fast_reconnect = true;
    ASSERT_TRUE(pump_until([&] { return b.saw("resynced") && b.saw("joined " + a.id()); }, 20));
    pump_for(0.3);
    // Bob never heard Cid leave; the roster sweep after the resync is what removes Cid.
    EXPECT_FALSE(b.saw("joined " + c.id()));
    EXPECT_FALSE(b.saw("left " + c.id()));
    EXPECT_EQ(b.ctl.state, S::IN_SESSION);
}

TEST_F(Integration, EmailSessionIsRefreshedOnReconnect) {
    User& a = user("Ann");
    std::string uid = a.id();
    std::string email = register_user(a, "pass phrase 99");
    // A failed e-mail sign-in must leave the present guest session as it was, which the mode check
    // below confirms.
    EXPECT_EQ(await(a.client.authenticate_email(email, "wrong password")), Error::FAILED);
    EXPECT_EQ(a.client.last_status, 401);
    EXPECT_EQ(a.client.auth_mode, "device");
    ASSERT_EQ(await(a.client.authenticate_email(email, "pass phrase 99")), Error::OK);
    EXPECT_EQ(a.client.auth_mode, "email");
    // Registration attached the address to the existing guest account, so the user id does not
    // change.
    EXPECT_EQ(a.client.user_id, uid);
    std::string room = host_room(a, "open");
    int downgraded = 0;
    Connection dc = a.client.auth_downgraded.connect([&] { ++downgraded; });
    std::string old_refresh = a.client.refresh_token;

    a.client.debug_expire_token();
    a.client.debug_kill_socket();
    ASSERT_TRUE(pump_until([&] { return a.saw("resynced"); }, 20));
    // The counterpart of the refused refresh: a token that the server accepts renews the session
    // without falling back to the guest account.
    EXPECT_EQ(downgraded, 0);
    EXPECT_EQ(a.client.auth_mode, "email");
    EXPECT_EQ(a.client.user_id, uid);
    EXPECT_FALSE(ControlPlaneClient::token_expired(a.client.session_token, unix_now()));
    EXPECT_EQ(a.ctl.session_id, room);
}

// A refused refresh ends the e-mail session, but one that gets no answer proves nothing about the
// token. The client must keep mode and token and go on trying.
TEST_F(Integration, UnansweredRefreshKeepsTheEmailSession) {
    test::ServerProcess own;
    std::string error = own.start();
    if (!error.empty()) GTEST_SKIP() << error;
    LogCapture log;
    User& a = user("Ann", own.url());
    a.client.auth_mode = "email";  // as after an e-mail sign-in
    // The content does not matter, because the server is stopped before it could judge the token.
    std::string refresh = a.client.refresh_token = "still.valid.refresh";
    int downgraded = 0, attempts = 0;
    Connection dc = a.client.auth_downgraded.connect([&] { ++downgraded; });
    Connection rc = a.client.socket_reconnecting.connect([&](int n) { attempts = n; });

    own.stop();
    ASSERT_TRUE(pump_until([&] { return attempts >= 4; }, 20));
    EXPECT_TRUE(log.contains("[control] session token stale — re-authenticating (email)"));
    EXPECT_EQ(downgraded, 0);
    EXPECT_EQ(a.client.auth_mode, "email");
    EXPECT_EQ(a.client.refresh_token, refresh);
    // Status 0 means that no HTTP reply came, unlike the 401 of a real refusal.
    EXPECT_EQ(a.client.last_status, 0);
    EXPECT_EQ(a.client.last_error, "server unreachable");
}

// Ann invites Cid, who hosts a room with Dee in it. Cid asks for a preview, confirms it, and both
// move to Ann's room; Dee takes no action of her own.
TEST_F(Integration, MergeMovesTheRoomByMigration) {
    User& a = user("Ann");
    User& c = user("Cid");
    User& d = user("Dee");
    register_user(a);
    std::string room_a = host_room(a, "open");
    std::string room_c = host_room(c, "open");
    join_open(d, room_c);
    SessionTransport* c_old = c.ctl.get_transport();
    std::string merge_id;
    Connection mc =
        c.ctl.merge_preview_received.connect([&](const std::string& id, const Json&, int eligible) {
            // Cid and Dee make two. Any other count still fills merge_id, so the wait ends at once
            // and the check after it fails with a clear value instead of a timeout.
            merge_id = eligible == 2 ? id : "wrong count";
        });
    bool merge_capable = false;
    Connection ic =
        c.ctl.invite_received.connect([&](const std::string&, const Json&, bool m) { merge_capable = m; });

    a.ctl.invite_user(c.id());
    ASSERT_TRUE(pump_until([&] { return c.saw("invite"); }));
    // Set by a second handler on the same signal that logs "invite". Conditions are tested between
    // frames, so both handlers have run by now.
    EXPECT_TRUE(merge_capable);
    c.ctl.request_merge_preview(c.last_invite);
    ASSERT_TRUE(pump_until([&] { return !merge_id.empty(); }));
    ASSERT_NE(merge_id, "wrong count");
    c.ctl.confirm_merge(merge_id);
    ASSERT_TRUE(pump_until([&] {
        return c.ctl.session_id == room_a && d.ctl.session_id == room_a && c.ctl.state == S::IN_SESSION &&
               d.ctl.state == S::IN_SESSION;
    }));
    EXPECT_TRUE(c.saw("state MIGRATING"));
    // Moving rooms needs a new media connection, unlike a socket reconnect, where the old
    // transport is kept.
    EXPECT_NE(c.ctl.get_transport(), c_old);
    EXPECT_EQ(c.ctl.host_id, a.id());
    EXPECT_TRUE(static_cast<FakeTransport*>(c.ctl.get_transport())->is_publishing());
    // migration_complete moves them on the server: the room's host sees both arrive.
    EXPECT_TRUE(pump_until([&] { return a.saw("joined " + c.id()) && a.saw("joined " + d.id()); }));
}
