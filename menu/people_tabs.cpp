/*
 * Builds the Folks and Friends tabs, each a searchable list of people above buttons that act on
 * the selected row. The entries handed in are copied and turned into rows by `rebuild`; a change
 * of the search text runs the same `rebuild`, and each run drops the selection. The invite, add
 * and remove buttons read the selection when pressed and emit an event with that person's user id.
 * Neither tab alters its entries by itself, so the outcome of a press shows once new entries are
 * set.
 */
#include "menu/people_tabs.h"

#include "persistence/app_settings.h"
#include "platform/core/text.h"

namespace vq {

namespace {

constexpr const char* VISIBLE_TIP =
    "Off: you disappear from everyone's Folks list (rooms you host stay listed).";
constexpr const char* ALLOW_INVITES_TIP =
    "Off: invites to you are never delivered — senders can't tell (same as ignoring).";

// Fills `list` with the people whose names hold the search field's term, each tagged by
// `tags_of` and valued by its user id, none selected; `none` is the note when there is nobody at
// all. Returns the person of each row.
template <class Person, class TagsOf>
std::vector<const Person*> show_people(ItemList& list, const TextField& search,
                                       const std::vector<Person>& people, TagsOf tags_of, const char* none) {
    const std::string term = search_term(search);
    std::vector<ItemList::Item> rows;
    std::vector<const Person*> shown;
    for (const Person& p : people) {
        if (!matches_search(p.name, term)) continue;
        ItemList::Item item;
        // The "?" is for display only: the search looks at the real name, so a nameless person is
        // listed just while the term is empty.
        item.text = tagged_name(p.name.empty() ? "?" : p.name, tags_of(p));
        item.value = p.user_id;
        rows.push_back(std::move(item));
        // Pushed along with its row, so row i belongs to `shown[i]`. The pointers lead into
        // `people` and go stale once the caller's vector changes.
        shown.push_back(&p);
    }
    // The note takes row 0 while `shown` stays empty, so a row index is not by itself a valid
    // index into the result.
    if (rows.empty()) rows.push_back(note_row(people.empty() ? none : "no matches"));
    list.set_items(std::move(rows));
    // After filtering, the old index could stand for someone else.
    list.set_selected(-1);
    return shown;
}

ItemList* make_people_list(Box& page) {
    auto* list = page.make_child<ItemList>();
    list->set_expand(true);
    list->set_scroll_bar_px(48);
    return list;
}

Label* make_hint(Box& page, std::string text) {
    auto* hint = page.make_child<Label>(std::move(text));
    hint->set_font_px(16);
    hint->set_wrap(true);
    return hint;
}

// The selected row's value when it stands for a person.
const std::string* selected_person(const ItemList& list) {
    const ItemList::Item* item = list.selected_item();
    // A note row is not selectable and counts as nobody. The pointer leads into the list's own
    // item, so it must not be kept across a change of the items.
    return item && item->selectable ? &item->value : nullptr;
}

}  // namespace

// Folks

struct FolksTab::Widgets {
    MenuContext& ctx;
    CheckBox* visible = nullptr;
    CheckBox* allow_invites = nullptr;
    TextField* search = nullptr;
    ItemList* list = nullptr;
    Spinner* spinner = nullptr;
    Button* invite = nullptr;
    std::vector<Folk> entries;
    std::vector<const Folk*> shown;  // row → entry
    std::vector<Connection> connections;

