/*
 * Joins a room by holding a direct WebRTC connection to each peer, with pose, voice and data on
 * four channels. Joining opens the connections; their descriptions and candidates go out through
 * signaling_out, and the other end's come in through handle_signaling. The per-frame update does
 * the rest in a fixed order: send microphone audio, poll the connections for events, restart those
 * that are due, then feed received voice to the attached players. The peer table and _state tie
 * these steps together, and a signal handler may change either or destroy the object, so the frame
 * loop checks both again after emissions.
 */
#include "transport/mesh_transport.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_generator.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

constexpr const char* CLS = "MeshTransport";
constexpr float MIC_LEVEL_DECAY = 0.85f;
constexpr float MIN_PEER_GAIN = 0.0001f;
constexpr int DISCARD_SINK_RATE = 48000;
constexpr float DISCARD_SINK_S = 1.0f;
constexpr float DISCARD_SINK_DB = -80.0f;

// The default for _now_s. Start and retry times are only compared with later readings of the same
// clock, so its zero point does not matter, and a steady clock keeps wall-clock changes from
// triggering or delaying a retry.
double steady_now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int channel_id(Channel c) {
    switch (c) {
        case Channel::POSE:
            return MeshTransport::POSE_CHANNEL_ID;
        case Channel::AUDIO:
            return MeshTransport::AUDIO_CHANNEL_ID;
        case Channel::EPHEMERAL:
            return MeshTransport::EPHEMERAL_CHANNEL_ID;
        case Channel::BULK:
            return MeshTransport::BULK_CHANNEL_ID;
    }
    return -1;
}

// Used both to open the channels and, in _check_ready, to decide when a peer is ready, so a
// channel added here is also one that every peer must open before it counts as ready.
std::vector<WebRtcPeer::ChannelSpec> channel_specs() {
    return {{"pose", MeshTransport::POSE_CHANNEL_ID, false, 0},
            {"audio", MeshTransport::AUDIO_CHANNEL_ID, false, 0},
            {"ephemeral", MeshTransport::EPHEMERAL_CHANNEL_ID, false, 0},
            {"bulk", MeshTransport::BULK_CHANNEL_ID, true, -1}};
}

// The browser's RTCIceServer records: {"urls": text or list, "username", "credential"}; a bare
// text is one URL.
std::vector<WebRtcPeer::IceServer> ice_servers_from(const Json& list) {
    std::vector<WebRtcPeer::IceServer> out;
    if (!list.is_array()) return out;
    for (const Json& entry : list) {
        WebRtcPeer::IceServer server;
        // A bare text entry is its own URL value, so the pointer starts at the entry and moves
        // only for records. A record with two texts in "urls" gives one server with two URLs; an
        // entry that yields no text is left out.
        const Json* urls = &entry;
        if (entry.is_object()) {
            auto it = entry.find("urls");
            if (it == entry.end()) it = entry.find("url");
            if (it == entry.end()) continue;
            urls = &*it;
            server.username = json_string(entry, "username");
            server.credential = json_string(entry, "credential");
        }
        if (urls->is_string()) server.urls.push_back(urls->get<std::string>());
        if (urls->is_array())
            for (const Json& u : *urls)
                if (u.is_string()) server.urls.push_back(u.get<std::string>());
        if (!server.urls.empty()) out.push_back(std::move(server));
    }
    return out;
}

}  // namespace

MeshTransport::MeshTransport(AudioMixer& mixer, bool audio_input_enabled)
    : _mixer(mixer), _audio_input_enabled(audio_input_enabled), _now_s(steady_now_s) {}

MeshTransport::~MeshTransport() {
    // Going away without a leave: close quietly. The attached players are not touched: their
    // owners may already have freed them.
    for (auto& [id, peer] : _peers) _close_connection(*peer);
    _peers.clear();
    // Removes the microphone bus through the mixer reference, so the mixer must still exist here.
    _teardown_mic();
    _discard_player.reset();
}

std::string MeshTransport::peer_bus_name(const std::string& peer_id) {
    return PEER_BUS_PREFIX + utf8_prefix(peer_id, 8);
}

// Null for an unknown id. The pointer stays good until that peer is erased, which a signal handler
// may cause, so it must not be kept across an emission.
MeshTransport::Peer* MeshTransport::_find(const std::string& peer_id) {
    auto it = _peers.find(peer_id);
    return it == _peers.end() ? nullptr : it->second.get();
}

