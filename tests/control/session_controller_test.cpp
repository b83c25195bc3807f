// SessionController's state machine on a real ControlPlaneClient whose server events are fed in
// as socket envelopes; its requests go to a loopback port that never answers, so they stay in
// flight. The media half is an in-process transport. Time runs on the scheduler's clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/session_controller.h"
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "tests/control/control_test_support.h"

using namespace vq;
using test::FakeTransport;

namespace {

// Drives a SessionController from both ends and records what it raises. server() feeds in an
// operation, transport() gives the fake media half to bring up or lose, and SetUp connects
// handlers that turn signals into lines of one shared trace. The tests compare that trace with an
// expected list, so the order of signals is checked as well as their content. take() empties the
// trace, which lets a test look at the signals of one step alone. Nothing waits in real time:
// timers and deferred work run when advance() ticks the scheduler.
struct ControllerFixture : ::testing::Test {
    double now = 0;
    // Milliseconds, and independent of now: advance() leaves it alone, so a test of the server
    // clock moves it by hand.
    double wall_ms = 1'000'000;
    Scheduler scheduler;
    HttpClient http;
    test::BlackHole hole;
    ControlPlaneClient client{scheduler, http};
    // Every transport the factory built, oldest first. The controller owns them, so an entry
    // dangles once its transport is freed; the vector's size still counts the spawns.
    std::vector<FakeTransport*> made;
    // Copied into each transport as it is built, so it has to be set before the event that spawns
    // one and stays in force for later ones.
    Error next_join_result = Error::OK;
    std::unique_ptr<SessionController> ctl;
    std::vector<std::string> trace;
    std::vector<Connection> conns;

    void SetUp() override {
        scheduler.set_clock([this] { return now; });
        client.setup(hole.url(), "");
        client.session_token = "a.b.c";  // requests are sent, never answered
        // The factory ignores the config it is given, so the same fake serves as "livekit" and as
        // "mesh".
        ctl = std::make_unique<SessionController>(scheduler, [this](const Json&) {
            auto t = std::make_unique<FakeTransport>();
            t->join_result = next_join_result;
            // The size before the push is the new transport's index, so made[i] reports to
            // destroyed_slots[i]. Transports past the sixteenth get no flag, which keeps the index
            // inside the array.
            if (made.size() < 16) t->destroyed_flag = &destroyed_slots[made.size()];
            made.push_back(t.get());
            return t;
        });
        // "me" is the local user id: is_host() turns true once the host id equals it, and the mesh
        // test relies on how it sorts against other ids.
        ctl->setup(client, "me");
        ctl->set_wall_clock([this] { return wall_ms; });
        auto add = [this](std::string s) { trace.push_back(std::move(s)); };
        conns.push_back(ctl->state_changed.connect([add](SessionState o, SessionState n) {
            add(strf("state %s>%s", SessionController::state_name(o), SessionController::state_name(n)));
        }));
        // The reason is recorded as its enum number, for example 0 for LOCAL_LEAVE, 3 for
        // SESSION_CLOSED and 4 for NETWORK_LOST.
        conns.push_back(
            ctl->session_ended.connect([add](DisconnectReason r) { add(strf("ended %d", int(r))); }));
        conns.push_back(ctl->join_failed.connect([add](const std::string& r) { add("failed " + r); }));
        conns.push_back(ctl->transport_spawned.connect([add](SessionTransport*) { add("spawned"); }));
        conns.push_back(ctl->video_changed.connect([add](const Json& v) { add("video " + v.dump()); }));
        conns.push_back(ctl->migration_failed.connect([add] { add("migration_failed"); }));
        conns.push_back(ctl->session_resynced.connect([add] { add("resynced"); }));
        conns.push_back(ctl->member_joined.connect(
            [add](const std::string& id, const Json& p) { add("joined " + id + " " + p.dump()); }));
        conns.push_back(ctl->member_profile_updated.connect(
            [add](const std::string& id, const Json& p) { add("profile " + id + " " + p.dump()); }));
        conns.push_back(ctl->member_left.connect([add](const std::string& id) { add("left " + id); }));
        conns.push_back(
            ctl->member_reconnecting.connect([add](const std::string& id) { add("reconnecting " + id); }));
        conns.push_back(
            ctl->member_reconnected.connect([add](const std::string& id) { add("reconnected " + id); }));
        conns.push_back(ctl->host_changed.connect([add](const std::string& id) { add("host " + id); }));
        conns.push_back(ctl->listing_changed.connect(
            [add](bool l, const std::string& n, const std::string& p, bool a, bool s) {
                add(strf("listing %d %s %s %d %d", l, n.c_str(), p.c_str(), a, s));
            }));
        conns.push_back(ctl->invite_received.connect([add](const std::string& id, const Json& p, bool m) {
            add(strf("invite %s %s %d", id.c_str(), p.dump().c_str(), m));
        }));
        conns.push_back(
            ctl->merge_preview_received.connect([add](const std::string& id, const Json& d, int n) {
                add(strf("merge %s %s %d", id.c_str(), d.dump().c_str(), n));
            }));
        conns.push_back(ctl->join_request_pending.connect(
            [add](const std::string& id, const Json& p) { add("asks " + id + " " + p.dump()); }));
    }
    // Members are destroyed in reverse order of declaration, which would take the trace away
    // before the controller. Resetting here destroys the controller while everything its handlers
    // write to still exists.
    void TearDown() override { ctl.reset(); }

