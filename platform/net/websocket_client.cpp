// The one Beast translation unit of the client side. Each client runs its own io_context, which
// poll() advances without blocking; handlers only queue events, which poll() raises afterwards so
// that a handler may close or destroy the client.
#include <utility>

#include "platform/net/websocket_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <variant>

#include "platform/core/task.h"
#include "platform/core/text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace vq {

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct ParsedUrl {
    bool tls = false;
    std::string host, port, target;
};

bool parse_ws_url(const std::string& url, ParsedUrl& out) {
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        out.tls = true;
        rest = url.substr(6);
    } else {
        return false;
    }
    size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
    if (authority.empty()) return false;
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            out.port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    }
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    int64_t p;
    if (out.host.empty() || !parse_int(out.port, p) || p <= 0 || p > 65535) return false;
    return true;
}

// A close frame carries at most 123 bytes of reason; cut longer ones at a character boundary.
std::string fit_close_reason(const std::string& reason) {
    if (reason.size() <= 123) return reason;
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

}  // namespace

struct WebSocketClient::Impl {
    struct Event {
        enum Kind { CONNECTED, MESSAGE, CLOSED } kind;
        std::string data;
        bool binary = false;
        int code = 0;
    };

    asio::io_context ioc{1};
    // Made for the first wss:// connection only: loading the system's certificates costs tens of
    // milliseconds of the main thread, which a plain ws:// client should not pay on every connect.
    std::unique_ptr<ssl::context> tls_ctx;
    tcp::resolver resolver{ioc};
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    std::unique_ptr<asio::steady_timer> deadline;
    State state = State::CLOSED;
    uint64_t gen = 0;
    std::deque<std::pair<std::string, bool>> queue;
    size_t queued_bytes = 0;
    bool writing = false;
    int receive_buffer_bytes = 0;
    bool close_requested = false;
    int close_code = 1000;
    std::string close_reason;
    beast::flat_buffer buffer;
    std::vector<Event> events;
    LifetimeGuard life;  // a handler of an event may destroy the client while poll() raises events

    ssl::context& tls_context() {
        if (!tls_ctx) {
            tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            beast::error_code ec;
            tls_ctx->set_default_verify_paths(ec);
            tls_ctx->set_verify_mode(ssl::verify_peer);
        }
        return *tls_ctx;
    }

