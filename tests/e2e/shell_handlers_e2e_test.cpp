// The shell's account, people and session handlers on real clients against a real server: what
// each one shows and what it changes on the server. (The menu that will call them is not there yet;
// the tests call the handlers as its wiring will.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/account_shell.h"
#include "app/people_shell.h"
#include "app/roster.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/net/http_client.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

const std::string PASSWORD = "correct horse battery";

struct ShellHandlersE2E : ServerTest {
    HttpClient http;

    void SetUp() override {
        ServerTest::SetUp();
        if (harness) harness->poll_also([this] { http.poll(); });
    }

    SceneUnderTest& add(const std::string& identity, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"--server=" + server.control_url(), "--url=" + server.media_url(),
                                         "--identity=" + identity};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SceneUnderTest& s = harness->add(identity, argv);
        EXPECT_TRUE(harness->run_until([&] {
            return s.scene->people() != nullptr && s.menu->auth_states.size() > 0;
        })) << ::testing::PrintToString(s.statuses);
        return s;
    }
    bool wait_status(SceneUnderTest& s, const std::string& status, double timeout = 10) {
        return harness->run_until([&] { return s.saw(status); }, timeout);
    }
    // Registers the scene's account and follows the mailed link, as the user would.
    void register_and_verify(SceneUnderTest& s, const std::string& email) {
        scheduler.spawn(s.scene->account()->on_register_requested(email, PASSWORD));
        ASSERT_TRUE(wait_status(s, "registering " + email + "...")) << ::testing::PrintToString(s.statuses);
        std::string link;
        ASSERT_TRUE(harness->run_until([&] { return !(link = verify_link(email)).empty(); }));
        bool done = false;
        scheduler.spawn([](HttpClient& http, std::string url, bool& done) -> Task<void> {
            HttpRequest req;
            req.url = url;
            HttpResponse resp = co_await http.request(req);
            EXPECT_EQ(resp.status, 200) << resp.body;
            done = true;
        }(http, link, done));
        ASSERT_TRUE(harness->run_until([&] { return done; }));
        // The standing is read again when the account state is pushed (as the settings tab does).
        scheduler.spawn(s.scene->account()->push_auth_state());
        ASSERT_TRUE(harness->run_until([&] { return s.scene->account()->account_verified(); }));
    }
    std::string verify_link(const std::string& email) {
        std::string dir = path_join(server.data_dir(), "outbox");
        if (!std::filesystem::exists(dir)) return "";
        for (auto& f : std::filesystem::directory_iterator(dir)) {
            auto text = read_file(f.path().string());
            if (!text || text->find(email) == std::string::npos) continue;
            size_t at = text->find("/account/verify?token=");
            if (at == std::string::npos) continue;
            size_t start = text->rfind("http", at);
            return text->substr(start, text->find_first_of("\r\n ", at) - start);
        }
        return "";
    }
};

}  // namespace

TEST_F(ShellHandlersE2E, RegisterSignOutSignInAndAWrongPassword) {
    SceneUnderTest& a = add("alice");
    ASSERT_TRUE(a.saw("online as \"" + a.scene->settings().display_name + "\""));
    register_and_verify(a, "alice@example.org");
    EXPECT_EQ(a.scene->settings().auth_email, "alice@example.org");
    EXPECT_EQ(a.menu->auth_states.back().email, "alice@example.org");
    EXPECT_TRUE(a.menu->auth_states.back().verified);

    // Signing out goes back to the device's guest account, through a rebuilt control plane.
    a.statuses.clear();
    scheduler.spawn(a.scene->account()->on_logout_requested());
    ASSERT_TRUE(wait_status(a, "signed out — back to this device's guest identity"));
    ASSERT_TRUE(wait_status(a, "online as \"" + a.scene->settings().display_name + "\""));
    EXPECT_TRUE(a.scene->settings().auth_refresh.empty());
    ASSERT_TRUE(harness->run_until([&] { return a.scene->account() && !a.menu->auth_states.empty(); }));

    // A wrong password is refused and changes nothing.
    scheduler.spawn(a.scene->account()->on_login_requested("alice@example.org", "wrong password"));
    ASSERT_TRUE(harness->run_until([&] {
        for (auto& s : a.statuses)
            if (s.rfind("sign-in failed: ", 0) == 0) return true;
        return false;
    }));
    EXPECT_TRUE(a.scene->settings().auth_refresh.empty());

    // The right one signs in, and the rebuilt client resumes the account by its refresh token.
    a.statuses.clear();
    scheduler.spawn(a.scene->account()->on_login_requested("alice@example.org", PASSWORD));
    ASSERT_TRUE(wait_status(a, "signing in as alice@example.org..."));
    ASSERT_TRUE(wait_status(a, "resuming your account session..."));
    ASSERT_TRUE(wait_status(a, "online as \"" + a.scene->settings().display_name + "\" (signed in)"))
        << ::testing::PrintToString(a.statuses);
    EXPECT_FALSE(a.scene->settings().auth_refresh.empty());
}

