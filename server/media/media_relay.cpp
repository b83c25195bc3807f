#include "server/media/media_relay.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/core/crypto.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_server.h"
#include "platform/net/media_wire.h"

namespace vq::server {

namespace {

constexpr int CLOSE_REPLACED = 4000;
constexpr int CLOSE_REFUSED = 4001;
constexpr int CLOSE_JOIN_TIMEOUT = 4002;
constexpr int CLOSE_BAD_INPUT = 1007;
constexpr int CLOSE_NORMAL = 1000;

double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Track {
    uint8_t number = 0;
    std::string sid, name, kind, source;
    bool muted = false;
};

struct Conn {
    uint64_t id = 0;
    std::shared_ptr<WsSession> ws;
    double opened_at = 0;
    bool joined = false;
    bool closing = false;  // closed by us; its remaining input is ignored
    std::string url_room;  // `room` of the socket URL's query, checked at join
    std::string room, identity, sid;
    bool can_publish = true, can_subscribe = true, can_publish_data = true, auto_subscribe = true;
    bool told_no_data = false, told_no_publish = false;
    std::set<uint8_t> told_unpublished;  // track numbers whose audio was refused once already
    std::map<uint8_t, Track> tracks;
    // Frames for this receiver waiting for the end of the current round of input.
    std::vector<std::shared_ptr<const std::string>> pending;
    size_t pending_bytes = 0;
    bool dirty = false;
};

struct Room {
    std::map<std::string, Conn*> members;  // by identity
};

Json track_json(const Track& t) {
    return {{"sid", t.sid},   {"track", t.number},  {"name", t.name},
            {"kind", t.kind}, {"source", t.source}, {"muted", t.muted}};
}

Json participant_json(const Conn& c) {
    Json tracks = Json::array();
    for (const auto& [n, t] : c.tracks) tracks.push_back(track_json(t));
    return {{"identity", c.identity}, {"sid", c.sid}, {"tracks", tracks}};
}

// A track number: a JSON integer 0-255 (an integral float passes). Checked before any cast, since
// any participant may send 1e300 or 2^64.
std::optional<uint8_t> track_number(const Json& msg) {
    auto it = msg.find("track");
    if (it == msg.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u <= 255) return static_cast<uint8_t>(u);
    } else if (it->is_number_integer()) {
        int64_t i = it->get<int64_t>();
        if (i >= 0 && i <= 255) return static_cast<uint8_t>(i);
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        if (d >= 0.0 && d <= 255.0 && d == static_cast<double>(static_cast<int>(d)))
            return static_cast<uint8_t>(d);
    }
    return std::nullopt;
}

bool grant(const Json& video, const char* key) {
    // LiveKit grants are permissive when a publish/subscribe flag is left out.
    if (!video.contains(key)) return true;
    return video[key].is_boolean() && video[key].get<bool>();
}

}  // namespace

struct MediaRelay::Impl {
    MediaRelayOptions opt;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::unordered_map<std::string, Room> rooms;
    std::atomic<uint64_t> frames_in{0}, forwarded{0}, lossy_dropped{0}, refused{0}, closed_bad_input{0};
    std::atomic<int> room_count{0}, participant_count{0};
    // Last member: destroyed first, so no handler runs on the state above after it is gone.
    HttpServer server;

    WsHandlers accept(const ServerRequest& req, std::shared_ptr<WsSession> ws) {
        auto conn = std::make_unique<Conn>();
        conn->url_room = req.param("room");
        conn->id = ws->id();
        conn->ws = std::move(ws);
        conn->opened_at = monotonic_s();
        uint64_t id = conn->id;
        conns[id] = std::move(conn);
        WsHandlers h;
        h.on_message = [this, id](const std::string& data, bool binary) {
            auto it = conns.find(id);
            if (it == conns.end() || it->second->closing) return;
            if (binary)
                on_binary(*it->second, data);
            else
                on_text(*it->second, data);
        };
        h.on_close = [this, id](int, const std::string&) { on_close(id); };
        return h;
    }

