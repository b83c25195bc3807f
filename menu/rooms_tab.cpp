/*
 * Keeps the last listing handed to set_rooms and shows the part of it that passes the chosen
 * filter and the search text. A filter click, a search edit and a new listing all end in the same
 * rebuild, which refills the list and then sets the Join button from the selection. Joining and
 * creating change nothing here: they raise events on the shared MenuContext, and refusals go to
 * its status line. The room-type helpers read the ROOM_TYPES table, so a selector's index is a row
 * number in it.
 */
#include "menu/rooms_tab.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

// The key is what kept() compares; the colour tints both the filter's button and, while it is
// chosen, the frame round the list.
struct RoomFilter {
    const char* label;
    const char* key;
    Color color;
};

const RoomFilter FILTERS[] = {
    {"All", "all", Color(0.55f, 0.14f, 0.14f, 1.0f)},
    {"Public", "public", Color(0.62f, 0.55f, 0.13f, 1.0f)},
    {"Request", "request", Color(0.16f, 0.32f, 0.58f, 1.0f)},
    {"Anon", "anon", Color(0.4f, 0.2f, 0.54f, 1.0f)},
};

// A policy other than POLICY_CONFIRM counts as public, both in the filters and in the access text.
bool is_request(const RoomListing& r) {
    return r.join_policy == control_wire::POLICY_CONFIRM;
}

}  // namespace

// Open, listed and anonymous gives row 0. Listed with approval and anonymous guests matches no
// row, so it falls through to 2, the Listed row; unlisted with open joining falls back to 3,
// Private.
int room_type_index(bool listed, bool open_join, bool anon) {
    for (int i = 0; i < ROOM_TYPE_COUNT; ++i) {
        const RoomType& t = ROOM_TYPES[i];
        // The policy is a char pointer, so it is wrapped in std::string to compare the characters
        // and not the addresses.
        if (t.listed == listed && (std::string(t.policy) == "open") == open_join && t.anon == anon) return i;
    }
    if (!listed) return ROOM_TYPE_PRIVATE;
    return open_join ? ROOM_TYPE_PUBLIC : 2;
}

// Both text lists are filled in table order, which lets callers use the selected index directly on
// ROOM_TYPES.
DropDown* make_room_type_dropdown(Box& parent) {
    auto* dd = parent.make_child<DropDown>();
    std::vector<std::string> labels, long_texts;
    for (const RoomType& t : ROOM_TYPES) {
        labels.push_back(t.label);
        long_texts.push_back(std::string(t.label) + " — " + t.hint);
    }
    dd->set_items(std::move(labels));
    dd->set_list_texts(std::move(long_texts));
    return dd;
}

std::string room_access_text(const RoomListing& room) {
    std::string access = is_request(room) ? "request" : "public";
    if (room.allow_anonymous) access += "+anon";
    return access;
}

// Held on the heap through _p, so handlers can keep a reference to it while the tab lives. The
// constructor fills in the widget pointers.
struct RoomsTab::Widgets {
    MenuContext& ctx;
    std::vector<RoomListing> rooms;
    std::string filter = "all";
    std::vector<ToggleButton*> filter_buttons;
    TextField* search = nullptr;
    Box* frame = nullptr;
    ItemList* list = nullptr;
    Spinner* spinner = nullptr;
    Button* join = nullptr;
    DropDown* type = nullptr;
    TextField* name = nullptr;
    CheckBox* direct = nullptr;

    explicit Widgets(MenuContext& c) : ctx(c) {}

    // Sets the state of all the buttons, the clicked one included, so clicking the filter that is
    // already on leaves it on.
    void choose_filter(int index) {
        filter = FILTERS[index].key;
        for (int i = 0; i < int(filter_buttons.size()); ++i) filter_buttons[size_t(i)]->set_on(i == index);
        frame->set_background(list_frame_style(FILTERS[index].color));
        rebuild();
    }

    // A room that needs approval and admits guests passes "all", "request" and "anon" but not
    // "public": anon cuts across the other two.
    bool kept(const RoomListing& r, const std::string& term) const {
        if (filter == "anon" && !r.allow_anonymous) return false;
        if (filter == "public" && is_request(r)) return false;
        if (filter == "request" && !is_request(r)) return false;
        return matches_search(r.name, term);
    }

    void rebuild() {
        list->clear();
        const std::string term = search_term(*search);
        std::vector<ItemList::Item> items;
        for (const RoomListing& r : rooms) {
            if (!kept(r, term)) continue;
            ItemList::Item item;
            item.text = (r.name.empty() ? std::string("?") : r.name) + "   (" + std::to_string(r.size) + "/" +
                        std::to_string(r.capacity) + ")";
            item.value = r.room_id;
            item.detail = room_access_text(r);
            item.detail_font_px = 16;
            item.detail_color = Color(0.65f, 0.68f, 0.75f, 1.0f);
            items.push_back(std::move(item));
        }
        // An empty listing and a listing with nothing left after filtering get different notes, so
        // the user knows whether to create a room or change the search.
        if (items.empty())
            items.push_back(note_row(rooms.empty() ? "no public rooms — create one below" : "no matches"));
        list->set_items(std::move(items));
        refresh_join();
    }

