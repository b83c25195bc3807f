/*
 * Mirrors the state of the current room in widgets and turns the user's input into events on the
 * MenuContext. The setters store what the room reports; roster, host and session changes then go
 * through rebuild, which refills the list and calls update_buttons, where visibility and enabling
 * are worked out afresh. User edits to the name, address, access and placement mode are raised as
 * requests, and the matching setter later brings the settled value. The two text fields are left
 * alone while they have the focus, so a report from the room doesn't wipe out typing.
 */
#include "menu/session_tab.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "menu/rooms_tab.h"
#include "platform/core/text.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

// Blank input gives npos for the first position and returns an empty string before the subtraction
// is used. For "  a b " the positions are 2 and 4, so three characters are kept.
std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

constexpr const char* SCALING_TIP =
    "Actual Height: everyone anchors at "
    "their real eye height (the usual method).\nAllow Scaling: "
    "Scale Height users appear scaled, feet anchored (host only).";

const std::string SCREEN_TIP = std::string(
                                   "Show a video screen.\n"
                                   "Works on your own before you join a room, and follows you "
                                   "into a room you host.\nIn a room everyone sees it in the same "
                                   "spot, playing in sync (host only).\n"
                                   "Direct video links and Jellyfin HLS URLs work; ") +
                               "http://" +
                               " LAN "
                               "servers play on headsets, but not for web guests.";

constexpr const char* USE_SCREEN_TIP =
    "Let this person play, pause and scrub "
    "the room screen.\nPlayback is shared, so it moves the video "
    "for everyone.";

constexpr const char* MODE_HOST_TIP =
    "Screen placement: HOST ONLY.\n"
    "Only you position the screen, and everyone sees it\n"
    "where you put it.";

constexpr const char* MODE_ANYONE_TIP =
    "Screen placement: ANYONE.\n"
    "Everyone positions and sizes their OWN copy — placement "
    "stops being shared,\neven yours. Playback is unaffected: "
    "grant that per person with Use Screen.";

const Color MODE_HOST_TINT{0.2f, 0.62f, 0.24f, 1.0f};
const Color MODE_ANYONE_TINT{0.85f, 0.72f, 0.15f, 1.0f};

// Derives the button states from one tint: lighter under the pointer, darker when pressed, darkest
// when disabled. The pressed box also serves hover_pressed, so a pressed button doesn't lighten
// under the pointer.
ButtonLook tinted_look(Color tint) {
    auto box = [](Color bg) {
        BoxStyle b;
        b.bg = bg;
        b.radius = 6;
        b.margin = Vec2(6);
        return b;
    };
    ButtonLook l;
    l.normal = box(tint);
    l.hover = box(lightened(tint, 0.12f));
    l.pressed = l.hover_pressed = box(darkened(tint, 0.15f));
    l.disabled = box(darkened(tint, 0.35f));
    return l;
}

}  // namespace

// Paints the body, cuts the keyhole out of it, then adds the shackle as half a ring with straight
// legs. The body covers columns 11 to 36 and rows 24 to 42, so the shackle has to reach down to
// row 24 to join it.
Image lock_icon_image(bool closed) {
    constexpr int SIZE = 48;
    const glm::u8vec4 white(255, 255, 255, 255), clear(0, 0, 0, 0);
    Image img(SIZE, SIZE);
    for (int y = 24; y <= 42; ++y)
        for (int x = 11; x <= 36; ++x) img.set_pixel(x, y, white);
    for (int y = 30; y <= 37; ++y)
        for (int x = 22; x <= 25; ++x) img.set_pixel(x, y, clear);
    const float r = 9.0f, half = 1.8f;
    // The open shackle's centre moves 5 px right and 5 px up, which leaves a gap that its right
    // leg must bridge.
    const Vec2 c = closed ? Vec2(24.0f, 24.0f) : Vec2(29.0f, 19.0f);
    for (int y = 0; y <= 24; ++y) {
        if (float(y) > c.y) continue;  // the upper half of the ring
        for (int x = 0; x < SIZE; ++x) {
            const float d = std::hypot(float(x) - c.x, float(y) - c.y);
            // A pixel belongs to the ring when its distance from the centre is within 1.8 of the
            // radius 9. Straight above the closed centre that holds for rows 14, 15 and 16, a band
            // three pixels thick.
            if (std::abs(d - r) <= half) img.set_pixel(x, y, white);
        }
    }
    // Runs from the ring's centre row to the top of the body. Closed, the right leg is centred on
    // 33 and fills columns 31 to 33 in row 24 alone; open, it is centred on 38 and fills columns
    // 36 to 38 from row 19 to 24.
    auto leg = [&](float centre_x) {
        for (int y = int(c.y); y <= 24; ++y)
            for (int x = int(centre_x - half); x < int(centre_x + half); ++x) img.set_pixel(x, y, white);
    };
    leg(c.x + r);
    if (closed) leg(c.x - r);
    return img;
}

