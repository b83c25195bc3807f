// AccountShell: the shell's side of the user's account. It signs in at set-up (resuming a stored
// account session, else as this device's guest), adopts the account's profile, carries out the
// account actions of the settings (server switch, sign-in, registration, verification resend,
// password reset, sign-out), pushes profile changes, and tells the menu the account's state.
// Actions that change who the user is ask the main scene to rebuild the control plane.
//
// Created by the main scene with each control-plane client and freed with it; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AppSettings;
class ControlPlaneClient;
class MenuPort;
class SessionController;
class StatusLine;

constexpr double PROFILE_NAME_PUSH_S = 2.0;

// "  host/// " → "https://host": trimmed, trailing slashes dropped, https:// when no scheme.
std::string normalize_server_url(const std::string& text);
// The control-plane base address: the --server option, else the settings' server, else
// NAKAMA_URL of the environment, else the media URL's host on the default control port.
std::string control_base_url(const Json& args, const AppSettings& settings, const std::string& media_url,
                             const Json& env);
// The guest device id: the settings' id, with "-" + the identity option when one is given, cut to
// 100 characters.
std::string guest_device_id(const Json& args, const AppSettings& settings);

class AccountShell : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        ControlPlaneClient& client;
        AppSettings& settings;
        StatusLine& status;
        MenuPort& menu;
        std::string device_id;
        // Rebuilds the control plane on a later frame (after a sign-in, sign-out or server switch).
        std::function<void()> request_rebuild;
        // Wears an avatar as the user's own (the account's profile names another).
        std::function<void(const std::string& url)> select_avatar = {};
    };

    explicit AccountShell(Context context);

    // Set once the session controller exists: account actions wait until the user left the room.
    void set_session(SessionController* session) { _session = session; }

    // Refresh token first, the device otherwise; false when the device sign-in failed.
    Task<bool> sign_in();

    Task<void> on_server_connect(std::string url);
    Task<void> on_login_requested(std::string email, std::string password);
    Task<void> on_register_requested(std::string email, std::string password);
    Task<void> on_resend_requested();
    Task<void> on_forgot_requested(std::string email);
    Task<void> on_logout_requested();
    void on_display_name_edited(const std::string& name);

    // Sends profile fields to the account (registered accounts only, never while adopting).
    void push_profile(const Json& fields);
    Task<void> adopt_server_profile();
    Task<void> push_auth_state();
    // True for a verified account; otherwise says what is missing (or shows the sign-up prompt).
    bool standing_or_signup_prompt(const std::string& prompt = "");
    // The same, reading the standing from the server again first unless it is known to be
    // verified: the user may have confirmed the address (outside the app) since it was read.
    Task<bool> check_standing(std::string prompt = "");
    // True (with a status line) while the user is in a room or on the way into one.
    bool account_actions_blocked();

    const std::string& account_email() const { return _email; }
    bool account_verified() const { return _verified; }

private:
    Task<void> _name_push_after(uint64_t seq);

    Context _c;
    Connection _downgraded;
    SessionController* _session = nullptr;
    std::string _email;
    bool _verified = false;
    bool _adopting_profile = false;
    uint64_t _name_push_seq = 0;
};

}  // namespace vq