    // Kept in the fixture because the flag has to be readable after the transport that sets it is
    // gone.
    bool destroyed_slots[16] = {};

    // Packs the operation the way it arrives on the socket: the event is dumped to text, base64
    // encoded and placed under match_data.data. The event is handled inside the call, so a test
    // can check the outcome on the next line.
    void server(const std::string& op, const Json& body = Json::object()) {
        Json event = {{"op", op}, {"body", body}};
        client.handle_envelope(Json{{"match_data", {{"data", base64_encode(event.dump())}}}});
    }
    // Has no "video" and no allow_anon key, so tests see the defaults for those. The join policy
    // is "confirm" because the reset value is "open"; with "open" here a missing reset would go
    // unnoticed.
    static Json config(const std::string& room, const std::string& type = "livekit") {
        return {{"type", type},     {"session_id", room},      {"host_id", "host-1"}, {"url", "ws://m"},
                {"token", "tok"},   {"self_id", "me"},         {"publish", true},     {"listed", true},
                {"name", "Lounge"}, {"join_policy", "confirm"}};
    }
    // The clock moves first and is followed by one tick, so whatever fell due in between runs at
    // the new time. advance(0) runs deferred work without letting time pass.
    void advance(double seconds) {
        now += seconds;
        scheduler.tick();
    }
    // The downcast holds because the factory in SetUp builds nothing but FakeTransport. The result
    // is null when the controller has no transport.
    FakeTransport* transport() { return static_cast<FakeTransport*>(ctl->get_transport()); }
    std::vector<std::string> take() { return std::exchange(trace, {}); }

    // Request a join and reach IN_SESSION in room r1.
    void enter_session() {
        // Needs a controller in IDLE; in another state the request is refused and the approval
        // below would not open a session.
        ctl->request_join("r1");
        server("join_approved", {{"config", config("r1")}});
        transport()->bring_up();
        // A fatal assertion returns from this helper only; the calling test carries on after it.
        ASSERT_EQ(ctl->state, SessionController::IN_SESSION);
        // Drops the signals of the join, so the caller's trace starts with what it does next.
        take();
    }
};

using S = SessionController;

}  // namespace

