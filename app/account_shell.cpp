/*
 * Works out which server and guest identity to use, then carries the user's account from sign-in
 * to sign-out. The stored refresh token decides who the user is at the next sign-in, so login
 * stores it, logout clears it, and both end by requesting a rebuild instead of changing identity
 * in place. _email and _verified hold the standing last read from the server and gate profile
 * pushes and the sign-up prompt.
 */
#include "app/account_shell.h"

#include "app/menu_port.h"
#include "app/status_line.h"
#include "app/user_args.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/app_settings.h"
#include "platform/net/control_wire.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {
constexpr size_t DEVICE_ID_MAX_CHARS = 100;
}  // namespace

std::string normalize_server_url(const std::string& text) {
    std::string url = trim(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.empty()) return url;
    if (url.find("://") == std::string::npos) url = "https://" + url;
    return url;
}

std::string control_base_url(const Json& args, const AppSettings& settings, const std::string& media_url,
                             const Json& env) {
    std::string base = normalize_server_url(arg_text(args, "server"));
    if (base.empty()) base = normalize_server_url(settings.server_url);
    // Unlike the two sources above, the environment's value is used exactly as given, without
    // normalizing.
    if (base.empty()) base = json_string(env, "NAKAMA_URL");
    if (base.empty()) {
        std::string host = media_url;
        for (const char* scheme : {"wss://", "ws://"}) {
            size_t at;
            while ((at = host.find(scheme)) != std::string::npos) host.erase(at, std::string(scheme).size());
        }
        host = host.substr(0, host.find(':'));
        base = strf("http://%s:%d", host.c_str(), static_cast<int>(control_wire::DEFAULT_CONTROL_PORT));
    }
    return base;
}

std::string guest_device_id(const Json& args, const AppSettings& settings) {
    if (!args.contains("identity")) return settings.device_id;
    // Only the combined id is cut: a 98-character id with the identity "bob" makes 102 characters
    // and loses the last two.
    return utf8_prefix(settings.device_id + "-" + arg_text(args, "identity"), DEVICE_ID_MAX_CHARS);
}

AccountShell::AccountShell(Context context) : _c(std::move(context)) {
    // The stored token is dropped first, so that the next sign_in goes straight to the device
    // path. The menu is told by a spawned task, since this handler cannot await.
    _downgraded = _c.client.auth_downgraded.connect([this] {
        _c.settings.auth_refresh.clear();
        _c.settings.save();
        _c.status.set("account session expired - continuing as guest (Server tab to sign back in)");
        _c.scheduler.spawn(push_auth_state());
    });
}

Task<bool> AccountShell::sign_in() {
    ControlPlaneClient& client = _c.client;
    bool authed = false;
    if (!_c.settings.auth_refresh.empty()) {
        _c.status.set("resuming your account session...");
        Error e = co_await client.session_refresh(_c.settings.auth_refresh);
        if (e == Error::OK) {
            authed = true;
            _c.settings.auth_refresh = client.refresh_token;
            _c.settings.save();
        } else if (client.last_status >= 400 && client.last_status < 500) {
            // A 4xx means the server refused the token, so it is not tried again. Another failure,
            // such as a 503, keeps it for the next sign-in. Both cases go on to the device sign-in
            // below.
            _c.settings.auth_refresh.clear();
            _c.settings.save();
            _c.status.set("account session expired — continuing as guest");
        } else {
            _c.status.set("server unreachable — sign-in will resume when connected");
        }
    }
    if (!authed) {
        _c.status.set("connecting to server...");
        Error e = co_await client.authenticate_device(_c.device_id);
        if (e != Error::OK) {
            _c.status.set("nakama device auth FAILED");
            _c.status.set_cause(client.failure_text());
            co_return false;
        }
    } else {
        co_await adopt_server_profile();
    }
    co_return true;
}

bool AccountShell::account_actions_blocked() {
    if (_session && _session->state != SessionController::IDLE) {
        _c.status.set("leave this room first");
        return true;
    }
    return false;
}

Task<void> AccountShell::on_server_connect(std::string url) {
    if (account_actions_blocked()) co_return;
    // Stored as given: control_base_url normalizes it when reading it back, and a --server option
    // still wins over it.
    _c.settings.server_url = url;
    _c.settings.save();
    _c.status.set("switching servers...");
    _c.request_rebuild();
}

Task<void> AccountShell::on_login_requested(std::string email, std::string password) {
    if (account_actions_blocked()) co_return;
    _c.status.set(strf("signing in as %s...", email.c_str()));
    Error e = co_await _c.client.authenticate_email(email, password);
    if (e != Error::OK) {
        _c.status.set(strf("sign-in failed: %s", _c.client.failure_text().c_str()));
        co_return;
    }
    // Saved before the rebuild, because the next sign_in resumes from this token. The password is
    // not stored.
    _c.settings.auth_email = email;
    _c.settings.auth_refresh = _c.client.refresh_token;
    _c.settings.save();
    _c.request_rebuild();
}

// Registering keeps the current identity, so it neither waits for the room to be left nor asks for
// a rebuild.
Task<void> AccountShell::on_register_requested(std::string email, std::string password) {
    _c.status.set(strf("registering %s...", email.c_str()));
    // Braced payloads are built before the co_await: g++ 12 rejects them inside one.
    Json payload{{"email", email}, {"password", password}};
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::AUTH_REGISTER, std::move(payload));
    if (answer.empty()) {
        _c.status.set(strf("register failed: %s", _c.client.failure_text().c_str()));
        co_return;
    }
    _c.settings.auth_email = email;
    _c.settings.save();
    _c.status.set(json_string(answer, "message", "check your email for the link"));
    // Set before push_profile, which sends nothing while _email is empty. If the server answers,
    // push_auth_state then replaces it with the address the server reports.
    _email = email;
    push_profile(Json{{"display_name", _c.settings.display_name}, {"avatar_url", _c.settings.avatar_url}});
    co_await push_auth_state();
}

