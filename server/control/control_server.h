// The control-plane server: the HTTP API (authentication, procedure calls, the mailed-link
// pages) and the real-time socket at /ws, on one HttpServer event loop that also runs the room
// rules, the accounts and the store, so none of them needs a lock. Password hashing runs on a
// small worker pool and its results come back to that loop. Owned by the control service
// (varquel-server) or a test; start and stop from the owner's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "server/avatars/avatar_catalog.h"
#include "server/avatars/avatar_service.h"
#include "server/web/web_files.h"
#include "server/control/mailer.h"

namespace vq::server {

struct ControlServerOptions {
    std::string data_dir;  // control.db, token_key and the mail outbox live here
    std::string store;     // a PostgreSQL URL in place of control.db; empty: control.db
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;
    std::string server_key;
    std::string livekit_key;
    std::string livekit_secret;
    std::string media_url;  // "" when there is no relay: every room is a mesh room
    // NATS servers (nats://HOST:PORT) on which media relays announce themselves; each relay room
    // then gets the least loaded of them, and moves when it dies. Empty: media_url only.
    std::vector<std::string> nats_servers;
    Json ice_servers = Json::array();  // handed to the peers of mesh rooms
    std::string public_url;            // start of mailed links; default http://<bind>:<port>
    int64_t session_ttl_s = 2 * 3600;
    int64_t refresh_ttl_s = 30 * 24 * 3600;
    double auth_burst = 30;  // authentication calls per remote address at once
    double auth_per_s = 5;   // and refilled per second
    size_t max_body_bytes = 64 * 1024;
    // A socket silent this long is pinged and then dropped, so a vanished network starts the
    // reconnect grace instead of holding the seat forever. 0: never.
    double socket_idle_s = 60;
    MailerOptions mail;         // outbox_dir defaults to <data_dir>/outbox
    size_t worker_threads = 0;  // threads for password hashing; 0: half the cores, 2 to 8
    std::shared_ptr<const AvatarCatalog> avatar_catalog;  // served under PATH_AVATARS; none: 404
    // Avatar uploads; data_dir, public_url and fallback_url are filled in here. An empty checker
    // program switches uploads off (their procedures and the gate answer 404).
    AvatarServiceOptions avatars;
    std::shared_ptr<const WebFiles> web_files;  // served under PATH_WEB; none: 404
    // Several nodes on one PostgreSQL store, coordinated over these NATS servers; empty: this
    // server runs every room itself. node_id "" picks a random one.
    std::vector<std::string> cluster_servers;
    std::string nats_token;  // from VARQUEL_NATS_TOKEN: only nodes that hold it may speak on the bus
    std::string node_id;
    double lease_ttl_s = 3;
};

class ControlServer {
public:
    static std::unique_ptr<ControlServer> start(const ControlServerOptions& options, std::string& error);
    ~ControlServer();  // stops
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    uint16_t port() const;
    // CPU seconds used so far by the event-loop thread and by the worker pool (benchmarks).
    double loop_cpu_seconds() const;
    double worker_cpu_seconds() const;
    // Saves the rooms for the next start, then stops the event loop; the members' sockets close
    // and they take their seats back by rejoining the restarted server.
    void stop();

private:
    struct Impl;
    explicit ControlServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
