// The main scene's avatar services: the repository, the selection that wears its avatars, and
// the mirror, created at boot and wired to the roster, the peers' avatars and the chat.
#include "app/account_shell.h"
#include "app/avatar_models.h"
#include "app/avatar_selection.h"
#include "app/chat_link.h"
#include "app/home_placement.h"
#include "app/local_pose.h"
#include "app/main_scene.h"
#include "app/menu_host.h"
#include "app/menu_wiring.h"
#include "app/mirror.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/self_avatar.h"
#include "app/user_args.h"
#include "avatar/avatar_repo.h"
#include "control/control_plane_client.h"
#include "home/home_space.h"
#include "platform/audio/audio_server.h"
#include "platform/core/files.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_client.h"
#include "platform/net/media_wire.h"
#include "platform/core/text.h"
#include "platform/scene/camera_3d.h"

namespace vq {

// The "avatar-catalog" argument comes first, with AVATAR_CATALOG_URL as its default. When both are
// empty, the address is built from the control server's base URL plus the avatars path and
// "vrms.json".
std::string MainScene::_catalog_url() const {
    std::string url = arg_text(_args, "avatar-catalog", json_string(_boot_env, "AVATAR_CATALOG_URL"));
    if (!url.empty()) return url;
    const std::string media =
        arg_text(_args, "url",
                 json_string(_boot_env, "LIVEKIT_URL",
                             strf("ws://127.0.0.1:%d", static_cast<int>(media_wire::DEFAULT_MEDIA_PORT))));
    // A live client already holds a resolved base URL, so the media URL worked out above matters
    // only when no client exists yet.
    const std::string base =
        _control ? _control->base_url : control_base_url(_args, _settings, media, _boot_env);
    return base + control_wire::PATH_AVATARS + "vrms.json";
}

// The avatar repository, the selection that wears its avatars and the mirror.
void MainScene::_build_avatars() {
    // _setup_control_plane makes the same check, so whichever method runs first creates the client
    // and the other reuses it.
    if (!_http) _http = std::make_unique<HttpClient>();
    _repo = std::make_unique<AvatarRepo>(_scheduler, *_http, AvatarRepo::Options{_catalog_url()});
    // _models receives a plain pointer while _repo keeps ownership, so the repository must stay
    // alive for as long as _models may use it.
    _models->set_repo(_repo.get());
    AvatarSelection::Context c{_scheduler, *_repo, *_models, *_avatars, _settings, _status, *_menu};
    c.profile = [this](const std::string& id) { return _roster->profile(id); };
    c.members = [this] {
        std::vector<std::string> ids;
        for (auto& [id, profile] : _roster->members()) ids.push_back(id);
        return ids;
    };
    // These accessors look the object up on each call instead of storing a pointer. A rebuild of
    // the control plane destroys the client and session and creates new ones, so a stored pointer
    // would dangle.
    c.self = [this] { return _self.get(); };
    c.client = [this] { return _control.get(); };
    c.session = [this] { return _session.get(); };
    c.account = [this] { return _account.get(); };
    c.transport = [this] { return transport(); };
    c.camera = [this] { return _renderer ? active_camera() : nullptr; };
    c.renderer = [this] { return _renderer; };
    // The selection is created before the mirror, so both mirror callbacks have to cope with
    // _mirror still being null.
    c.rebuild_mirror_rig = [this] {
        if (_mirror) _mirror->rebuild_rig();
    };
    c.mirror_rig = [this] { return _mirror ? _mirror->clone() : nullptr; };
    _selection = std::make_unique<AvatarSelection>(std::move(c));
    // The selection must already exist here, because the mirror's tuning callback dereferences
    // _selection without a check.
    _mirror = std::make_unique<Mirror>(
        Mirror::Context{_scheduler, *_root, *_home, _settings, _audio ? &_audio->mixer() : nullptr, _renderer,
                        [this](std::string url, std::string name) {
                            return _models->build_rig(std::move(url), std::move(name));
                        },
                        [this](AvatarRig& rig) { _selection->tune(rig); },
                        [this] { return _menu_host->visible(); }, [this] { return transport(); },
                        [this] {
                            // The placement's fit height is used only when it exceeds 0.05.
                            // Otherwise the head's height above the home's origin stands in: a
                            // head at y 1.7 over a home at y 0.2 gives 1.5.
                            const float fit = _placement->mirror_fit_y();
                            if (fit > 0.05f) return fit;
                            return _local_pose->pose().head.origin.y - _home->global_position().y;
                        },
                        [this] { return _placement->scale(); }});
    _avatar_connections.push_back(_placement->heights_updated.connect([this] { _mirror->refit(); }));
    // Connected to both signals below, so avatar and height are applied again whichever comes
    // last, the stored profile or the spawned avatar.
    auto follow_peer = [this](const std::string& id) {
        _selection->apply_peer_avatar(id);
        _selection->apply_peer_height(id);
    };
    _avatar_connections.push_back(_roster->profile_stored.connect(follow_peer));
    _avatar_connections.push_back(_avatars->avatar_spawned.connect(follow_peer));
    _avatar_connections.push_back(_chat->own_message.connect([this](const std::string& text, double s, bool) {
        _mirror->show_own_chat(text, s, _chat->bubble_font_px());
    }));
    _selection->load_default_thumbnail(path_join(resource_dir(), DEFAULT_AVATAR_THUMB));
    // A menu that is not a MenuWiring fails the cast, and the selection then keeps the tuning it
    // already has.
    if (auto* wiring = dynamic_cast<MenuWiring*>(_menu.get()))
        _selection->set_tuning(wiring->crouch_ratio(), wiring->seated());
    // The argument only decides whether an avatar is worn now; the URL itself is read from the
    // settings. This comes last so that the mirror, the signal connections and the tuning are in
    // place first.
    if (_args.contains("avatar")) _selection->wear_at_start(_settings.avatar_url);
}

}  // namespace vq
