// Media relays announcing themselves over a real three-server NATS cluster to a real control
// plane (varquel-server processes on loopback ports chosen at run time), and users with the real
// control-plane client, session controller and LiveKit transport: rooms spread over the relays,
// and when a room's relay dies its members are moved to the other and talk again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "server/cluster/relay_directory.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/server_process.h"
#include "transport/livekit_transport.h"

using namespace vq;
using vq::testing::NatsCluster;
using vq::testing::ServerProcess;
using S = SessionController;
using vq::server::RELAY_BEAT_INTERVAL_S;
using vq::server::RELAY_MISSED_BEATS;

namespace {

double steady_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct User {
    AudioMixer mixer{48000};
    HttpClient http;
    ControlPlaneClient client;
    SessionController ctl;
    std::vector<std::string> urls;      // of every transport spawned, in order
    std::vector<std::string> received;  // data on the current transport
    std::vector<std::string> ops;
    std::vector<Connection> conns, transport_conns;

    explicit User(Scheduler& s)
        : client(s, http), ctl(s, [this](const Json& config) {
              urls.push_back(json_string(config, "url"));
              return std::make_unique<LiveKitTransport>(mixer, /*audio_input_enabled=*/false);
          }) {
        conns.push_back(
            client.server_event.connect([this](const std::string& op, const Json&) { ops.push_back(op); }));
        conns.push_back(ctl.transport_spawned.connect([this](SessionTransport* t) {
            received.clear();
            transport_conns.clear();
            transport_conns.push_back(t->data_received.connect(
                [this](const std::string&, int, const std::string& d) { received.push_back(d); }));
        }));
    }
    std::string url() const { return urls.empty() ? "" : urls.back(); }
    int count(const std::string& op) const {
        return static_cast<int>(std::count(ops.begin(), ops.end(), op));
    }
};

class RelayCluster : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!nats.start(why)) GTEST_SKIP() << why;
        nats_flag = strf("--nats=%s,%s,%s", nats.url(0).c_str(), nats.url(1).c_str(), nats.url(2).c_str());
    }
    void TearDown() override {
        for (auto& u : users) u->client.auto_reconnect = false;
        users.clear();
    }

    // A relay alone, announcing itself; false when it did not start.
    ServerProcess& relay(const std::vector<std::string>& extra = {}) {
        relays.push_back(std::make_unique<ServerProcess>());
        std::vector<std::string> flags = {nats_flag};
        flags.insert(flags.end(), extra.begin(), extra.end());
        EXPECT_TRUE(relays.back()->start(/*media=*/true, /*control=*/false, flags)) << relays.back()->log();
        return *relays.back();
    }
    void start_control() {
        ASSERT_TRUE(control.start(/*media=*/false, /*control=*/true, {nats_flag})) << control.log();
    }
    // The control plane has heard each relay at `urls` (its log says so).
    bool heard(const std::vector<std::string>& urls, double timeout_s = 10) {
        return pump_until(
            [&] {
                std::string log = control.log();
                for (auto& u : urls)
                    if (log.find("[relays] " + u + " is up") == std::string::npos) return false;
                return true;
            },
            timeout_s);
    }

    void frame() {
        scheduler.tick();
        for (auto& u : users) {
            u->http.poll();
            u->client.poll();
            u->ctl.update(1.0 / 60);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool pump_until(const std::function<bool()>& done, double timeout_s = 10) {
        double until = steady_s() + timeout_s;
        while (steady_s() < until) {
            if (done()) return true;
            frame();
        }
        return done();
    }
    template <typename T>
    T await(Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        scheduler.spawn([](Task<T> t, std::shared_ptr<std::optional<T>> o) -> Task<void> {
            o->emplace(co_await std::move(t));
        }(std::move(task), out));
        EXPECT_TRUE(pump_until([&] { return out->has_value(); }, 20));
        return out->has_value() ? std::move(**out) : T{};
    }
    User& user() {
        users.push_back(std::make_unique<User>(scheduler));
        User& u = *users.back();
        u.client.setup(control.control_url(), "defaultkey");
        u.client.display_name = strf("user%zu", users.size());
        EXPECT_EQ(await(u.client.authenticate_device("relay-test-" + hex_encode(random_bytes(6)))), Error::OK)
            << u.client.last_error;
        EXPECT_EQ(await(u.client.connect_socket()), Error::OK);
        u.ctl.setup(u.client, u.client.user_id);
        return u;
    }
    std::string host_room(User& u) {
        u.ctl.create_session(false, "room", "open", true);
        EXPECT_TRUE(pump_until([&] { return u.ctl.state == S::IN_SESSION; }));
        return u.ctl.session_id;
    }
    void join(User& u, const std::string& room) {
        u.ctl.request_join(room);
        EXPECT_TRUE(pump_until([&] { return u.ctl.state == S::IN_SESSION; }));
    }
    // `from` sends on the reliable channel until `to` has something from the transport it is on.
    bool talk(User& from, User& to, double timeout_s = 10) {
        double next = 0;
        return pump_until(
            [&] {
                if (steady_s() >= next && from.ctl.get_transport()) {
                    from.ctl.get_transport()->send_data(Channel::BULK, "hello");
                    next = steady_s() + 0.1;
                }
                return !to.received.empty();
            },
            timeout_s);
    }

    NatsCluster nats;
    std::string nats_flag;
    std::vector<std::unique_ptr<ServerProcess>> relays;
    ServerProcess control;
    Scheduler scheduler;
    std::vector<std::unique_ptr<User>> users;
};

}  // namespace