// ---- joining and leaving ----

Error MeshTransport::join(const Json& config) {
    if (_state != TransportState::DISCONNECTED) return Error::BUSY;
    // The own id may not be empty because comparing it with each peer's id decides who makes the
    // offer. A refusal here leaves the state DISCONNECTED, so join can simply be called again.
    if (!config.is_object() || json_string(config, "type") != "mesh" ||
        json_string(config, "self_id").empty())
        return Error::INVALID_PARAMETER;
    webrtc_warm_up();
    if (!webrtc_available()) {
        log_error(CLS,
                  "mesh rooms need GStreamer's WebRTC elements (webrtcbin, nice, dtls, sctp), which are "
                  "not installed");
        return Error::UNAVAILABLE;
    }
    _self_id = json_string(config, "self_id");
    _rtc_config.ice_servers =
        ice_servers_from(config.contains("ice_servers") ? config["ice_servers"] : Json());
    // Must come before the peers are added: add_expected_peer ignores calls unless the state is
    // CONNECTING or CONNECTED.
    _state = TransportState::CONNECTING;
    if (config.contains("peers") && config["peers"].is_array())
        for (const Json& entry : config["peers"]) {
            std::string id = json_string(entry, "id");
            if (!id.empty()) add_expected_peer(id, entry);
        }
    if (_mic_enabled && _audio_input_enabled) _setup_mic_capture();
    // With nobody to wait for, the room counts as connected at once. Otherwise the state stays
    // CONNECTING until _check_ready finds the first ready peer.
    if (_peers.empty() && _state == TransportState::CONNECTING) {
        _state = TransportState::CONNECTED;
        transport_connected.emit();
    }
    return Error::OK;
}

void MeshTransport::leave(DisconnectReason reason) {
    if (_state == TransportState::DISCONNECTED) return;
    _state = TransportState::LEAVING;
    // Stays false after leaving, so a later join does not capture the microphone until
    // set_mic_enabled(true) is called.
    _mic_enabled = false;
    _teardown_mic();
    std::vector<std::string> ids;
    for (auto& [id, peer] : _peers) ids.push_back(id);
    for (const std::string& id : ids) detach_peer_audio(id);
    for (auto& [id, peer] : _peers) _close_connection(*peer);
    _peers.clear();
    _state = TransportState::DISCONNECTED;
    // Comes last, when the table is empty and the state settled, so a handler may join again or
    // free this object. The peers get no peer_media_lost of their own; this one signal stands for
    // them.
    transport_disconnected.emit(reason);
}

// ---- peers ----

void MeshTransport::add_expected_peer(const std::string& peer_id, const Json&) {
    if (peer_id.empty() || peer_id == _self_id || _peers.count(peer_id)) return;
    if (_state != TransportState::CONNECTING && _state != TransportState::CONNECTED) return;
    auto peer = std::make_unique<Peer>();
    // Both ends compare the same two ids and get opposite answers, so exactly one offers. With ids
    // "a" and "b", "a" < "b" makes "a" the offerer and "b" waits for the offer.
    peer->offerer = _self_id < peer_id;
    // Taken before the pointer moves into the table; the Peer itself stays at the same address.
    Peer& p = *peer;
    _peers.emplace(peer_id, std::move(peer));
    _open_connection(peer_id, p);
}

// Starts one attempt and resets what belongs to an attempt: start time, pending retry, candidate
// count and ICE progress. Complaints and told_unreachable are left alone, so repeated attempts do
// not repeat the same reports.
bool MeshTransport::_open_connection(const std::string& peer_id, Peer& peer) {
    std::string error;
    peer.connection = WebRtcPeer::create(_rtc_config, error);
    peer.attempt_started_s = _now_s();
    peer.retry_at_s = -1.0;
    peer.remote_candidates = 0;
    peer.ice_connected = false;
    // The peer stays in the table without a connection. An offering end tries again once update
    // finds the attempt overdue; an answering end tries again when an offer arrives.
    if (!peer.connection) {
        log_warning(CLS, strf("no connection to %s: %s", peer_id.c_str(), error.c_str()));
        return false;
    }
    for (const auto& spec : channel_specs()) peer.connection->add_channel(spec);
    // Follows the channels so that the offer covers them. The finished text comes back later as a
    // LOCAL_DESCRIPTION event in _poll_peer, which sends it out.
    if (peer.offerer) peer.connection->create_offer();
    return true;
}

