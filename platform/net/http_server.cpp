// The one Beast translation unit of the server side: HTTP/1.1 sessions with keep-alive, WebSocket
// upgrades handed to acceptors, per-socket send queues with a byte cap, and the event-loop thread.
#include <utility>

#include "platform/net/http_server.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cctype>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_parse.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace vq {

namespace {

// A close frame carries at most 123 bytes of reason; cut longer ones at a character boundary.
std::string fit_close_reason(const std::string& reason) {
    if (reason.size() <= 123) return reason;
    // reason[123] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
    // would split a character, so n steps back to that character's lead byte. With a two-byte
    // character at 122 and 123, n becomes 122 and the whole character goes.
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

std::string error_body(int status, const std::string& message) {
    Json j = {{"error", message}, {"code", status}, {"message", message}};
    // The `replace` handler substitutes invalid UTF-8 in the message, where the default would
    // throw in the middle of building an error answer.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the connections of one server have in common. Each connection holds a shared_ptr to it, so
// it outlives the last of them. The handlers and options are read on the loop thread without a
// lock and must therefore be in place before start().
struct Shared {
    // Points into HttpServer::Impl, which owns the io_context.
    asio::io_context* ioc = nullptr;
    HttpServer::Options options;
    HttpServer::HttpHandler http_handler;
    HttpServer::AsyncHttpHandler async_http_handler;
    // Looked up by the exact decoded path, unlike the stream acceptors, which match by prefix.
    std::map<std::string, HttpServer::WsAcceptor> ws_acceptors;
    std::vector<std::pair<std::string, HttpServer::StreamAcceptor>> stream_acceptors;
    // Source of the WebSocket session ids; the first one handed out is 1.
    std::atomic<uint64_t> next_id{0};
    // Every open socket, so that stop() can drop them (loop thread only).
    std::unordered_map<uint64_t, std::function<void()>> live;
    // Key of the latest entry in `live`, counted separately from the session ids because plain
    // HTTP connections are entered too.
    uint64_t next_live = 0;
    // The closers capture a bare `this`, so each connection must erase its entry in its
    // destructor, using the id returned here.
    uint64_t track(std::function<void()> closer) {
        live.emplace(++next_live, std::move(closer));
        return next_live;
    }
};

// Fills `r` from a parsed request, reusing the strings of the previous request on the socket.
void fill_request(ServerRequest& r, http::request<http::string_body>& req, const std::string& remote) {
    r.method.assign(req.method_string().data(), req.method_string().size());
    r.target.assign(req.target().data(), req.target().size());
    // Parsed from r.target, which has its own copy of the text, into the path and query of the
    // same record.
    parse_target(r.target, r.path, r.query);
    r.headers.clear();
    for (const auto& f : req) {
        std::string name(f.name_string());
        // header() looks names up in lower case. A field that occurs twice keeps its later value.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[std::move(name)].assign(f.value().data(), f.value().size());
    }
    // Leaves `req` without its body but with its header fields, which WsConn::accept still needs
    // for an upgrade.
    r.body = std::move(req.body());
    if (r.remote_address != remote) r.remote_address = remote;
}

void fill_response(http::response<http::string_body>& res, ServerResponse&& sr, unsigned version,
                   bool keep_alive) {
    // The message object is reused for the whole connection, so the fields of the previous answer
    // have to go first.
    res.base().clear();
    res.result(static_cast<http::status>(sr.status));
    res.version(version);
    res.set(http::field::server, "varquel");
    if (!sr.content_type.empty()) res.set(http::field::content_type, sr.content_type);
    // set() replaces a field of the same name, so a handler can override the server and content
    // type fields, and of two equal names the last one stays.
    for (const auto& [name, value] : sr.headers) res.set(name, value);
    res.body() = std::move(sr.body);
    res.keep_alive(keep_alive);
    // Derives the Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
}

// Builds a separate message and copies the body. WsConn::refuse uses it, as that connection has no
// answer object to reuse.
http::response<http::string_body> make_response(const ServerResponse& sr, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(sr.status), version};
    res.set(http::field::server, "varquel");
    if (!sr.content_type.empty()) res.set(http::field::content_type, sr.content_type);
    for (const auto& [name, value] : sr.headers) res.set(name, value);
    res.body() = sr.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// A body type whose parser hands each piece to a BodySink as it arrives.
struct SinkBody {
    // start_stream() sets `sink` before the body is read. `refused` records that the sink itself
    // stopped the upload, which on_stream_end() could not tell from a lost connection by the error
    // alone.
    struct value_type {
        std::shared_ptr<BodySink> sink;
        bool refused = false;
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& v) : _v(v) {}
        // The announced length is not used here: the parser's body_limit, set from the plan,
        // bounds the upload.
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
                 ++it) {
                asio::const_buffer b = *it;
                // A false from the sink, or no sink at all, stops the parser with an error. The
                // pieces accepted before it are still counted in n.
                if (!_v.sink || !_v.sink->write(static_cast<const char*>(b.data()), b.size())) {
                    _v.refused = true;
                    ec = beast::errc::make_error_code(beast::errc::operation_canceled);
                    return n;
                }
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& _v;
    };
};

// One upgraded socket. Its pending operations each hold a shared_ptr to it, so it lives as long as
// something is under way and goes away once reads and writes have ended. Its state is touched on
// the loop thread only; the atomic `_queued` can be read from elsewhere.
class WsConn : public std::enable_shared_from_this<WsConn> {
public:
    WsConn(beast::tcp_stream&& stream, std::shared_ptr<Shared> shared)
        : _ws(std::move(stream)), _shared(std::move(shared)) {
        // Closing the socket makes the pending operations fail, and their handlers then release
        // the connection.
        _live_id = _shared->track([this] {
            beast::error_code ec;
            beast::get_lowest_layer(_ws).socket().close(ec);
        });
    }
    ~WsConn() { _shared->live.erase(_live_id); }

    // Must come before accept(), whose first read may already deliver a message.
    void set_handlers(WsHandlers h) { _handlers = std::move(h); }

    void accept(http::request<http::string_body> req) {
        const auto& opt = _shared->options;
        websocket::stream_base::timeout t =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        if (opt.idle_timeout_s > 0) {
            // The option is in seconds and may be fractional: 0.5 becomes 500 ms. Without this
            // block Beast's suggested times for a server apply.
            t.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(opt.idle_timeout_s * 1000));
            // Beast pings a quiet peer before the idle time runs out, so only a peer that does not
            // respond is dropped.
            t.keep_alive_pings = true;
        }
        _ws.set_option(t);
        // A longer message makes the read fail with message_too_big, which read_next() reports as
        // code 1009.
        _ws.read_message_max(opt.max_ws_message_bytes);
        // Each queued message goes out as a single frame.
        _ws.auto_fragment(false);
        if (opt.ws_send_buffer_bytes > 0) {
            // The error is ignored, as the socket also works with the system's own buffer size.
            beast::error_code ec;
            beast::get_lowest_layer(_ws).socket().set_option(
                asio::socket_base::send_buffer_size(opt.ws_send_buffer_bytes), ec);
        }
        auto self = shared_from_this();
        _ws.async_accept(req, [self](beast::error_code ec) {
            // 1006 stands for a connection that ended without a close frame; on_close gets it, but
            // it is not sent to the peer.
            if (ec) return self->finish(1006, ec.message());
            // From here on enqueue() and close() may write by themselves. What the service asked
            // for during the handshake has only been recorded, and the lines below catch up on it.
            self->_open = true;
            self->read_next();
            // With messages waiting, write_next() sends them first and starts the close when the
            // queue is empty. With none waiting, the requested close can begin at once.
            if (self->_close_requested && self->_queue.empty())
                self->start_close();
            else
                self->write_next();
        });
    }

    // Answers with an ordinary HTTP response instead of the handshake, so it is used in place of
    // accept(), not after it.
    void refuse(const ServerResponse& refusal, unsigned version) {
        auto res =
            std::make_shared<http::response<http::string_body>>(make_response(refusal, version, false));
        auto self = shared_from_this();
        // Set before the write, so sends and closes through the service's handle do nothing from
        // now on.
        _closed = true;
        // Written to the layer under the WebSocket stream, since no WebSocket exists yet. The
        // capture keeps `res` alive until the write is over.
        http::async_write(_ws.next_layer(), *res, [self, res](beast::error_code, size_t) {
            beast::error_code ec;
            beast::get_lowest_layer(self->_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->_ws).socket().close(ec);
        });
    }

    // Loop thread only; WsHandle::send_shared posts here from other threads. Messages given after
    // a close request are dropped.
    void enqueue(std::shared_ptr<const std::string> data, bool binary) {
        if (_closed || _close_requested) return;
        size_t n = data->size();
        // The cap counts the message now being written as well. With a limit of 1000 and 900
        // queued, another 100 bytes still fit, while 101 end the connection.
        if (_queued.load(std::memory_order_relaxed) + n > _shared->options.max_ws_queue_bytes) {
            // A reader that does not keep up loses its socket rather than growing our memory.
            log_warning("HttpServer", "closing a WebSocket whose send queue is over its limit");
            return finish(1008, "send queue over limit");
        }
        // Relaxed order is enough: the number is changed on the loop thread only and guards no
        // other data.
        _queued.fetch_add(n, std::memory_order_relaxed);
        _queue.emplace_back(std::move(data), binary);
        // Beast allows one write at a time, so a message that arrives during a write waits for
        // that write's completion to pick it up.
        if (_open && !_writing) write_next();
    }

    // Only the first call counts. Messages queued before it are still sent; later ones are refused
    // by enqueue().
    void close(int code, const std::string& reason) {
        if (_closed || _close_requested) return;
        _close_requested = true;
        _close_code = code;
        _close_reason = fit_close_reason(reason);
        // If a write is running or the handshake is unfinished, write_next() or accept() starts
        // the close later.
        if (_open && !_writing) start_close();
    }

    size_t queued() const { return _queued.load(std::memory_order_relaxed); }
    bool on_loop_thread() const { return _shared->ioc->get_executor().running_in_this_thread(); }
    asio::io_context& ioc() { return *_shared->ioc; }

private:
    // Keeps a single read pending: each completion handles its message and then asks for the next
    // one. The read side is also where the end of the connection is noticed and passed to
    // finish().
    void read_next() {
        auto self = shared_from_this();
        _ws.async_read(_buffer, [self](beast::error_code ec, size_t) {
            if (ec) {
                // The closing handshake is complete, whichever side began it, so finish() need not
                // drop the socket. The service is given the code and reason that the peer sent.
                if (ec == websocket::error::closed) {
                    auto r = self->_ws.reason();
                    return self->finish(r.code, std::string(r.reason.c_str()), false);
                }
                // Beast has sent the close frame itself and tears the connection down.
                if (ec == websocket::error::message_too_big)
                    return self->finish(1009, "message too big", false);
                return self->finish(1006, ec.message());
            }
            // A send queue that ran over its limit may have finished the connection while this
            // read was completing.
            if (self->_closed) return;
            std::string data = beast::buffers_to_string(self->_buffer.data());
            // Emptied before the handler runs, so that the next message starts in a clean buffer.
            self->_buffer.consume(self->_buffer.size());
            bool binary = self->_ws.got_binary();
            if (self->_handlers.on_message) {
                // An exception from the service costs this one socket, closed with 1011, and does
                // not reach the event loop.
                try {
                    self->_handlers.on_message(data, binary);
                } catch (const std::exception& e) {
                    log_error("HttpServer", strf("WebSocket handler failed: %s", e.what()));
                    self->close(1011, "internal error");
                }
            }
            // Tests `_closed` alone: after a close request with messages still waiting to be sent,
            // reading goes on.
            if (!self->_closed) self->read_next();
        });
    }

    // Sends the front of the queue and calls itself from the completion until nothing is left,
    // then starts a close that was asked for meanwhile.
    void write_next() {
        if (_closed) return;
        if (_queue.empty()) {
            _writing = false;
            if (_close_requested) start_close();
            return;
        }
        _writing = true;
        auto& front = _queue.front();
        // Text or binary is a setting of the stream, so it is made anew for each message.
        _ws.binary(front.second);
        auto self = shared_from_this();
        _ws.async_write(asio::buffer(*front.first), [self](beast::error_code ec, size_t) {
            // finish() may have emptied the queue and zeroed the counter during the write, and
            // then there is nothing to take off.
            if (self->_queue.empty()) return;
            self->_queued.fetch_sub(self->_queue.front().first->size(), std::memory_order_relaxed);
            self->_queue.pop_front();
            // Sending just stops here; calling on_close is left to the read side.
            if (ec) {
                self->_writing = false;
                return;
            }
            self->write_next();
        });
    }

    void start_close() {
        // Reached from accept(), close() and write_next(); `_closing` makes sure that only one
        // closing handshake starts.
        if (_closing || _closed) return;
        _closing = true;
        auto self = shared_from_this();
        _ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(_close_code), _close_reason),
            [self](beast::error_code ec) {
                // On success there is nothing to do here, since the pending read ends with
                // error::closed and calls finish(). On failure the service is told the code and
                // reason it asked for itself.
                if (ec) self->finish(self->_close_code, self->_close_reason);
            });
    }

    // hard: drop the TCP connection now (no closing handshake is under way).
    void finish(int code, const std::string& reason, bool hard = true) {
        // Several paths can end a connection; the first one wins, and on_close is called at most
        // once.
        if (_closed) return;
        _closed = true;
        _queue.clear();
        _queued.store(0, std::memory_order_relaxed);
        // Taken out first, because the next line clears the handlers and releases whatever they
        // captured.
        auto on_close = std::move(_handlers.on_close);
        _handlers = {};
        if (hard) {
            beast::error_code ec;
            beast::get_lowest_layer(_ws).socket().close(ec);
        }
        // Run as a handler of its own: a send that overflows the queue must not re-enter the service.
        if (on_close)
            asio::post(*_shared->ioc,
                       [on_close = std::move(on_close), code, reason] { on_close(code, reason); });
    }

    websocket::stream<beast::tcp_stream> _ws;
    std::shared_ptr<Shared> _shared;
    WsHandlers _handlers;
    beast::flat_buffer _buffer;
    // Each entry is a message and its binary flag. The bytes are shared and constant, so one
    // buffer can stand in the queues of many sockets.
    std::deque<std::pair<std::shared_ptr<const std::string>, bool>> _queue;
    // Sum of the sizes in `_queue`, kept apart from it so that other threads can ask without
    // touching the deque.
    std::atomic<size_t> _queued{0};
    // `_open`: the handshake is done. `_writing`: an async_write is pending. `_close_requested`:
    // no new messages are taken. `_closing`: the closing handshake has started. `_closed`: the
    // connection is over and on_close has been arranged, or the upgrade was refused.
    bool _open = false, _writing = false, _close_requested = false, _closing = false, _closed = false;
    int _close_code = 1000;
    std::string _close_reason;
    uint64_t _live_id = 0;
};

