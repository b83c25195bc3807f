/*
 * Runs a crowd of simulated clients on one thread: each frame polls HTTP, ticks the shared
 * scheduler and then steps the bots in index order. A bot signs in through a coroutine, then its
 * host creates the room and writes the session id into the shared room table, where the guests
 * wait for it. Once in session a bot resends its prepared packets on a schedule, while callbacks
 * from the transport note when each peer was last heard. Marking a loss takes a baseline of every
 * bot, and later steps compare against it to time the return.
 */
#include "tools/bot_swarm.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "pose/pose_codec.h"
#include "transport/livekit_transport.h"

namespace vq {

namespace {

// Between tries of a first sign-in or join that failed.
constexpr double RETRY_S = 1.0;
// A gap since the last frame of this length or more suspends the judging of losses for that frame.
// Longer gaps, and frames whose own work takes longer, are logged.
constexpr double SLOW_FRAME_S = 0.1;

}  // namespace

// Every bot holds a reference to this and hands its scheduler and HTTP client on to its own
// client, so it has to outlive the bots.
struct BotSwarm::Shared {
    BotSwarmOptions options;
    Scheduler scheduler;
    HttpClient http;
    AudioMixer mixer;  // never pulled: bots publish no microphone and wire no voices
    struct Room {
        std::string id;
        std::string host_user_id;
    };
    // Indexed by room number. An empty id means that the host has not entered its session yet,
    // which is what holds the guests back.
    std::vector<Room> rooms;
    double mark = -1;  // when the loss was marked, on the scheduler's clock
    // Negative until the first step, whose gap then counts as zero.
    double last_step = -1;
};

// The phase follows what the swarm has asked for, while ctl.state follows the session itself;
// being in the room needs both. A failed join drops the phase from JOINING back to READY, but
// nothing moves it out of JOINED.
struct BotSwarm::Bot : Guarded {
    enum class Phase { SIGNING_IN, READY, JOINING, JOINED };
    // Times are on the scheduler's clock, with -1 for never heard. The counts run over the bot's
    // whole life: neither a mark nor a new transport resets them.
    struct PeerSeen {
        double last_pose = -1, last_voice = -1;
        int64_t poses = 0, voices = 0;
    };

    Shared& shared;
    int index;
    int room;
    bool host;
    ControlPlaneClient client;
    SessionController ctl;
    // Two lists because _wire() empties the second for each new transport, while the first lasts
    // as long as the bot.
    std::vector<Connection> conns, transport_conns;
    SessionTransport* transport = nullptr;
    Phase phase = Phase::SIGNING_IN;
    double next_try = 0;
    // Kept from the first sign-in, so that status() shows it beside the current id and a change of
    // account becomes visible.
    std::string first_user_id;
    std::set<std::string> roster;
    std::map<std::string, PeerSeen> seen;
    bool link_stalled = false;
    bool control_pending = false;  // the socket dropped and the match is not rejoined yet
    int url_index = 0;
    double next_pose = 0, next_voice = 0;
    std::string pose_packet, voice_frame;
    uint32_t voice_seq = 0;
    // Recovery after the mark: whether the bot was out of its room (or deaf to a peer) since,
    // and when it last came back.
    bool was_in_room = false, was_flowing = false;
    bool left_room_since_mark = false, lost_flow_since_mark = false;
    double back_at = -1, flowing_at = -1;

