/*
 * Builds one scrolling page of settings and turns its input into events, storing the volume and
 * the statistics choice in the shared settings on the way. Account state comes in through
 * set_auth_state, which decides between registering and re-sending the verification; advance_time
 * must be called regularly for the re-send wait to run down. The anchor pads raise no events:
 * home_move and home_turn read which buttons are held at the moment they are called. The address
 * and display-name helpers stand on their own and check or tidy text before it is passed on.
 */
#include "menu/settings_tab.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "persistence/app_settings.h"
#include "platform/core/text.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

// These limits count UTF-8 characters. Text over a maximum is cut when it is sent, while a
// password under the minimum is refused.
constexpr size_t EMAIL_MAX_CHARS = 254;
constexpr size_t PASSWORD_MAX_CHARS = 128;
constexpr size_t PASSWORD_MIN_CHARS = 8;

// Counts the bytes that start a character by skipping continuation bytes, whose top two bits are
// 10. "é" is the bytes C3 A9: the first counts, the second doesn't, giving 1.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Box* separator(Box& parent) {
    auto* line = parent.make_child<Box>();
    line->set_fixed_size(Vec2(0, 1));
    BoxStyle style;
    style.bg = Color(0.35f, 0.36f, 0.4f, 1.0f);
    line->set_background(style);
    return line;
}

// Shown on screen: the control and everything holding it are visible.
bool on_screen(const Widget& c) {
    // A widget outside a canvas can't be seen, whatever its own visible flag and those of its
    // parents say.
    if (!c.canvas()) return false;
    for (const Widget* p = &c; p; p = p->parent())
        if (!p->visible()) return false;
    return true;
}

}  // namespace

std::string display_server_url(const std::string& text) {
    std::string url = trim(text);
    if (url.size() >= 8 && to_lower(std::string_view(url).substr(0, 8)) == "https://") url.erase(0, 8);
    return url;
}

bool is_server_address(const std::string& text) {
    std::string rest = trim(text);
    const std::string lower = to_lower(rest);
    for (const char* scheme : {"https://", "http://"})
        if (lower.rfind(scheme, 0) == 0) {
            rest.erase(0, std::string_view(scheme).size());
            break;
        }
    if (rest.find("://") != std::string::npos) return false;  // another scheme
    // Cuts at the first slash; without one, find gives npos and the whole text stays.
    rest = rest.substr(0, rest.find('/'));
    std::string host = rest, port;
    // The brackets are handled first because the colons inside an IPv6 address would otherwise be
    // taken for the start of the port. In "[::1]:443" the bracket closes at index 4, index 5 must
    // be a colon, and the port starts at 6.
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
        const size_t close = rest.find(']');
        // A bracket closing at index 1 means there is no address inside.
        if (close == std::string::npos || close == 1) return false;
        for (char c : rest.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return false;
            port = rest.substr(close + 2);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            // A colon promises a port, so "host:" is refused while "host" passes.
            if (port.empty()) return false;
        }
        if (host.empty() || host.front() == '.' || host.front() == '-') return false;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    // Limiting the length and the characters first means stoi gets at most five digits, so it can
    // neither throw nor overflow. "0" and "65536" get that far and fail the range.
    if (port.size() > 5) return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return port.empty() || (std::stoi(port) >= 1 && std::stoi(port) <= 65535);
}

// The name fields in ctx.name_fields show one name, so a blank entry restores the stored name in
// all of them. An unchanged name does the same, which also removes stray spaces typed round it.
void commit_display_name(MenuContext& ctx, TextField& field) {
    if (!ctx.settings) return;
    const std::string previous = ctx.settings->display_name;
    const std::string candidate = trim(field.text());
    if (candidate.empty()) {
        for (TextField* f : ctx.name_fields) f->set_text(previous);
        if (ctx.set_status) ctx.set_status(strf("name can't be blank — kept \"%s\"", previous.c_str()));
    } else if (candidate != previous) {
        if (ctx.set_display_name) ctx.set_display_name(candidate, &field);
        // Shows the trimmed form in the field that was edited.
        field.set_text(candidate);
    } else {
        for (TextField* f : ctx.name_fields) f->set_text(previous);
    }
}

