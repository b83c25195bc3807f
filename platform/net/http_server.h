// HTTP and WebSocket server for the services of varquel-server. One server owns one Asio event
// loop on its own thread; every handler and WebSocket callback of that server runs on that one
// thread, so the service logic behind it needs no locks. post() runs work on that thread. An
// asynchronous handler may answer later, from any thread, through its HttpResponder: slow work
// then runs elsewhere while the loop serves other sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/net/http_request.h"

namespace vq {

// One accepted WebSocket. Sends are queued; a connection whose queue passes the limit set on
// the server is closed (so a reader that stops reading cannot grow the server's memory).
class WsSession {
public:
    virtual ~WsSession() = default;
    virtual uint64_t id() const = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    // Queues one message shared with other sockets (fan-out sends one buffer to many readers).
    virtual void send_shared(std::shared_ptr<const std::string> bytes, bool binary) = 0;
    virtual void close(int code = 1000, const std::string& reason = "") = 0;
    virtual size_t queued_bytes() const = 0;
    virtual const std::string& remote_address() const = 0;
};

// Answers one HTTP request, now or later, from any thread (an answer from another thread is posted
// to the server's loop). Only the first answer counts. Copying is cheap (no allocation).
class HttpResponder {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void respond(uint64_t request_seq, ServerResponse&& response) = 0;
    };

    HttpResponder() = default;
    HttpResponder(std::shared_ptr<Target> target, uint64_t request_seq)
        : _target(std::move(target)), _seq(request_seq) {}

    void operator()(ServerResponse response) const {
        if (_target) _target->respond(_seq, std::move(response));
    }
    explicit operator bool() const { return _target != nullptr; }

private:
    std::shared_ptr<Target> _target;
    uint64_t _seq = 0;
};

struct WsHandlers {
    std::function<void(const std::string& data, bool binary)> on_message;
    std::function<void(int code, const std::string& reason)> on_close;
};

// A request body handed over piece by piece as it arrives instead of held whole (uploads).
class BodySink {
public:
    virtual ~BodySink() = default;
    // false stops reading: the sink refuses the body (its plan's `done` answers).
    virtual bool write(const char* data, size_t size) = 0;
};

// How a streamed body ends.
enum class BodyEnd {
    COMPLETE,   // every byte reached the sink
    TOO_LARGE,  // it passed the plan's max_bytes
    REFUSED,    // the sink's write returned false
    LOST,       // the connection broke first; nothing can be answered
};

// What a stream acceptor decides from a request's head (its body is empty).
struct StreamPlan {
    std::shared_ptr<BodySink> sink;  // none: answer `refusal` at once, before any body is read
    ServerResponse refusal;
    size_t max_bytes = 0;
    // Called once on the loop thread when the body has ended; answers through the responder
    // (except after LOST). After TOO_LARGE or REFUSED the connection closes once answered.
    std::function<void(BodyEnd end, HttpResponder respond)> done;
};

class HttpServer {
public:
    using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;
    // The request is valid during the call only; the connection reads nothing more until the
    // responder answers. A handler that throws before answering answers 500.
    using AsyncHttpHandler = std::function<void(const ServerRequest&, HttpResponder)>;
    // Decides on an upgrade request: return handlers to accept, or fill `refusal` (status and body)
    // and return nullopt-like empty handlers (both callbacks empty) to refuse.
    using WsAcceptor =
        std::function<WsHandlers(const ServerRequest&, std::shared_ptr<WsSession>, ServerResponse& refusal)>;

    struct Options {
        std::string bind_address = "127.0.0.1";
        uint16_t port = 0;                      // 0 picks a free port
        size_t max_body_bytes = 1 << 20;        // larger bodies get 413
        size_t max_ws_message_bytes = 1 << 20;  // larger messages close the socket (1009)
        size_t max_ws_queue_bytes = 4 << 20;    // send queue limit per socket
        double idle_timeout_s = 0;              // 0: none
        int ws_send_buffer_bytes = 0;           // kernel send buffer of WebSockets; 0: system default
    };

    HttpServer();
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void set_http_handler(HttpHandler handler);
    // Takes the place of the plain handler.
    void set_async_http_handler(AsyncHttpHandler handler);
    // WebSocket upgrades on `path` go to the acceptor.
    void set_ws_acceptor(const std::string& path, WsAcceptor acceptor);
    // PUT requests whose path starts with `prefix` have their bodies streamed to the plan the
    // acceptor makes from their head, past max_body_bytes; an "Expect: 100-continue" is answered
    // only once the plan takes the body.
    using StreamAcceptor = std::function<StreamPlan(const ServerRequest& head)>;
    void set_stream_acceptor(const std::string& prefix, StreamAcceptor acceptor);

    // Binds and starts the event-loop thread. The bound port is port() afterwards.
    Error start(const Options& options);
    void stop();
    uint16_t port() const;
    // CPU seconds the event-loop thread has used so far (benchmarks).
    double thread_cpu_seconds() const;

    // Runs fn on the server's thread (timers and work from other threads).
    void post(std::function<void()> fn);
    // Runs fn on the server's thread every `seconds` until stop().
    void every(double seconds, std::function<void()> fn);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
