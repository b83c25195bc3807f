#define GST_USE_UNSTABLE_API
#include "platform/net/webrtc_peer.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <deque>
#include <cstdlib>
#include <thread>
#include <map>
#include <mutex>

#include "platform/core/log.h"

namespace vq {

namespace {

constexpr const char* CLS = "WebRtcPeer";

std::once_flag g_init_once;
bool g_init_ok = false;

void init_gstreamer() {
    std::call_once(g_init_once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            log_warning(CLS, std::string("GStreamer did not start: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return;
        }
        const char* needed[] = {"webrtcbin", "nicesrc", "dtlsdec", "sctpenc"};
        for (const char* name : needed) {
            GstElementFactory* f = gst_element_factory_find(name);
            if (!f) {
                log_warning(CLS, std::string("GStreamer element ") + name + " is not installed");
                return;
            }
            gst_object_unref(f);
        }
        g_init_ok = true;
    });
}

std::thread g_warm_up;

void join_warm_up() {
    if (g_warm_up.joinable()) g_warm_up.join();
}

// Browsers write "stun:host:port"; libnice's URIs are "stun://host:port" and
// "turn://user:password@host:port".
std::string nice_uri(const std::string& url, const std::string& user, const std::string& credential) {
    auto strip = [](const std::string& u, const char* scheme) -> std::string {
        std::string s = u.substr(std::char_traits<char>::length(scheme));
        if (s.rfind("//", 0) == 0) s.erase(0, 2);
        size_t q = s.find('?');
        if (q != std::string::npos) s.erase(q);
        return s;
    };
    if (url.rfind("stun:", 0) == 0) return "stun://" + strip(url, "stun:");
    if (url.rfind("turn:", 0) == 0) {
        if (user.empty()) return {};
        gchar* u = g_uri_escape_string(user.c_str(), nullptr, FALSE);
        gchar* c = g_uri_escape_string(credential.c_str(), nullptr, FALSE);
        std::string out = std::string("turn://") + u + ":" + c + "@" + strip(url, "turn:");
        g_free(u);
        g_free(c);
        return out;
    }
    return {};
}

bool printable_line(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

const char* ice_state_name(GstWebRTCICEConnectionState s) {
    switch (s) {
        case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
            return "new";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
            return "checking";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
            return "connected";
        case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
            return "completed";
        case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
            return "failed";
        case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
            return "disconnected";
        case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
            return "closed";
    }
    return "?";
}

const char* connection_state_name(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return "closed";
    }
    return "?";
}

}  // namespace

void webrtc_warm_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A certificate still being made when the program leaves must not find OpenSSL cleaned
        // up under it: OpenSSL is told not to clean up at exit (when it starts here), and the exit
        // waits for the certificate.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        std::atexit(join_warm_up);
        g_warm_up = std::thread([] {
            init_gstreamer();
            if (!g_init_ok) return;
            // The first DTLS element generates the process's certificate.
            if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
        });
    });
}

bool webrtc_available() {
    init_gstreamer();
    return g_init_ok;
}

// What the callbacks on webrtcbin's threads share with the owner's thread. Each callback holds a
// reference, so a late callback after close() finds it alive and closed.
struct Shared {
    std::mutex mutex;
    std::deque<WebRtcPeer::Event> events;
    std::map<int, bool> open;  // channel id -> open
    std::vector<std::string> local_mids;
    std::vector<GstWebRTCDataChannel*> strays;  // channels the remote opened in-band, to close
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> dropped{0};
    GstElement* webrtc = nullptr;  // not owned; valid until close()

    void push(WebRtcPeer::Event e) {
        if (closed) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (events.size() >= WebRtcPeer::MAX_QUEUED_EVENTS) {
            ++dropped;
            return;
        }
        events.push_back(std::move(e));
    }
    void failure(std::string text) {
        WebRtcPeer::Event e;
        e.kind = WebRtcPeer::EventKind::FAILURE;
        e.text = std::move(text);
        push(std::move(e));
    }
};
using SharedPtr = std::shared_ptr<Shared>;