// The handlers keep a reference to this object, which stays at one heap address for the tab's
// life. It holds widget pointers, the connections of the handlers, and the state of the Register
// button.
struct SettingsTab::Widgets {
    MenuContext& ctx;
    TextField* name = nullptr;
    Label* account = nullptr;
    TextField* email = nullptr;
    TextField* password = nullptr;
    Button* logout = nullptr;
    Button* login = nullptr;
    Button* register_ = nullptr;
    Button* forgot = nullptr;
    TextField* server = nullptr;
    Box* home = nullptr;
    ToggleButton* place = nullptr;
    ToggleButton* adjust = nullptr;
    Box* pads = nullptr;
    Label* pads_hint = nullptr;
    Button* forward = nullptr;
    Button* back = nullptr;
    Button* left = nullptr;
    Button* right = nullptr;
    Button* turn_left = nullptr;
    Button* turn_right = nullptr;
    CheckBox* same_room = nullptr;
    Slider* volume = nullptr;
    Label* volume_label = nullptr;
    Box* meter = nullptr;
    Box* meter_fill = nullptr;
    // The rounded level from 0 to 1, kept so mic_level_fraction can report it without working back
    // from the bar's width in pixels.
    float meter_fraction = 0.0f;
    CheckBox* stats = nullptr;
    std::vector<Connection> connections;

    bool signed_in = false;
    // True for an account with an email that isn't verified yet; the Register button then re-sends
    // the verification.
    bool resend_mode = false;
    int cooldown = 0;   // seconds left before another re-send
    float tick = 0.0f;  // of the current second

    std::string typed_email() const { return utf8_prefix(trim(email->text()), EMAIL_MAX_CHARS); }
    // The password is not trimmed, since spaces can be part of it; the email is.
    std::string typed_password() const { return utf8_prefix(password->text(), PASSWORD_MAX_CHARS); }

    // Reports the first problem in the status line and returns false, so callers raise nothing.
    // Password recovery passes false because it needs just the email.
    bool fields_ok(bool need_password) {
        const std::string e = trim(email->text());
        if (e.empty() || email->text().find('@') == std::string::npos) {
            ctx.set_status("enter your email address first");
            return false;
        }
        if (need_password && utf8_length(password->text()) < PASSWORD_MIN_CHARS) {
            ctx.set_status("password needs at least 8 characters");
            return false;
        }
        return true;
    }

    // Sets the caption and the enabling from resend_mode, cooldown and signed_in, so it must run
    // after a change to them. Outside re-send mode it also clears the wait, so a later unverified
    // account starts without one.
    void show_register() {
        if (resend_mode) {
            register_->set_text(cooldown > 0 ? strf("Re-send (%ds)", cooldown) : "Re-send");
            register_->set_disabled(cooldown > 0);
        } else {
            cooldown = 0;
            tick = 0.0f;
            register_->set_text("Register");
            register_->set_disabled(signed_in);
        }
    }

    // A re-send raises its event without looking at the fields, as it concerns the account already
    // registered. Registering needs a valid pair of fields.
    void on_register() {
        if (resend_mode) {
            if (cooldown > 0) return;
            ctx.events.resend_requested.emit();
            cooldown = RESEND_COOLDOWN_S;
            tick = 0.0f;
            show_register();
        } else if (fields_ok(true)) {
            ctx.events.register_requested.emit(typed_email(), typed_password());
        }
    }

    // Pads don't take the focus, so pressing one leaves it where it was.
    Button* pad(Box& row, const char* text) {
        auto* b = row.make_child<Button>(text);
        b->set_fixed_size(Vec2(64));
        b->set_takes_focus(false);
        return b;
    }
};

