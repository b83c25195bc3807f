/*
 * Builds the main menu inside a host box and routes traffic both ways: outside calls are forwarded
 * to the page, status row, dialog or modal that shows them, and user actions come back as events.
 * The pages share one MenuContext, whose callbacks lead to the status line, the on-screen keyboard
 * and the display name. A page's name doubles as its tab title and as the key for opening it. The
 * upload dialog, keyboard and modal are overlays above the pages, and their boxes can be lifted
 * out for XR hosting and put back later.
 */
#include "menu/varquel_menu.h"

#include <algorithm>

#include "menu/avatars_tab.h"
#include "menu/people_tabs.h"
#include "menu/rooms_tab.h"
#include "menu/session_tab.h"
#include "menu/settings_tab.h"
#include "menu/upload_dialog.h"
#include "world_ui/virtual_keyboard.h"
#include "persistence/app_settings.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"

namespace vq {

namespace {

constexpr const char* SIGNUP_TEXT =
    "Sign up for an account to create rooms or invite users to chat.  You can be invited to rooms by "
    "registered users or find rooms open to anonymous players.";

// Used by modal_key to let these keys pass: pressing Shift on the way to a capital Y must not
// count as an answer.
bool is_modifier(KeyCode k) {
    return k == KeyCode::SHIFT || k == KeyCode::CTRL || k == KeyCode::ALT || k == KeyCode::META ||
           k == KeyCode::CAPS_LOCK || k == KeyCode::NUM_LOCK;
}

// Used by modal_key so that someone walking when an invitation pops up does not answer it with the
// next step.
bool is_movement(KeyCode k) {
    return k == KeyCode::W || k == KeyCode::A || k == KeyCode::S || k == KeyCode::D || k == KeyCode::LEFT ||
           k == KeyCode::RIGHT || k == KeyCode::UP || k == KeyCode::DOWN;
}

}  // namespace

// Holds the menu's state and borrowed pointers into the widget tree under host. The widgets belong
// to that tree, so host has to stay alive as long as these pointers are used.
struct VarquelMenu::Impl {
    VarquelMenu& menu;
    Box& host;
    MenuContext ctx;
    std::string status_text = "offline";

    Box* frame = nullptr;
    Label* status = nullptr;
    ToggleButton* chat_toggle = nullptr;
    Spinner* busy = nullptr;
    TabBar* tabs = nullptr;
    Box* pages = nullptr;
    // Pages in tab order. One index serves this list, the TabBar and current, so the three must
    // stay aligned.
    std::vector<Widget*> page_list;
    int current = 0;

    RoomsTab* rooms = nullptr;
    FolksTab* folks = nullptr;
    FriendsTab* friends = nullptr;
    AvatarsTab* avatars = nullptr;
    SettingsTab* settings_tab = nullptr;
    SessionTab* session = nullptr;

    ModalLayer* upload_layer = nullptr;
    // The one on-screen keyboard of every text field; made first so that the pages can hook their
    // fields to it, placed between the upload dialog and the modal.
    std::unique_ptr<VirtualKeyboard> keyboard_owned = std::make_unique<VirtualKeyboard>("MenuKeyboard");
    // Has to be declared after keyboard_owned, since members are initialised in declaration order
    // and this one reads it. It stays valid once build() moves the ownership to host, because
    // moving a unique_ptr does not move the object it points to.
    VirtualKeyboard* keyboard = keyboard_owned.get();
    Box* upload_box = nullptr;
    std::unique_ptr<UploadDialog> upload_dialog;

    ModalLayer* modal_layer = nullptr;
    Box* modal_box = nullptr;
    Label* modal_message = nullptr;
    Button* modal_accept = nullptr;
    Button* modal_ignore = nullptr;
    // What the modal is waiting for: "invite" with the invite id, "join_request" with the user id,
    // or "notice" and "signup" with an empty id. Both strings are empty before the first modal and
    // after an answer.
    std::string modal_kind, modal_id;

    Connection key_connection;

    Impl(VarquelMenu& m, Box& h) : menu(m), host(h), ctx{m.events} {}