namespace {

struct ChannelRef {
    SharedPtr shared;
    int id;
};

SharedPtr* hold(const SharedPtr& s) {
    return new SharedPtr(s);
}
void release_shared(gpointer p, GClosure* = nullptr) {
    delete static_cast<SharedPtr*>(p);
}
void release_shared_notify(gpointer p) {
    delete static_cast<SharedPtr*>(p);
}
void release_channel(gpointer p, GClosure*) {
    delete static_cast<ChannelRef*>(p);
}

// The error a promise was answered with, or "" when it succeeded.
std::string promise_error(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no answer";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return {};
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "refused";
    if (err) g_error_free(err);
    return text;
}

std::vector<std::string> mids_of(const GstSDPMessage* sdp) {
    std::vector<std::string> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        out.push_back(mid ? mid : "");
    }
    return out;
}

// A description webrtcbin made: set it as the local one, then hand it out.
void on_description_created(GstPromise* promise, gpointer data, const char* field) {
    Shared& s = **static_cast<SharedPtr*>(data);
    std::string error = promise_error(promise);
    GstWebRTCSessionDescription* desc = nullptr;
    if (error.empty()) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    gst_promise_unref(promise);
    if (!desc) {
        s.failure(std::string("creating the ") + field + " failed" + (error.empty() ? "" : ": " + error));
        return;
    }
    if (!s.closed && s.webrtc) g_signal_emit_by_name(s.webrtc, "set-local-description", desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::LOCAL_DESCRIPTION;
    e.type = gst_webrtc_sdp_type_to_string(desc->type);
    e.text = text;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.local_mids = mids_of(desc->sdp);
    }
    g_free(text);
    gst_webrtc_session_description_free(desc);
    s.push(std::move(e));
}

void on_offer_created(GstPromise* promise, gpointer data) {
    on_description_created(promise, data, "offer");
}
void on_answer_created(GstPromise* promise, gpointer data) {
    on_description_created(promise, data, "answer");
}

void on_remote_set(GstPromise* promise, gpointer data, bool offer) {
    SharedPtr& s = *static_cast<SharedPtr*>(data);
    std::string error = promise_error(promise);
    gst_promise_unref(promise);
    if (!error.empty()) {
        s->failure("the remote description was refused: " + error);
        return;
    }
    if (!offer || s->closed || !s->webrtc) return;
    GstPromise* answer = gst_promise_new_with_change_func(on_answer_created, hold(s), release_shared_notify);
    g_signal_emit_by_name(s->webrtc, "create-answer", nullptr, answer);
}
void on_remote_offer_set(GstPromise* promise, gpointer data) {
    on_remote_set(promise, data, true);
}
void on_remote_answer_set(GstPromise* promise, gpointer data) {
    on_remote_set(promise, data, false);
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    Shared& s = **static_cast<SharedPtr*>(data);
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::LOCAL_CANDIDATE;
    e.mline = static_cast<int>(mline);
    e.text = candidate ? candidate : "";
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (mline < s.local_mids.size()) e.mid = s.local_mids[mline];
    }
    s.push(std::move(e));
}

void on_ice_state(GObject* obj, GParamSpec*, gpointer data) {
    Shared& s = **static_cast<SharedPtr*>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(obj, "ice-connection-state", &state, nullptr);
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::ICE_STATE;
    e.state = ice_state_name(state);
    s.push(std::move(e));
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    Shared& s = **static_cast<SharedPtr*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(obj, "connection-state", &state, nullptr);
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::CONNECTION_STATE;
    e.state = connection_state_name(state);
    s.push(std::move(e));
}

void on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    Shared& s = **static_cast<SharedPtr*>(data);
    gchar* label = nullptr;
    gint id = -1;
    gboolean negotiated = FALSE;
    g_object_get(channel, "label", &label, "id", &id, "negotiated", &negotiated, nullptr);
    if (negotiated) {
        // Our own negotiated channels are announced here too once the remote side uses them.
        g_free(label);
        return;
    }
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::UNEXPECTED_CHANNEL;
    e.channel = id;
    e.type = label ? label : "";
    g_free(label);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.strays.push_back(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    }
    s.push(std::move(e));
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    auto& ref = *static_cast<ChannelRef*>(data);
    {
        std::lock_guard<std::mutex> lock(ref.shared->mutex);
        ref.shared->open[ref.id] = true;
    }
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::CHANNEL_OPEN;
    e.channel = ref.id;
    ref.shared->push(std::move(e));
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto& ref = *static_cast<ChannelRef*>(data);
    {
        std::lock_guard<std::mutex> lock(ref.shared->mutex);
        if (!ref.shared->open[ref.id]) return;
        ref.shared->open[ref.id] = false;
    }
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::CHANNEL_CLOSED;
    e.channel = ref.id;
    ref.shared->push(std::move(e));
}