// What services hold: it does not keep the socket alive, so a stopped server frees its sockets
// even while a service still has the handle in a table.
class WsHandle : public WsSession {
public:
    WsHandle(std::weak_ptr<WsConn> conn, uint64_t id, std::string remote)
        : _conn(std::move(conn)), _id(id), _remote(std::move(remote)) {}

    uint64_t id() const override { return _id; }
    void send_text(std::string text) override {
        send_shared(std::make_shared<const std::string>(std::move(text)), false);
    }
    void send_binary(std::string bytes) override {
        send_shared(std::make_shared<const std::string>(std::move(bytes)), true);
    }
    // May be called from any thread. On the loop thread the message is queued at once, elsewhere
    // the work is posted there. After the connection has gone, the message is silently dropped.
    void send_shared(std::shared_ptr<const std::string> bytes, bool binary) override {
        auto c = _conn.lock();
        if (!c) return;
        if (c->on_loop_thread()) return c->enqueue(std::move(bytes), binary);
        // The posted work holds the connection itself, so it still exists when the work runs.
        asio::post(c->ioc(),
                   [c, bytes = std::move(bytes), binary]() mutable { c->enqueue(std::move(bytes), binary); });
    }
    // Takes the same two ways as send_shared, so a close posted after a send from the same thread
    // also runs after it.
    void close(int code, const std::string& reason) override {
        auto c = _conn.lock();
        if (!c) return;
        if (c->on_loop_thread()) return c->close(code, reason);
        asio::post(c->ioc(), [c, code, reason] { c->close(code, reason); });
    }
    size_t queued_bytes() const override {
        auto c = _conn.lock();
        return c ? c->queued() : 0;
    }
    const std::string& remote_address() const override { return _remote; }

private:
    std::weak_ptr<WsConn> _conn;
    uint64_t _id;
    // A copy of its own, so the address can still be read after the connection has gone, for
    // instance in on_close.
    std::string _remote;
};

