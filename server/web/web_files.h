// WebFiles: the browser build's page and its files, served by the control plane under PATH_WEB so
// that a user opens one URL. Serves regular files inside one folder and nothing else: a path with
// an empty, "." or ".." component, or one that resolves outside the folder, is not found; the
// folder's index.html answers for the prefix itself. Opened once by varquel-server's main before
// any port opens; afterwards read-only, so serve() may run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/net/http_request.h"

namespace vq::server {

class WebFiles {
public:
    static constexpr size_t MAX_FILE_BYTES = 64 * 1024 * 1024;
    static constexpr const char* INDEX_NAME = "index.html";

    // nullptr with `error` naming the folder and what is wrong (not a folder, no index.html).
    static std::unique_ptr<WebFiles> open(const std::string& dir, std::string& error);

    // `relative_path` is the percent-decoded request path after the prefix ("" for the page).
    ServerResponse serve(const std::string& method, const std::string& relative_path) const;

    static std::string content_type_of(const std::string& path);

private:
    WebFiles() = default;
    std::string _root;  // canonical
};

}  // namespace vq::server
