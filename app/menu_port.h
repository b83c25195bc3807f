// MenuPort: everything the shell tells the main menu or asks of it, in typed records. The shell
// always holds one; until the tabbed menu is built this base class is that menu and every call does
// nothing, so the shell's logic runs (and is tested) without a user interface. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "menu/menu_records.h"

namespace vq {

class Texture;

class MenuPort {
public:
    virtual ~MenuPort() = default;

    virtual void set_status(const std::string& text) {}
    virtual void show() {}
    virtual void hide() {}
    virtual bool is_visible() const { return false; }
    virtual void show_notice(const std::string& text) {}
    // An empty text shows the menu's own default sign-up prompt.
    virtual void show_signup_prompt(const std::string& text) {}

    virtual void set_in_session(bool in_session, const std::string& self_id) {}
    virtual void set_host(const std::string& host_id) {}
    virtual void set_listing(const RoomAccess& access) {}
    virtual void set_room_video(bool enabled, const std::string& url, int mode) {}
    virtual void set_mic_enabled(bool on) {}
    virtual void show_invite(const std::string& invite_id, const std::string& from_name, bool merge_capable) {
    }
    virtual void show_join_request(const std::string& user_id, const std::string& name) {}

    virtual void set_roster_row(const RosterEntry& entry) {}
    virtual void remove_roster_row(const std::string& user_id) {}
    virtual void set_roster_reconnecting(const std::string& user_id, bool reconnecting) {}
    virtual void clear_roster() {}

    virtual void set_auth_state(const AuthState& state) {}
    virtual void set_rooms_loading() {}
    virtual void set_rooms(const std::vector<RoomListing>& rooms) {}
    virtual void set_folks_loading() {}
    virtual void set_folks(const std::vector<Folk>& folks) {}
    virtual void set_friends(const std::vector<FriendEntry>& friends) {}

    // The Avatars tab.
    virtual void set_avatars(const std::vector<AvatarChoice>& history,
                             const std::vector<AvatarChoice>& catalog) {}
    virtual void set_community_avatars(const std::vector<AvatarUpload>& entries) {}
    virtual void set_my_avatars(const std::vector<AvatarUpload>& entries) {}
    virtual void set_avatar_tags(const AvatarTags& tags) {}
    virtual void set_catalog_loading(bool loading) {}
    virtual void set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture) {}
    // A download's progress ("12.0 of 20.0 MB"); empty when none runs.
    virtual void set_avatar_progress(const std::string& text) {}
    virtual void show_upload_dialog(const std::string& path) {}
    // Its Setup section.
    virtual void set_height(float height_m) {}
    virtual void set_body_tracking(bool on) {}
    virtual void set_slimevr(bool on) {}
};

}  // namespace vq
