// The browser form of HttpClient: each request is the page's fetch(). The page calls back into
// vq_http_done when the answer (or the failure) is complete; poll() hands the finished answers to
// their Tasks, so that they resume on a frame as native answers do. The browser follows
// redirects and decodes encodings itself.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <map>

#include "platform/core/json.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"

namespace vq {

namespace {

// One running fetch. request() fills `request` and registers the entry, vq_http_done fills
// `answer` and sets `finished`, and poll() takes the entry out and completes `done`. The request
// is kept because its size limit, progress callback and file path are only looked at when the
// answer arrives.
struct Transfer {
    Completion<HttpResponse> done;
    HttpRequest request;
    HttpResponse answer;
    bool finished = false;
};

// Requests by id across every client; a client's destructor drops its own.
std::map<int, std::pair<const void*, std::unique_ptr<Transfer>>>& transfers() {
    // The pointer in each entry is the owning client's Impl address, compared as an identity and
    // not followed.
    static std::map<int, std::pair<const void*, std::unique_ptr<Transfer>>> t;
    return t;
}

// The page-side code is JavaScript: clang-format would break its operators apart.
// clang-format off
EM_JS(void, vq_js_fetch,
      (int id, const char* method, const char* url, const char* headers_json, const char* body, int body_len,
       int timeout_ms),
      {
          const m = UTF8ToString(method);
          const init = {method : m, headers : JSON.parse(UTF8ToString(headers_json)), redirect : "follow"};
          if (body_len > 0 || (m !== "GET" && m !== "HEAD")) init.body = HEAPU8.slice(body, body + body_len);
          const abort = new AbortController();
          init.signal = abort.signal;
          const timer = setTimeout(() => abort.abort(), timeout_ms);
          const done = (status, headers, bytes, error) => {
              clearTimeout(timer);
              const h = stringToNewUTF8(JSON.stringify(headers));
              const e = stringToNewUTF8(error);
              const p = _malloc(Math.max(1, bytes.length));
              HEAPU8.set(bytes, p);
              _vq_http_done(id, status, h, p, bytes.length, e);
              _free(h);
              _free(e);
              _free(p);
          };
          fetch(UTF8ToString(url), init)
              .then(async (r) => {
                  const headers = [];
                  r.headers.forEach((v, k) => headers.push([ k.toLowerCase(), v ]));
                  const bytes = new Uint8Array(await r.arrayBuffer());
                  done(r.status, headers, bytes, "");
              })
              .catch((err) => done(0, [], new Uint8Array(0),
                                   abort.signal.aborted ? "timeout" : String(err && err.message || err)));
      });
// clang-format on

}  // namespace

// Nothing is stored here that the client reads back: the object exists so that its address can
// mark the client's entries in transfers().
struct HttpClient::Impl {
    int dummy = 0;
};

// Called from vq_js_fetch's `done`, which frees the three buffers as soon as this returns, so all
// that is needed later is copied here.
extern "C" EMSCRIPTEN_KEEPALIVE void vq_http_done(int id, int status, const char* headers_json,
                                                  const char* body, int body_len, const char* error) {
    auto it = transfers().find(id);
    if (it == transfers().end()) return;  // abandoned by its client
    Transfer& t = *it->second.second;
    HttpResponse& r = t.answer;
    // The page passes status 0 only from its catch branch; the text is "timeout" when the abort
    // timer fired, otherwise the browser's reason.
    if (status == 0) {
        r.error = std::string_view(error) == "timeout" ? Error::TIMEOUT : Error::CANT_CONNECT;
        r.error_text = error;
    } else {
        r.status = status;
        // Headers come as a JSON array of [name, value] pairs with the names already in lower
        // case; an element of another shape is skipped.
        if (auto h = parse_json(headers_json); h && h->is_array())
            for (const Json& pair : *h)
                if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
                    r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        // Assigned by length, so a binary body keeps its zero bytes.
        r.body.assign(body, size_t(body_len));
        // With a limit of 1000, a body of 1500 bytes keeps its first 1000 and reports
        // INVALID_DATA, while the HTTP status stays readable. A body of exactly 1000 passes.
        if (t.request.max_body_bytes && r.body.size() > t.request.max_body_bytes) {
            r.body.resize(t.request.max_body_bytes);
            r.body_too_large = true;
            r.error = Error::INVALID_DATA;
        }
        // The body arrives in one piece, so progress is reported once, after any cut, with both
        // numbers equal.
        if (t.request.on_progress) t.request.on_progress(r.body.size(), r.body.size());
        if (!t.request.body_path.empty()) {
            std::FILE* f = std::fopen(t.request.body_path.c_str(), "wb");
            if (!f) {
                r.error = Error::CANT_CREATE;
                r.error_text = "cannot create " + t.request.body_path;
            } else {
                std::fwrite(r.body.data(), 1, r.body.size(), f);
                std::fclose(f);
            }
            // With a body_path the caller gets the bytes in the file and an empty `body`, also
            // when the file could not be created.
            r.body.clear();
        }
    }
    // Set last, since poll() hands over an answer as soon as it sees this flag.
    t.finished = true;
}

HttpClient::HttpClient() : _impl(std::make_unique<Impl>()) {}

// Dropping the entry is enough to abandon a request: the fetch runs on in the page, and
// vq_http_done then finds no such id.
HttpClient::~HttpClient() {
    for (auto it = transfers().begin(); it != transfers().end();)
        it = it->second.first == _impl.get() ? transfers().erase(it) : std::next(it);
}

Task<HttpResponse> HttpClient::request(HttpRequest req) {
    static int next_id = 1;
    const int id = next_id++;
    auto t = std::make_unique<Transfer>();
    // Taken before the Transfer moves into the map, because poll() has already removed the entry
    // when this coroutine goes on.
    Completion<HttpResponse> done = t->done;
    Json headers = Json::object();
    // A JSON object holds one value per name, so the last of several headers with the same name is
    // sent.
    for (const auto& [name, value] : req.headers) headers[name] = value;
    const std::string method = req.method.empty() ? "GET" : req.method;
    // Copied out because `req` is moved away below, before the call that needs them. The script
    // reads the strings and slices the body during that call, so they need not live longer.
    const std::string url = req.url, body = req.body;
    const int timeout_ms = int(req.timeout_s * 1000);
    t->request = std::move(req);
    // Registered before the fetch starts, so that vq_http_done can find the id.
    transfers().emplace(id, std::make_pair(_impl.get(), std::move(t)));
    vq_js_fetch(id, method.c_str(), url.c_str(), headers.dump().c_str(), body.data(), int(body.size()),
                timeout_ms);
    co_return co_await done;
}

void HttpClient::poll() {
    for (auto it = transfers().begin(); it != transfers().end();) {
        if (it->second.first == _impl.get() && it->second.second->finished) {
            // The entry leaves the map before set(), which may run awaiting code that calls
            // request() and adds to the same map. Insertion leaves `it` valid, as std::map keeps
            // its iterators.
            std::unique_ptr<Transfer> t = std::move(it->second.second);
            it = transfers().erase(it);
            t->done.set(std::move(t->answer));
        } else {
            ++it;
        }
    }
}

// Counts finished answers too, until poll() has handed them over.
size_t HttpClient::active_count() const {
    size_t n = 0;
    for (const auto& [id, entry] : transfers())
        if (entry.first == _impl.get()) ++n;
    return n;
}

}  // namespace vq