    template <typename F>
    void with_ws(F&& f) {
        if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
        if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws)) return f(**t);
    }

    tcp::socket* raw_socket() {
        tcp::socket* s = nullptr;
        with_ws([&](auto& w) { s = &beast::get_lowest_layer(w).socket(); });
        return s;
    }

    void fail(uint64_t g, int code, const std::string& reason) {
        if (g != gen || state == State::CLOSED) return;
        state = State::CLOSED;
        ++gen;
        if (deadline) deadline->cancel();
        if (auto* s = raw_socket()) {
            beast::error_code ec;
            s->close(ec);
        }
        queue.clear();
        queued_bytes = 0;
        writing = false;
        events.push_back({Event::CLOSED, reason, false, code});
    }

    void start(const ParsedUrl& u, const HttpHeaders& headers, double timeout_s) {
        uint64_t g = ++gen;
        state = State::CONNECTING;
        close_requested = false;
        buffer.clear();
        if (u.tls)
            ws = std::make_unique<TlsWs>(ioc, tls_context());
        else
            ws = std::make_unique<PlainWs>(ioc);
        deadline = std::make_unique<asio::steady_timer>(ioc);
        deadline->expires_after(std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000)));
        deadline->async_wait([this, g](beast::error_code ec) {
            if (!ec && state == State::CONNECTING) fail(g, 1006, "connection timed out");
        });
        resolver.async_resolve(
            u.host, u.port, [this, g, u, headers](beast::error_code ec, tcp::resolver::results_type results) {
                if (g != gen) return;
                if (ec) return fail(g, 1006, "cannot resolve " + u.host + ": " + ec.message());
                with_ws([&](auto& w) {
                    beast::get_lowest_layer(w).async_connect(
                        results, [this, g, u, headers, &w](beast::error_code ec, const tcp::endpoint&) {
                            if (g != gen) return;
                            if (ec) return fail(g, 1006, "cannot connect: " + ec.message());
                            beast::error_code ignore;
                            beast::get_lowest_layer(w).socket().set_option(tcp::no_delay(true), ignore);
                            if (receive_buffer_bytes > 0)
                                beast::get_lowest_layer(w).socket().set_option(
                                    asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignore);
                            after_connect(g, w, u, headers);
                        });
                });
            });
    }

    void after_connect(uint64_t g, PlainWs& w, const ParsedUrl& u, const HttpHeaders& headers) {
        handshake(g, w, u, headers);
    }

    void after_connect(uint64_t g, TlsWs& w, const ParsedUrl& u, const HttpHeaders& headers) {
        if (!SSL_set_tlsext_host_name(w.next_layer().native_handle(), u.host.c_str()))
            return fail(g, 1006, "TLS: cannot set the server name");
        w.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
        w.next_layer().async_handshake(ssl::stream_base::client,
                                       [this, g, u, headers, &w](beast::error_code ec) {
                                           if (g != gen) return;
                                           if (ec)
                                               return fail(g, 1006, "TLS handshake failed: " + ec.message());
                                           handshake(g, w, u, headers);
                                       });
    }

    template <typename W>
    void handshake(uint64_t g, W& w, const ParsedUrl& u, const HttpHeaders& headers) {
        beast::get_lowest_layer(w).expires_never();
        websocket::stream_base::timeout t =
            websocket::stream_base::timeout::suggested(beast::role_type::client);
        t.handshake_timeout = std::chrono::seconds(15);
        w.set_option(t);
        w.auto_fragment(false);
        w.read_message_max(64 << 20);
        w.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.set(http::field::user_agent, "varquel");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        auto response = std::make_shared<websocket::response_type>();
        std::string host = u.host;
        if (!((u.tls && u.port == "443") || (!u.tls && u.port == "80"))) host += ":" + u.port;
        w.async_handshake(*response, host, u.target, [this, g, response, &w](beast::error_code ec) {
            if (g != gen) return;
            if (ec) {
                std::string reason = "WebSocket handshake failed: " + ec.message();
                if (response->result_int() != 0 && response->result_int() != 101)
                    reason = strf("HTTP %u: %s", response->result_int(), response->body().c_str());
                return fail(g, 1006, reason);
            }
            state = State::OPEN;
            if (deadline) deadline->cancel();
            events.push_back({Event::CONNECTED});
            read_next(g, w);
            if (close_requested && queue.empty())
                start_close(g, w);
            else
                write_next(g, w);
        });
    }

    template <typename W>
    void read_next(uint64_t g, W& w) {
        w.async_read(buffer, [this, g, &w](beast::error_code ec, size_t) {
            if (g != gen) return;
            if (ec) {
                if (ec == websocket::error::closed) {
                    auto r = w.reason();
                    return fail(g, r.code == 0 ? 1005 : r.code, std::string(r.reason.c_str()));
                }
                // Our own closing handshake cancels the read; its completion reports the close.
                if (ec == asio::error::operation_aborted && state == State::CLOSING) return;
                return fail(g, 1006, ec.message());
            }
            events.push_back({Event::MESSAGE, beast::buffers_to_string(buffer.data()), w.got_binary()});
            buffer.consume(buffer.size());
            read_next(g, w);
        });
    }

    void kick_writer() {
        if (state != State::OPEN && state != State::CLOSING) return;
        if (writing) return;
        uint64_t g = gen;
        with_ws([&](auto& w) { write_next(g, w); });
    }

    template <typename W>
    void write_next(uint64_t g, W& w) {
        if (queue.empty()) {
            writing = false;
            if (close_requested) start_close(g, w);
            return;
        }
        writing = true;
        w.binary(queue.front().second);
        w.async_write(asio::buffer(queue.front().first), [this, g, &w](beast::error_code ec, size_t) {
            if (g != gen) return;
            queued_bytes -= queue.front().first.size();
            queue.pop_front();
            if (ec) {
                // The read side reports the loss, with the peer's close frame when one came.
                writing = false;
                return;
            }
            write_next(g, w);
        });
    }

    template <typename W>
    void start_close(uint64_t g, W& w) {
        if (state != State::OPEN) return;
        state = State::CLOSING;
        w.async_close(websocket::close_reason(static_cast<websocket::close_code>(close_code), close_reason),
                      [this, g, &w](beast::error_code ec) {
                          if (ec) return fail(g, 1006, ec.message());
                          auto r = w.reason();
                          fail(g, r.code == 0 ? close_code : r.code,
                               r.code == 0 ? close_reason : std::string(r.reason.c_str()));
                      });
    }

    Error enqueue(std::string data, bool binary) {
        if (state != State::OPEN && state != State::CONNECTING) return Error::UNAVAILABLE;
        if (close_requested) return Error::UNAVAILABLE;
        queued_bytes += data.size();
        queue.emplace_back(std::move(data), binary);
        if (state == State::OPEN) kick_writer();
        return Error::OK;
    }
};

