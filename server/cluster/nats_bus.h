// Messages between control-plane nodes and media relays over a NATS cluster: JSON bodies on
// subjects, delivered at most once (core NATS), each handed to the owner's event loop through
// `post`. The client library reconnects and resubscribes by itself; since messages sent meanwhile
// are lost, the owner resyncs from the database when on_reconnected fires.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json.h"

namespace vq::server {

// Reads --nats: a comma list of nats://HOST:PORT. False with `error` on a malformed entry.
bool parse_nats_servers(const std::string& text, std::vector<std::string>& out, std::string& error);

class NatsBus {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Handler = std::function<void(const std::string& subject, const Json& body)>;

    // Connects to the first reachable of `servers` (tried in the given order). `name` shows in
    // the servers' connection lists; `token`, when given, is the servers' authorization token
    // (never logged). nullptr with `error` when none answers or lets us in.
    static std::unique_ptr<NatsBus> connect(const std::vector<std::string>& servers, const std::string& name,
                                            Post post, std::string& error, const std::string& token = "");
    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    Error publish(const std::string& subject, const Json& body);
    // `subject` may hold NATS wildcards ("room.*.events"). Bodies that are not JSON objects are dropped.
    Error subscribe(const std::string& subject, Handler handler);
    // Called on the owner's loop each time the link is back after a loss.
    void on_reconnected(std::function<void()> fn);
    bool connected() const;
    // The URL of the server the link is on now ("" while it is down).
    std::string server() const;

private:
    struct Impl;
    explicit NatsBus(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> _impl;
};

}  // namespace vq::server
