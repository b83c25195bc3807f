// Placeholder until the control plane lands.
#include "server/service.h"

namespace vq::server {
std::unique_ptr<Service> start_control_service(const ServerOptions&, std::string& error) {
    error = "not built yet";
    return nullptr;
}
}  // namespace vq::server