SettingsTab::SettingsTab(MenuContext& ctx)
    : Box(Axis::VERTICAL, "Settings"), _p(std::make_unique<Widgets>(Widgets{ctx})) {
    Widgets& p = *_p;
    auto* scroll = make_child<ScrollContainer>();
    scroll->set_expand(true);
    auto* page = scroll->make_child<Box>(Axis::VERTICAL);
    page->set_spacing(10);

    // Name
    auto* name_row = page->make_child<Box>(Axis::HORIZONTAL);
    p.name = name_row->make_child<TextField>();
    p.name->set_expand(true);
    if (ctx.hook_field) ctx.hook_field(*p.name);
    // Joining the shared list lets a name committed elsewhere reach this field. The entry below
    // commits what was typed when the menu closes.
    ctx.name_fields.push_back(p.name);
    ctx.commit_on_close[p.name] = [&ctx, field = p.name] { commit_display_name(ctx, *field); };
    auto* randomize = name_row->make_child<Button>("Randomize");
    p.connections.push_back(randomize->pressed.connect([&p] {
        // Passes no source field, because the name was not typed into one.
        if (p.ctx.set_display_name) p.ctx.set_display_name(AppSettings::random_display_name(), nullptr);
    }));
    separator(*page);

    // Account
    p.account = page->make_child<Label>("Guest on this device.");
    p.account->set_font_px(18);
    p.account->set_wrap(true);
    auto labelled_field = [&](const char* label, const char* placeholder) {
        auto* field = make_titled_row(*page, label, 140)->make_child<TextField>();
        field->set_placeholder(placeholder);
        field->set_expand(true);
        if (ctx.hook_field) ctx.hook_field(*field);
        return field;
    };
    p.email = labelled_field("Email", "you@example.com");
    p.password = labelled_field("Password", "8+ characters");
    p.password->set_secret(true);
    auto* buttons = page->make_child<Box>(Axis::HORIZONTAL);
    buttons->set_spacing(12);
    p.logout = buttons->make_child<Button>("Log out (to guest)");
    p.logout->set_visible(false);
    p.login = buttons->make_child<Button>("Log in");
    p.login->set_expand(true);
    p.login->set_min_size(Vec2(0, 56));
    p.login->set_font_px(26);
    p.register_ = buttons->make_child<Button>("Register");
    p.register_->set_font_px(20);
    p.forgot = buttons->make_child<Button>("Forgot");
    p.forgot->set_font_px(20);
    p.connections.push_back(p.logout->pressed.connect([&p] { p.ctx.events.logout_requested.emit(); }));
    p.connections.push_back(p.login->pressed.connect([&p] {
        if (p.fields_ok(true)) p.ctx.events.login_requested.emit(p.typed_email(), p.typed_password());
    }));
    p.connections.push_back(p.register_->pressed.connect([&p] { p.on_register(); }));
    p.connections.push_back(p.forgot->pressed.connect([&p] {
        if (p.fields_ok(false)) p.ctx.events.forgot_requested.emit(p.typed_email());
    }));
    separator(*page);

    // Server
    auto* server_row = page->make_child<Box>(Axis::HORIZONTAL);
    server_row->set_cross_align(Align::CENTER);
    server_row->make_child<Label>("Server:")->set_font_px(18);
    p.server = server_row->make_child<TextField>();
    p.server->set_placeholder("127.0.0.1");
    p.server->set_expand(true);
    if (ctx.hook_field) ctx.hook_field(*p.server);
    auto* connect = server_row->make_child<Button>("Connect");
    p.connections.push_back(connect->pressed.connect([&p] {
        // The scheme is dropped before the check, so the field, the event and the error message
        // show the same short form.
        const std::string url = display_server_url(p.server->text());
        if (!is_server_address(url)) {
            if (p.ctx.set_status) p.ctx.set_status(strf("\"%s\" is not a server address", url.c_str()));
            return;
        }
        p.server->set_text(url);
        p.ctx.events.server_connect_requested.emit(url);
    }));
    separator(*page);

    // Sound and display
    Box* volume_row = make_titled_row(*page, "Master volume", 180);
    p.volume = volume_row->make_child<Slider>();
    p.volume->set_range(0, 100, 1);
    p.volume->set_value(100);
    p.volume->set_expand(true);
    p.volume_label = volume_row->make_child<Label>("100 %");
    p.volume_label->set_min_size(Vec2(70, 0));
    // The slider works in whole percent, the setting and the event in 0 to 1: 37 is shown as "37
    // %" and passed on as 0.37.
    p.connections.push_back(p.volume->value_changed.connect([&p](double v) {
        p.volume_label->set_text(strf("%d %%", int(v)));
        if (p.ctx.settings) p.ctx.settings->master_volume = v / 100.0;
        p.ctx.events.master_volume_changed.emit(v / 100.0);
    }));
    p.meter = make_titled_row(*page, "Mic level", 180)->make_child<Box>(Axis::HORIZONTAL);
    p.meter->set_expand(true);
    p.meter->set_fixed_size(Vec2(0, 18));
    p.meter->set_background(
        flat_box(Color(0.06f, 0.07f, 0.09f, 1.0f), Color(0.35f, 0.36f, 0.4f, 1.0f), 1, 4, Vec2(2)));
    p.meter_fill = p.meter->make_child<Box>();
    BoxStyle fill;
    fill.bg = Color(0.3f, 0.8f, 0.4f, 1.0f);
    fill.radius = 3;
    p.meter_fill->set_background(fill);
    p.meter_fill->set_fixed_size(Vec2(0, 12));
    p.meter_fill->set_visible(false);
    auto store_stats = [&p](bool on) {
        if (p.ctx.settings) p.ctx.settings->show_stats = on;
    };
    p.stats = make_toggle_row(*page, {.label = "Show media statistics (F3)",
                                      .raises = &ctx.events.show_stats_toggled,
                                      .before = store_stats});
    separator(*page);

    // Home
    p.home = page->make_child<Box>(Axis::VERTICAL);
    p.home->set_spacing(10);
    auto* home_row = p.home->make_child<Box>(Axis::HORIZONTAL);
    home_row->set_spacing(12);
    p.place = home_row->make_child<ToggleButton>("Place home anchor");
    p.place->set_expand(true);
    p.place->set_font_px(26);
    p.place->set_tooltip(
        "Tap the floor twice: first where your home goes, then ~2 m away in the facing direction.");
    p.adjust = home_row->make_child<ToggleButton>("Adjust");
    p.adjust->set_font_px(20);
    p.adjust->set_tooltip("Fine-tune with D-pads (drive the anchor).");
    p.connections.push_back(p.place->toggled.connect([&p](bool on) {
        p.place->set_text(on ? "Cancel placing" : "Place home anchor");
        p.ctx.events.home_place_toggled.emit(on);
    }));
    // Showing the pads is what makes them work, because home_move and home_turn return zero while
    // the pads are hidden.
    p.connections.push_back(p.adjust->toggled.connect([&p](bool on) {
        p.adjust->set_text(on ? "Lock in" : "Adjust");
        p.pads->set_visible(on);
        p.pads_hint->set_visible(on);
        p.ctx.events.home_adjust_toggled.emit(on);
    }));

    p.pads = p.home->make_child<Box>(Axis::HORIZONTAL);
    p.pads->set_spacing(40);
    p.pads->set_align(Align::CENTER);
    p.pads->set_cross_align(Align::CENTER);
    p.pads->set_visible(false);
    auto* grid = p.pads->make_child<Box>(Axis::VERTICAL);
    grid->set_spacing(4);
    auto grid_row = [&] {
        auto* row = grid->make_child<Box>(Axis::HORIZONTAL);
        row->set_spacing(4);
        return row;
    };
    // An empty box of the pad buttons' size. It fills the corners and the middle of the 3 by 3
    // grid, so the four arrows form a cross.
    auto blank = [](Box& row) { row.make_child<Box>()->set_fixed_size(Vec2(64)); };
    Box* top = grid_row();
    blank(*top);
    p.forward = p.pad(*top, "^");
    blank(*top);
    Box* middle = grid_row();
    p.left = p.pad(*middle, "<");
    blank(*middle);
    p.right = p.pad(*middle, ">");
    Box* bottom = grid_row();
    blank(*bottom);
    p.back = p.pad(*bottom, "v");
    blank(*bottom);
    auto* turn_row = p.pads->make_child<Box>(Axis::HORIZONTAL);
    p.turn_left = turn_row->make_child<Button>("< turn");
    p.turn_right = turn_row->make_child<Button>("turn >");
    for (Button* b : {p.turn_left, p.turn_right}) {
        b->set_takes_focus(false);
        b->set_min_size(Vec2(0, 64));
    }

    p.pads_hint = p.home->make_child<Label>(
        "Hold to drive your anchor like an RC model — forward follows its arrow, turn spins it in place. "
        "Lock in to save.");
    p.pads_hint->set_font_px(16);
    p.pads_hint->set_wrap(true);
    p.pads_hint->set_visible(false);

    p.same_room = p.home->make_child<CheckBox>("New people are same room by default");
    p.same_room->set_tooltip(
        "The default for people you haven't marked: On = local — they're physically with you, avatars "
        "render at home-anchor poses and line up with real bodies. Off = remote — auto-placed "
        "face-to-face. Override per person with the Local toggle in their nametag menu.");
    p.connections.push_back(
        p.same_room->toggled.connect([&p](bool on) { p.ctx.events.anchor_placement_toggled.emit(on); }));

    // Needs the finished home box. The section starts as unavailable until set_home_enabled(true)
    // is called.
    set_home_enabled(false);
}