TEST_F(ControllerFixture, JoinApprovedSpawnsTransportThenLeaveTearsDown) {
    ctl->request_join("r1");
    // The state changes inside the call, without waiting for the request to be answered.
    EXPECT_EQ(ctl->state, S::REQUESTING_JOIN);
    Json cfg = config("r1");
    cfg["video"] = {{"url", "http://v"}, {"position_ms", 0}};
    server("join_approved", {{"config", cfg}});
    EXPECT_EQ(ctl->state, S::CONNECTING);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->config, cfg);  // handed over unchanged
    EXPECT_EQ(ctl->session_id, "r1");
    EXPECT_EQ(ctl->host_id, "host-1");
    EXPECT_TRUE(ctl->room_listed);
    EXPECT_EQ(ctl->room_name, "Lounge");
    EXPECT_EQ(ctl->room_join_policy, "confirm");
    EXPECT_FALSE(ctl->room_allow_anon);
    transport()->bring_up();
    EXPECT_EQ(ctl->state, S::IN_SESSION);
    EXPECT_FALSE(ctl->is_host());
    // Hosting follows the latest host id, not the one in the join config, which was "host-1".
    server("host_changed", {{"host_id", "me"}});
    EXPECT_TRUE(ctl->is_host());

    // The fake emits transport_disconnected from within leave(), so LEAVING and IDLE are both
    // passed before this call returns.
    ctl->leave_session();
    // The transport can still be read through made because its deletion is deferred until the next
    // tick.
    EXPECT_EQ(made[0]->left_with, std::vector<DisconnectReason>{DisconnectReason::LOCAL_LEAVE});
    // Pins the order: the video facts come before the transport is announced, and "ended" comes
    // after IDLE, so its handlers find the controller idle. The video keys appear sorted,
    // position_ms before url, although the config lists them the other way round.
    EXPECT_EQ(take(),
              (std::vector<std::string>{"state IDLE>REQUESTING_JOIN", "state REQUESTING_JOIN>CONNECTING",
                                        R"(video {"position_ms":0,"url":"http://v"})", "spawned",
                                        "state CONNECTING>IN_SESSION", "host me", "state IN_SESSION>LEAVING",
                                        "video {}", "state LEAVING>IDLE", "ended 0"}));
    EXPECT_EQ(ctl->session_id, "");
    EXPECT_EQ(ctl->host_id, "");
    // The room had "confirm", so "open" shows that the policy was reset and not left over.
    EXPECT_EQ(ctl->room_join_policy, "open");
    EXPECT_FALSE(ctl->is_host());
    EXPECT_EQ(ctl->get_transport(), nullptr);
    EXPECT_FALSE(destroyed_slots[0]);  // freed a frame later, after the shell saw the disconnect
    advance(0);
    EXPECT_TRUE(destroyed_slots[0]);
}

TEST_F(ControllerFixture, OperationsOutsideTheirStatesSendNothing) {
    // Requests to the silent port stay active, so a change in this count is the number of requests
    // sent.
    size_t before = http.active_count();
    ctl->leave_session();
    ctl->invite_user("u");
    ctl->set_avatar("a");
    ctl->set_height(1.7);
    ctl->set_listing(true, "n", "open");
    EXPECT_EQ(http.active_count(), before);
    ctl->request_join("r1");
    size_t after_join = http.active_count();
    EXPECT_EQ(after_join, before + 1);
    // A join is already under way, so both calls are refused: no second request goes out and the
    // state stays as it was.
    ctl->create_session(true, "x", "open");
    ctl->request_join("r2");
    EXPECT_EQ(http.active_count(), after_join);
    EXPECT_EQ(take(), std::vector<std::string>{"state IDLE>REQUESTING_JOIN"});
    // Accepting an invitation outside IDLE only sends the answer.
    ctl->respond_invite("i1", "accept");
    EXPECT_EQ(ctl->state, S::REQUESTING_JOIN);
    EXPECT_EQ(http.active_count(), after_join + 1);
}