void MeshTransport::_close_connection(Peer& peer) {
    if (peer.connection) peer.connection->close();
    peer.connection.reset();
}

void MeshTransport::remove_peer(const std::string& peer_id) {
    Peer* peer = _find(peer_id);
    if (!peer) return;
    // Read before the peer is erased, so that peer_media_lost goes out only for a peer that was
    // ready.
    const bool was_ready = peer->media_ready;
    detach_peer_audio(peer_id);
    _close_connection(*peer);
    _peers.erase(peer_id);
    if (was_ready) peer_media_lost.emit(peer_id);
}

// A connection made anew: the other end restarted, or ours broke. A ready peer is lost until its
// channels open again.
void MeshTransport::_restart_connection(const std::string& peer_id, bool lost) {
    Peer* peer = _find(peer_id);
    if (!peer) return;
    const bool was_ready = peer->media_ready;
    peer->media_ready = false;
    // Voice still queued from the old connection is dropped. The attached player and its playback
    // stay, so voice resumes on the new connection without another attach_peer_audio.
    peer->voice.clear();
    _close_connection(*peer);
    _open_connection(peer_id, *peer);
    if (was_ready && lost) {
        log_info(strf("[mesh] connection to %s lost; connecting again", utf8_prefix(peer_id, 8).c_str()));
        peer_media_lost.emit(peer_id);
    }
}

void MeshTransport::_complain(Peer& peer, const std::string& what, const std::string& line) {
    // One line per kind of trouble and peer: a flood of bad input does not flood the log.
    if (!peer.complaints.insert(what).second) return;
    log_warning(CLS, line);
}

void MeshTransport::handle_signaling(const std::string& from_peer, const Json& payload) {
    Peer* peer = _find(from_peer);
    if (!peer) {
        log_warning(CLS, strf("Signaling from unknown peer %s dropped", from_peer.c_str()));
        return;
    }
    const std::string kind = json_string(payload, "kind");
    if (kind == "sdp") {
        const std::string type = json_string(payload, "type");
        const std::string sdp = json_string(payload, "sdp");
        if (type == "offer") {
            // Offers are taken only by the answering end and answers only by the offering end, so
            // two crossing offers cannot meet.
            if (peer->offerer) {
                _complain(*peer, "offer",
                          strf("Offer from %s dropped: this end makes the offers", from_peer.c_str()));
                return;
            }
            // A second offer: the other end made its connection anew (it restarted, or its
            // connection broke); so does this one.
            if (!peer->connection || peer->connection->has_remote_description()) {
                _restart_connection(from_peer, true);
                peer = _find(from_peer);
                if (!peer) return;
            }
        } else if (type == "answer" && !peer->offerer) {
            _complain(*peer, "answer",
                      strf("Answer from %s dropped: this end made no offer", from_peer.c_str()));
            return;
        }
        if (!peer->connection) return;
        if (peer->connection->set_remote_description(type, sdp) != Error::OK)
            _complain(*peer, "sdp", strf("Malformed session description from %s dropped", from_peer.c_str()));
    } else if (kind == "ice") {
        if (!peer->connection) return;
        // Counted before the candidate is checked, so malformed ones use up the limit too. The
        // count starts again at zero with each new connection.
        if (++peer->remote_candidates > MAX_REMOTE_CANDIDATES) {
            _complain(*peer, "ice-flood",
                      strf("Too many ICE candidates from %s; the rest are dropped", from_peer.c_str()));
            return;
        }
        const Json index = payload.is_object() && payload.contains("index") ? payload["index"] : Json();
        // The type is tested first, so a missing index or one sent as text is refused before
        // get<int> is tried.
        if (!index.is_number_integer() ||
            peer->connection->add_ice_candidate(index.get<int>(), json_string(payload, "name")) != Error::OK)
            _complain(*peer, "ice", strf("Malformed ICE candidate from %s dropped", from_peer.c_str()));
    } else {
        log_warning(CLS, strf("Unknown signaling kind from %s", from_peer.c_str()));
    }
}

std::vector<std::string> MeshTransport::get_connected_peers() const {
    std::vector<std::string> out;
    for (const auto& [id, peer] : _peers)
        if (peer->media_ready) out.push_back(id);
    return out;
}

// ---- sending ----

void MeshTransport::_send_to(Peer& peer, int channel, const std::string& data) {
    if (peer.connection) peer.connection->send(channel, data);
}