SettingsTab::~SettingsTab() = default;

void SettingsTab::apply_settings(const AppSettings& settings) {
    _p->name->set_text(settings.display_name);
    _p->same_room->set_checked(settings.anchor_placement);
    // Rounded, because a stored 0.29 times 100 comes out just under 29 and would be cut to 28. The
    // clamp keeps a stored value outside 0 to 1 within the slider's range.
    const int volume = int(std::lround(std::clamp(settings.master_volume, 0.0, 1.0) * 100.0));
    _p->volume->set_value(volume);
    // Set here as well, so the caption is right whether or not set_value raises value_changed.
    _p->volume_label->set_text(strf("%d %%", volume));
    _p->stats->set_checked(settings.show_stats);
}

void SettingsTab::set_show_stats(bool on) {
    _p->stats->set_checked(on);
}

void SettingsTab::set_mic_level(float peak_db) {
    Widgets& p = *_p;
    // -60 dB (a quiet room) to 0 dB (full scale), in steps of 2 %, so small flutters redraw nothing.
    constexpr float FLOOR_DB = -60.0f;
    // At -30 dB the share is 30 / 60 = 0.5, or step 25 of 50. At -45 dB it is 0.25, or 12.5 steps,
    // which rounds to 13 and gives 0.26. Levels beyond either end are clamped.
    const float fraction =
        std::round(std::clamp((peak_db - FLOOR_DB) / -FLOOR_DB, 0.0f, 1.0f) * 50.0f) / 50.0f;
    // Uses the meter's current width, and stays at 0 when that is under 6 px, as it may be before
    // layout. A meter 306 px wide has 300 px to fill, so a level of 0.5 draws 150.
    const float inner = std::max(0.0f, p.meter->rect().size.x - 6.0f);
    p.meter_fraction = fraction;
    p.meter_fill->set_fixed_size(Vec2(std::floor(inner * fraction), 12));
    p.meter_fill->set_visible(fraction > 0.0f);
}

