/*
 * Keeps track of which media relays are alive from the beats they send, picks one for a new room,
 * and sends those beats on the relay's side. listen() turns bus messages into heard() calls, which
 * refresh the map that pick(), lost() and alive_count() judge through alive(). On the relay's
 * side, start() launches a thread that alternates publishing and waiting, and stop() joins it
 * before the last beat goes out. The directory takes no lock, so its calls must stay on one
 * thread.
 */
#include "server/cluster/relay_directory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/cluster/nats_bus.h"

namespace vq::server {

namespace {

// 3 beats of 1.0 s: a relay silent for 3 s counts as lost.
constexpr double LOST_AFTER_S = RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S;

// Steady, so setting the wall clock cannot age the relays. listen() stamps beats with it, so the
// times given to the constructor, pick() and lost() must come from the same clock.
double mono_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Json build_relay_beat(const RelayBeat& b) {
    return Json{{"url", b.url},
                {"capacity", b.capacity},
                {"rooms", b.rooms},
                {"participants", b.participants},
                {"leaving", b.leaving}};
}

bool parse_relay_beat(const Json& body, RelayBeat& out) {
    if (!body.is_object()) return false;
    auto count = [&](const char* key, int64_t& field) {
        auto it = body.find(key);
        if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return false;
        field = it->get<int64_t>();
        return true;
    };
    // Filled apart from `out`, which stays untouched when a field is missing or wrong.
    RelayBeat b;
    b.url = json_string(body, "url");
    b.leaving = json_bool(body, "leaving");
    if (b.url.empty() || !count("capacity", b.capacity) || !count("rooms", b.rooms) ||
        !count("participants", b.participants))
        return false;
    out = std::move(b);
    return true;
}

RelayDirectory::RelayDirectory(double now) : _started(now) {}

bool RelayDirectory::alive(const Relay& r, double now) const {
    return !r.beat.leaving && now - r.seen < LOST_AFTER_S;
}

void RelayDirectory::heard(const RelayBeat& beat, double now) {
    auto [it, fresh] = _relays.try_emplace(beat.url);
    Relay& r = it->second;
    // Worked out before the beat and time are overwritten, or a relay's return would go unlogged.
    bool was_alive = !fresh && alive(r, now);
    r.beat = beat;
    r.seen = now;
    // The new beat's participant count replaces the estimate built up since the last one.
    r.given = 0;
    if (beat.leaving)
        log_info(strf("[relays] %s is stopping", beat.url.c_str()));
    else if (!was_alive)
        log_info(strf("[relays] %s is up (%lld participants of %lld, %lld rooms)", beat.url.c_str(),
                      static_cast<long long>(beat.participants), static_cast<long long>(beat.capacity),
                      static_cast<long long>(beat.rooms)));
}

std::string RelayDirectory::pick(double now) {
    Relay* best = nullptr;
    double best_load = 0;
    for (auto& [url, r] : _relays) {
        // A room given since the last beat counts as one participant, so picks between beats
        // spread out. With 500 participants, 1 room given and capacity 2000, the load is 501 and
        // the share 0.2505.
        int64_t load = r.beat.participants + r.given;
        // Skipping full relays also keeps a capacity of 0 out of the division below.
        if (!alive(r, now) || load >= r.beat.capacity) continue;
        double share = static_cast<double>(load) / static_cast<double>(r.beat.capacity);
        // Equal shares go to the relay with fewer rooms, then to the first URL in map order.
        if (!best || share < best_load || (share == best_load && r.beat.rooms < best->beat.rooms)) {
            best = &r;
            best_load = share;
        }
    }
    if (!best) return "";
    ++best->given;
    return best->beat.url;
}

bool RelayDirectory::lost(const std::string& url, double now) const {
    auto it = _relays.find(url);
    if (it == _relays.end()) return now - _started >= LOST_AFTER_S;
    return !alive(it->second, now);
}

size_t RelayDirectory::alive_count(double now) const {
    size_t n = 0;
    for (auto& [url, r] : _relays) n += alive(r, now);
    return n;
}

void RelayDirectory::link_restored(double now) {
    // Unknown relays get the full wait again too, since lost() measures them from `_started`.
    _started = std::max(_started, now);
    for (auto& [url, r] : _relays)
        if (!r.beat.leaving) r.seen = std::max(r.seen, now);
}

void RelayDirectory::listen(NatsBus& bus) {
    // Both handlers hold `this`, so the directory must outlive their use by the bus.
    bus.on_reconnected([this] { link_restored(mono_now()); });
    bus.subscribe(SUBJECT_RELAY_BEAT, [this](const std::string&, const Json& body) {
        RelayBeat beat;
        if (parse_relay_beat(body, beat)) heard(beat, mono_now());
    });
}

struct RelayRegistrar::Impl {
    NatsBus& bus;
    RelayBeat beat;
    Load load;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    Impl(NatsBus& b, std::string url, int64_t capacity, Load l) : bus(b), load(std::move(l)) {
        beat.url = std::move(url);
        beat.capacity = capacity;
    }
    void publish() {
        load(beat.rooms, beat.participants);
        bus.publish(SUBJECT_RELAY_BEAT, build_relay_beat(beat));
    }
    void run() {
        std::unique_lock<std::mutex> g(lock);
        while (!stopping) {
            // Unlocked while publishing, so stop() can set the flag without waiting for `load` or
            // the bus.
            g.unlock();
            publish();
            g.lock();
            // The predicate catches a stop that came during publish(), when nobody was waiting to
            // be notified.
            wake.wait_for(g, std::chrono::duration<double>(RELAY_BEAT_INTERVAL_S),
                          [this] { return stopping; });
        }
    }
};

std::unique_ptr<RelayRegistrar> RelayRegistrar::start(NatsBus& bus, std::string url, int64_t capacity,
                                                      Load load) {
    auto impl = std::make_unique<Impl>(bus, std::move(url), capacity, std::move(load));
    log_info(strf("[relays] announcing %s (room for %lld participants)", impl->beat.url.c_str(),
                  static_cast<long long>(capacity)));
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<RelayRegistrar>(new RelayRegistrar(std::move(impl)));
}

RelayRegistrar::RelayRegistrar(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

RelayRegistrar::~RelayRegistrar() {
    stop();
}

void RelayRegistrar::stop() {
    // The destructor after an explicit stop() ends here, so the leaving beat is sent once.
    if (!_impl || !_impl->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(_impl->lock);
        _impl->stopping = true;
    }
    _impl->wake.notify_all();
    // Joined first, so that no other thread uses `beat` and no ordinary beat can follow the
    // leaving one.
    _impl->thread.join();
    _impl->beat.leaving = true;
    _impl->publish();
}

}  // namespace vq::server
