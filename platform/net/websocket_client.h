// WebSocket client (ws:// and wss://) for the main thread. connect() starts the handshake; poll()
// (once per frame) runs the socket and raises the events on the calling thread. Sends are queued
// and never block. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/core/signal.h"
#include "platform/net/http_client.h"

namespace vq {

class WebSocketClient {
public:
    enum class State { CLOSED, CONNECTING, OPEN, CLOSING };

    WebSocketClient();
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts connecting; `connected` or `closed` follows from poll(). INVALID_PARAMETER for a bad URL.
    Error connect(const std::string& url, const HttpHeaders& headers = {}, double timeout_s = 15.0);
    void poll();
    Error send_text(std::string text);
    Error send_binary(std::string bytes);
    // Starts the closing handshake; `closed` follows.
    void close(int code = 1000, const std::string& reason = "");
    // Drops the connection at once without a closing handshake (tests: a socket killed).
    void abort();

    // Kernel receive buffer of the next connections (0: the system's self-tuning default); a small
    // one makes a reader that stops polling push back on its sender quickly (tests).
    void set_receive_buffer_bytes(int bytes);

    State state() const;
    size_t buffered_amount() const;  // bytes queued but not yet written

    Signal<> connected;
    Signal<const std::string& /*data*/, bool /*binary*/> message_received;
    // Raised once per connection that was attempted: code 1006 for an abnormal loss or a failed
    // handshake (then `reason` says why).
    Signal<int /*code*/, const std::string& /*reason*/> closed;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