// Each of the two icons is built on first use and then shared; the static pointers keep it alive
// until the program ends. A null result is not remembered as done, so the next call tries again.
std::shared_ptr<Texture> lock_icon_texture(bool closed) {
    static std::shared_ptr<Texture> shut, open;
    std::shared_ptr<Texture>& t = closed ? shut : open;
    if (!t) t = Texture::from_image(lock_icon_image(closed), false);
    return t;
}

// The room's facts come first, then pointers to the child widgets. The methods use most of those
// pointers unchecked, so they may run only once the constructor has made the widgets.
struct SessionTab::Widgets {
    SessionTab& tab;
    MenuContext& ctx;

    std::vector<std::pair<std::string, std::string>> roster;  // user id, name; in arrival order
    std::set<std::string> reconnecting;
    std::string host_id, self_id;
    bool in_session = false;
    // The selection update_buttons last saw, which may be the user's own row; a different one
    // means the member actions have a new target.
    std::string peer_actions_target;
    bool block_armed = false;
    // Follows the Same room switch for the selected member; while it is true the Bring button
    // stays hidden.
    bool same_room_local = false;
    // The address the room last reported, as opposed to what is typed in the field. Leaving the
    // field unchanged therefore raises nothing.
    std::string video_fact_url;
    int video_mode = 0;
    // What a commit last raised, so a submit followed by the focus leaving raises it once.
    std::string rename_raised, url_raised;

    Label* title = nullptr;
    TextField* rename = nullptr;
    DropDown* access = nullptr;
    ToggleButton* scaling = nullptr;
    ToggleButton* screen = nullptr;
    Button* mode = nullptr;
    TextField* url = nullptr;
    ItemList* list = nullptr;
    Box* peer_row = nullptr;
    ToggleButton* mute = nullptr;
    Button* kick = nullptr;
    Button* block = nullptr;
    ToggleButton* same_room = nullptr;
    ToggleButton* use_screen = nullptr;
    Button* make_host = nullptr;
    Button* leave = nullptr;
    Button* bring = nullptr;

    Widgets(SessionTab& t, MenuContext& c) : tab(t), ctx(c) {}

    // Without the empty check, a host and a user id that are both still unknown would compare
    // equal and grant the host's controls.
    bool is_host() const { return in_session && !host_id.empty() && host_id == self_id; }
    std::string target() const {
        const ItemList::Item* item = list->selected_item();
        return item ? item->value : std::string();
    }
    // The user's own row is selectable but is no target for member actions.
    bool valid(const std::string& t) const { return !t.empty() && t != self_id; }
    // The selected member that the actions work on, or empty.
    std::string action_target() const {
        std::string t = target();
        return valid(t) ? t : std::string();
    }
    // A member action's handler: raises `event` for the selected member, if there is one.
    template <typename... Rest>
    auto raise_for_target(Signal<const std::string&, Rest...>& event) {
        // The target is looked up when the button is used, not when it is connected. The handler
        // holds the event by reference, so the MenuContext's events must outlive the connection.
        // Arguments of the widget's signal follow the user id: a switch gives (id, on), a plain
        // button just (id).
        return [this, &event](Rest... rest) {
            if (std::string uid = action_target(); !uid.empty()) event.emit(uid, rest...);
        };
    }