    // Rooms fill by integer division: with 8 per room, bot 16 hosts room 2 (16 % 8 is 0) and bot
    // 17 is a guest there. The sign-in is spawned last, when the signals it can set off are
    // already connected.
    Bot(Shared& s, int i)
        : shared(s),
          index(i),
          room(i / s.options.per_room),
          host(i % s.options.per_room == 0),
          client(s.scheduler, s.http),
          ctl(s.scheduler, [&s](const Json& config) -> std::unique_ptr<SessionTransport> {
              if (json_string(config, "type") != "livekit") return nullptr;
              return std::make_unique<LiveKitTransport>(s.mixer, /*audio_input_enabled=*/false);
          }) {
        // Spreads the bots over the addresses: of three, bot 4 starts on entry 1. The list must
        // not be empty here, which the BotSwarm constructor sees to.
        url_index = i % static_cast<int>(s.options.control_urls.size());
        client.setup(s.options.control_urls[url_index], s.options.server_key);
        client.display_name = strf("bot %d", i);
        client.height_m = 1.6;
        // Encoded once and sent unchanged from then on, so a pose costs no encoding per frame.
        // Bots of a room stand 0.1 m apart: bot 11 has x = 0.3.
        PoseRecord pose;
        pose.timestamp_ms = i;
        pose.head.origin = Vec3(0.1f * static_cast<float>(i % 8), 1.6f, 0.0f);
        pose.hand_l = Transform();
        pose.hand_r = Transform();
        pose_packet = PoseCodec::encode(pose);
        // At least 8 bytes, because step() writes a 4-byte counter at the front without checking
        // the size.
        voice_frame.assign(static_cast<size_t>(std::max(s.options.voice_bytes, 8)), '\0');
        // Bots of one process would otherwise all send in the same instant; real clients do not.
        double phase_s = static_cast<double>((i * 7919) % 1000) / 1000.0;
        next_pose = phase_s / s.options.pose_hz;
        next_voice = phase_s / s.options.voice_hz;

        // Reopening the socket does not clear this flag. A resync or an entry into IN_SESSION
        // does, so in_room() stays false in between.
        conns.push_back(client.socket_closed.connect([this] { control_pending = true; }));
        // The index wraps around: of two addresses, entry 1 is followed by (1 + 1) % 2 = 0.
        conns.push_back(client.socket_reconnecting.connect([this](int) {
            // Each attempt goes to the next address: the node behind the last one may be gone.
            url_index = (url_index + 1) % static_cast<int>(shared.options.control_urls.size());
            client.base_url = shared.options.control_urls[url_index];
        }));
        conns.push_back(ctl.session_resynced.connect([this] { control_pending = false; }));
        conns.push_back(ctl.state_changed.connect([this](SessionState, SessionState now) {
            if (now == SessionState::IN_SESSION) {
                control_pending = false;
                // Only the first entry counts as the join. When the session recovers later the
                // phase is already JOINED, and the room table is left as it is.
                if (phase == Phase::JOINING) _joined();
            }
        }));
        conns.push_back(ctl.join_failed.connect([this](const std::string& reason) {
            log_info(strf("[swarm] bot %d: join failed (%s)", index, reason.c_str()));
            _retry_join();
        }));
        conns.push_back(ctl.session_ended.connect([this](DisconnectReason reason) {
            log_info(strf("[swarm] bot %d: session ended (%s)", index, disconnect_reason_name(reason)));
            // An end while still joining counts as a failed try. After JOINED no new join is asked
            // for, and the bot is reported as out of its room.
            if (phase == Phase::JOINING) _retry_join();
        }));
        conns.push_back(
            ctl.member_joined.connect([this](const std::string& id, const Json&) { roster.insert(id); }));
        conns.push_back(ctl.member_left.connect([this](const std::string& id) { roster.erase(id); }));
        conns.push_back(ctl.transport_spawned.connect([this](SessionTransport* t) { _wire(t); }));
        shared.scheduler.spawn(_sign_in());
    }

    // The body runs before any member is destroyed, so reconnecting is off by the time the client
    // goes down. Members then go in reverse order: the connections, ctl, and last the client it
    // was set up with.
    ~Bot() { client.auto_reconnect = false; }

    // A failure in either step starts again from authentication after RETRY_S, with no limit on
    // tries. The phase becomes READY only after ctl.setup(), because step() updates ctl as soon as
    // the phase leaves SIGNING_IN.
    Task<void> _sign_in() {
        std::string device = strf("%s-%d", shared.options.device_prefix.c_str(), index);
        for (;;) {
            // One co_await per statement: g++ 12 miscompiles them inside a short-circuit condition.
            Error e = co_await client.authenticate_device(device);
            if (e == Error::OK) e = co_await client.connect_socket();
            if (e == Error::OK) break;
            log_info(
                strf("[swarm] bot %d: sign-in failed (%s), trying again", index, client.last_error.c_str()));
            co_await delay(RETRY_S);
        }
        first_user_id = client.user_id;
        ctl.setup(client, client.user_id);
        phase = Phase::READY;
    }

