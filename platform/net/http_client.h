// HTTP client for the main thread: requests run on one curl multi handle that poll() advances
// once per frame, and each answer resumes the awaiting Task on a later frame. TLS, redirects and
// gzip come from libcurl. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/task.h"

namespace vq {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    double timeout_s = 30.0;
    // Larger answers are cut off with `body_too_large` set; 0: no limit.
    size_t max_body_bytes = 0;
    // When set, the body is written to this file (created or truncated) instead of `body`.
    std::string body_path;
    // Called on the main thread, from poll(), as body bytes arrive; total is 0 when unknown.
    std::function<void(size_t received, size_t total)> on_progress;
};

struct HttpResponse {
    Error error = Error::OK;  // transport-level failure (CANT_CONNECT, TIMEOUT, ...); OK when an answer came
    std::string error_text;   // curl's reason when error != OK
    int status = 0;           // HTTP status when an answer came
    HttpHeaders headers;      // names in lower case
    std::string body;
    bool body_too_large = false;  // the answer passed max_body_bytes (error is INVALID_DATA)

    bool ok() const { return error == Error::OK && status >= 200 && status < 300; }
    std::string header(std::string_view name) const;  // "" when absent
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();  // abandons requests still running; their Tasks never resume
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Task<HttpResponse> request(HttpRequest req);
    // Advances every transfer; call once per frame.
    void poll();
    size_t active_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Percent-encodes a text for a URL query value.
std::string url_encode(std::string_view text);

}  // namespace vq
