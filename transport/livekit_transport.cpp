/*
 * Carries a session over a LiveKit room: framed data packets, the local microphone as a published
 * track, and an audio stream per remote participant. `join` creates the room and connects its
 * events to the handlers here; `update` then moves microphone samples out, polls the room, moves
 * voices into the players' buffers and reports statistics. Handlers and pumps share the connection
 * state and the peer table. Receivers of the emitted signals may call back in and change both, so
 * code that goes on after an emission looks them up again.
 */
#include "transport/livekit_transport.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_generator.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/livekit/livekit.h"
#include "transport/channel_framing.h"
#include "transport/voice_delay_line.h"

namespace vq {

namespace {

constexpr const char* CLS = "LiveKitTransport";
constexpr float MIC_LEVEL_DECAY = 0.85f;
constexpr int DISCARD_SINK_RATE = 48000;
constexpr float DISCARD_SINK_S = 1.0f;
constexpr float DISCARD_SINK_DB = -80.0f;
constexpr float MIN_PEER_GAIN = 0.0001f;

// Shared by all transports of the process: set, it makes `join` fail as if the plug-in were not
// there.
bool g_plugin_missing = false;

bool plugin_loaded() {
    return !g_plugin_missing && livekit_plugin_available();
}

// A monotonic clock, so setting the system time cannot stretch or shrink a statistics window. It
// is the initial value of `_now_ms`.
int64_t steady_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Voice arrivals are timed on the real clock: the jitter is a property of the link, whatever
// clock the statistics run on.
double arrival_now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double round_to(double v, double step) {
    return std::round(v / step) * step;
}

}  // namespace

LiveKitTransport::LiveKitTransport(AudioMixer& mixer, bool audio_input_enabled)
    : _mixer(mixer), _audio_input_enabled(audio_input_enabled), _now_ms(steady_now_ms) {}

LiveKitTransport::~LiveKitTransport() {
    // Going away without a leave: release everything quietly, no events. The attached players
    // are not touched: after a loss their owners may already have freed them.
    _room_connections.clear();
    for (auto& [id, peer] : _peers) _close_peer_stream(peer);
    _teardown_mic();
    if (_room) _room->disconnect_from_room();
    _room.reset();
    _discard_player.reset();
}

void LiveKitTransport::debug_set_plugin_missing(bool missing) {
    g_plugin_missing = missing;
}

void LiveKitTransport::debug_set_reconnect_policy(int attempts, double first_delay_s) {
    _reconnect_attempts = attempts;
    _reconnect_delay_s = first_delay_s;
}

void LiveKitTransport::debug_set_voice_delay(std::function<double()> next_delay_s) {
    _voice_delay_s = std::move(next_delay_s);
}

// Returns what the last voice pump measured, not a fresh reading, and default values for an
// unknown peer or one without an open stream.
LiveKitTransport::VoiceBufferState LiveKitTransport::voice_buffer_state(const std::string& peer_id) const {
    auto it = _peers.find(peer_id);
    if (it == _peers.end() || !it->second.lk_stream || !it->second.lk_playback) return {};
    const Peer& peer = it->second;
    return {peer.fill, peer.target, peer.jitter.jitter_s()};
}

void LiveKitTransport::debug_force_state(TransportState state, bool publishing) {
    _state = state;
    _publishing = publishing;
}

std::string LiveKitTransport::peer_bus_name(const std::string& peer_id) {
    return PEER_BUS_PREFIX + utf8_prefix(peer_id, 8);
}

// Accepted only while disconnected. OK means that the attempt was started; its outcome arrives
// through `_on_connected` or `_on_lost`, which may already have run by the time this returns.
Error LiveKitTransport::join(const Json& config) {
    if (_state != TransportState::DISCONNECTED) return Error::BUSY;
    if (!config.is_object() || json_string(config, "type") != "livekit") return Error::INVALID_PARAMETER;
    if (!plugin_loaded()) {
        log_error(CLS, strf("LiveKit plug-in extension not loaded (class %s missing)", EXTENSION_ROOM_CLASS));
        return Error::UNAVAILABLE;
    }
    _config = config;
    _self_id = json_string(config, "self_id");
    _cause.clear();
    _publishing = false;
    _state = TransportState::CONNECTING;

    _room = LiveKitRoom::create();
    LiveKitRoom& room = *_room;
    // The connections are kept because clearing the list is what cuts the handlers off from the
    // room; `_drop_room` and the destructor rely on that, as the lambdas capture `this`.
    _room_connections.push_back(room.connected.connect([this] { _on_connected(); }));
    _room_connections.push_back(room.disconnected.connect([this] { _on_lost(false, ""); }));
    _room_connections.push_back(
        room.connection_failed.connect([this](const std::string& error) { _on_lost(true, error); }));
    _room_connections.push_back(room.reconnecting.connect([this] {
        log_info("LiveKit: reconnecting...");
        _set_link_stalled(true);
    }));
    _room_connections.push_back(
        room.link_stalled.connect([this](bool stalled) { _set_link_stalled(stalled); }));
    _room_connections.push_back(room.reconnected.connect([this] { _on_reconnected(); }));
    _room_connections.push_back(
        room.participant_connected.connect([this](const RemotePtr& p) { _register_participant(p); }));
    _room_connections.push_back(room.participant_disconnected.connect(
        [this](const RemotePtr& p) { _on_participant_disconnected(p); }));
    _room_connections.push_back(
        room.track_subscribed.connect([this](const TrackPtr& t, const PublicationPtr&, const RemotePtr& p) {
            _on_track_subscribed(t, p);
        }));
    _room_connections.push_back(
        room.track_unsubscribed.connect([this](const TrackPtr& t, const PublicationPtr&, const RemotePtr& p) {
            _on_track_unsubscribed(t, p);
        }));
    _room_connections.push_back(
        room.data_received.connect([this](const std::string& bytes, const RemotePtr& p, int,
                                          const std::string&) { _on_data(bytes, p); }));
    room.set_auto_poll(true);

    LiveKitRoom::ConnectOptions options;
    options.auto_subscribe = true;
    options.auto_reconnect = true;
    options.connect_timeout = CONNECT_TIMEOUT_S;
    // A negative count means that no policy was set, and the room's own defaults stay in force.
    if (_reconnect_attempts >= 0) {
        options.reconnect_attempts = _reconnect_attempts;
        options.reconnect_delay_s = _reconnect_delay_s;
    }
    if (_keepalive) options.keepalive = *_keepalive;
    options.udp = _udp;
    _link_stalled = false;
    // Keep the room alive across the call: a synchronous failure event drops it.
    std::shared_ptr<LiveKitRoom> keep = _room;
    if (!keep->connect_to_room(json_string(config, "url"), json_string(config, "token"), options)) {
        // If the room is still ours, no failure event was handled and the cleanup happens here,
        // with the return value as the only report. Otherwise `_on_lost` has already dropped the
        // room and emitted `transport_disconnected`.
        if (_room == keep) {
            _state = TransportState::DISCONNECTED;
            _drop_room();
        }
        return Error::CANT_CONNECT;
    }
    return Error::OK;
}

// LEAVING comes first so that `_on_lost` ignores the room's own `disconnected` event. Peers are
// released while the table still holds their players, and they go without a `peer_media_lost`
// each. The signal comes last, in state DISCONNECTED, so a receiver can call `join` right away.
void LiveKitTransport::leave(DisconnectReason reason) {
    if (_state == TransportState::DISCONNECTED || _state == TransportState::LEAVING) return;
    _state = TransportState::LEAVING;
    _release_all_peer_audio();
    _teardown_mic();
    _local.reset();
    if (std::shared_ptr<LiveKitRoom> room = _room)
        room->disconnect_from_room();  // its `disconnected` is ignored
    _peers.clear();
    _drop_room();
    _publishing = false;
    _state = TransportState::DISCONNECTED;
    transport_disconnected.emit(reason);
}

// Opens the gate for data and microphone alike; a microphone choice made earlier by
// `set_mic_enabled` takes effect here.
void LiveKitTransport::start_publishing() {
    if (_state != TransportState::CONNECTED || _publishing) return;
    _publishing = true;
    if (_mic_enabled) _publish_mic(true);
}

// Without publishing the pose is dropped silently, neither queued nor reported.
void LiveKitTransport::send_pose(const std::string& data) {
    if (!_publishing) return;
    _send(frame_packet(Channel::POSE, data), false, BROADCAST);
}

void LiveKitTransport::send_data(Channel channel, const std::string& data, const std::string& to_peer) {
    assert((channel == Channel::EPHEMERAL || channel == Channel::BULK) &&
           "POSE is send_pose(); AUDIO is native tracks in LiveKit mode");
    if (!_publishing) return;
    _send(frame_packet(channel, data), channel_is_reliable(channel), to_peer);
}

// The wish is remembered in any state and carried out now only if publishing has begun.
void LiveKitTransport::set_mic_enabled(bool enabled) {
    _mic_enabled = enabled;
    if (_publishing) _publish_mic(enabled);
}

// Works before the peer's track has arrived: the player is stored and wired once there is
// something to play. The pointer is borrowed and used on later updates, so the player must live
// until `detach_peer_audio` or the end of the peer's entry.
Error LiveKitTransport::attach_peer_audio(const std::string& peer_id, AudioPlayer* player) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return Error::DOES_NOT_EXIST;
    it->second.audio_player = player;
    if (player) {
        std::string bus = peer_bus_name(peer_id);
        _mixer.add_bus(bus);
        player->set_bus(bus);
    }
    _wire_peer_audio(peer_id);
    return Error::OK;
}