    // Forwarded frames are gathered per receiver while the input that is ready now is handled, and
    // then written as one message: one socket write carries many frames, which is most of the cost.
    std::vector<uint64_t> dirty;
    bool flush_posted = false;
    std::string batch;

    void flush(Conn& c) {
        c.dirty = false;
        if (c.pending.empty()) return;
        if (c.pending.size() == 1) {
            c.ws->send_shared(std::move(c.pending[0]), true);
        } else {
            media_wire::batch_begin(batch);
            for (auto& f : c.pending) {
                if (batch.size() + f->size() + 2 > media_wire::MAX_MESSAGE_BYTES || f->size() > 0xffff) {
                    if (batch.size() > 1) c.ws->send_binary(batch);
                    media_wire::batch_begin(batch);
                    if (f->size() > 0xffff) {
                        c.ws->send_shared(f, true);
                        continue;
                    }
                }
                media_wire::batch_append(batch, *f);
            }
            if (batch.size() > 1) c.ws->send_binary(batch);
        }
        c.pending.clear();
        c.pending_bytes = 0;
    }

    void flush_all() {
        flush_posted = false;
        for (uint64_t id : dirty) {
            auto it = conns.find(id);
            if (it != conns.end() && it->second->dirty) flush(*it->second);
        }
        dirty.clear();
    }

