// Every intent the main menu raises, one Signal each, named as the shell knows them. The tabs emit
// on the menu's one MenuEvents; the shell connects to it. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/core/signal.h"

namespace vq {

struct MenuEvents {
    // Rooms
    Signal<const std::string& /*room_name*/, bool /*listed*/, const std::string& /*join_policy*/,
           bool /*allow_anon*/, bool /*mesh: peer to peer rather than the server's choice*/>
        create_room_requested;
    Signal<const std::string& /*room_id*/> join_room_requested;
    Signal<> refresh_rooms_requested;

    // Frame
    Signal<> close_requested;
    Signal<const std::string& /*invite_id*/, const std::string& /*response: "accept" or "ignore"*/>
        invite_response;
    Signal<const std::string& /*user_id*/, bool /*approve*/> join_request_response;
    Signal<> identity_changed;  // settings.display_name already holds the new name
    Signal<> avatar_tab_opened;
    Signal<bool /*active*/> avatar_tab_active_changed;
    Signal<> server_tab_opened;

    // This Room
    Signal<> leave_requested;
    Signal<const std::string& /*user_id*/> kick_requested;
    Signal<const std::string& /*user_id*/> transfer_host_requested;
    Signal<const std::string& /*user_id*/, bool /*muted*/> peer_mute_toggled;
    Signal<const std::string& /*user_id*/> peer_block_requested;
    Signal<const std::string& /*user_id*/, bool /*local*/> peer_same_room_toggled;
    Signal<const std::string& /*user_id*/, bool /*allowed*/> peer_screen_toggled;
    Signal<const std::string& /*user_id*/> peer_bring_requested;
    Signal<const std::string& /*user_id, or empty*/> roster_target_changed;
    Signal<bool /*listed*/, bool /*open_join*/, bool /*allow_anon*/> room_access_changed;
    Signal<bool /*allow*/> room_scaling_toggled;
    Signal<const std::string& /*name*/> room_renamed;
    Signal<bool /*enabled*/, const std::string& /*url*/> room_video_changed;
    Signal<int /*mode*/> room_video_mode_changed;

    // Avatars and their setup
    Signal<bool /*enabled*/> mic_toggled;
    Signal<> options_changed;  // settings already hold the new values
    Signal<float /*height_m*/> height_changed;
    Signal<> height_reset_requested;
    Signal<bool /*on*/> anchor_feet_toggled;
    Signal<float /*ratio*/> crouch_ratio_changed;
    Signal<float /*mult*/> arm_length_changed;
    Signal<bool /*seated*/> seated_toggled;
    Signal<bool /*on*/> body_tracking_toggled;
    Signal<bool /*on*/> slimevr_toggled;
    Signal<const std::string& /*ip*/, int /*port_in*/, int /*port_out*/> slimevr_config_changed;
    Signal<> foot_reanchor_requested;
    Signal<const std::string& /*url; empty: the default avatar*/> avatar_selected;
    Signal<const std::vector<std::string>& /*urls*/> avatar_thumbs_wanted;
    Signal<> avatar_upload_pick_requested;
    Signal<const std::string& /*path*/, const std::string& /*name*/, bool /*shared*/, bool /*use_when_ready*/>
        avatar_upload_requested;
    Signal<const std::string& /*sha256*/, bool /*shared*/> avatar_share_toggled;
    Signal<const std::string& /*sha256*/> avatar_reported;
    Signal<bool /*shown*/> mirror_toggled;
    Signal<bool /*on*/> jellyfin_hls_toggled;
    Signal<bool /*on*/> spring_bones_toggled;
    Signal<bool /*on*/> look_at_toggled;
    Signal<bool /*shown*/> nav_buttons_toggled;

    // Settings
    Signal<bool /*active*/> home_adjust_toggled;
    Signal<bool /*active*/> home_place_toggled;
    Signal<bool /*anchored*/> anchor_placement_toggled;
    Signal<const std::string& /*url*/> server_connect_requested;
    Signal<const std::string& /*email*/, const std::string& /*password*/> login_requested;
    Signal<const std::string& /*email*/, const std::string& /*password*/> register_requested;
    Signal<> resend_requested;
    Signal<const std::string& /*email*/> forgot_requested;
    Signal<> logout_requested;
    Signal<double /*linear 0..1*/> master_volume_changed;  // settings.master_volume already set
    Signal<bool /*shown*/> show_stats_toggled;             // settings.show_stats already set
    Signal<bool /*shown*/> chat_history_toggled;

    // People
    Signal<const std::string& /*user_id*/> friend_removed;
    Signal<const std::string& /*user_id*/> friend_invited;
    Signal<> folks_refresh_requested;
    Signal<const std::string& /*user_id*/> folk_invited;
    Signal<const std::string& /*user_id*/, const std::string& /*display_name*/> folk_friended;
    Signal<bool /*visible*/> public_visibility_toggled;  // settings.public_visible already set
    Signal<bool /*allow*/> allow_invites_toggled;        // settings.ignore_invites already set
};

}  // namespace vq