    // Does nothing outside JOINING, so join_failed and session_ended arriving for the same try
    // schedule one retry, not two. _join_if_due() picks the bot up again once next_try has passed.
    void _retry_join() {
        if (phase != Phase::JOINING) return;
        phase = Phase::READY;
        next_try = shared.scheduler.now() + RETRY_S;
    }

    void _joined() {
        phase = Phase::JOINED;
        // This releases the guests of the room, which stay in READY until they find an id here.
        if (host) shared.rooms[room] = {ctl.session_id, client.user_id};
        log_info(strf("[swarm] bot %d in room %d (%s)", index, room, ctl.session_id.c_str()));
    }

    // Runs for each transport the controller spawns. Resetting link_stalled matters: a stall of
    // the previous link would otherwise keep the bot out of its room on a healthy new one.
    void _wire(SessionTransport* t) {
        transport = t;
        transport_conns.clear();
        link_stalled = false;
        t->set_mic_enabled(false);
        transport_conns.push_back(
            t->pose_received.connect([this](const std::string& from, const std::string&) {
                PeerSeen& p = seen[from];
                p.last_pose = shared.scheduler.now();
                ++p.poses;
            }));
        transport_conns.push_back(
            t->data_received.connect([this](const std::string& from, int channel, const std::string&) {
                // Voice frames travel on this channel alone, so traffic on other channels must not
                // refresh last_voice.
                if (channel != static_cast<int>(Channel::EPHEMERAL)) return;
                PeerSeen& p = seen[from];
                p.last_voice = shared.scheduler.now();
                ++p.voices;
            }));
        transport_conns.push_back(t->link_stalled.connect([this](bool stalled) { link_stalled = stalled; }));
    }

    // Called every frame. Besides the retry pause it waits for the controller to be IDLE, so a
    // session that is still winding down delays the next try.
    void _join_if_due(double now) {
        if (phase != Phase::READY || now < next_try || ctl.state != SessionState::IDLE) return;
        if (host) {
            ctl.create_session(false, strf("swarm room %d", room), control_wire::POLICY_OPEN,
                               /*allow_anon=*/true, shared.options.per_room,
                               SessionController::DEFAULT_RECONNECT_GRACE_S, "livekit");
        } else {
            const std::string& id = shared.rooms[room].id;
            // The guest stays READY and looks again next frame, without a retry pause.
            if (id.empty()) return;
            ctl.request_join(id);
        }
        phase = Phase::JOINING;
    }

    SessionTransport* live_transport() const {
        SessionTransport* t = ctl.get_transport();
        return t && t->get_state() == TransportState::CONNECTED ? t : nullptr;
    }

    // The id is compared with the one the host wrote when it joined, so a bot in a session of its
    // own or a newer one counts as out.
    bool in_room() const {
        return phase == Phase::JOINED && ctl.state == SessionState::IN_SESSION &&
               ctl.session_id == shared.rooms[room].id && live_transport() && !link_stalled &&
               client.socket_ready() && !control_pending;
    }

    // Tests the conditions of in_room() in the same order, with the last line standing for
    // control_pending. A condition added there needs a line here too.
    std::string _why_out() const {
        if (phase != Phase::JOINED) return "not joined yet";
        if (ctl.state != SessionState::IN_SESSION) return SessionController::state_name(ctl.state);
        if (ctl.session_id != shared.rooms[room].id) return "in another room";
        if (!live_transport()) return "no connected transport";
        if (link_stalled) return "media link stalled";
        if (!client.socket_ready()) return "control socket down";
        return "match not rejoined yet";
    }

    // Poses and voice from every other member of the room arrived within FLOWING_WITHIN_S.
    bool flowing(double now) const {
        int peers = 0;
        for (auto& [id, p] : seen) {
            if (id == client.user_id) continue;
            // Both kinds have to be fresh: at 12.0 s, a peer with a pose from 11.4 s but voice
            // from 10.9 s does not count.
            if (p.last_pose < now - FLOWING_WITHIN_S || p.last_voice < now - FLOWING_WITHIN_S) continue;
            // Frames from before the mark do not count even when less than a second old, so
            // leftover traffic cannot pass for recovery.
            if (shared.mark >= 0 && (p.last_pose < shared.mark || p.last_voice < shared.mark)) continue;
            ++peers;
        }
        // With 8 per room seven peers must pass. Peers that left may linger in the map, but their
        // old times fail the tests above.
        return peers >= shared.options.per_room - 1;
    }