// Closes the stream before letting go of the player, but keeps the peer's track and participant
// handles, so a later attach can wire the voice again. The bus is removed even if the peer is no
// longer in the table.
void LiveKitTransport::detach_peer_audio(const std::string& peer_id) {
    auto it = _peers.find(peer_id);
    if (it != _peers.end() && it->second.audio_player) {
        Peer& peer = it->second;
        _close_peer_stream(peer);
        peer.audio_player->set_bus(MASTER_BUS);
        peer.audio_player = nullptr;
    }
    std::string bus = peer_bus_name(peer_id);
    if (_mixer.find_bus(bus) >= 0) _mixer.remove_bus(bus);
}

void LiveKitTransport::set_peer_volume(const std::string& peer_id, float linear) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end() || !it->second.audio_player) return;
    // The floor keeps a volume of 0 finite in decibels: 0.0001 is -80 dB.
    it->second.audio_player->set_volume_db(linear_to_db(std::max(linear, MIN_PEER_GAIN)));
}

// Takes the louder of the two channels: peaks of -20 and -6 dB give about 0.5. Without a bus the
// level is 0.
float LiveKitTransport::get_peer_audio_level(const std::string& peer_id) const {
    std::string bus = peer_bus_name(peer_id);
    if (_mixer.find_bus(bus) < 0) return 0.0f;
    float db = std::max(_mixer.bus_peak_db(bus, 0), _mixer.bus_peak_db(bus, 1));
    return db_to_linear(db);
}