TEST_F(ControllerFixture, JoinTimeoutRules) {
    // Requesting: cut short after 15 s.
    ctl->request_join("r1");
    advance(14.9);
    EXPECT_EQ(ctl->state, S::REQUESTING_JOIN);
    // 14.9 + 0.2 = 15.1 s, just past the limit.
    advance(0.2);
    EXPECT_EQ(ctl->state, S::IDLE);
    // A timeout counts as an ended session with reason 4, NETWORK_LOST, whereas a denial, further
    // down, is reported as "failed" with the server's text.
    EXPECT_EQ(take().back(), "ended 4");
    // A late approval is ignored.
    server("join_approved", {{"config", config("r1")}});
    EXPECT_EQ(ctl->state, S::IDLE);
    EXPECT_TRUE(made.empty());

    // Awaiting the host: no limit.
    ctl->request_join("r1");
    server("join_pending");
    EXPECT_EQ(ctl->state, S::AWAITING_APPROVAL);
    advance(100);
    EXPECT_EQ(ctl->state, S::AWAITING_APPROVAL);
    // A denial is accepted while awaiting approval too, and goes straight to IDLE without LEAVING.
    server("join_denied", {{"reason", "host said no"}});
    EXPECT_EQ(take(), (std::vector<std::string>{"state IDLE>REQUESTING_JOIN",
                                                "state REQUESTING_JOIN>AWAITING_APPROVAL",
                                                "state AWAITING_APPROVAL>IDLE", "failed host said no"}));

    // A new attempt soon after a failed one runs its own full 15 s.
    ctl->request_join("r1");
    advance(10);
    server("join_denied", {{"reason", "no"}});
    ctl->request_join("r2");
    // 10 + 6 = 16 s would have set off the first attempt's timer, but the second attempt is only 6
    // s old. A timer left running after the denial would end the wrong join here.
    advance(6);  // 16 s after the first attempt
    EXPECT_EQ(ctl->state, S::REQUESTING_JOIN);

    // Connecting: a transport that never comes up is left with NETWORK_LOST.
    server("join_approved", {{"config", config("r2")}});
    EXPECT_EQ(ctl->state, S::CONNECTING);
    // This is 9.5 s after the approval and 6 + 9.5 = 15.5 s after the request for r2, so the
    // approval does not grant another full 15 s for connecting.
    advance(9.5);
    EXPECT_EQ(ctl->state, S::IDLE);
    // Index 0 is the r2 transport: the earlier attempts ended before an approval was accepted, so
    // they built none.
    EXPECT_EQ(made[0]->left_with, std::vector<DisconnectReason>{DisconnectReason::NETWORK_LOST});

    // A connected transport cancels the timer.
    take();
    enter_session();
    // Twice the join limit, so a timer still armed after connecting would have fired.
    advance(30);
    EXPECT_EQ(ctl->state, S::IN_SESSION);
}

TEST_F(ControllerFixture, SpawnFailuresEndWithError) {
    LogCapture log;
    ctl->request_join("r1");
    // The whole failure happens inside this call. "spawned" is missing from the trace because
    // listeners are told only of a transport that was really started.
    server("join_approved", {{"config", config("r1", "carrier-pigeon")}});
    EXPECT_TRUE(log.contains("SessionController: Unknown transport type 'carrier-pigeon'"));
    EXPECT_EQ(take(), (std::vector<std::string>{
                          "state IDLE>REQUESTING_JOIN", "state REQUESTING_JOIN>CONNECTING", "video {}",
                          "state CONNECTING>LEAVING", "state LEAVING>IDLE", "ended 5"}));
    // Now the type is known but join() itself fails. The fake then stays DISCONNECTED and emits
    // nothing, so the controller has to end the session from the returned error.
    next_join_result = Error::CANT_CONNECT;
    ctl->request_join("r1");
    server("join_approved", {{"config", config("r1", "mesh")}});
    EXPECT_EQ(ctl->state, S::IDLE);
    EXPECT_EQ(take().back(), "ended 5");
    EXPECT_EQ(ctl->get_transport(), nullptr);
}

TEST_F(ControllerFixture, TransportLossAndServerEndings) {
    enter_session();
    // A connected fake reports NETWORK_LOST, hence "ended 4". The transport is already down, so
    // the state skips LEAVING.
    transport()->lose();
    EXPECT_EQ(take(), (std::vector<std::string>{"state IN_SESSION>IDLE", "ended 4"}));
    // Remembered past the end of the session, as the room to join again when the socket returns.
    EXPECT_EQ(ctl->lost_room(), "r1");
    // The socket back: the room is joined again at once; a socket gone again keeps it waiting.
    client.socket_reconnected.emit();
    EXPECT_EQ(take(), (std::vector<std::string>{"state IDLE>REQUESTING_JOIN", "state REQUESTING_JOIN>IDLE",
                                                "failed socket not connected"}));
    // A rejoin that fails for want of a socket must not clear the room, or the next reconnection
    // would have nothing to join.
    EXPECT_EQ(ctl->lost_room(), "r1");

    // Ejection and closing pass through LEAVING even in IDLE, and give a lost room up.
    server("ejected");
    EXPECT_EQ(take(), (std::vector<std::string>{"state IDLE>LEAVING", "state LEAVING>IDLE", "ended 2"}));
    EXPECT_EQ(ctl->lost_room(), "");
    enter_session();
    server("session_closed");
    EXPECT_EQ(made.back()->left_with, std::vector<DisconnectReason>{DisconnectReason::SESSION_CLOSED});
    EXPECT_EQ(take(),
              (std::vector<std::string>{"state IN_SESSION>LEAVING", "state LEAVING>IDLE", "ended 3"}));
}