    // `judge`: whether this frame may decide that the bot left its room or lost a peer; not right
    // after the swarm itself was held up, when nobody's frames could have been read.
    void step(double now, double dt, bool judge) {
        client.poll();
        // Before sign-in is done ctl has not been given its client.
        if (phase != Phase::SIGNING_IN) ctl.update(dt);
        _join_if_due(now);
        if (SessionTransport* t = live_transport(); t && ctl.state == SessionState::IN_SESSION) {
            double pose_period = 1.0 / shared.options.pose_hz, voice_period = 1.0 / shared.options.voice_hz;
            // More than four periods behind (133 ms at 30 Hz) the schedule restarts from now, so a
            // long pause causes no burst. A smaller lag is made up by one packet per frame.
            if (now - next_pose > 4 * pose_period) next_pose = now;
            if (now - next_voice > 4 * voice_period) next_voice = now;
            if (now >= next_pose) {
                t->send_pose(pose_packet);
                // Counting from the due time and not from now keeps the average rate: a pose due
                // at 1.000 s and sent at 1.010 s is still followed by one due at 1.033 s.
                next_pose += pose_period;
            }
            if (now >= next_voice) {
                ++voice_seq;
                // Lowest byte first: 258 is written as 2, 1, 0, 0. Successive frames therefore
                // differ although the rest of the buffer stays the same.
                for (int k = 0; k < 4; ++k)
                    voice_frame[static_cast<size_t>(k)] = static_cast<char>(voice_seq >> (8 * k));
                t->send_data(Channel::EPHEMERAL, voice_frame);
                next_voice += voice_period;
            }
        }
        // On a frame that may not judge, the was_ values stay as they were, so a change that lasts
        // is noticed by the next frame that may.
        if (shared.mark < 0 || !judge) return;
        bool here = in_room(), hearing = here && flowing(now);
        if (!here) left_room_since_mark = true;
        if (!hearing) lost_flow_since_mark = true;
        if (here && !was_in_room) {
            // Overwritten on each return, so a bot that drops out twice reports the later one.
            back_at = now;
            log_info(strf("[swarm] bot %d back in its room %.2f s after the loss", index, now - shared.mark));
        }
        if (hearing && !was_flowing) {
            flowing_at = now;
            log_info(
                strf("[swarm] bot %d hears poses and voice from all its peers again %.2f s after the loss",
                     index, now - shared.mark));
        }
        if (was_in_room && !here)
            log_info(strf("[swarm] bot %d out of its room (%s)", index, _why_out().c_str()));
        // Only while in the room, since leaving it has just been logged and explains the silence.
        if (was_flowing && !hearing && here) log_info(strf("[swarm] bot %d misses a peer", index));
        was_in_room = here;
        was_flowing = hearing;
    }

    void mark(double now) {
        was_in_room = in_room();
        was_flowing = was_in_room && flowing(now);
        // A bot already out at the mark counts as having left, so its later return is timed from
        // the mark as well.
        left_room_since_mark = !was_in_room;
        lost_flow_since_mark = !was_flowing;
        back_at = was_in_room ? now : -1;
        flowing_at = -1;
        control_pending = false;
    }

    // Seconds from the mark to the last return, 0 when never out, -1 when not back.
    static double since_mark(bool left, bool now_ok, double at, double mark) {
        // Being out now outranks an earlier return. With the mark at 40.0 s, a bot that left and
        // came back at 43.5 s gives 3.5.
        if (!now_ok) return -1;
        return left ? at - mark : 0.0;
    }

