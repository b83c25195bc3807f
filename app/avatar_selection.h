// AvatarSelection: which avatar the user wears and how rigs follow avatar choices. Selecting an
// avatar stores it (with the history), tells the control plane, the profile and the room, and
// swaps the own rig once the repository has the model, after its shaders were warmed up out of
// sight; a slower build never replaces a newer choice (each swap has a sequence number). Each
// peer's rig follows the avatar and the eye height its profile announces. It also feeds the
// Avatars tab (recent and catalogue lists, thumbnails, download progress) and applies the rig
// tuning (crouch, arm length, seated). Owned by the main scene for the whole run; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AccountShell;
class AppSettings;
class AvatarModels;
class AvatarRepo;
class AvatarRig;
class Camera3D;
class Renderer;
class ControlPlaneClient;
class Material;
class MenuPort;
class RemoteAvatars;
class SelfAvatar;
class SessionController;
class SessionTransport;
class StatusLine;
struct AvatarCatalogEntry;

class AvatarSelection : public Guarded {
public:
    static constexpr double SLOW_RETRY_S = 60.0;

    struct Context {
        Scheduler& scheduler;
        AvatarRepo& repo;
        AvatarModels& models;
        RemoteAvatars& avatars;
        AppSettings& settings;
        StatusLine& status;
        MenuPort& menu;
        std::function<const Json*(const std::string&)> profile;  // a roster member's profile, or null
        std::function<std::vector<std::string>()> members;       // the roster's ids
        std::function<SelfAvatar*()> self;                       // the own avatar, on a headset
        std::function<ControlPlaneClient*()> client;
        std::function<SessionController*()> session;
        std::function<AccountShell*()> account;
        std::function<SessionTransport*()> transport;
        std::function<Camera3D*()> camera;  // what warm-ups are drawn before; none: no warm-up
        // Uploads a model's GPU state a slice a frame before its warm-up draw; none: the draw does it.
        std::function<Renderer*()> renderer;
        // The mirror's clone, rebuilt after the avatar changes; both may be absent.
        std::function<void()> rebuild_mirror_rig;
        std::function<AvatarRig*()> mirror_rig;
    };

    explicit AvatarSelection(Context context);
    ~AvatarSelection();

    // Wears `url` ("" is the packaged default): the entry point of the Avatars tab, of an approved
    // upload that switches by itself, and of an adopted account profile.
    void select(const std::string& url);
    // The --avatar option: remembered and worn as soon as it is loaded, announced with the join.
    void wear_at_start(const std::string& url);

    // The catalogue is fetched once, and again after a fetch that came back empty.
    void ensure_catalog();
    // A rebuilt control plane may serve the catalogue that failed before.
    void allow_catalog_refetch();
    void refresh_avatar_menu();
    void request_thumbnails(const std::vector<std::string>& urls);
    // The packaged default avatar's thumbnail, under the empty URL.
    void load_default_thumbnail(const std::string& path);

    // A member's profile or a new peer avatar: its rig follows the announced avatar and height.
    void apply_peer_avatar(const std::string& peer_id);
    void apply_peer_height(const std::string& peer_id);

    // Crouch ratio (0: not set) and seated posture as the menu last set them.
    void set_tuning(float crouch_ratio, bool seated);
    // Tunes the own rig and the mirror's clone.
    void apply_rig_tuning();
    void tune(AvatarRig& rig) const;

    // Builds and warm-ups under way (the busy spinner shows while there are any).
    int warming() const { return _warming; }
    uint64_t self_swap_seq() const { return _self_swap_seq; }
    bool catalog_loading() const { return _catalog_loading; }

private:
    Task<void> _on_avatar_ready(std::string url);
    void _on_avatar_failed(const std::string& url, const std::string& reason);
    void _on_catalog_ready(const std::vector<AvatarCatalogEntry>& entries);
    void _on_progress(const std::string& url, size_t received, size_t total);
    Task<void> _swap_self_rig(std::string url);
    Task<std::unique_ptr<AvatarRig>> _warm_avatar(std::string url);
    void _wear(std::unique_ptr<AvatarRig> rig);
    Task<void> _retry_later(std::string url);
    void _end_progress(const std::string& url);
    bool _wanted(const std::string& url) const;
    std::string _name(const std::string& url) const;

    Context _c;
    std::vector<Connection> _connections;
    bool _catalog_fetched = false, _catalog_loading = false;
    int _warming = 0;
    std::set<std::string> _warmed;
    std::shared_ptr<Material> _warm_dummy;
    uint64_t _self_swap_seq = 0;
    float _crouch_ratio = 0.0f;
    bool _seated = false;
    bool _mic_before_spectator = true;
    std::string _progress_url;  // whose download the tab shows
    std::string _progress_status;
};

}  // namespace vq