    // Null for no selection and for a row without a room id. The pointer leads into the list's own
    // item, so use it before the list is refilled.
    const std::string* selected_room() const {
        const ItemList::Item* item = list->selected_item();
        return item && !item->value.empty() ? &item->value : nullptr;
    }

    void refresh_join() { chip_if(*join, selected_room() != nullptr); }

    void join_selected() {
        if (const std::string* id = selected_room())
            ctx.events.join_room_requested.emit(*id);
        else if (ctx.set_status)
            ctx.set_status("select a room in the list first");
    }

    void create() {
        const std::string room_name = trim(name->text());
        // The clamp keeps the table lookup in range: an index of -1 would become 0.
        const int index = std::clamp(type->selected(), 0, ROOM_TYPE_COUNT - 1);
        const RoomType& t = ROOM_TYPES[index];
        if (t.listed && room_name.empty()) {
            if (ctx.set_status) ctx.set_status("listed rooms need a name");
            return;
        }
        // The prefix is shorter than the name just when the name has too many characters, counted
        // as UTF-8 characters and not bytes. Unlisted rooms may be nameless but keep to this limit
        // too.
        if (utf8_prefix(room_name, ROOM_NAME_MAX_CHARS).size() < room_name.size()) {
            if (ctx.set_status) ctx.set_status(ROOM_NAME_TOO_LONG);
            return;
        }
        ctx.events.create_room_requested.emit(room_name, t.listed, std::string(t.policy), t.anon,
                                              direct->checked());
    }
};

RoomsTab::RoomsTab(MenuContext& ctx) : Box(Box::Axis::VERTICAL, "Rooms"), _p(std::make_unique<Widgets>(ctx)) {
    Widgets& p = *_p;
    set_spacing(8);

    auto* filters = make_child<Box>(Box::Axis::HORIZONTAL);
    filters->set_spacing(6);
    for (int i = 0; i < int(std::size(FILTERS)); ++i) {
        auto* b = filters->make_child<ToggleButton>(FILTERS[i].label);
        b->set_takes_focus(false);
        b->set_look(sub_tab_look(FILTERS[i].color));
        keep_connection(*b, b->toggled.connect([&p, i](bool) { p.choose_filter(i); }));
        p.filter_buttons.push_back(b);
    }
    p.search = make_search_field(ctx, *filters, [&p] { p.rebuild(); });

    p.frame = make_child<Box>(Box::Axis::VERTICAL);
    p.frame->set_expand(true);
    p.frame->set_spacing(8);
    p.list = p.frame->make_child<ItemList>();
    p.list->set_expand(true);
    p.list->set_detail_px(130);
    p.list->set_scroll_bar_px(48);
    p.spinner = attach_spinner(*p.list);
    auto* buttons = p.frame->make_child<Box>(Box::Axis::HORIZONTAL);
    auto* refresh = buttons->make_child<Button>("Refresh");
    p.join = buttons->make_child<Button>("Join selected");
    p.join->set_expand(true);
    keep_connection(*refresh,
                    refresh->pressed.connect([&ctx] { ctx.events.refresh_rooms_requested.emit(); }));
    keep_connection(*p.join, p.join->pressed.connect([&p] { p.join_selected(); }));
    keep_connection(*p.list, p.list->item_selected.connect([&p](int) { p.refresh_join(); }));
    keep_connection(*p.list, p.list->item_activated.connect([&p](int) { p.join_selected(); }));

    auto* separator = make_child<Box>();
    BoxStyle line;
    line.bg = Color(0.32f, 0.34f, 0.4f, 1.0f);
    separator->set_background(line);
    separator->set_fixed_size(Vec2(0.0f, 2.0f));

    auto* create_row = make_child<Box>(Box::Axis::HORIZONTAL);
    p.type = make_room_type_dropdown(*create_row);
    p.type->set_selected(ROOM_TYPE_PUBLIC);
    // Sized to its longest label, with room for the frame and the arrow.
    float longest = 0.0f;
    for (const RoomType& t : ROOM_TYPES)
        longest = std::max(longest, UiCanvas::text_size(UI_DEFAULT_FONT_PX, t.label).x);
    p.type->set_fixed_size(Vec2(longest + 16.0f + 40.0f, 0.0f));
    p.name = create_row->make_child<TextField>();
    p.name->set_placeholder("new room name");
    p.name->set_expand(true);
    if (ctx.hook_field) ctx.hook_field(*p.name);
    // Off: the server's relay carries the room when it has one.
    p.direct = create_row->make_child<CheckBox>("Direct (mesh)");
    auto* create = create_row->make_child<Button>("Create");
    create->set_look(chip_look(Chip::GREEN));
    keep_connection(*create, create->pressed.connect([&p] { p.create(); }));

    // Must come last: it uses the frame, the list, the search field and the Join button, and gives
    // the tab its first rows.
    p.choose_filter(0);
}

RoomsTab::~RoomsTab() = default;

void RoomsTab::set_rooms_loading() {
    if (_p->spinner) _p->spinner->spin(true);
}

// The filter and the search text stay in force for the new listing.
void RoomsTab::set_rooms(const std::vector<RoomListing>& rooms) {
    if (_p->spinner) _p->spinner->spin(false);
    _p->rooms = rooms;
    _p->rebuild();
}

}  // namespace vq
