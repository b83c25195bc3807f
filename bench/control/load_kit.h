// A load generator for the control-plane benchmarks: many keep-alive HTTP connections driven from a
// few epoll threads, each connection either paced (calls per second) or closed-loop (the next call
// as soon as the answer is in), with the latency of every answered call. Requests are prepared
// bytes, so the generator's own cost stays small beside the server's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/control/bench_kit.h"

namespace vq::bench {

// One kind of caller: `connections` sockets, each at `rate` calls per second or closed-loop when
// rate is 0. Connection c sends requests c, c + connections, c + 2 * connections, ... (modulo the
// list), so each socket has its own share of the list.
struct LoadGroup {
    int connections = 1;
    double rate = 0;
    std::vector<std::string> requests;
    size_t limit = 0;  // calls per connection; 0: as many as the run's time allows
};

struct GroupResult {
    uint64_t calls = 0;
    uint64_t failures = 0;  // answers other than 2xx, and sockets that broke
    std::vector<double> ms;
};

inline void raise_fd_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline std::string http_post(int port, const std::string& path, const std::string& auth,
                             const std::string& body) {
    return strf(
        "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nAuthorization: %s\r\n"
        "Content-Length: %zu\r\n\r\n%s",
        path.c_str(), port, auth.c_str(), body.size(), body.c_str());
}

class LoadRun {
public:
    LoadRun(int port, std::vector<LoadGroup> groups, int threads = 4)
        : _port(port), _groups(std::move(groups)) {
        raise_fd_limit();
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> phase(0, 1);
        for (size_t g = 0; g < _groups.size(); ++g)
            for (int c = 0; c < _groups[g].connections; ++c) {
                Conn conn;
                conn.group = g;
                conn.k = static_cast<size_t>(c);
                conn.fd = connect_loopback(port);
                // Paced sockets start spread over one period, not all at once.
                conn.offset = _groups[g].rate > 0 ? phase(rng) / _groups[g].rate : 0;
                _conns.push_back(std::move(conn));
            }
        _threads = std::max(1, threads);
    }
    ~LoadRun() {
        for (auto& c : _conns)
            if (c.fd >= 0) close(c.fd);
    }

    bool connected() const {
        for (auto& c : _conns)
            if (c.fd < 0) return false;
        return true;
    }

    // Drives every connection for `seconds`; the results are per group, in group order.
    std::vector<GroupResult> run(double seconds) {
        std::vector<std::vector<GroupResult>> parts(static_cast<size_t>(_threads),
                                                    std::vector<GroupResult>(_groups.size()));
        double start = now_s() + 0.01;
        std::vector<std::thread> threads;
        for (int t = 0; t < _threads; ++t)
            threads.emplace_back([this, t, start, seconds, &parts] {
                drive(t, start, start + seconds, parts[static_cast<size_t>(t)]);
            });
        for (auto& th : threads) th.join();
        std::vector<GroupResult> out(_groups.size());
        for (auto& p : parts)
            for (size_t g = 0; g < p.size(); ++g) {
                out[g].calls += p[g].calls;
                out[g].failures += p[g].failures;
                out[g].ms.insert(out[g].ms.end(), p[g].ms.begin(), p[g].ms.end());
            }
        return out;
    }

private:
    struct Conn {
        int fd = -1;
        size_t group = 0;
        size_t k = 0;  // the next request, cycled
        double offset = 0;
        double due = 0;
        double sent_at = 0;
        size_t sent = 0;
        bool busy = false;
        bool broken = false;
        std::string in;
    };

    bool send_next(Conn& c, double now) {
        const auto& reqs = _groups[c.group].requests;
        const std::string& r = reqs[c.k % reqs.size()];
        c.k += static_cast<size_t>(_groups[c.group].connections);
        c.sent_at = now;
        c.busy = true;
        ++c.sent;
        size_t off = 0;
        while (off < r.size()) {
            ssize_t n = ::write(c.fd, r.data() + off, r.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // One whole answer at the front of c.in: its status, or -1 while incomplete.
    static int take_answer(Conn& c) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return -1;
        size_t len = 0;
        const char* cl = "content-length:";
        for (size_t i = 0; i + 15 < end; ++i)
            if (strncasecmp(c.in.data() + i, cl, 15) == 0) {
                len = std::strtoul(c.in.data() + i + 15, nullptr, 10);
                break;
            }
        if (c.in.size() < end + 4 + len) return -1;
        int status = c.in.size() > 12 ? std::atoi(c.in.data() + 9) : 0;
        c.in.erase(0, end + 4 + len);
        return status;
    }

    void drive(int t, double start, double end, std::vector<GroupResult>& out) {
        int ep = epoll_create1(0);
        std::vector<Conn*> mine;
        for (size_t i = static_cast<size_t>(t); i < _conns.size(); i += static_cast<size_t>(_threads)) {
            Conn* c = &_conns[i];
            if (c->fd < 0) continue;
            c->due = start + c->offset;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = c;
            epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
            mine.push_back(c);
        }
        std::vector<epoll_event> events(256);
        char buf[16384];
        for (;;) {
            double now = now_s();
            if (now >= end) break;
            double next = end;
            bool all_done = true;
            for (Conn* c : mine) {
                size_t limit = _groups[c->group].limit;
                bool spent = limit > 0 && c->sent >= limit;
                if (!c->broken && (c->busy || !spent)) all_done = false;
                if (c->busy || c->broken || spent) continue;
                double rate = _groups[c->group].rate;
                if (rate <= 0 || c->due <= now) {
                    if (!send_next(*c, now)) {
                        c->broken = true;
                        ++out[c->group].failures;
                        continue;
                    }
                    if (rate > 0) c->due = std::max(c->due + 1 / rate, now);
                } else {
                    next = std::min(next, c->due);
                }
            }
            if (all_done) break;
            int timeout = static_cast<int>(std::max(0.0, std::min(next - now_s(), 0.01)) * 1000);
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
            double at = now_s();
            for (int i = 0; i < n; ++i) {
                Conn* c = static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
                ssize_t got = ::read(c->fd, buf, sizeof buf);
                if (got <= 0) {
                    if (!c->broken) ++out[c->group].failures;
                    c->broken = true;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                    continue;
                }
                c->in.append(buf, static_cast<size_t>(got));
                int status;
                while ((status = take_answer(*c)) >= 0) {
                    GroupResult& r = out[c->group];
                    ++r.calls;
                    if (status < 200 || status >= 300) ++r.failures;
                    r.ms.push_back((at - c->sent_at) * 1000);
                    c->busy = false;
                    size_t limit = _groups[c->group].limit;
                    if (_groups[c->group].rate <= 0 && at < end && (limit == 0 || c->sent < limit) &&
                        !send_next(*c, at)) {
                        c->broken = true;
                        ++r.failures;
                    }
                }
            }
        }
        close(ep);
        // Answers still on their way are dropped with their sockets; the next run opens new ones.
    }

    int _port;
    std::vector<LoadGroup> _groups;
    std::vector<Conn> _conns;
    int _threads = 4;
};

}  // namespace vq::bench
