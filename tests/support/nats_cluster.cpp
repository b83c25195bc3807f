/*
 * Starts three nats-server processes as one cluster and hands out their client URLs. All ports are
 * picked before the first launch, because each server's route list names the route ports of the
 * other two. Ports, hosts, launchers and nodes are matched by index, and a server with a launcher
 * is run through that command instead of directly.
 */
#include "tests/support/nats_cluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/text.h"

namespace vq::testing {

namespace {

const char* const NATS_SERVER = "/usr/sbin/nats-server";

// A loopback port nobody holds right now.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    // The port in the address is still zero, so bind lets the kernel pick one and getsockname
    // writes it back. If either fails, the result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

bool NatsCluster::start(std::string& why_not) {
    if (::access(NATS_SERVER, X_OK) != 0) {
        why_not = "no nats-server (scripts/setup.sh installs it)";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        client_ports.push_back(free_port());
        route_ports.push_back(free_port());
    }
    // Fills only the missing entries, so hosts set before start() keep their addresses.
    hosts.resize(3, "127.0.0.1");
    launchers.resize(3);
    for (int i = 0; i < 3; ++i) {
        // Server 1, for example, gets the routes of servers 0 and 2, joined by a comma.
        std::string routes;
        for (int j = 0; j < 3; ++j)
            if (j != i)
                routes += strf("%snats://%s:%d", routes.empty() ? "" : ",", hosts[j].c_str(), route_ports[j]);
        std::vector<std::string> args = {"-a",
                                         hosts[i],
                                         "-p",
                                         std::to_string(client_ports[i]),
                                         "--cluster_name",
                                         "vq",
                                         "--cluster",
                                         strf("nats://%s:%d", hosts[i].c_str(), route_ports[i]),
                                         "--routes",
                                         routes};
        std::string program = NATS_SERVER;
        if (!launchers[i].empty()) {
            // The server's path goes in front of its arguments, then the launcher's tail in front
            // of that. A launcher {ip, netns, exec, h} thus runs ip with netns exec h
            // /usr/sbin/nats-server -a and so on.
            args.insert(args.begin(), program);
            args.insert(args.begin(), launchers[i].begin() + 1, launchers[i].end());
            program = launchers[i].front();
        }
        auto node = std::make_unique<ChildProcess>();
        if (!token.empty()) args.insert(args.end(), {"--auth", token});
        if (!node->start(program, args, {}, strf("%s/node%d.log", dir.path.c_str(), i))) {
            why_not = "nats-server did not start";
            return false;
        }
        nodes.push_back(std::move(node));
    }
    return true;
}

std::string NatsCluster::url(int i) const {
    return strf("nats://%s:%d", hosts.empty() ? "127.0.0.1" : hosts[i].c_str(), client_ports[i]);
}

std::string NatsCluster::urls() const {
    std::string out;
    for (int i = 0; i < static_cast<int>(client_ports.size()); ++i) out += (i ? "," : "") + url(i);
    return out;
}

}  // namespace vq::testing
