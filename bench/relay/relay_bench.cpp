// Relay benchmarks (a plain program; figures on standard output):
//   fanout   10 rooms x 8 participants, each sending 30 lossy pose packets (100 B) and 50 audio frames
//            (80 B) per second: relay thread CPU per forwarded frame.
//   latency  one lossy data packet sender -> relay -> receiver on loopback, idle and under the fan-out.
//   voice    a captured 20 ms frame -> Opus -> relay -> decoded delivery into a push target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/livekit/livekit.h"
#include "platform/net/media_wire.h"
#include "platform/net/websocket_client.h"
#include "server/media/media_relay.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

const char* KEY = "benchkey";
const char* SECRET = "bench-secret";

double now_s() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::string token_for(const std::string& identity, const std::string& room) {
    int64_t now = unix_now();
    Json video = {{"room", room},
                  {"roomJoin", true},
                  {"canPublish", true},
                  {"canSubscribe", true},
                  {"canPublishData", true}};
    return jwt_sign_hs256(
        {{"iss", KEY}, {"sub", identity}, {"nbf", now - 10}, {"exp", now + 3600}, {"video", video}}, SECRET);
}

struct RawPeer {
    WebSocketClient ws;
    bool joined = false;
    uint64_t received = 0;
    std::vector<double>* latencies = nullptr;
    std::vector<Connection> conns;
    uint16_t seq = 0;

    void start(uint16_t port, const std::string& identity, const std::string& room) {
        conns.push_back(ws.message_received.connect([this](const std::string& d, bool binary) {
            if (!binary) {
                if (d.find("\"joined\"") != std::string::npos) joined = true;
                return;
            }
            std::vector<std::string_view> frames;
            if (!d.empty() && static_cast<uint8_t>(d[0]) == media_wire::FRAME_BATCH)
                media_wire::split_batch(d, frames);
            else
                frames.push_back(d);
            for (auto f : frames) {
                ++received;
                media_wire::DataIn in;
                if (latencies && media_wire::decode_data_in(f, in) && in.payload.size() >= 9 &&
                    in.payload[0] == 'T') {
                    double sent;
                    std::memcpy(&sent, in.payload.data() + 1, sizeof sent);
                    latencies->push_back(now_s() - sent);
                }
            }
        }));
        ws.connect("ws://127.0.0.1:" + std::to_string(port) + "/rtc");
        ws.send_text(Json({{"type", "join"}, {"token", token_for(identity, room)}}).dump());
        ws.send_text(R"({"type":"publish","track":0,"kind":"audio","source":"microphone"})");
    }
    void send_pose() {
        std::string payload(100, 'p');
        payload[0] = 0;
        ws.send_binary(media_wire::encode_data_out({false, "", {}, payload}));
    }
    void send_audio() { ws.send_binary(media_wire::encode_audio_out({0, seq++, std::string(80, 'o')})); }
    void send_stamp() {
        std::string payload(100, 's');
        payload[0] = 'T';
        double t = now_s();
        std::memcpy(payload.data() + 1, &t, sizeof t);
        ws.send_binary(media_wire::encode_data_out({false, "", {}, payload}));
    }
};

void percentiles(const char* label, std::vector<double> v, double p50_target_ms, double p99_target_ms) {
    if (v.empty()) {
        std::printf("%s: no samples\n", label);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))] * 1e3;
    };
    std::printf("%s: n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms (targets p50<=%.1f ms, p99<=%.1f ms)\n", label,
                v.size(), at(0.5), at(0.99), v.back() * 1e3, p50_target_ms, p99_target_ms);
}

bool pump_until(std::vector<RawPeer*>& peers, const std::function<bool()>& done, double seconds) {
    double end = now_s() + seconds;
    while (now_s() < end) {
        for (auto* p : peers) p->ws.poll();
        if (done()) return true;
    }
    return false;
}

