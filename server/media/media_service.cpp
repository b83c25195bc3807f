// The media service of varquel-server: the relay on ServerOptions' bind address and media port,
// checking access tokens with the LiveKit key pair of the options. Its flags: --media-threads=N
// (event-loop threads, 0: one per core) and --media-flush-ms=MS (write coalescing window, 0-2).
#include "platform/core/error.h"
#include "platform/core/text.h"
#include "server/media/media_relay.h"
#include "server/service.h"

namespace vq::server {

namespace {

class MediaService : public Service {
public:
    uint16_t port() const override { return relay.port(); }
    void stop() override { relay.stop(); }
    MediaRelay relay;
};

// An absent flag leaves `out` as it is.
bool extra_number(const ServerOptions& o, const char* key, double lo, double hi, double& out,
                  std::string& error) {
    auto it = o.extra.find(key);
    if (it == o.extra.end() || it->second.empty()) return true;
    double d;
    if (!parse_double(it->second, d) || !(d >= lo && d <= hi)) {
        error = strf("bad value for --%s: %s (%g to %g)", key, it->second.c_str(), lo, hi);
        return false;
    }
    out = d;
    return true;
}

}  // namespace

std::unique_ptr<Service> start_media_service(const ServerOptions& options, std::string& error) {
    if (options.livekit_key.empty() || options.livekit_secret.empty()) {
        error = "no access-token key pair (LIVEKIT_API_KEY / LIVEKIT_API_SECRET)";
        return nullptr;
    }
    if (options.media_port < 0 || options.media_port > 65535) {
        error = "bad media port";
        return nullptr;
    }
    MediaRelayOptions o;
    o.bind_address = options.bind_address;
    o.port = static_cast<uint16_t>(options.media_port);
    o.api_key = options.livekit_key;
    o.api_secret = options.livekit_secret;
    double threads = o.threads;
    if (!extra_number(options, "media-threads", 0, MAX_THREADS, threads, error) ||
        !extra_number(options, "media-flush-ms", 0, MAX_FLUSH_WINDOW_MS, o.flush_window_ms, error))
        return nullptr;
    if (threads != static_cast<double>(static_cast<int>(threads))) {
        error = strf("bad value for --media-threads: %g (a whole number)", threads);
        return nullptr;
    }
    o.threads = static_cast<int>(threads);
    auto service = std::make_unique<MediaService>();
    Error e = service->relay.start(o);
    if (e != Error::OK) {
        error = std::string("cannot listen: ") + error_text(e);
        return nullptr;
    }
    return service;
}

}  // namespace vq::server
