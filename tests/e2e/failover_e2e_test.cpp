// A deployment loses a control-plane node and a relay in the middle of a run: three control nodes
// on one PostgreSQL, coordinated over a three-server NATS cluster, two relays, and 200 bots in 25
// rooms (varquel-bot-swarm). Each server runs on a host of its own (a network namespace; loopback
// processes where namespaces cannot be made). One control node and one relay are killed with
// SIGKILL; every member must be back in its room within 10 s with its peers' poses and voice
// flowing again, and no room, host or account may be lost, as the database and the bots see it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/text.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/net_bed.h"
#include "tests/support/postgres_server.h"
#include "tests/support/server_process.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr int ROOMS = 25, PER_ROOM = 8, BOTS = ROOMS * PER_ROOM;
constexpr int CONTROL_NODES = 3, RELAYS = 2;
constexpr int CONTROL_PORT = 7350, MEDIA_PORT = 7880;
constexpr double RECOVERY_LIMIT_S = 10.0;
const char* const DEVICE_PREFIX = "failover";

double steady_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpu_s(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The p-th fraction of sorted values (nearest rank).
double rank(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Failover : ::testing::Test {
    std::unique_ptr<vq::test::PostgresServer> pg;
    std::unique_ptr<NetBed> bed;  // none: every process on loopback
    NatsCluster nats;
    std::string store_url;
    std::vector<std::unique_ptr<ServerProcess>> controls, relays;
    ChildProcess swarm;
    TempFolder dir{"failover"};
    std::string status_path = dir.path + "/status.json";

    // A failed run keeps its logs for reading.
    void TearDown() override {
        if (!HasFailure()) return;
        std::string keep = strf("/tmp/vq-failover-logs-%d", static_cast<int>(::getpid()));
        std::filesystem::create_directories(keep);
        std::error_code ec;
        std::filesystem::copy_file(swarm.log_path(), keep + "/swarm.log", ec);
        std::filesystem::copy_file(status_path, keep + "/status.json", ec);
        for (size_t i = 0; i < controls.size(); ++i)
            write_file_atomic(strf("%s/control%zu.log", keep.c_str(), i), controls[i]->log(), 0644);
        for (size_t i = 0; i < relays.size(); ++i)
            write_file_atomic(strf("%s/relay%zu.log", keep.c_str(), i), relays[i]->log(), 0644);
        std::printf("[ failover ] the logs of this run are kept in %s\n", keep.c_str());
    }

    std::string address(const std::string& host) const { return bed ? bed->address(host) : "127.0.0.1"; }
    std::vector<std::string> launcher(const std::string& host) const {
        return bed ? bed->launcher(host) : std::vector<std::string>{};
    }

    // Why the run cannot happen here, or "".
    std::string start() {
        if (::geteuid() != 0) return "the failover run needs root (network namespaces)";
        std::string why;
        pg = vq::test::PostgresServer::start(why);
        if (!pg) return "PostgreSQL cannot start: " + why;
        store_url = pg->new_database(why);
        if (store_url.empty()) return "PostgreSQL: " + why;
        std::vector<std::string> hosts = {"nats0",    "nats1",  "nats2",  "control0", "control1",
                                          "control2", "relay0", "relay1", "bots"};
        bed = NetBed::make(hosts, why);
        if (!bed)
            std::printf("[ failover ] no network namespaces (%s): processes on loopback\n", why.c_str());
        for (int i = 0; i < 3; ++i) {
            nats.hosts.push_back(address(strf("nats%d", i)));
            nats.launchers.push_back(launcher(strf("nats%d", i)));
        }
        if (!nats.start(why)) return "NATS cannot start: " + why;
        // The clients' ports are fixed on a host of their own; on loopback the kernel picks them.
        auto port = [&](int fixed) { return bed ? std::to_string(fixed) : std::string("0"); };
        for (int i = 0; i < RELAYS; ++i) {
            auto r = std::make_unique<ServerProcess>();
            std::string host = strf("relay%d", i);
            r->launcher = launcher(host);
            r->host = address(host);
            if (!start_server(*r, true, false,
                              {"--bind=" + r->host, "--media-port=" + port(MEDIA_PORT),
                               "--nats=" + nats.urls(), "--media-threads=1"}))
                return "";
            relays.push_back(std::move(r));
        }
        for (int i = 0; i < CONTROL_NODES; ++i) {
            auto c = std::make_unique<ServerProcess>();
            std::string host = strf("control%d", i);
            c->launcher = launcher(host);
            c->host = address(host);
            // 200 bots sign in from one address: the per-address sign-in limit would hold most back.
            if (!start_server(
                    *c, false, true,
                    {"--bind=" + c->host, "--control-port=" + port(CONTROL_PORT), "--store=" + store_url,
                     "--nats=" + nats.urls(), "--auth-burst=100000", "--auth-rate=100000"}))
                return "";
            controls.push_back(std::move(c));
        }
        std::string urls;
        for (auto& c : controls) urls += (urls.empty() ? "" : ",") + c->control_url();
        std::vector<std::string> args = {
            "--control=" + urls, strf("--rooms=%d", ROOMS), strf("--per-room=%d", PER_ROOM),
            std::string("--device-prefix=") + DEVICE_PREFIX, "--status=" + status_path};
        std::string program = bin_dir() + "/varquel-bot-swarm";
        if (bed) {
            std::vector<std::string> l = launcher("bots");
            args.insert(args.begin(), program);
            args.insert(args.begin(), l.begin() + 1, l.end());
            program = l.front();
        }
        if (!swarm.start(program, args, {}, dir.path + "/swarm.log"))
            ADD_FAILURE() << "the bot swarm did not start";
        return "";
    }
    // Our own servers must start, once the NATS servers listen (a node that finds none exits).
    bool start_server(ServerProcess& server, bool media, bool control,
                      const std::vector<std::string>& flags) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            if (server.start(media, control, flags)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "a server did not start:\n" << server.log();
        return false;
    }

    std::optional<Json> status() const {
        auto text = read_file(status_path);
        return text ? parse_json(*text) : std::nullopt;
    }
    // Waits until `done` holds for the swarm's status (polled as it is rewritten).
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& done, double timeout_s) {
        double until = steady_s() + timeout_s;
        std::optional<Json> last;
        while (steady_s() < until && swarm.running()) {
            if (auto s = status()) {
                last = s;
                if (done(*s)) return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }
    std::string tail_of_logs() const {
        std::string out = "swarm log (end):\n";
        std::string log = swarm.log();
        out += log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        for (size_t i = 0; i < controls.size(); ++i) {
            std::string c = controls[i]->log();
            out += strf("\ncontrol%zu log (end):\n", i) + c.substr(c.size() > 1500 ? c.size() - 1500 : 0);
        }
        return out;
    }
};

int count_where(const Json& status, const char* key) {
    int n = 0;
    for (auto& b : status["bots"]) n += b.value(key, false) ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(Failover, KillingAControlNodeAndARelayLosesNoMemberRoomHostOrAccount) {
    double wall0 = steady_s(), cpu0 = cpu_s(RUSAGE_SELF) + cpu_s(RUSAGE_CHILDREN);
    std::string skipped = start();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (HasFailure()) return;

    auto settled = wait_for([](const Json& s) { return s.value("settled", false); }, 120);
    ASSERT_TRUE(settled) << "not every bot reached its room and heard its peers\n" << tail_of_logs();
    double settle_s = steady_s() - wall0;
    // A while in the full rooms first: leases renewed, relay loads announced with everyone in.
    std::this_thread::sleep_for(std::chrono::seconds(8));

    controls[0]->kill_now();
    relays[0]->kill_now();
    ::kill(swarm.pid(), SIGUSR1);
    double killed_at = steady_s();

    auto recovered = wait_for(
        [](const Json& s) {
            if (!s.value("marked", false)) return false;
            for (auto& b : s["bots"])
                if (b.value("back_s", -1.0) < 0 || b.value("flowing_s", -1.0) < 0) return false;
            return true;
        },
        30);
    // A while more on the survivors: what came back must stay.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto still = status();
    ::kill(swarm.pid(), SIGTERM);
    swarm.wait(10);
    auto final_status = status();
    ASSERT_TRUE(final_status);
    const Json& s = *final_status;
    EXPECT_TRUE(recovered)
        << strf("%d of %d bots back in their rooms, %d hearing every peer, %.1f s after the kills",
                count_where(s, "in_room"), BOTS, count_where(s, "flowing"), steady_s() - killed_at)
        << "\n"
        << tail_of_logs();
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->value("settled", false))
        << strf("10 s after the recovery %d bots are in their rooms, %d hear every peer",
                count_where(*still, "in_room"), count_where(*still, "flowing"));

    // The bots' view: each one in the room it joined, under its host, with the whole room, on the
    // account it signed in with.
    std::vector<double> back, flowing;
    std::map<int, std::set<std::string>> members_of;
    const Json& rooms = s["rooms"];
    ASSERT_EQ(rooms.size(), static_cast<size_t>(ROOMS));
    for (auto& b : s["bots"]) members_of[b.value("room", -1)].insert(b.value("first_user_id", ""));
    for (auto& b : s["bots"]) {
        int i = b.value("index", -1), r = b.value("room", -1);
        SCOPED_TRACE(strf("bot %d (room %d)", i, r));
        double back_s = b.value("back_s", -1.0), flowing_s = b.value("flowing_s", -1.0);
        back.push_back(back_s < 0 ? 1e9 : back_s);
        flowing.push_back(flowing_s < 0 ? 1e9 : flowing_s);
        EXPECT_GE(back_s, 0.0) << b.dump();
        EXPECT_LE(back_s, RECOVERY_LIMIT_S);
        EXPECT_GE(flowing_s, 0.0) << b.dump();
        EXPECT_LE(flowing_s, RECOVERY_LIMIT_S);
        EXPECT_EQ(b.value("user_id", ""), b.value("first_user_id", "x"));
        EXPECT_EQ(b.value("room_id", ""), rooms[r].value("id", "x"));
        EXPECT_EQ(b.value("host_id", ""), rooms[r].value("host_user_id", "x"));
        std::set<std::string> roster;
        for (auto& id : b["roster"]) roster.insert(id.get<std::string>());
        EXPECT_EQ(roster, members_of[r]);
    }

    // The database's view: the same rooms with the same hosts and members, every bot's account.
    auto room_rows = pg->query(store_url, "SELECT id, host_id FROM rooms ORDER BY id;");
    auto member_rows =
        pg->query(store_url, "SELECT room_id, user_id FROM room_members ORDER BY room_id, user_id;");
    auto device_rows = pg->query(
        store_url, strf("SELECT id, user_id FROM devices WHERE id LIKE '%s-%%' ORDER BY id;", DEVICE_PREFIX));
    ASSERT_TRUE(room_rows && member_rows && device_rows);
    std::set<std::string> want_rooms, want_members, want_devices;
    for (auto& r : rooms) want_rooms.insert(r.value("id", "") + "|" + r.value("host_user_id", ""));
    for (auto& b : s["bots"]) {
        want_members.insert(rooms[b.value("room", 0)].value("id", "") + "|" + b.value("first_user_id", ""));
        want_devices.insert(strf("%s-%d|", DEVICE_PREFIX, b.value("index", -1)) +
                            b.value("first_user_id", ""));
    }
    EXPECT_EQ(std::set<std::string>(room_rows->begin(), room_rows->end()), want_rooms);
    EXPECT_EQ(std::set<std::string>(member_rows->begin(), member_rows->end()), want_members);
    EXPECT_EQ(std::set<std::string>(device_rows->begin(), device_rows->end()), want_devices);

    for (auto& c : controls) c->stop();
    for (auto& r : relays) r->stop();
    std::printf(
        "[ failover ] %d bots in %d rooms, on %s; settled %.1f s after start\n"
        "[ failover ] back in the room after the kills: p50 %.2f s, max %.2f s; poses and voice flowing "
        "again: "
        "p50 %.2f s, max %.2f s\n"
        "[ failover ] whole run: wall %.1f s, CPU %.1f s (this test and the processes it reaped)\n",
        BOTS, ROOMS, bed ? "network namespaces" : "loopback", settle_s, rank(back, 0.5), rank(back, 1.0),
        rank(flowing, 0.5), rank(flowing, 1.0), steady_s() - wall0,
        cpu_s(RUSAGE_SELF) + cpu_s(RUSAGE_CHILDREN) - cpu0);
}
