// The records the main menu shows: rooms, roster rows, room access, the account, people online,
// friends and avatars. The shell builds them; the menu only reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/control_wire.h"

namespace vq {

// A row of This Room's member list.
struct RosterEntry {
    std::string user_id;
    std::string name;
};

// A room of the public listing, as the control plane lists it.
using RoomListing = control_wire::RoomSummary;

// The room's facts as the host set them.
struct RoomAccess {
    bool listed = false;
    bool open = true;  // anyone may join; otherwise the host approves
    std::string name;
    bool allow_anon = false;
    bool allow_scaling = false;
};

// The account as the settings' forms show it.
struct AuthState {
    std::string server_url;
    std::string prefill;  // the e-mail address last used
    std::string email;    // the signed-in account, empty for a guest
    bool verified = false;
    std::string mode;  // "device" or "email"
};

// Someone online, for the Folks list.
struct Folk {
    std::string user_id;
    std::string name;
    bool in_room = false;
    bool is_friend = false;
};

// A remembered friend, for the Friends list.
struct FriendEntry {
    std::string user_id;
    std::string name;
    int64_t last_seen = 0;  // Unix seconds
    bool blocked = false;
    bool in_room = false;
};

// An avatar of the Avatars tab's Recent and Catalog lists; the empty URL is the default avatar.
struct AvatarChoice {
    std::string name;
    std::string url;
    bool operator==(const AvatarChoice&) const = default;
};

// An upload of the Community and Mine lists, and the tags of avatars, as the control plane gives them.
using AvatarUpload = control_wire::AvatarUpload;
using AvatarTags = control_wire::AvatarTags;

}  // namespace vq
