// AvatarRepo: the application's one source of avatar models. It fetches the public catalogue
// (`vrms.json`, an array of VRM paths relative to its folder), downloads VRM files with retries
// into a disk cache named by the MD5 of their URL, and imports them on a worker thread (one import
// at a time) into prototypes that rigs are copied from; prototypes live as long as the repository.
// It also delivers the catalogue's thumbnails, shrunk and cached on disk, for the avatar lists.
// One instance for the whole run, owned by the menu wiring; main thread only (imports run through
// and thumbnail decoding run through run_task on a worker with their own copies).
#pragma once

#include <cstddef>
#include <deque>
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
#include "platform/scene/texture.h"
#include "platform/vrm/vrm_importer.h"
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
    static constexpr size_t MAX_THUMB_BYTES = 4 * 1024 * 1024;
    static constexpr int THUMB_MAX_PX = 96;
    static constexpr double THUMB_GAP_S = 0.15;       // pause after each network thumbnail
    static constexpr double THUMB_HOLD_BACK_S = 1.0;  // how often held-back thumbnails look again
    static constexpr int DISK_THUMBS_PER_FRAME = 8;

    struct Options {
        std::string catalog_url;   // a deployment setting; the URL of a file named vrms.json
        std::string cache_dir;     // "": the directory "avatars" of the per-user data directory
        std::string thumb_dir;     // "": the directory "thumbs" of the cache directory
        double delay_scale = 1.0;  // every wait and retry delay is multiplied by it (tests shorten them)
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
    Signal<const std::string& /*avatar url*/, const std::shared_ptr<Texture>&> thumbnail_ready;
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
    // Another catalogue (the control plane that serves it changed); the next fetch reads it.
    void set_catalog_url(std::string url) { _options.catalog_url = std::move(url); }
    const std::string& catalog_url() const { return _options.catalog_url; }
    const std::vector<AvatarCatalogEntry>& catalog() const { return _catalog; }

    // Makes the URL's prototype available, ending in avatar_ready or avatar_failed (never inside
    // this call). A request for a URL already on its way adds nothing: that one reports.
    void request_avatar(const std::string& avatar_url);
    // The prototype itself (callers copy it before use), or null.
    const VrmModel* get_prototype(const std::string& avatar_url) const;
    // The same, shared: a rig build on a worker keeps it alive whatever happens meanwhile.
    std::shared_ptr<const VrmModel> shared_prototype(const std::string& avatar_url) const;
    // A copy of the prototype's scene for one rig, or null.
    std::unique_ptr<Node3D> get_avatar_instance(const std::string& avatar_url) const;
    // Imports a local VRM file on a worker thread, after the import under way (one at a time).
    Task<VrmImportResult> import_file(std::string path);
    // A VRM is being fetched or imported.
    bool is_busy() const { return !_busy.empty(); }
    // The running download of the URL, if any.
    std::optional<DownloadProgress> download_progress(const std::string& avatar_url) const;
    // The last HTTP status a VRM download saw (0 before the first).
    int last_http_status() const { return _last_http_status; }

    // Delivers the avatar's thumbnail by thumbnail_ready when it can (failures are silent): a held
    // one after this call returns, a cached one from disk (at most DISK_THUMBS_PER_FRAME a frame),
    // else a download, one at a time and only while no VRM is being fetched or imported.
    void request_thumbnail(const std::string& avatar_url);
    std::shared_ptr<Texture> thumbnail(const std::string& avatar_url) const;

    std::string cache_path(const std::string& avatar_url) const;
    std::string thumb_cache_path(const std::string& avatar_url) const;

private:
    enum class DownloadOutcome { OK, FAILED, TOO_LARGE, NOT_GLB, RENAME_FAILED };

    Task<void> _fetch_catalog();
    Task<void> _fetch_avatar(std::string url);
    Task<DownloadOutcome> _download(std::string url, std::string path);
    Task<void> _emit_ready_later(std::string url);
    Task<void> _emit_thumbnail_later(std::string url);
    Task<void> _run_disk_thumbs();
    Task<void> _run_network_thumbs();
    Task<void> _retry_network_thumbs_later();
    void _queue_network_thumb(const std::string& url);
    void _hold_thumbnail(const std::string& url, Image image);
    void _set_busy(const std::string& url, bool busy);
    std::vector<AvatarCatalogEntry> _parse_catalog(const Json& list) const;

    Scheduler& _scheduler;
    HttpClient& _http;
    Options _options;
    std::vector<AvatarCatalogEntry> _catalog;
    std::map<std::string, std::shared_ptr<const VrmModel>> _prototypes;
    std::set<std::string> _busy;
    std::map<std::string, DownloadProgress> _downloads;
    std::string _rename_error;
    bool _importing = false;
    std::map<std::string, std::shared_ptr<Texture>> _thumbnails;
    std::deque<std::string> _disk_thumbs, _network_thumbs;
    bool _disk_thumbs_running = false, _network_thumbs_running = false, _network_thumbs_waiting = false;
    int _last_http_status = 0;
};

}  // namespace vq
