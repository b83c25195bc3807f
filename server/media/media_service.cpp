// Placeholder until the relay lands.
#include "server/service.h"

namespace vq::server {
std::unique_ptr<Service> start_media_service(const ServerOptions&, std::string& error) {
    error = "not built yet";
    return nullptr;
}
}  // namespace vq::server