TEST_F(ShellHandlersE2E, InvitesNeedAVerifiedAccountCreateARoomAndAreAnswered) {
    SceneUnderTest& host = add("host");
    SceneUnderTest& guest = add("guest");
    const std::string guest_id = guest.scene->identity();

    // A guest may not invite: the sign-up prompt shows instead.
    guest.scene->people()->invite_user(host.scene->identity());
    EXPECT_TRUE(harness->run_until([&] { return !guest.menu->prompts.empty(); }));
    harness->run_for(0.3);
    EXPECT_EQ(guest.menu->prompts.size(), 1u);

    register_and_verify(host, "host@example.org");
    // Not in a room: one is made for the invite, which goes out once the host is in it.
    host.scene->people()->invite_user(guest_id);
    ASSERT_TRUE(wait_status(host, "creating a room for your invite..."));
    ASSERT_TRUE(wait_status(host, "room created — invite sent")) << ::testing::PrintToString(host.statuses);
    ASSERT_TRUE(harness->run_until([&] { return !guest.menu->invites.empty(); }));
    guest.scene->people()->answer_invite(guest.menu->invites.back(), true);
    ASSERT_TRUE(
        harness->run_until([&] { return guest.in_session() && host.scene->roster().contains(guest_id); }));
    EXPECT_EQ(guest.scene->session()->session_id, host.scene->session()->session_id);

    // In the room: the invite goes out at once.
    SceneUnderTest& third = add("third");
    host.statuses.clear();
    host.scene->people()->invite_user(third.scene->identity());
    EXPECT_TRUE(wait_status(host, "invite sent"));
    ASSERT_TRUE(harness->run_until([&] { return !third.menu->invites.empty(); }));
    // Ignored: the third stays where it is.
    third.scene->people()->answer_invite(third.menu->invites.back(), false);
    harness->run_until([&] { return third.in_session(); }, 1.0);
    EXPECT_FALSE(third.in_session());
}

TEST_F(ShellHandlersE2E, JoinFailuresPeopleSwitchesAndFriends) {
    SceneUnderTest& a = add("ann");
    a.scene->session()->request_join("no-such-room");
    ASSERT_TRUE(harness->run_until([&] {
        for (auto& s : a.statuses)
            if (s.rfind("couldn't join: ", 0) == 0) return true;
        return false;
    })) << ::testing::PrintToString(a.statuses);

    PeopleShell& people = *a.scene->people();
    struct Case {
        std::function<void()> act;
        const char* status;
        std::function<bool()> stored;
    } cases[] = {
        {[&] { people.on_allow_invites_toggled(false); }, "invites off (senders can't tell)",
         [&] { return a.scene->settings().ignore_invites; }},
        {[&] { people.on_allow_invites_toggled(true); }, "invites allowed",
         [&] { return !a.scene->settings().ignore_invites; }},
        {[&] { people.on_public_visibility_toggled(false); }, "hidden from the online list",
         [&] { return !a.scene->settings().public_visible; }},
        {[&] { people.on_public_visibility_toggled(true); }, "visible in the online list",
         [&] { return a.scene->settings().public_visible; }},
        {[&] { people.on_befriend("friend-id", "Fran"); }, "Fran added to friends",
         [&] { return a.scene->peer_prefs().is_friend("friend-id"); }},
        {[&] { people.on_unfriend("friend-id"); }, "Fran added to friends",
         [&] { return !a.scene->peer_prefs().is_friend("friend-id"); }},
    };
    for (auto& c : cases) {
        c.act();
        EXPECT_EQ(a.scene->status().text(), c.status);
        EXPECT_TRUE(c.stored()) << c.status;
    }
    // The user's own id is never a friend.
    people.on_befriend(a.scene->identity(), "me");
    EXPECT_FALSE(a.scene->peer_prefs().is_friend(a.scene->identity()));

    // A hidden user drops out of the others' online list.
    SceneUnderTest& b = add("bob");
    people.on_public_visibility_toggled(false);
    // The ping travels on the socket, the list on HTTP: ask again until the server has it.
    bool hidden = false;
    for (int attempt = 0; attempt < 20 && !hidden; ++attempt) {
        LogCapture log;
        scheduler.spawn(b.scene->people()->refresh_folks());
        ASSERT_TRUE(
            harness->run_until([&] { return log.contains("[varquel] folks online (besides you): "); }));
        hidden = log.contains("[varquel] folks online (besides you): 0\n");
    }
    EXPECT_TRUE(hidden);
}