void push_message(ChannelRef& ref, const char* bytes, size_t size) {
    WebRtcPeer::Event e;
    e.kind = WebRtcPeer::EventKind::MESSAGE;
    e.channel = ref.id;
    e.text.assign(bytes, size);
    ref.shared->push(std::move(e));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const char* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    push_message(*static_cast<ChannelRef*>(data), p ? p : "", p ? size : 0);
}

void on_message_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    push_message(*static_cast<ChannelRef*>(data), str ? str : "", str ? strlen(str) : 0);
}

}  // namespace

struct WebRtcPeer::Impl {
    SharedPtr shared = std::make_shared<Shared>();
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::map<int, GstWebRTCDataChannel*> channels;
    bool closed = false;

    ~Impl() { close(); }

    void close() {
        if (closed) return;
        closed = true;
        shared->closed = true;
        for (auto& [id, ch] : channels) {
            gst_webrtc_data_channel_close(ch);
            gst_object_unref(ch);
        }
        channels.clear();
        std::vector<GstWebRTCDataChannel*> strays;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            strays.swap(shared->strays);
            shared->events.clear();
            shared->webrtc = nullptr;
        }
        for (GstWebRTCDataChannel* ch : strays) gst_object_unref(ch);
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        pipeline = nullptr;
        webrtc = nullptr;
    }
};

WebRtcPeer::WebRtcPeer(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
WebRtcPeer::~WebRtcPeer() = default;

std::unique_ptr<WebRtcPeer> WebRtcPeer::create(const Config& config, std::string& error) {
    if (!webrtc_available()) {
        error = "GStreamer's WebRTC elements are not installed";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->pipeline = gst_pipeline_new(nullptr);
    impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!impl->pipeline || !impl->webrtc) {
        if (impl->webrtc) gst_object_unref(impl->webrtc);
        error = "webrtcbin could not be made";
        return nullptr;
    }
    gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
    g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    for (const IceServer& server : config.ice_servers)
        for (const std::string& url : server.urls) {
            std::string uri = nice_uri(url, server.username, server.credential);
            if (uri.rfind("stun://", 0) == 0) {
                g_object_set(impl->webrtc, "stun-server", uri.c_str(), nullptr);
            } else if (!uri.empty()) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(impl->webrtc, "add-turn-server", uri.c_str(), &ok);
            }
        }
    GstWebRTCICE* ice = nullptr;
    g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        // libnice would also look for a UPnP gateway per connection: sockets, multicast and CPU
        // for a port mapping that direct and STUN-assisted connections never use.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            if (agent) g_object_unref(agent);
        }
        if (config.loopback_candidates) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
        }
        gst_object_unref(ice);
    }
    SharedPtr& s = impl->shared;
    s->webrtc = impl->webrtc;
    g_signal_connect_data(impl->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), hold(s),
                          release_shared, GConnectFlags(0));
    g_signal_connect_data(impl->webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state), hold(s),
                          release_shared, GConnectFlags(0));
    g_signal_connect_data(impl->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), hold(s),
                          release_shared, GConnectFlags(0));
    g_signal_connect_data(impl->webrtc, "on-data-channel", G_CALLBACK(on_remote_channel), hold(s),
                          release_shared, GConnectFlags(0));
    if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "webrtcbin did not start";
        return nullptr;
    }
    return std::unique_ptr<WebRtcPeer>(new WebRtcPeer(std::move(impl)));
}