TEST_F(ControllerFixture, MigrationCarriesMicAndPublishes) {
    enter_session();
    FakeTransport* old_t = transport();
    // Set on the fake directly; the new transport can get this value only if the controller copies
    // it over.
    old_t->mic = true;
    Json cfg = config("r2");
    cfg["host_id"] = "host-2";
    cfg["join_policy"] = "open";
    cfg["video"] = {{"url", "http://v2"}};
    server("migrate", {{"config", cfg}});
    EXPECT_EQ(ctl->state, S::MIGRATING);
    ASSERT_EQ(made.size(), 2u);
    FakeTransport* new_t = made[1];
    // The server's config says publish true, but the controller turns it off so that the new
    // transport stays silent until the switch is complete.
    EXPECT_EQ(new_t->config["publish"], false);
    EXPECT_EQ(ctl->session_id, "r1");  // not yet
    server("migrate", {{"config", config("r3")}});
    EXPECT_EQ(made.size(), 2u);  // one migration at a time

    // The old room's transport dropping meanwhile does not end the session.
    old_t->lose();
    EXPECT_EQ(ctl->state, S::MIGRATING);

    // bring_up() sets CONNECTED before it emits, so the controller's start_publishing() call from
    // the handler takes effect; in CONNECTING the fake would count the call but not publish.
    new_t->bring_up();
    EXPECT_EQ(ctl->state, S::IN_SESSION);
    EXPECT_EQ(ctl->get_transport(), new_t);
    EXPECT_TRUE(new_t->mic);
    EXPECT_EQ(new_t->start_publishing_calls, 1);
    EXPECT_TRUE(new_t->is_publishing());
    EXPECT_EQ(ctl->session_id, "r2");
    EXPECT_EQ(ctl->host_id, "host-2");
    EXPECT_EQ(ctl->room_join_policy, "open");
    // The new room's video and transport are announced only after the new transport connects, and
    // before the state returns to IN_SESSION. Neither the ignored second migration nor the old
    // transport's loss leaves a line.
    EXPECT_EQ(take(), (std::vector<std::string>{"state IN_SESSION>MIGRATING", R"(video {"url":"http://v2"})",
                                                "spawned", "state MIGRATING>IN_SESSION"}));
    // The new transport now ends the session on its own loss.
    new_t->lose();
    EXPECT_EQ(take().back(), "ended 4");
}

TEST_F(ControllerFixture, FailedMigrationKeepsOldRoom) {
    enter_session();
    FakeTransport* old_t = transport();
    server("migrate", {{"config", config("r2")}});
    // The new transport is still CONNECTING, so it reports ERROR. That ends the migration, not the
    // session.
    made[1]->lose();
    EXPECT_EQ(ctl->state, S::IN_SESSION);
    EXPECT_EQ(ctl->get_transport(), old_t);
    EXPECT_EQ(ctl->session_id, "r1");
    EXPECT_FALSE(ctl->migration_pending());
    // Listeners see no "spawned" and no video line, since the room they know did not change.
    EXPECT_EQ(take(), (std::vector<std::string>{"state IN_SESSION>MIGRATING", "state MIGRATING>IN_SESSION",
                                                "migration_failed"}));
    // A spawn that fails at once aborts the same way.
    server("migrate", {{"config", config("r2", "smoke-signals")}});
    EXPECT_EQ(take(), (std::vector<std::string>{"state IN_SESSION>MIGRATING", "state MIGRATING>IN_SESSION",
                                                "migration_failed"}));
    // Outside IN_SESSION a migration is ignored.
    ctl->leave_session();
    take();
    // With no session to move, the event causes neither a spawn nor a signal.
    server("migrate", {{"config", config("r2")}});
    EXPECT_EQ(ctl->state, S::IDLE);
    EXPECT_TRUE(trace.empty());
}