// One HTTP connection, handling one request at a time. read_next() reads a head, on_head() sends
// it to start_stream() or on_read(), the answer comes back through respond(), and write() returns
// to read_next() while keep-alive holds. Pending operations and outstanding responders keep the
// object alive.
class HttpConn : public std::enable_shared_from_this<HttpConn>, public HttpResponder::Target {
public:
    HttpConn(tcp::socket&& socket, std::shared_ptr<Shared> shared)
        : _stream(std::move(socket)), _shared(std::move(shared)) {
        beast::error_code ec;
        // Asked for once and kept, since a closed socket no longer tells. The text stays empty if
        // the peer has already gone.
        auto ep = _stream.socket().remote_endpoint(ec);
        if (!ec) _remote = ep.address().to_string();
        _live_id = _shared->track([this] {
            beast::error_code ec;
            _stream.socket().close(ec);
        });
    }
    ~HttpConn() { _shared->live.erase(_live_id); }

    void start() { read_next(); }

    // The one way in for handlers' answers, from any thread and at any later time; from another
    // thread it posts itself to the loop.
    void respond(uint64_t seq, ServerResponse&& r) override {
        if (!_shared->ioc->get_executor().running_in_this_thread()) {
            asio::post(*_shared->ioc, [self = shared_from_this(), seq, r = std::move(r)]() mutable {
                self->respond(seq, std::move(r));
            });
            return;
        }
        // Drops an answer to an earlier request and a second answer to the current one: when
        // `_seq` is 4, a responder made for 3 has no effect.
        if (seq != _seq || _answered) return;
        _answered = true;
        write(std::move(r), _version, _keep_alive);
    }

private:
    // The head first: a streamed upload and an ordinary request read their bodies differently.
    void read_next() {
        // A parser handles one message only, so each request gets a new one.
        _head.emplace();
        // Lifted while only the head is read, so that a large announced length does not fail here.
        // on_head() and start_stream() set the real limits once it is known who takes the body.
        _head->body_limit(std::numeric_limits<std::uint64_t>::max());
        double idle = _shared->options.idle_timeout_s > 0 ? _shared->options.idle_timeout_s : 120.0;
        // on_head() does not renew this deadline for an ordinary request, so it covers the wait
        // for the request, its head and its body together. Without the option, 120 seconds apply.
        _stream.expires_after(std::chrono::milliseconds(static_cast<int64_t>(idle * 1000)));
        auto self = shared_from_this();
        http::async_read_header(_stream, _buffer, *_head,
                                [self](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    ServerResponse too_large() const {
        ServerResponse r;
        r.status = 413;
        r.body = error_body(413, strf("request body over %zu bytes", _shared->options.max_body_bytes));
        return r;
    }

    void on_head(beast::error_code ec) {
        // Also the usual end of a kept-alive connection: the peer closed it or the idle time ran
        // out, and nobody waits for an answer.
        if (ec) return shutdown();
        // Only PUT requests are offered to the stream acceptors. They are tried in the order of
        // registration against the start of the decoded path, and a PUT that none of them matches
        // goes on as an ordinary request.
        if (_head->get().method() == http::verb::put && !_shared->stream_acceptors.empty()) {
            std::string target(_head->get().target());
            std::string path;
            std::map<std::string, std::string> query;
            parse_target(target, path, query);
            for (const auto& [prefix, acceptor] : _shared->stream_acceptors)
                if (path.rfind(prefix, 0) == 0) return start_stream(acceptor);
        }
        // An announced length over the limit is answered before any of the body is read. A chunked
        // body announces none, so on_read() meets the limit for it.
        auto length = _head->content_length();
        if (length && *length > _shared->options.max_body_bytes)
            return write(too_large(), _head->get().version(), false);
        // Beast lets a parser that has read only the head be turned into one with another body
        // type; the head parsed so far moves along.
        _parser.emplace(std::move(*_head));
        _head.reset();
        _parser->body_limit(_shared->options.max_body_bytes);
        auto self = shared_from_this();
        http::async_read(_stream, _buffer, *_parser,
                         [self](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    // Asks the acceptor for a plan on the strength of the head alone, then lets the body flow to
    // the plan's sink. The acceptor runs on the loop thread and holds up the other connections
    // while it works.
    void start_stream(const HttpServer::StreamAcceptor& acceptor) {
        _stream_parser.emplace(std::move(*_head));
        _head.reset();
        auto& msg = _stream_parser->get();
        ServerRequest head;
        // on_head() passes only PUT requests here.
        head.method = "PUT";
        head.target.assign(msg.target().data(), msg.target().size());
        parse_target(head.target, head.path, head.query);
        for (const auto& f : msg) {
            std::string name(f.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            head.headers[std::move(name)].assign(f.value().data(), f.value().size());
        }
        head.remote_address = _remote;
        // Noted before the acceptor runs, as respond() needs the version, the keep-alive wish and
        // the sequence number even when the upload is refused.
        _version = msg.version();
        _keep_alive = msg.keep_alive();
        _answered = false;
        uint64_t seq = ++_seq;
        // Ends the deadline that read_next() set for the head.
        _stream.expires_never();
        StreamPlan plan;
        try {
            plan = acceptor(head);
        } catch (const std::exception& e) {
            log_error("HttpServer", strf("stream acceptor failed: %s", e.what()));
            // The acceptor threw, so its plan is replaced by one without a sink, which takes the
            // refusal path below with a 500 answer.
            plan = StreamPlan{};
            plan.refusal = internal_error();
        }
        // A plan without a sink is the acceptor's way to refuse; its `refusal` becomes the answer.
        if (!plan.sink) {
            // The body is never read: the connection cannot carry another request.
            _keep_alive = false;
            _drain_on_close = true;
            _stream_parser.reset();
            return respond(seq, std::move(plan.refusal));
        }
        _stream_parser->get().body().sink = plan.sink;
        _stream_parser->body_limit(plan.max_bytes);
        // Called once by on_stream_end(), however the upload ends.
        _stream_done = std::move(plan.done);
        auto self = shared_from_this();
        // Shared by both ways on: at once, or after the interim answer has been written.
        auto read_body = [self, seq] {
            // A long upload may take its time, but a stalled one must not hold the socket forever.
            self->_stream.expires_after(std::chrono::seconds(600));
            http::async_read(self->_stream, self->_buffer, *self->_stream_parser,
                             [self, seq](beast::error_code ec, size_t) { self->on_stream_end(ec, seq); });
        };
        std::string expect(msg[http::field::expect]);
        // Such a client holds its body back until it sees the interim answer, so reading begins
        // only after that has gone out.
        if (to_lower(expect) == "100-continue") {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, _version);
            http::async_write(_stream, *cont, [self, cont, read_body](beast::error_code ec, size_t) {
                // A failed write ends as LOST, where no answer is sent, so the sequence number
                // does not matter.
                if (ec) return self->on_stream_end(ec, 0);
                read_body();
            });
            return;
        }
        read_body();
    }

    void on_stream_end(beast::error_code ec, uint64_t seq) {
        // Moved out and cleared, so the callback runs once and its captures are not kept for the
        // next request.
        auto done = std::move(_stream_done);
        _stream_done = nullptr;
        // Read before the reset below destroys the body value that holds the flag.
        bool refused = _stream_parser && _stream_parser->get().body().refused;
        _stream_parser.reset();
        // A sink's refusal and a broken connection both arrive as errors other than body_limit;
        // the flag tells them apart.
        BodyEnd end = !ec                             ? BodyEnd::COMPLETE
                      : ec == http::error::body_limit ? BodyEnd::TOO_LARGE
                      : refused                       ? BodyEnd::REFUSED
                                                      : BodyEnd::LOST;
        // Part of the body may still be on its way, so this connection cannot carry another
        // request. write() drains it after the answer.
        if (end != BodyEnd::COMPLETE) {
            _keep_alive = false;
            _drain_on_close = true;
        }
        // Nobody is left to answer: `_answered` blocks any later respond(), and the callback gets
        // an empty responder.
        if (end == BodyEnd::LOST) {
            _answered = true;
            shutdown();
        }
        if (!done) return;
        try {
            // The responder carries this upload's sequence number, so the callback may answer now
            // or later and from any thread.
            done(end, end == BodyEnd::LOST ? HttpResponder() : HttpResponder(shared_from_this(), seq));
        } catch (const std::exception& e) {
            log_error("HttpServer", strf("stream handler failed: %s", e.what()));
            // Has no effect if the callback had already answered before it threw.
            if (end != BodyEnd::LOST) respond(seq, internal_error());
        }
    }

    void on_read(beast::error_code ec) {
        // The body passed the limit while it was being read, as a chunked one can. The version 11
        // is HTTP/1.1 in Beast's notation.
        if (ec == http::error::body_limit) return write(too_large(), 11, false);
        if (ec) return shutdown();
        http::request<http::string_body> req = _parser->release();
        fill_request(_req, req, _remote);
        const ServerRequest& sreq = _req;

        // Each ordinary request is checked. NOT_UPGRADE falls through to the HTTP handlers below;
        // the other verdicts end here with a refusal or a WebSocket.
        WsHandshake handshake = check_ws_handshake(sreq);
        if (handshake == WsHandshake::BAD_REQUEST || handshake == WsHandshake::BAD_VERSION)
            return write(ws_handshake_refusal(handshake), req.version(), false);
        if (handshake == WsHandshake::OK) {
            auto it = _shared->ws_acceptors.find(sreq.path);
            if (it == _shared->ws_acceptors.end()) {
                ServerResponse r;
                r.status = 404;
                r.body = error_body(404, "no WebSocket endpoint here");
                return write(std::move(r), req.version(), false);
            }
            // The WebSocket stream brings its own timeouts, so the one of the TCP stream has to be
            // off before it takes over.
            _stream.expires_never();
            // The socket moves to the new object. This HttpConn starts no further operation and
            // goes away when its last reference does.
            auto conn = std::make_shared<WsConn>(std::move(_stream), _shared);
            auto handle = std::make_shared<WsHandle>(conn, ++_shared->next_id, _remote);
            ServerResponse refusal;
            refusal.status = 403;
            WsHandlers handlers;
            try {
                // The acceptor may already send through `handle`: the connection is not open yet,
                // so those messages wait in its queue until the handshake is done.
                handlers = it->second(sreq, handle, refusal);
            } catch (const std::exception& e) {
                log_error("HttpServer", strf("WebSocket acceptor failed: %s", e.what()));
                refusal.status = 500;
                refusal.body = error_body(500, "internal error");
            }
            // Returning neither handler means no. The answer is then `refusal`, 403 unless the
            // acceptor changed it, or 500 after an exception.
            if (!handlers.on_message && !handlers.on_close) {
                if (refusal.body.empty()) refusal.body = error_body(refusal.status, "refused");
                return conn->refuse(refusal, req.version());
            }
            conn->set_handlers(std::move(handlers));
            return conn->accept(std::move(req));
        }

        // Kept in members because the answer may come long after `req` is gone.
        _version = req.version();
        _keep_alive = req.keep_alive();
        _answered = false;
        uint64_t seq = ++_seq;
        // Takes precedence: the plain handler is not called when both are set.
        if (_shared->async_http_handler) {
            // The stream's timer must not run out while the answer is being worked on.
            _stream.expires_never();
            try {
                // `sreq` refers to `_req`, which is overwritten only by the next request, and that
                // is not read before this one's answer has been written.
                _shared->async_http_handler(sreq, HttpResponder(shared_from_this(), seq));
            } catch (const std::exception& e) {
                log_error("HttpServer", strf("handler failed: %s", e.what()));
                // If the handler had answered before it threw, respond() ignores this second
                // answer.
                respond(seq, internal_error());
            }
            return;
        }
        ServerResponse resp;
        if (_shared->http_handler) {
            try {
                resp = _shared->http_handler(sreq);
            } catch (const std::exception& e) {
                log_error("HttpServer", strf("handler failed: %s", e.what()));
                resp = internal_error();
            }
        } else {
            resp.status = 404;
            resp.body = error_body(404, "not found");
        }
        // The plain handler's answer takes the same way as an asynchronous one, so the checks in
        // respond() hold for both.
        respond(seq, std::move(resp));
    }

    static ServerResponse internal_error() {
        ServerResponse r;
        r.status = 500;
        r.body = error_body(500, "internal error");
        return r;
    }

    void write(ServerResponse&& r, unsigned version, bool keep_alive) {
        // Built in a member, since the message has to outlive this call until the write completes.
        fill_response(_res, std::move(r), version, keep_alive);
        // The peer has 30 seconds to take the whole answer.
        _stream.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_write(_stream, _res, [self, keep_alive](beast::error_code ec, size_t) {
            // After a good write there are three ways on: drain an upload that was cut short,
            // close, or read the next request. An error closes the connection at once.
            if (!ec && !keep_alive && self->_drain_on_close) return self->drain_and_close();
            if (ec || !keep_alive) return self->shutdown();
            self->read_next();
        });
    }

    // A refused upload may still be arriving: closing with unread bytes would reset the connection
    // and lose the answer, so the rest is read and dropped for a while first.
    void drain_and_close() {
        // Only the first round closes the sending side and sets the five seconds. Later rounds do
        // not renew them, so a peer that keeps sending cannot hold the connection beyond that.
        if (!_draining) {
            _draining = true;
            beast::error_code ec;
            _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            _stream.expires_after(std::chrono::seconds(5));
        }
        auto self = shared_from_this();
        auto buf = std::make_shared<std::array<char, 16384>>();
        _stream.async_read_some(asio::buffer(*buf), [self, buf](beast::error_code ec, size_t) {
            // Ends the loop: the peer has finished sending, the connection failed, or the five
            // seconds are over.
            if (ec) return self->_stream.close();
            self->drain_and_close();
        });
    }

    void shutdown() {
        beast::error_code ec;
        // The error is ignored, since the peer may already have closed the connection.
        _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        _stream.close();
    }

    beast::tcp_stream _stream;
    std::shared_ptr<Shared> _shared;
    // Kept across requests: a read may take in bytes beyond the current message, and the next read
    // starts with them.
    beast::flat_buffer _buffer;
    // A request begins in `_head` and moves on to `_parser` for an ordinary body or to
    // `_stream_parser` for an upload.
    std::optional<http::request_parser<http::empty_body>> _head;
    std::optional<http::request_parser<http::string_body>> _parser;
    std::optional<http::request_parser<SinkBody>> _stream_parser;
    std::function<void(BodyEnd, HttpResponder)> _stream_done;
    // Set when an upload ends before its whole body was read; write() then drains instead of
    // closing directly.
    bool _drain_on_close = false;
    bool _draining = false;
    ServerRequest _req;                      // the request being answered; its storage is reused
    http::response<http::string_body> _res;  // likewise the answer
    std::string _remote;
    uint64_t _live_id = 0;
    uint64_t _seq = 0;  // of the request being answered
    unsigned _version = 11;
    bool _keep_alive = false;
    // True until a request is being worked on, so an answer without a request is ignored.
    bool _answered = true;
};

// Runs a function again and again on the loop thread. The pending wait holds a reference, so the
// object lives as long as it is armed.
class Repeater : public std::enable_shared_from_this<Repeater> {
public:
    Repeater(asio::io_context& ioc, double seconds, std::function<void()> fn)
        : _timer(ioc),
          _period(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6))),
          _fn(std::move(fn)) {}
    // The next period starts when the function has returned, so with one second and a function
    // that takes 0.2 seconds, runs begin about 1.2 seconds apart.
    void arm() {
        _timer.expires_after(_period);
        auto self = shared_from_this();
        _timer.async_wait([self](beast::error_code ec) {
            // A cancelled wait ends the chain, as nothing arms the timer again.
            if (ec) return;
            self->_fn();
            self->arm();
        });
    }
    void cancel() { _timer.cancel(); }

private:
    asio::steady_timer _timer;
    // Converted from seconds, so 0.25 is 250000 and fractions of a second are kept.
    std::chrono::microseconds _period;
    std::function<void()> _fn;
};

}  // namespace

struct HttpServer::Impl {
    // The hint 1 tells Asio that a single thread runs this context. It is the first member and so
    // destroyed last, after the acceptor and the timers that refer to it.
    asio::io_context ioc{1};
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    // Guards `timers`, which every() may extend on any thread while stop() walks through it on the
    // loop thread.
    std::mutex timers_mutex;
    std::vector<std::shared_ptr<Repeater>> timers;
    uint16_t port = 0;
    bool running = false;
    // Stays set, so a stopped server cannot be started again.
    bool stopped = false;

    void accept_next() {
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Only a closed acceptor ends the chain. After any other error, such as a peer that
            // left early, accepting goes on.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) {
                beast::error_code ignore;
                // Sends small answers and frames at once instead of letting TCP gather them.
                socket.set_option(tcp::no_delay(true), ignore);
                std::make_shared<HttpConn>(std::move(socket), shared)->start();
            }
            accept_next();
        });
    }
};

