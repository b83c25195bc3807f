// The Avatars tab: five sub-tabs, Setup (name, height and its anchoring mode, fade distance, chat
// bubbles, crouch ratio, arm length, foot spacing, and the switches for the mic, navigation
// buttons, Jellyfin links, mirror, body tracking, SlimeVR and seated) and four avatar lists:
// Recent, Catalog (with the default avatar first), Community and Mine. Lists are searched by name
// and tag, and rendered in chunks as the user scrolls near their end; thumbnails are asked for
// only for rows rendered without one. The actions on uploads (upload, share, report) sit below
// the list. A page of the main menu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "menu/menu_records.h"
#include "menu/menu_widgets.h"

namespace vq {

class AvatarsTab : public Box {
public:
    static constexpr int AVATAR_RENDER_CHUNK = 30;
    static constexpr float AVATAR_SCROLL_MARGIN = 400.0f;
    static constexpr const char* SUB_TAB_TITLES[] = {"Setup", "Recent", "Catalog", "Community", "Mine"};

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

    void set_avatars(const std::vector<AvatarChoice>& history, const std::vector<AvatarChoice>& catalog);
    void set_community_avatars(const std::vector<AvatarUpload>& entries);
    void set_my_avatars(const std::vector<AvatarUpload>& entries);
    void set_avatar_tags(const AvatarTags& tags);
    void set_catalog_loading(bool loading);
    void set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture);
    // A download's progress ("12.0 of 20.0 MB"); empty hides it.
    void set_avatar_progress(const std::string& text);

    // The shown sub-tab's title, and the rows still waiting to be rendered.
    std::string sub_tab() const;
    size_t queued_rows() const;

    // The tags of an avatar: the first of its keys (digest, then each URL and its 64-character file
    // stem) that the map holds.
    static std::vector<std::string> tags_for(const AvatarTags& tags, const std::string& sha256,
                                             const std::vector<std::string>& urls);

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

}  // namespace vq