float SettingsTab::mic_level_fraction() const {
    return _p->meter_fraction;
}

bool SettingsTab::mic_meter_shown() const {
    return on_screen(*_p->meter);
}

// Stores the new state first and then derives the buttons from it, since show_register reads both
// signed_in and resend_mode. While the account stays unverified, repeated calls leave a running
// wait alone.
void SettingsTab::set_auth_state(const AuthState& state) {
    Widgets& p = *_p;
    if (!state.server_url.empty() && !p.server->has_focus())
        p.server->set_text(display_server_url(state.server_url));
    const std::string& prefill = state.prefill.empty() ? state.email : state.prefill;
    // Fills in a blank field only, so an address the user has typed is kept.
    if (!prefill.empty() && trim(p.email->text()).empty()) p.email->set_text(prefill);

    p.signed_in = state.mode == "email";
    p.logout->set_visible(p.signed_in);
    p.login->set_visible(!p.signed_in);
    // This can hold while signed in too; the button then offers the re-send and isn't disabled for
    // being signed in.
    p.resend_mode = !state.email.empty() && !state.verified;
    p.show_register();
    p.forgot->set_disabled(p.signed_in);

    const char* email = state.email.c_str();
    // The order matters: no email means a guest, then an unverified account is reported whether
    // signed in or not, and the last two texts are left for verified ones.
    if (state.email.empty())
        p.account->set_text("Guest on this device — register to take your identity anywhere.");
    else if (!state.verified)
        p.account->set_text(strf("Registered as %s — verification pending (check your inbox).", email));
    else if (p.signed_in)
        p.account->set_text(strf("Signed in as %s (verified).", email));
    else
        p.account->set_text(strf("Registered as %s (verified) — this device's identity.", email));
}

