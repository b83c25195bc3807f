/*
 * Fetches the avatar catalogue, VRM files and thumbnails over HTTP, caches the files on disk and
 * holds the loaded results in memory by avatar URL. Requests return at once and start coroutines
 * on the scheduler; outcomes arrive through signals. A VRM passes from download through a check of
 * its first bytes to an import on a worker, and only then becomes a prototype that can be
 * instantiated. Thumbnails are looked for in memory, then on disk, then on the network, where the
 * busy state of the avatars holds them back.
 */
#include "avatar/avatar_repo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/png.h"
#include "platform/vrm/vrm_importer.h"

namespace vq {

namespace {

constexpr const char* CLS = "AvatarRepo";
constexpr double VRM_TIMEOUT_S = 600.0;

std::string_view file_name_of(std::string_view url) {
    size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Why a catalogue element may not become a URL, or null when it may: the catalogue names files
// inside its own folder only.
const char* catalog_path_refusal(const std::string& path) {
    if (path.empty()) return "empty";
    // The colon test refuses anything with a scheme, not only paths that start with a slash.
    if (path.front() == '/' || path.find(':') != std::string::npos) return "absolute";
    if (path.find('\\') != std::string::npos) return "backslash";
    // Lowercasing lets one search find both %2e and %2E, so "%2E%2e/x" is seen as "../x". The
    // decoded copy serves this test only. Any double dot is refused, even inside a name such as
    // "a..b.vrm".
    std::string decoded = to_lower(path);
    for (size_t at; (at = decoded.find("%2e")) != std::string::npos;) decoded.replace(at, 3, ".");
    if (decoded.find("..") != std::string::npos) return "climbs out of the catalogue's folder";
    return nullptr;
}

// A binary glTF file begins with these four bytes; a file that is missing or shorter gives false.
bool starts_as_glb(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char magic[4] = {};
    bool glb = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "glTF", 4) == 0;
    std::fclose(f);
    return glb;
}

// A thumbnail as cached: the PNG shrunk to THUMB_MAX_PX wide, saved under `path` (written whole,
// then renamed). Nothing for a body that is not a PNG or whose header claims an image far larger
// than any thumbnail (its decoding alone could take gigabytes). Runs on a worker.
std::optional<Image> shrink_and_cache_thumbnail(const std::string& body, const std::string& path) {
    static const char PNG_MAGIC[] = "\x89PNG\r\n\x1a\n";
    constexpr uint64_t MAX_SOURCE_PIXELS = 4096 * 4096;
    // A PNG's first 24 bytes hold the signature, the header chunk's length and type, then the
    // width at 16 and the height at 20, so the size is known before anything is decoded.
    if (body.size() < 24 || body.compare(0, 8, PNG_MAGIC, 8) != 0) return std::nullopt;
    // The cast to uint8_t keeps bytes above 127 from being sign-extended. The 64-bit result lets
    // two 32-bit sizes be multiplied without overflow.
    auto be32 = [&](size_t at) {
        return uint64_t(uint8_t(body[at])) << 24 | uint64_t(uint8_t(body[at + 1])) << 16 |
               uint64_t(uint8_t(body[at + 2])) << 8 | uint64_t(uint8_t(body[at + 3]));
    };
    // The limit is on area, not on either side: 8192 x 2048 just passes, 8192 x 4096 does not.
    if (be32(16) * be32(20) > MAX_SOURCE_PIXELS) return std::nullopt;
    std::optional<Image> image = decode_image(body);
    if (!image || image->empty()) return std::nullopt;
    if (image->width > AvatarRepo::THUMB_MAX_PX) {
        // Keeps the proportions in whole pixels; the minimum of 1 stops a very wide, flat image
        // from ending up with no height.
        int height = std::max(1, image->height * AvatarRepo::THUMB_MAX_PX / image->width);
        *image = resize_image(*image, AvatarRepo::THUMB_MAX_PX, height);
        if (image->empty()) return std::nullopt;
    }
    // The process id keeps two processes that share the cache from writing the same partial file.
    // It lies beside the target, so the rename stays within one folder.
    std::string part = path + ".part" + std::to_string(getpid());
    if (save_png(part, *image) != Error::OK || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return std::nullopt;
    }
    return image;
}

}  // namespace

AvatarRepo::AvatarRepo(Scheduler& scheduler, HttpClient& http, Options options)
    : _scheduler(scheduler), _http(http), _options(std::move(options)) {
    // The cache folder must be settled first, since the default thumbnail folder is built from it.
    if (_options.cache_dir.empty()) _options.cache_dir = path_join(data_dir(), "avatars");
    if (_options.thumb_dir.empty()) _options.thumb_dir = path_join(_options.cache_dir, "thumbs");
}

AvatarRepo::~AvatarRepo() = default;

// Cuts the file name at its first dot and keeps what follows the last underscore:
// "avatars/Team_Mia.v2.vrm" gives "Mia". A leading dot does not count as the cut.
std::string AvatarRepo::display_name(std::string_view url) {
    std::string_view stem = file_name_of(url);
    size_t dot = stem.find('.');
    if (dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
    size_t underscore = stem.rfind('_');
    if (underscore != std::string_view::npos) stem = stem.substr(underscore + 1);
    return std::string(stem);
}

// Only a dot after the last slash is taken as an extension: "a/b.c/mia.vrm" and "a/b.c/mia" both
// give "a/b.c/mia.png".
std::string AvatarRepo::thumb_url_for(std::string_view avatar_url) {
    size_t dot = avatar_url.rfind('.');
    size_t slash = avatar_url.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        avatar_url = avatar_url.substr(0, dot);
    return std::string(avatar_url) + ".png";
}

// Only the part after the last slash is escaped, which leaves the scheme and the separators
// intact. It is applied when a request is built; maps, signals and cache names use the URL as
// given.
std::string AvatarRepo::encode_last_segment(std::string_view url) {
    size_t slash = url.rfind('/');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(url.substr(0, start)) + url_encode(url.substr(start));
}

// The hash turns a URL of any length, slashes included, into a fixed 32-digit file name.
std::string AvatarRepo::cache_path(const std::string& avatar_url) const {
    return path_join(_options.cache_dir, hex_encode(md5(avatar_url)) + ".vrm");
}

std::string AvatarRepo::thumb_cache_path(const std::string& avatar_url) const {
    // Changing the prefix invalidates every cached thumbnail.
    return path_join(_options.thumb_dir, hex_encode(md5("v2:" + avatar_url)) + ".png");
}

void AvatarRepo::fetch_catalog() {
    _scheduler.spawn(_fetch_catalog());
}

Task<void> AvatarRepo::_fetch_catalog() {
    HttpRequest req;
    req.url = encode_last_segment(_options.catalog_url);
    req.max_body_bytes = MAX_CATALOG_BYTES;
    HttpResponse r = co_await _http.request(std::move(req));
    if (r.error != Error::OK || r.status != 200) {
        log_warning(CLS, "catalog fetch failed");
        // Listeners get an empty list on failure, while _catalog keeps what an earlier fetch
        // stored.
        catalog_ready.emit(std::vector<AvatarCatalogEntry>{});
        co_return;
    }
    std::optional<Json> list = parse_json(r.body);
    if (!list || !list->is_array()) {
        log_warning(CLS, "catalog is not a JSON array");
        catalog_ready.emit(std::vector<AvatarCatalogEntry>{});
        co_return;
    }
    _catalog = _parse_catalog(*list);
    catalog_ready.emit(_catalog);
}

std::vector<AvatarCatalogEntry> AvatarRepo::_parse_catalog(const Json& list) const {
    std::string_view dir = _options.catalog_url;
    // Without a slash rfind returns npos, and the min then keeps the whole string.
    dir = dir.substr(0, std::min(dir.rfind('/'), dir.size()));
    std::vector<AvatarCatalogEntry> entries;
    for (const Json& element : list) {
        // An element that is not a string is dumped only to have something to show in the warning;
        // it is refused below.
        std::string path = element.is_string() ? element.get<std::string>() : element.dump();
        const char* refusal = element.is_string() ? catalog_path_refusal(path) : "not a text";
        if (refusal) {
            log_warning(CLS, strf("catalog entry refused (%s): %s", refusal, path.c_str()));
            continue;
        }
        std::string url = std::string(dir) + "/" + path;
        entries.push_back({display_name(url), url, thumb_url_for(url)});
    }
    return entries;
}

// A loaded avatar is announced again, one on its way is left to its running fetch, and anything
// else starts a fetch. The URL is marked busy before the spawn, so a second request finds it and
// starts no second download.
void AvatarRepo::request_avatar(const std::string& avatar_url) {
    if (_prototypes.count(avatar_url)) {
        _scheduler.spawn(_emit_ready_later(avatar_url));
        return;
    }
    if (_busy.count(avatar_url)) return;
    _set_busy(avatar_url, true);
    _scheduler.spawn(_fetch_avatar(avatar_url));
}

Task<void> AvatarRepo::_emit_ready_later(std::string url) {
    // Waiting a frame keeps the signal from firing inside the caller's own request; the map is
    // checked again afterwards.
    co_await next_frame();
    if (_prototypes.count(url)) avatar_ready.emit(url);
}

void AvatarRepo::request_thumbnail(const std::string& avatar_url) {
    if (_thumbnails.count(avatar_url)) {
        _scheduler.spawn(_emit_thumbnail_later(avatar_url));
        return;
    }
    if (!file_exists(thumb_cache_path(avatar_url))) {
        _queue_network_thumb(avatar_url);
        return;
    }
    // A URL already in the queue is not added twice, since one signal answers all who asked.
    if (std::find(_disk_thumbs.begin(), _disk_thumbs.end(), avatar_url) == _disk_thumbs.end())
        _disk_thumbs.push_back(avatar_url);
    if (!_disk_thumbs_running) _scheduler.spawn(_run_disk_thumbs());
}

std::shared_ptr<Texture> AvatarRepo::thumbnail(const std::string& avatar_url) const {
    auto it = _thumbnails.find(avatar_url);
    return it == _thumbnails.end() ? nullptr : it->second;
}

Task<void> AvatarRepo::_emit_thumbnail_later(std::string url) {
    co_await next_frame();
    if (auto texture = thumbnail(url)) thumbnail_ready.emit(url, texture);
}

void AvatarRepo::_hold_thumbnail(const std::string& url, Image image) {
    auto texture = Texture::from_image(std::move(image));
    _thumbnails[url] = texture;
    thumbnail_ready.emit(url, texture);
}

// Small cached files are read on the main thread, a batch a frame, so that a list asking for many
// rows at once never stalls one frame.
Task<void> AvatarRepo::_run_disk_thumbs() {
    _disk_thumbs_running = true;
    while (!_disk_thumbs.empty()) {
        for (int n = 0; n < DISK_THUMBS_PER_FRAME && !_disk_thumbs.empty(); ++n) {
            std::string url = std::move(_disk_thumbs.front());
            _disk_thumbs.pop_front();
            // The texture may have been loaded since this URL was queued; it is then announced
            // without reading the file again.
            if (auto texture = thumbnail(url)) {
                thumbnail_ready.emit(url, texture);
                continue;
            }
            // A cached file that does not load is fetched anew, and a successful download replaces
            // it.
            std::optional<Image> image = load_image(thumb_cache_path(url));
            if (image && !image->empty())
                _hold_thumbnail(url, std::move(*image));
            else
                _queue_network_thumb(url);
        }
        co_await next_frame();
    }
    _disk_thumbs_running = false;
}

void AvatarRepo::_queue_network_thumb(const std::string& url) {
    if (std::find(_network_thumbs.begin(), _network_thumbs.end(), url) == _network_thumbs.end())
        _network_thumbs.push_back(url);
    if (!_network_thumbs_running) _scheduler.spawn(_run_network_thumbs());
}

Task<void> AvatarRepo::_retry_network_thumbs_later() {
    co_await delay(THUMB_HOLD_BACK_S * _options.delay_scale);
    _network_thumbs_waiting = false;
    // A runner started during the delay already works through the same queue, so a second one is
    // not needed.
    if (!_network_thumbs_running) co_await _run_network_thumbs();
}

// One download at a time, paced, and none while a VRM is on its way: avatars come first.
Task<void> AvatarRepo::_run_network_thumbs() {
    _network_thumbs_running = true;
    while (!_network_thumbs.empty()) {
        // The queue is left as it is when the loop stops here. The waiting flag allows one pending
        // retry at a time, however many thumbnails are requested meanwhile.
        if (is_busy()) {
            if (!_network_thumbs_waiting) {
                _network_thumbs_waiting = true;
                _scheduler.spawn(_retry_network_thumbs_later());
            }
            break;
        }
        std::string url = std::move(_network_thumbs.front());
        _network_thumbs.pop_front();
        HttpRequest req;
        req.url = encode_last_segment(thumb_url_for(url));
        req.max_body_bytes = MAX_THUMB_BYTES;
        HttpResponse r = co_await _http.request(std::move(req));
        // A failed thumbnail gives no signal and has already left the queue; the next
        // request_thumbnail() call queues it again.
        if (r.error == Error::OK && r.status == 200 && make_dirs(_options.thumb_dir) == Error::OK) {
            // The job owns the body and the finished path, so the worker does not touch the
            // repository's members.
            auto job = [body = std::move(r.body), path = thumb_cache_path(url)] {
                return shrink_and_cache_thumbnail(body, path);
            };
            std::optional<Image> image = co_await run_task(std::move(job));
            // The texture is made here, after the await, and one that arrived in the meantime is
            // kept.
            if (image && !thumbnail(url)) _hold_thumbnail(url, std::move(*image));
        }
        co_await delay(THUMB_GAP_S * _options.delay_scale);
    }
    _network_thumbs_running = false;
}

// Compares the overall state before and after, so busy_changed marks only its flips and not every
// URL that starts or ends.
void AvatarRepo::_set_busy(const std::string& url, bool busy) {
    bool was_busy = is_busy();
    if (busy)
        _busy.insert(url);
    else
        _busy.erase(url);
    if (was_busy != is_busy()) busy_changed.emit(is_busy());
}

// Runs one import at a time; other callers look again each frame. Nothing suspends between seeing
// the flag clear and setting it, so two waiters on the same thread cannot both pass. The path is
// taken by value because the coroutine may outlive the caller's string.
Task<VrmImportResult> AvatarRepo::import_file(std::string path) {
    while (_importing) co_await next_frame();
    _importing = true;
    auto job = [path] { return import_vrm_file(path); };
    VrmImportResult result = co_await run_task(std::move(job));
    _importing = false;
    co_return result;
}

// Downloads only when no cached file exists, then imports from the cache either way. The URL stays
// busy through retries and import, and every way out clears that before its final signal.
Task<void> AvatarRepo::_fetch_avatar(std::string url) {
    std::string path = cache_path(url);
    if (!file_exists(path)) {
        DownloadOutcome outcome = DownloadOutcome::FAILED;
        for (int attempt = 0; attempt < VRM_ATTEMPTS; ++attempt) {
            if (attempt > 0) {
                // The waits grow fourfold: 1, 4, then 16 times the base. Status 429 means too many
                // requests and raises the wait to at least the rate-limit value.
                double wait = RETRY_BASE_S * std::pow(4.0, attempt - 1);
                if (_last_http_status == 429) wait = std::max(wait, RATE_LIMITED_RETRY_S);
                log_warning(CLS, strf("%s failed (http %d) — retry in %.0f s",
                                      std::string(file_name_of(url)).c_str(), _last_http_status, wait));
                co_await delay(wait * _options.delay_scale);
            }
            outcome = co_await _download(url, path);
            // Only FAILED is worth another attempt; the other outcomes end the loop at once.
            if (outcome != DownloadOutcome::FAILED) break;
        }
        // Progress ends here on success too, so none is reported during the import.
        _downloads.erase(url);
        if (outcome != DownloadOutcome::OK) {
            // RENAME_FAILED also covers a cache folder that could not be made; _rename_error holds
            // the reason for both.
            std::string error = outcome == DownloadOutcome::TOO_LARGE       ? "size limit exceeded"
                                : outcome == DownloadOutcome::NOT_GLB       ? "not a VRM file"
                                : outcome == DownloadOutcome::RENAME_FAILED ? _rename_error
                                                                            : error_text(Error::FAILED);
            // Cleared before the signal, so a handler that requests the same avatar again starts a
            // new fetch instead of being turned away as busy.
            _set_busy(url, false);
            avatar_failed.emit(url, strf("download failed (%s, http %d)", error.c_str(), _last_http_status));
            co_return;
        }
    }

    VrmImportResult result = co_await import_file(path);
    _set_busy(url, false);
    if (!result.ok()) {
        // Deleted so that the next request downloads it again.
        std::remove(path.c_str());
        log_warning(CLS, strf("%s: %s", std::string(file_name_of(url)).c_str(), result.message.c_str()));
        avatar_failed.emit(url, "VRM import failed");
        co_return;
    }
    // Stored before the signal so that handlers can create an instance right away.
    _prototypes[url] = std::move(result.model);
    avatar_ready.emit(url);
}

// Streams into a partial file and renames it when whole, so that a cut transfer or a refused body
// never becomes a cached VRM.
Task<AvatarRepo::DownloadOutcome> AvatarRepo::_download(std::string url, std::string path) {
    if (make_dirs(_options.cache_dir) != Error::OK) {
        _rename_error = last_file_error();
        co_return DownloadOutcome::RENAME_FAILED;
    }
    std::string part = path + ".part" + std::to_string(getpid());
    HttpRequest req;
    req.url = encode_last_segment(url);
    req.max_body_bytes = MAX_VRM_BYTES;
    req.body_path = part;
    req.timeout_s = VRM_TIMEOUT_S;
    // The callback can be called after the repository is gone; the lifetime token is tested before
    // any member is touched.
    req.on_progress = [this, url, alive = lifetime_token()](size_t received, size_t total) {
        if (alive.expired()) return;
        DownloadProgress& p = _downloads[url];
        p = {received, total};
        download_progressed.emit(url, p);
    };
    _downloads[url] = {};
    HttpResponse r = co_await _http.request(std::move(req));
    // Tested ahead of the general failure, so that an oversized file is not downloaded again by
    // the retry loop.
    if (r.body_too_large) {
        std::remove(part.c_str());
        co_return DownloadOutcome::TOO_LARGE;
    }
    if (r.error != Error::OK || r.status != 200) {
        // Kept for the caller, which uses it to choose the next wait and to word the final
        // message.
        _last_http_status = r.status;
        log_warning(CLS,
                    strf("download result=%d http=%d url=%s", int(r.error), r.status, mask_url(url).c_str()));
        std::remove(part.c_str());
        co_return DownloadOutcome::FAILED;
    }
    // Replaces the status of an earlier failed attempt, which would otherwise show up in a later
    // error message.
    _last_http_status = 200;
    // A server can answer 200 with something else, such as an HTML page, so the content decides.
    if (!starts_as_glb(part)) {
        log_warning(CLS, strf("%s is not a VRM file", mask_url(url).c_str()));
        std::remove(part.c_str());
        co_return DownloadOutcome::NOT_GLB;
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        // errno is read before the remove, which could overwrite it.
        _rename_error = std::strerror(errno);
        std::remove(part.c_str());
        co_return DownloadOutcome::RENAME_FAILED;
    }
    co_return DownloadOutcome::OK;
}

// The pointer is borrowed from the repository's map; shared_prototype() gives a share that keeps
// the model alive by itself.
const VrmModel* AvatarRepo::get_prototype(const std::string& avatar_url) const {
    auto it = _prototypes.find(avatar_url);
    return it == _prototypes.end() ? nullptr : it->second.get();
}

std::shared_ptr<const VrmModel> AvatarRepo::shared_prototype(const std::string& avatar_url) const {
    auto it = _prototypes.find(avatar_url);
    return it == _prototypes.end() ? nullptr : it->second;
}

// Gives null until the avatar has been imported; it never starts a download.
std::unique_ptr<Node3D> AvatarRepo::get_avatar_instance(const std::string& avatar_url) const {
    const VrmModel* model = get_prototype(avatar_url);
    return model ? model->instantiate() : nullptr;
}

// Has a value from the start of a download until its last attempt is over, including the waits
// between attempts.
std::optional<AvatarRepo::DownloadProgress> AvatarRepo::download_progress(
    const std::string& avatar_url) const {
    auto it = _downloads.find(avatar_url);
    if (it == _downloads.end()) return std::nullopt;
    return it->second;
}

}  // namespace vq
