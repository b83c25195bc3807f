// AvatarUploads: the user's own VRM files going into the service, and the lists around them. A file
// is named by the SHA-256 of its bytes: the client announces it to the control plane, which either
// knows those bytes already (vetted, or being checked) or hands out a ticket for the upload gate,
// where the file and then its thumbnail go by HTTP PUT. While any of the user's uploads is under
// review the user's list is fetched again every POLL_INTERVAL_S; an upload seen under review that
// comes back approved raises avatar_approved. Also lists the community's shared uploads and the
// avatars' tags, and shares, unshares and reports uploads.
//
// One instance for the run, made with the menu; setup() gives it each control-plane client the
// shell builds. Main thread only; hashing reads one READ_CHUNK per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/net/control_wire.h"

namespace vq {

class ControlPlaneClient;
class HttpClient;

class AvatarUploads : public Guarded {
public:
    using Entry = control_wire::AvatarUpload;
    using Tags = control_wire::AvatarTags;

    static constexpr int64_t MAX_VRM_BYTES = control_wire::MAX_VRM_BYTES;
    static constexpr size_t READ_CHUNK = size_t(1) << 20;
    static constexpr double POLL_INTERVAL_S = 15.0;
    static constexpr const char* POLL_TIMER_NAME = "AvatarVerdictPoll";

    // Statuses of upload_finished.
    static constexpr const char* STATUS_APPROVED = control_wire::AVATAR_APPROVED;
    static constexpr const char* STATUS_PENDING = control_wire::AVATAR_PENDING;
    static constexpr const char* STATUS_ERROR = "error";

    AvatarUploads(Scheduler& scheduler, HttpClient& http);
    ~AvatarUploads();
    AvatarUploads(const AvatarUploads&) = delete;
    AvatarUploads& operator=(const AvatarUploads&) = delete;

    // The lists so far, after every page.
    Signal<const std::vector<Entry>&> mine_ready;
    Signal<const std::vector<Entry>&> community_ready;
    Signal<const Tags&> tags_ready;
    Signal<const std::string& /*text*/> upload_status;
    // status: "approved", "pending" or "error"; detail: the error's text.
    Signal<bool /*ok*/, const std::string& /*status*/, const std::string& /*detail*/> upload_finished;
    Signal<const std::string& /*sha256*/, const std::string& /*cdn_url*/, const std::string& /*name*/,
           bool /*auto_switch*/>
        avatar_approved;
    // The gate wants a thumbnail of the file at `path` (rendered elsewhere, sent by upload_thumb).
    Signal<const std::string& /*sha256*/, const std::string& /*thumb_url*/, const std::string& /*ticket*/,
           const std::string& /*path*/>
        thumb_wanted;

    // Each control-plane client the shell builds (null when it is torn down); the poll stops.
    void setup(ControlPlaneClient* control);
    // A client with a session token exists.
    bool is_ready() const;

    // Each does nothing when not ready (upload reports an error instead).
    void fetch_mine();
    void fetch_community();
    void fetch_tags();
    void upload(const std::string& path, const std::string& display, bool shared, bool use_when_ready);
    void set_shared(const std::string& sha256, bool shared);
    void report(const std::string& sha256);
    void upload_thumb(const std::string& thumb_url, const std::string& ticket, const std::string& png);

    // The same operations, completing when done (the ones above start these).
    Task<void> fetch_mine_async();
    Task<void> fetch_community_async();
    Task<void> upload_async(std::string path, std::string display, bool shared, bool use_when_ready);
    Task<void> set_shared_async(std::string sha256, bool shared);
    Task<void> upload_thumb_async(std::string thumb_url, std::string ticket, std::string png);

    bool poll_running() const { return _poll_running; }
    bool mine_fetching() const { return _mine_fetching; }
    // The last status seen for a digest in this run ("" when never seen).
    std::string last_status(const std::string& sha256) const;

    // The lower-case hexadecimal SHA-256 of a file, hashing READ_CHUNK bytes a frame; "" when it
    // cannot be read.
    static Task<std::string> hash_file(std::string path);
    // The same, keeping the bytes when asked (the file is read once more before it is sent, as
    // gently: a 20 MB file read and hashed in one go would stall a frame).
    struct SlicedRead {
        std::string digest;  // "" when the file cannot be read
        std::string bytes;
    };
    static Task<SlicedRead> read_sliced(std::string path, bool keep);
    // The gate's thumbnail URL for a file's upload URL.
    static std::string thumb_url_for(const std::string& upload_url);

private:
    Task<std::vector<Entry>> _fetch_pages(const char* rpc, Signal<const std::vector<Entry>&>& ready,
                                          bool approvals);
    Task<void> _fetch_tags();
    Task<void> _report(std::string sha256);
    Task<void> _poll_loop();
    void _start_poll();
    void _stop_poll();
    void _check_approval(const Entry& entry);
    void _fail(const std::string& detail);

    Scheduler& _scheduler;
    HttpClient& _http;
    ControlPlaneClient* _control = nullptr;
    std::map<std::string, std::string> _last_status;
    bool _mine_fetching = false, _community_fetching = false;
    bool _poll_running = false;
    LifetimeGuard _poll;  // the running poll, dropped on stop and on every setup
};

}  // namespace vq