TEST_F(ControllerFixture, ApprovalWhileInSessionWithoutRejoinIsIgnored) {
    LogCapture log;
    enter_session();
    server("join_approved", {{"config", config("r1")}});
    // The number is the state's enum value, here IN_SESSION.
    EXPECT_TRUE(log.contains("SessionController: join_approved ignored (state 4, room r1)"));
    // A config without session_id is logged with "?" as the room.
    server("join_approved", {{"config", {{"type", "livekit"}}}});
    EXPECT_TRUE(log.contains("join_approved ignored (state 4, room ?)"));
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(made.size(), 1u);
}

TEST_F(ControllerFixture, ARejoinCutShortBySocketLossKeepsTheSession) {
    enter_session();
    // Without an open socket the client answers the rejoin with join_denied at once: the server
    // said nothing, so the session and its transport stay for the next reconnection.
    client.socket_reconnected.emit();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(ctl->state, S::IN_SESSION);
    EXPECT_NE(ctl->get_transport(), nullptr);
}

TEST_F(ControllerFixture, VideoFactsAndClock) {
    ctl->request_join("r1");
    server("join_approved", {{"config", config("r1")}});  // no video: cleared, raised once
    transport()->bring_up();
    // Far from the local wall clock of 1,000,000 ms, so the controller has to learn an offset of
    // 4,000,000 ms from server_time_ms.
    double t_server = 5'000'000;
    server("video_changed", {{"video",
                              {{"position_ms", 1000},
                               {"updated_ms", t_server},
                               {"playing", true},
                               {"server_time_ms", t_server}}}});
    EXPECT_DOUBLE_EQ(ctl->server_now_ms(), t_server);
    wall_ms += 500;
    // The server clock now reads 5,000,500, which is 500 ms after updated_ms, so a playing video
    // stands at 1000 + 500 = 1500.
    EXPECT_DOUBLE_EQ(ctl->video_position_now_ms(), 1500);
    server("video_changed",
           {{"video", {{"position_ms", 1000}, {"updated_ms", t_server}, {"playing", false}}}});
    // A paused video stays at its stored position, whatever time has passed since updated_ms.
    EXPECT_DOUBLE_EQ(ctl->video_position_now_ms(), 1000);
    take();
    ctl->leave_session();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "video {}"), 1);

    // Entering IDLE with no video raises nothing about video.
    take();
    enter_session();
    // An empty object means no video, so leaving afterwards has nothing to clear.
    server("video_changed", {{"video", Json::object()}});
    take();
    ctl->leave_session();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "video {}"), 0);
    EXPECT_DOUBLE_EQ(ctl->video_position_now_ms(), 0);
}