    void disarm_block() {
        block_armed = false;
        block->set_text("Block");
    }

    // Needs a host, another member selected, and that member not marked as being in the same room.
    void refresh_bring() { bring->set_visible(is_host() && valid(target()) && !same_room_local); }

    // Works from the current facts and selection, so it can be called after a change to either
    // one.
    void update_buttons() {
        const bool host = is_host();
        const std::string t = target();
        const bool ok = valid(t);
        // Outside a room the user may set access and the screen for themselves; inside, this is
        // the host's right. Height scaling is stricter and needs a room with this user as host.
        const bool may_edit = !in_session || host;

        kick->set_visible(host);
        kick->set_disabled(!ok);
        make_host->set_visible(host);
        make_host->set_disabled(!ok);
        leave->set_disabled(!in_session);
        if (tab.on_mic_enabled) tab.on_mic_enabled(in_session);
        peer_row->set_visible(ok);
        use_screen->set_visible(host);
        title->set_visible(!host);
        rename->set_visible(host);
        // The hidden title label holds the settled name, and the host's field copies it unless the
        // host is typing.
        if (host && !rename->has_focus()) rename->set_text(title->text());
        access->set_disabled(!may_edit);
        scaling->set_disabled(!host);
        screen->set_disabled(!may_edit);
        mode->set_disabled(!may_edit);
        url->set_disabled(!may_edit);

        // A new selection cancels a half-made block, so the confirming press can't hit a different
        // member. The target is stored before the event is raised, so a handler that leads back
        // here finds no change and doesn't raise it twice. Selecting oneself is announced as an
        // empty id.
        if (t != peer_actions_target) {
            peer_actions_target = t;
            disarm_block();
            ctx.events.roster_target_changed.emit(ok ? t : std::string());
        }
        if (!ok) same_room_local = false;
        refresh_bring();
    }

    // The list is refilled before update_buttons because that reads the selection from it.
    void rebuild() {
        list->clear();
        std::vector<ItemList::Item> items;
        if (!in_session) {
            items.push_back(note_row("not in a room"));
        } else {
            for (const auto& [id, name] : roster) {
                std::vector<std::string> tags;
                if (id == host_id) tags.push_back("host");
                if (id == self_id) tags.push_back("you");
                // An id marked as reconnecting without a roster entry has no row and so shows
                // nowhere.
                if (reconnecting.count(id)) tags.push_back("reconnecting…");
                ItemList::Item row;
                row.text = tagged_name(name, tags);
                row.value = id;
                items.push_back(std::move(row));
            }
        }
        list->set_items(std::move(items));
        update_buttons();
    }

    void style_scaling() {
        const bool on = scaling->on();
        scaling->set_text(on ? "Allow Scaling" : "Actual Height");
        scaling->set_look(chip_look(on ? Chip::RED : Chip::BLUE));
    }

    // The mode is stored even before the button exists. Mode 1 is anyone, with the open lock;
    // other values look like host only, with the closed one.
    void style_video_mode(int m) {
        video_mode = m;
        if (!mode) return;
        const bool anyone = m == 1;
        mode->set_look(tinted_look(anyone ? MODE_ANYONE_TINT : MODE_HOST_TINT));
        mode->set_icon(lock_icon_texture(!anyone));
        mode->set_tooltip(anyone ? MODE_ANYONE_TIP : MODE_HOST_TIP);
    }

    // Runs on submit and again when the focus leaves. An empty, unchanged or too long name puts
    // the settled name back. An accepted one is only raised: the title changes when set_title is
    // called.
    void commit_rename() {
        const std::string name = trimmed(rename->text());
        if (name.empty() || name == title->text()) {
            rename->set_text(title->text());
            return;
        }
        if (utf8_prefix(name, ROOM_NAME_MAX_CHARS).size() < name.size()) {
            rename->set_text(title->text());
            if (ctx.set_status) ctx.set_status(ROOM_NAME_TOO_LONG);
            return;
        }
        // Submitting "Den" raises it and stores it here; the focus leaving next finds the same
        // "Den" and stops.
        if (name == rename_raised) return;
        rename_raised = name;
        ctx.events.room_renamed.emit(name);
    }