// Two relays register; two rooms go one to each; the first room's relay is killed: its two
// members are told to migrate, reach the other relay and hear each other again, and the other
// room is left alone.
TEST_F(RelayCluster, RoomsSpreadAndADeadRelaysMembersMoveToTheOtherAndTalkAgain) {
    ServerProcess& r1 = relay();
    ServerProcess& r2 = relay();
    start_control();
    ASSERT_TRUE(heard({r1.media_url(), r2.media_url()}));

    User &a = user(), &b = user(), &c = user();
    std::string room1 = host_room(a);
    join(b, room1);
    host_room(c);
    ASSERT_EQ(a.url(), b.url());
    EXPECT_NE(c.url(), a.url());  // the other relay was the less loaded
    ASSERT_TRUE(talk(a, b));
    ASSERT_TRUE(talk(b, a));

    ServerProcess& dead = a.url() == r1.media_url() ? r1 : r2;
    const std::string other = a.url() == r1.media_url() ? r2.media_url() : r1.media_url();
    dead.kill_now();
    ASSERT_TRUE(pump_until(
        [&] {
            return a.urls.size() == 2 && b.urls.size() == 2 && a.ctl.state == S::IN_SESSION &&
                   b.ctl.state == S::IN_SESSION;
        },
        RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S + 10))
        << control.log();
    EXPECT_EQ(a.url(), other);
    EXPECT_EQ(b.url(), other);
    EXPECT_EQ(a.ctl.session_id, room1);
    EXPECT_TRUE(a.ctl.is_host());
    EXPECT_TRUE(talk(a, b));
    EXPECT_TRUE(talk(b, a));
    EXPECT_EQ(c.count("migrate"), 0);
    EXPECT_EQ(c.urls.size(), 1u);
    EXPECT_EQ(c.ctl.state, S::IN_SESSION);
}

// A relay that takes no rooms (capacity 0) and one that vanished after announcing itself are
// passed over for every new room.
TEST_F(RelayCluster, ARelayRefusingOrGoneBeforeAnyRoomIsNotChosen) {
    ServerProcess& good = relay();
    ServerProcess& refusing = relay({"--relay-capacity=0"});
    ServerProcess& gone = relay();
    start_control();
    ASSERT_TRUE(heard({good.media_url(), refusing.media_url(), gone.media_url()}));
    gone.kill_now();
    double wait_until = steady_s() + RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S + 0.5;
    pump_until([&] { return steady_s() >= wait_until; }, 10);

    for (int i = 0; i < 3; ++i) {
        User& u = user();
        host_room(u);
        EXPECT_EQ(u.url(), good.media_url());
    }
}

// A relay stopped on purpose says so in its last beat: the control plane takes it for gone then,
// without waiting out the missed beats, and its room's member moves on.
TEST_F(RelayCluster, ARelayThatStopsSaysSoAndItsRoomMoves) {
    ServerProcess& r1 = relay();
    ServerProcess& r2 = relay();
    start_control();
    ASSERT_TRUE(heard({r1.media_url(), r2.media_url()}));
    User& a = user();
    host_room(a);
    ServerProcess& stopping = a.url() == r1.media_url() ? r1 : r2;
    const std::string url = stopping.media_url(),
                      other = a.url() == r1.media_url() ? r2.media_url() : r1.media_url();
    EXPECT_EQ(stopping.stop(), 0);
    EXPECT_TRUE(pump_until([&] { return a.urls.size() == 2 && a.ctl.state == S::IN_SESSION; }, 15));
    EXPECT_EQ(a.url(), other);
    EXPECT_NE(control.log().find("[relays] " + url + " is stopping"), std::string::npos) << control.log();
}