void MeshTransport::send_pose(const std::string& data) {
    for (auto& [id, peer] : _peers) _send_to(*peer, POSE_CHANNEL_ID, data);
}

void MeshTransport::send_data(Channel channel, const std::string& data, const std::string& to_peer) {
    assert((channel == Channel::EPHEMERAL || channel == Channel::BULK) &&
           "POSE/AUDIO channels are managed internally");
    // Repeats the assertion's condition because builds with NDEBUG drop the assertion; a pose or
    // audio channel is then ignored.
    if (channel != Channel::EPHEMERAL && channel != Channel::BULK) return;
    if (to_peer == BROADCAST) {
        for (auto& [id, peer] : _peers) _send_to(*peer, channel_id(channel), data);
        return;
    }
    if (Peer* peer = _find(to_peer)) _send_to(*peer, channel_id(channel), data);
}

// ---- voice ----

void MeshTransport::set_mic_enabled(bool enabled) {
    _mic_enabled = enabled;
    const bool joined = _state == TransportState::CONNECTING || _state == TransportState::CONNECTED;
    // Does nothing if capture already runs. Before joining, only the wish is recorded, and join
    // acts on it.
    if (enabled && joined && _audio_input_enabled) _setup_mic_capture();
    // Capture itself stays in place; only sound waiting to be encoded is dropped. _pump_mic goes
    // on emptying the capture buffer meanwhile, so switching on again does not send old sound.
    if (!enabled) _voice_out.clear();
}

bool MeshTransport::_setup_mic_capture() {
    if (_mic_capture) return true;
    if (_voice_out.init() != Error::OK) {
        log_error(CLS, "the voice encoder did not start; the microphone stays off");
        return false;
    }
    _mixer.add_bus(MIC_BUS_NAME);
    // Muted before the player starts on this bus, so the microphone never reaches the speakers.
    _mixer.set_bus_mute(MIC_BUS_NAME, true);  // nobody hears themself
    _mic_capture = _mixer.add_capture(MIC_BUS_NAME);
    if (!_mic_capture) {
        log_error(CLS, "cannot put a capture effect on the microphone bus");
        _mixer.remove_bus(MIC_BUS_NAME);
        return false;
    }
    _mic_player = _mixer.create_player();
    _mic_player->set_stream(_mixer.microphone_stream());
    _mic_player->set_bus(MIC_BUS_NAME);
    _mic_player->play();
    _mic_capture->clear_buffer();
    return true;
}

void MeshTransport::_teardown_mic() {
    // The player goes first, while the bus it plays on still exists. With no capture set up, the
    // function only clears the encoder, so it can be called at any time.
    _mic_player.reset();
    if (_mic_capture) {
        _mic_capture.reset();
        _mixer.remove_capture(MIC_BUS_NAME);
        _mixer.remove_bus(MIC_BUS_NAME);
    }
    _voice_out.clear();
}

Error MeshTransport::attach_peer_audio(const std::string& peer_id, AudioPlayer* player) {
    Peer* peer = _find(peer_id);
    if (!peer) return Error::DOES_NOT_EXIST;
    // Another player, or null, first gives the old one back to the master bus. Attaching the same
    // player again skips this and gives it a fresh stream and fresh buffer state.
    if (peer->audio_player && peer->audio_player != player) detach_peer_audio(peer_id);
    // The caller keeps ownership. The player must stay alive until it is detached or replaced,
    // since _pump_voices sets its pitch on each frame.
    peer->audio_player = player;
    if (!player) return Error::OK;
    const std::string bus = peer_bus_name(peer_id);
    _mixer.add_bus(bus);
    player->set_bus(bus);
    player->set_stream(std::make_shared<AudioStreamGenerator>(VOICE_RATE, PEER_BUFFER_S));
    player->play();
    peer->playback = player->generator_playback();
    peer->voice.clear();
    peer->draining = false;
    peer->jitter.clear();
    // Target and arrival fill start equal, so the servo sees no error until the first packets have
    // been measured.
    peer->target = VoiceJitterServo::LK_BUF_TARGET;
    peer->arrival_fill = VoiceJitterServo::LK_BUF_TARGET;
    return Error::OK;
}