Error WebRtcPeer::add_channel(const ChannelSpec& spec) {
    Impl& m = *_impl;
    if (m.closed || spec.id < 0 || spec.id > 1023 || m.channels.count(spec.id))
        return Error::INVALID_PARAMETER;
    GstStructure* opts =
        gst_structure_new("data-channel-opts", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, spec.id,
                          "ordered", G_TYPE_BOOLEAN, spec.ordered ? TRUE : FALSE, nullptr);
    if (spec.max_retransmits >= 0)
        gst_structure_set(opts, "max-retransmits", G_TYPE_INT, spec.max_retransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(m.webrtc, "create-data-channel", spec.label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel) return Error::FAILED;
    auto connect = [&](const char* signal, GCallback cb) {
        g_signal_connect_data(channel, signal, cb, new ChannelRef{m.shared, spec.id}, release_channel,
                              GConnectFlags(0));
    };
    connect("on-open", G_CALLBACK(on_channel_open));
    connect("on-close", G_CALLBACK(on_channel_close));
    connect("on-message-data", G_CALLBACK(on_message_data));
    connect("on-message-string", G_CALLBACK(on_message_string));
    {
        std::lock_guard<std::mutex> lock(m.shared->mutex);
        m.shared->open[spec.id] = false;
    }
    m.channels[spec.id] = channel;
    return Error::OK;
}

void WebRtcPeer::create_offer() {
    Impl& m = *_impl;
    if (m.closed) return;
    GstPromise* promise =
        gst_promise_new_with_change_func(on_offer_created, hold(m.shared), release_shared_notify);
    g_signal_emit_by_name(m.webrtc, "create-offer", nullptr, promise);
}

Error WebRtcPeer::set_remote_description(std::string_view type, std::string_view sdp) {
    Impl& m = *_impl;
    if (m.closed) return Error::UNAVAILABLE;
    GstWebRTCSDPType t;
    if (type == "offer")
        t = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (type == "answer")
        t = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
        return Error::INVALID_DATA;
    if (sdp.size() > MAX_SDP_BYTES || sdp.rfind("v=0", 0) != 0 ||
        sdp.find("\nm=") == std::string_view::npos || sdp.find('\0') != std::string_view::npos)
        return Error::INVALID_DATA;
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    std::string text(sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     static_cast<guint>(text.size()), msg) != GST_SDP_OK ||
        gst_sdp_message_medias_len(msg) == 0) {
        gst_sdp_message_free(msg);
        return Error::INVALID_DATA;
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(t, msg);  // takes msg
    GstPromise* promise = gst_promise_new_with_change_func(
        t == GST_WEBRTC_SDP_TYPE_OFFER ? on_remote_offer_set : on_remote_answer_set, hold(m.shared),
        release_shared_notify);
    g_signal_emit_by_name(m.webrtc, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
    _remote_set = true;
    return Error::OK;
}

Error WebRtcPeer::add_ice_candidate(int mline, std::string_view candidate) {
    Impl& m = *_impl;
    if (m.closed) return Error::UNAVAILABLE;
    if (candidate.rfind("a=", 0) == 0) candidate.remove_prefix(2);
    if (candidate.empty()) return Error::OK;
    if (mline < 0 || mline > 63 || candidate.size() > MAX_CANDIDATE_BYTES ||
        candidate.rfind("candidate:", 0) != 0 || !printable_line(candidate))
        return Error::INVALID_DATA;
    std::string text(candidate);
    g_signal_emit_by_name(m.webrtc, "add-ice-candidate", static_cast<guint>(mline), text.c_str());
    return Error::OK;
}

bool WebRtcPeer::send(int channel, std::string_view data) {
    Impl& m = *_impl;
    if (m.closed || data.size() > MAX_MESSAGE_BYTES || !channel_open(channel)) return false;
    auto it = m.channels.find(channel);
    if (it == m.channels.end()) return false;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(it->second, bytes, &err);
    g_bytes_unref(bytes);
    if (err) g_error_free(err);
    return ok;
}

bool WebRtcPeer::channel_open(int channel) const {
    std::lock_guard<std::mutex> lock(_impl->shared->mutex);
    auto it = _impl->shared->open.find(channel);
    return it != _impl->shared->open.end() && it->second;
}

bool WebRtcPeer::poll(Event& out) {
    Impl& m = *_impl;
    if (m.closed) return false;
    std::vector<GstWebRTCDataChannel*> strays;
    bool got = false;
    {
        std::lock_guard<std::mutex> lock(m.shared->mutex);
        strays.swap(m.shared->strays);
        if (!m.shared->events.empty()) {
            out = std::move(m.shared->events.front());
            m.shared->events.pop_front();
            got = true;
        }
    }
    for (GstWebRTCDataChannel* ch : strays) {
        gst_webrtc_data_channel_close(ch);
        gst_object_unref(ch);
    }
    return got;
}

void WebRtcPeer::close() {
    _impl->close();
}

uint64_t WebRtcPeer::dropped_messages() const {
    return _impl->shared->dropped;
}

}  // namespace vq
