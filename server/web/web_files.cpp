/*
 * Answers GET requests with files read from one folder. open() resolves that folder once and keeps
 * the canonical path in _root. serve() checks the requested path as text, resolves it through
 * symbolic links, compares the result with _root and only then reads the file into the response. A
 * refused path and an unreadable file both end in the same plain 404, so the reply does not tell
 * which step failed.
 */
#include "server/web/web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/avatars/avatar_catalog.h"

namespace vq::server {

namespace {

ServerResponse plain(int status, const char* text) {
    ServerResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

// realpath fails for a path that does not exist; both callers rely on getting an empty string
// then.
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Only the end of s is lowered, so the suffix must be given in lower case: "A.PNG" matches ".png".
bool ends_with(const std::string& s, const char* suffix) {
    std::string tail(suffix);
    return s.size() >= tail.size() && to_lower(s.substr(s.size() - tail.size())) == tail;
}

}  // namespace

std::string WebFiles::content_type_of(const std::string& path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".wasm")) return "application/wasm";  // needed for streaming compilation
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".json")) return "application/json";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".vrm") || ends_with(path, ".glb")) return "model/gltf-binary";
    if (ends_with(path, ".wav")) return "audio/wav";
    return "application/octet-stream";
}

std::unique_ptr<WebFiles> WebFiles::open(const std::string& dir, std::string& error) {
    std::error_code ec;
    // With the error_code overload a failed lookup reads as false instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) {
        error = strf("--web-dir: %s is not a folder", dir.c_str());
        return nullptr;
    }
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<WebFiles> w(new WebFiles());
    w->_root = canonical(dir);
    if (w->_root.empty()) {
        error = strf("--web-dir: cannot resolve %s", dir.c_str());
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(path_join(w->_root, INDEX_NAME), ec)) {
        error =
            strf("--web-dir: %s has no %s (bash scripts/web.sh builds the page)", dir.c_str(), INDEX_NAME);
        return nullptr;
    }
    log_info(strf("[web] serving the browser page from %s", w->_root.c_str()));
    return w;
}

ServerResponse WebFiles::serve(const std::string& method, const std::string& relative_path) const {
    if (method != "GET") {
        ServerResponse r = plain(405, "use GET\n");
        r.headers.push_back({"Allow", "GET"});
        return r;
    }
    const std::string rel = relative_path.empty() ? INDEX_NAME : relative_path;
    if (!AvatarCatalog::safe_relative_path(rel)) return plain(404, "not found\n");
    const std::string resolved = canonical(path_join(_root, rel));
    // The byte after the root must be a slash: with root /srv/web, /srv/web2/a shares the prefix
    // but is refused. The length test comes first because it rejects the empty result of a failed
    // resolve and keeps the index in range.
    if (resolved.size() <= _root.size() + 1 || resolved.compare(0, _root.size(), _root) != 0 ||
        resolved[_root.size()] != '/')
        return plain(404, "not found\n");
    bool too_big = false;
    std::optional<std::string> bytes = read_regular_file(resolved, MAX_FILE_BYTES, too_big);
    if (too_big)
        log_warning("WebFiles", strf("%s is larger than %zu bytes: not served", rel.c_str(), MAX_FILE_BYTES));
    if (!bytes) return plain(404, "not found\n");
    ServerResponse r;
    // The type follows the requested name, not the link's target.
    r.content_type = content_type_of(rel);
    r.body = std::move(*bytes);
    // A rebuilt page is picked up on the next load.
    r.headers.push_back({"Cache-Control", "no-cache"});
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    return r;
}

}  // namespace vq::server