void MeshTransport::detach_peer_audio(const std::string& peer_id) {
    if (Peer* peer = _find(peer_id); peer && peer->audio_player) {
        peer->playback.reset();
        peer->voice.clear();
        // Moved to the master bus before the peer's bus is removed, so that the player is not left
        // on a bus that no longer exists. It is neither stopped nor freed.
        peer->audio_player->set_bus(MASTER_BUS);
        peer->audio_player = nullptr;
    }
    const std::string bus = peer_bus_name(peer_id);
    if (_mixer.find_bus(bus) >= 0) _mixer.remove_bus(bus);
}

void MeshTransport::set_peer_volume(const std::string& peer_id, float linear) {
    Peer* peer = _find(peer_id);
    if (!peer || !peer->audio_player) return;
    // The floor keeps the logarithm away from zero: a volume of 0 becomes 0.0001, which is -80 dB.
    // The volume is not stored, so a call made before a player is attached has no effect.
    peer->audio_player->set_volume_db(linear_to_db(std::max(linear, MIN_PEER_GAIN)));
}

float MeshTransport::get_peer_audio_level(const std::string& peer_id) const {
    if (!_peers.count(peer_id)) return 0.0f;
    const std::string bus = peer_bus_name(peer_id);
    if (_mixer.find_bus(bus) < 0) return 0.0f;
    // The louder of the two channels, as a linear value. A peer that is unknown or has no bus
    // reads 0.
    return db_to_linear(std::max(_mixer.bus_peak_db(bus, 0), _mixer.bus_peak_db(bus, 1)));
}

MeshTransport::VoiceBufferState MeshTransport::voice_buffer_state(const std::string& peer_id) const {
    auto it = _peers.find(peer_id);
    if (it == _peers.end() || !it->second->playback) return {};
    const Peer& p = *it->second;
    return {p.fill, p.target, p.jitter.jitter_s()};
}

void MeshTransport::_pump_mic() {
    // The level jumps up to a new peak at once and falls by 15% per frame: after a peak of 1.0,
    // quiet frames give 0.85, 0.72, 0.61. It falls even when nothing is captured.
    _mic_level *= MIC_LEVEL_DECAY;
    if (!_mic_capture) return;
    const int n = _mic_capture->frames_available();
    if (n <= 0) return;
    _mic_stereo.resize(static_cast<size_t>(n) * 2);
    const int got = _mic_capture->get_buffer(_mic_stereo.data(), n);
    // Tested only after the buffer has been read, so sound recorded while muted or still
    // connecting is thrown away instead of piling up.
    if (!_mic_enabled || _state != TransportState::CONNECTED || got <= 0) return;
    for (int i = 0; i < got * 2; ++i)
        _mic_level = std::max(_mic_level, std::abs(_mic_stereo[static_cast<size_t>(i)]));
    _voice_out.capture(_mic_stereo.data(), _mixer.mix_rate(), 2, got);
    // One capture may complete no frame or several; what is left over waits in the encoder. Each
    // frame is encoded once and the same bytes go to each ready peer.
    while (_voice_out.next_frame(_frame))
        for (auto& [id, peer] : _peers)
            if (peer->media_ready) _send_to(*peer, AUDIO_CHANNEL_ID, _frame);
}

