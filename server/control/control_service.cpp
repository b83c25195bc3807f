// varquel-server's control-plane service: the ServerOptions and their control settings become a
// ControlServer.
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/media_wire.h"
#include "server/cluster/nats_bus.h"
#include "server/control/control_server.h"
#include "server/service.h"

namespace vq::server {

namespace {

class ControlService final : public Service {
public:
    explicit ControlService(std::unique_ptr<ControlServer> server) : _server(std::move(server)) {}
    uint16_t port() const override { return _server->port(); }
    void stop() override { _server->stop(); }

private:
    std::unique_ptr<ControlServer> _server;
};

}  // namespace

// The SMTP password comes from VARQUEL_SMTP_PASSWORD only, so that it never shows in a process list.
std::unique_ptr<Service> start_control_service(const ServerOptions& options, std::string& error) {
    ControlServerOptions c;
    c.data_dir = options.data_dir;
    c.bind_address = options.bind_address;
    c.port = static_cast<uint16_t>(options.control_port < 0 ? 0 : options.control_port);
    c.server_key = options.server_key;
    c.livekit_key = options.livekit_key;
    c.livekit_secret = options.livekit_secret;
    c.media_url = options.media_url;
    c.nats_servers = options.nats_servers;
    Json urls = Json::array();
    for (const std::string& url : split(options.control.ice_servers, ','))
        if (!trim(url).empty()) urls.push_back(trim(url));
    if (!urls.empty()) c.ice_servers = Json::array({Json{{"urls", urls}}});
    const ServerOptions::Widget& flags = options.control;
    c.public_url = flags.public_url;
    c.store = flags.store;
    c.avatar_catalog = options.avatar_catalog;
    c.web_files = options.web_files;
    if (flags.session_ttl_s) c.session_ttl_s = static_cast<int64_t>(*flags.session_ttl_s);
    if (flags.refresh_ttl_s) c.refresh_ttl_s = static_cast<int64_t>(*flags.refresh_ttl_s);
    if (flags.auth_burst) c.auth_burst = *flags.auth_burst;
    if (flags.auth_per_s) c.auth_per_s = *flags.auth_per_s;
    if (flags.max_body_bytes) c.max_body_bytes = static_cast<size_t>(*flags.max_body_bytes);
    if (flags.socket_idle_s) c.socket_idle_s = *flags.socket_idle_s;
    c.avatars.vet.program = flags.vet_program;
    if (flags.vet_time_s) c.avatars.vet.time_s = *flags.vet_time_s;
    if (flags.vet_memory_mb) c.avatars.vet.memory_bytes = static_cast<size_t>(*flags.vet_memory_mb) << 20;
    if (flags.upload_ticket_ttl_s) c.avatars.ticket_ttl_s = static_cast<int64_t>(*flags.upload_ticket_ttl_s);
    if (flags.avatar_page_size) c.avatars.page_size = static_cast<size_t>(*flags.avatar_page_size);
    c.mail.smtp_url = flags.smtp_url;
    c.mail.smtp_user = flags.smtp_user;
    if (!flags.mail_from.empty()) c.mail.from = flags.mail_from;
    if (const char* pw = std::getenv("VARQUEL_SMTP_PASSWORD")) c.mail.smtp_password = pw;
    if (flags.smtp_password_flag)
        log_warning("ControlService", "--smtp-password is ignored: set VARQUEL_SMTP_PASSWORD instead");
    // Like the SMTP password, never a flag, so that it does not show in a process list; the relay
    // directory's link needs it as much as the nodes' own.
    if (const char* token = std::getenv("VARQUEL_NATS_TOKEN")) c.nats_token = token;
    // On a shared store the nodes share their rooms over NATS; alone on SQLite the node only
    // hears the relays there.
    if (!flags.nats.empty() && !flags.store.empty()) {
        if (!parse_nats_servers(flags.nats, c.cluster_servers, error)) return nullptr;
        c.node_id = flags.node_id;
    } else if (!flags.nats.empty()) {
        log_info(
            "[control] --nats without --store: the relays there are used, and this node runs its rooms "
            "alone");
    }
    auto server = ControlServer::start(c, error);
    if (!server) return nullptr;
    return std::make_unique<ControlService>(std::move(server));
}

}  // namespace vq::server
