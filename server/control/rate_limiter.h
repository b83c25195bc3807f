// Token buckets by key (remote address, account): `burst` calls at once, refilled at `per_s`.
// Owned by the control server; its event-loop thread only.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

namespace vq::server {

class RateLimiter {
public:
    RateLimiter(double burst, double per_s) : _burst(burst), _per_s(per_s) {}

    // Takes one token for `key`; false when its bucket is empty.
    bool allow(const std::string& key, double now) {
        if (_buckets.size() > 100000) forget_full(now);
        auto [it, fresh] = _buckets.try_emplace(key, Bucket{_burst, now});
        Bucket& b = it->second;
        if (!fresh) {
            b.tokens = std::min(_burst, b.tokens + (now - b.stamp) * _per_s);
            b.stamp = now;
        }
        if (b.tokens < 1.0) return false;
        b.tokens -= 1.0;
        return true;
    }

private:
    struct Bucket {
        double tokens;
        double stamp;
    };
    // Buckets that have refilled are the same as absent ones.
    void forget_full(double now) {
        for (auto it = _buckets.begin(); it != _buckets.end();)
            it = it->second.tokens + (now - it->second.stamp) * _per_s >= _burst ? _buckets.erase(it)
                                                                                 : std::next(it);
    }
    double _burst;
    double _per_s;
    std::unordered_map<std::string, Bucket> _buckets;
};

}  // namespace vq::server
