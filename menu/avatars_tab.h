// The Avatars tab: the sub-tabs (Setup and the avatar lists) and the Setup section (name, height
// and its anchoring mode, fade distance, chat bubbles, crouch ratio, arm length, foot spacing, and
// the switches for the mic, navigation buttons, Jellyfin links, mirror, body tracking, SlimeVR and
// seated). Until the avatar repository exists the lists offer the default avatar. A page of the
// main menu.
#pragma once

#include <memory>
#include <string>

#include "menu/menu_widgets.h"

namespace vq {

class AvatarsTab : public Box {
public:
    explicit AvatarsTab(MenuContext& ctx);
    ~AvatarsTab() override;
    void apply_settings(const AppSettings& settings);
    void set_height(float height_m);
    void set_mic(bool enabled);
    // The Mic switch works only in a room.
    void set_mic_enabled(bool enabled);
    void set_body_tracking(bool on);
    void set_slimevr(bool on);
    void hide_slimevr();
    void set_nav_buttons(bool on);
    void set_nav_row_visible(bool shown);
    void set_jellyfin_hls(bool on);
    void set_catalog_loading(bool loading);
    void set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture);

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

}  // namespace vq
