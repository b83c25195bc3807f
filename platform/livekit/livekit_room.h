// The LiveKit client plug-in stand-in: one room connection to the media relay over our own
// WebSocket protocol (docs/media-relay.md). There is no engine to drive it, so the owner calls
// poll() once per frame; set_auto_poll(true) only records that the room is meant to be polled every
// frame, and poll() then does all the work: socket I/O, sending the published microphone, and
// raising every event below, always on the calling (main) thread. Reconnects by itself after a lost
// connection when auto_reconnect is on; a relay that goes quiet is pinged, reported as stalled and,
// when it stays silent, taken as lost. Owned by its creator (the LiveKit transport). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/core/signal.h"
#include "platform/livekit/livekit_participant.h"
#include "platform/livekit/livekit_track.h"
#include "platform/net/link_watch.h"

namespace vq {

// The plug-in is compiled in, so its classes always exist.
bool livekit_plugin_available();

struct LiveKitConnectOptions {
    bool auto_subscribe = true;
    bool auto_reconnect = true;
    double connect_timeout = 15.0;   // seconds for the first connection
    int reconnect_attempts = 5;      // then `disconnected`
    double reconnect_delay_s = 0.5;  // doubled after each failed attempt, at most 5 s
    LinkWatch::Times keepalive;      // how long a quiet relay waits to be pinged, reported, given up
    bool udp = true;                 // lossy frames over UDP where the relay offers it
};

class LiveKitRoom {
public:
    static constexpr int STATE_DISCONNECTED = 0;
    static constexpr int STATE_CONNECTING = 1;
    static constexpr int STATE_CONNECTED = 2;
    static constexpr int STATE_RECONNECTING = 3;
    static constexpr int DATA_RELIABLE = 0;
    static constexpr int DATA_LOSSY = 1;

    using ConnectOptions = LiveKitConnectOptions;

    using RemotePtr = std::shared_ptr<LiveKitRemoteParticipant>;
    using TrackPtr = std::shared_ptr<LiveKitTrack>;
    using PublicationPtr = std::shared_ptr<LiveKitTrackPublication>;

    static std::shared_ptr<LiveKitRoom> create() { return std::make_shared<LiveKitRoom>(); }
    LiveKitRoom();
    ~LiveKitRoom();
    LiveKitRoom(const LiveKitRoom&) = delete;
    LiveKitRoom& operator=(const LiveKitRoom&) = delete;

    void set_auto_poll(bool enabled) { _auto_poll = enabled; }
    bool get_auto_poll() const { return _auto_poll; }
    // Once per frame: runs the connection and raises the events.
    void poll();

    // url: ws:// or wss:// address of the relay (a "?room=" query asks for that room and must match
    // the token). True when the attempt started; the outcome arrives as connected or connection_failed.
    bool connect_to_room(const std::string& url, const std::string& token,
                         const ConnectOptions& options = {});
    // Leaves the room; raises `disconnected` now if the room was connected or connecting.
    void disconnect_from_room();

    std::shared_ptr<LiveKitLocalParticipant> get_local_participant() const;
    std::map<std::string, RemotePtr> get_remote_participants() const;
    int get_connection_state() const;
    const std::string& get_name() const;  // the room's name once joined
    // Why the last connection ended or failed ("" while none did).
    const std::string& get_last_error() const;
    // Lossy frames travel over UDP now (false: over the WebSocket).
    bool is_media_over_udp() const;

    Signal<> connected;
    Signal<> disconnected;
    Signal<const std::string& /*error*/> connection_failed;
    Signal<> reconnecting;
    Signal<> reconnected;
    // True when nothing has come from the relay for a few seconds, false when it is heard again
    // (or the room is back after a reconnection).
    Signal<bool /*stalled*/> link_stalled;
    Signal<const RemotePtr&> participant_connected;
    Signal<const RemotePtr&> participant_disconnected;
    Signal<const TrackPtr&, const PublicationPtr&, const RemotePtr&> track_subscribed;
    Signal<const TrackPtr&, const PublicationPtr&, const RemotePtr&> track_unsubscribed;
    // bytes, the sender (nullptr when not a known participant), DATA_RELIABLE or DATA_LOSSY, topic.
    Signal<const std::string&, const RemotePtr&, int, const std::string&> data_received;

    struct Impl;  // internal; named here so the participants of the room can reach it

private:
    std::unique_ptr<Impl> _impl;
    bool _auto_poll = false;
};

}  // namespace vq
