/*
 * Joins a room directly: mints a token, builds a transport from a JSON config, attaches it to the
 * media link and joins, reporting each outcome on the status line. The media link borrows the
 * transport owned here, and update() must run for the transport to progress.
 */
#include "app/dev_connection.h"

#include "app/media_link.h"
#include "app/status_line.h"
#include "platform/core/files.h"
#include "platform/core/text.h"
#include "transport/dev_livekit_token.h"
#include "transport/session_transport.h"

namespace vq {

DevConnection::DevConnection(StatusLine& status, MediaLink& media, TransportFactory factory)
    : _status(status), _media(media), _factory(std::move(factory)) {}

DevConnection::~DevConnection() {
    // Runs before the members are destroyed, so the media link lets go of the transport while it
    // still exists. A link that has since moved to another transport is left alone.
    if (_media.transport() == _transport.get()) _media.attach(nullptr);
}

void DevConnection::connect(std::string url, std::string room, std::string identity, bool mute) {
    Json dev_env = DevLiveKitToken::load_env(path_join(resource_dir(), ".env.dev"));
    std::string token = DevLiveKitToken::mint(json_string(dev_env, "LIVEKIT_API_KEY"),
                                              json_string(dev_env, "LIVEKIT_API_SECRET"), identity,
                                              DevLiveKitToken::room_grants(room));
    if (token.empty()) {
        _status.set("FAILED to mint token — check .env.dev (desktop-only)");
        return;
    }
    // The same config serves twice: the factory picks and builds a transport from it, then join()
    // receives it.
    Json config{
        {"type", "livekit"}, {"url", url}, {"token", token}, {"self_id", identity}, {"publish", true}};
    _transport = _factory(config);
    if (!_transport) {
        _status.set("join() failed: unavailable");
        return;
    }
    _media.attach(_transport.get());
    Error e = _transport->join(config);
    if (e != Error::OK) {
        _status.set(strf("join() failed: %s", error_text(e)));
        return;
    }
    if (mute) _transport->set_mic_enabled(false);
    // An OK from join() means the attempt has started, hence "connecting" and not "connected".
    _status.set(strf("connecting to %s room=%s as %s ...", url.c_str(), room.c_str(), identity.c_str()));
}

void DevConnection::update(double dt) {
    if (_transport) _transport->update(dt);
}

}  // namespace vq