// No value means that no voice stream is open, which differs from an open stream with a silent
// mouth. The weights come from the sound that passes the tap in `_pump_voices`.
std::optional<std::array<float, 5>> LiveKitTransport::get_peer_visemes(const std::string& peer_id) const {
    auto it = _peers.find(peer_id);
    if (it == _peers.end() || !it->second.lk_stream) return std::nullopt;
    return it->second.visemes.weights();
}

std::vector<std::string> LiveKitTransport::get_connected_peers() const {
    std::vector<std::string> out;
    for (const auto& [id, peer] : _peers)
        if (peer.media_ready) out.push_back(id);
    return out;
}

void LiveKitTransport::update(double delta_s) {
    std::weak_ptr<void> alive = _life.token();
    // The microphone goes to the source before the room polls, so this frame's samples leave in
    // this frame's poll rather than a frame later.
    const bool connected = _state == TransportState::CONNECTED;
    if (connected) {
        ++_window_frames;
        _pump_mic();
    }
    if (std::shared_ptr<LiveKitRoom> room = _room) {
        if (room->get_auto_poll()) room->poll();
    }
    if (alive.expired()) return;  // an event handler freed this transport
    // The state is read again because the poll may have connected or lost the room since
    // `connected` was taken.
    if (_state == TransportState::CONNECTED) {
        _pump_voices(delta_s);
        _emit_stats_if_due();
    }
}

