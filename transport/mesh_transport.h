// MeshTransport: the SessionTransport of rooms without a media server. Every pair of participants
// holds one direct WebRTC peer connection (WebRtcPeer) with four negotiated data channels, one per
// transport channel; the end whose id sorts lower makes the offer. Descriptions and candidates
// leave through signaling_out and come back through handle_signaling (the session controller
// carries them over the control plane). Voice travels as Opus frames on the audio channel
// (mesh_voice.h): the microphone is captured on a muted mixing bus while the microphone flag is
// on, and each peer's frames play through the player the shell attaches, behind the same 0.15 s
// jitter buffer, rate servo and drain as the relay's voices, on a bus of the peer's own for its
// level.
//
// A peer that does not connect within UNREACHABLE_AFTER_S, or whose connection fails (no
// candidate pair, a failed DTLS handshake), is reported through peer_unreachable (once, until it
// is reached); a connection that breaks after it was up is made again by the offering end
// after RETRY_AFTER_S, its peer lost and ready again around it.
//
// Owned by the session controller; uses the application's mixer, which must outlive it. Main
// thread only; the owner calls update() once per frame, which polls the connections and raises
// every event.
//
// Implements of SessionTransport: every required call; of the optional ones add_expected_peer,
// remove_peer, handle_signaling, the audio levels and update. Keeps the defaults of
// start_publishing and is_publishing: the mesh sends as soon as a peer's channels are open.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/task.h"
#include "platform/net/webrtc_peer.h"
#include "transport/mesh_voice.h"
#include "transport/session_transport.h"
#include "transport/voice_jitter_servo.h"

namespace vq {

class AudioCapture;
class AudioGeneratorPlayback;
class AudioMixer;

class MeshTransport : public SessionTransport {
public:
    static constexpr int POSE_CHANNEL_ID = 1;
    static constexpr int AUDIO_CHANNEL_ID = 2;
    static constexpr int EPHEMERAL_CHANNEL_ID = 3;
    static constexpr int BULK_CHANNEL_ID = 4;
    static constexpr int VOICE_RATE = 48000;
    static constexpr float PEER_BUFFER_S = 0.15f;
    static constexpr const char* MIC_BUS_NAME = "MeshMicCapture";
    static constexpr const char* PEER_BUS_PREFIX = "MeshVoice_";
    static constexpr double UNREACHABLE_AFTER_S = 10.0;
    static constexpr double RETRY_AFTER_S = 1.0;
    // Per peer and frame: events beyond this wait for the next frame, so a flood from one peer
    // cannot hold the frame loop.
    static constexpr int MAX_EVENTS_PER_FRAME = 512;
    // Remote candidates taken per connection attempt; more are refused.
    static constexpr int MAX_REMOTE_CANDIDATES = 64;

    explicit MeshTransport(AudioMixer& mixer, bool audio_input_enabled = true);
    ~MeshTransport() override;

    Error join(const Json& config) override;
    void leave(DisconnectReason reason = DisconnectReason::LOCAL_LEAVE) override;
    TransportState get_state() const override { return _state; }
    void send_pose(const std::string& data) override;
    void send_data(Channel channel, const std::string& data, const std::string& to_peer = BROADCAST) override;
    void set_mic_enabled(bool enabled) override;
    bool is_mic_enabled() const override { return _mic_enabled; }
    Error attach_peer_audio(const std::string& peer_id, AudioPlayer* player) override;
    void detach_peer_audio(const std::string& peer_id) override;
    void set_peer_volume(const std::string& peer_id, float linear) override;
    float get_peer_audio_level(const std::string& peer_id) const override;
    float get_local_audio_level() const override { return _mic_level; }
    std::vector<std::string> get_connected_peers() const override;
    void add_expected_peer(const std::string& peer_id, const Json& peer_info) override;
    void remove_peer(const std::string& peer_id) override;
    void handle_signaling(const std::string& from_peer, const Json& payload) override;
    void update(double delta_s) override;

    // Whether a peer is in the table (ready or not).
    bool knows_peer(const std::string& peer_id) const { return _peers.count(peer_id) > 0; }
    static std::string peer_bus_name(const std::string& peer_id);
    // Test hook: a monotonic clock in seconds (default: the steady clock).
    void set_clock(std::function<double()> now_s) { _now_s = std::move(now_s); }
    // The jitter-buffer state of a peer's voice (all 0 when not wired), as the relay's transport
    // reports it.
    struct VoiceBufferState {
        double fill = 0.0;
        double target = 0.0;
        double jitter_s = 0.0;
    };
    VoiceBufferState voice_buffer_state(const std::string& peer_id) const;

private:
    struct Peer {
        std::unique_ptr<WebRtcPeer> connection;
        bool offerer = false;
        bool media_ready = false;
        bool told_unreachable = false;
        bool ice_connected = false;
        double attempt_started_s = 0.0;
        double retry_at_s = -1.0;  // when the offering end makes the connection again
        int remote_candidates = 0;
        std::set<std::string> complaints;  // what was already logged about this peer
        AudioPlayer* audio_player = nullptr;
        std::shared_ptr<AudioGeneratorPlayback> playback;
        MeshVoiceReceiver voice;
        bool draining = false;
        double fill = 0.0;
        double target = VoiceJitterServo::LK_BUF_TARGET;
        double arrival_fill = VoiceJitterServo::LK_BUF_TARGET;
        VoiceJitterEstimator jitter;
        bool voice_arrived = false;  // frames were pushed this frame
    };

    bool _open_connection(const std::string& peer_id, Peer& peer);
    void _close_connection(Peer& peer);
    void _restart_connection(const std::string& peer_id, bool lost);
    void _poll_peer(const std::string& peer_id);
    // False when the transport went away or down meanwhile.
    bool _check_ready(const std::string& peer_id);
    void _on_packet(const std::string& peer_id, Peer& peer, int channel_id, const std::string& data);
    void _unreachable(const std::string& peer_id, Peer& peer, const std::string& why);
    void _complain(Peer& peer, const std::string& what, const std::string& line);
    void _send_to(Peer& peer, int channel_id, const std::string& data);
    void _pump_mic();
    void _pump_voices();
    bool _setup_mic_capture();
    void _teardown_mic();
    AudioGeneratorPlayback* _discard_sink();
    Peer* _find(const std::string& peer_id);

    AudioMixer& _mixer;
    bool _audio_input_enabled;
    TransportState _state = TransportState::DISCONNECTED;
    std::string _self_id;
    WebRtcPeer::Config _rtc_config;
    bool _mic_enabled = false;
    std::map<std::string, std::unique_ptr<Peer>> _peers;

    MeshVoiceSender _voice_out;
    std::unique_ptr<AudioPlayer> _mic_player;
    std::shared_ptr<AudioCapture> _mic_capture;
    std::vector<float> _mic_stereo;
    std::string _frame;
    float _mic_level = 0.0f;
    std::unique_ptr<AudioPlayer> _discard_player;
    std::shared_ptr<AudioGeneratorPlayback> _discard_playback;

    std::function<double()> _now_s;
    LifetimeGuard _life;
};

}  // namespace vq