    void send_json(Conn& c, const Json& j) {
        flush(c);
        c.ws->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    void broadcast_json(const std::string& room_name, const Json& j, const Conn* except) {
        auto it = rooms.find(room_name);
        if (it == rooms.end()) return;
        auto text =
            std::make_shared<const std::string>(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        for (auto& [identity, member] : it->second.members)
            if (member != except) {
                flush(*member);
                member->ws->send_shared(text, false);
            }
    }

    // Takes a joined participant out of its room; the others see participant_left.
    void leave_room(Conn& c) {
        if (!c.joined) return;
        c.joined = false;
        auto room_it = rooms.find(c.room);
        if (room_it == rooms.end()) return;
        auto m = room_it->second.members.find(c.identity);
        if (m == room_it->second.members.end() || m->second != &c) return;
        room_it->second.members.erase(m);
        if (room_it->second.members.empty()) rooms.erase(room_it);
        update_counts();
        broadcast_json(c.room, {{"type", "participant_left"}, {"identity", c.identity}}, &c);
        log_info(strf("[media] %s left room %s", c.identity.c_str(), c.room.c_str()));
    }

    // The closing handshake can take as long as the peer likes (one that stops reading never
    // answers), so the participant leaves its room now rather than when the socket is gone.
    void close_conn(Conn& c, int code, const std::string& reason) {
        leave_room(c);
        flush(c);  // what was forwarded to it before it went
        c.closing = true;
        c.ws->close(code, reason);
    }

    void bad_input(Conn& c, const std::string& reason) {
        ++closed_bad_input;
        log_warning("MediaRelay",
                    strf("closing a connection from %s: %s", c.ws->remote_address().c_str(), reason.c_str()));
        close_conn(c, CLOSE_BAD_INPUT, reason);
    }

    void refuse(Conn& c, const std::string& reason) {
        ++refused;
        log_info(strf("[media] join refused: %s", reason.c_str()));
        send_json(c, {{"type", "refused"}, {"reason", reason}});
        close_conn(c, CLOSE_REFUSED, reason);
    }

    void on_text(Conn& c, const std::string& data) {
        auto parsed = parse_json(data);
        if (!parsed || !parsed->is_object()) return bad_input(c, "malformed message");
        const Json& msg = *parsed;
        std::string type = json_string(msg, "type");
        if (type == "join") {
            if (c.joined) return bad_input(c, "already joined");
            return join(c, msg);
        }
        if (!c.joined) return bad_input(c, "join first");
        if (type == "publish") return publish(c, msg);
        if (type == "unpublish") {
            auto n = track_number(msg);
            if (!n) return bad_input(c, "bad track number");
            auto it = c.tracks.find(*n);
            if (it == c.tracks.end()) return no_such_track(c, *n);
            broadcast_json(c.room,
                           {{"type", "track_unpublished"}, {"identity", c.identity}, {"sid", it->second.sid}},
                           &c);
            c.tracks.erase(it);
            return;
        }
        if (type == "mute") {
            auto n = track_number(msg);
            if (!n) return bad_input(c, "bad track number");
            auto it = c.tracks.find(*n);
            if (it == c.tracks.end()) return no_such_track(c, *n);
            it->second.muted = json_bool(msg, "muted");
            broadcast_json(c.room,
                           {{"type", "track_muted"},
                            {"identity", c.identity},
                            {"sid", it->second.sid},
                            {"muted", it->second.muted}},
                           &c);
            return;
        }
        if (type == "ping") return send_json(c, {{"type", "pong"}});
        if (type == "leave") return close_conn(c, CLOSE_NORMAL, "left");
        bad_input(c, "unknown message type");
    }

    void no_such_track(Conn& c, uint8_t n) {
        send_json(c, {{"type", "error"}, {"reason", "no such track"}, {"track", n}});
    }

    void join(Conn& c, const Json& msg) {
        std::string token = json_string(msg, "token");
        std::string wanted_room = json_string(msg, "room");
        JwtResult r = jwt_verify_hs256(token, opt.api_secret, unix_now());
        if (r.check != JwtCheck::OK) return refuse(c, strf("invalid token: %s", jwt_check_text(r.check)));
        if (json_string(r.claims, "iss") != opt.api_key) return refuse(c, "invalid token: unknown API key");
        std::string identity = json_string(r.claims, "sub");
        if (identity.empty()) return refuse(c, "invalid token: no identity");
        if (identity.size() > media_wire::MAX_NAME_BYTES)
            return refuse(c, "invalid token: identity too long");
        Json video =
            r.claims.contains("video") && r.claims["video"].is_object() ? r.claims["video"] : Json::object();
        if (!json_bool(video, "roomJoin")) return refuse(c, "token does not grant roomJoin");
        std::string room_name = json_string(video, "room");
        if (room_name.empty()) return refuse(c, "token names no room");
        // The token's grant decides the room; a room asked for in the URL or the join message is
        // only checked against it.
        for (const std::string* wanted : {&c.url_room, &wanted_room})
            if (!wanted->empty() && *wanted != room_name)
                return refuse(c, strf("token is not valid for room \"%s\"", wanted->c_str()));

        c.identity = identity;
        c.room = room_name;
        c.can_publish = grant(video, "canPublish");
        c.can_subscribe = grant(video, "canSubscribe");
        c.can_publish_data = grant(video, "canPublishData");
        c.auto_subscribe = json_bool(msg, "auto_subscribe", true);
        c.sid = "PA_" + hex_encode(random_bytes(6));

        Room& room = rooms[room_name];
        auto old_it = room.members.find(identity);
        if (old_it != room.members.end()) {
            Conn* old = old_it->second;
            for (const auto& [n, t] : old->tracks)
                broadcast_json(room_name,
                               {{"type", "track_unpublished"}, {"identity", identity}, {"sid", t.sid}}, old);
            // Not leave_room: the identity stays, so the others see no participant_left.
            room.members.erase(old_it);
            old->joined = false;
            close_conn(*old, CLOSE_REPLACED, "replaced by a newer connection");
            log_info(strf("[media] %s in room %s replaced by a newer connection", identity.c_str(),
                          room_name.c_str()));
        }

        Json others = Json::array();
        for (const auto& [id, member] : room.members) others.push_back(participant_json(*member));
        room.members[identity] = &c;
        c.joined = true;
        update_counts();  // before the answer: whoever has read `joined` sees itself counted
        send_json(c, {{"type", "joined"},
                      {"room", room_name},
                      {"identity", identity},
                      {"sid", c.sid},
                      {"permissions",
                       {{"canPublish", c.can_publish},
                        {"canSubscribe", c.can_subscribe},
                        {"canPublishData", c.can_publish_data}}},
                      {"participants", others}});
        broadcast_json(room_name, {{"type", "participant_joined"}, {"participant", participant_json(c)}}, &c);
        log_info(strf("[media] %s joined room %s", identity.c_str(), room_name.c_str()));
    }

    void publish(Conn& c, const Json& msg) {
        auto number = track_number(msg);
        if (!number) return bad_input(c, "bad track number");
        const int n = *number;
        if (!c.can_publish) {
            c.told_no_publish = true;
            return send_json(c, {{"type", "error"}, {"reason", "not allowed to publish"}, {"track", n}});
        }
        if (json_string(msg, "kind", "audio") != "audio")
            return send_json(c,
                             {{"type", "error"}, {"reason", "only audio tracks are relayed"}, {"track", n}});
        if (c.tracks.count(static_cast<uint8_t>(n)))
            return send_json(c, {{"type", "error"}, {"reason", "track number in use"}, {"track", n}});
        Track t;
        t.number = static_cast<uint8_t>(n);
        t.sid = strf("TR_%s_%d", c.sid.c_str() + 3, static_cast<int>(n));
        t.name = json_string(msg, "name", "microphone");
        t.kind = "audio";
        t.source = json_string(msg, "source", "microphone");
        t.muted = json_bool(msg, "muted");
        c.tracks[t.number] = t;
        c.told_unpublished.erase(t.number);
        send_json(c, {{"type", "published"}, {"track", track_json(t)}});
        broadcast_json(c.room,
                       {{"type", "track_published"}, {"identity", c.identity}, {"track", track_json(t)}}, &c);
    }

    // Queues one frame to a receiver; lossy frames skip receivers that are behind.
    void deliver(Conn& to, const std::shared_ptr<const std::string>& frame, bool reliable) {
        if (!reliable && to.ws->queued_bytes() + to.pending_bytes > opt.lossy_queue_bytes) {
            lossy_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        forwarded.fetch_add(1, std::memory_order_relaxed);
        to.pending.push_back(frame);
        to.pending_bytes += frame->size();
        if (!to.dirty) {
            to.dirty = true;
            dirty.push_back(to.id);
        }
        if (!flush_posted) {
            flush_posted = true;
            server.post([this] { flush_all(); });
        }
    }

    void on_binary(Conn& c, const std::string& data) {
        if (!c.joined) return bad_input(c, "join first");
        frames_in.fetch_add(1, std::memory_order_relaxed);
        if (data.empty()) return bad_input(c, "malformed frame");
        auto room_it = rooms.find(c.room);
        if (room_it == rooms.end()) return;
        Room& room = room_it->second;
        uint8_t kind = static_cast<uint8_t>(data[0]);
        if (kind == media_wire::FRAME_DATA) {
            media_wire::DataOut d;
            if (!media_wire::decode_data_out(data, d)) return bad_input(c, "malformed frame");
            if (!c.can_publish_data) {
                if (!std::exchange(c.told_no_data, true))
                    send_json(c, {{"type", "error"}, {"reason", "not allowed to publish data"}});
                return;
            }
            auto frame = std::make_shared<const std::string>(
                media_wire::encode_data_in(d.reliable, c.identity, d.topic, d.payload));
            if (d.destinations.empty()) {
                for (auto& [identity, member] : room.members)
                    if (member != &c) deliver(*member, frame, d.reliable);
            } else {
                for (size_t i = 0; i < d.destinations.size(); ++i) {
                    bool repeated = false;
                    for (size_t j = 0; j < i; ++j) repeated |= d.destinations[j] == d.destinations[i];
                    if (repeated) continue;
                    auto it = room.members.find(std::string(d.destinations[i]));
                    if (it != room.members.end() && it->second != &c) deliver(*it->second, frame, d.reliable);
                }
            }
            return;
        }
        if (kind == media_wire::FRAME_AUDIO) {
            media_wire::AudioOut a;
            if (!media_wire::decode_audio_out(data, a)) return bad_input(c, "malformed frame");
            // Refused audio is answered once (per track number), not once per 20 ms frame.
            if (!c.can_publish) {
                if (!std::exchange(c.told_no_publish, true))
                    send_json(c,
                              {{"type", "error"}, {"reason", "not allowed to publish"}, {"track", a.track}});
                return;
            }
            auto t = c.tracks.find(a.track);
            if (t == c.tracks.end()) {
                if (c.told_unpublished.insert(a.track).second)
                    send_json(c, {{"type", "error"}, {"reason", "track not published"}, {"track", a.track}});
                return;
            }
            if (t->second.muted) return;
            auto frame = std::make_shared<const std::string>(
                media_wire::encode_audio_in(c.identity, a.track, a.seq, a.opus));
            for (auto& [identity, member] : room.members)
                if (member != &c && member->can_subscribe && member->auto_subscribe)
                    deliver(*member, frame, false);
            return;
        }
        bad_input(c, "unknown frame type");
    }

    void on_close(uint64_t id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        leave_room(*it->second);
        conns.erase(it);
        update_counts();
    }

    void sweep() {
        double now = monotonic_s();
        for (auto& [id, c] : conns)
            if (!c->joined && !c->closing && now - c->opened_at > opt.join_timeout_s) {
                close_conn(*c, CLOSE_JOIN_TIMEOUT, "join timed out");
            }
    }

    void update_counts() {
        int n = 0;
        for (auto& [name, room] : rooms) n += static_cast<int>(room.members.size());
        participant_count = n;
        room_count = static_cast<int>(rooms.size());
    }
};

MediaRelay::MediaRelay() : _impl(std::make_shared<Impl>()) {}

MediaRelay::~MediaRelay() {
    stop();
}

Error MediaRelay::start(const MediaRelayOptions& options) {
    if (options.api_key.empty() || options.api_secret.empty()) return Error::INVALID_PARAMETER;
    Impl* impl = _impl.get();
    impl->opt = options;
    auto acceptor = [impl](const ServerRequest& req, std::shared_ptr<WsSession> ws, ServerResponse&) {
        return impl->accept(req, std::move(ws));
    };
    impl->server.set_ws_acceptor(options.path, acceptor);
    impl->server.set_ws_acceptor("/", acceptor);
    impl->server.set_http_handler([](const ServerRequest& req) {
        ServerResponse r;
        if (req.path == "/") {
            r.body = R"({"service":"varquel media relay"})";
        } else {
            r.status = 404;
            r.body = R"({"error":"not found","code":404,"message":"not found"})";
        }
        return r;
    });
    HttpServer::Options so;
    so.bind_address = options.bind_address;
    so.port = options.port;
    so.max_body_bytes = 64 * 1024;
    so.max_ws_message_bytes = options.max_message_bytes;
    so.max_ws_queue_bytes = options.max_queue_bytes;
    so.ws_send_buffer_bytes = options.send_buffer_bytes;
    so.idle_timeout_s = options.idle_timeout_s;
    Error e = impl->server.start(so);
    if (e != Error::OK) return e;
    impl->server.every(0.5, [impl] { impl->sweep(); });
    return Error::OK;
}

void MediaRelay::stop() {
    _impl->server.stop();
}

uint16_t MediaRelay::port() const {
    return _impl->server.port();
}

MediaRelayStats MediaRelay::stats() const {
    MediaRelayStats s;
    s.frames_in = _impl->frames_in;
    s.forwarded = _impl->forwarded;
    s.lossy_dropped = _impl->lossy_dropped;
    s.refused = _impl->refused;
    s.closed_bad_input = _impl->closed_bad_input;
    s.rooms = _impl->room_count;
    s.participants = _impl->participant_count;
    return s;
}

double MediaRelay::thread_cpu_seconds() const {
    return _impl->server.thread_cpu_seconds();
}

}  // namespace vq::server
