// Session wiring: each transport's events, the microphone rule, session state changes and the end
// of a session, data dispatch, media statistics, the roster and its sweep after a socket outage,
// event sounds, the developer direct connection, and the scripted actions of the control plane.
#include "app/event_sounds.h"
#include "app/main_scene.h"
#include "app/remote_avatars.h"
#include "app/user_args.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/audio/audio_server.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"

namespace vq {

// Takes ownership. Null is allowed and makes event sounds silent.
void MainScene::set_event_sounds(std::unique_ptr<EventSounds> sounds) {
    _sounds = std::move(sounds);
}

void MainScene::_play_event_sound(EventSound sound) {
    if (_sounds) _sounds->play(sound);
}

// Judged by the avatar's URL alone, in any letter case; an empty URL is not a spectator.
bool MainScene::_own_avatar_is_spectator() const {
    return contains_nocase(_settings.avatar_url, "spectator");
}

// An installed factory decides alone, and even its null is final. Otherwise only the livekit type
// is known, and it needs the audio mixer, so callers must be ready for null.
std::unique_ptr<SessionTransport> MainScene::_make_transport(const Json& config) {
    if (_transport_factory) return _transport_factory(config);
    if (json_string(config, "type") == "livekit" && _audio)
        return std::make_unique<LiveKitTransport>(_audio->mixer());
    return nullptr;
}

// Makes a transport the current one and replaces all subscriptions to the previous one. Null only
// detaches. It doesn't take ownership, so the transport must outlive its use here.
void MainScene::_wire_transport(SessionTransport* transport) {
    _transport = transport;
    // Cleared before the null check, so that detaching also stops the old events, and before the
    // new connections are added to the same list.
    _transport_connections.clear();
    if (!transport) return;
    // In a session the microphone starts on only if the settings ask for it, mute was not given
    // and the user isn't a spectator. The developer connection has no session to rely on and
    // applies mute itself after joining.
    if (_session)
        transport->set_mic_enabled(_settings.mic_on_join && !_args.contains("mute") &&
                                   !_own_avatar_is_spectator());
    _transport_connections.push_back(transport->transport_connected.connect([this] { _on_connected(); }));
    _transport_connections.push_back(
        transport->transport_disconnected.connect([this](DisconnectReason r) { _on_disconnected(r); }));
    _transport_connections.push_back(
        transport->data_received.connect([this](const std::string& peer, int channel,
                                                const std::string& data) { _on_data(peer, channel, data); }));
    _transport_connections.push_back(
        transport->transport_stats.connect([this](const Json& s) { _on_stats(s); }));
    _transport_connections.push_back(
        transport->peer_media_ready.connect([this](const std::string& id) { _on_peer_ready(id); }));
    _transport_connections.push_back(transport->peer_media_lost.connect([this](const std::string& id) {
        if (_avatars) _avatars->on_peer_lost(id);
    }));
    // Poses are stamped with the shell time of their arrival, not with the sender's clock, whose
    // zero point is different.
    _transport_connections.push_back(
        transport->pose_received.connect([this](const std::string& id, const std::string& data) {
            if (_avatars) _avatars->on_pose(id, data, _t);
        }));
    if (_avatars) {
        _avatars->set_transport(transport);
        _avatars->set_identity(_identity);
    }
}

// Reports what the transport says about the microphone, not what was asked for, so menu and status
// agree with the real state.
void MainScene::_on_connected() {
    if (!_transport) return;
    bool mic = _transport->is_mic_enabled();
    _menu->set_mic_enabled(mic);
    _set_status(strf("CONNECTED as %s — mic %s", _identity.c_str(), mic ? "on" : "MUTED"));
}

void MainScene::_on_disconnected(DisconnectReason reason) {
    _set_status(strf("disconnected (reason %d)", static_cast<int>(reason)));
}

// Sorts incoming data by channel and text prefix. Chat is logged without its prefix, so
// "CHATv1:hi" shows as "hi"; video messages are dropped silently; whatever else arrives is logged
// whole.
void MainScene::_on_data(const std::string& peer_id, int channel, const std::string& data) {
    static const std::string CHAT = "CHATv1:";
    static const std::string VIDEO = "VIDEOv1:";
    // Both channel and prefix must match, so chat text on another channel falls through to the
    // general log line. Data shorter than the prefix simply compares as unequal.
    if (channel == static_cast<int>(Channel::BULK) && data.compare(0, CHAT.size(), CHAT) == 0) {
        log_info(strf("[varquel] chat from %s: %s", utf8_prefix(peer_id, 8).c_str(),
                      data.substr(CHAT.size()).c_str()));
        return;
    }
    if (channel == static_cast<int>(Channel::EPHEMERAL) && data.compare(0, VIDEO.size(), VIDEO) == 0) return;
    log_info(strf("[varquel] data ch=%d from %s: %s", channel, peer_id.c_str(), data.c_str()));
}

// Static and free of side effects: the same record gives the same line. Missing numbers fall back
// to 0, and pitch to 1, the neutral value.
std::string MainScene::stats_line(const Json& stats) {
    std::vector<std::string> parts = {
        strf("fps=%d", static_cast<int>(json_number(stats, "fps", 0))),
        strf("mic=%dHz", static_cast<int>(json_number(stats, "mic_hz", 0))),
        strf("disc=%d", static_cast<int>(json_number(stats, "mic_discarded", 0))),
        strf("srcq=%.2fs", json_number(stats, "src_queue_s", 0)),
        strf("srcdrop=%d", static_cast<int>(json_number(stats, "src_dropped", 0))),
    };
    if (stats.contains("peers") && stats["peers"].is_object())
        for (auto& [id, p] : stats["peers"].items()) {
            // A question mark tells a peer that reports no underrun count from one that reports 0.
            std::string ur = p.contains("underruns") && p["underruns"].is_number()
                                 ? std::to_string(json_int(p, "underruns"))
                                 : "?";
            // The fill level is a fraction in the record and a percentage in the line: 0.42 prints
            // as buf=42%.
            parts.push_back(
                strf("%s: in=%dHz buf=%.0f%% drop=%d pitch=%.3f ur=%s", utf8_prefix(id, 8).c_str(),
                     static_cast<int>(json_number(p, "in_hz", 0)), json_number(p, "buffer_fill", 0) * 100,
                     static_cast<int>(json_number(p, "dropped", 0)), json_number(p, "pitch", 1), ur.c_str()));
        }
    std::string line;
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? " | " : "") + parts[i];
    return line;
}

