// LiveKitRoom: one relay connection. Socket events are turned into room state at once and into
// room events queued for the end of poll(), so a handler may disconnect or even destroy the room.
#include "platform/livekit/livekit_room.h"

#include <chrono>
#include <functional>

#include "platform/core/base64.h"
#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/livekit/livekit_internal.h"
#include "platform/livekit/livekit_local_audio_track.h"
#include "platform/livekit/livekit_udp.h"
#include "platform/net/media_wire.h"
#include "platform/net/websocket_client.h"

namespace vq {

bool livekit_plugin_available() {
    return true;
}

namespace livekit_detail {
// The way from a local participant back to its room. Participants hold it weakly and the room's
// destructor clears the pointer, so a participant kept by a caller after the room is gone answers
// UNAVAILABLE instead of touching freed memory.
struct RoomLink {
    LiveKitRoom::Impl* room = nullptr;
};
}  // namespace livekit_detail

namespace {

// After either code on_closed gives up without another attempt, whatever auto_reconnect says.
constexpr int CLOSE_REPLACED = 4000;
constexpr int CLOSE_REFUSED = 4001;
// Lossy packets and audio are dropped rather than queued behind a stalled socket.
constexpr size_t LOSSY_BUFFER_LIMIT = 256 * 1024;
// Upper bound of the doubling wait between attempts, and of the time one attempt may take before
// it counts as failed.
constexpr double MAX_RECONNECT_DELAY_S = 5.0;
constexpr double RECONNECT_ATTEMPT_TIMEOUT_S = 5.0;

// Every deadline and retry time here is in these seconds. The steady clock does not jump when the
// system time is set.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Inverse of source_text for the relay's track records; a text it does not know becomes
// SOURCE_UNKNOWN rather than an error.
int source_from_text(const std::string& s) {
    if (s == "microphone") return LiveKitTrack::SOURCE_MICROPHONE;
    if (s == "camera") return LiveKitTrack::SOURCE_CAMERA;
    return LiveKitTrack::SOURCE_UNKNOWN;
}

const char* source_text(int source) {
    switch (source) {
        case LiveKitTrack::SOURCE_MICROPHONE:
            return "microphone";
        case LiveKitTrack::SOURCE_CAMERA:
            return "camera";
        default:
            return "unknown";
    }
}

// The relay's address for the socket: a bare host gets the relay's path; "?room=" names the room.
void split_url(const std::string& url, std::string& socket_url, std::string& room) {
    std::string base = url, query;
    size_t q = url.find('?');
    if (q != std::string::npos) {
        base = url.substr(0, q);
        query = url.substr(q + 1);
    }
    // `room` is left alone when the query has no such part, so the caller clears it first; if
    // there are several, the last one wins.
    for (const auto& part : split(query, '&'))
        if (part.rfind("room=", 0) == 0) room = part.substr(5);
    size_t scheme = base.find("://");
    // Searching from scheme + 3 steps over the slashes of "://", so the slash found begins the
    // path. No path or a lone "/" is replaced by "/rtc"; a longer path stays as given.
    size_t path = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
    if (path == std::string::npos || base.substr(path) == "/") {
        if (path != std::string::npos) base.erase(path);
        base += "/rtc";
    }
    socket_url = base;
}

// The host of a ws:// or wss:// address, without brackets or port.
std::string url_host(const std::string& url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information before the last '@' is not part of the host.
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 host stands in brackets because it contains colons itself; cutting at the first
    // colon, as below, would break it.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

// Goes through the publications in sid order, so with several of one source the smallest sid wins,
// not the earliest published.
std::shared_ptr<LiveKitTrackPublication> LiveKitParticipant::find_publication(int source) const {
    for (const auto& [sid, pub] : _publications)
        if (pub->get_source() == source) return pub;
    return nullptr;
}

// State of one room and all its work. `state` is what the caller sees, while `socket_joined` tells
// whether the present socket has had its "joined" answer; in STATE_RECONNECTING `ws` may be null
// between attempts. Socket and UDP input, timeouts, retries and outgoing voice are all driven by
// poll(). Handlers change the state directly but put signals into `events`, which poll() runs
// last.
struct LiveKitRoom::Impl {
    // The same tracks are reachable in two ways: by sid in the participant's publications, for
    // control messages, and by number here, for audio frames. add_track and remove_track keep the
    // two in step.
    struct Remote {
        RemotePtr participant;
        std::map<uint8_t, TrackPtr> tracks;  // by the sender's track number
    };

    LiveKitRoom* self;
    LifetimeGuard life;  // an event handler may destroy the room while poll() runs
    std::shared_ptr<livekit_detail::RoomLink> link = std::make_shared<livekit_detail::RoomLink>();
    std::unique_ptr<WebSocketClient> ws;
    std::vector<Connection> ws_conns;
    int state = STATE_DISCONNECTED;
    bool socket_joined = false;
    // Tells the first "joined" of a connection from one after a reconnection; connect_to_room
    // resets it.
    bool ever_connected = false;
    std::string socket_url, token, wanted_room, room_name, last_error, refusal;
    ConnectOptions options;
    double deadline = 0;
    int attempts = 0;
    // Negative while no attempt is scheduled.
    double next_attempt_at = -1;
    std::shared_ptr<LiveKitLocalParticipant> local;
    std::map<std::string, Remote> remotes;
    std::vector<std::shared_ptr<LiveKitLocalAudioTrack>> published;
    // Counts up across unpublishing and reconnecting, so a number is not given to a second track
    // of this room object; publish_track refuses once 255 is used.
    int next_track_number = 0;
    std::vector<std::function<void()>> events;
    LinkWatch watch;
    // The value last announced through link_stalled, so that only changes raise the signal.
    bool told_stalled = false;
    LiveKitUdpLink udp;
    double ws_heard_at = 0;

    explicit Impl(LiveKitRoom* room) : self(room) { link->room = this; }

    void queue(std::function<void()> fn) { events.push_back(std::move(fn)); }

    // Replaces any socket with a new one and starts connecting. If the start fails, `ws` is null
    // afterwards and no closed signal follows, so callers must check `ws`.
    void open_socket(double timeout_s) {
        ws_conns.clear();
        ws = std::make_unique<WebSocketClient>();
        socket_joined = false;
        refusal.clear();
        // The limit covers the whole way to the "joined" answer, not only the opening of the
        // socket; poll() enforces it.
        deadline = now_s() + timeout_s;
        ws_conns.push_back(ws->connected.connect([this] { send_join(); }));
        ws_conns.push_back(ws->message_received.connect([this](const std::string& data, bool binary) {
            // Any message, of whatever kind, counts as a sign of life for the link watch.
            ws_heard_at = now_s();
            watch.heard(ws_heard_at);
            if (binary)
                on_binary(data);
            else
                on_text(data);
        }));
        ws_conns.push_back(
            ws->closed.connect([this](int code, const std::string& reason) { on_closed(code, reason); }));
        if (ws->connect(socket_url, {}, timeout_s) != Error::OK) {
            ws_conns.clear();
            ws.reset();
        }
    }

    // Releases the socket at once, so it must not be called from one of the socket's own handlers.
    // No closed signal reaches the room; callers follow with on_closed to move the state on.
    void drop_socket() {
        udp.close();
        ws_conns.clear();
        if (ws) ws->abort();
        ws.reset();
        socket_joined = false;
    }

    // Sends directly, since send_json holds everything back until the join is answered.
    void send_join() {
        Json j = {{"type", "join"}, {"token", token}, {"auto_subscribe", options.auto_subscribe}};
        if (!wanted_room.empty()) j["room"] = wanted_room;
        // Our public key goes out with each join; the relay's key, port and session come back in
        // "joined" and complete the UDP link there.
        if (options.udp) j["udp"] = {{"key", base64_encode(udp.fresh_keys().public_key)}};
        // With `replace`, invalid UTF-8 in a string becomes the replacement character; the default
        // would make dump throw.
        ws->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    // Drops the message when the socket is not joined. Nothing is lost for published tracks,
    // because on_joined announces them again with their current mute state.
    void send_json(const Json& j) {
        if (ws && socket_joined) ws->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    void send_publish(const LiveKitLocalAudioTrack& t) {
        send_json({{"type", "publish"},
                   {"track", t._track_number},
                   {"name", t.get_name()},
                   {"kind", "audio"},
                   {"source", source_text(t.get_source())},
                   {"muted", t.get_muted()},
                   {"dtx", t._dtx}});
    }

    // ---- incoming ----

    TrackPtr add_track(Remote& r, const Json& t, std::vector<std::function<void()>>& out) {
        int64_t number = json_int(t, "track", -1);
        // Audio frames name their track by one byte, so a number outside 0 to 255, or a missing
        // one, cannot be used.
        if (number < 0 || number > 255) return nullptr;
        auto track =
            std::make_shared<LiveKitTrack>(json_string(t, "sid"), json_string(t, "name"), KIND_AUDIO_TRACK,
                                           source_from_text(json_string(t, "source")));
        track->_set_muted(json_bool(t, "muted"));
        auto pub = std::make_shared<LiveKitTrackPublication>(track);
        // A number that is taken again replaces its old track. Removing that first puts its
        // unsubscribed event before the new track's subscribed event.
        if (auto old = r.tracks.find(static_cast<uint8_t>(number)); old != r.tracks.end())
            remove_track(r, old->second->get_sid(), out);
        r.tracks[static_cast<uint8_t>(number)] = track;
        r.participant->_publications[track->get_sid()] = pub;
        if (options.auto_subscribe) {
            RemotePtr p = r.participant;
            // The event holds its own references, so the objects outlive a removal that happens
            // before poll() emits it.
            out.push_back([this, track, pub, p] { self->track_subscribed.emit(track, pub, p); });
        }
        return track;
    }

    void remove_track(Remote& r, const std::string& sid, std::vector<std::function<void()>>& out) {
        auto pit = r.participant->_publications.find(sid);
        if (pit == r.participant->_publications.end()) return;
        auto pub = pit->second;
        TrackPtr track = pub->get_track();
        r.participant->_publications.erase(pit);
        // The map is keyed by number while only the sid is known, so the entry is found by its
        // track. Erasing invalidates the iterator, hence the break.
        for (auto it = r.tracks.begin(); it != r.tracks.end(); ++it)
            if (it->second == track) {
                r.tracks.erase(it);
                break;
            }
        if (options.auto_subscribe) {
            RemotePtr p = r.participant;
            out.push_back([this, track, pub, p] { self->track_unsubscribed.emit(track, pub, p); });
        }
    }

    static constexpr int KIND_AUDIO_TRACK = LiveKitTrack::KIND_AUDIO;

    void remove_remote(const std::string& identity, std::vector<std::function<void()>>& out) {
        auto it = remotes.find(identity);
        if (it == remotes.end()) return;
        // The sids are copied first because remove_track erases from the very map this loop reads.
        std::vector<std::string> sids;
        for (const auto& [sid, pub] : it->second.participant->_publications) sids.push_back(sid);
        for (const auto& sid : sids) remove_track(it->second, sid, out);
        RemotePtr p = it->second.participant;
        remotes.erase(it);
        // Queued after the track removals, so listeners see the tracks go before their
        // participant.
        out.push_back([this, p] { self->participant_disconnected.emit(p); });
    }

    // Adds or updates one participant from the relay's record; `announce` raises participant_connected
    // for a newcomer. Track changes are diffed by sid, so unchanged tracks keep their streams.
    void apply_participant(const Json& pj, bool announce, std::vector<std::function<void()>>& out) {
        std::string identity = json_string(pj, "identity");
        // The relay's list may include ourselves; the local participant must not appear among the
        // remotes.
        if (identity.empty() || (local && identity == local->get_identity())) return;
        auto it = remotes.find(identity);
        bool fresh = it == remotes.end();
        if (fresh) {
            Remote r;
            r.participant = std::make_shared<LiveKitRemoteParticipant>(identity);
            it = remotes.emplace(identity, std::move(r)).first;
        }
        Remote& r = it->second;
        r.participant->_sid = json_string(pj, "sid");
        if (fresh && announce) {
            RemotePtr p = r.participant;
            out.push_back([this, p] { self->participant_connected.emit(p); });
        }
        // Points into `pj` and is valid only during this call. Tracks with the same sid collapse
        // into one entry.
        std::map<std::string, const Json*> wanted;
        if (pj.contains("tracks") && pj["tracks"].is_array())
            for (const auto& t : pj["tracks"]) wanted[json_string(t, "sid")] = &t;
        std::vector<std::string> gone;
        for (const auto& [sid, pub] : r.participant->_publications)
            if (!wanted.count(sid)) gone.push_back(sid);
        for (const auto& sid : gone) remove_track(r, sid, out);
        for (const auto& [sid, t] : wanted) {
            // A known sid keeps its track object, and with it the feed and any open audio streams;
            // only the mute state is refreshed.
            auto existing = r.participant->_publications.find(sid);
            if (existing != r.participant->_publications.end())
                existing->second->get_track()->_set_muted(json_bool(*t, "muted"));
            else
                add_track(r, *t, out);
        }
    }

    void set_stalled(bool stalled) {
        if (told_stalled == stalled) return;
        told_stalled = stalled;
        queue([this, stalled] { self->link_stalled.emit(stalled); });
    }

    void watch_link(double now) {
        LinkWatch::Step step = watch.check(now);
        // The dropped socket cannot report its own end, so on_closed is called by hand. 1006 is
        // WebSocket's code for an abnormal closure and not a final one here, so reconnection may
        // follow.
        if (step.dead) {
            log_info(strf("[lk] no answer from the relay for %.0f s", watch.quiet_s(now)));
            drop_socket();
            on_closed(1006, "no answer from the relay");
            return;
        }
        if (step.ping) send_json({{"type", "ping"}});
        if (step.stalled) set_stalled(true);
        if (step.recovered) set_stalled(false);
    }

    void on_joined(const Json& msg) {
        // Must come first: send_publish further down goes through send_json, which sends nothing
        // until this is set.
        socket_joined = true;
        watch.start(now_s());
        udp.close();
        if (auto u = msg.find("udp"); options.udp && u != msg.end() && u->is_object()) {
            auto key = base64_decode(json_string(*u, "key"));
            int64_t port = json_int(*u, "port", 0), session = json_int(*u, "session", 0);
            // Port and session are checked before they are narrowed to 16 and 32 bits. If any part
            // is unusable the join still succeeds and media uses the WebSocket.
            if (!key || port <= 0 || port > 65535 || session <= 0 || session > 0xffffffffLL ||
                !udp.begin(url_host(socket_url), static_cast<uint16_t>(port), static_cast<uint32_t>(session),
                           *key, now_s()))
                log_warning("LiveKitRoom", "the relay's UDP offer is unusable; media stays on the WebSocket");
        }
        room_name = json_string(msg, "room");
        std::string identity = json_string(msg, "identity");
        // Keeping the object for an unchanged identity lets a caller go on publishing through the
        // pointer it holds. After a change of identity the old object no longer equals `local` and
        // answers UNAVAILABLE.
        if (!local || local->get_identity() != identity)
            local = std::make_shared<LiveKitLocalParticipant>(identity, link);
        local->_sid = json_string(msg, "sid");
        std::map<std::string, const Json*> present;
        if (msg.contains("participants") && msg["participants"].is_array())
            for (const auto& p : msg["participants"]) present[json_string(p, "identity")] = &p;

        std::vector<std::function<void()>> out;
        if (!ever_connected) {
            ever_connected = true;
            state = STATE_CONNECTED;
            // Participants already present are there at connect (the owner reads them); only their
            // tracks are announced.
            for (const auto& [id, p] : present) apply_participant(*p, false, out);
            // Queued ahead of the collected track events, so `connected` is the first thing a
            // listener hears.
            queue([this] { self->connected.emit(); });
            for (auto& e : out) queue(std::move(e));
            log_info(strf("[lk] connected to room %s as %s", room_name.c_str(), identity.c_str()));
            return;
        }
        // Back after a reconnection: reconcile who is still there, then publish our tracks again.
        std::vector<std::string> gone;
        // Only those missing from the relay's new list are removed; whoever stayed keeps
        // participant and tracks through the break.
        for (const auto& [id, r] : remotes)
            if (!present.count(id)) gone.push_back(id);
        for (const auto& id : gone) remove_remote(id, out);
        for (const auto& [id, p] : present) apply_participant(*p, true, out);
        state = STATE_CONNECTED;
        attempts = 0;
        // The tracks are announced under their old numbers, and the relay's "published" answers
        // then set their sids.
        for (const auto& t : published) send_publish(*t);
        queue([this] { self->reconnected.emit(); });
        for (auto& e : out) queue(std::move(e));
        set_stalled(false);
        log_info("[lk] reconnected");
    }

    // Before the join is answered only "joined" and "refused" have an effect; text that is not a
    // JSON object is ignored. Signals are collected in `out` and queued at the end, except by
    // on_joined, which orders its own.
    void on_text(const std::string& data) {
        auto parsed = parse_json(data);
        if (!parsed || !parsed->is_object()) return;
        const Json& msg = *parsed;
        std::string type = json_string(msg, "type");
        std::vector<std::function<void()>> out;
        if (type == "joined") return on_joined(msg);
        if (type == "refused") {
            // Only remembered here. When the socket closes, on_closed reports this reason and
            // makes the end final.
            refusal = json_string(msg, "reason");
            return;
        }
        if (!socket_joined) return;
        if (type == "participant_joined") {
            if (msg.contains("participant")) apply_participant(msg["participant"], true, out);
        } else if (type == "participant_left") {
            remove_remote(json_string(msg, "identity"), out);
        } else if (type == "track_published") {
            auto it = remotes.find(json_string(msg, "identity"));
            // A track of an unknown participant is ignored, as there is no one to attach it to.
            if (it != remotes.end() && msg.contains("track")) add_track(it->second, msg["track"], out);
        } else if (type == "track_unpublished") {
            auto it = remotes.find(json_string(msg, "identity"));
            if (it != remotes.end()) remove_track(it->second, json_string(msg, "sid"), out);
        } else if (type == "track_muted") {
            auto it = remotes.find(json_string(msg, "identity"));
            if (it != remotes.end()) {
                auto pub = it->second.participant->_publications.find(json_string(msg, "sid"));
                if (pub != it->second.participant->_publications.end())
                    pub->second->get_track()->_set_muted(json_bool(msg, "muted"));
            }
        } else if (type == "published") {
            // The relay's answer to our "publish", matched by track number. Its sid replaces the
            // provisional one from publish_track, or the one held before a reconnection.
            if (!msg.contains("track") || !local) return;
            const Json& t = msg["track"];
            int64_t number = json_int(t, "track", -1);
            for (const auto& track : published)
                if (track->_track_number == number) {
                    // The entry is keyed by the previous sid, so it is found by its track and
                    // erased before the new key goes in; otherwise the track would be listed
                    // twice.
                    for (auto it = local->_publications.begin(); it != local->_publications.end(); ++it)
                        if (it->second->get_track() == track) {
                            local->_publications.erase(it);
                            break;
                        }
                    track->_set_sid(json_string(t, "sid"));
                    local->_publications[track->get_sid()] = std::make_shared<LiveKitTrackPublication>(track);
                }
        } else if (type == "error") {
            log_warning("LiveKitRoom", "relay: " + json_string(msg, "reason"));
        }
        for (auto& e : out) queue(std::move(e));
    }

    // Entry point for binary messages from the WebSocket and for frames from the UDP link. A batch
    // is split into views of `message`, which must stay alive until the loop ends.
    void on_binary(std::string_view message) {
        if (!socket_joined || message.empty()) return;
        if (static_cast<uint8_t>(message[0]) != media_wire::FRAME_BATCH) return on_frame(message);
        std::vector<std::string_view> frames;
        media_wire::split_batch(message, frames);
        for (auto f : frames) on_frame(f);
    }

    void on_frame(std::string_view data) {
        if (data.empty()) return;
        if (static_cast<uint8_t>(data[0]) == media_wire::FRAME_AUDIO) {
            media_wire::AudioIn a;
            if (!media_wire::decode_audio_in(data, a)) return;
            auto it = remotes.find(std::string(a.sender));
            // Audio from a sender not in the room list is dropped, whereas data below is still
            // delivered, with a null sender.
            if (it == remotes.end()) return;
            auto t = it->second.tracks.find(a.track);
            if (t != it->second.tracks.end()) t->second->_feed()->deliver(a.seq, a.opus);
            return;
        }
        media_wire::DataIn d;
        if (!media_wire::decode_data_in(data, d)) return;
        auto it = remotes.find(std::string(d.sender));
        RemotePtr sender = it == remotes.end() ? nullptr : it->second.participant;
        int kind = d.reliable ? DATA_RELIABLE : DATA_LOSSY;
        // The payload and topic are copied because `data` is only a view, and the event runs after
        // the message buffer may be gone.
        queue([this, bytes = std::string(d.payload), sender, kind, topic = std::string(d.topic)] {
            self->data_received.emit(bytes, sender, kind, topic);
        });
    }

    // Moves the state on after any end of the socket. A first connection that fails is not
    // retried; an established one starts reconnecting unless the end is final or auto_reconnect is
    // off; a failed attempt schedules the next or gives up. In STATE_DISCONNECTED it only cleans
    // up.
    void on_closed(int code, const std::string& reason) {
        bool was_joined = socket_joined;
        udp.close();
        ws_conns.clear();
        // The socket object is released at the end of poll(); this handler runs inside its poll.
        dead_sockets.push_back(std::move(ws));
        socket_joined = false;
        // The relay's refusal says most, then the close reason; the bare code is the last resort.
        std::string why = !refusal.empty() ? refusal
                          : reason.empty() ? strf("connection closed (%d)", code)
                                           : reason;
        bool final_close = code == CLOSE_REPLACED || code == CLOSE_REFUSED || !refusal.empty();
        if (state == STATE_CONNECTING) {
            last_error = why;
            state = STATE_DISCONNECTED;
            log_warning("LiveKitRoom", "connection failed: " + why);
            queue([this, why] { self->connection_failed.emit(why); });
            return;
        }
        if (state == STATE_CONNECTED) {
            last_error = why;
            if (!options.auto_reconnect || final_close) return go_disconnected(why);
            state = STATE_RECONNECTING;
            attempts = 0;
            next_attempt_at = now_s() + options.reconnect_delay_s;
            log_info(strf("[lk] connection lost (%s); reconnecting", why.c_str()));
            queue([this] { self->reconnecting.emit(); });
            return;
        }
        if (state == STATE_RECONNECTING) {
            (void)was_joined;
            last_error = why;
            // With reconnect_attempts at 3, the third failed attempt in a row ends the connection.
            if (final_close || ++attempts >= options.reconnect_attempts) return go_disconnected(why);
            double delay = options.reconnect_delay_s;
            // With a reconnect_delay_s of 1 the first attempt comes after 1 s and later ones after
            // 2, 4, 5 and 5 s, the last two held by the cap.
            for (int i = 0; i < attempts; ++i) delay *= 2;
            next_attempt_at = now_s() + std::min(delay, MAX_RECONNECT_DELAY_S);
        }
    }

    void go_disconnected(const std::string& why) {
        state = STATE_DISCONNECTED;
        // Remotes go without participant_disconnected events, so listeners must treat
        // `disconnected` as the end of them all. Our tracks are forgotten too and must be
        // published again after a new connect.
        remotes.clear();
        published.clear();
        log_info(strf("[lk] disconnected: %s", why.c_str()));
        queue([this] { self->disconnected.emit(); });
    }

    // Sockets whose closed handler has run, kept alive until poll() is out of their own poll.
    std::vector<std::unique_ptr<WebSocketClient>> dead_sockets;

    // ---- outgoing ----

    void pump_tracks() {
        for (const auto& t : published) {
            // _mute_changed resets its flag, so it stands last in the condition: while the link is
            // down it is not called and the change waits.
            if (state == STATE_CONNECTED && socket_joined && t->_mute_changed())
                send_json({{"type", "mute"}, {"track", t->_track_number}, {"muted", t->get_muted()}});
            // Pumped even while reconnecting, when packets are thrown away; otherwise the source
            // would fill up and old voice would be sent on return.
            t->_pump([&](const std::string& packet) {
                if (state != STATE_CONNECTED || !ws || !socket_joined) return;
                // The number advances even if the packet is then dropped for a full buffer, so the
                // receiver sees the gap and can conceal it. The counter wraps at 16 bits, as the
                // receiving stream expects.
                std::string frame = media_wire::encode_audio_out({t->_track_number, t->_next_seq++, packet});
                // UDP comes first; the WebSocket carries the frame when the UDP link does not take
                // it.
                if (udp.send(frame)) return;
                if (ws->buffered_amount() > LOSSY_BUFFER_LIMIT) return;
                ws->send_binary(std::move(frame));
            });
        }
    }

    void poll() {
        // Expires when the room is destroyed. It is checked after each step that may run outside
        // code, and from then on no member may be touched.
        std::weak_ptr<void> guard = life.token();
        if (ws) ws->poll();
        if (guard.expired()) return;
        double now = now_s();
        // On a first connection this fails the connect; on a reconnection it counts as one failed
        // attempt.
        if (ws && !socket_joined && now > deadline) {
            // The socket opened (or not) but no answer to the join came in time.
            drop_socket();
            on_closed(1006, "connection timed out");
        }
        if (ws && socket_joined && state == STATE_CONNECTED) watch_link(now);
        if (ws && socket_joined) {
            udp.poll(now, ws_heard_at, [this](std::string_view frame) { on_binary(frame); });
            if (guard.expired()) return;
        }
        // Checked after the socket work above, so a loss noticed in this poll has its retry time
        // set already.
        if (state == STATE_RECONNECTING && !ws && next_attempt_at >= 0 && now >= next_attempt_at) {
            next_attempt_at = -1;
            open_socket(std::min(options.connect_timeout, RECONNECT_ATTEMPT_TIMEOUT_S));
            // No closed signal comes from a socket that did not start, so the failure is counted
            // by hand and the next attempt scheduled.
            if (!ws) on_closed(1006, "bad relay address");
        }
        pump_tracks();
        dead_sockets.clear();
        // Runs by index because a handler may change the vector. If it disconnects, the vector is
        // emptied and the loop ends.
        for (size_t i = 0; i < events.size(); ++i) {
            // Moved out before the call, so that clearing `events` from within the handler does
            // not destroy the function being run.
            auto fn = std::move(events[i]);
            fn();
            if (guard.expired()) return;
        }
        events.clear();
    }
};

LiveKitRoom::LiveKitRoom() : _impl(std::make_unique<Impl>(this)) {}

LiveKitRoom::~LiveKitRoom() {
    // Participants kept by callers find a null room from here on. No signal is emitted on
    // destruction.
    _impl->link->room = nullptr;
    _impl->ws_conns.clear();
}

void LiveKitRoom::poll() {
    _impl->poll();
}

// Returns false, leaving the room disconnected, when a connection exists or is under way, the
// token is empty or the socket cannot be started. True means only that the attempt began; the
// outcome comes as `connected` or `connection_failed` from poll().
bool LiveKitRoom::connect_to_room(const std::string& url, const std::string& token,
                                  const ConnectOptions& options) {
    Impl& m = *_impl;
    if (m.state != STATE_DISCONNECTED) return false;
    if (token.empty()) return false;
    m.wanted_room.clear();
    split_url(url, m.socket_url, m.wanted_room);
    m.token = token;
    m.options = options;
    if (m.options.reconnect_attempts < 1) m.options.reconnect_attempts = 1;
    m.watch = LinkWatch(options.keepalive);
    m.told_stalled = false;
    m.ever_connected = false;
    m.last_error.clear();
    m.remotes.clear();
    m.published.clear();
    // Events left over from an earlier connection must not reach listeners of the new one.
    m.events.clear();
    m.open_socket(options.connect_timeout > 0 ? options.connect_timeout : 15.0);
    if (!m.ws) return false;
    m.state = STATE_CONNECTING;
    log_info("[lk] connecting to " + mask_url(m.socket_url));
    return true;
}

void LiveKitRoom::disconnect_from_room() {
    Impl& m = *_impl;
    if (m.state == STATE_DISCONNECTED) return;
    // Cut first, so that closing the socket below does not run on_closed and start a reconnection.
    m.ws_conns.clear();
    if (m.ws && m.socket_joined) {
        m.ws->send_text(R"({"type":"leave"})");
        m.ws->close(1000, "left");
        m.ws->poll();  // hand the leave to the socket now; the relay also notices the close
    }
    m.ws.reset();
    m.udp.close();
    m.socket_joined = false;
    m.state = STATE_DISCONNECTED;
    m.remotes.clear();
    m.published.clear();
    m.events.clear();
    // Emitted directly rather than queued, and as the last step, since a handler may destroy the
    // room.
    disconnected.emit();
}

std::shared_ptr<LiveKitLocalParticipant> LiveKitRoom::get_local_participant() const {
    // After a disconnect the last local participant is still returned, until connect_to_room
    // resets ever_connected. While a first connection is under way the result may be null.
    return _impl->state == STATE_DISCONNECTED && !_impl->ever_connected ? nullptr : _impl->local;
}

std::map<std::string, LiveKitRoom::RemotePtr> LiveKitRoom::get_remote_participants() const {
    std::map<std::string, RemotePtr> out;
    // The map is a snapshot that later joins and leaves do not change; the participants in it are
    // shared with the room.
    for (const auto& [id, r] : _impl->remotes) out[id] = r.participant;
    return out;
}

int LiveKitRoom::get_connection_state() const {
    return _impl->state;
}

const std::string& LiveKitRoom::get_name() const {
    return _impl->room_name;
}

const std::string& LiveKitRoom::get_last_error() const {
    return _impl->last_error;
}

bool LiveKitRoom::is_media_over_udp() const {
    return _impl->udp.up();
}

// ---- local participant ----

Error LiveKitLocalParticipant::publish_track(const std::shared_ptr<LiveKitLocalAudioTrack>& track,
                                             const PublishOptions& options) {
    auto link = _link.lock();
    if (!link || !link->room || !track) return Error::UNAVAILABLE;
    LiveKitRoom::Impl& m = *link->room;
    // Only the room's present local participant may publish, not one kept from an earlier
    // identity.
    if (m.state != LiveKitRoom::STATE_CONNECTED || m.local.get() != this) return Error::UNAVAILABLE;
    for (const auto& t : m.published)
        if (t == track) return Error::ALREADY_EXISTS;
    if (m.next_track_number > 255) return Error::BUSY;
    track->_track_number = static_cast<uint8_t>(m.next_track_number++);
    track->_dtx = options.dtx;
    // Provisional key, so the track is listed at once; on_text replaces it when the relay answers.
    // Track 3 starts as TR_local_3.
    track->_set_sid(strf("TR_local_%d", track->_track_number));
    // The result is discarded on purpose: the announcement carries the current mute state, so an
    // earlier change needs no message of its own.
    track->_mute_changed();
    m.published.push_back(track);
    _publications[track->get_sid()] = std::make_shared<LiveKitTrackPublication>(track);
    m.send_publish(*track);
    return Error::OK;
}

// Also works while reconnecting: the message is then not sent, but a track no longer in
// `published` is not announced again on return.
Error LiveKitLocalParticipant::unpublish_track(const std::shared_ptr<LiveKitLocalAudioTrack>& track) {
    auto link = _link.lock();
    if (!link || !link->room || !track) return Error::UNAVAILABLE;
    LiveKitRoom::Impl& m = *link->room;
    for (auto it = m.published.begin(); it != m.published.end(); ++it)
        if (*it == track) {
            m.send_json({{"type", "unpublish"}, {"track", track->_track_number}});
            m.published.erase(it);
            _publications.erase(track->get_sid());
            return Error::OK;
        }
    return Error::DOES_NOT_EXIST;
}

Error LiveKitLocalParticipant::publish_data(const std::string& bytes, bool reliable,
                                            const std::vector<std::string>& destinations,
                                            const std::string& topic) {
    auto link = _link.lock();
    if (!link || !link->room) return Error::UNAVAILABLE;
    LiveKitRoom::Impl& m = *link->room;
    if (m.state != LiveKitRoom::STATE_CONNECTED || !m.ws || !m.socket_joined || m.local.get() != this)
        return Error::UNAVAILABLE;
    if (bytes.size() > media_wire::MAX_PAYLOAD_BYTES) return Error::INVALID_PARAMETER;
    media_wire::DataOut d;
    d.reliable = reliable;
    d.topic = topic;
    for (const auto& dest : destinations) d.destinations.push_back(dest);
    d.payload = bytes;
    std::string frame = media_wire::encode_data_out(d);
    // An empty frame means the encoder could not build it from these names and bytes.
    if (frame.empty() || frame.size() > media_wire::MAX_MESSAGE_BYTES) return Error::INVALID_PARAMETER;
    // Only lossy data may use UDP; reliable data stays on the WebSocket, which keeps order and is
    // not subject to the buffer limit below.
    if (!reliable && m.udp.send(frame)) return Error::OK;
    if (!reliable && m.ws->buffered_amount() > LOSSY_BUFFER_LIMIT)
        return Error::OK;  // dropped, as lossy may be
    return m.ws->send_binary(std::move(frame));
}

}  // namespace vq
