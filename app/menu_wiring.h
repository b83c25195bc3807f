// MenuWiring: the shell's side of the main menu. It is the MenuPort the shell's components talk to
// (forwarding each record to the menu once it is hosted, and doing nothing before), and it maps
// every intent the menu raises to the operation that carries it out, with the status texts shown
// on the way. Every handler copes with a missing session controller, control-plane client or
// transport: they come and go with the control plane, so the wiring asks for them each time.
// Owned by the main scene; main thread only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/menu_port.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AccountShell;
class AppSettings;
class AvatarUploadGlue;
class BodyTracking;
class AvatarSelection;
class Mirror;
class MenuHost;
class NavRose;
class PeerPrefs;
class PeerTagActions;
class PeopleShell;
class RemoteAvatars;
class SessionController;
class SessionTransport;
class StatusLine;
class VarquelMenu;
class VideoGlue;

class MenuWiring : public MenuPort {
public:
    struct Context {
        Scheduler& scheduler;
        StatusLine& status;
        AppSettings& settings;
        PeerPrefs& peer_prefs;
        std::function<SessionController*()> session;
        std::function<SessionTransport*()> transport;
        std::function<AccountShell*()> account;
        std::function<PeopleShell*()> people;
        std::function<RemoteAvatars*()> avatars;
        std::function<NavRose*()> nav;
        std::function<bool()> xr_active;
        // Shows or hides the menu where it is hosted.
        std::function<void(bool)> show_menu;
        std::function<bool()> menu_visible;
        // What a peer's name-tag menu does, which This Room's member actions share.
        std::function<PeerTagActions*()> tag_actions;
        // Re-applies the rig tuning of the own avatar (arm length, crouch, seated).
        std::function<void()> apply_rig_tuning;
        // The avatar uploads and the file pick.
        std::function<AvatarUploadGlue*()> upload_glue;
        std::function<BodyTracking*()> body = []() -> BodyTracking* { return nullptr; };
        std::function<AvatarSelection*()> selection;
        std::function<Mirror*()> mirror;
        // The shared screen's glue.
        std::function<VideoGlue*()> video;
    };

    explicit MenuWiring(Scheduler& scheduler) : _scheduler(scheduler) {}

    // The menu is hosted: connect its events and load the settings into it.
    void attach(VarquelMenu& menu, Context context);
    VarquelMenu* menu() const { return _menu; }

    // MenuPort
    void set_status(const std::string& text) override;
    void show() override;
    void hide() override;
    bool is_visible() const override;
    void show_notice(const std::string& text) override;
    void show_signup_prompt(const std::string& text) override;
    void set_in_session(bool in_session, const std::string& self_id) override;
    void set_host(const std::string& host_id) override;
    void set_listing(const RoomAccess& access) override;
    void set_room_video(bool enabled, const std::string& url, int mode) override;
    void set_mic_enabled(bool on) override;
    void show_invite(const std::string& invite_id, const std::string& from_name, bool merge_capable) override;
    void show_join_request(const std::string& user_id, const std::string& name) override;
    void set_roster_row(const RosterEntry& entry) override;
    void remove_roster_row(const std::string& user_id) override;
    void set_roster_reconnecting(const std::string& user_id, bool reconnecting) override;
    void clear_roster() override;
    void set_auth_state(const AuthState& state) override;
    void set_rooms_loading() override;
    void set_rooms(const std::vector<RoomListing>& rooms) override;
    void set_folks_loading() override;
    void set_folks(const std::vector<Folk>& folks) override;
    void set_friends(const std::vector<FriendEntry>& friends) override;
    void set_avatars(const std::vector<AvatarChoice>& history,
                     const std::vector<AvatarChoice>& catalog) override;
    void set_community_avatars(const std::vector<AvatarUpload>& entries) override;
    void set_my_avatars(const std::vector<AvatarUpload>& entries) override;
    void set_avatar_tags(const AvatarTags& tags) override;
    void set_catalog_loading(bool loading) override;
    void set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture) override;
    void set_avatar_progress(const std::string& text) override;
    void show_upload_dialog(const std::string& path) override;
    void set_height(float height_m) override;
    void set_body_tracking(bool on) override;
    void set_slimevr(bool on) override;

    // The own crouch ratio and seated posture as the menu last set them.
    float crouch_ratio() const { return _crouch_ratio; }
    bool seated() const { return _seated; }

private:
    void _connect();
    void _save();

    Scheduler& _scheduler;
    VarquelMenu* _menu = nullptr;
    std::optional<Context> _c;
    std::vector<Connection> _connections;
    std::set<std::string> _roster_ids;
    float _crouch_ratio = 0.4f;
    bool _seated = false;
};

}  // namespace vq