    Json status(double now) const {
        Json roster_list = Json::array();
        for (auto& id : roster) roster_list.push_back(id);
        Json heard = Json::object();
        for (auto& [id, p] : seen) heard[id] = {{"poses", p.poses}, {"voices", p.voices}};
        bool here = in_room();
        bool hearing = here && flowing(now);
        Json out = {{"index", index},
                    {"room", room},
                    {"host", host},
                    {"user_id", client.user_id},
                    {"first_user_id", first_user_id},
                    {"room_id", ctl.session_id},
                    {"host_id", ctl.host_id},
                    {"state", SessionController::state_name(ctl.state)},
                    {"control_url", client.base_url},
                    {"in_room", here},
                    {"flowing", hearing},
                    {"roster", roster_list},
                    {"heard", heard}};
        // Without a mark there is nothing to measure from, so both keys are absent.
        if (shared.mark >= 0) {
            out["back_s"] = since_mark(left_room_since_mark, here, back_at, shared.mark);
            out["flowing_s"] = since_mark(lost_flow_since_mark, hearing, flowing_at, shared.mark);
        }
        return out;
    }
};

BotSwarm::BotSwarm(BotSwarmOptions options) : _shared(std::make_unique<Shared>()) {
    _shared->options = std::move(options);
    if (_shared->options.control_urls.empty())
        _shared->options.control_urls.push_back("http://127.0.0.1:7350");
    // Sized in full before the first bot exists, because bots index it by room number without a
    // check.
    _shared->rooms.resize(static_cast<size_t>(_shared->options.rooms));
    int count = _shared->options.rooms * _shared->options.per_room;
    for (int i = 0; i < count; ++i) _bots.push_back(std::make_unique<Bot>(*_shared, i));
}

// The bots go while the scheduler, HTTP client and mixer they refer to are still alive.
BotSwarm::~BotSwarm() {
    _bots.clear();
}

// HTTP and timers come before the bots, so each bot acts on what they delivered in this same
// frame. All bots get one reading of the clock.
void BotSwarm::step() {
    double now = _shared->scheduler.now();
    double gap = _shared->last_step < 0 ? 0.0 : now - _shared->last_step;
    if (gap > SLOW_FRAME_S) log_info(strf("[swarm] %.0f ms since the last frame", gap * 1e3));
    // A long stall reaches the controllers as a small step: a gap of 0.5 s is passed on as 0.1.
    // The time itself is not clamped, so deadlines still see the full gap.
    double dt = std::clamp(gap, 0.0, 0.1);
    _shared->last_step = now;
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    _shared->http.poll();
    auto t1 = Clock::now();
    _shared->scheduler.tick();
    auto t2 = Clock::now();
    double slowest = 0;
    int slowest_bot = -1;
    for (auto& b : _bots) {
        auto a = Clock::now();
        b->step(now, dt, gap < SLOW_FRAME_S);
        double took = std::chrono::duration<double>(Clock::now() - a).count();
        if (took > slowest) slowest = took, slowest_bot = b->index;
    }
    double total = std::chrono::duration<double>(Clock::now() - t0).count();
    // A frame this long makes every bot miss its peers: say where the time went.
    if (total > SLOW_FRAME_S)
        log_info(strf("[swarm] slow frame: %.0f ms (http %.0f ms, timers %.0f ms, slowest bot %d %.0f ms)",
                      total * 1e3, std::chrono::duration<double>(t1 - t0).count() * 1e3,
                      std::chrono::duration<double>(t2 - t1).count() * 1e3, slowest_bot, slowest * 1e3));
}

// A second call starts the measurement over from the later moment and discards the earlier
// recovery times.
void BotSwarm::mark_loss() {
    double now = _shared->scheduler.now();
    _shared->mark = now;
    for (auto& b : _bots) b->mark(now);
    log_info("[swarm] loss marked");
}

// Judged from the present state, so it can be asked before any mark. A swarm without bots counts
// as settled.
bool BotSwarm::settled() const {
    double now = _shared->scheduler.now();
    return std::all_of(_bots.begin(), _bots.end(), [&](auto& b) { return b->in_room() && b->flowing(now); });
}

Json BotSwarm::status() const {
    double now = _shared->scheduler.now();
    Json bots = Json::array();
    for (auto& b : _bots) bots.push_back(b->status(now));
    Json rooms = Json::array();
    for (auto& r : _shared->rooms) rooms.push_back({{"id", r.id}, {"host_user_id", r.host_user_id}});
    return {{"marked", _shared->mark >= 0}, {"settled", settled()}, {"rooms", rooms}, {"bots", bots}};
}

}  // namespace vq
