// The browser form of WebSocketClient: the page's WebSocket. Its events are queued by callbacks
// from the page (vq_ws_event) and raised from poll(), on the frame, as native events are. A
// browser sets a socket's headers itself: the extra headers of connect() cannot be sent, which
// the control plane does not need (its token travels in the URL).
#include <emscripten/emscripten.h>

#include <deque>
#include <map>

#include "platform/net/websocket_client.h"

namespace vq {

namespace {

struct WsEvent {
    int kind = 0;  // 1 open, 2 text, 3 binary, 4 closed
    std::string data;
    int code = 0;
};

std::map<int, std::deque<WsEvent>>& queues() {
    static std::map<int, std::deque<WsEvent>> q;
    return q;
}

// The page-side code is JavaScript: clang-format would break its operators apart.
// clang-format off
EM_JS(int, vq_js_ws_open, (int id, const char* url, int timeout_ms), {
    let ws;
    try {
        ws = new WebSocket(UTF8ToString(url));
    } catch (e) {
        return 0;
    }
    ws.binaryType = "arraybuffer";
    Module.vqSockets = Module.vqSockets || {};
    Module.vqSockets[id] = ws;
    const post = (kind, bytes, code) => {
        const p = _malloc(Math.max(1, bytes.length));
        HEAPU8.set(bytes, p);
        _vq_ws_event(id, kind, p, bytes.length, code);
        _free(p);
    };
    const timer = setTimeout(() => { if (ws.readyState === 0) { ws.vqTimedOut = true; ws.close(); } }, timeout_ms);
    ws.onopen = () => { clearTimeout(timer); post(1, new Uint8Array(0), 0); };
    ws.onmessage = (ev) => {
        if (typeof ev.data === "string") post(2, new TextEncoder().encode(ev.data), 0);
        else post(3, new Uint8Array(ev.data), 0);
    };
    ws.onclose = (ev) => {
        clearTimeout(timer);
        delete Module.vqSockets[id];
        const reason = ws.vqTimedOut ? "timeout" : (ev.reason || (ev.wasClean ? "" : "connection lost"));
        post(4, new TextEncoder().encode(reason), ev.wasClean && !ws.vqTimedOut ? ev.code : 1006);
    };
    return 1;
});

EM_JS(int, vq_js_ws_send, (int id, const char* data, int len, int binary), {
    const ws = Module.vqSockets && Module.vqSockets[id];
    if (!ws || ws.readyState !== 1) return 0;
    const bytes = HEAPU8.slice(data, data + len);
    ws.send(binary ? bytes : new TextDecoder().decode(bytes));
    return 1;
});

EM_JS(void, vq_js_ws_close, (int id, int code, const char* reason), {
    const ws = Module.vqSockets && Module.vqSockets[id];
    if (!ws) return;
    try {
        if (code > 0) ws.close(code, UTF8ToString(reason));
        else ws.close();
    } catch (e) {
        ws.close();
    }
});

EM_JS(int, vq_js_ws_buffered, (int id), {
    const ws = Module.vqSockets && Module.vqSockets[id];
    return ws ? ws.bufferedAmount : 0;
});
// clang-format on

}  // namespace

extern "C" EMSCRIPTEN_KEEPALIVE void vq_ws_event(int id, int kind, const char* data, int len, int code) {
    auto q = queues().find(id);
    if (q == queues().end()) return;
    q->second.push_back(WsEvent{kind, std::string(data, size_t(len)), code});
}

struct WebSocketClient::Impl {
    int id = 0;  // of the current connection; 0: none
    State state = State::CLOSED;
    bool aborted = false;
};

WebSocketClient::WebSocketClient() : _impl(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() {
    if (_impl->id) {
        queues().erase(_impl->id);
        vq_js_ws_close(_impl->id, 1000, "");
    }
}

Error WebSocketClient::connect(const std::string& url, const HttpHeaders&, double timeout_s) {
    if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) return Error::INVALID_PARAMETER;
    if (_impl->id) {
        queues().erase(_impl->id);
        vq_js_ws_close(_impl->id, 1000, "");
    }
    static int next_id = 1;
    _impl->id = next_id++;
    queues()[_impl->id];
    _impl->aborted = false;
    if (!vq_js_ws_open(_impl->id, url.c_str(), int(timeout_s * 1000))) {
        queues().erase(_impl->id);
        _impl->id = 0;
        return Error::INVALID_PARAMETER;
    }
    _impl->state = State::CONNECTING;
    return Error::OK;
}

void WebSocketClient::poll() {
    if (!_impl->id) return;
    const int id = _impl->id;
    while (_impl->id == id) {
        auto q = queues().find(id);
        if (q == queues().end() || q->second.empty()) break;
        WsEvent ev = std::move(q->second.front());
        q->second.pop_front();
        if (ev.kind == 1) {
            _impl->state = State::OPEN;
            connected.emit();
        } else if (ev.kind == 2 || ev.kind == 3) {
            message_received.emit(ev.data, ev.kind == 3);
        } else if (ev.kind == 4) {
            queues().erase(id);
            _impl->id = 0;
            _impl->state = State::CLOSED;
            closed.emit(_impl->aborted ? 1006 : ev.code, _impl->aborted ? "aborted" : ev.data);
            return;
        }
    }
}

Error WebSocketClient::send_text(std::string text) {
    if (_impl->state != State::OPEN) return Error::UNAVAILABLE;
    return vq_js_ws_send(_impl->id, text.data(), int(text.size()), 0) ? Error::OK : Error::UNAVAILABLE;
}

Error WebSocketClient::send_binary(std::string bytes) {
    if (_impl->state != State::OPEN) return Error::UNAVAILABLE;
    return vq_js_ws_send(_impl->id, bytes.data(), int(bytes.size()), 1) ? Error::OK : Error::UNAVAILABLE;
}

void WebSocketClient::close(int code, const std::string& reason) {
    if (!_impl->id || _impl->state == State::CLOSED) return;
    _impl->state = State::CLOSING;
    vq_js_ws_close(_impl->id, code, reason.c_str());
}

void WebSocketClient::abort() {
    if (!_impl->id) return;
    _impl->aborted = true;
    _impl->state = State::CLOSING;
    vq_js_ws_close(_impl->id, 0, "");
}

void WebSocketClient::set_receive_buffer_bytes(int) {}

WebSocketClient::State WebSocketClient::state() const {
    return _impl->state;
}

size_t WebSocketClient::buffered_amount() const {
    return _impl->id ? size_t(vq_js_ws_buffered(_impl->id)) : 0;
}

}  // namespace vq