// --- room events ---

void LiveKitTransport::_on_connected() {
    // Drops an event that comes after a leave or a loss has already ended the attempt.
    if (_state != TransportState::CONNECTING || !_room) return;
    _local = _room->get_local_participant();
    _state = TransportState::CONNECTED;
    // Publishing begins before the signal, so a receiver of `transport_connected` can send at
    // once. With "publish" false in the config, sending waits for a call of `start_publishing`.
    if (json_bool(_config, "publish", true)) start_publishing();
    std::weak_ptr<void> alive = _life.token();
    transport_connected.emit();
    if (alive.expired() || _state != TransportState::CONNECTED || !_room) return;
    // Takes in the participants the room already knows. Registering one can emit a signal, hence
    // the check after each.
    for (const auto& [identity, participant] : _room->get_remote_participants()) {
        _register_participant(participant);
        if (alive.expired() || _state != TransportState::CONNECTED || !_room) return;
    }
}

void LiveKitTransport::_on_lost(bool failed, const std::string& error) {
    if (failed) log_warning(CLS, strf("LiveKit connection_failed: %s", error.c_str()));
    // While leaving or already disconnected the event is ignored, so one loss is reported once.
    if (_state != TransportState::CONNECTING && _state != TransportState::CONNECTED) return;
    const bool was_connected = _state == TransportState::CONNECTED;
    // The event's own text wins; otherwise the room is asked for its last error, which has to
    // happen before `_drop_room` lets go of it.
    _cause = !error.empty() ? error : _room ? _room->get_last_error() : std::string();
    _state = TransportState::DISCONNECTED;
    _publishing = false;
    _local.reset();
    _teardown_mic();
    _drop_room();
    // Comes after the cleanup, with the state already DISCONNECTED, so a receiver may start a new
    // `join`. The reason tells a connection that broke from one that never came about.
    transport_disconnected.emit(was_connected ? DisconnectReason::NETWORK_LOST : DisconnectReason::ERROR);
}

// Both `reconnecting` and the room's `link_stalled` end up here, so a repeated value is swallowed
// and receivers see changes only.
void LiveKitTransport::_set_link_stalled(bool stalled) {
    if (_link_stalled == stalled || _state != TransportState::CONNECTED) return;
    _link_stalled = stalled;
    link_stalled.emit(stalled);
}

void LiveKitTransport::_on_reconnected() {
    if (!_room) return;
    std::weak_ptr<void> alive = _life.token();
    _set_link_stalled(false);
    if (alive.expired() || !_room) return;
    // Lets go of every handle from before the reconnect; registering the room's current
    // participants below supplies new ones. The entries and their players stay, so known peers are
    // rewired without a second `peer_media_ready`.
    for (auto& [id, peer] : _peers) {
        _close_peer_stream(peer);
        peer.lk_participant.reset();
        peer.lk_track.reset();
    }
    for (const auto& [identity, participant] : _room->get_remote_participants()) {
        _register_participant(participant);
        if (alive.expired() || !_room) return;
    }
    // Brings the microphone in line with the current wish, since a change made while the room was
    // not connected had no effect on the track.
    if (_publishing) _publish_mic(_mic_enabled);
}

void LiveKitTransport::_on_participant_disconnected(const RemotePtr& participant) {
    if (!participant) return;
    std::string identity = participant->get_identity();
    if (_peers.find(identity) == _peers.end()) return;
    // Has to come before the erase: detaching finds the player through the peer's entry. The
    // signal follows last, when the peer is gone from the table.
    detach_peer_audio(identity);
    _peers.erase(identity);
    peer_media_lost.emit(identity);
}

