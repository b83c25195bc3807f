// The Settings tab: the display name, the account forms (guest, registration with verification,
// sign-in, sign-out, reset) with their local checks and the re-send cooldown, the control-plane
// server address, and the home-anchor group. A page of the main menu.
#pragma once

#include "menu/menu_records.h"
#include "menu/menu_widgets.h"
#include "platform/math/transform.h"

namespace vq {

class SettingsTab : public Box {
public:
    static constexpr int RESEND_COOLDOWN_S = 30;

    explicit SettingsTab(MenuContext& ctx);
    ~SettingsTab() override;
    void apply_settings(const AppSettings& settings);
    void set_auth_state(const AuthState& state);
    // Until the home anchor exists the home group shows disabled.
    void set_home_enabled(bool enabled);
    void end_home_place();
    // The pads' held buttons while they show on screen: move (right − left, forward − back), turn.
    Vec2 home_move() const;
    float home_turn() const;
    // Seconds pass (the re-send countdown).
    void advance_time(float dt);
    // The statistics switch, silently (F3 flips the setting outside the menu).
    void set_show_stats(bool on);
    // The microphone meter: the peak of the last mixed block, dB.
    void set_mic_level(float peak_db);
    float mic_level_fraction() const;
    // Whether the meter shows on screen (the tab open), so the shell meters only then.
    bool mic_meter_shown() const;

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

// "https://host" → "host" (the TLS scheme dropped, any case); other text only trimmed.
std::string display_server_url(const std::string& text);
// A host name or address with an optional port and path, after an optional http:// or https://.
bool is_server_address(const std::string& text);

// Commits a display-name field (the Settings tab's or the Avatars Setup one) when the keyboard
// closes on it: a blank name keeps the stored one in every name field and says so on the status
// line; a new one goes through ctx.set_display_name; the same one resets every name field.
void commit_display_name(MenuContext& ctx, TextField& field);

}  // namespace vq