HttpServer::HttpServer() : _impl(std::make_unique<Impl>()) {
    _impl->shared->ioc = &_impl->ioc;
}

HttpServer::~HttpServer() {
    // Joins the loop thread before Impl is freed, because that thread works with a bare pointer to
    // it.
    stop();
}

void HttpServer::set_http_handler(HttpHandler handler) {
    _impl->shared->http_handler = std::move(handler);
}

void HttpServer::set_async_http_handler(AsyncHttpHandler handler) {
    _impl->shared->async_http_handler = std::move(handler);
}

void HttpServer::set_ws_acceptor(const std::string& path, WsAcceptor acceptor) {
    // A second acceptor for the same path replaces the first.
    _impl->shared->ws_acceptors[path] = std::move(acceptor);
}

void HttpServer::set_stream_acceptor(const std::string& prefix, StreamAcceptor acceptor) {
    // Added at the end: of two prefixes that match, the one registered first wins, so a longer
    // prefix has to come before a shorter one that it begins with.
    _impl->shared->stream_acceptors.emplace_back(prefix, std::move(acceptor));
}

Error HttpServer::start(const Options& options) {
    // A running server and a stopped one both refuse. After a failed start neither flag is set, so
    // another attempt is possible.
    if (_impl->running || _impl->stopped) return Error::BUSY;
    _impl->shared->options = options;
    beast::error_code ec;
    auto address = asio::ip::make_address(options.bind_address, ec);
    if (ec) return Error::INVALID_PARAMETER;
    tcp::endpoint ep(address, options.port);
    tcp::acceptor acc(_impl->ioc);
    acc.open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` still holds the first failure when
    // it is logged.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log_warning("HttpServer", strf("cannot listen on %s:%u: %s", options.bind_address.c_str(),
                                       options.port, ec.message().c_str()));
        return Error::CANT_CREATE;
    }
    // Asked from the socket, because with port 0 in the options the system chooses one.
    _impl->port = acc.local_endpoint().port();
    _impl->acceptor.emplace(std::move(acc));
    // The first accept is placed before the thread exists, so nothing else is using the context
    // yet.
    _impl->accept_next();
    _impl->running = true;
    _impl->thread = std::thread([impl = _impl.get()] {
        // Keeps run() from returning when there happens to be nothing to do.
        auto guard = asio::make_work_guard(impl->ioc);
        // An exception that leaves a handler is logged and run() is entered again, so the other
        // connections carry on. A normal return means that stop() has stopped the context.
        for (;;) {
            try {
                impl->ioc.run();
                break;
            } catch (const std::exception& e) {
                log_error("HttpServer", strf("event loop: %s", e.what()));
            }
        }
    });
    return Error::OK;
}

// Waits for the loop thread to end and so must not be called on that thread. Without a running
// server it does nothing.
void HttpServer::stop() {
    if (!_impl->running) return;
    _impl->running = false;
    _impl->stopped = true;
    // Peers see their sockets drop now; handlers still queued never run.
    asio::post(_impl->ioc, [impl = _impl.get()] {
        // Done on the loop thread, to which the sockets and the table of open connections belong.
        beast::error_code ec;
        if (impl->acceptor) impl->acceptor->close(ec);
        {
            std::lock_guard<std::mutex> lock(impl->timers_mutex);
            for (auto& t : impl->timers) t->cancel();
        }
        // Goes through a copy, so the walk does not depend on the table staying unchanged while
        // connections are closed.
        auto live = impl->shared->live;
        for (auto& [id, closer] : live) closer();
        impl->ioc.stop();
    });
    if (_impl->thread.joinable()) _impl->thread.join();
}

uint16_t HttpServer::port() const {
    // 0 until start() has succeeded; the number remains after stop().
    return _impl->port;
}

double HttpServer::thread_cpu_seconds() const {
    // Without a running thread, before start() or after stop(), there is no clock to read.
    if (!_impl->thread.joinable()) return 0;
    clockid_t cid;
    // native_handle() is not a const member, hence the cast; the thread itself is not changed.
    if (pthread_getcpuclockid(const_cast<std::thread&>(_impl->thread).native_handle(), &cid) != 0) return 0;
    timespec ts{};
    if (clock_gettime(cid, &ts) != 0) return 0;
    // Seconds and nanoseconds in one number: 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void HttpServer::post(std::function<void()> fn) {
    // Callable from any thread. Work posted before start() waits in the context until the loop
    // runs.
    asio::post(_impl->ioc, [fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            log_error("HttpServer", strf("posted work failed: %s", e.what()));
        }
    });
}

void HttpServer::every(double seconds, std::function<void()> fn) {
    auto r = std::make_shared<Repeater>(_impl->ioc, seconds, std::move(fn));
    {
        std::lock_guard<std::mutex> lock(_impl->timers_mutex);
        // Listed so that stop() can cancel it; the entry stays for the life of the server.
        _impl->timers.push_back(r);
    }
    // Armed on the loop thread, where the timer is used from then on. The first run comes one
    // period later, not at once.
    asio::post(_impl->ioc, [r] { r->arm(); });
}

}  // namespace vq
