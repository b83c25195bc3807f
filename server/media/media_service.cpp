// The media service of varquel-server: the relay on ServerOptions' bind address and media port,
// checking access tokens with the LiveKit key pair of the options, with the event-loop threads
// and write coalescing window of ServerOptions::media.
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
    bool media_load(int64_t& rooms, int64_t& participants) const override {
        MediaRelayStats s = relay.stats();
        rooms = s.rooms;
        participants = s.participants;
        return true;
    }
    MediaRelay relay;
};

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
    if (options.media.threads) o.threads = static_cast<int>(*options.media.threads);
    if (options.media.udp_port) o.udp_port = static_cast<uint16_t>(*options.media.udp_port);
    if (options.media.flush_ms) o.flush_window_ms = *options.media.flush_ms;
    auto service = std::make_unique<MediaService>();
    Error e = service->relay.start(o);
    if (e != Error::OK) {
        error = std::string("cannot listen: ") + error_text(e);
        return nullptr;
    }
    return service;
}

}  // namespace vq::server
