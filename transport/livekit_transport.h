// LiveKitTransport: the SessionTransport of native builds. Joins a LiveKit room through the
// LiveKit plug-in (platform/livekit), publishes the microphone as an audio track captured on a
// muted mixing bus, plays each peer's voice through the player the shell attaches (one mixing bus
// per peer for level metering, a 0.15 s jitter buffer whose fill at each packet's arrival a
// playback-rate servo steers toward a target adapted to the jitter measured on those arrivals, and
// whose packet due is made up by concealment when the buffer would run dry before the next frame),
// carries pose and data packets with the one-byte channel framing, and emits statistics every
// 2 s. Owned by the session controller (developer path: the shell); it uses the application's
// mixer, which must outlive it. Main thread only; the owner calls update() once per frame.
//
// Implements of SessionTransport: every required call; of the optional ones start_publishing and
// is_publishing, get_peer_audio_level and get_local_audio_level, disconnect_cause and update.
// Keeps the defaults of: add_expected_peer, remove_peer, handle_signaling (no signalling: the
// media server introduces the peers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/viseme_analyzer.h"
#include "platform/core/task.h"
#include "platform/net/link_watch.h"
#include "transport/session_transport.h"
#include "transport/voice_jitter_servo.h"

namespace vq {

class AudioCapture;
class AudioGeneratorPlayback;
class AudioMixer;
class LiveKitAudioSource;
class LiveKitAudioStream;
class LiveKitLocalAudioTrack;
class LiveKitLocalParticipant;
class LiveKitRemoteParticipant;
class LiveKitRoom;
class LiveKitTrack;
class LiveKitTrackPublication;
class VoiceDelayLine;

class LiveKitTransport : public SessionTransport {
public:
    static constexpr const char* EXTENSION_ROOM_CLASS = "LiveKitRoom";
    static constexpr const char* MIC_BUS_NAME = "LiveKitMicCapture";
    static constexpr const char* PEER_BUS_PREFIX = "LKVoice_";
    static constexpr double CONNECT_TIMEOUT_S = 15.0;
    static constexpr int LK_STATS_WINDOW_MS = 2000;
    static constexpr double LK_BUF_HIGH_WATER = VoiceJitterServo::LK_BUF_HIGH_WATER;
    static constexpr double LK_BUF_LOW_WATER = VoiceJitterServo::LK_BUF_LOW_WATER;
    static constexpr double LK_BUF_TARGET = VoiceJitterServo::LK_BUF_TARGET;
    static constexpr double LK_SERVO_GAIN = VoiceJitterServo::LK_SERVO_GAIN;
    static constexpr double LK_SERVO_MAX = VoiceJitterServo::LK_SERVO_MAX;
    static constexpr double LK_SRC_QUEUE_MAX_S = 0.2;
    static constexpr float PEER_BUFFER_S = 0.15f;
    // The frame periods a voice's playback is guarded over (see _pump_voices).
    static constexpr double MIN_PUMP_PERIOD_S = 0.005;
    static constexpr double MAX_PUMP_PERIOD_S = 0.05;

    // `audio_input_enabled`: whether the application captures the microphone at all (the mixer's
    // microphone input is fed by AudioServer::start_input, or by hand in tests).
    explicit LiveKitTransport(AudioMixer& mixer, bool audio_input_enabled = true);
    ~LiveKitTransport() override;

    Error join(const Json& config) override;
    void leave(DisconnectReason reason = DisconnectReason::LOCAL_LEAVE) override;
    std::string disconnect_cause() const override { return _cause; }
    TransportState get_state() const override { return _state; }
    void start_publishing() override;
    bool is_publishing() const override { return _publishing; }
    void send_pose(const std::string& data) override;
    void send_data(Channel channel, const std::string& data, const std::string& to_peer = BROADCAST) override;
    void set_mic_enabled(bool enabled) override;
    bool is_mic_enabled() const override { return _mic_enabled; }
    Error attach_peer_audio(const std::string& peer_id, AudioPlayer* player) override;
    void detach_peer_audio(const std::string& peer_id) override;
    void set_peer_volume(const std::string& peer_id, float linear) override;
    float get_peer_audio_level(const std::string& peer_id) const override;
    float get_local_audio_level() const override { return _mic_level; }
    std::optional<std::array<float, 5>> get_peer_visemes(const std::string& peer_id) const override;
    std::vector<std::string> get_connected_peers() const override;

    // Polls the room (its events arrive from here), then pumps microphone and voices and emits
    // statistics while connected.
    void update(double delta_s) override;

    // Audio wiring diagnostics ("[lk] " lines about subscribed tracks and wired voices); off
    // unless the owner asks for them (the shell's `chatty` option is meant to).
    void set_verbose(bool verbose) { _verbose = verbose; }
    bool is_verbose() const { return _verbose; }

    // The per-peer bus name: "LKVoice_" and the first 8 characters of the peer id.
    static std::string peer_bus_name(const std::string& peer_id);

