// Shared pieces of the control-plane benchmarks: an in-process ControlServer in a temporary data
// directory, blocking HTTP calls through HttpClient, and percentiles.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "server/control/control_server.h"

namespace vq::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct BenchServer {
    std::string dir;
    std::unique_ptr<server::ControlServer> server;
    std::string base;

    explicit BenchServer(size_t worker_threads = 0) {
        set_log_sink([](LogLevel level, std::string_view line) {
            if (level != LogLevel::INFO)
                fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
        dir = (std::filesystem::temp_directory_path() / ("vq-bench-" + hex_encode(random_bytes(6)))).string();
        server::ControlServerOptions o;
        o.data_dir = dir;
        o.server_key = "bench-key";
        o.livekit_key = "bench-lk";
        o.livekit_secret = "bench-lk-secret";
        o.media_url = "ws://127.0.0.1:7880";
        o.auth_burst = 1e9;
        o.auth_per_s = 1e9;
        o.worker_threads = worker_threads;
        // A PostgreSQL URL here runs the same figures on the shared store in place of control.db.
        if (const char* store = std::getenv("VARQUEL_BENCH_STORE")) o.store = store;
        std::string error;
        server = server::ControlServer::start(o, error);
        if (!server) fprintf(stderr, "control server did not start: %s\n", error.c_str());
        base = server ? strf("http://127.0.0.1:%u", server->port()) : "";
    }
    ~BenchServer() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
};

// Blocking calls on the benchmark's thread; the client is polled without sleeping so that the
// figures are the server's and the loopback's, not a poll interval's.
struct BenchClient {
    Scheduler sched;
    HttpClient http;
    std::string base;

    explicit BenchClient(std::string b) : base(std::move(b)) {}

    HttpResponse post(const std::string& path, const std::string& body, const std::string& auth) {
        HttpRequest req;
        req.method = "POST";
        req.url = base + path;
        req.headers = {{"Content-Type", "application/json"}, {"Authorization", auth}};
        req.body = body;
        auto r = sched.run_until_complete(http.request(std::move(req)), 100000000, [this] { http.poll(); });
        return r ? *r : HttpResponse{};
    }

    // A device session token ("" on failure).
    std::string device_token(const std::string& device_id) {
        HttpResponse r = post("/v2/account/authenticate/device?create=true", Json{{"id", device_id}}.dump(),
                              "Basic " + base64_encode("bench-key:"));
        auto j = parse_json(r.body);
        return j ? json_string(*j, "token") : "";
    }

    HttpResponse rpc(const std::string& token, const std::string& id, const Json& payload) {
        return post("/v2/rpc/" + id + "?unwrap=true", payload.dump(), "Bearer " + token);
    }
};

}  // namespace vq::bench
