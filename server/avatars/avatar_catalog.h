// AvatarCatalog: the public avatar catalogue host. Serves `vrms.json` (a JSON array of VRM paths
// relative to the folder), each listed VRM and its PNG thumbnail (same path, extension ".png")
// from one folder, and nothing else: a path that is not exactly a listed file or its thumbnail,
// or that resolves outside the folder, is not found. Opened once by varquel-server's main before
// any port opens; afterwards read-only, so serve() may run on any thread (the control plane's
// event loop calls it).
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/net/http_request.h"

namespace vq::server {

class AvatarCatalog {
public:
    static constexpr const char* LISTING_NAME = "vrms.json";
    static constexpr size_t MAX_LISTING_BYTES = 1024 * 1024;  // what clients accept
    static constexpr size_t MAX_FILE_BYTES = 20 * 1024 * 1024;

    // The folder's own vrms.json when it has one (checked: a JSON array of safe relative paths,
    // within MAX_LISTING_BYTES), else a listing of the folder's .vrm files in name order.
    // nullptr with `error` naming the folder or file and what is wrong.
    static std::unique_ptr<AvatarCatalog> open(const std::string& dir, std::string& error);

    // `relative_path` is the percent-decoded request path after the catalogue's prefix.
    ServerResponse serve(const std::string& method, const std::string& relative_path) const;

    const std::vector<std::string>& entries() const { return _entries; }

    // A path made of named components only: not empty, not absolute, no "." or ".." or empty
    // component, no backslash or control character.
    static bool safe_relative_path(const std::string& path);
    // "a/b.vrm" -> "a/b.png"; "a.d/b" -> "a.d/b.png".
    static std::string thumbnail_path(const std::string& entry);

private:
    AvatarCatalog() = default;
    // Under the folder as it resolves now (symbolic links followed), or "" when it lands outside.
    std::string _resolve_inside(const std::string& relative_path) const;

    std::string _root;  // canonical
    std::string _listing;
    std::vector<std::string> _entries;
    std::set<std::string> _servable;  // entries and their thumbnails
};

}  // namespace vq::server