void LiveKitTransport::_on_track_subscribed(const TrackPtr& track, const RemotePtr& participant) {
    if (!track || !participant) return;
    const std::string identity = participant->get_identity();
    if (_verbose)
        log_info(strf("[lk] track_subscribed kind=%d muted=%s from %s", track->get_kind(),
                      track->get_muted() ? "true" : "false", identity.c_str()));
    if (track->get_kind() != LiveKitTrack::KIND_AUDIO) return;
    // A track can be announced before its participant; registering here makes sure there is an
    // entry to hold it.
    if (_peers.find(identity) == _peers.end()) _register_participant(participant);
    auto it = _peers.find(identity);
    if (it == _peers.end()) return;
    // An open stream, perhaps one made from the participant, would make `_wire_peer_audio` return
    // early and the new track would go unheard.
    _close_peer_stream(it->second);
    it->second.lk_track = track;
    _wire_peer_audio(identity);
}

void LiveKitTransport::_on_track_unsubscribed(const TrackPtr& track, const RemotePtr& participant) {
    if (!track || !participant || track->get_kind() != LiveKitTrack::KIND_AUDIO) return;
    auto it = _peers.find(participant->get_identity());
    if (it == _peers.end()) return;
    // The player stays attached, so the next subscribed track is wired without another attach.
    _close_peer_stream(it->second);
    it->second.lk_track.reset();
}

void LiveKitTransport::_on_data(const std::string& bytes, const RemotePtr& participant) {
    if (!participant) return;
    const std::string& sender = participant->get_identity();
    // Data from a sender without an entry is dropped, so receivers get no packets from a peer that
    // was not announced to them.
    if (_peers.find(sender) == _peers.end()) return;
    _receive_framed(sender, bytes);
}

// --- peers ---

void LiveKitTransport::_register_participant(const RemotePtr& participant) {
    if (!participant) return;
    const std::string identity = participant->get_identity();
    if (identity == _self_id) return;
    // May be called repeatedly for one participant: the entry is created and announced the first
    // time, later calls just refresh the handle and try the wiring again.
    if (_peers.find(identity) == _peers.end()) {
        _peers.emplace(identity, Peer{});
        peer_media_ready.emit(identity);
    }
    // The handlers may have changed the table (a leave, a detach): look the peer up again.
    auto it = _peers.find(identity);
    if (it == _peers.end()) return;
    it->second.lk_participant = participant;
    _wire_peer_audio(identity);
}

// Needs a player and a source of sound, which may turn up in either order. Attaching, registering
// and subscribing all call this, and whichever completes the pair opens the stream; with one
// already open it does nothing.
void LiveKitTransport::_wire_peer_audio(const std::string& peer_id) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return;
    Peer& peer = it->second;
    if (!peer.audio_player || peer.lk_stream) return;
    std::shared_ptr<LiveKitAudioStream> stream;
    // A subscribed track is used directly; without one the participant is asked for its
    // microphone, which may not give a stream yet.
    if (peer.lk_track)
        stream = LiveKitAudioStream::from_track(peer.lk_track);
    else if (peer.lk_participant)
        stream = LiveKitAudioStream::from_participant(peer.lk_participant, LiveKitTrack::SOURCE_MICROPHONE);
    if (!stream) {
        if (_verbose)
            log_info(
                strf("[lk] audio for %s not wired yet (no stream; waiting for subscribe)", peer_id.c_str()));
        return;
    }
    AudioPlayer& player = *peer.audio_player;
    // The buffer runs at the stream's own sample rate and is PEER_BUFFER_S long.
    player.set_stream(std::make_shared<AudioStreamGenerator>(stream->get_sample_rate(), PEER_BUFFER_S));
    player.play();
    peer.lk_stream = stream;
    peer.lk_playback = player.generator_playback();
    peer.draining = false;
    // Starts without jitter history and with the fill at its nominal target, so what was measured
    // on an earlier stream does not steer this one.
    peer.jitter.clear();
    peer.target = LK_BUF_TARGET;
    peer.arrival_fill = LK_BUF_TARGET;
    peer.delay = _voice_delay_s ? std::make_shared<VoiceDelayLine>(_voice_delay_s) : nullptr;
    if (_verbose)
        log_info(strf("[lk] wired audio for %s: rate=%d ch=%d playing=%s", peer_id.c_str(),
                      stream->get_sample_rate(), stream->get_num_channels(),
                      player.is_playing() ? "true" : "false"));
}