// Adds the statistics below the current status without changing _status_text, so the next record
// replaces the line and doesn't pile up under it.
void MainScene::_on_stats(const Json& stats) {
    _stats_line = stats_line(stats);
    if (_chatty) log_info("[stats] " + _stats_line);
    status_changed.emit(_status_text + "\n" + _stats_line);
}

// Brings the menu in step with the session. Entering a session passes on the room's settings and
// carries out a waiting invite; going idle drops that invite and shows the menu again. Other
// states change only the status text and the in-session flag.
void MainScene::_on_session_state(SessionState old_state, SessionState new_state) {
    _set_status(strf("session: %s", SessionController::state_name(new_state)));
    _menu->set_in_session(new_state == SessionController::IN_SESSION, _identity);
    if (new_state == SessionController::IN_SESSION && _session) {
        _announce_avatar_on_join();
        _menu->set_host(_session->host_id);
        _menu->set_listing(_session->room_listed, _session->room_join_policy == "open", _session->room_name,
                           _session->room_allow_anon, _session->room_allow_scaling);
        // Needed once the host role is known, because that role decides whether spectators have a
        // roster row.
        _refresh_tag_authority();
        // A guest goes straight into the room, while the host keeps the menu as it was.
        if (!_session->is_host()) _menu->hide();
        // An invite chosen before a room existed is sent now that there is one, and cleared so
        // that entering another session doesn't send it again.
        if (!_pending_invite_uid.empty()) {
            _session->invite_user(_pending_invite_uid);
            _pending_invite_uid.clear();
            _set_status("room created — invite sent");
        }
    } else if (new_state == SessionController::IDLE) {
        // If the room never came about, the invite must not leak into a later one.
        _pending_invite_uid.clear();
        _menu->show();
    }
}