WebSocketClient::WebSocketClient() : _impl(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() {
    ++_impl->gen;
    if (auto* s = _impl->raw_socket()) {
        beast::error_code ec;
        s->close(ec);
    }
    _impl->resolver.cancel();
}

Error WebSocketClient::connect(const std::string& url, const HttpHeaders& headers, double timeout_s) {
    ParsedUrl u;
    if (!parse_ws_url(url, u)) return Error::INVALID_PARAMETER;
    if (_impl->state != State::CLOSED) return Error::BUSY;
    _impl->queue.clear();
    _impl->queued_bytes = 0;
    _impl->writing = false;
    _impl->start(u, headers, timeout_s);
    return Error::OK;
}

void WebSocketClient::poll() {
    if (_impl->ioc.stopped()) _impl->ioc.restart();
    _impl->ioc.poll();
    if (_impl->events.empty()) return;
    std::vector<Impl::Event> events;
    events.swap(_impl->events);
    std::weak_ptr<void> alive = _impl->life.token();
    for (auto& e : events) {
        switch (e.kind) {
            case Impl::Event::CONNECTED:
                connected.emit();
                break;
            case Impl::Event::MESSAGE:
                message_received.emit(e.data, e.binary);
                break;
            case Impl::Event::CLOSED:
                closed.emit(e.code, e.data);
                break;
        }
        if (alive.expired()) return;
    }
}

Error WebSocketClient::send_text(std::string text) {
    return _impl->enqueue(std::move(text), false);
}

Error WebSocketClient::send_binary(std::string bytes) {
    return _impl->enqueue(std::move(bytes), true);
}

void WebSocketClient::close(int code, const std::string& reason) {
    Impl& m = *_impl;
    if (m.state == State::CLOSED || m.close_requested) return;
    if (m.state == State::CONNECTING)
        return m.fail(m.gen, code, reason.empty() ? "closed before open" : reason);
    m.close_requested = true;
    m.close_code = code;
    m.close_reason = fit_close_reason(reason);
    if (!m.writing) {
        uint64_t g = m.gen;
        m.with_ws([&](auto& w) { m.start_close(g, w); });
    }
}

void WebSocketClient::abort() {
    _impl->fail(_impl->gen, 1006, "aborted");
}

void WebSocketClient::set_receive_buffer_bytes(int bytes) {
    _impl->receive_buffer_bytes = bytes;
}

WebSocketClient::State WebSocketClient::state() const {
    return _impl->state;
}

size_t WebSocketClient::buffered_amount() const {
    return _impl->queued_bytes;
}

}  // namespace vq