// Does nothing for a peer without a stream. The player, track and participant stay in the entry,
// which is what makes rewiring possible.
void LiveKitTransport::_close_peer_stream(Peer& peer) {
    if (peer.lk_stream) peer.lk_stream->close();
    peer.lk_stream.reset();
    peer.lk_playback.reset();
    peer.delay.reset();
}

void LiveKitTransport::_release_all_peer_audio() {
    std::vector<std::string> ids;
    for (const auto& [id, peer] : _peers) ids.push_back(id);
    for (const std::string& id : ids) detach_peer_audio(id);
    // Detaching closes a stream only where a player is attached; this closes whatever else is
    // open.
    for (auto& [id, peer] : _peers) _close_peer_stream(peer);
}

// --- microphone ---

void LiveKitTransport::_publish_mic(bool enabled) {
    // Outside a connected room nothing happens; `_on_reconnected` repeats the call. Turning the
    // microphone off mutes the track but keeps it published, so turning it on again is just an
    // unmute. The capture, source and track are built on the first enable.
    if (!_room_connected()) return;
    if (!enabled) {
        if (_mic_track) _mic_track->mute();
        return;
    }
    if (_mic_track) {
        _mic_track->unmute();
        return;
    }
    if (!_local) {
        log_error(CLS, "LiveKit: cannot publish mic before room connect");
        return;
    }
    if (!_audio_input_enabled) {
        log_error(
            CLS, "LiveKit: microphone capture needs audio input enabled in the application's audio settings");
        return;
    }
    if (!_setup_mic_capture()) return;
    // Throws away what was captured before the track existed, so old sound is not the first thing
    // sent.
    _mic_capture->clear_buffer();
    _mic_source = LiveKitAudioSource::create(_mixer.mix_rate(), 1, 1000);
    _mic_track = LiveKitLocalAudioTrack::create("microphone", _mic_source);
    LiveKitLocalParticipant::PublishOptions options;
    options.source = LiveKitTrack::SOURCE_MICROPHONE;
    options.dtx = false;
    Error e = _local->publish_track(_mic_track, options);
    if (e != Error::OK) log_warning(CLS, strf("LiveKit: publish_track failed: %s", error_text(e)));
}

// The microphone plays into a muted bus of its own and the capture effect there hands the samples
// to `_pump_mic`. This is built once and kept until `_teardown_mic`; on failure `_mic_capture`
// stays null, so the next enable tries again.
bool LiveKitTransport::_setup_mic_capture() {
    if (_mic_capture) return true;
    _mixer.add_bus(MIC_BUS_NAME);
    _mixer.set_bus_mute(MIC_BUS_NAME, true);  // nobody hears themself
    _mic_capture = _mixer.add_capture(MIC_BUS_NAME);
    if (!_mic_capture) {
        log_error(CLS, "LiveKit: cannot put a capture effect on the microphone bus");
        return false;
    }
    _mic_player = _mixer.create_player();
    _mic_player->set_stream(_mixer.microphone_stream());
    _mic_player->set_bus(MIC_BUS_NAME);
    _mic_player->play();
    return true;
}

void LiveKitTransport::_teardown_mic() {
    _mic_track.reset();
    _mic_source.reset();
    _mic_player.reset();
    // A capture stands for a finished setup, so a second teardown, or one without a microphone,
    // leaves the mixer's buses alone.
    if (_mic_capture) {
        _mic_capture.reset();
        _mixer.remove_capture(MIC_BUS_NAME);
        _mixer.remove_bus(MIC_BUS_NAME);
    }
}

// --- sending ---

bool LiveKitTransport::is_media_over_udp() const {
    return _room && _room->is_media_over_udp();
}

bool LiveKitTransport::_room_connected() const {
    return _room && _room->get_connection_state() == LiveKitRoom::STATE_CONNECTED;
}

void LiveKitTransport::_send(const std::string& framed, bool reliable, const std::string& to_peer) {
    // During a reconnect packets are dropped here, reliable ones included, and the caller is not
    // told.
    if (!_local || !_room_connected()) return;
    std::vector<std::string> destinations;
    // An empty destination list addresses everyone in the room.
    if (to_peer != BROADCAST) destinations.push_back(to_peer);
    _local->publish_data(framed, reliable, destinations, "");
}

