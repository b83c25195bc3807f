/*
 * Publishes a folder of avatar models over HTTP: a JSON listing, the models and a PNG thumbnail
 * for each. open() takes the entries from a listing file if there is one, otherwise from a scan,
 * and fixes the set of names that may be requested. serve() answers the listing from memory and
 * reads other files from disk per request, after checking the name against that set and the
 * resolved path against the root.
 */
#include "server/avatars/avatar_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

namespace {

// Only s is lowered, so suffix must be given in lower case; "A.VRM" then matches ".vrm".
bool ends_with_lower(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string content_type_of(const std::string& path) {
    if (ends_with_lower(path, ".json")) return "application/json";
    if (ends_with_lower(path, ".png")) return "image/png";
    if (ends_with_lower(path, ".vrm") || ends_with_lower(path, ".glb")) return "model/gltf-binary";
    return "application/octet-stream";
}

ServerResponse not_found() {
    ServerResponse r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "not found\n";
    return r;
}

// Resolves symbolic links and needs the target to exist; a missing file gives "", which
// _resolve_inside turns into a refusal.
std::string canonical_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

// Looks at the text alone, so "a/../b" and "a//b" fail even when they would stay inside. Links on
// disk are invisible here; _resolve_inside deals with those.
bool AvatarCatalog::safe_relative_path(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path[0] == '/') return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
    for (const std::string& part : split(path, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// A dot counts only after the last slash: "cats/tom.vrm" gives "cats/tom.png", while "v1.2/bob"
// gives "v1.2/bob.png".
std::string AvatarCatalog::thumbnail_path(const std::string& entry) {
    size_t dot = entry.rfind('.'), slash = entry.rfind('/');
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? entry.substr(0, dot) : entry) + ".png";
}

std::unique_ptr<AvatarCatalog> AvatarCatalog::open(const std::string& dir, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        error = strf("--avatar-dir: %s is not a folder", dir.c_str());
        return nullptr;
    }
    std::unique_ptr<AvatarCatalog> c(new AvatarCatalog());
    // _resolve_inside compares real paths by prefix, so the root must be resolved as well; if dir
    // were a link, its unresolved name would match nothing.
    c->_root = canonical_path(dir);
    if (c->_root.empty()) {
        error = strf("--avatar-dir: cannot resolve %s", dir.c_str());
        return nullptr;
    }
    std::string listing_path = path_join(dir, LISTING_NAME);
    // symlink_status does not follow links, so a dangling listing link still counts as present and
    // does not quietly switch to the scan.
    if (fs::exists(fs::symlink_status(listing_path, ec))) {
        bool too_big = false;
        auto text = read_regular_file(listing_path, MAX_LISTING_BYTES, too_big);
        if (!text) {
            error = too_big ? strf("%s is larger than %zu bytes", listing_path.c_str(), MAX_LISTING_BYTES)
                            : strf("%s cannot be read (it must be a regular file)", listing_path.c_str());
            return nullptr;
        }
        auto json = parse_json(*text);
        if (!json || !json->is_array()) {
            error = strf("%s is not a JSON array", listing_path.c_str());
            return nullptr;
        }
        // One bad element rejects the whole catalogue, and the error names its index.
        for (size_t i = 0; i < json->size(); ++i) {
            const Json& e = (*json)[i];
            if (!e.is_string() || !safe_relative_path(e.get<std::string>())) {
                error = strf("%s: element %zu is not a relative path inside the folder: %s",
                             listing_path.c_str(), i, e.dump().c_str());
                return nullptr;
            }
            c->_entries.push_back(e.get<std::string>());
        }
        // The file's own text is served, keeping its order and formatting.
        c->_listing = std::move(*text);
    } else {
        // Scans the top level only; models in subfolders need a listing file.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (ends_with_lower(name, ".vrm") && safe_relative_path(name) && it->is_regular_file(ec) &&
                !c->_resolve_inside(name).empty())
                c->_entries.push_back(name);
        }
        // Directory order is unspecified; sorting keeps the listing the same between runs.
        std::sort(c->_entries.begin(), c->_entries.end());
        c->_listing = Json(c->_entries).dump();
    }
    // A missing model only earns a warning and stays servable, so it can be added later without
    // reopening the catalogue. Thumbnails are not checked here.
    for (const std::string& e : c->_entries) {
        c->_servable.insert(e);
        c->_servable.insert(thumbnail_path(e));
        if (c->_resolve_inside(e).empty())
            log_warning("AvatarCatalog",
                        strf("%s is listed but not a file inside %s", e.c_str(), dir.c_str()));
    }
    log_info(strf("[avatars] catalogue of %zu avatars from %s", c->_entries.size(), c->_root.c_str()));
    return c;
}

// The slash test stops sibling folders that share a prefix: with root "/srv/av", "/srv/avatars2/x"
// has 'a' where '/' is required. The size test comes first so that this index exists.
std::string AvatarCatalog::_resolve_inside(const std::string& relative_path) const {
    std::string resolved = canonical_path(path_join(_root, relative_path));
    if (resolved.size() <= _root.size() + 1 || resolved.compare(0, _root.size(), _root) != 0 ||
        resolved[_root.size()] != '/')
        return "";
    return resolved;
}

ServerResponse AvatarCatalog::serve(const std::string& method, const std::string& relative_path) const {
    if (method != "GET") {
        ServerResponse r;
        r.status = 405;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "use GET\n";
        r.headers.push_back({"Allow", "GET"});
        return r;
    }
    ServerResponse r;
    r.headers.push_back({"X-Content-Type-Options", "nosniff"});
    // Answered before the set is consulted, since the listing's name need not be among the
    // entries.
    if (relative_path == LISTING_NAME) {
        r.content_type = "application/json";
        r.body = _listing;
        r.headers.push_back({"Cache-Control", "no-cache"});
        return r;
    }
    // The match is on the exact string, so another spelling of a listed path is a 404.
    if (!_servable.count(relative_path)) return not_found();
    // Resolved anew for each request, because files and links may have changed since open().
    std::string resolved = _resolve_inside(relative_path);
    if (resolved.empty()) return not_found();
    bool too_big = false;
    auto bytes = read_regular_file(resolved, MAX_FILE_BYTES, too_big);
    // Too large and unreadable look the same to the client; only the first is logged.
    if (!bytes) {
        if (too_big)
            log_warning("AvatarCatalog", strf("%s is larger than %zu bytes: not served",
                                              relative_path.c_str(), MAX_FILE_BYTES));
        return not_found();
    }
    r.content_type = content_type_of(relative_path);
    r.body = std::move(*bytes);
    return r;
}

}  // namespace vq::server