    void rebuild() {
        shown = show_people(
            *list, *search, entries,
            [](const Folk& f) {
                std::vector<std::string> tags;
                if (f.in_room) tags.push_back("in this room");
                if (f.is_friend) tags.push_back("friend");
                return tags;
            },
            "nobody else online right now");
        refresh_invite();
    }
    void refresh_invite() { chip_if(*invite, selected_folk() != nullptr); }
    const Folk* selected_folk() const {
        const int i = list->selected();
        // selected_person turns away a missing selection and the note row before `i` is used as an
        // index.
        return selected_person(*list) && i < int(shown.size()) ? shown[size_t(i)] : nullptr;
    }
};

FolksTab::FolksTab(MenuContext& ctx)
    : Box(Axis::VERTICAL, "Folks"), _p(std::make_unique<Widgets>(Widgets{ctx})) {
    Widgets& p = *_p;
    set_spacing(8);

    auto* switches = make_child<Box>(Axis::HORIZONTAL);
    switches->set_spacing(24);
    // Stored before the event: the shell saves the settings when it hears it.
    auto store_visible = [&p](bool on) {
        // Settings are null until the menu applies them; a flip before that stores nothing but
        // still raises its event.
        if (p.ctx.settings) p.ctx.settings->public_visible = on;
    };
    auto store_allow_invites = [&p](bool on) {
        // Switch and setting are opposites: on stores ignore_invites = false, while the event
        // carries `on` itself.
        if (p.ctx.settings) p.ctx.settings->ignore_invites = !on;
    };
    p.visible = make_toggle_row(*switches, {.label = "Visible online",
                                            .raises = &ctx.events.public_visibility_toggled,
                                            .tooltip = VISIBLE_TIP,
                                            .before = store_visible,
                                            .checked = true});
    p.allow_invites = make_toggle_row(*switches, {.label = "Allow invites",
                                                  .raises = &ctx.events.allow_invites_toggled,
                                                  .tooltip = ALLOW_INVITES_TIP,
                                                  .before = store_allow_invites,
                                                  .checked = true});

    auto* search_row = make_child<Box>(Axis::HORIZONTAL);
    // The closure looks up the list and the invite button when it runs, so they can be made
    // further down; the constructor itself calls `rebuild` only at its end.
    p.search = make_search_field(ctx, *search_row, [&p] { p.rebuild(); });

    p.list = make_people_list(*this);
    p.spinner = attach_spinner(*p.list);
    p.connections.push_back(p.list->item_selected.connect([&p](int) { p.refresh_invite(); }));

    auto* actions = make_child<Box>(Axis::HORIZONTAL);
    auto* refresh = actions->make_child<Button>("Refresh");
    p.invite = actions->make_child<Button>("Invite to my room");
    p.invite->set_expand(true);
    auto* befriend = actions->make_child<Button>("Add friend");
    p.connections.push_back(refresh->pressed.connect([&p] { p.ctx.events.folks_refresh_requested.emit(); }));
    p.connections.push_back(p.invite->pressed.connect([&p] {
        // The id is copied because a handler may call set_folks, which would destroy the string
        // being passed.
        if (const Folk* f = p.selected_folk()) p.ctx.events.folk_invited.emit(std::string(f->user_id));
    }));
    p.connections.push_back(befriend->pressed.connect([&p] {
        if (const Folk* f = p.selected_folk()) {
            const Folk picked = *f;  // a handler may replace the list
            p.ctx.events.folk_friended.emit(picked.user_id, picked.name);
        }
    }));

    make_hint(*this, "Everyone online right now, in a room or not.");
    p.rebuild();
}

// Defined here, where Widgets is a complete type, because the unique_ptr needs that to delete it.
FolksTab::~FolksTab() = default;

void FolksTab::set_folks_loading() {
    // Spins until set_folks is called; the old rows stay in the meantime.
    _p->spinner->spin(true);
}

void FolksTab::set_folks(const std::vector<Folk>& entries) {
    _p->spinner->spin(false);
    // The assignment can invalidate the pointers in `shown`, so the rebuild has to follow at once.
    _p->entries = entries;
    _p->rebuild();
}

void FolksTab::apply_settings(const AppSettings& settings) {
    _p->visible->set_checked(settings.public_visible);
    _p->allow_invites->set_checked(!settings.ignore_invites);
}

// Friends

struct FriendsTab::Widgets {
    MenuContext& ctx;
    TextField* search = nullptr;
    ItemList* list = nullptr;
    Button* invite = nullptr;
    Label* hint = nullptr;
    std::vector<FriendEntry> entries;
    std::vector<Connection> connections;

    void rebuild() {
        // The returned pointers are dropped: the events here need only the id, which each row
        // holds as its value.
        show_people(
            *list, *search, entries,
            [](const FriendEntry& f) {
                std::vector<std::string> tags;
                if (f.in_room) tags.push_back("in this room");
                if (f.blocked) tags.push_back("blocked");
                return tags;
            },
            "no friends saved yet — tap a nametag in a room");
        refresh_invite();
    }
    void refresh_invite() { chip_if(*invite, selected_person(*list) != nullptr); }
};

FriendsTab::FriendsTab(MenuContext& ctx)
    : Box(Axis::VERTICAL, "Friends"), _p(std::make_unique<Widgets>(Widgets{ctx})) {
    Widgets& p = *_p;
    set_spacing(8);

    auto* search_row = make_child<Box>(Axis::HORIZONTAL);
    p.search = make_search_field(ctx, *search_row, [&p] { p.rebuild(); });

    p.list = make_people_list(*this);
    p.connections.push_back(p.list->item_selected.connect([&p](int) { p.refresh_invite(); }));

    auto* actions = make_child<Box>(Axis::HORIZONTAL);
    p.invite = actions->make_child<Button>("Invite to my room");
    p.invite->set_expand(true);
    auto* remove = actions->make_child<Button>("Remove");
    p.connections.push_back(p.invite->pressed.connect([&p] {
        // Emitted as a copy, since a handler that calls set_friends would replace the item `id`
        // points into.
        if (const std::string* id = selected_person(*p.list))
            p.ctx.events.friend_invited.emit(std::string(*id));
    }));
    // Only asks for the removal; the row stays until set_friends delivers a list without it.
    p.connections.push_back(remove->pressed.connect([&p] {
        if (const std::string* id = selected_person(*p.list))
            p.ctx.events.friend_removed.emit(std::string(*id));
    }));

    p.hint = make_hint(*this, "");
    // Writes the hint's text, so the label has to exist by now; the wording says "device" until a
    // later call says otherwise.
    set_on_headset(false);
    p.rebuild();
}

void FriendsTab::set_on_headset(bool headset) {
    _p->hint->set_text(strf("Friends are saved on this %s. Add one by tapping their nametag in a room.",
                            headset ? "headset" : "device"));
}

FriendsTab::~FriendsTab() = default;

void FriendsTab::set_friends(const std::vector<FriendEntry>& entries) {
    _p->entries = entries;
    _p->rebuild();
}

}  // namespace vq
