// The services of varquel-server and the options they share. main.cpp parses the flags, starts
// every service that is switched on, writes the bound ports, and stops them on SIGINT/SIGTERM.
// Each service runs its own event loop thread(s); start and stop are called from main's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/control_wire.h"
#include "platform/net/media_wire.h"

namespace vq::server {

class AvatarCatalog;
class WebFiles;

struct ServerOptions {
    std::string data_dir;                    // --data-dir; default: the per-user data dir + "/server"
    std::string bind_address = "127.0.0.1";  // --bind
    int media_port = media_wire::DEFAULT_MEDIA_PORT;  // --media-port=N (0: any free port), -1 with =off
    int control_port =
        control_wire::DEFAULT_CONTROL_PORT;  // --control-port=N (0: any free port), -1 with =off
    std::string ports_file;                  // --ports-file: the bound ports as JSON
    // LiveKit-format access-token key pair shared by the control plane (which mints) and the
    // relay (which checks): --livekit-key/--livekit-secret or LIVEKIT_API_KEY/LIVEKIT_API_SECRET.
    std::string livekit_key;
    std::string livekit_secret;
    // The control plane's server key: --server-key or VARQUEL_SERVER_KEY, default the clients'
    // build-time default.
    std::string server_key;
    // The media URL the control plane hands to clients: --media-url; default ws://<bind>:<media port>
    // while the relay runs, and none without it (every room is then a mesh room).
    std::string media_url;
    // --nats: the NATS servers of a cluster. A relay announces itself there (under media_url) and
    // the control plane gives each relay room the least loaded relay it hears of.
    std::vector<std::string> nats_servers;
    // The services' own settings, checked by main.cpp before anything starts; an absent number
    // leaves the service's default, an empty text means none.
    struct Widget {
        std::optional<double> session_ttl_s, refresh_ttl_s;  // --session-ttl, --refresh-ttl
        std::optional<double> auth_burst, auth_per_s;        // --auth-burst, --auth-rate
        std::optional<double> max_body_bytes;                // --max-body-bytes
        std::optional<double> socket_idle_s;                 // --socket-idle
        std::string public_url, smtp_url, smtp_user, mail_from;
        std::string store;       // --store: a PostgreSQL URL; empty: control.db in the data dir
        std::string avatar_dir;  // --avatar-dir: the folder of the public avatar catalogue
        // Avatar uploads: the checker program (--vet-program, default varquel-vet beside the
        // server), its limits (--vet-time seconds, --vet-memory-mb), the upload tickets' lifetime
        // (--upload-ticket-ttl seconds) and the length of a page of avatars (--avatar-page-size).
        std::string vet_program;
        std::optional<double> vet_time_s, vet_memory_mb, upload_ticket_ttl_s, avatar_page_size;
        std::string web_dir;              // --web-dir: the browser build's page and files
        std::string ice_servers;          // --ice-servers: STUN/TURN URLs for mesh rooms, comma-separated
        bool smtp_password_flag = false;  // --smtp-password was given (and is ignored)
        std::string nats;     // --nats: NATS servers of a cluster of nodes on one --store, comma-separated
        std::string node_id;  // --node-id: this node's name among them (default: random)
    } control;
    struct Media {
        std::optional<double> threads;   // --media-threads
        std::optional<double> flush_ms;  // --media-flush-ms
        std::optional<double> udp_port;  // --media-udp-port: the first loop's UDP port (0: free ports)
        std::optional<double> capacity;  // --relay-capacity: participants announced over --nats
    } media;
    // Opened from --avatar-dir by main.cpp before any service starts; served by the control plane.
    std::shared_ptr<const AvatarCatalog> avatar_catalog;
    std::shared_ptr<const WebFiles> web_files;  // from --web-dir, likewise
};

class Service {
public:
    virtual ~Service() = default;
    virtual uint16_t port() const = 0;
    virtual void stop() = 0;
    // The media relay's rooms and participants now; false for a service that is no relay. Any
    // one thread may ask, until stop().
    virtual bool media_load(int64_t& rooms, int64_t& participants) const {
        (void)rooms;
        (void)participants;
        return false;
    }
};

// Each returns nullptr and fills `error` when the service cannot start.
std::unique_ptr<Service> start_media_service(const ServerOptions& options, std::string& error);
std::unique_ptr<Service> start_control_service(const ServerOptions& options, std::string& error);

}  // namespace vq::server