Task<void> AccountShell::on_resend_requested() {
    _c.status.set("re-sending verification link...");
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::AUTH_RESEND, Json::object());
    if (answer.empty())
        _c.status.set(strf("resend failed: %s", _c.client.failure_text().c_str()));
    else
        _c.status.set(json_string(answer, "message", "verification link re-sent — check your inbox"));
}

Task<void> AccountShell::on_forgot_requested(std::string email) {
    Json payload{{"email", email}};
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::AUTH_FORGOT, std::move(payload));
    if (answer.empty())
        _c.status.set(strf("request failed: %s", _c.client.failure_text().c_str()));
    else
        _c.status.set(json_string(answer, "message", "reset link sent — check your email"));
}

Task<void> AccountShell::on_logout_requested() {
    // A user in a session is taken out of the room by the logout itself; any other state but idle
    // is turned away.
    bool in_session = _session && _session->state == SessionController::IN_SESSION;
    if (!in_session && account_actions_blocked()) co_return;
    if (in_session) {
        // Copied before leave_session, so the LEAVE call does not depend on what leaving does to
        // the controller. Its result is not checked: signing out goes on either way.
        std::string room = _session->session_id;
        _session->leave_session();
        Json payload{{"room_id", room}};
        co_await _c.client.rpc_call(control_wire::rpc::LEAVE, std::move(payload));
    }
    _c.settings.auth_refresh.clear();
    _c.settings.save();
    _c.status.set("signed out — back to this device's guest identity");
    _c.request_rebuild();
}

void AccountShell::push_profile(const Json& fields) {
    // With no known account there is no profile to update. The second test stops an echo: adopting
    // an avatar can run the normal selection path, which arrives here with the value the server
    // just gave.
    if (_email.empty() || _adopting_profile) return;
    _c.client.send(control_wire::rpc::SET_PROFILE, fields);
}

void AccountShell::on_display_name_edited(const std::string& name) {
    _c.settings.display_name = name;
    _c.settings.save();
    _c.client.display_name = name;
    // Each edit takes a new number and starts its own timer, and only the latest number sends.
    // Edits at 0 s and 1.5 s get 1 and 2: the first wakes at 2 s and gives up, the second sends at
    // 3.5 s.
    _c.scheduler.spawn(_name_push_after(++_name_push_seq));
}

Task<void> AccountShell::_name_push_after(uint64_t seq) {
    co_await delay(PROFILE_NAME_PUSH_S);
    if (seq != _name_push_seq || _adopting_profile) co_return;  // a later edit restarted the timer
    // Guests too: the server hands the name to the room the user is in, whose members' rosters
    // and name tags show it at once.
    _c.client.send(control_wire::rpc::SET_PROFILE, Json{{"display_name", _c.settings.display_name}});
}

Task<void> AccountShell::adopt_server_profile() {
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::AUTH_STATUS, Json::object());
    if (answer.empty()) co_return;
    control_wire::AuthStatus status = control_wire::parse_auth_status(answer);
    _email = status.email;
    _verified = status.verified;
    if (_email.empty()) co_return;
    // An account without a profile is seeded from this device's name and avatar, so there is
    // nothing to adopt.
    if (!status.has_profile) {
        push_profile(
            Json{{"display_name", _c.settings.display_name}, {"avatar_url", _c.settings.avatar_url}});
        co_return;
    }
    const std::string& name = status.display_name;
    // An empty name keeps the local one, whereas an empty avatar further down is adopted, since ""
    // stands for the default avatar.
    if (!name.empty() && name != _c.settings.display_name) {
        _c.settings.display_name = name;
        _c.settings.save();
        _c.client.display_name = name;
        log_info("[varquel] profile: name restored from account: " + name);
    }
    const std::string& avatar = status.avatar_url;
    if (avatar != _c.settings.avatar_url) {
        // Selected as if chosen here, without pushing it back to the account.
        _adopting_profile = true;
        if (_c.select_avatar) {
            _c.select_avatar(avatar);
        } else {
            _c.settings.avatar_url = avatar;
            _c.settings.remember_avatar(avatar);
            _c.settings.save();
            _c.client.avatar_url = avatar;
        }
        _adopting_profile = false;
    }
}

Task<void> AccountShell::push_auth_state() {
    AuthState state;
    state.server_url = _c.client.base_url;
    state.prefill = _c.settings.auth_email;
    state.mode = _c.client.auth_mode;
    // Without a session token the menu still gets the server, the mode and the prefill address. An
    // empty answer leaves _email and _verified as last read.
    if (!_c.client.session_token.empty()) {
        Json answer = co_await _c.client.rpc_call(control_wire::rpc::AUTH_STATUS, Json::object());
        if (!answer.empty()) {
            control_wire::AuthStatus status = control_wire::parse_auth_status(answer);
            state.email = status.email;
            state.verified = status.verified;
            _email = state.email;
            _verified = state.verified;
        }
    }
    _c.menu.set_auth_state(state);
}

Task<bool> AccountShell::check_standing(std::string prompt) {
    if (_email.empty() || !_verified) co_await push_auth_state();
    co_return standing_or_signup_prompt(prompt);
}

bool AccountShell::standing_or_signup_prompt(const std::string& prompt) {
    if (!_email.empty() && _verified) return true;
    if (!_email.empty()) {
        _c.status.set("verify your email first — check your inbox (Server tab resends)");
        return false;
    }
    _c.menu.show_signup_prompt(prompt);
    return false;
}

}  // namespace vq
