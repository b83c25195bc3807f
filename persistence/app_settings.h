// AppSettings: the user's settings record and its file varquel.cfg in the per-user data
// directory. Loaded once at start and shared by reference; callers change fields directly and
// call save(). The file holds the refresh token of an e-mail sign-in, so it is private to the
// user (mode 0600) and every save is atomic. Main thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/math/transform.h"

namespace vq {

constexpr int AVATAR_HISTORY_MAX = 10;

class AppSettings {
public:
    static constexpr const char* FILE_NAME = "varquel.cfg";

    // [identity]
    std::string device_id;
    std::string display_name;
    // [account]
    std::string server_url;
    std::string auth_email;
    std::string auth_refresh;
    // [options]
    bool mic_on_join = true;
    bool body_tracking = false;
    bool slimevr = false;
    std::string slimevr_ip = "auto";
    int slimevr_port = 9000;
    int slimevr_hmd_port = 9001;
    double self_fade_m = 0.3;  // stored under the key self_fade_m2
    bool ignore_invites = false;
    bool public_visible = true;
    bool nav_buttons = true;
    bool jellyfin_hls = true;
    double chat_bubble_s = 5.0;
    int chat_font_px = 30;
    double mirror_dist_m = 2.6;
    double master_volume = 1.0;  // linear gain of everything the app plays, 0 … 1
    bool show_stats = false;     // the media statistics line in the window's overlay
    // [meta]
    bool first_run = true;
    // [avatar]
    std::string avatar_url;
    std::vector<std::string> avatar_history;
    std::map<std::string, std::string> avatar_names;
    double avatar_height_m = 0.0;
    bool anchor_feet = false;
    double real_height_m = 0.0;
    double fbt_foot_spacing = 1.0;
    double arm_length = 1.0;
    bool avatar_spring_bones = true;  // hair and clothes swing
    bool avatar_look_at = true;       // avatars' eyes follow people
    // [home]
    std::string home_anchor_uuid;
    Transform home_offset;
    bool anchor_placement = false;
    // [display]
    int max_fps = 60;  // frames a second at most in a window; 0: no cap beyond the display's refresh

    // The settings as stored in the data directory, or a fresh record (saved at once when it
    // needed a new device id). A damaged file is kept aside as varquel.cfg.bad-<time> and the
    // settings that still read in it, the device id and account above all, are saved anew.
    static AppSettings load_or_create();
    // Same, for a file at an explicit path (tests, tools).
    static AppSettings load_or_create_at(const std::string& path);

    // Writes the whole record; on failure logs "AppSettings: save failed: ..." and returns the error.
    // Refuses while the file it loaded from was damaged and could not be kept aside.
    Error save();

    void remember_avatar(const std::string& url);
    void remember_avatar_name(const std::string& url, const std::string& display);
    std::string avatar_display_name(const std::string& url) const;

    static std::string random_display_name();
    static std::string new_device_id();

    const std::string& path() const { return _path; }
    // What was wrong with the file at load (damaged, oversize, a directory), as warned; "" if nothing.
    const std::string& load_problem() const { return _load_problem; }
    // The file content save() writes (after pruning the names map).
    std::string serialize();

private:
    void _prune_names();
    std::string _path;
    bool _keep_file = false;  // a damaged file that could not be kept aside is never written over
    std::string _load_problem;
};

// The display name derived from an avatar URL: the file name, cut at its first "." unless that
// is its first character, then the part after the last "_".
std::string avatar_name_from_url(const std::string& url);

extern const char* const DISPLAY_NAME_ADJECTIVES[24];
extern const char* const DISPLAY_NAME_NOUNS[20];

}  // namespace vq
