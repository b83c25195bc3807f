// The This Room tab: the room's name (renamed by the host), its access type and height-scaling
// rule, the shared screen's switch, placement mode and video address, the member roster with its
// tags, and actions on the selected member. What shows and what is enabled follows from being in
// a room, being its host and the selected member. A page of the main menu.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "menu/menu_widgets.h"

namespace vq {

class SessionTab : public Box {
public:
    explicit SessionTab(MenuContext& ctx);
    ~SessionTab() override;

    void set_session(bool in_session, const std::string& self_id);
    void roster_upsert(const std::string& user_id, const std::string& display_name);
    void roster_remove(const std::string& user_id);
    void roster_set_reconnecting(const std::string& user_id, bool reconnecting);
    void set_host(const std::string& host_id);
    void set_room_access(bool listed, bool open_join, const std::string& room_name, bool allow_anon = false,
                         bool allow_scaling = false);
    void set_room_video(bool enabled, const std::string& url, int mode);
    void set_peer_toggle_state(bool muted, bool same_room, bool uses_screen = false);

    // The menu's answers: show this tab (on entering a room), and whether the Mic switch elsewhere
    // works (only in a room).
    std::function<void()> on_entered;
    std::function<void(bool)> on_mic_enabled;

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

// The placement-mode button's icon: a white padlock on a transparent 48 x 48 image, shut or open
// (the shackle raised, shifted right and hanging on its right leg).
Image lock_icon_image(bool closed);
std::shared_ptr<Texture> lock_icon_texture(bool closed);

}  // namespace vq