TEST_F(ControllerFixture, PassThroughEventsAndMalformedBodies) {
    LogCapture log;
    // The rows run in order on one controller that has joined no room, so these events are passed
    // on even in IDLE and their effects on its fields add up. The short rows fix the defaults: an
    // absent profile becomes {}, dropped_names [], eligible_count 0 and the join policy "open".
    struct Case {
        std::string op;
        Json body;
        std::string expected;  // "" when dropped
    } cases[] = {
        {"roster_add",
         {{"user_id", "u1"}, {"profile", {{"display_name", "A"}}}},
         R"(joined u1 {"display_name":"A"})"},
        {"roster_add", {{"user_id", "u1"}}, "joined u1 {}"},
        {"profile_updated",
         {{"user_id", "u1"}, {"profile", {{"height_m", 1.5}}}},
         R"(profile u1 {"height_m":1.5})"},
        {"roster_remove", {{"user_id", "u1"}}, "left u1"},
        {"member_reconnecting", {{"user_id", "u2"}}, "reconnecting u2"},
        {"member_reconnected", {{"user_id", "u2"}}, "reconnected u2"},
        {"host_changed", {{"host_id", "h9"}}, "host h9"},
        {"listing_changed",
         {{"listed", true}, {"name", "R"}, {"allow_scaling", true}},
         "listing 1 R open 0 1"},
        {"invite_received", {{"invite_id", "i1"}}, "invite i1 {} 0"},
        {"invite_received",
         {{"invite_id", "i2"}, {"from_profile", {{"display_name", "B"}}}, {"merge_capable", true}},
         R"(invite i2 {"display_name":"B"} 1)"},
        {"merge_preview", {{"merge_id", "m1"}}, "merge m1 [] 0"},
        {"merge_preview",
         {{"merge_id", "m1"}, {"dropped_names", {"x"}}, {"eligible_count", 3}},
         R"(merge m1 ["x"] 3)"},
        {"join_request_pending", {{"user_id", "u3"}}, "asks u3 {}"},
        {"roster_add", Json::object(), ""},
        {"host_changed", Json::object(), ""},
        {"invite_received", Json::object(), ""},
        {"merge_preview", Json::object(), ""},
        {"join_approved", Json::object(), ""},
        {"migrate", Json::object(), ""},
        {"avatar_status", Json::object(), ""},
        {"mystery", Json::object(), ""},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.op + " " + c.body.dump());
        server(c.op, c.body);
        // Taken once per row, so a row's signals cannot be counted towards the next.
        std::vector<std::string> got = take();
        if (c.expected.empty())
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, std::vector<std::string>{c.expected});
    }
    EXPECT_TRUE(log.contains("SessionController: Unhandled server op: mystery"));
    EXPECT_TRUE(log.contains("roster_add without user_id"));
    // avatar_status is a known operation: without its fields it raises no signal, but it must not
    // be logged as unhandled.
    EXPECT_FALSE(log.contains("Unhandled server op: avatar_status"));
    // Left by the host_changed row; the later one with an empty body did not overwrite it.
    EXPECT_EQ(ctl->host_id, "h9");
    EXPECT_TRUE(ctl->room_allow_scaling);
}

// A mesh learns of the room's members from the roster, and gets the signals the server relays
// for its room; the end that makes the offers connects anew to a member back on a new socket.
TEST_F(ControllerFixture, TheRosterAndTheRoomsSignalsReachTheMesh) {
    ctl->request_join("r1");
    server("join_approved", {{"config", config("r1", "mesh")}});
    transport()->bring_up();
    ASSERT_EQ(ctl->state, S::IN_SESSION);
    FakeTransport& t = *transport();
    server("roster_add", {{"user_id", "zed"}, {"profile", {{"display_name", "Zed"}}}});
    // A member marked away is not handed to the mesh, so "add amy" is absent from the expected
    // calls.
    server("roster_add", {{"user_id", "amy"}, {"profile", {{"display_name", "Amy"}}}, {"away", true}});
    // Connecting anew shows up as "remove zed" followed by "add zed", which drops the old peer
    // first.
    server("member_reconnected", {{"user_id", "zed"}});  // "me" < "zed": this end offers
    server("member_reconnected", {{"user_id", "abe"}});  // the other end offers: nothing here
    server("signal", {{"from", "zed"}, {"room_id", "r1"}, {"payload", {{"kind", "sdp"}}}});
    // Dropped because r9 is not the session's room; otherwise "signal zed ice" would be in the
    // list.
    server("signal", {{"from", "zed"}, {"room_id", "r9"}, {"payload", {{"kind", "ice"}}}});  // another room
    // The room matches but the sender is empty, so there is no peer to hand the signal to.
    server("signal", {{"from", ""}, {"room_id", "r1"}, {"payload", {{"kind", "ice"}}}});
    server("roster_remove", {{"user_id", "zed"}});
    // "add zed" occurs twice with no removal between, so a mesh transport has to accept an id it
    // already expects.
    EXPECT_EQ(t.peer_calls, (std::vector<std::string>{"add zed", "remove zed", "add zed", "add zed",
                                                      "signal zed sdp", "remove zed"}));
}
