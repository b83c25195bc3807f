// WebSession: the browser build's control-plane path. Signs in as this browser's guest device,
// opens the control socket, joins (or creates) the listed room named by the `room` option, and
// wires the room's transport (WebLiveKitTransport over the page's bridge) to the scene: each peer
// stands as its avatar, posed by the poses it sends (WebPeerAvatars), the flat camera's pose goes out 30
// times a second, chat lines come and go on BULK. Owned by the web shell; main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/app_settings.h"
#include "platform/core/task.h"
#include "platform/net/http_client.h"

namespace vq {

class AvatarUploads;
class Camera3D;
class Node3D;
class WebLiveKitTransport;
class WebPeerAvatars;

class WebSession : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        Node3D& world;
        Camera3D& camera;
        std::map<std::string, std::string> args;
        std::string origin;
        std::function<void(const std::string&)> status;
    };
    explicit WebSession(Context context);
    ~WebSession();

    Task<void> start();
    void frame(double delta_s);
    // A VRM file picked on the page and staged at `path`: uploaded to the user's avatars (private,
    // worn once the server approves it).
    void upload_avatar(const std::string& path);
    // Benchmarks: `count` stand-in peers, posed each frame as received poses pose real ones.
    void add_bench_peers(int count);

private:
    void _on_transport(SessionTransport* t);
    void _spawn_peer(const std::string& id);
    void _follow_profile(const std::string& id, const Json& profile);
    void _drop_peer(const std::string& id);
    void _send_chat(const std::string& text);
    // Lines the user sent from the page's chat line.
    void _drain_chat_line();

    Context _c;
    AppSettings _settings;
    HttpClient _http;
    std::unique_ptr<ControlPlaneClient> _client;
    std::unique_ptr<SessionController> _session;
    std::unique_ptr<AvatarUploads> _uploads;
    WebLiveKitTransport* _transport = nullptr;
    std::vector<Connection> _links, _transport_links;
    std::unique_ptr<WebPeerAvatars> _avatars;
    std::map<std::string, Json> _profiles;
    double _pose_wait = 0.0, _t = 0.0, _chat_at = -1.0;
    bool _chat_sent = false;
    int _bench_peers = 0;
};

}  // namespace vq
