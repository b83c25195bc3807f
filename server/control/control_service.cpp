// varquel-server's control-plane service: the ServerOptions and the control flags of `extra`
// become a ControlServer.
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/media_wire.h"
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

std::string extra(const ServerOptions& o, const char* key, const std::string& fallback = "") {
    auto it = o.extra.find(key);
    return it == o.extra.end() ? fallback : it->second;
}

bool extra_number(const ServerOptions& o, const char* key, double lo, double& out, std::string& error) {
    std::string v = extra(o, key);
    if (v.empty()) return true;
    double d;
    if (!parse_double(v, d) || d < lo) {
        error = strf("bad value for --%s: %s", key, v.c_str());
        return false;
    }
    out = d;
    return true;
}

}  // namespace

// Control flags: --session-ttl=S --refresh-ttl=S --auth-burst=N --auth-rate=PER_S --max-body-bytes=N
// --socket-idle=S --public-url=URL (start of mailed links) --smtp-url=URL --smtp-user=NAME
// --mail-from=ADDR; the SMTP password comes from VARQUEL_SMTP_PASSWORD only, so that it never shows
// in a process list.
std::unique_ptr<Service> start_control_service(const ServerOptions& options, std::string& error) {
    ControlServerOptions c;
    c.data_dir = options.data_dir;
    c.bind_address = options.bind_address;
    c.port = static_cast<uint16_t>(options.control_port < 0 ? 0 : options.control_port);
    c.server_key = options.server_key;
    c.livekit_key = options.livekit_key;
    c.livekit_secret = options.livekit_secret;
    c.media_url = options.media_url.empty()
                      ? strf("ws://%s:%u", options.bind_address.c_str(), media_wire::DEFAULT_MEDIA_PORT)
                      : options.media_url;
    c.public_url = extra(options, "public-url");
    double session_ttl = static_cast<double>(c.session_ttl_s),
           refresh_ttl = static_cast<double>(c.refresh_ttl_s);
    double body = static_cast<double>(c.max_body_bytes);
    if (!extra_number(options, "session-ttl", 1, session_ttl, error) ||
        !extra_number(options, "refresh-ttl", 1, refresh_ttl, error) ||
        !extra_number(options, "auth-burst", 1, c.auth_burst, error) ||
        !extra_number(options, "auth-rate", 0, c.auth_per_s, error) ||
        !extra_number(options, "max-body-bytes", 1024, body, error) ||
        !extra_number(options, "socket-idle", 0, c.socket_idle_s, error))
        return nullptr;
    c.session_ttl_s = static_cast<int64_t>(session_ttl);
    c.refresh_ttl_s = static_cast<int64_t>(refresh_ttl);
    c.max_body_bytes = static_cast<size_t>(body);
    c.mail.smtp_url = extra(options, "smtp-url");
    c.mail.smtp_user = extra(options, "smtp-user");
    c.mail.from = extra(options, "mail-from", c.mail.from);
    if (const char* pw = std::getenv("VARQUEL_SMTP_PASSWORD")) c.mail.smtp_password = pw;
    if (options.extra.count("smtp-password"))
        log_warning("ControlService", "--smtp-password is ignored: set VARQUEL_SMTP_PASSWORD instead");
    auto server = ControlServer::start(c, error);
    if (!server) return nullptr;
    return std::make_unique<ControlService>(std::move(server));
}

}  // namespace vq::server