    // With the screen off, nothing is raised: the typed address goes out with the Screen switch
    // when it is turned on.
    void commit_url() {
        const std::string text = trimmed(url->text());
        if (!screen->on() || text == video_fact_url || text == url_raised) return;
        url_raised = text;
        ctx.events.room_video_changed.emit(true, text);
    }

    void set_title(const std::string& text) {
        title->set_text(text);
        // With a settled title in place, a name raised before may be raised again.
        rename_raised.clear();
        if (!rename->has_focus()) rename->set_text(text);
    }
};

SessionTab::SessionTab(MenuContext& ctx)
    : Box(Box::Axis::VERTICAL, "This Room"), _p(std::make_unique<Widgets>(*this, ctx)) {
    // The handlers below capture this reference. It stays good for the tab's life because _p is
    // not given another object.
    Widgets& p = *_p;
    set_spacing(8);

    p.title = make_child<Label>("Not in a room");
    p.title->set_font_px(28);
    p.title->set_wrap(true);
    p.rename = make_child<TextField>();
    p.rename->set_placeholder("Room name");
    p.rename->set_font_px(28);
    p.rename->set_visible(false);
    if (ctx.hook_field) ctx.hook_field(*p.rename);
    keep_connection(*p.rename,
                    p.rename->text_submitted.connect([&p](const std::string&) { p.commit_rename(); }));
    keep_connection(*p.rename, p.rename->focus_changed.connect([&p](bool focus) {
        if (!focus) p.commit_rename();
    }));

    auto* access_row = make_child<Box>(Box::Axis::HORIZONTAL);
    access_row->set_cross_align(Align::CENTER);
    access_row->make_child<Label>("Access");
    p.access = make_room_type_dropdown(*access_row);
    p.access->set_expand(true);
    p.access->set_selected(ROOM_TYPE_PRIVATE);
    keep_connection(*p.access, p.access->item_selected.connect([&ctx](int i) {
        if (i < 0 || i >= ROOM_TYPE_COUNT) return;
        const RoomType& t = ROOM_TYPES[i];
        // The index is turned back into the three flags: row 2, Listed, is raised as listed, not
        // open, no anonymous guests.
        ctx.events.room_access_changed.emit(t.listed, std::string(t.policy) == "open", t.anon);
    }));
    p.scaling = access_row->make_child<ToggleButton>();
    p.scaling->set_takes_focus(false);
    p.scaling->set_min_size(Vec2(170.0f, 0.0f));
    p.scaling->set_disabled(true);
    p.scaling->set_tooltip(SCALING_TIP);
    p.style_scaling();
    keep_connection(*p.scaling, p.scaling->toggled.connect([&p, &ctx](bool on) {
        p.style_scaling();
        ctx.events.room_scaling_toggled.emit(on);
    }));

    auto* screen_row = make_child<Box>(Box::Axis::HORIZONTAL);
    screen_row->set_cross_align(Align::CENTER);
    p.screen = screen_row->make_child<ToggleButton>("Screen");
    p.screen->set_look(toggle_chip_look(HUE_GREEN));
    p.screen->set_takes_focus(false);
    p.screen->set_disabled(true);
    p.screen->set_tooltip(SCREEN_TIP);
    keep_connection(*p.screen, p.screen->toggled.connect([&p, &ctx](bool on) {
        // The address goes along when the screen is turned off as well as on.
        ctx.events.room_video_changed.emit(on, trimmed(p.url->text()));
    }));
    p.mode = screen_row->make_child<Button>();
    p.mode->set_takes_focus(false);
    p.mode->set_disabled(true);
    p.mode->set_min_size(Vec2(64.0f, 0.0f));
    p.style_video_mode(p.video_mode);
    keep_connection(*p.mode, p.mode->pressed.connect([&p, &ctx] {
        // Flips between 0 and 1 but doesn't store the result; the button keeps its look until
        // set_room_video brings the new mode.
        ctx.events.room_video_mode_changed.emit((p.video_mode + 1) % 2);
    }));
    p.url = screen_row->make_child<TextField>();
    p.url->set_placeholder("Video URL");
    p.url->set_font_px(15);
    p.url->set_expand(true);
    p.url->set_disabled(true);
    if (ctx.hook_field) ctx.hook_field(*p.url);
    keep_connection(*p.url, p.url->text_submitted.connect([&p](const std::string&) { p.commit_url(); }));
    keep_connection(*p.url, p.url->focus_changed.connect([&p](bool focus) {
        if (!focus) p.commit_url();
    }));

    p.list = make_child<ItemList>();
    p.list->set_expand(true);
    keep_connection(*p.list, p.list->item_selected.connect([&p](int) { p.update_buttons(); }));

    p.peer_row = make_child<Box>(Box::Axis::HORIZONTAL);
    p.peer_row->set_visible(false);
    auto equal = [](Widget* c) {
        // Equal fixed widths share the row's spare room equally.
        c->set_fixed_size(Vec2(1.0f, 0.0f));
        c->set_expand(true);
    };
    p.mute = p.peer_row->make_child<ToggleButton>("Mute");
    p.mute->set_look(toggle_chip_look(HUE_YELLOW));
    p.kick = p.peer_row->make_child<Button>("Kick");
    p.kick->set_look(chip_look(Chip::GREY));
    p.block = p.peer_row->make_child<Button>("Block");
    p.block->set_look(chip_look(Chip::GREY));
    p.same_room = p.peer_row->make_child<ToggleButton>("Same room");
    p.same_room->set_look(toggle_chip_look(HUE_GREEN));
    p.use_screen = p.peer_row->make_child<ToggleButton>("Use Screen");
    p.use_screen->set_look(toggle_chip_look(HUE_RED));
    p.use_screen->set_tooltip(USE_SCREEN_TIP);
    for (Widget* c : std::initializer_list<Widget*>{p.mute, p.kick, p.block, p.same_room, p.use_screen})
        equal(c);

    keep_connection(*p.mute, p.mute->toggled.connect(p.raise_for_target(ctx.events.peer_mute_toggled)));
    keep_connection(*p.kick, p.kick->pressed.connect(p.raise_for_target(ctx.events.kick_requested)));
    // Blocking takes two presses. The first changes the caption and arms the button, the second
    // disarms it and raises the request; changing the selection in between starts over.
    keep_connection(*p.block, p.block->pressed.connect([&p, &ctx] {
        const std::string uid = p.action_target();
        if (uid.empty()) return;
        if (p.block_armed) {
            p.disarm_block();
            ctx.events.peer_block_requested.emit(uid);
        } else {
            p.block_armed = true;
            p.block->set_text("Really block?");
        }
    }));
    keep_connection(*p.same_room, p.same_room->toggled.connect([&p, &ctx](bool on) {
        const std::string uid = p.action_target();
        if (uid.empty()) return;
        // Updated before the event is raised, so the Bring button hides or shows at once without
        // waiting for an answer.
        p.same_room_local = on;
        p.refresh_bring();
        ctx.events.peer_same_room_toggled.emit(uid, on);
    }));
    keep_connection(*p.use_screen,
                    p.use_screen->toggled.connect(p.raise_for_target(ctx.events.peer_screen_toggled)));

    auto* host_row = make_child<Box>(Box::Axis::HORIZONTAL);
    p.make_host = host_row->make_child<Button>("Make host");
    // An empty box that takes the spare width, pushing Leave to the far end of the row.
    host_row->make_child<Box>()->set_expand(true);
    p.leave = host_row->make_child<Button>("Leave");
    keep_connection(*p.make_host,
                    p.make_host->pressed.connect(p.raise_for_target(ctx.events.transfer_host_requested)));
    keep_connection(*p.leave, p.leave->pressed.connect([&ctx] { ctx.events.leave_requested.emit(); }));

    p.bring = make_child<Button>("Bring to you");
    p.bring->set_min_size(Vec2(0.0f, 52.0f));
    p.bring->set_font_px(24);
    p.bring->set_look(chip_look(Chip::BLUE));
    p.bring->set_visible(false);
    keep_connection(*p.bring, p.bring->pressed.connect(p.raise_for_target(ctx.events.peer_bring_requested)));

    // Needs the finished widgets, since update_buttons touches nearly all of them. It puts the tab
    // into its state for being outside a room.
    p.rebuild();
}

