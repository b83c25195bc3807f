// AvatarRepo: the application's one source of avatar models. It fetches the public catalogue
// (`vrms.json`, an array of VRM paths relative to its folder), downloads VRM files with retries
// into a disk cache named by the MD5 of their URL, and imports them on a worker thread (one import
// at a time) into prototypes that rigs are copied from; prototypes live as long as the repository.
// One instance for the whole run, owned by the menu wiring; main thread only (imports run through
// run_task on a worker with their own copies).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/net/http_client.h"
#include "platform/vrm/vrm_limits.h"
#include "platform/vrm/vrm_model.h"

namespace vq {

struct AvatarCatalogEntry {
    std::string name;
    std::string url;
    std::string thumb_url;

    bool operator==(const AvatarCatalogEntry&) const = default;
};

class AvatarRepo : public Guarded {
public:
    static constexpr size_t MAX_VRM_BYTES = VRM_MAX_FILE_BYTES;
    static constexpr size_t MAX_CATALOG_BYTES = 1024 * 1024;
    static constexpr int VRM_ATTEMPTS = 3;
    static constexpr double RETRY_BASE_S = 2.0;
    static constexpr double RATE_LIMITED_RETRY_S = 30.0;

    struct Options {
        std::string catalog_url;  // a deployment setting; the URL of a file named vrms.json
        std::string cache_dir;    // "": the directory "avatars" of the per-user data directory
        double delay_scale = 1.0;  // every retry delay is multiplied by it (tests shorten them)
    };

    struct DownloadProgress {
        size_t received = 0;
        size_t total = 0;  // 0 while the server has not said
    };

    AvatarRepo(Scheduler& scheduler, HttpClient& http, Options options);
    ~AvatarRepo();
    AvatarRepo(const AvatarRepo&) = delete;
    AvatarRepo& operator=(const AvatarRepo&) = delete;

    // After every catalogue fetch; an empty list on failure.
    Signal<const std::vector<AvatarCatalogEntry>&> catalog_ready;
    Signal<const std::string& /*url*/> avatar_ready;
    Signal<const std::string& /*url*/, const std::string& /*reason*/> avatar_failed;
    Signal<bool> busy_changed;
    // As a VRM download advances.
    Signal<const std::string& /*url*/, const DownloadProgress&> download_progressed;

    // The file name, cut at its first "." (unless that is its first character), then the part
    // after the last "_".
    static std::string display_name(std::string_view url);
    // The URL with its extension (a "." after the last "/") replaced by ".png".
    static std::string thumb_url_for(std::string_view avatar_url);
    // The URL with its last path segment percent-encoded, as it goes out.
    static std::string encode_last_segment(std::string_view url);

    void fetch_catalog();
    const std::vector<AvatarCatalogEntry>& catalog() const { return _catalog; }

    // Makes the URL's prototype available, ending in avatar_ready or avatar_failed (never inside
    // this call). A request for a URL already on its way adds nothing: that one reports.
    void request_avatar(const std::string& avatar_url);
    // The prototype itself (callers copy it before use), or null.
    const VrmModel* get_prototype(const std::string& avatar_url) const;
    // A copy of the prototype's scene for one rig, or null.
    std::unique_ptr<Node3D> get_avatar_instance(const std::string& avatar_url) const;
    // A VRM is being fetched or imported.
    bool is_busy() const { return !_busy.empty(); }
    // The running download of the URL, if any.
    std::optional<DownloadProgress> download_progress(const std::string& avatar_url) const;
    // The last HTTP status a VRM download saw (0 before the first).
    int last_http_status() const { return _last_http_status; }

    std::string cache_path(const std::string& avatar_url) const;

private:
    enum class DownloadOutcome { OK, FAILED, TOO_LARGE, NOT_GLB, RENAME_FAILED };

    Task<void> _fetch_catalog();
    Task<void> _fetch_avatar(std::string url);
    Task<DownloadOutcome> _download(std::string url, std::string path);
    Task<void> _emit_ready_later(std::string url);
    void _set_busy(const std::string& url, bool busy);
    std::vector<AvatarCatalogEntry> _parse_catalog(const Json& list) const;

    Scheduler& _scheduler;
    HttpClient& _http;
    Options _options;
    std::vector<AvatarCatalogEntry> _catalog;
    std::map<std::string, std::unique_ptr<VrmModel>> _prototypes;
    std::set<std::string> _busy;
    std::map<std::string, DownloadProgress> _downloads;
    std::string _rename_error;
    bool _importing = false;
    int _last_http_status = 0;
};

}  // namespace vq