void LiveKitTransport::_drop_room() {
    // Our handlers may be running inside the room's own emission: disconnecting is safe there,
    // and whoever polls the room holds its own reference until the poll returns.
    _room_connections.clear();
    _room.reset();
}

// --- per-frame pump ---

void LiveKitTransport::_pump_voices(double delta_s) {
    const double now_s = arrival_now_s();
    // What the device takes from a buffer before the next pump: a buffer holding less than that,
    // with the packet due not here, would run dry.
    const double until_next_pump_s = std::clamp(delta_s, MIN_PUMP_PERIOD_S, MAX_PUMP_PERIOD_S);
    for (auto& [id, peer] : _peers) {
        if (!peer.lk_stream || !peer.lk_playback) continue;
        AudioGeneratorPlayback& gen = *peer.lk_playback;
        peer.fill = VoiceJitterServo::fill(gen.frames_available(), gen.buffer_length_s(), gen.mix_rate());
        peer.target = peer.jitter.target_fill(gen.buffer_length_s());
        // The previous answer goes in as well, so the decision can differ between starting to
        // drain and going on with it.
        peer.draining = VoiceJitterServo::draining(peer.draining, peer.fill, peer.target);
        VisemeTap heard(gen, peer.visemes, peer.lk_stream->get_sample_rate());
        // While a buffer drains, the stream is still read but its frames go to the discard sink:
        // the peer's buffer gets nothing new and plays down, and the visemes do not follow sound
        // nobody hears.
        AudioPushTarget& sink = peer.draining ? static_cast<AudioPushTarget&>(*_discard_sink()) : heard;
        int frames = 0;
        const int64_t concealed_before = peer.lk_stream->concealed_frames();
        // With a delay set for testing, packets pass through the line first and just those due by
        // now reach the sink. The lateness and concealment steps below are skipped then, since the
        // stream knows nothing of the added delay.
        if (peer.delay) {
            peer.delay->set_now(now_s);
            peer.lk_stream->poll(*peer.delay);
            frames = peer.delay->release(sink, now_s);
        } else {
            frames = peer.lk_stream->poll(sink);
        }
        if (frames > 0) {
            // The fill just before a packet lands is the buffer's low point: what the servo steers,
            // whatever the phase of the frame loop against the packets and the device.
            peer.arrival_fill = peer.fill;
            // The concealed count is a running total, so the difference across the poll is the
            // part of these frames that was made up.
            peer.jitter.add(now_s, frames, peer.lk_stream->get_sample_rate(),
                            static_cast<int>(peer.lk_stream->concealed_frames() - concealed_before));
        }
        if (!peer.delay) peer.jitter.add_late(now_s, peer.lk_stream->late_frames_behind());
        if (!peer.draining && !peer.delay) {
            const double capacity = gen.buffer_length_s() * gen.mix_rate();
            const double buffered = capacity - gen.frames_available();
            // At 48000 Hz with 0.02 s until the next pump the device takes 960 frames; with 400
            // buffered it would run dry, so the stream makes up sound to bridge the gap. The
            // jitter measurement is told how many frames were invented.
            if (buffered < until_next_pump_s * gen.mix_rate()) {
                const int made_up = peer.lk_stream->conceal_next(heard);
                peer.jitter.skip(made_up);
                frames += made_up;
            }
        }
        if (peer.draining) peer.frames_dropped += frames;
        peer.frames_in += frames;
        // Set on each pump, also without a new packet, from the fill at the last arrival rather
        // than the current one.
        if (peer.audio_player)
            peer.audio_player->set_pitch_scale(
                static_cast<float>(VoiceJitterServo::playback_rate(peer.arrival_fill, peer.target)));
    }
}

