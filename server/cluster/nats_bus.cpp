/*
 * Parses a comma-separated list of NATS server addresses and wraps one NATS client connection that
 * carries JSON objects as messages. Incoming messages and reconnect notices arrive on the
 * library's threads and cross to the owner's loop through the Post function given to connect, so
 * handlers run wherever Post runs its tasks. Impl is shared state: the bus holds it strongly,
 * while posted tasks hold it weakly and check a flag, so they do nothing once the bus is
 * destroyed.
 */
#include "server/cluster/nats_bus.h"

#include <nats/nats.h>

#include <atomic>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

// All or nothing: one bad entry empties `out` and is quoted in `error`.
bool parse_nats_servers(const std::string& text, std::vector<std::string>& out, std::string& error) {
    out.clear();
    size_t start = 0;
    // `<=` lets an empty last entry be examined, so empty text or a trailing comma is refused
    // rather than ignored.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string url = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string scheme = "nats://";
        size_t colon = url.rfind(':');
        bool ok = url.rfind(scheme, 0) == 0 && colon > scheme.size() && colon + 1 < url.size();
        for (size_t i = colon + 1; ok && i < url.size(); ++i) ok = url[i] >= '0' && url[i] <= '9';
        if (ok) {
            long port = std::strtol(url.c_str() + colon + 1, nullptr, 10);
            // A number too big for long is clamped by strtol and still fails the range check.
            // Refusing '@' and '/' keeps credentials and paths out of the address.
            ok = port > 0 && port <= 65535 && url.find_first_of("/@ ", scheme.size()) == std::string::npos;
        }
        if (!ok) {
            error =
                strf("bad value for --nats: %s (nats://HOST:PORT, several separated by commas)", url.c_str());
            out.clear();
            return false;
        }
        out.push_back(url);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

struct NatsBus::Impl {
    natsConnection* conn = nullptr;
    std::vector<natsSubscription*> subs;
    Post post;
    struct Subscriber {
        Impl* impl;
        Handler handler;
    };
    // Held by pointer so that each address given to the library as a closure stays valid when the
    // vector grows.
    std::vector<std::unique_ptr<Subscriber>> subscribers;  // outlive the connection's callbacks
    std::function<void()> reconnected;
    // Atomic because the library's threads read it while the destructor clears it.
    std::atomic<bool> alive{true};
    // Weak, since a strong reference to itself would keep Impl from ever being freed.
    std::weak_ptr<Impl> self;

    // From the library's threads: onto the owner's loop, unless the bus is gone by then.
    void deliver(std::function<void(Impl&)> fn) {
        std::weak_ptr<Impl> weak = self;
        post([weak, fn = std::move(fn)] {
            if (auto impl = weak.lock(); impl && impl->alive) fn(*impl);
        });
    }

    static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
        auto* sub = static_cast<Subscriber*>(closure);
        std::string subject = natsMsg_GetSubject(msg);
        std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
        // The callback owns the message, so subject and data are copied out before it is
        // destroyed.
        natsMsg_Destroy(msg);
        auto body = parse_json(data);
        if (!body || !body->is_object()) return;
        // The raw `sub` stays valid in the task because deliver locks Impl, which owns the
        // subscribers, while it runs.
        sub->impl->deliver([sub, subject, b = std::move(*body)](Impl&) { sub->handler(subject, b); });
    }

    static void on_reconnect(natsConnection*, void* closure) {
        auto* impl = static_cast<Impl*>(closure);
        log_info("[cluster] the NATS link is back; resyncing");
        impl->deliver([](Impl& i) {
            if (i.reconnected) i.reconnected();
        });
    }
    static void on_disconnect(natsConnection*, void* closure) {
        auto* impl = static_cast<Impl*>(closure);
        if (impl->alive) log_warning("NatsBus", "the NATS link is down; reconnecting");
    }
};

NatsBus::NatsBus(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

std::unique_ptr<NatsBus> NatsBus::connect(const std::vector<std::string>& servers, const std::string& name,
                                          Post post, std::string& error, const std::string& token) {
    auto impl = std::make_shared<Impl>();
    impl->self = impl;
    impl->post = std::move(post);
    natsOptions* opts = nullptr;
    std::vector<const char*> urls;
    for (const std::string& s : servers) urls.push_back(s.c_str());
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
    if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
    if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(opts, token.c_str());
    // Events are few and small: written at once rather than batched by the library's flusher (~1 ms).
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    // A negative limit means the library never gives up reconnecting.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
    // A hung server is noticed only by pings: two missed at 500 ms switch to another in ~1.3 s.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 500);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, Impl::on_reconnect, impl.get());
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, Impl::on_disconnect, impl.get());
    if (s == NATS_OK) s = natsConnection_Connect(&impl->conn, opts);
    if (opts) natsOptions_Destroy(opts);
    // The chain above stops at the first failing step, so `s` still names that step's error here.
    if (s != NATS_OK) {
        std::string list;
        for (const std::string& url : servers) list += (list.empty() ? "" : ",") + url;
        error = strf("cannot reach the NATS servers (%s): %s", list.c_str(), natsStatus_GetText(s));
        return nullptr;
    }
    return std::unique_ptr<NatsBus>(new NatsBus(std::move(impl)));
}

NatsBus::~NatsBus() {
    // Cleared first: tasks already posted then do nothing, and the disconnect caused by closing
    // logs no warning.
    _impl->alive = false;
    for (natsSubscription* sub : _impl->subs) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
    }
    // Closing waits for the library's callback threads, so none runs past this point.
    natsConnection_Close(_impl->conn);
    natsConnection_Destroy(_impl->conn);
}

Error NatsBus::publish(const std::string& subject, const Json& body) {
    // Invalid UTF-8 is replaced instead of making dump throw.
    std::string data = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    natsStatus s =
        natsConnection_Publish(_impl->conn, subject.c_str(), data.data(), static_cast<int>(data.size()));
    // OK means the library accepted the message, not that a subscriber received it.
    return s == NATS_OK ? Error::OK : Error::FAILED;
}

Error NatsBus::subscribe(const std::string& subject, Handler handler) {
    // Stored before subscribing, as a message may arrive on a library thread before the subscribe
    // call returns.
    _impl->subscribers.push_back(
        std::make_unique<Impl::Subscriber>(Impl::Subscriber{_impl.get(), std::move(handler)}));
    Impl::Subscriber* raw = _impl->subscribers.back().get();
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, _impl->conn, subject.c_str(), Impl::on_message, raw) != NATS_OK)
        return Error::FAILED;
    _impl->subs.push_back(sub);
    // The subscription is on the server once this returns, so a publish that follows reaches it.
    natsConnection_Flush(_impl->conn);
    return Error::OK;
}

// Holds one callback, so a later call replaces it. Call it on the owner's loop, where the posted
// task reads it without a lock.
void NatsBus::on_reconnected(std::function<void()> fn) {
    _impl->reconnected = std::move(fn);
}

std::string NatsBus::server() const {
    char url[512] = "";
    if (natsConnection_GetConnectedUrl(_impl->conn, url, sizeof(url)) != NATS_OK) return "";
    return url;
}

// A momentary state: false while the library is reconnecting, although the bus still exists and
// may recover.
bool NatsBus::connected() const {
    return natsConnection_Status(_impl->conn) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace vq::server
