// DevConnection: the developer path, a direct media connection without the control plane. It mints
// its own access token from .env.dev, makes and owns the transport, and hands it to the media link.
// Owned by the main scene; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/core/json.h"

namespace vq {

class MediaLink;
class SessionTransport;
class StatusLine;

class DevConnection {
public:
    using TransportFactory = std::function<std::unique_ptr<SessionTransport>(const Json& config)>;

    DevConnection(StatusLine& status, MediaLink& media, TransportFactory factory);
    ~DevConnection();

    // Joins `room` on the relay at `url` as `identity`; `mute` starts with the microphone off.
    void connect(std::string url, std::string room, std::string identity, bool mute);
    // Once per frame: drives the transport.
    void update(double dt);
    SessionTransport* transport() const { return _transport.get(); }

private:
    StatusLine& _status;
    MediaLink& _media;
    TransportFactory _factory;
    std::unique_ptr<SessionTransport> _transport;
};

}  // namespace vq
