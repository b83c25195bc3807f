// Mesh benchmarks beside the relay (a plain program; figures on standard output). Argument:
// seconds per load run (default 10).
//   pose     the latency of a pose packet from send_pose to pose_received between two transports
//            in one process (a stamped 100 B packet every 5 ms, both transports updated every
//            0.2 ms so the frame loop's period is not counted): MeshTransport over webrtcbin on
//            loopback, and LiveKitTransport through a varquel-server relay on loopback. Goal: the
//            mesh at most 5 ms.
//   cpu      six clients in one room, each with its own mixer and transport, in 60 Hz frames:
//            microphone tone in, a 30 Hz pose out, every peer's voice mixed; the CPU of this
//            process per client (and, for the relay, the relay process's own) over the run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/app/process_cpu.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"
#include "tests/support/server_process.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"
#include "transport/mesh_transport.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

// Builds rooms of in-process clients over either transport and measures them from one driving
// thread. A Room creates its Clients, wires their signalling, joins them in order and then runs
// frames until each one sees all the others. Only after that do the two measurements start: one
// stamps packets and times their arrival, the other compares CPU readings taken before and after a
// paced run. The mesh and the relay go through the same code, chosen by a bool, so their figures
// can be set side by side.
constexpr int RATE = 48000;

// The steady clock does not jump with wall-time changes, and sender and receiver share it, so a
// stamp can be subtracted directly.
double now_s() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// User plus system time of all threads in this process, so work done on a transport's own threads
// counts as well. A separate relay process is not included.
double self_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// One participant. Its handlers capture this, so a Client must stay at one address; Room therefore
// holds them by unique_ptr. The mixer is declared before the transport, which is built on it, and
// so outlives it.
struct Client {
    std::string id;
    AudioMixer mixer{RATE};
    std::unique_ptr<SessionTransport> transport;
    std::vector<std::unique_ptr<AudioPlayer>> voices;
    std::vector<Connection> conns;
    std::vector<float> out;
    std::vector<float> tone;
    double phase = 0.0;

    Client(std::string identity, bool mesh) : id(std::move(identity)) {
        if (mesh)
            transport = std::make_unique<MeshTransport>(mixer);
        else
            transport = std::make_unique<LiveKitTransport>(mixer);
        // Each peer gets its own player. The transport is handed a raw pointer, which stays valid
        // when voices grows because the vector moves the unique_ptrs and not the players.
        conns.push_back(transport->peer_media_ready.connect([this](const std::string& peer) {
            voices.push_back(mixer.create_positional_player());
            transport->attach_peer_audio(peer, voices.back().get());
        }));
    }

    // The mesh needs the ids of those already in the room, an empty list for the first client, and
    // ignores url. The relay needs url and a token minted for this id, and ignores earlier.
    Error join(const std::string& url, const std::vector<std::string>& earlier, bool mesh) {
        if (mesh) {
            Json peers = Json::array();
            for (auto& p : earlier) peers.push_back(Json{{"id", p}});
            Error e = transport->join(Json{{"type", "mesh"}, {"self_id", id}, {"peers", peers}});
            transport->set_mic_enabled(true);
            return e;
        }
        std::string token =
            DevLiveKitToken::mint(vq::testing::ServerProcess::API_KEY, vq::testing::ServerProcess::API_SECRET,
                                  id, DevLiveKitToken::room_grants("bench"));
        return transport->join(
            Json{{"type", "livekit"}, {"url", url}, {"token", token}, {"self_id", id}, {"publish", true}});
    }

    // One frame of `frames` device frames: the microphone's tone in, the mix out, the transport.
    void frame(int frames) {
        tone.resize(static_cast<size_t>(frames));
        for (float& s : tone) {
            s = static_cast<float>(0.3 * std::sin(phase));
            // The phase carries over from frame to frame, so the tone has no break at the joins.
            // At 300 Hz one cycle is 48000 / 300 = 160 samples.
            phase += 2.0 * M_PI * 300.0 / RATE;
        }
        mixer.microphone_input()->push(tone.data(), frames);
        // The mix takes two floats per frame, while the microphone tone takes one.
        out.resize(static_cast<size_t>(frames) * 2);
        mixer.mix(out.data(), frames);
        // The time step follows from the audio length: 800 frames are 800 / 48000 s, one sixtieth
        // of a second.
        transport->update(double(frames) / RATE);
        mixer.poll();
    }
};

// Clients in one room; for the mesh, the signalling is handed across in process and every one
// learns of the later ones as the control plane's roster would tell it.
struct Room {
    std::vector<std::unique_ptr<Client>> clients;
    bool mesh;