void SettingsTab::set_home_enabled(bool enabled) {
    if (enabled)
        _p->home->set_unavailable({});
    else
        set_not_yet_available(*_p->home, "The home anchor");
}

// For when placing ends without a click on the switch. The caption is put back here, not left to
// the toggled handler.
void SettingsTab::end_home_place() {
    _p->place->set_on(false);
    _p->place->set_text("Place home anchor");
}

// x is right minus left and y is forward minus back, so opposite pads held together cancel out.
// Right and forward give (1, 1), which is not scaled to length 1.
Vec2 SettingsTab::home_move() const {
    const Widgets& p = *_p;
    // Hidden pads give no movement, even if a button was still held when they disappeared.
    if (!on_screen(*p.pads)) return Vec2(0.0f);
    auto held = [](const Button* b) { return b->held() ? 1.0f : 0.0f; };
    return Vec2(held(p.right) - held(p.left), held(p.forward) - held(p.back));
}

float SettingsTab::home_turn() const {
    const Widgets& p = *_p;
    if (!on_screen(*p.pads)) return 0.0f;
    return (p.turn_right->held() ? 1.0f : 0.0f) - (p.turn_left->held() ? 1.0f : 0.0f);
}

// Counts whole seconds and carries the remainder over: with 30 s left, a step of 2.5 s leaves 28 s
// and 0.5 s in tick. The loop lets one long frame take off several seconds, and it stops at zero.
void SettingsTab::advance_time(float dt) {
    Widgets& p = *_p;
    if (p.cooldown <= 0 || !p.resend_mode) return;
    p.tick += dt;
    while (p.tick >= 1.0f && p.cooldown > 0) {
        p.tick -= 1.0f;
        --p.cooldown;
    }
    if (p.cooldown == 0) p.tick = 0.0f;
    // Refreshes the seconds in the caption and enables the button again once the wait reaches
    // zero.
    p.show_register();
}

}  // namespace vq