void bench_fanout_and_latency(server::MediaRelay& relay, double seconds) {
    const int ROOMS = 10, PER_ROOM = 8;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<RawPeer*> all;
    for (int r = 0; r < ROOMS; ++r)
        for (int i = 0; i < PER_ROOM; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            peers.back()->start(relay.port(), "p" + std::to_string(r) + "_" + std::to_string(i),
                                "room" + std::to_string(r));
            all.push_back(peers.back().get());
        }
    // The latency probe pair sits in a room of its own, so its frames are not in the counts above.
    std::vector<double> latencies;
    RawPeer probe_tx, probe_rx;
    probe_rx.latencies = &latencies;
    probe_tx.start(relay.port(), "tx", "probe");
    probe_rx.start(relay.port(), "rx", "probe");
    all.push_back(&probe_tx);
    all.push_back(&probe_rx);
    if (!pump_until(
            all, [&] { return std::all_of(all.begin(), all.end(), [](RawPeer* p) { return p->joined; }); },
            10)) {
        std::printf("fanout: peers did not join\n");
        return;
    }

    // Idle latency first: one probe at a time, nothing else on the relay.
    for (int i = 0; i < 2000; ++i) {
        size_t before = latencies.size();
        probe_tx.send_stamp();
        pump_until(
            all, [&] { return latencies.size() > before; }, 0.1);
    }
    percentiles("latency idle (send -> receive, loopback)", latencies, 0.2, 1.0);
    latencies.clear();

    // Under load the probe pair runs on a thread of its own, as a client on another machine would.
    std::vector<RawPeer*> load;
    for (auto& p : peers) load.push_back(p.get());
    std::atomic<bool> running{true};
    std::thread probe([&] {
        double next_probe = now_s();
        while (running) {
            if (now_s() >= next_probe) {
                probe_tx.send_stamp();
                next_probe += 0.005;
            }
            probe_tx.ws.poll();
            probe_rx.ws.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    auto s0 = relay.stats();
    double cpu0 = relay.thread_cpu_seconds();
    double t0 = now_s(), next_pose = t0, next_audio = t0;
    while (now_s() - t0 < seconds) {
        double t = now_s();
        if (t >= next_pose) {
            for (auto& p : peers) p->send_pose();
            next_pose += 1.0 / 30;
        }
        if (t >= next_audio) {
            for (auto& p : peers) p->send_audio();
            next_audio += 1.0 / 50;
        }
        for (auto* p : load) p->ws.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double cpu = relay.thread_cpu_seconds() - cpu0;
    running = false;
    probe.join();
    pump_until(
        load, [] { return false; }, 0.2);
    auto s1 = relay.stats();
    uint64_t fwd = s1.forwarded - s0.forwarded, in = s1.frames_in - s0.frames_in;
    uint64_t received = 0;
    for (auto& p : peers) received += p->received;
    std::printf(
        "fanout: %d rooms x %d, %.1f s: %llu frames in, %llu forwarded (%.0f/s), %llu lossy dropped, "
        "%llu received\n",
        ROOMS, PER_ROOM, seconds, static_cast<unsigned long long>(in), static_cast<unsigned long long>(fwd),
        static_cast<double>(fwd) / seconds,
        static_cast<unsigned long long>(s1.lossy_dropped - s0.lossy_dropped),
        static_cast<unsigned long long>(received));
    std::printf(
        "fanout: relay thread CPU %.3f s = %.2f us per forwarded frame (target <= 4 us), %.0f%% of a core\n",
        cpu, fwd ? cpu * 1e6 / static_cast<double>(fwd) : 0.0, cpu * 100 / seconds);
    percentiles("latency under fan-out load", latencies, 0.2, 1.0);
}

struct Sink : AudioPushTarget {
    std::vector<float> mono;
    int frames_available() const override { return 1 << 20; }
    void push_frames(const float* stereo, int frames) override {
        for (int i = 0; i < frames; ++i) mono.push_back(stereo[2 * i]);
    }
};

void bench_voice(server::MediaRelay& relay) {
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.port());
    auto a = LiveKitRoom::create(), b = LiveKitRoom::create();
    a->connect_to_room(url, token_for("speaker", "voice"));
    b->connect_to_room(url, token_for("listener", "voice"));
    auto pump = [&](const std::function<bool()>& done, double seconds) {
        double end = now_s() + seconds;
        while (now_s() < end) {
            a->poll();
            b->poll();
            if (done()) return true;
        }
        return false;
    };
    if (!pump(
            [&] {
                return a->get_connection_state() == LiveKitRoom::STATE_CONNECTED &&
                       b->get_connection_state() == LiveKitRoom::STATE_CONNECTED;
            },
            5)) {
        std::printf("voice: rooms did not connect\n");
        return;
    }
    auto source = LiveKitAudioSource::create(48000, 1, 1000);
    auto track = LiveKitLocalAudioTrack::create("microphone", source);
    a->get_local_participant()->publish_track(track);
    pump(
        [&] {
            return !b->get_remote_participants().empty() &&
                   b->get_remote_participants().begin()->second->find_publication(
                       LiveKitTrack::SOURCE_MICROPHONE);
        },
        5);
    auto stream = LiveKitAudioStream::from_participant(b->get_remote_participants().begin()->second,
                                                       LiveKitTrack::SOURCE_MICROPHONE);
    if (!stream) {
        std::printf("voice: no stream\n");
        return;
    }
    Sink sink;
    std::vector<float> silence(960, 0.0f), burst(960);
    for (int i = 0; i < 960; ++i)
        burst[i] = static_cast<float>(0.8 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    std::vector<double> wall_ms, codec_ms;
    for (int round = 0; round < 50; ++round) {
        // Warm the codec with silence paced like a microphone, then capture one loud frame.
        for (int k = 0; k < 5; ++k) {
            source->capture_frame(silence, 48000, 1, 960);
            pump(
                [&] {
                    stream->poll(sink);
                    return false;
                },
                0.02);
        }
        size_t start = sink.mono.size();
        double t0 = now_s();
        source->capture_frame(burst, 48000, 1, 960);
        size_t onset = 0;
        pump(
            [&] {
                stream->poll(sink);
                for (size_t i = start; i < sink.mono.size(); ++i)
                    if (std::fabs(sink.mono[i]) > 0.1f) {
                        onset = i;
                        return true;
                    }
                return false;
            },
            1.0);
        double t1 = now_s();
        if (!onset) continue;
        wall_ms.push_back((t1 - t0) * 1e3);
        // Where the burst sits in the delivered samples: the codec's own delay, in ms of audio.
        codec_ms.push_back(static_cast<double>(onset - start) / 48.0);
        for (int k = 0; k < 3; ++k) {
            source->capture_frame(silence, 48000, 1, 960);
            pump(
                [&] {
                    stream->poll(sink);
                    return false;
                },
                0.02);
        }
    }
    std::sort(wall_ms.begin(), wall_ms.end());
    std::sort(codec_ms.begin(), codec_ms.end());
    if (wall_ms.empty()) {
        std::printf("voice: burst never arrived\n");
        return;
    }
    double w50 = wall_ms[wall_ms.size() / 2], w_max = wall_ms.back(), c50 = codec_ms[codec_ms.size() / 2];
    std::printf(
        "voice: captured 20 ms frame -> decoded delivery: p50 %.2f ms, max %.2f ms wall; the burst starts "
        "%.2f ms into the delivered audio (codec delay); p50 total %.2f ms + the 20 ms of the frame itself "
        "= %.2f ms (target <= 60 ms)\n",
        w50, w_max, c50, w50 + c50, w50 + c50 + 20.0);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    set_log_sink([](LogLevel level, std::string_view line) {
        if (level != LogLevel::INFO)
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    {
        server::MediaRelay relay;
        server::MediaRelayOptions o;
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        if (relay.start(o) != Error::OK) {
            std::fprintf(stderr, "relay did not start\n");
            return 1;
        }
        bench_fanout_and_latency(relay, seconds);
        bench_voice(relay);
    }
    return 0;
}