    void build();
    void build_modal();
    void show_page(int index);
    void tab_changed(int index);
    void show_modal(std::string kind, std::string id, const std::string& message, const char* accept,
                    const char* ignore);
    void resolve_modal(bool accepted);
    bool modal_key(KeyCode key);
    void set_status(const std::string& text) {
        status_text = text;
        status->set_text(text);
    }
    void set_display_name(const std::string& name, TextField* from);
    // What the on-screen keyboard reports for the field it edits.
    void keyboard_changed(TextField* target);
    void keyboard_closed(TextField* target);
};

void VarquelMenu::Impl::build() {
    // The context callbacks are set before any page or dialog is constructed. UploadDialog, for
    // one, hooks its name field in its constructor and skips that step silently if hook_field is
    // unset.
    ctx.set_status = [this](const std::string& text) { set_status(text); };
    ctx.hook_field = [this](TextField& field) { keyboard->hook(&field); };
    ctx.set_display_name = [this](const std::string& name, TextField* from) { set_display_name(name, from); };

    frame = host.make_child<Box>(Box::Axis::VERTICAL, "VarquelMenu");
    frame->set_expand(true);
    frame->set_spacing(8);
    frame->set_min_size(Vec2(float(PANEL_W_PX), float(PANEL_H_PX)));
    frame->set_background(
        flat_box(Color(0.11f, 0.12f, 0.15f, 0.97f), Color(0.28f, 0.33f, 0.5f, 1.0f), 1, 8, Vec2(10)));

    auto* title_row = frame->make_child<Box>(Box::Axis::HORIZONTAL);
    auto* title = title_row->make_child<Label>("Varquel");
    title->set_font_px(34);
    title->set_expand(true);
    chat_toggle = title_row->make_child<ToggleButton>("Chat");
    chat_toggle->set_tooltip("The last 50 chat messages, yours and everyone's");
    chat_toggle->set_font_px(20);
    chat_toggle->set_takes_focus(false);
    keep_connection(*chat_toggle, chat_toggle->toggled.connect(
                                      [this](bool on) { menu.events.chat_history_toggled.emit(on); }));
    auto* close = title_row->make_child<Button>("X");
    close->set_tooltip("Close menu");
    close->set_fixed_size(Vec2(40.0f));
    close->set_font_px(22);
    close->set_look(chip_look(Chip::RED));
    close->set_takes_focus(false);
    keep_connection(*close, close->pressed.connect([this] { menu.events.close_requested.emit(); }));

    auto* status_row = frame->make_child<Box>(Box::Axis::HORIZONTAL);
    status_row->set_cross_align(Align::CENTER);
    // Two lines' height, whether the text takes one or two and the spinner turns or not: the tabs
    // below must not move under the pointer as statuses come and go.
    status_row->set_min_size(Vec2(0.0f, UiCanvas::text_size(18, "X\nX").y));
    status = status_row->make_child<Label>(status_text);
    status->set_font_px(18);
    status->set_wrap(true);
    status->set_expand(true);
    busy = status_row->make_child<Spinner>();
    busy->set_fixed_size(Vec2(22.0f));
    busy->set_line_px(3.0f);

    tabs = frame->make_child<TabBar>();
    pages = frame->make_child<Box>(Box::Axis::VERTICAL);
    pages->set_expand(true);
    // Hands the page over to the pages box and keeps a borrowed pointer in page_list. The order of
    // the calls below therefore fixes each page's index.
    auto add_page = [this]<typename T>(std::unique_ptr<T> page) {
        page->set_expand(true);
        T* p = static_cast<T*>(pages->add_child(std::move(page)));
        page_list.push_back(p);
        return p;
    };
    rooms = add_page(std::make_unique<RoomsTab>(ctx));
    folks = add_page(std::make_unique<FolksTab>(ctx));
    friends = add_page(std::make_unique<FriendsTab>(ctx));
    avatars = add_page(std::make_unique<AvatarsTab>(ctx));
    settings_tab = add_page(std::make_unique<SettingsTab>(ctx));
    session = add_page(std::make_unique<SessionTab>(ctx));
    // Entering a room brings its page to the front through the public open_tab, so the tab bar and
    // the tab events follow as they do for other callers.
    session->on_entered = [this] { menu.open_tab(TAB_THIS_ROOM); };
    session->on_mic_enabled = [this](bool enabled) { avatars->set_mic_enabled(enabled); };
    avatars->set_mic_enabled(false);

    std::vector<std::string> titles;
    for (Widget* p : page_list) titles.push_back(p->name());
    tabs->set_tabs(std::move(titles));
    keep_connection(*tabs, tabs->tab_changed.connect([this](int i) { tab_changed(i); }));
    // Calls show_page rather than tab_changed, so the first page appears without any refresh or
    // tab event while the menu is still being constructed.
    show_page(0);

    // Overlays, bottom to top: the upload dialog, the keyboard, the modal.
    upload_layer = host.make_child<ModalLayer>("upload");
    upload_layer->set_box_drawn(false);
    upload_box = upload_layer->make_child<Box>(Box::Axis::VERTICAL);
    upload_dialog = std::make_unique<UploadDialog>(ctx, *upload_layer, *upload_box);
    host.add_child(std::move(keyboard_owned));
    keep_connection(*keyboard, keyboard->changed.connect([this](TextField* t) { keyboard_changed(t); }));
    keep_connection(*keyboard, keyboard->closed.connect([this](TextField* t) { keyboard_closed(t); }));
    build_modal();

    // The host may have no canvas at this point. Unused keys then reach the modal only through
    // handle_unused_key.
    if (UiCanvas* canvas = host.canvas())
        key_connection = canvas->key_unused.connect([this](KeyCode k) { modal_key(k); });
}

void VarquelMenu::Impl::build_modal() {
    modal_layer = host.make_child<ModalLayer>("modal");
    modal_layer->set_box_drawn(false);
    modal_box = modal_layer->make_child<Box>(Box::Axis::VERTICAL);
    BoxStyle box = popup_box_style();
    // 24 px from the box's edge to its content.
    box.margin = Vec2(24.0f - box.border_px);
    modal_box->set_background(box);
    modal_box->set_spacing(18);
    modal_box->set_min_size(Vec2(540.0f, 0.0f));
    modal_message = modal_box->make_child<Label>();
    modal_message->set_font_px(26);
    modal_message->set_wrap(true);
    // 540 less 24 px on each side gives 492, so a long message wraps inside the box instead of
    // widening it.
    modal_message->set_fixed_size(Vec2(540.0f - 48.0f, 0.0f));
    auto* row = modal_box->make_child<Box>(Box::Axis::HORIZONTAL);
    row->set_spacing(24);
    row->set_align(Align::CENTER);
    modal_accept = row->make_child<Button>();
    modal_ignore = row->make_child<Button>();
    for (Button* b : {modal_accept, modal_ignore}) {
        b->set_fixed_size(Vec2(160.0f, 60.0f));
        b->set_font_px(26);
    }
    keep_connection(*modal_accept, modal_accept->pressed.connect([this] { resolve_modal(true); }));
    keep_connection(*modal_ignore, modal_ignore->pressed.connect([this] { resolve_modal(false); }));
}

// Switches visibility and records the index, with no events and no change to the tab bar. The
// index is not checked here; a bad one would hide every page and make current_tab() read outside
// page_list, so tab_changed checks it first.
void VarquelMenu::Impl::show_page(int index) {
    current = index;
    for (int i = 0; i < int(page_list.size()); ++i) page_list[size_t(i)]->set_visible(i == index);
}

// Reached both from the tab bar's signal and from open_tab. It shows the page, then emits the
// requests that belong to it, so Rooms and Folks ask for fresh data on each switch to them.
void VarquelMenu::Impl::tab_changed(int index) {
    if (index < 0 || index >= int(page_list.size())) return;
    show_page(index);
    const std::string& title = page_list[size_t(index)]->name();
    MenuEvents& e = menu.events;
    if (title == TAB_AVATARS) e.avatar_tab_opened.emit();
    // Emitted on every tab change, not just on entering or leaving Avatars: going from Rooms to
    // Settings sends false again, so listeners must accept repeats.
    e.avatar_tab_active_changed.emit(title == TAB_AVATARS);
    if (title == TAB_FOLKS) e.folks_refresh_requested.emit();
    if (title == TAB_ROOMS) e.refresh_rooms_requested.emit();
    if (title == TAB_SETTINGS) e.server_tab_opened.emit();
}

// Fills the single modal and shows it; message, buttons, kind and id are all rewritten on each
// call. A null accept hides the first button, as show_notice does, whereas ignore is used without
// a check and must be given.
void VarquelMenu::Impl::show_modal(std::string kind, std::string id, const std::string& message,
                                   const char* accept, const char* ignore) {
    modal_kind = std::move(kind);
    modal_id = std::move(id);
    modal_message->set_text(message);
    modal_accept->set_visible(accept != nullptr);
    if (accept) modal_accept->set_text(accept);
    modal_ignore->set_text(ignore);
    modal_layer->set_visible(true);
    // Only these two kinds can be answered from the keyboard. Dropping the focus keeps a text
    // field from swallowing the answering key; for a notice or a sign-up prompt the focus stays
    // where it was.
    if ((modal_kind == "invite" || modal_kind == "join_request") && host.canvas())
        host.canvas()->release_focus();
}

// The one way an answer is given, by button or by key. A notice just closes, as does a declined
// sign-up prompt, while an accepted one opens the Settings tab.
void VarquelMenu::Impl::resolve_modal(bool accepted) {
    modal_layer->set_visible(false);
    // Kind and id are moved into locals and cleared before anything is emitted. A handler may show
    // another modal at once, for example a notice after an approved request; clearing afterwards
    // would wipe the new modal's kind.
    const std::string kind = std::exchange(modal_kind, {});
    const std::string id = std::exchange(modal_id, {});
    if (kind == "invite")
        menu.events.invite_response.emit(id, accepted ? "accept" : "ignore");
    else if (kind == "join_request")
        menu.events.join_request_response.emit(id, accepted);
    else if (kind == "signup" && accepted)
        menu.open_server_tab();
}

// Answers a visible invitation or join request from a key and returns whether the key was used.
// Modifiers and movement keys pass through; Enter, keypad Enter, Y and J accept, and any other key
// declines.
bool VarquelMenu::Impl::modal_key(KeyCode key) {
    if (!modal_layer->visible() || (modal_kind != "invite" && modal_kind != "join_request")) return false;
    if (is_modifier(key) || is_movement(key)) return false;
    resolve_modal(key == KeyCode::ENTER || key == KeyCode::KEYPAD_ENTER || key == KeyCode::Y ||
                  key == KeyCode::J);
    return true;
}

// Copies the name into the other name fields, stores it and announces it. The field it was typed
// in is passed as from and left alone; a null from updates them all.
void VarquelMenu::Impl::set_display_name(const std::string& name, TextField* from) {
    for (TextField* f : ctx.name_fields)
        if (f != from) f->set_text(name);
    // The settings are written before the event, so a listener that reads them finds the new name.
    // Until apply_settings has run there is nowhere to store it, and only the fields and the event
    // carry it.
    if (ctx.settings) ctx.settings->display_name = name;
    menu.events.identity_changed.emit();
}

void VarquelMenu::Impl::keyboard_changed(TextField* target) {
    if (!target) return;
    // Name fields do nothing per keystroke, so half-typed names are not announced; they are
    // committed when the keyboard closes.
    if (std::find(ctx.name_fields.begin(), ctx.name_fields.end(), target) != ctx.name_fields.end()) return;
    auto it = ctx.searches.find(target);
    // A search field runs its own callback on each change, so results can follow the typing.
    if (it != ctx.searches.end()) it->second();
}

void VarquelMenu::Impl::keyboard_closed(TextField* target) {
    if (!target) return;
    // The display-name fields and the SlimeVR fields; nothing for the others.
    auto it = ctx.commit_on_close.find(target);
    if (it != ctx.commit_on_close.end()) it->second();
}

// build() is a separate step after _impl is set, because the callbacks it installs call menu
// methods that go through _impl; run inside Impl's constructor, they could meet a null pointer.
VarquelMenu::VarquelMenu(Box& host) : _impl(std::make_unique<Impl>(*this, host)) {
    _impl->build();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// file has.
VarquelMenu::~VarquelMenu() = default;

// Frame

void VarquelMenu::apply_settings(AppSettings& settings) {
    Impl& m = *_impl;
    // Keeps a pointer, not a copy, since set_display_name writes through it later; the settings
    // object must outlive its use by the menu. It is set before the pages receive the settings, so
    // a callback from them already finds it.
    m.ctx.settings = &settings;
    m.folks->apply_settings(settings);
    m.avatars->apply_settings(settings);
    m.settings_tab->apply_settings(settings);
}

void VarquelMenu::advance(float dt) {
    _impl->settings_tab->advance_time(dt);
}

void VarquelMenu::set_status(const std::string& text) {
    _impl->set_status(text);
}

const std::string& VarquelMenu::status() const {
    return _impl->status_text;
}

void VarquelMenu::set_busy(bool busy) {
    _impl->busy->spin(busy);
}

void VarquelMenu::open_server_tab() {
    open_tab(TAB_SETTINGS);
}

// Finds the page by exact name. An unknown title does nothing, and neither does the current tab,
// so opening it again does not trigger another refresh.
void VarquelMenu::open_tab(const std::string& title) {
    Impl& m = *_impl;
    for (int i = 0; i < int(m.page_list.size()); ++i) {
        if (m.page_list[size_t(i)]->name() != title) continue;
        if (i == m.current) return;
        // The bar's selection and the visible page are separate states: set_current moves the
        // first, and tab_changed switches the second and emits the page's events.
        m.tabs->set_current(i);
        m.tab_changed(i);
        return;
    }
}

std::string VarquelMenu::current_tab() const {
    return _impl->page_list[size_t(_impl->current)]->name();
}

bool VarquelMenu::is_avatars_tab_active() const {
    return current_tab() == TAB_AVATARS;
}

void VarquelMenu::set_on_headset(bool headset) {
    _impl->friends->set_on_headset(headset);
    // A headset shows the user's own bubble by the mirror; the history is for flat screens.
    _impl->chat_toggle->set_visible(!headset);
}

void VarquelMenu::set_chat_history_shown(bool shown) {
    _impl->chat_toggle->set_on(shown);
}

void VarquelMenu::set_show_stats(bool on) {
    _impl->settings_tab->set_show_stats(on);
}

void VarquelMenu::set_mic_level(float peak_db) {
    _impl->settings_tab->set_mic_level(peak_db);
}

float VarquelMenu::mic_level_fraction() const {
    return _impl->settings_tab->mic_level_fraction();
}

bool VarquelMenu::mic_meter_shown() const {
    return _impl->settings_tab->mic_meter_shown();
}

// Modal

void VarquelMenu::show_invite(const std::string& invite_id, const std::string& from_name) {
    _impl->show_modal("invite", invite_id,
                      (from_name.empty() ? std::string("Someone") : from_name) + " invites you to their room",
                      "Join", "Ignore");
}

void VarquelMenu::show_join_request(const std::string& user_id, const std::string& from_name) {
    // A nameless user is shown by the first eight characters of the id; substr returns the whole
    // id if it is shorter.
    _impl->show_modal("join_request", user_id,
                      (from_name.empty() ? user_id.substr(0, 8) : from_name) + " asks to join", "Approve",
                      "Deny");
}

void VarquelMenu::show_notice(const std::string& text) {
    // The null accept label leaves OK as the only button, and pressing it emits nothing.
    _impl->show_modal("notice", "", text, nullptr, "OK");
}

void VarquelMenu::show_signup_prompt(const std::string& message) {
    // An empty message selects the standard text.
    _impl->show_modal("signup", "", message.empty() ? std::string(SIGNUP_TEXT) : message, "Sign up",
                      "Cancel");
}

bool VarquelMenu::modal_visible() const {
    return _impl->modal_layer->visible();
}

// A second way in for keys, besides the canvas signal. Once a key has answered the modal, the kind
// is cleared and the layer hidden, so the same key passed again returns false.
bool VarquelMenu::handle_unused_key(KeyCode key) {
    return _impl->modal_key(key);
}

// XR hosting

VirtualKeyboard& VarquelMenu::keyboard() {
    return *_impl->keyboard;
}

// Moves the three overlay boxes out of the host, each into a fixed-size wrapper given to the
// caller. The overlays themselves stay in the tree, and their visibility flags still say whether
// the upload dialog or modal is open. Pointers to widgets inside the boxes stay valid, since only
// the parent changes.
std::vector<VarquelMenu::FloatLayer> VarquelMenu::detach_float_layers() {
    Impl& m = *_impl;
    struct Source {
        const char* name;
        Widget* overlay;
        Widget* box;
        Vec2 px;
        // The keyboard sits at the lower end of its wrapper; the other two are centred.
        bool bottom;
    };
    std::vector<Source> sources = {
        {"upload", m.upload_layer, m.upload_box, Vec2(float(UPDLG_W_PX), float(UPDLG_H_PX)), false},
        {"keyboard", m.keyboard, m.keyboard->panel(), Vec2(float(KB_W_PX), float(KB_H_PX)), true},
        {"modal", m.modal_layer, m.modal_box, Vec2(float(MODAL_W_PX), float(MODAL_H_PX)), false},
    };
    std::vector<FloatLayer> layers;
    for (const Source& s : sources) {
        Widget* home = s.box->parent();
        if (!home) continue;  // already detached
        const auto& kids = home->children();
        // The position among the siblings is looked up before the box is removed, so that
        // reattaching can put it back in the same place.
        size_t index = 0;
        while (index < kids.size() && kids[index].get() != s.box) ++index;
        auto wrapper = std::make_unique<Box>(Box::Axis::VERTICAL, std::string(s.name));
        wrapper->set_fixed_size(s.px);
        wrapper->set_align(s.bottom ? Align::END : Align::CENTER);
        wrapper->set_cross_align(Align::CENTER);
        wrapper->add_child(home->remove_child(s.box));
        FloatLayer layer;
        layer.name = s.name;
        layer.overlay = s.overlay;
        // The wrapper owns the box from here on. Destroying it without reattaching would destroy
        // the box too, while Impl still points at the widgets in it.
        layer.control = std::move(wrapper);
        layer.px = s.px;
        layer.panel_control = s.box;
        layer.home = home;
        layer.home_index = index;
        layers.push_back(std::move(layer));
    }
    return layers;
}

void VarquelMenu::reattach_float_layers(std::vector<FloatLayer> layers) {
    for (FloatLayer& l : layers) {
        if (!l.panel_control || !l.home) continue;
        // The box is found through its present parent, not through control, so this also works
        // after the caller has moved the wrapper into another widget tree.
        Widget* from = l.panel_control->parent();
        if (!from) continue;
        std::unique_ptr<Widget> box = from->remove_child(l.panel_control);
        // Returns the box to its recorded place under its old parent. The emptied wrapper is not
        // touched here and stays with its owner.
        if (box) l.home->insert_child(l.home_index, std::move(box));
    }
}

// Rooms

void VarquelMenu::set_rooms_loading() {
    _impl->rooms->set_rooms_loading();
}

// The setters from here down pass their arguments on to a page or the upload dialog. The menu
// keeps no copy of them.
void VarquelMenu::set_rooms(const std::vector<RoomListing>& rooms) {
    _impl->rooms->set_rooms(rooms);
}

// This Room

void VarquelMenu::set_session(bool in_session, const std::string& self_id) {
    _impl->session->set_session(in_session, self_id);
}

void VarquelMenu::roster_upsert(const std::string& user_id, const std::string& display_name) {
    _impl->session->roster_upsert(user_id, display_name);
}

void VarquelMenu::roster_remove(const std::string& user_id) {
    _impl->session->roster_remove(user_id);
}

void VarquelMenu::roster_set_reconnecting(const std::string& user_id, bool reconnecting) {
    _impl->session->roster_set_reconnecting(user_id, reconnecting);
}

void VarquelMenu::set_host(const std::string& host_id) {
    _impl->session->set_host(host_id);
}

// Four of the five arguments are bools, so the compiler will not notice a swapped pair; keep the
// order the same as in SessionTab.
void VarquelMenu::set_room_access(bool listed, bool open_join, const std::string& room_name, bool allow_anon,
                                  bool allow_scaling) {
    _impl->session->set_room_access(listed, open_join, room_name, allow_anon, allow_scaling);
}

void VarquelMenu::set_room_video(bool enabled, const std::string& url, int mode) {
    _impl->session->set_room_video(enabled, url, mode);
}

void VarquelMenu::set_peer_toggle_state(bool muted, bool same_room, bool uses_screen) {
    _impl->session->set_peer_toggle_state(muted, same_room, uses_screen);
}

// People

void VarquelMenu::set_folks_loading() {
    _impl->folks->set_folks_loading();
}

void VarquelMenu::set_folks(const std::vector<Folk>& entries) {
    _impl->folks->set_folks(entries);
}

void VarquelMenu::set_friends(const std::vector<FriendEntry>& entries) {
    _impl->friends->set_friends(entries);
}

// Avatars

void VarquelMenu::set_catalog_loading(bool loading) {
    _impl->avatars->set_catalog_loading(loading);
}

void VarquelMenu::set_avatars(const std::vector<AvatarChoice>& history,
                              const std::vector<AvatarChoice>& catalog) {
    _impl->avatars->set_avatars(history, catalog);
}

void VarquelMenu::set_community_avatars(const std::vector<AvatarUpload>& entries) {
    _impl->avatars->set_community_avatars(entries);
}

void VarquelMenu::set_my_avatars(const std::vector<AvatarUpload>& entries) {
    _impl->avatars->set_my_avatars(entries);
}

void VarquelMenu::set_avatar_tags(const AvatarTags& tags) {
    _impl->avatars->set_avatar_tags(tags);
}

void VarquelMenu::set_avatar_progress(const std::string& text) {
    _impl->avatars->set_avatar_progress(text);
}

void VarquelMenu::show_upload_dialog(const std::string& path) {
    // Opens the dialog through the overlay's visibility flag, which also works while its box is
    // detached.
    _impl->upload_dialog->show(path);
}

bool VarquelMenu::upload_dialog_visible() const {
    return _impl->upload_dialog->visible();
}

void VarquelMenu::set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture) {
    _impl->avatars->set_avatar_thumb(avatar_url, std::move(texture));
}

// Avatar setup

void VarquelMenu::set_height(float height_m) {
    _impl->avatars->set_height(height_m);
}

void VarquelMenu::set_mic(bool enabled) {
    _impl->avatars->set_mic(enabled);
}

void VarquelMenu::set_body_tracking(bool on) {
    _impl->avatars->set_body_tracking(on);
}

void VarquelMenu::set_slimevr(bool on) {
    _impl->avatars->set_slimevr(on);
}

void VarquelMenu::hide_slimevr() {
    _impl->avatars->hide_slimevr();
}

void VarquelMenu::set_nav_buttons(bool on) {
    _impl->avatars->set_nav_buttons(on);
}

void VarquelMenu::set_nav_row_visible(bool shown) {
    _impl->avatars->set_nav_row_visible(shown);
}

void VarquelMenu::set_jellyfin_hls(bool on) {
    _impl->avatars->set_jellyfin_hls(on);
}

// Settings

void VarquelMenu::set_auth_state(const AuthState& state) {
    _impl->settings_tab->set_auth_state(state);
}

void VarquelMenu::set_home_enabled(bool enabled) {
    _impl->settings_tab->set_home_enabled(enabled);
}

void VarquelMenu::end_home_place() {
    _impl->settings_tab->end_home_place();
}

VarquelMenu::Nudge VarquelMenu::home_nudge() const {
    // The braces fill Nudge by position, so the move has to come before the turn.
    return {_impl->settings_tab->home_move(), _impl->settings_tab->home_turn()};
}

}  // namespace vq
