// libcurl multi behind HttpClient: poll() advances every transfer without blocking; a finished
// transfer completes its Completion, so the awaiting Task resumes on the scheduler's next tick.
#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/core/text.h"

namespace vq {

namespace {

// One request's state, kept on the heap because libcurl holds raw pointers to it (callback data)
// and to request_body. It must therefore outlive its easy handle's last use. The destructor closes
// only the file; easy and header_list are freed by finish() or ~HttpClient.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    size_t max_body_bytes = 0;
    FILE* body_file = nullptr;
    size_t received = 0;
    std::function<void(size_t, size_t)> on_progress;
    HttpResponse response;
    Completion<HttpResponse> done;

    ~Transfer() {
        if (body_file) std::fclose(body_file);
    }
};

// Write callback: any return other than n makes curl abort. The limit is checked before storing,
// so with max_body_bytes 1000 and 900 received, a 200-byte chunk is refused whole. A limit of 0
// means unlimited.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->max_body_bytes && t->received + n > t->max_body_bytes) {
        t->response.body_too_large = true;
        return 0;  // curl stops the transfer with a write error
    }
    if (t->body_file) {
        if (std::fwrite(data, 1, n, t->body_file) != n) return 0;
    } else {
        t->response.body.append(data, n);
    }
    t->received += n;
    if (t->on_progress) {
        // curl reports -1 for an unknown length, which on_progress sees as a total of 0.
        curl_off_t total = 0;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        t->on_progress(t->received, total > 0 ? size_t(total) : 0);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line starts the headers of the next response (redirects, 100 Continue).
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();
        return size * count;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return size * count;
}

Error map_curl_error(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::CANT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return Error::TIMEOUT;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error::INVALID_PARAMETER;
        default:
            return Error::CONNECTION_ERROR;
    }
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Owns each running transfer, keyed by its easy handle, from request() until finish() takes it
// out.
struct HttpClient::Impl {
    CURLM* multi = nullptr;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers;

    void finish(CURL* easy, CURLcode code) {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        curl_multi_remove_handle(multi, easy);
        if (t->body_file) {
            // fclose flushes buffered data, so a full disk may show up only here; a transfer curl
            // called successful then becomes a write error.
            if (std::fclose(t->body_file) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
            // Keeps ~Transfer from closing the file a second time.
            t->body_file = nullptr;
        }
        if (code == CURLE_FILESIZE_EXCEEDED) t->response.body_too_large = true;
        // Tested before the code, because a refusal in on_body reaches here as a plain write
        // error.
        if (t->response.body_too_large) {
            t->response.error = Error::INVALID_DATA;
            t->response.error_text = "answer over the size limit";
        } else if (code == CURLE_OK) {
            // Any HTTP answer counts as success here: a 404 sets status and leaves error
            // untouched.
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<int>(status);
        } else {
            t->response.error = map_curl_error(code);
            t->response.error_text = curl_easy_strerror(code);
        }
        curl_easy_cleanup(easy);
        curl_slist_free_all(t->header_list);
        // Set last, once the handle is released and the file closed, so whoever awaits the result
        // can open the finished file.
        t->done.set(std::move(t->response));
    }
};

HttpClient::HttpClient() : _impl(std::make_unique<Impl>()) {
    static CurlGlobal global;
    _impl->multi = curl_multi_init();
}

HttpClient::~HttpClient() {
    // Easy handles must go before the multi handle, and before the Transfers they point into.
    for (auto& [easy, t] : _impl->transfers) {
        curl_multi_remove_handle(_impl->multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(t->header_list);
    }
    _impl->transfers.clear();
    curl_multi_cleanup(_impl->multi);
}

Task<HttpResponse> HttpClient::request(HttpRequest req) {
    auto t = std::make_unique<Transfer>();
    // Taken before t moves into the map; finish() sets the Transfer's copy and this coroutine
    // awaits this one.
    Completion<HttpResponse> done = t->done;
    CURL* easy = curl_easy_init();
    if (!easy) {
        HttpResponse r;
        r.error = Error::OUT_OF_MEMORY;
        r.error_text = "curl_easy_init failed";
        co_return r;
    }
    t->easy = easy;
    t->request_body = std::move(req.body);
    t->max_body_bytes = req.max_body_bytes;
    t->on_progress = std::move(req.on_progress);
    if (!req.body_path.empty()) {
        t->body_file = std::fopen(req.body_path.c_str(), "wb");
        if (!t->body_file) {
            curl_easy_cleanup(easy);
            HttpResponse r;
            r.error = Error::CANT_CREATE;
            r.error_text = "cannot create " + req.body_path;
            co_return r;
        }
    }
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
    // Seconds to milliseconds: 60 gives 60000 here but a connect limit of 15000, while 5 gives
    // 5000 for both. For curl, 0 means no overall limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_s * 1000));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(req.timeout_s, 15.0) * 1000));
    // Covers announced lengths only; on_body counts the decoded bytes that actually arrive.
    if (req.max_body_bytes)  // refuses an announced length before any body arrives
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

    std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "HEAD") {
        // Without this curl would wait for a body that a HEAD answer never has.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !t->request_body.empty()) {
        // POSTFIELDS alone would turn the request into a POST; this keeps the verb, also for a GET
        // with a body.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl does not copy this buffer, so request_body must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
        // The explicit size lets bodies contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    }
    bool has_expect = false;
    for (const auto& [name, value] : req.headers) {
        if (to_lower(name) == "expect") has_expect = true;
        t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
    }
    // curl would otherwise wait for 100 Continue on larger bodies, which costs a second.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    // Moving the unique_ptr leaves the Transfer at the same address, so the callback pointers set
    // above stay valid.
    _impl->transfers.emplace(easy, std::move(t));
    curl_multi_add_handle(_impl->multi, easy);
    co_return co_await done;
}

void HttpClient::poll() {
    int running = 0;
    curl_multi_perform(_impl->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(_impl->multi, &left)) {
        // finish() removes the handle, which invalidates msg; both values are passed by copy, and
        // msg is not touched afterwards.
        if (msg->msg == CURLMSG_DONE) _impl->finish(msg->easy_handle, msg->data.result);
    }
}

size_t HttpClient::active_count() const {
    return _impl->transfers.size();
}

}  // namespace vq
