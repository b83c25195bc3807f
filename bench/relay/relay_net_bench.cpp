// The relay across a lossy, jittery link, the WebSocket path beside the UDP path in the same run.
// A test bed of two network namespaces (relay and clients), each with a tap on its own vde_switch,
// joined by wirefilter (delay and jitter) and nftables on each side's input (loss, outage). Eight
// clients in one room each send voice-sized packets (80 B, 50 a second) and poses (100 B, 30 a
// second) as lossy data, stamped; every receiver counts what is missing or late, the p99 delay,
// the longest gap and, after an outage, how soon fresh frames flow and how many stale ones arrive.
// Then real voice across the same lossy, jittery link: two real LiveKitTransports with their own
// mixers (Opus, the jitter buffer, the mixer; bench/voice/voice_probe.h), mouth-to-ear p50 / p99 and
// the stalls of the ear over 100 ms, the WebSocket path beside the UDP path.
// Needs root, vde2 and nftables (scripts/setup.sh). Arguments: seconds per run (default 10),
// --voice-bursts=N (bursts of 400 ms per voice run, default 100), --voice-only.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/voice/voice_probe.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/livekit/livekit.h"
#include "server/media/media_relay.h"

using namespace vq;

namespace {

// Both ends use this pair: token_for signs with it and main gives it to the relay, so the two must
// stay the same or no client can join.
const char* KEY = "netbenchkey";
const char* SECRET = "net-bench-secret-of-some-length!";
// The sender travels as one byte in Packet and streams are keyed as sender * 2 + kind, so 8
// clients make keys 0 to 15.
constexpr int CLIENTS = 8;

// Every client lives in this process, so a stamp taken at sending can be subtracted from one taken
// at arrival without matching two clocks.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sh(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// The namespaces, switches and filter; torn down by the destructor.
struct Bed {
    // The process id keeps two benches running at once from sharing namespaces or files. The
    // members below are built from tag, so it has to be declared first.
    std::string tag = strf("vqbed%d", static_cast<int>(::getpid()));
    std::string dir = "/tmp/" + tag;
    std::string relay_ns = tag + "r", client_ns = tag + "c";
    bool ok = false;

