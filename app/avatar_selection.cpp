/*
 * Takes an avatar choice from the menu to the rig the user wears, and does the same for peers'
 * avatars. select stores and announces the choice, then asks the repository for the model; the
 * repository's signals lead back here, where a ready avatar is warmed out of sight and swapped
 * onto the user and the peers who wear it, and a failed one is retried after a delay. Because
 * builds and warming span frames, the code compares the URL or a swap number again after waiting,
 * so that an outdated build does not replace a newer choice.
 */
#include "app/avatar_selection.h"

#include <algorithm>
#include <chrono>

#include "app/account_shell.h"
#include "app/avatar_models.h"
#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/self_avatar.h"
#include "app/status_line.h"
#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/png.h"
#include "platform/render/renderer.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/texture.h"
#include "platform/vrm/vrm_uploader.h"
#include "transport/session_transport.h"

namespace vq {

namespace {
// At this scale a 1.8 m avatar is 0.18 mm tall: it is still drawn, so its programs compile, but it
// is too small to notice.
constexpr float WARM_SCALE = 0.0001f;
constexpr float WARM_AHEAD_M = 0.5f;
constexpr double MB = 1024.0 * 1024.0;

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

AvatarSelection::AvatarSelection(Context context) : _c(std::move(context)) {
    AvatarRepo& repo = _c.repo;
    _connections.push_back(repo.catalog_ready.connect(
        [this](const std::vector<AvatarCatalogEntry>& entries) { _on_catalog_ready(entries); }));
    _connections.push_back(
        repo.thumbnail_ready.connect([this](const std::string& url, const std::shared_ptr<Texture>& texture) {
            _c.menu.set_avatar_thumb(url, texture);
        }));
    // Spawned, not called, because handling a ready avatar takes several frames of warming.
    _connections.push_back(repo.avatar_ready.connect(
        [this](const std::string& url) { _c.scheduler.spawn(_on_avatar_ready(url)); }));
    _connections.push_back(repo.avatar_failed.connect(
        [this](const std::string& url, const std::string& reason) { _on_avatar_failed(url, reason); }));
    _connections.push_back(repo.download_progressed.connect(
        [this](const std::string& url, const AvatarRepo::DownloadProgress& p) {
            _on_progress(url, p.received, p.total);
        }));
}

AvatarSelection::~AvatarSelection() = default;

std::string AvatarSelection::_name(const std::string& url) const {
    return url.empty() ? std::string("default") : _c.settings.avatar_display_name(url);
}

void AvatarSelection::ensure_catalog() {
    // The flag is set before the request, so repeated visits to the tab start one fetch. An empty
    // result clears it again.
    if (_catalog_fetched) return;
    _catalog_fetched = true;
    _catalog_loading = true;
    log_info("[varquel] avatar catalog: fetching...");
    // Called after _catalog_loading is set, so the menu shows the loading state while the request
    // runs.
    refresh_avatar_menu();
    _c.repo.fetch_catalog();
}

void AvatarSelection::allow_catalog_refetch() {
    // Lets the catalog be asked for again only when nothing was received and no fetch is under
    // way; a filled catalog is kept.
    if (_c.repo.catalog().empty() && !_catalog_loading) _catalog_fetched = false;
}

void AvatarSelection::_on_catalog_ready(const std::vector<AvatarCatalogEntry>& entries) {
    _catalog_loading = false;
    if (entries.empty()) _catalog_fetched = false;  // the next visit to the tab asks again
    log_info(strf("[varquel] avatar catalog: %d entries", int(entries.size())));
    refresh_avatar_menu();
}

void AvatarSelection::refresh_avatar_menu() {
    std::vector<AvatarChoice> history, catalog;
    for (const std::string& url : _c.settings.avatar_history)
        history.push_back({_c.settings.avatar_display_name(url), url});
    for (const AvatarCatalogEntry& e : _c.repo.catalog()) catalog.push_back({e.name, e.url});
    _c.menu.set_avatars(history, catalog);
    _c.menu.set_catalog_loading(_catalog_loading);
}

void AvatarSelection::request_thumbnails(const std::vector<std::string>& urls) {
    for (const std::string& url : urls)
        if (!url.empty()) _c.repo.request_thumbnail(url);
}

void AvatarSelection::load_default_thumbnail(const std::string& path) {
    std::optional<Image> image = load_image(path);
    // The empty URL is the key of the built-in avatar's picture. An unreadable image leaves the
    // menu unchanged.
    if (image && !image->empty()) _c.menu.set_avatar_thumb("", Texture::from_image(std::move(*image)));
}

void AvatarSelection::select(const std::string& url) {
    AppSettings& s = _c.settings;
    // Read before the settings are overwritten, since the microphone handling below depends on the
    // change from the old avatar to the new one.
    const bool was_spectator = RemoteAvatars::url_is_spectator(s.avatar_url);
    s.avatar_url = url;
    s.remember_avatar(url);
    s.save();

    // A spectator is silent to everyone: wearing one mutes the microphone, taking it off restores it.
    const bool spectator = RemoteAvatars::url_is_spectator(url);
    SessionTransport* transport = _c.transport ? _c.transport() : nullptr;
    // Only a real change acts. Going from one spectator to another must not get here, or the
    // already muted state would be remembered as the user's own and the microphone would stay off
    // afterwards.
    if (spectator && !was_spectator) {
        if (transport) {
            _mic_before_spectator = transport->is_mic_enabled();
            transport->set_mic_enabled(false);
        }
        _c.menu.set_mic_enabled(false);
        _c.status.set("Spectator: mic muted while you wear it");
    } else if (!spectator && was_spectator) {
        if (transport) transport->set_mic_enabled(_mic_before_spectator);
        _c.menu.set_mic_enabled(_mic_before_spectator);
    }

    // Announce: the join metadata, the account's profile and the room.
    if (ControlPlaneClient* client = _c.client ? _c.client() : nullptr) client->avatar_url = url;
    // push_profile itself drops this for guests and while the account's profile is being adopted,
    // so no check is needed here.
    if (AccountShell* account = _c.account ? _c.account() : nullptr)
        account->push_profile(Json{{"avatar_url", url}});
    if (SessionController* session = _c.session ? _c.session() : nullptr) {
        session->set_avatar(url);
        ControlPlaneClient* client = _c.client ? _c.client() : nullptr;
        const bool open = client && client->socket_ready();
        log_info(strf("[varquel] avatar announce: %s (socket %s)",
                      url.empty() ? "default" : s.avatar_display_name(url).c_str(),
                      open ? "OPEN" : "CLOSED — peers will NOT hear this"));
    }
    refresh_avatar_menu();

    // The built-in avatar needs no download, so it is swapped in right away. For any other URL the
    // swap waits for avatar_ready, and the current rig stays on until then.
    if (url.empty()) {
        SelfAvatar* self = _c.self ? _c.self() : nullptr;
        if (self && self->rig())
            _c.scheduler.spawn(_swap_self_rig(""));
        else if (_c.rebuild_mirror_rig)
            _c.rebuild_mirror_rig();
        return;
    }
    _c.status.set(strf("loading avatar %s...", _name(url).c_str()));
    _c.repo.request_avatar(url);
}

// Requests the avatar without announcing it, saving the settings or changing the microphone,
// unlike select.
void AvatarSelection::wear_at_start(const std::string& url) {
    if (url.empty()) return;
    _c.settings.remember_avatar(url);  // an option: kept by the next save, like the option itself
    _c.status.set(strf("loading avatar %s...", _name(url).c_str()));
    _c.repo.request_avatar(url);
}

Task<void> AvatarSelection::_on_avatar_ready(std::string url) {
    _end_progress(url);
    // Warming takes several frames, in which the user may pick something else. The comparison with
    // the settings therefore comes after it, not before.
    std::unique_ptr<AvatarRig> warmed = co_await _warm_avatar(url);
    if (url == _c.settings.avatar_url) {
        SelfAvatar* self = _c.self ? _c.self() : nullptr;
        // Raising the swap number makes a _swap_self_rig still building drop its result, which
        // would otherwise replace this rig later. Without a warmed rig, for example when this URL
        // was warmed before, a fresh one is built.
        if (self && self->rig() && warmed) {
            // The warmed rig is this avatar, built and drawn already: worn as it is.
            ++_self_swap_seq;
            _wear(std::move(warmed));
        } else if (self && self->rig()) {
            _c.scheduler.spawn(_swap_self_rig(url));
        } else if (_c.rebuild_mirror_rig)
            _c.rebuild_mirror_rig();
        _c.status.set(strf("avatar: %s", _name(url).c_str()));
    }
    for (const std::string& id : _c.avatars.ids()) {
        const Json* profile = _c.profile ? _c.profile(id) : nullptr;
        // Peers already wearing or awaiting this URL are passed over, so one avatar does not cause
        // two swaps.
        if (profile && json_string(*profile, "avatar_url") == url && _c.avatars.pending_url(id) != url)
            _c.scheduler.spawn(_c.avatars.swap_peer_rig(id, url));
    }
}

void AvatarSelection::_on_avatar_failed(const std::string& url, const std::string& reason) {
    _end_progress(url);
    _c.status.set(strf("avatar %s: %s", _name(url).c_str(), reason.c_str()));
    // A failure signalled again comes back here and starts another wait, so the retries go on
    // until nobody present wants the avatar.
    _c.scheduler.spawn(_retry_later(url));
}

// The tab's progress line goes when the download it shows ends, the own avatar's or a peer's.
void AvatarSelection::_end_progress(const std::string& url) {
    if (url != _progress_url) return;
    _progress_url.clear();
    _c.menu.set_avatar_progress("");
}

// An avatar is wanted while the user has it selected or a current member's profile names it.
// Without the member or profile lookup only the user's own choice counts.
bool AvatarSelection::_wanted(const std::string& url) const {
    if (url == _c.settings.avatar_url) return true;
    if (!_c.members || !_c.profile) return false;
    for (const std::string& id : _c.members()) {
        const Json* profile = _c.profile(id);
        if (profile && json_string(*profile, "avatar_url") == url) return true;
    }
    return false;
}

Task<void> AvatarSelection::_retry_later(std::string url) {
    co_await delay(SLOW_RETRY_S);
    // Checked after the delay, because the user may have changed avatar or the peer may have left
    // meanwhile.
    if (!_wanted(url)) co_return;
    log_info("[varquel] avatar slow-retry: " + _name(url));
    _c.repo.request_avatar(url);
}

void AvatarSelection::_on_progress(const std::string& url, size_t received, size_t total) {
    // A total of 0 means the size is unknown, so only the received amount is shown.
    const std::string text =
        total > 0 ? strf("%.1f of %.1f MB", received / MB, total / MB) : strf("%.1f MB", received / MB);
    _c.menu.set_avatar_progress(text);
    _progress_url = url;
    if (url != _c.settings.avatar_url) return;
    // The status line moves in whole megabytes: the menu shows the finer figure.
    const std::string status =
        total > 0 ? strf("loading avatar %s... %d of %d MB", _name(url).c_str(), int(received / MB),
                         int(total / MB + 0.5))
                  : strf("loading avatar %s... %d MB", _name(url).c_str(), int(received / MB));
    // Progress arrives more often than the whole megabytes change, so an unchanged text is not set
    // again.
    if (status == _progress_status) return;
    _progress_status = status;
    _c.status.set(status);
}

Task<void> AvatarSelection::_swap_self_rig(std::string url) {
    // Taken before the build starts, so of several overlapping swaps only the last one started can
    // be worn.
    const uint64_t seq = ++_self_swap_seq;
    std::unique_ptr<AvatarRig> rig = co_await _c.models.build_rig(url, "SelfAvatar");
    // Looked up after the wait, not before, since the avatar object may have been replaced or
    // removed during the build.
    SelfAvatar* self = _c.self ? _c.self() : nullptr;
    // A newer choice started its own build meanwhile: this one is dropped unseen.
    if (!rig || seq != _self_swap_seq || !self) co_return;
    _wear(std::move(rig));
}

void AvatarSelection::_wear(std::unique_ptr<AvatarRig> rig) {
    SelfAvatar* self = _c.self ? _c.self() : nullptr;
    if (!self) return;
    // A warmed rig arrives under the name "AvatarWarmup", so both sources end up with the same
    // name.
    rig->set_name("SelfAvatar");
    self->swap_rig(std::move(rig));
    // A new rig does not carry the user's arm length, crouch ratio or seated state, so they are
    // applied before the mirror's copy is rebuilt.
    if (self->rig()) tune(*self->rig());
    if (_c.rebuild_mirror_rig) _c.rebuild_mirror_rig();
}

// Drawn once, tiny and out of sight, with its materials brought in a shader program a frame: the
// programs compile before the avatar is first shown, and no frame compiles more than one (the
// surfaces that share a program come in together: they cost no further compile). Returns the
// warmed rig, out of the scene, for whoever can wear it at once; none when nothing was warmed.
Task<std::unique_ptr<AvatarRig>> AvatarSelection::_warm_avatar(std::string url) {
    // Each URL is warmed at most once. It is recorded before the first wait, so a second ready
    // signal arriving meanwhile does not warm it in parallel.
    if (_warmed.count(url)) co_return nullptr;
    _warmed.insert(url);
    if (!_c.repo.get_prototype(url) || !_c.camera || !_c.camera()) co_return nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    ++_warming;
    std::unique_ptr<AvatarRig> rig = co_await _c.models.build_rig(url, "AvatarWarmup");
    // The camera is fetched again after this wait, as it may have gone during the build. Each way
    // out from here on lowers _warming again.
    Camera3D* camera = _c.camera();
    if (!rig || !camera) {
        --_warming;
        co_return nullptr;
    }
    // One plain material stands in for all the real ones, so attaching the rig does not bring in
    // its own programs at once.
    if (!_warm_dummy) _warm_dummy = Material::unshaded(Color(1, 1, 1, 1));
    struct Surface {
        MeshInstance* mesh;
        std::shared_ptr<Material> material;
    };
    std::vector<std::pair<std::string, std::vector<Surface>>> programs;  // in the order first met
    int materials = 0;
    rig->visit([&](Node3D& n) {
        auto* mesh = dynamic_cast<MeshInstance*>(&n);
        if (!mesh || !mesh->material()) return true;
        std::string key;
        // The key joins the shader sources of the material and of each further pass, since a
        // surface needs all of them. The zero characters keep neighbouring sources from running
        // together into an equal key.
        for (const Material* m = mesh->material().get(); m; m = m->next_pass.get())
            key += m->vertex_source() + '\0' + m->fragment_source() + '\0';
        // Three meshes of which two share their shaders give two entries, hence two warming frames
        // instead of three. The real material is kept beside its mesh for putting back.
        auto it = std::find_if(programs.begin(), programs.end(), [&](auto& p) { return p.first == key; });
        if (it == programs.end()) it = programs.insert(programs.end(), {std::move(key), {}});
        it->second.push_back({mesh, mesh->material()});
        mesh->set_material(_warm_dummy);
        ++materials;
        return true;
    });
    // Textures, buffers and programs first, a slice a frame: on its first draw a 20 MB avatar
    // would otherwise upload all of it at once, a frame of a few hundred milliseconds.
    if (Renderer* renderer = _c.renderer ? _c.renderer() : nullptr) {
        if (const VrmModel* model = _c.repo.get_prototype(url)) {
            VrmUploader uploader(*renderer);
            uploader.add(*model);
            while (!uploader.step()) co_await next_frame();
        }
    }
    auto holder = std::make_unique<Node3D>("AvatarWarmup");
    holder->set_position(Vec3(0, 0, -WARM_AHEAD_M));
    holder->set_scale(Vec3(WARM_SCALE));
    // The holder owns the rig from here on; the raw pointer serves only to find it again for
    // removal.
    AvatarRig* warm = holder->add_child(std::move(rig));
    Node3D* node = camera->add_child(std::move(holder));
    co_await next_frame();
    // Each round gives one program's surfaces their real materials back and lets a frame draw
    // them. By the end the rig has all its own materials again and is fit to be worn.
    for (auto& [key, surfaces] : programs) {
        for (Surface& s : surfaces) s.mesh->set_material(s.material);
        co_await next_frame();
    }
    co_await next_frame();
    // The rig is taken out before the holder is deleted, since the holder would otherwise delete
    // it as its child.
    std::unique_ptr<Node3D> taken = node->remove_child(warm);
    if (Camera3D* still = _c.camera(); still && node->parent() == still) still->delete_child(node);
    --_warming;
    log_info(strf("[varquel] avatar warmed: %s (%d materials, %d ms)", _name(url).c_str(), materials,
                  int(ms_since(t0))));
    // The cast is sound because the removed node is the AvatarRig added above. Ownership passes
    // from the node pointer to the rig pointer, so it is neither freed twice nor lost.
    std::unique_ptr<AvatarRig> out(static_cast<AvatarRig*>(taken.release()));
    out->set_transform(Transform());
    co_return out;
}

void AvatarSelection::apply_peer_avatar(const std::string& peer_id) {
    if (!_c.avatars.get(peer_id)) return;
    const Json* profile = _c.profile ? _c.profile(peer_id) : nullptr;
    const std::string url = profile ? json_string(*profile, "avatar_url") : "";
    // Compared with the URL last asked for, not the rig now shown, so a repeated profile update
    // does not restart a swap still under way.
    if (_c.avatars.pending_url(peer_id) == url) return;
    // The built-in avatar and models already held can be swapped at once; anything else must be
    // downloaded first.
    if (url.empty() || _c.repo.get_prototype(url))
        _c.scheduler.spawn(_c.avatars.swap_peer_rig(peer_id, url));
    else
        _c.repo.request_avatar(url);  // the swap follows when it is ready
}

void AvatarSelection::apply_peer_height(const std::string& peer_id) {
    if (!_c.avatars.get(peer_id)) return;
    const Json* profile = _c.profile ? _c.profile(peer_id) : nullptr;
    // Without a profile the height is reported as 0.
    _c.avatars.set_announced_height(peer_id, profile ? float(json_number(*profile, "height_m")) : 0.0f);
}

// Only stores the values: rigs already built change when apply_rig_tuning runs, and later ones
// pick the values up in _wear.
void AvatarSelection::set_tuning(float crouch_ratio, bool seated) {
    _crouch_ratio = crouch_ratio;
    _seated = seated;
}

void AvatarSelection::tune(AvatarRig& rig) const {
    // A ratio of 0 or less means none was given, and the rig keeps its own.
    if (_crouch_ratio > 0.0f) rig.set_crouch_ratio(_crouch_ratio);
    rig.set_arm_length(float(_c.settings.arm_length));
    rig.set_seated(_seated);
}

void AvatarSelection::apply_rig_tuning() {
    SelfAvatar* self = _c.self ? _c.self() : nullptr;
    if (self && self->rig()) tune(*self->rig());
    // The mirror shows a separate rig, which needs the same tuning to match the user's pose.
    if (AvatarRig* clone = _c.mirror_rig ? _c.mirror_rig() : nullptr) tune(*clone);
}

}  // namespace vq