// The join metadata was taken from _control->avatar_url, which can lag behind the settings if the
// user changed avatar meanwhile. The mismatch is logged and corrected for later joins, but the
// avatar is announced in either case.
void MainScene::_announce_avatar_on_join() {
    if (!_session || !_control) return;
    if (_control->avatar_url != _settings.avatar_url) {
        auto shown = [this](const std::string& url) {
            return url.empty() ? std::string("default") : _settings.avatar_display_name(url);
        };
        log_info(strf("[varquel] join metadata carried a stale avatar (%s) — announcing %s",
                      shown(_control->avatar_url).c_str(), shown(_settings.avatar_url).c_str()));
        _control->avatar_url = _settings.avatar_url;
    }
    _session->set_avatar(_settings.avatar_url);
}

void MainScene::_on_session_ended(DisconnectReason reason) {
    // The transport's own disconnect is still on its way to us (the controller hears it first),
    // so its connections stay until the next transport replaces them.
    _transport = nullptr;
    // The avatars are freed before their transport pointer is taken away.
    if (_avatars) {
        _avatars->free_all();
        _avatars->set_transport(nullptr);
    }
    _roster.clear();
    _roster_stamp.clear();
    _menu->clear_roster();
    _menu->set_in_session(false, _identity);
    _refresh_friends();
    _set_status(strf("session ended (reason %d)", static_cast<int>(reason)));
    if (!_pending_accept_invite.empty()) {
        // Moved into a local and cleared before the reply, as a moved-from string has no
        // guaranteed content and the reply may lead to a new session. Accepting skips the notices
        // below: the user left on purpose to go elsewhere.
        std::string invite = std::move(_pending_accept_invite);
        _pending_accept_invite.clear();
        if (_session) _session->respond_invite(invite, "accept");
        return;
    }
    if (reason == DisconnectReason::EJECTED) {
        _menu->show_notice("You were removed from the room by the host.");
        _menu->show();
        // For scripted runs: two seconds after being removed, the client joins the same room
        // again.
        if (_args.contains("rejoin-on-eject"))
            _scheduler.spawn(_after_delay(2.0, [this] { _scheduler.spawn(_auto_join(_room)); }));
    } else if (reason == DisconnectReason::SESSION_CLOSED) {
        _menu->show_notice("This chat has ended.");
        _menu->show();
    }
}

// A guest without an account who hits the registration rule gets the sign-up prompt. With an
// account e-mail set, the same reason is shown as an ordinary failure, since signing up wouldn't
// help.
void MainScene::_on_join_failed(const std::string& reason) {
    if (reason == "registration required" && _account_email.empty()) {
        _menu->show_signup_prompt(std::string("Guests may not send invites to other users ") +
                                  "to prevent bot spam. You may still be invited to a room by a " +
                                  "registered user. Create an account for full features.");
        _menu->show();
        return;
    }
    _set_status(strf("couldn't join: %s", reason.empty() ? "unavailable" : reason.c_str()));
}

// Passes the time of the resync, not of the later sweep, because that moment divides old roster
// entries from confirmed ones.
void MainScene::_on_session_resynced() {
    _scheduler.spawn(_roster_sweep_after(_t));
}