SessionTab::~SessionTab() = default;

// Leaving forgets the roster, the reconnecting marks and the host, so nothing of one room shows in
// the next.
void SessionTab::set_session(bool in_session, const std::string& self_id) {
    Widgets& p = *_p;
    p.in_session = in_session;
    p.self_id = self_id;
    if (!in_session) {
        p.roster.clear();
        p.reconnecting.clear();
        p.host_id.clear();
        p.access->set_selected(ROOM_TYPE_PRIVATE);
        p.set_title("Not in a room");
    }
    p.rebuild();
    // Called after the rebuild, so the tab is up to date when it is shown. It runs on each call
    // with in_session true, not just on the change from outside to inside.
    if (in_session && on_entered) on_entered();
}

// A known member keeps their place and just gets the new name. Being reported again also ends the
// reconnecting mark.
void SessionTab::roster_upsert(const std::string& user_id, const std::string& display_name) {
    Widgets& p = *_p;
    auto it = std::find_if(p.roster.begin(), p.roster.end(), [&](auto& e) { return e.first == user_id; });
    if (it == p.roster.end())
        p.roster.emplace_back(user_id, display_name);
    else
        it->second = display_name;
    p.reconnecting.erase(user_id);
    p.rebuild();
}

void SessionTab::roster_remove(const std::string& user_id) {
    Widgets& p = *_p;
    std::erase_if(p.roster, [&](auto& e) { return e.first == user_id; });
    p.reconnecting.erase(user_id);
    p.rebuild();
}