    // Test hooks: a monotonic clock in milliseconds (default: steady clock); forcing the state and
    // the publishing flag without a room connection; pretending the plug-in is not installed.
    void set_clock(std::function<int64_t()> now_ms) { _now_ms = std::move(now_ms); }
    void debug_force_state(TransportState state, bool publishing);
    static void debug_set_plugin_missing(bool missing);
    // How often and how soon the plug-in retries a lost connection before it reports the loss.
    void debug_set_reconnect_policy(int attempts, double first_delay_s);
    // How long a quiet relay waits to be pinged, reported and given up.
    void debug_set_keepalive(LinkWatch::Times times) { _keepalive = times; }
    // Whether lossy media may take the relay's UDP path (default true); false keeps it all on the
    // WebSocket, for comparing the two paths.
    void debug_set_udp(bool udp) { _udp = udp; }
    bool is_media_over_udp() const;
    // An artificial jittery link on every peer's voice as it is received (VoiceDelayLine): each
    // 20 ms packet is held for `next_delay_s()` seconds, in order. Null (the default) turns it off.
    // Applies to voices wired from now on.
    void debug_set_voice_delay(std::function<double()> next_delay_s);
    // The jitter-buffer state of a peer's voice: fill, target fill and measured jitter; all 0 for
    // a peer whose voice is not wired.
    struct VoiceBufferState {
        double fill = 0.0;
        double target = 0.0;
        double jitter_s = 0.0;
    };
    VoiceBufferState voice_buffer_state(const std::string& peer_id) const;

private:
    struct Peer {
        AudioPlayer* audio_player = nullptr;
        bool media_ready = true;
        std::shared_ptr<LiveKitRemoteParticipant> lk_participant;
        std::shared_ptr<LiveKitTrack> lk_track;
        std::shared_ptr<LiveKitAudioStream> lk_stream;
        std::shared_ptr<AudioGeneratorPlayback> lk_playback;
        bool draining = false;
        double fill = 0.0;
        double target = LK_BUF_TARGET;  // for the fill at arrival
        double arrival_fill = LK_BUF_TARGET;
        VoiceJitterEstimator jitter;
        std::shared_ptr<VoiceDelayLine> delay;  // the debug jittery link, when one is set
        int64_t frames_in = 0;                  // this statistics window
        int64_t frames_dropped = 0;             // this statistics window
        VisemeAnalyzer visemes;                 // fed with the frames heard, for the avatar's mouth
    };
    using RemotePtr = std::shared_ptr<LiveKitRemoteParticipant>;
    using TrackPtr = std::shared_ptr<LiveKitTrack>;
    using PublicationPtr = std::shared_ptr<LiveKitTrackPublication>;

    void _on_connected();
    void _on_lost(bool failed, const std::string& error);
    void _on_reconnected();
    void _set_link_stalled(bool stalled);
    void _on_participant_disconnected(const RemotePtr& participant);
    void _on_track_subscribed(const TrackPtr& track, const RemotePtr& participant);
    void _on_track_unsubscribed(const TrackPtr& track, const RemotePtr& participant);
    void _on_data(const std::string& bytes, const RemotePtr& participant);

    void _register_participant(const RemotePtr& participant);
    void _wire_peer_audio(const std::string& peer_id);
    void _close_peer_stream(Peer& peer);
    void _publish_mic(bool enabled);
    bool _setup_mic_capture();
    void _teardown_mic();
    void _drop_room();
    void _send(const std::string& framed, bool reliable, const std::string& to_peer);
    bool _room_connected() const;
    void _pump_mic();
    void _pump_voices(double delta_s);
    AudioGeneratorPlayback* _discard_sink();
    void _emit_stats_if_due();
    void _release_all_peer_audio();

    AudioMixer& _mixer;
    bool _audio_input_enabled;
    TransportState _state = TransportState::DISCONNECTED;
    std::shared_ptr<LiveKitRoom> _room;
    std::vector<Connection> _room_connections;
    std::string _self_id;
    std::string _cause;
    Json _config = Json::object();
    bool _publishing = false;
    bool _mic_enabled = true;
    std::map<std::string, Peer> _peers;
    std::shared_ptr<LiveKitLocalParticipant> _local;

    std::shared_ptr<LiveKitAudioSource> _mic_source;
    std::shared_ptr<LiveKitLocalAudioTrack> _mic_track;
    std::unique_ptr<AudioPlayer> _mic_player;
    std::shared_ptr<AudioCapture> _mic_capture;
    std::vector<float> _mic_stereo, _mic_mono;
    float _mic_level = 0.0f;

    std::unique_ptr<AudioPlayer> _discard_player;
    std::shared_ptr<AudioGeneratorPlayback> _discard_playback;

    int _reconnect_attempts = -1;  // -1: the plug-in's own policy
    double _reconnect_delay_s = 0.0;
    std::optional<LinkWatch::Times> _keepalive;
    bool _link_stalled = false;
    bool _udp = true;
    std::function<int64_t()> _now_ms;
    std::function<double()> _voice_delay_s;
    int64_t _window_start_ms = -1;
    int64_t _window_frames = 0;  // application frames, for the frame rate
    int64_t _mic_frames_window = 0;
    int64_t _mic_dropped_total = 0;

    bool _verbose = false;

    // Expires when this object is destroyed, so update() can tell when an event handler freed it.
    LifetimeGuard _life;
};

}  // namespace vq
