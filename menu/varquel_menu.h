// VarquelMenu: the application's one main menu, a 760 × 720 panel with a title row, a status line,
// six tabs (Rooms, Folks, Friends, Avatars, Settings, This Room) and three overlays (the upload
// dialog, the on-screen keyboard, a modal box). It holds no application logic: every intent leaves
// as a signal of `events`, everything it shows comes in through the setters below, and it never
// knows whether it is hosted flat on the window or on a world panel. Build it on a canvas's root
// (or any box) once; never destroyed. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "menu/menu_events.h"
#include "menu/menu_records.h"
#include "platform/math/transform.h"
#include "platform/ui/widget.h"

namespace vq {

class AppSettings;
class Texture;
class VirtualKeyboard;
enum class KeyCode;

class VarquelMenu {
public:
    static constexpr int PANEL_W_PX = 760, PANEL_H_PX = 720;
    static constexpr int UPDLG_W_PX = 680, UPDLG_H_PX = 540;
    static constexpr int KB_W_PX = 760, KB_H_PX = 560;
    static constexpr int MODAL_W_PX = 600, MODAL_H_PX = 380;

    // Tab titles in their order.
    static constexpr const char* TAB_ROOMS = "Rooms";
    static constexpr const char* TAB_FOLKS = "Folks";
    static constexpr const char* TAB_FRIENDS = "Friends";
    static constexpr const char* TAB_AVATARS = "Avatars";
    static constexpr const char* TAB_SETTINGS = "Settings";
    static constexpr const char* TAB_THIS_ROOM = "This Room";

    // Builds every control into `host` (the menu fills it).
    explicit VarquelMenu(Box& host);
    ~VarquelMenu();
    VarquelMenu(const VarquelMenu&) = delete;
    VarquelMenu& operator=(const VarquelMenu&) = delete;

    MenuEvents events;

    // Frame
    void apply_settings(AppSettings& settings);  // kept: controls write into it
    // Time passes for what counts down (the re-send cooldown of the account forms).
    void advance(float dt);
    void set_status(const std::string& text);
    const std::string& status() const;
    void set_busy(bool busy);
    void open_server_tab();
    void open_tab(const std::string& title);
    std::string current_tab() const;
    bool is_avatars_tab_active() const;
    VirtualKeyboard& keyboard();
    // Hosted on a headset (true) or a flat screen: the texts that name the device follow.
    void set_on_headset(bool headset);
    // The title row's "Chat" toggle (the chat history panel), silently.
    void set_chat_history_shown(bool shown);
    // The statistics switch of Settings, silently.
    void set_show_stats(bool on);
    // The microphone meter of Settings (peak dB), and whether it shows on screen.
    void set_mic_level(float peak_db);
    float mic_level_fraction() const;  // how full the meter's bar shows, 0 … 1
    bool mic_meter_shown() const;

    // Modal
    void show_invite(const std::string& invite_id, const std::string& from_name);
    void show_join_request(const std::string& user_id, const std::string& from_name);
    void show_notice(const std::string& text);
    void show_signup_prompt(const std::string& message = "");
    bool modal_visible() const;
    // A fresh key press that no control used: an open invite or join request takes it as its answer
    // (movement and modifier keys excepted). True when taken. The menu's own canvas feeds this by
    // itself; a shell hosting the modal elsewhere passes that canvas's unused keys here.
    bool handle_unused_key(KeyCode key);

    // XR hosting: the visible boxes of the overlays leave the menu for panels of their own.
    struct FloatLayer {
        std::string name;                 // "upload", "keyboard", "modal"
        Widget* overlay = nullptr;        // stays in the menu; its visibility says whether the layer shows
        std::unique_ptr<Widget> control;  // the wrapper to put on a panel of `px`
        Vec2 px{0.0f};
        Widget* panel_control = nullptr;  // the box
        Widget* home = nullptr;           // the box's former parent
        size_t home_index = 0;            // and its place among the parent's children
    };
    std::vector<FloatLayer> detach_float_layers();
    void reattach_float_layers(std::vector<FloatLayer> layers);

    // Rooms
    void set_rooms_loading();
    void set_rooms(const std::vector<RoomListing>& rooms);

    // This Room
    void set_session(bool in_session, const std::string& self_id);
    void roster_upsert(const std::string& user_id, const std::string& display_name);
    void roster_remove(const std::string& user_id);
    void roster_set_reconnecting(const std::string& user_id, bool reconnecting);
    void set_host(const std::string& host_id);
    void set_room_access(bool listed, bool open_join, const std::string& room_name, bool allow_anon = false,
                         bool allow_scaling = false);
    void set_room_video(bool enabled, const std::string& url, int mode);
    void set_peer_toggle_state(bool muted, bool same_room, bool uses_screen = false);

    // People
    void set_folks_loading();
    void set_folks(const std::vector<Folk>& entries);
    void set_friends(const std::vector<FriendEntry>& entries);

    // Avatars
    void set_catalog_loading(bool loading);
    void set_avatars(const std::vector<AvatarChoice>& history, const std::vector<AvatarChoice>& catalog);
    void set_community_avatars(const std::vector<AvatarUpload>& entries);
    void set_my_avatars(const std::vector<AvatarUpload>& entries);
    void set_avatar_tags(const AvatarTags& tags);
    void set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture);
    void set_avatar_progress(const std::string& text);
    void show_upload_dialog(const std::string& path);
    bool upload_dialog_visible() const;

    // Avatar setup
    void set_height(float height_m);
    void set_mic(bool enabled);
    void set_body_tracking(bool on);
    void set_slimevr(bool on);
    void hide_slimevr();
    void set_nav_buttons(bool on);
    void set_nav_row_visible(bool shown);
    void set_jellyfin_hls(bool on);

    // Settings
    void set_auth_state(const AuthState& state);
    // The home group works once the home anchor exists.
    void set_home_enabled(bool enabled);
    void end_home_place();
    struct Nudge {
        Vec2 move{0.0f};
        float turn = 0.0f;
    };
    Nudge home_nudge() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