// Made on first use, shared by all draining peers and kept until destruction. It plays at -80 dB,
// so what is pushed into it is practically silent.
AudioGeneratorPlayback* MeshTransport::_discard_sink() {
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

// The relay's voice handling: the fill just before a packet lands steers the playback rate toward
// a target adapted to the measured arrival jitter, and a buffer that runs too far ahead drains.
void MeshTransport::_pump_voices() {
    const double now_s = steady_now_s();
    for (auto& [id, peer_ptr] : _peers) {
        Peer& peer = *peer_ptr;
        if (!peer.playback) continue;
        AudioGeneratorPlayback& gen = *peer.playback;
        // Measured before poll adds frames, because the servo steers the fill found at a packet's
        // arrival, not the fill after it.
        peer.fill = VoiceJitterServo::fill(gen.frames_available(), gen.buffer_length_s(), gen.mix_rate());
        peer.target = peer.jitter.target_fill(gen.buffer_length_s());
        peer.draining = VoiceJitterServo::draining(peer.draining, peer.fill, peer.target);
        // While draining, decoded frames go to the discard sink, so the peer's own buffer receives
        // nothing and plays itself down.
        AudioPushTarget& sink = peer.draining ? static_cast<AudioPushTarget&>(*_discard_sink()) : gen;
        const int frames = peer.voice.poll(sink);
        // Without new frames the last arrival fill stands, so the natural fall between packets is
        // not taken for a buffer running low. The arrival measured here affects the target from
        // the next frame on.
        if (frames > 0) {
            peer.arrival_fill = peer.fill;
            peer.jitter.add(now_s, frames, VOICE_RATE);
        }
        if (peer.audio_player)
            peer.audio_player->set_pitch_scale(
                static_cast<float>(VoiceJitterServo::playback_rate(peer.arrival_fill, peer.target)));
    }
}

// ---- per frame ----

void MeshTransport::_on_packet(const std::string& peer_id, Peer& peer, int channel, const std::string& data) {
    if (channel == POSE_CHANNEL_ID) {
        pose_received.emit(peer_id, data);
    } else if (channel == AUDIO_CHANNEL_ID) {
        // Voice for a peer without an attached player is dropped without a complaint; only a frame
        // that push refuses is reported.
        if (peer.playback && !peer.voice.push(data))
            _complain(peer, "voice", strf("Malformed voice frame from %s dropped", peer_id.c_str()));
    } else if (channel == EPHEMERAL_CHANNEL_ID) {
        data_received.emit(peer_id, static_cast<int>(Channel::EPHEMERAL), data);
    } else if (channel == BULK_CHANNEL_ID) {
        data_received.emit(peer_id, static_cast<int>(Channel::BULK), data);
    }
}

void MeshTransport::_unreachable(const std::string& peer_id, Peer& peer, const std::string& why) {
    if (peer.told_unreachable) return;
    // Set before the signal, so a handler that leads back here cannot cause a second report.
    // _check_ready clears it, so a peer that was reached and then lost can be reported again.
    peer.told_unreachable = true;
    log_warning(CLS, strf("cannot reach %s directly: %s", peer_id.c_str(), why.c_str()));
    peer_unreachable.emit(peer_id, why);
}

void MeshTransport::_poll_peer(const std::string& peer_id) {
    std::weak_ptr<void> alive = _life.token();
    // Every emission may change the table (a remove, a leave): look the peer up again after each.
    auto still = [&]() -> Peer* {
        // The lifetime token is tested first because _state may not be read once the object is
        // gone.
        if (alive.expired() || _state == TransportState::DISCONNECTED || _state == TransportState::LEAVING)
            return nullptr;
        return _find(peer_id);
    };
    Peer* peer = still();
    if (!peer || !peer->connection) return;
    WebRtcPeer* connection = peer->connection.get();
    WebRtcPeer::Event e;
    // The limit is tested before poll, so no event is taken and then lost. Those left over wait
    // for the next frame, which keeps one busy peer from holding up the others.
    for (int i = 0; i < MAX_EVENTS_PER_FRAME && connection->poll(e); ++i) {
        using K = WebRtcPeer::EventKind;
        if (e.kind == K::LOCAL_DESCRIPTION) {
            signaling_out.emit(peer_id, Json{{"kind", "sdp"}, {"type", e.type}, {"sdp", e.text}});
        } else if (e.kind == K::LOCAL_CANDIDATE) {
            signaling_out.emit(peer_id,
                               Json{{"kind", "ice"}, {"media", e.mid}, {"index", e.mline}, {"name", e.text}});
        } else if (e.kind == K::MESSAGE) {
            if (!peer->media_ready) {
                // The channels may have opened since the last check. A true result does not mean
                // ready: with three of four channels open the packet is still handed on.
                if (!_check_ready(peer_id)) return;
                peer = still();
                if (!peer || peer->connection.get() != connection) return;
            }
            _on_packet(peer_id, *peer, e.channel, e.text);
        } else if (e.kind == K::ICE_STATE) {
            if (e.state == "connected" || e.state == "completed") peer->ice_connected = true;
            if (e.state == "failed") {
                if (!peer->media_ready) _unreachable(peer_id, *peer, "no candidate pair");
                // Only the offering end plans a retry; the other end starts anew when the next
                // offer comes. A time already set is kept, so an ICE failure followed by a
                // connection failure does not push the retry back.
                if (peer->offerer && peer->retry_at_s < 0) peer->retry_at_s = _now_s() + RETRY_AFTER_S;
            }
        } else if (e.kind == K::CONNECTION_STATE) {
            if (e.state == "failed") {
                if (!peer->media_ready)
                    _unreachable(peer_id, *peer,
                                 peer->ice_connected ? "DTLS handshake failed" : "no candidate pair");
                if (peer->offerer && peer->retry_at_s < 0) peer->retry_at_s = _now_s() + RETRY_AFTER_S;
            }
        } else if (e.kind == K::CHANNEL_CLOSED) {
            if (peer->media_ready && peer->offerer && peer->retry_at_s < 0)
                peer->retry_at_s = _now_s() + RETRY_AFTER_S;
        } else if (e.kind == K::UNEXPECTED_CHANNEL) {
            _complain(*peer, "channel",
                      strf("Data channel '%s' (id %d) from %s refused", e.type.c_str(), e.channel,
                           peer_id.c_str()));
        } else if (e.kind == K::FAILURE) {
            _complain(*peer, "failure",
                      strf("Signaling from %s refused: %s", peer_id.c_str(), e.text.c_str()));
        }
        peer = still();
        // A handler may have replaced the connection, which leaves the local pointer stale; the
        // new connection is polled from the next frame on.
        if (!peer || peer->connection.get() != connection) return;
    }
    if (connection->dropped_messages() > 0)
        _complain(
            *peer, "flood",
            strf("Messages from %s arrive faster than they are taken; some were dropped", peer_id.c_str()));
    // Also run without any message, so that a peer that opens its channels but sends nothing
    // becomes ready too.
    _check_ready(peer_id);
}

// A peer is ready once all four of its channels are open: checked before the first packet from it
// is handed on too, so that whoever handles the packet already knows the peer.
bool MeshTransport::_check_ready(const std::string& peer_id) {
    std::weak_ptr<void> alive = _life.token();
    Peer* peer = _find(peer_id);
    if (!peer || !peer->connection) return false;
    if (peer->media_ready) return true;
    for (const auto& spec : channel_specs())
        if (!peer->connection->channel_open(spec.id)) return true;
    // Set before the signals, so a nested call returns early and peer_media_ready is not emitted
    // twice for one connection.
    peer->media_ready = true;
    peer->told_unreachable = false;
    // The first ready peer makes the whole transport connected, and transport_connected goes out
    // before that peer's peer_media_ready.
    if (_state == TransportState::CONNECTING) {
        _state = TransportState::CONNECTED;
        transport_connected.emit();
        if (alive.expired() || _state != TransportState::CONNECTED) return false;
    }
    peer_media_ready.emit(peer_id);
    return !alive.expired() && _state == TransportState::CONNECTED;
}

void MeshTransport::update(double) {
    if (_state != TransportState::CONNECTING && _state != TransportState::CONNECTED) return;
    std::weak_ptr<void> alive = _life.token();
    _pump_mic();
    // Handlers may add or remove peers, which would upset a loop over the table itself. Peers
    // added during this pass wait for the next frame; removed ones are skipped by the lookup.
    std::vector<std::string> ids;
    ids.reserve(_peers.size());
    for (auto& [id, peer] : _peers) ids.push_back(id);
    for (const std::string& id : ids) {
        _poll_peer(id);
        if (alive.expired() || (_state != TransportState::CONNECTING && _state != TransportState::CONNECTED))
            return;
    }
    const double now = _now_s();
    for (const std::string& id : ids) {
        Peer* peer = _find(id);
        if (!peer) continue;
        if (peer->retry_at_s >= 0 && now >= peer->retry_at_s) {
            _restart_connection(id, true);
            if (alive.expired() || _state == TransportState::DISCONNECTED) return;
            // The restart has just set a new start time, so the overdue test below would have
            // nothing to find.
            continue;
        }
        if (!peer->media_ready && now - peer->attempt_started_s > UNREACHABLE_AFTER_S) {
            // Names the furthest stage reached: ICE connected but channels not open, a description
            // received but no ICE connection, or no description at all.
            const char* why = peer->ice_connected ? "DTLS handshake failed"
                              : peer->connection && peer->connection->has_remote_description()
                                  ? "no candidate pair"
                                  : "no answer";
            _unreachable(id, *peer, why);
            if (alive.expired() || _state == TransportState::DISCONNECTED) return;
            // The offering end tries again from the start, quietly: the other one may be back.
            if (Peer* p = _find(id); p && p->offerer && p->retry_at_s < 0) p->retry_at_s = now;
        }
    }
    // Runs after polling, so voice packets received in this frame can reach the players in the
    // same frame.
    _pump_voices();
}

}  // namespace vq
