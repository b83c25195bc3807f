// A three-server NATS cluster on loopback ports chosen at run time, for tests and benchmarks;
// its servers are killed when the object goes. Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace vq::testing {

struct NatsCluster {
    TempFolder dir{"nats"};
    std::vector<int> client_ports, route_ports;
    std::vector<std::unique_ptr<ChildProcess>> nodes;
    // Where each server runs, when not all on loopback: its address and the command that runs it
    // there (NetBed::launcher). Set before start().
    std::vector<std::string> hosts;
    std::vector<std::vector<std::string>> launchers;
    std::string token;  // set before start(): clients must give it

    // False with `why_not` when nats-server is missing or does not start. The routes between the
    // servers form shortly after: wait for a message to cross before relying on them.
    bool start(std::string& why_not);
    std::string url(int i) const;
    // Every server's URL, comma-separated.
    std::string urls() const;
};

}  // namespace vq::testing