    // The chain stops at its first failure and the destructor clears whatever was made by then.
    // Each switch is started inside its namespace so that its tap appears there, while the control
    // sockets lie in the common directory, where wirefilter can reach both.
    bool up() {
        ok = sh("mkdir -p " + dir) && sh("ip netns add " + relay_ns) && sh("ip netns add " + client_ns) &&
             sh(strf("ip netns exec %s vde_switch -d -tap tr -s %s/r.ctl -p %s/r.pid", relay_ns.c_str(),
                     dir.c_str(), dir.c_str())) &&
             sh(strf("ip netns exec %s vde_switch -d -tap tc -s %s/c.ctl -p %s/c.pid", client_ns.c_str(),
                     dir.c_str(), dir.c_str()));
        if (!ok) return false;
        ::usleep(300000);
        // The taps exist only once the switches run, hence the wait before this step. Each side
        // also gets an empty input chain, which link() and outage() fill and flush later.
        ok = sh(strf("ip netns exec %s sh -c 'ip link set lo up; ip addr add 10.77.0.1/24 dev tr; ip link "
                     "set tr up'",
                     relay_ns.c_str())) &&
             sh(strf("ip netns exec %s sh -c 'ip link set lo up; ip addr add 10.77.0.2/24 dev tc; ip link "
                     "set tc up'",
                     client_ns.c_str())) &&
             sh(strf("ip netns exec %s nft 'add table inet bed; add chain inet bed in { type filter hook "
                     "input priority 0; }'",
                     relay_ns.c_str())) &&
             sh(strf("ip netns exec %s nft 'add table inet bed; add chain inet bed in { type filter hook "
                     "input priority 0; }'",
                     client_ns.c_str()));
        return ok;
    }
    // Delay each way in ms, +- jitter (uniform), and loss in percent each way.
    bool link(int delay_ms, int jitter_ms, double loss_pct) {
        // The previous wirefilter has to go first, or two of them would join the switches at once.
        // The result is ignored because the first call finds no pid file.
        sh(strf("test -f %s/w.pid && kill $(cat %s/w.pid) 2>/dev/null; rm -f %s/w.pid", dir.c_str(),
                dir.c_str(), dir.c_str()));
        // 28 and 10 give "28+10"; with no jitter it is plain "28".
        std::string d = jitter_ms ? strf("%d+%d", delay_ms, jitter_ms) : strf("%d", delay_ms);
        bool started = sh(strf("wirefilter --daemon -v %s/r.ctl:%s/c.ctl -d %s --pidfile %s/w.pid",
                               dir.c_str(), dir.c_str(), d.c_str(), dir.c_str()));
        // Percent becomes parts per thousand for nft: 2.0 gives 20, so a random number from 0 to
        // 999 below 20 drops the packet. A loss under 0.05 % rounds to 0 and adds no rule.
        int per_mille = static_cast<int>(std::lround(loss_pct * 10));
        ::usleep(300000);
        // Packets are lost as they arrive, in each direction, as on a real link (a drop at the
        // sender would fail its send call instead).
        bool ok = started;
        for (auto [ns, dev] : {std::pair{relay_ns, "tr"}, std::pair{client_ns, "tc"}}) {
            // Flushing first replaces the last scenario's loss instead of stacking a second drop
            // rule on it.
            std::string rules = "flush chain inet bed in";
            if (per_mille > 0)
                rules += strf("; add rule inet bed in iifname %s numgen random mod 1000 < %d drop", dev,
                              per_mille);
            ok = ok && sh(strf("ip netns exec %s nft '%s'", ns.c_str(), rules.c_str()));
        }
        return ok;
    }
    // Cutting appends an unconditional drop on both sides; restoring flushes the whole chain, the
    // loss rule of link() included. An outage therefore belongs with a loss of 0, as in the last
    // scenario.
    void outage(bool on) {
        for (auto [ns, dev] : {std::pair{relay_ns, "tr"}, std::pair{client_ns, "tc"}})
            sh(strf(
                "ip netns exec %s nft '%s'", ns.c_str(),
                on ? strf("add rule inet bed in iifname %s drop", dev).c_str() : "flush chain inet bed in"));
    }
    // The order matters: the processes are stopped before their namespaces are deleted, and the
    // directory goes last because it holds the pid files. Each step tolerates something absent,
    // since up() may have failed halfway.
    ~Bed() {
        for (const char* p : {"w", "r", "c"})
            sh(strf("test -f %s/%s.pid && kill $(cat %s/%s.pid) 2>/dev/null", dir.c_str(), p, dir.c_str(),
                    p));
        ::usleep(100000);
        sh("ip netns del " + relay_ns + " 2>/dev/null");
        sh("ip netns del " + client_ns + " 2>/dev/null");
        sh("rm -rf " + dir);
    }
};

// setns moves only the calling thread, so callers run this on a thread of their own. Sockets
// opened and threads started afterwards belong to the new namespace, and closing the descriptor
// does not undo the move.
bool enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The identity must differ for each client in a room. The token is valid for an hour from now.
std::string token_for(const std::string& identity, const std::string& room = "bed") {
    int64_t now = unix_now();
    return jwt_sign_hs256({{"iss", KEY},
                           {"sub", identity},
                           {"exp", now + 3600},
                           {"video", {{"room", room}, {"roomJoin", true}}}},
                          SECRET);
}

// Copied into the payload as raw bytes, which works because the same program writes and reads it.
// With the usual alignment it takes 16 bytes, so with the leading byte it needs 17 of a packet's
// 80 or 100.
struct Packet {
    uint8_t sender, kind;  // kind 0 voice, 1 pose
    uint32_t seq;
    double sent;
};

// The first three are packet counts summed over every receiver and stream, kept as doubles so that
// print can divide them directly.
struct Figures {
    double expected = 0, missing = 0, late = 0, p99_ms = 0, max_gap_ms = 0;
    double recovery_ms = -1;  // after an outage: until every stream had a fresh frame again
    int stale = 0;            // frames over 500 ms old that arrived after the link came back
    bool udp_used = false;
};

// One run: 8 clients, `seconds` of traffic after a warm-up; `outage_at` (seconds into the run, or
// < 0) cuts the link for 2 s.
Figures run(Bed& bed, uint16_t port, bool udp, double seconds, double outage_at) {
    // The run joins the clients, lets the transport settle, sends on a fixed schedule while
    // polling, drains, and only then works out the figures from each client's list of arrivals.
    Figures f;
    struct Client {
        std::shared_ptr<LiveKitRoom> room = LiveKitRoom::create();
        std::vector<Connection> conns;
        std::vector<std::pair<Packet, double>> got;
        bool up = false;
    };
    // Sized once and never resized, because the callbacks below hold references to its elements.
    std::vector<Client> clients(CLIENTS);
    LiveKitRoom::ConnectOptions o;
    o.udp = udp;
    std::string url = strf("ws://10.77.0.1:%u", port);
    for (int i = 0; i < CLIENTS; ++i) {
        Client& c = clients[static_cast<size_t>(i)];
        c.conns.push_back(c.room->connected.connect([&c] { c.up = true; }));
        c.conns.push_back(c.room->data_received.connect(
            [&c](const std::string& b, const LiveKitRoom::RemotePtr&, int, const std::string&) {
                // Anything too short to hold a stamp is ignored. The stamp starts at byte 1, so it
                // is copied out rather than read in place, where it would be misaligned.
                if (b.size() < 1 + sizeof(Packet)) return;
                Packet p;
                std::memcpy(&p, b.data() + 1, sizeof p);
                c.got.push_back({p, now_s()});
            }));
        c.room->connect_to_room(url, token_for(strf("c%d", i)), o);
    }
    auto poll_all = [&] {
        for (auto& c : clients) c.room->poll();
    };
    // Waits up to 10 s for all to join, then goes on regardless; what a client that is not up
    // fails to send or receive counts as missing.
    double until = now_s() + 10;
    while (now_s() < until && !std::all_of(clients.begin(), clients.end(), [](auto& c) { return c.up; })) {
        poll_all();
        ::usleep(1000);
    }
    // Warm-up: UDP comes up (or is given up on).
    for (double end = now_s() + 2.5; now_s() < end;) {
        poll_all();
        ::usleep(1000);
    }
    // The lists start empty for the measured part. The transport is sampled once, here, and a
    // single client on UDP is enough to set the flag.
    for (auto& c : clients) {
        c.got.clear();
        f.udp_used |= c.room->is_media_over_udp();
    }
    // Each entry is both the next sequence number of a stream and the number of its packets so
    // far; client 3's poses are at 3 * 2 + 1 = 7.
    std::vector<uint32_t> sent(CLIENTS * 2, 0);
    double start = now_s(), next_voice = start, next_pose = start, back_at = -1;
    bool cut = false;
    std::string buf(1 + sizeof(Packet), '\0');
    auto send = [&](int i, uint8_t kind, size_t size) {
        // The number is used up before the participant is looked up, so a packet that could not be
        // published still counts as expected, and so as missing.
        Packet p{static_cast<uint8_t>(i), kind, sent[static_cast<size_t>(i * 2 + kind)]++, now_s()};
        buf.assign(size, 'x');
        buf[0] = 0;
        std::memcpy(buf.data() + 1, &p, sizeof p);
        if (auto lp = clients[static_cast<size_t>(i)].room->get_local_participant())
            lp->publish_data(buf, false);
    };
    while (now_s() < start + seconds) {
        double t = now_s();
        // With outage_at at 3 the link is cut at 3 s and restored at 5 s; cut and back_at make
        // each happen once.
        if (outage_at >= 0 && !cut && t >= start + outage_at) {
            bed.outage(true);
            cut = true;
        }
        if (cut && back_at < 0 && t >= start + outage_at + 2.0) {
            // This runs shell commands and blocks the loop. back_at is taken afterwards, so
            // recovery is counted from when both directions are open.
            bed.outage(false);
            back_at = now_s();
        }
        // The schedule advances by a fixed step, not from the present time, so a held-up loop
        // catches up: 60 ms lost leaves about three rounds, sent one per pass. Their stamps are
        // taken when they are really sent, so the hold-up does not show as delay.
        if (t >= next_voice) {
            for (int i = 0; i < CLIENTS; ++i) send(i, 0, 80);
            next_voice += 0.020;
        }
        if (t >= next_pose) {
            for (int i = 0; i < CLIENTS; ++i) send(i, 1, 100);
            next_pose += 1.0 / 30;
        }
        poll_all();
        ::usleep(500);
    }
    // What is still on its way has half a second to arrive.
    for (double end = now_s() + 0.5; now_s() < end;) {
        poll_all();
        ::usleep(1000);
    }
    std::vector<double> delays;
    double fresh_worst = 0;
    for (int r = 0; r < CLIENTS; ++r) {
        auto& got = clients[static_cast<size_t>(r)].got;
        // Per stream: what arrived (first copy only), its delay, and the gaps between arrivals.
        std::map<int, std::map<uint32_t, double>> streams;
        std::map<int, std::vector<double>> arrivals;
        for (auto& [p, at] : got) {
            int key = p.sender * 2 + p.kind;
            // Skipping repeated copies also keeps the missing count from falling below zero.
            if (streams[key].count(p.seq)) continue;
            double delay = at - p.sent;
            streams[key][p.seq] = delay;
            arrivals[key].push_back(at);
            delays.push_back(delay);
            // A frame sent 1 s before the link's return and delivered after it is stale.
            if (back_at >= 0 && at > back_at && delay > 0.5) ++f.stale;
        }
        for (int s = 0; s < CLIENTS; ++s) {
            if (s == r) continue;
            for (uint8_t kind : {0, 1}) {
                int key = s * 2 + kind;
                double n = sent[static_cast<size_t>(key)];
                // In a 10 s run each sender makes about 500 voice packets and 300 poses, so a
                // receiver expects 7 * 800 = 5,600 and all eight together 44,800. Packets sent
                // during an outage are included.
                f.expected += n;
                f.missing += n - static_cast<double>(streams[key].size());
                // Only packets that arrived can be late, so missing and late never overlap and
                // print may add them.
                for (auto& [seq, d] : streams[key]) f.late += d > 0.1;
                auto& a = arrivals[key];
                std::sort(a.begin(), a.end());
                // Gaps lie between neighbouring arrivals, whatever their sequence numbers. A
                // stream with fewer than two arrivals adds none and shows up only as missing.
                for (size_t i = 1; i < a.size(); ++i) {
                    // With the link back at 5 s, a gap from 2.99 to 5.04 is skipped, as it starts
                    // before the return and ends after the cut; one from 5.04 to 5.30 counts as
                    // 260 ms.
                    double gap = a[i] - a[i - 1];
                    // The outage's own gap is the loss itself, not a stall.
                    if (back_at >= 0 && a[i - 1] < back_at && a[i] > back_at - 2.0) continue;
                    f.max_gap_ms = std::max(f.max_gap_ms, gap * 1e3);
                }
                if (back_at >= 0) {
                    double first_fresh = -1;
                    // The list is in order of arrival, so the first match is the earliest.
                    // Requiring less than 200 ms of age keeps a backlog released by the link's
                    // return from passing as recovery.
                    for (auto& [p, at] : got)
                        if (p.sender * 2 + p.kind == key && at > back_at && at - p.sent < 0.2) {
                            first_fresh = at;
                            break;
                        }
                    // The slowest stream of any receiver decides. One that never recovers sets 1e9
                    // s, which the later max keeps, so the printed figure is unmistakably huge.
                    fresh_worst = first_fresh < 0 ? 1e9 : std::max(fresh_worst, first_fresh - back_at);
                }
            }
        }
    }
    if (back_at >= 0) f.recovery_ms = fresh_worst * 1e3;
    std::sort(delays.begin(), delays.end());
    // Integer division picks the index: 200 delays give 198 in the sorted list. Missing packets
    // have no delay and are not in it; with no arrivals the figure stays 0.
    if (!delays.empty()) f.p99_ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)] * 1e3;
    // The next run joins the same room under the same identities, so these clients leave first.
    for (auto& c : clients) c.room->disconnect_from_room();
    return f;
}

