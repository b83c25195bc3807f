// The Rooms tab: the public room listing with its filters and search, joining a room, and
// creating one of the four room types. The room-type table and its selector also serve the
// This Room tab's Access row. A page of the main menu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "menu/menu_records.h"
#include "menu/menu_widgets.h"

namespace vq {

struct RoomType {
    const char* label;
    bool listed;
    const char* policy;  // "open" or "confirm"
    bool anon;
    const char* hint;
};

// In their order: the index is what the selectors store.
inline constexpr RoomType ROOM_TYPES[] = {
    {"Open", true, "open", true, "users and anonymous guests can join"},
    {"Public", true, "open", false, "users can join, guests can be invited"},
    {"Listed", true, "confirm", false, "users can request to join, guests invited"},
    {"Private", false, "confirm", false, "not visible, anyone can be invited"},
};
inline constexpr int ROOM_TYPE_COUNT = 4;
inline constexpr int ROOM_TYPE_PUBLIC = 1, ROOM_TYPE_PRIVATE = 3;

// The first room type with these flags; without an exact match Private when unlisted, Listed
// when it asks for approval, else Public.
int room_type_index(bool listed, bool open_join, bool anon);

// A room-type selector in `parent`: the bare labels when closed, "label — hint" in its open list.
DropDown* make_room_type_dropdown(Box& parent);

// The access a listed room shows: "public" or "request", then "+anon" when guests may join.
std::string room_access_text(const RoomListing& room);

class RoomsTab : public Box {
public:
    explicit RoomsTab(MenuContext& ctx);
    ~RoomsTab() override;

    void set_rooms_loading();
    void set_rooms(const std::vector<RoomListing>& rooms);

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

}  // namespace vq