// Finds members who left while the socket was down, whose leave events never arrived. After a
// resync, present members are reported again and get a fresh stamp within the delay; an entry
// stamped earlier is stale. With a resync at t = 100, a stamp of 98 is removed and one of 101
// stays.
Task<void> MainScene::_roster_sweep_after(double resync_t) {
    co_await guard_with(_control_life.token());
    co_await delay(ROSTER_SWEEP_DELAY_S);
    // The session may have ended during the wait, and then the roster is no longer this sweep's
    // business.
    if (!_session || _session->state != SessionController::IN_SESSION) co_return;
    // Ids are collected first and erased in a second loop, because erasing inside the range loop
    // would invalidate its iterator.
    std::vector<std::string> gone;
    for (auto& [id, profile] : _roster) {
        // The user's own entry is exempt, whatever its stamp.
        if (id == _identity) continue;
        auto stamp = _roster_stamp.find(id);
        if (stamp == _roster_stamp.end() || stamp->second < resync_t) gone.push_back(id);
    }
    for (auto& id : gone) {
        log_info(
            strf("[varquel] roster sweep: %s left during the socket outage", utf8_prefix(id, 8).c_str()));
        _roster.erase(id);
        _roster_stamp.erase(id);
        _menu->remove_roster_row(id);
    }
}

void MainScene::_on_member_joined(const std::string& peer_id, const Json& profile) {
    log_info(strf("[varquel] roster add %s: %s", utf8_prefix(peer_id, 8).c_str(), profile.dump().c_str()));
    // Tested before _store_member adds the id, or no join would ever sound. A member reported
    // again, as after a resync, is refreshed without a sound.
    if (!_roster.count(peer_id)) _play_event_sound(EventSound::PEER_JOINED);
    _store_member(peer_id, profile);
}

void MainScene::_on_member_updated(const std::string& peer_id, const Json& profile) {
    log_info(
        strf("[varquel] profile update %s: %s", utf8_prefix(peer_id, 8).c_str(), profile.dump().c_str()));
    _store_member(peer_id, profile);
}

// The common path for joins and updates. Roster and stamp are written first because the menu sync
// reads the profile back from _roster, and the sweep relies on each report renewing the stamp.
void MainScene::_store_member(const std::string& peer_id, const Json& profile) {
    _roster[peer_id] = profile;
    _roster_stamp[peer_id] = _t;
    _menu_roster_sync(peer_id);
    _peer_prefs.note_seen(peer_id, json_string(profile, "display_name"));
    if (_avatars) _avatars->apply_prefs(peer_id);
    _refresh_friends();
}

// Makes one menu row match the roster. Spectators are listed only for the host and for themselves.
void MainScene::_menu_roster_sync(const std::string& peer_id) {
    auto it = _roster.find(peer_id);
    if (it == _roster.end()) return;
    bool spectator = RemoteAvatars::url_is_spectator(json_string(it->second, "avatar_url"));
    bool host = _session && _session->is_host();
    if (spectator && !host && peer_id != _identity) {
        // Removes instead of merely skipping, since a member who switches to a spectator avatar
        // may already have a row.
        _menu->remove_roster_row(peer_id);
        return;
    }
    std::string name = json_string(it->second, "display_name");
    // A member without a display name is listed under the first 8 characters of the id.
    _menu->set_roster_row(peer_id, name.empty() ? utf8_prefix(peer_id, 8) : name);
}

// Run after the host role may have changed: it redoes the nametags of present avatars and the rows
// of all members, as both are built from more than the member's own profile.
void MainScene::_refresh_tag_authority() {
    if (_avatars)
        for (auto& id : _avatars->ids()) _avatars->apply_nametag(id);
    for (auto& [id, profile] : _roster) _menu_roster_sync(id);
}

void MainScene::_on_member_left(const std::string& peer_id) {
    // An id that is unknown, or already swept, is ignored, so one departure plays one sound.
    if (!_roster.count(peer_id)) return;
    _play_event_sound(EventSound::PEER_LEFT);
    _roster.erase(peer_id);
    _roster_stamp.erase(peer_id);
    _menu->remove_roster_row(peer_id);
    if (_avatars) _avatars->free_avatar(peer_id);
    _refresh_friends();
}

// The action is taken by value, so it lives in the coroutine's frame until the delay is over. A
// reference to the caller's temporary would be dangling by then.
Task<void> MainScene::_after_delay(double seconds, std::function<void()> action) {
    co_await delay(seconds);
    action();
}