void print(const char* path, const Figures& f) {
    // Nothing expected gives 0 instead of a division by zero.
    double bad = f.expected > 0 ? (f.missing + f.late) / f.expected * 100 : 0;
    std::printf(
        "  %-9s missing %5.2f %%, late (>100 ms) %5.2f %%, missing or late %5.2f %% (target <= 5 %%), "
        "p99 %6.1f ms (target <= 150), longest gap %6.1f ms",
        path, f.expected > 0 ? f.missing / f.expected * 100 : 0,
        f.expected > 0 ? f.late / f.expected * 100 : 0, bad, f.p99_ms, f.max_gap_ms);
    if (f.recovery_ms >= 0)
        std::printf(", flowing again %.0f ms after the link's return (target <= 200), %d stale frames",
                    f.recovery_ms, f.stale);
    std::printf("%s\n", f.udp_used || std::strcmp(path, "WebSocket") == 0 ? "" : " (UDP never came up)");
}

// latency_ms holds one value per burst heard, so its size plus the missed ones is the number of
// bursts played. The maximum is the percentile at 1.0.
void print_voice(const char* path, const bench::VoiceProbe::Result& r) {
    using bench::VoiceProbe;
    double p99 = VoiceProbe::percentile(r.latency_ms, 0.99);
    std::printf(
        "  %-9s mouth-to-ear p50 %6.1f ms, p99 %6.1f ms (target <= 150), max %6.1f ms; %d stalls over 100 ms "
        "(target 0), longest silence %.0f ms; bursts heard %zu of %d; jitter buffer target %.1f ms, mean "
        "fill "
        "%.1f ms, measured jitter %.1f ms, underruns %ld%s\n",
        path, VoiceProbe::percentile(r.latency_ms, 0.5), p99, VoiceProbe::percentile(r.latency_ms, 1.0),
        r.stalls, r.longest_silence_ms, r.latency_ms.size(), static_cast<int>(r.latency_ms.size()) + r.missed,
        r.target_ms, r.fill_ms, r.jitter_ms, r.underruns,
        r.udp_used || std::strcmp(path, "WebSocket") == 0 ? "" : " (UDP never came up)");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int voice_bursts = 100;
    bool voice_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // rfind from position 0 tests for a prefix, and 15 is the length of that prefix, where the
        // number begins.
        if (a.rfind("--voice-bursts=", 0) == 0)
            voice_bursts = std::atoi(a.c_str() + 15);
        else if (a == "--voice-only")
            voice_only = true;
        else
            seconds = std::atof(a.c_str());
    }
    // Only errors are logged, and to stderr, so the figures on stdout stay uncluttered. The line
    // is a view without a guaranteed terminator, hence the explicit length.
    set_log_sink([](LogLevel level, std::string_view line) {
        if (level == LogLevel::ERROR)
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    // A machine that lacks the rights or the tools ends with 0, as a skipped bench; a bed or relay
    // that fails to start ends with 1.
    if (::geteuid() != 0) {
        std::printf("bench_relay_net: needs root (network namespaces)\n");
        return 0;
    }
    if (!sh("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && command -v nft "
            ">/dev/null")) {
        std::printf("bench_relay_net: needs vde2 and nftables (scripts/setup.sh)\n");
        return 0;
    }
    // Declared before the relay, so it is destroyed after it, and every return from here on tears
    // the bed down.
    Bed bed;
    if (!bed.up()) {
        std::printf("bench_relay_net: the test bed did not come up\n");
        return 1;
    }
    server::MediaRelay relay;
    Error started = Error::FAILED;
    // The relay is started from a thread inside its namespace, and what it opens there stays there
    // after the thread ends. main itself never moves. If entering fails, started keeps FAILED.
    std::thread([&] {
        if (!enter(bed.relay_ns)) return;
        server::MediaRelayOptions o;
        o.bind_address = "10.77.0.1";
        // The system picks a free port; the clients ask relay.port() for it.
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        o.threads = 1;
        started = relay.start(o);
    }).join();
    if (started != Error::OK) {
        std::printf("bench_relay_net: the relay did not start in its namespace\n");
        return 1;
    }
    // The delay applies each way, so 28 ms makes a round trip of at least 56 ms. A negative
    // outage_at means no cut.
    struct Scenario {
        const char* name;
        int delay, jitter;
        double loss, outage_at;
    } scenarios[] = {{"no loss, 28 ms each way (the bed's own losses)", 28, 0, 0.0, -1},
                     {"2 % loss each way, 28 ms +- 10 ms each way", 28, 10, 2.0, -1},
                     {"5 % loss each way, 28 ms each way", 28, 0, 5.0, -1},
                     {"a 2 s outage, 28 ms each way", 28, 0, 0.0, 3.0}};
    std::thread([&] {
        if (!enter(bed.client_ns)) {
            std::printf("bench_relay_net: cannot enter the clients' namespace\n");
            return;
        }
        for (const auto& s : scenarios) {
            if (voice_only) break;
            if (!bed.link(s.delay, s.jitter, s.loss)) {
                std::printf("bench_relay_net: cannot set the link for %s\n", s.name);
                return;
            }
            // An outage run keeps 3 s before and after the cut.
            double length = s.outage_at >= 0 ? std::max(seconds, s.outage_at + 5.0) : seconds;
            std::printf("%s, %d clients in one room, %.0f s:\n", s.name, CLIENTS, length);
            // Both paths run one after the other over the same link settings, each with fresh
            // clients, so the two rows can be compared.
            print("WebSocket", run(bed, relay.port(), false, length, s.outage_at));
            print("UDP", run(bed, relay.port(), true, length, s.outage_at));
            std::fflush(stdout);
        }
        // Needed even after the scenarios, as the last one leaves no jitter or loss; with
        // --voice-only it is the first call that joins the two switches at all.
        if (!bed.link(28, 10, 2.0)) {
            std::printf("bench_relay_net: cannot set the link for the voice runs\n");
            return;
        }
        std::printf(
            "voice across 2 %% loss each way, 28 ms +- 10 ms each way: mouth to ear through Opus, the relay, "
            "the jitter buffer and the mixer, %d bursts:\n",
            voice_bursts);
        // Fixed seeds, 1 for the WebSocket run and 2 for UDP, are the same each time the bench is
        // started.
        unsigned seed = 1;
        for (bool udp : {false, true}) {
            bench::VoiceProbe::Options o;
            o.url = strf("ws://10.77.0.1:%u", relay.port());
            o.token = [](const std::string& id) { return token_for(id, "voice"); };
            o.udp = udp;
            o.tone = true;
            o.bursts = voice_bursts;
            o.seed = seed++;
            bench::VoiceProbe::Result r;
            if (!bench::VoiceProbe::run(o, r))
                std::printf("  %-9s the voice never got through\n", udp ? "UDP" : "WebSocket");
            else
                print_voice(udp ? "UDP" : "WebSocket", r);
            std::fflush(stdout);
        }
    }).join();
    // One relay served all the runs, so these are totals over both paths and the voice.
    server::MediaRelayStats st = relay.stats();
    std::printf("relay: %llu datagrams in, %llu out, %llu forged, %llu replayed\n",
                static_cast<unsigned long long>(st.datagrams_in),
                static_cast<unsigned long long>(st.datagrams_out),
                static_cast<unsigned long long>(st.datagrams_forged),
                static_cast<unsigned long long>(st.datagrams_replayed));
    // Stopped before the bed's destructor takes its namespace away.
    relay.stop();
    return 0;
}