void SessionTab::roster_set_reconnecting(const std::string& user_id, bool reconnecting) {
    Widgets& p = *_p;
    if (reconnecting)
        p.reconnecting.insert(user_id);
    else
        p.reconnecting.erase(user_id);
    p.rebuild();
}

void SessionTab::set_host(const std::string& host_id) {
    _p->host_id = host_id;
    _p->rebuild();
}

void SessionTab::set_room_access(bool listed, bool open_join, const std::string& room_name, bool allow_anon,
                                 bool allow_scaling) {
    Widgets& p = *_p;
    p.access->set_selected(room_type_index(listed, open_join, allow_anon));
    p.scaling->set_on(allow_scaling);
    p.style_scaling();
    const std::string n = trimmed(room_name);
    // A blank name becomes "Unnamed room" inside a room; outside, it leaves the title as it was.
    if (p.in_session || !n.empty()) p.set_title(n.empty() ? "Unnamed room" : n);
}

// Records the reported address even while the field is being edited, so the later commit compares
// the typed text with the newest report.
void SessionTab::set_room_video(bool enabled, const std::string& url, int mode) {
    Widgets& p = *_p;
    p.video_fact_url = url;
    p.url_raised.clear();
    p.screen->set_on(enabled);
    p.style_video_mode(mode);
    if (!p.url->has_focus()) p.url->set_text(url);
}

// Carries no user id: the values are taken as those of the member selected now. They are what
// follows a roster_target_changed event.
void SessionTab::set_peer_toggle_state(bool muted, bool same_room, bool uses_screen) {
    Widgets& p = *_p;
    p.mute->set_on(muted);
    p.same_room->set_on(same_room);
    p.use_screen->set_on(uses_screen);
    p.same_room_local = same_room;
    p.refresh_bring();
}

}  // namespace vq