// Starts a timer for each scripted action present in the arguments. Each one checks session and
// control when it fires, not now, since neither need exist yet. A missing number means 0 seconds.
void MainScene::_arm_scripted_control_actions() {
    auto armed = [this](const char* key) { return _args.contains(key); };
    if (armed("kill-socket")) {
        double at = arg_real(_args, "kill-socket", 0);
        bool expire = arg_flag(_args, "expire-token");
        _scheduler.spawn(_after_delay(at, [this, expire] {
            log_info(strf("[varquel] scripted: kill-socket%s", expire ? " (token expired first)" : ""));
            if (!_control) return;
            // Expiring comes first, so that the reconnect caused by the killed socket meets an
            // expired token.
            if (expire) _control->debug_expire_token();
            _control->debug_kill_socket();
        }));
    }
    if (armed("kick-after")) {
        _scheduler.spawn(_after_delay(arg_real(_args, "kick-after", 0), [this] {
            if (!_session || !_session->is_host()) {
                log_info("[varquel] scripted: kick-after — not host, nothing to do");
                return;
            }
            for (auto& [id, profile] : _roster)
                if (id != _identity) {
                    log_info("[varquel] scripted: kicking " + utf8_prefix(id, 8));
                    _session->kick_member(id);
                    // Only one member is kicked, and the loop is left at once, so a roster change
                    // caused by the kick can't disturb the iteration.
                    return;
                }
            log_info("[varquel] scripted: kick-after — nobody to kick");
        }));
    }
    if (armed("invite-after")) {
        _scheduler.spawn(_after_delay(arg_real(_args, "invite-after", 0), [this] {
            log_info("[varquel] scripted: invite-after");
            // This lambda is a coroutine and its closure is gone after the call, so the scene is
            // passed as a parameter, which the coroutine frame keeps. A capture would dangle after
            // the first co_await.
            _scheduler.spawn([](MainScene& self) -> Task<void> {
                if (!self._control) co_return;
                Json answer = co_await self._control->rpc_call("list_online", Json::object());
                if (answer.contains("users") && answer["users"].is_array())
                    for (auto& user : answer["users"]) {
                        std::string id = json_string(user, "user_id");
                        // Invites the first online user who isn't this one; entries without an id
                        // are skipped.
                        if (!id.empty() && id != self._control->user_id) {
                            self._invite_user(id);
                            co_return;
                        }
                    }
                log_info("[varquel] scripted: invite-after — nobody online");
            }(*this));
        }));
    }
}

// Joins a room directly, with a token minted from local credentials and no session controller. The
// strings are by value because a coroutine can outlive its caller's arguments.
Task<void> MainScene::_dev_connect(std::string url, std::string room, std::string identity) {
    Json dev_env = DevLiveKitToken::load_env(path_join(resource_dir(), ".env.dev"));
    std::string token = DevLiveKitToken::mint(json_string(dev_env, "LIVEKIT_API_KEY"),
                                              json_string(dev_env, "LIVEKIT_API_SECRET"), identity,
                                              DevLiveKitToken::room_grants(room));
    // An empty token is how a failed mint shows itself, for instance when the credentials are
    // missing.
    if (token.empty()) {
        _set_status("FAILED to mint token — check .env.dev (desktop-only)");
        co_return;
    }
    Json config{
        {"type", "livekit"}, {"url", url}, {"token", token}, {"self_id", identity}, {"publish", true}};
    _dev_transport = _make_transport(config);
    if (!_dev_transport) {
        _set_status("join() failed: unavailable");
        co_return;
    }
    // Wired before join, so that events raised during the join already have listeners.
    _wire_transport(_dev_transport.get());
    Error e = _dev_transport->join(config);
    if (e != Error::OK) {
        _set_status(strf("join() failed: %s", error_text(e)));
        co_return;
    }
    if (_args.contains("mute")) _dev_transport->set_mic_enabled(false);
    // Join returning OK means only that connecting has begun; the CONNECTED line comes later from
    // _on_connected.
    _set_status(strf("connecting to %s room=%s as %s ...", url.c_str(), room.c_str(), identity.c_str()));
}

}  // namespace vq
