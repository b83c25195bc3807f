// WebPeerAvatars: the browser build's remote avatars. Each peer stands as its VRM avatar (the one
// its profile names, else the packaged default served beside the page), fetched and imported by
// the same AvatarRepo and rigged by the same AvatarModels and AvatarRig as on the desktop, and
// posed by the same pose path: face-to-face placement in front of the viewer, eye height learnt
// from the poses or taken from the profile, head and hands moved toward the latest pose with
// the desktop's time constant, fingers and body points when sent. Until its rig is ready a peer
// is a plain capsule at its head. Owned by the web session; main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/task.h"
#include "platform/math/transform.h"
#include "pose/pose_codec.h"

namespace vq {

class AvatarModels;
class AvatarRepo;
class AvatarRig;
class HttpClient;
class Node3D;

class WebPeerAvatars : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        HttpClient& http;
        Node3D& world;
        // The avatar drawn for a peer whose profile names none, or whose own cannot be had.
        std::string default_avatar_url;
        // The voice level of a peer (linear 0..1), for its mouth.
        std::function<float(const std::string&)> voice_level;
        // Tells the page what a peer shows now: "rig" or "capsule".
        std::function<void(const std::string& peer_id, const std::string& drawn)> drawn_changed;
    };
    explicit WebPeerAvatars(Context context);
    ~WebPeerAvatars();

    // A peer's media is ready: it stands as a capsule until the rig of `avatar_url` is built.
    void spawn(const std::string& peer_id, const std::string& avatar_url, float height_m);
    void drop(const std::string& peer_id);
    void drop_all();
    // The profile names another avatar (or eye height): the rig is rebuilt (refitted).
    void set_profile(const std::string& peer_id, const std::string& avatar_url, float height_m);
    void on_pose(const std::string& peer_id, const std::string& data);
    // One frame: `viewer` is the camera's pose, the local head the peers are placed against.
    void advance(double delta, const Transform& viewer);

    size_t count() const { return _peers.size(); }
    std::vector<std::string> ids() const;
    // The peer's rig, or null while it is a capsule.
    const AvatarRig* rig(const std::string& peer_id) const;
    // The URL whose model `peer_id` shows (or is being built from).
    std::string model_url(const std::string& peer_id) const;

private:
    struct Peer;
    Task<void> _build(std::string peer_id, std::string url);
    Task<bool> _have_model(std::string url);
    void _use_rig(Peer& p, std::unique_ptr<AvatarRig> rig);

    Context _c;
    std::unique_ptr<AvatarRepo> _repo;
    std::unique_ptr<AvatarModels> _models;
    std::map<std::string, std::unique_ptr<Peer>> _peers;
    double _t = 0;
    Transform _viewer;
    PoseRecord _decoded;
};

}  // namespace vq