    Room(int n, bool on_mesh, const std::string& url) : mesh(on_mesh) {
        for (int i = 0; i < n; ++i)
            clients.push_back(std::make_unique<Client>("c" + std::to_string(i), mesh));
        // All signalling is wired before the first join, so a message sent during a join already
        // finds its receiver.
        for (auto& c : clients) {
            Client* from = c.get();
            c->conns.push_back(
                c->transport->signaling_out.connect([this, from](const std::string& to, const Json& p) {
                    for (auto& d : clients)
                        if (d->id == to) d->transport->handle_signaling(from->id, p);
                }));
        }
        std::vector<std::string> earlier;
        for (auto& c : clients) {
            c->join(url, earlier, mesh);
            // Clients that joined before are told of the new one. With three clients, c1 joins
            // knowing c0 and c0 then learns of c1; c2 joins knowing both, and both learn of c2.
            // The new id enters earlier only afterwards.
            for (auto& e : clients)
                if (e->id != c->id && std::find(earlier.begin(), earlier.end(), e->id) != earlier.end())
                    e->transport->add_expected_peer(c->id, Json::object());
            earlier.push_back(c->id);
        }
    }
    // Full connection means that each client counts n - 1 peers; one missing link in either
    // direction keeps this false.
    bool all_connected() const {
        for (auto& c : clients)
            if (c->transport->get_connected_peers().size() != clients.size() - 1) return false;
        return true;
    }
    bool wait_connected(double seconds) {
        const double until = now_s() + seconds;
        while (now_s() < until) {
            // Frames keep running during the wait: 480 samples are 10 ms of audio, matched by the
            // sleep below.
            for (auto& c : clients) c->frame(RATE / 100);
            if (all_connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Nearest rank on a sorted copy. For 2000 values and p = 0.99, 0.99 * 1999 + 0.5 = 1979.51, so
// index 1979 is taken. With no values the result is NAN, which also covers a run where no packet
// arrived.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)))];
}

void pose_latency(const char* name, bool mesh, const std::string& url) {
    Room room(2, mesh, url);
    if (!room.wait_connected(20.0)) {
        std::printf("%-6s pose latency: the pair never connected\n", name);
        return;
    }
    Client& a = *room.clients[0];
    Client& b = *room.clients[1];
    std::vector<double> latency_ms;
    Connection c = b.transport->pose_received.connect([&](const std::string&, const std::string& data) {
        // A packet too short to hold the stamp is skipped, as the copy below would read past its
        // end.
        if (data.size() < sizeof(double)) return;
        double sent;
        std::memcpy(&sent, data.data(), sizeof sent);
        latency_ms.push_back(1000.0 * (now_s() - sent));
    });
    std::string packet(100, 'p');
    const int probes = 2000;
    double next = now_s();
    int sent = 0;
    // After the last probe the loop goes on for about 0.2 s past the next due time, so that late
    // packets are still counted.
    while (sent < probes || now_s() < next + 0.2) {
        const double t = now_s();
        if (sent < probes && t >= next) {
            std::memcpy(packet.data(), &t, sizeof t);
            a.transport->send_pose(packet);
            ++sent;
            // Advancing from the schedule and not from t keeps the average rate at one per 5 ms
            // even when a pass runs late.
            next += 0.005;
        }
        a.transport->update(0.0002);
        b.transport->update(0.0002);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("%-6s pose latency p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu of %d arrived)%s\n", name,
                percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0),
                latency_ms.size(), probes, mesh ? "  (goal p50 <= 5 ms)" : "");
}

void cpu_load(const char* name, bool mesh, const std::string& url, double seconds, pid_t server_pid) {
    const int n = 6;
    Room room(n, mesh, url);
    if (!room.wait_connected(30.0)) {
        std::printf("%-6s cpu: the room never connected\n", name);
        return;
    }
    const int frames = RATE / 60;
    const auto period = std::chrono::microseconds(1000000 / 60);
    // Read after the room is connected, so that the cost of setting up connections stays out of
    // the figure.
    const double cpu0 = self_cpu_s();
    const double server0 = server_pid > 0 ? vq::bench::process_cpu_seconds(server_pid) : 0.0;
    const auto t0 = Clock::now();
    long k = 0;
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        // Deadlines are counted from t0, so oversleeping does not add up; after a slow frame the
        // next ones start at once until the schedule is met.
        std::this_thread::sleep_until(t0 + k * period);
        for (auto& c : room.clients) {
            c->frame(frames);
            // Every second frame of 60 per second gives the 30 Hz pose.
            if (k % 2 == 0) c->transport->send_pose(std::string(180, 'p'));
        }
        ++k;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 3 CPU-seconds over a 10 s run are 30 % of a core, or 5 % for each of six
    // clients.
    const double per_client = 100.0 * (self_cpu_s() - cpu0) / wall / n;
    std::printf(
        "%-6s cpu of a %d-client room: %.1f %% of a core per client (in-process, %d connections each)", name,
        n, per_client, mesh ? n - 1 : 1);
    if (server_pid > 0)
        std::printf("; relay process %.1f %% of a core",
                    100.0 * (vq::bench::process_cpu_seconds(server_pid) - server0) / wall);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // atof gives 0 for text that is not a number, so such an argument also falls back to 10
    // seconds.
    if (seconds <= 0) seconds = 10.0;
    // A value set by the caller wins; otherwise the directory of this executable is used. This
    // comes before the server process is created.
    if (!std::getenv("VARQUEL_BIN_DIR")) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        ::setenv("VARQUEL_BIN_DIR", self.c_str(), 1);
    }
    LogCapture quiet;
    webrtc_warm_up();
    if (!webrtc_available()) {
        std::fprintf(stderr, "GStreamer's WebRTC elements are not installed\n");
        return 1;
    }
    vq::testing::ServerProcess server;
    if (!server.start(/*media=*/true, /*control=*/false)) {
        std::fprintf(stderr, "varquel-server did not start: %s\n", server.log().c_str());
        return 1;
    }
    pose_latency("mesh", true, "");
    pose_latency("relay", false, server.media_url());
    cpu_load("mesh", true, "", seconds, 0);
    // The relay run passes the server's pid so that its CPU is reported too; the mesh run passes
    // 0, which leaves that part out.
    cpu_load("relay", false, server.media_url(), seconds, server.pid());
    return 0;
}