void LiveKitTransport::_pump_mic() {
    // Decays before the early returns, so the level also sinks while muted: a peak of 1.0 is at
    // about 0.44 after five updates. The speed follows the frame rate.
    _mic_level *= MIC_LEVEL_DECAY;
    if (!_mic_capture || !_mic_source || !_publishing || !_mic_enabled) return;
    const int n = _mic_capture->frames_available();
    if (n <= 0) return;
    // A source that falls behind would add lasting delay, so the captured frames are taken out and
    // thrown away until its queue is short again.
    if (_mic_source->get_queued_duration() > LK_SRC_QUEUE_MAX_S) {
        _mic_capture->get_buffer(nullptr, n);
        _mic_dropped_total += n;
        return;
    }
    _mic_stereo.resize(static_cast<size_t>(n) * 2);
    _mic_mono.resize(static_cast<size_t>(n));
    const int got = _mic_capture->get_buffer(_mic_stereo.data(), n);
    for (int i = 0; i < got; ++i) {
        // Averages the interleaved pair: 0.6 left and 0.2 right give 0.4.
        float m =
            (_mic_stereo[2 * static_cast<size_t>(i)] + _mic_stereo[2 * static_cast<size_t>(i) + 1]) * 0.5f;
        _mic_mono[static_cast<size_t>(i)] = m;
        _mic_level = std::max(_mic_level, std::abs(m));
    }
    _mic_source->capture_frame(_mic_mono.data(), _mixer.mix_rate(), 1, got);
    _mic_frames_window += got;
}

// One nearly silent player for all draining peers, made on first use. It keeps playing, so its
// buffer empties by itself. The transport owns it; callers must not keep the pointer.
AudioGeneratorPlayback* LiveKitTransport::_discard_sink() {
    if (!_discard_playback) {
        _discard_player = _mixer.create_player();
        _discard_player->set_stream(
            std::make_shared<AudioStreamGenerator>(DISCARD_SINK_RATE, DISCARD_SINK_S));
        _discard_player->set_volume_db(DISCARD_SINK_DB);
        _discard_player->play();
        _discard_playback = _discard_player->generator_playback();
    }
    return _discard_playback.get();
}

void LiveKitTransport::_emit_stats_if_due() {
    const int64_t now = _now_ms();
    // A negative start means that no window is open: the first call just opens one and reports
    // nothing.
    if (_window_start_ms < 0) {
        _window_start_ms = now;
        _window_frames = 0;
        return;
    }
    const int64_t window_ms = now - _window_start_ms;
    if (window_ms < LK_STATS_WINDOW_MS) return;

    Json stats = Json::object();
    // Counts are scaled by the real length of the window, in whole numbers: 150 frames in 2500 ms
    // give 60.
    stats["fps"] = _window_frames * 1000 / window_ms;
    stats["mic_hz"] = _mic_frames_window * 1000 / window_ms;
    stats["mic_discarded"] = _mic_capture ? _mic_capture->discarded_frames() : 0;
    stats["src_queue_s"] = _mic_source ? round_to(_mic_source->get_queued_duration(), 0.01) : 0.0;
    // A total that is not reset with the window, unlike the peers' "dropped" below.
    stats["src_dropped"] = _mic_dropped_total;
    Json peers = Json::object();
    for (auto& [id, peer] : _peers) {
        Json p = Json::object();
        // Includes frames that were discarded or made up, so it is not the rate at which sound was
        // heard.
        p["in_hz"] = peer.frames_in * 1000 / window_ms;
        p["dropped"] = peer.frames_dropped;
        if (peer.audio_player) p["pitch"] = round_to(peer.audio_player->pitch_scale(), 0.0001);
        if (peer.lk_stream && peer.lk_playback) {
            p["underruns"] = peer.lk_playback->underruns();
            p["buffer_fill"] = round_to(peer.fill, 0.01);
            p["buffer_target"] = round_to(peer.target, 0.01);
            p["jitter_ms"] = round_to(peer.jitter.jitter_s() * 1000.0, 0.1);
        }
        peers[id] = std::move(p);
        peer.frames_in = 0;
        peer.frames_dropped = 0;
    }
    stats["peers"] = std::move(peers);
    // The next window starts now, so a late report shifts the ones after it instead of being
    // caught up. The signal goes out last, when the counters are already reset.
    _window_start_ms = now;
    _window_frames = 0;
    _mic_frames_window = 0;
    transport_stats.emit(stats);
}

}  // namespace vq