// The microphone rule on joining: the settings, the mute option and a spectator avatar's file name.
TEST_F(ShellHandlersE2E, TheMicrophoneRuleOnJoining) {
    struct Case {
        const char* identity;
        std::vector<std::string> extra;
        const char* mic;
    } cases[] = {
        {"plain", {}, "on"},
        {"muted", {"--mute"}, "MUTED"},
        {"watcher", {"--avatar=https://cdn.example/avatars/Spectator.vrm"}, "MUTED"},
        {"hosted", {"--avatar=https://spectator.example/avatars/robot.vrm"}, "on"},
    };
    for (auto& c : cases) {
        std::vector<std::string> extra = c.extra;
        extra.push_back("--nakama");
        extra.push_back(SceneHarness::voice_arg());
        extra.push_back("--room=mic-rule");
        SceneUnderTest& s = add(c.identity, extra);
        ASSERT_TRUE(harness->run_until([&] {
            return s.find("CONNECTED as " + s.scene->identity() + " — mic " + c.mic) >= 0;
        })) << c.identity
            << ": " << ::testing::PrintToString(s.statuses);
    }
}

// A client started before its server says why it cannot sign in, and signs in once the server is up.
TEST_F(ShellHandlersE2E, AClientStartedBeforeItsServerKeepsTrying) {
    const int control_port = server.control_port(), media_port = server.media_port();
    server.stop();
    SceneUnderTest& a = harness->add("early", {"--server=http://127.0.0.1:" + std::to_string(control_port),
                                               "--url=ws://127.0.0.1:" + std::to_string(media_port)});
    ASSERT_TRUE(wait_status(a, "nakama device auth FAILED"));
    ASSERT_TRUE(harness->run_until([&] { return !a.scene->status().cause().empty(); }));
    // The first retry comes soon: a quarter to half a second after the failure.
    const std::string said = a.scene->status().cause();
    const std::string lead =
        "server unreachable at http://127.0.0.1:" + std::to_string(control_port) + " — trying again in ";
    ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
    EXPECT_TRUE(said == lead + "0.2 s" || said == lead + "0.3 s" || said == lead + "0.4 s" ||
                said == lead + "0.5 s")
        << said;
    EXPECT_TRUE(a.menu->visible);
    ASSERT_TRUE(server.start(
        true, true,
        {"--control-port=" + std::to_string(control_port), "--media-port=" + std::to_string(media_port)}))
        << server.log();
    EXPECT_TRUE(harness->run_until(
        [&] { return a.find("online as \"" + a.scene->settings().display_name + "\"") >= 0; }, 20.0))
        << ::testing::PrintToString(a.statuses);
}

// A server that comes back without the room (here: on a fresh data folder) refuses the rejoin; a
// client that found the listed room by name looks it up by name again.
TEST_F(ShellHandlersE2E, ARefusedRejoinOfAnAutoJoinedRoomLooksItUpAgain) {
    SceneUnderTest& a = add("again", {"--nakama", "--room=comeback-room"});
    ASSERT_TRUE(harness->run_until([&] { return a.in_session(); }));
    const std::string first_room = a.scene->session()->session_id;
    const int control_port = server.control_port(), media_port = server.media_port();
    server.kill_now();
    TempFolder fresh("fresh-server");
    ASSERT_TRUE(server.start(true, true,
                             {"--control-port=" + std::to_string(control_port),
                              "--media-port=" + std::to_string(media_port), "--data-dir=" + fresh.path}))
        << server.log();
    ASSERT_TRUE(harness->run_until(
        [&] { return a.in_session() && a.scene->session()->session_id != first_room; }, 40.0))
        << ::testing::PrintToString(a.statuses);
    EXPECT_EQ(std::count(a.statuses.begin(), a.statuses.end(), "looking for listed room 'comeback-room'..."),
              2);
    EXPECT_TRUE(a.menu->notices.empty()) << "no \"This chat has ended.\" for a room found again";
}
