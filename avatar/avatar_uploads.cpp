/*
 * Sends an avatar file to the gate once the control plane has issued a ticket, and follows its
 * review by polling the user's own list. Work runs as coroutines on the scheduler, with results
 * delivered through signals. _last_status, keyed by SHA-256, links the two halves: uploads and
 * list fetches both write it, and a change from under review to approved fires avatar_approved.
 * fetch_mine_async() starts and stops the poll, and the poll calls fetch_mine() in turn. setup()
 * must have supplied a client with a session token before lists or file uploads go out.
 */
#include "avatar/avatar_uploads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "control/control_plane_client.h"
#include "platform/core/crypto.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"

namespace vq {

namespace wire = control_wire;

namespace {

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Megabytes of 1048576 bytes, to one decimal: 1572864 gives "1.5".
std::string size_text(int64_t bytes) {
    return strf("%.1f", static_cast<double>(bytes) / 1048576.0);
}

// Both states can still turn into approved, so both keep the poll going and arm the approval
// signal.
bool under_review(const std::string& status) {
    return status == wire::AVATAR_PENDING || status == wire::AVATAR_UPLOADING;
}

}  // namespace

AvatarUploads::AvatarUploads(Scheduler& scheduler, HttpClient& http) : _scheduler(scheduler), _http(http) {}

AvatarUploads::~AvatarUploads() = default;

void AvatarUploads::setup(ControlPlaneClient* control) {
    _control = control;
    // Fetches of the old client die with it; a new poll starts from the next list.
    _stop_poll();
    // Cleared here because a fetch begun on the old client returns without touching its flag once
    // it sees the client has changed.
    _mine_fetching = _community_fetching = false;
}

bool AvatarUploads::is_ready() const {
    return _control && !_control->session_token.empty();
}

std::string AvatarUploads::last_status(const std::string& sha256) const {
    auto it = _last_status.find(sha256);
    return it == _last_status.end() ? "" : it->second;
}

// Swaps the upload path for the thumbnail path and keeps the rest of the URL. A URL without the
// upload path comes back unchanged.
std::string AvatarUploads::thumb_url_for(const std::string& upload_url) {
    std::string out = upload_url;
    size_t at = out.find(wire::PATH_UPLOAD);
    if (at != std::string::npos) out.replace(at, std::string(wire::PATH_UPLOAD).size(), wire::PATH_THUMB);
    return out;
}

// Reads and hashes one chunk per frame so that a large file doesn't stall the main thread. An
// empty digest means the file couldn't be opened or read; an empty file still gets a digest. The
// bytes are returned only with `keep`.
Task<AvatarUploads::SlicedRead> AvatarUploads::read_sliced(std::string path, bool keep) {
    SlicedRead out;
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return out;
    if (keep) {
        // Growing by doubling would copy the bytes read so far in a single frame.
        std::error_code ec;
        uintmax_t size = std::filesystem::file_size(path, ec);
        // The cap limits the reservation, not the read. If the size can't be had, the string
        // simply grows as it is filled.
        if (!ec) out.bytes.reserve(static_cast<size_t>(std::min<uintmax_t>(size, MAX_VRM_BYTES)));
    }
    Sha256 hash;
    std::string chunk(READ_CHUNK, '\0');
    for (;;) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize got = in.gcount();
        // The last, short read sets the stream's fail state but still delivers bytes, so they are
        // consumed before the stream is tested. A file of exactly two chunks takes a third pass
        // with got == 0.
        if (got > 0) {
            std::string_view piece(chunk.data(), static_cast<size_t>(got));
            hash.update(piece);
            if (keep) out.bytes.append(piece);
        }
        // A real read error drops everything gathered so far, so a partial digest can't pass for
        // the file's.
        if (in.bad()) co_return SlicedRead{};
        if (!in) break;
        co_await next_frame();
    }
    out.digest = hex_encode(hash.finish());
    co_return out;
}

Task<std::string> AvatarUploads::hash_file(std::string path) {
    SlicedRead read = co_await read_sliced(std::move(path), false);
    co_return read.digest;
}

// ---- lists ----

void AvatarUploads::fetch_mine() {
    _scheduler.spawn(fetch_mine_async());
}

void AvatarUploads::fetch_community() {
    _scheduler.spawn(fetch_community_async());
}

void AvatarUploads::fetch_tags() {
    _scheduler.spawn(_fetch_tags());
}

Task<void> AvatarUploads::fetch_mine_async() {
    // A call made while a fetch is running is dropped, not queued.
    if (!is_ready() || _mine_fetching) co_return;
    _mine_fetching = true;
    ControlPlaneClient* control = _control;
    std::vector<Entry> all = co_await _fetch_pages(wire::rpc::LIST_MY_AVATARS, mine_ready, true);
    if (control != _control) co_return;  // set up again meanwhile: that client's lists count
    _mine_fetching = false;
    bool reviewing = false;
    for (const Entry& e : all) reviewing = reviewing || under_review(e.status);
    if (reviewing)
        _start_poll();
    else
        _stop_poll();
}

Task<void> AvatarUploads::fetch_community_async() {
    if (!is_ready() || _community_fetching) co_return;
    _community_fetching = true;
    ControlPlaneClient* control = _control;
    co_await _fetch_pages(wire::rpc::LIST_PUBLIC_AVATARS, community_ready, false);
    // After a client change the flag is left alone: setup() has reset it, and a newer fetch may
    // hold it by now.
    if (control == _control) _community_fetching = false;
}

// Follows the cursor page by page and emits the list gathered so far each time: pages of 50 and 20
// emit 50, then 70 entries. Listeners should therefore replace their list, not append to it.
Task<std::vector<AvatarUploads::Entry>> AvatarUploads::_fetch_pages(const char* rpc,
                                                                    Signal<const std::vector<Entry>&>& ready,
                                                                    bool approvals) {
    std::vector<Entry> all;
    std::string cursor;
    ControlPlaneClient* control = _control;
    for (bool first = true;; first = false) {
        Json payload = first ? Json::object() : wire::one("cursor", cursor);
        Json answer = co_await control->rpc_call(rpc, std::move(payload));
        // The client may have been replaced during the wait. The answer is then discarded, and
        // `control` isn't used again.
        if (control != _control) break;
        wire::AvatarPage page = wire::parse_avatar_page(answer);
        if (approvals)
            for (const Entry& e : page.avatars) _check_approval(e);
        all.insert(all.end(), page.avatars.begin(), page.avatars.end());
        ready.emit(all);
        // Stopping on an empty page as well prevents endless requests if a cursor keeps coming
        // without entries.
        if (page.cursor.empty() || page.avatars.empty()) break;
        cursor = page.cursor;
    }
    co_return all;
}

// Compares with the status seen before, so the old value must be read before it is overwritten.
// Pending then approved fires once, and the next poll sees approved twice and stays silent. An
// avatar first seen as approved fires nothing.
void AvatarUploads::_check_approval(const Entry& entry) {
    if (entry.status == wire::AVATAR_APPROVED && under_review(last_status(entry.sha256)))
        avatar_approved.emit(entry.sha256, entry.cdn_url, entry.name, entry.use_when_ready);
    _last_status[entry.sha256] = entry.status;
}

Task<void> AvatarUploads::_fetch_tags() {
    if (!is_ready()) co_return;
    Json answer = co_await _control->rpc_call(wire::rpc::GET_AVATAR_TAGS);
    if (auto tags = wire::parse_avatar_tags(answer)) tags_ready.emit(*tags);
}

// ---- the poll ----

void AvatarUploads::_start_poll() {
    // Each list fetch that finds something under review ends up here, so a second loop has to be
    // ruled out.
    if (_poll_running) return;
    _poll_running = true;
    _scheduler.spawn(_poll_loop());
}

void AvatarUploads::_stop_poll() {
    // Invalidating the token is what ends the loop. The loop can't clear the flag itself, so that
    // happens here.
    _poll.invalidate();
    _poll_running = false;
}

Task<void> AvatarUploads::_poll_loop() {
    co_await guard_with(_poll.token());
    for (;;) {
        // Waits first, because the fetch that started the poll has only just read the list.
        co_await delay(POLL_INTERVAL_S);
        // Spawned rather than awaited: this fetch may call _stop_poll(), which then cancels the
        // loop and not the fetch itself.
        fetch_mine();
    }
}

// ---- upload ----

void AvatarUploads::upload(const std::string& path, const std::string& display, bool shared,
                           bool use_when_ready) {
    _scheduler.spawn(upload_async(path, display, shared, use_when_ready));
}

void AvatarUploads::_fail(const std::string& detail) {
    upload_finished.emit(false, STATUS_ERROR, detail);
}

// Checks the file, hashes it, announces hash and size to the control plane, and sends the bytes
// only if the answer asks for them. Every exit emits upload_finished exactly once.
Task<void> AvatarUploads::upload_async(std::string path, std::string display, bool shared,
                                       bool use_when_ready) {
    if (!is_ready()) {
        _fail("not connected to the control plane");
        co_return;
    }
    const std::string name = file_name(path);
    std::error_code ec;
    int64_t size = -1;
    {
        // Opening the file tests that it can be read, which its size alone wouldn't show. The size
        // stays -1 on failure, keeping unreadable apart from empty.
        std::ifstream probe(path, std::ios::binary);
        if (probe) {
            auto s = std::filesystem::file_size(path, ec);
            if (!ec) size = static_cast<int64_t>(s);
        }
    }
    if (size < 0 || std::filesystem::is_directory(path, ec)) {
        _fail(strf("cannot read %s", name.c_str()));
        co_return;
    }
    if (size == 0 || size > MAX_VRM_BYTES) {
        _fail(strf("file is %s MB — the cap is 20 MB", size_text(size).c_str()));
        co_return;
    }
    upload_status.emit(strf("checking %s...", name.c_str()));
    std::string digest = co_await hash_file(path);
    if (digest.empty()) {
        _fail(strf("cannot read %s", name.c_str()));
        co_return;
    }
    // Hashing spans several frames, in which the client or its session may have gone.
    if (!is_ready()) {
        _fail("not connected to the control plane");
        co_return;
    }

    wire::AvatarUploadBegin begin{digest, size, display, shared, use_when_ready};
    Json answer =
        co_await _control->rpc_call(wire::rpc::AVATAR_UPLOAD_BEGIN, wire::build_avatar_upload_begin(begin));
    wire::AvatarUploadTicket ticket = wire::parse_avatar_upload_ticket(answer);
    const std::string thumb_url = thumb_url_for(ticket.upload_url);
    if (ticket.status == wire::AVATAR_APPROVED) {
        // Stored before fetch_mine(), so the list doesn't announce the same approval a second
        // time.
        _last_status[digest] = wire::AVATAR_APPROVED;
        upload_finished.emit(true, STATUS_APPROVED, "");
        avatar_approved.emit(digest, ticket.cdn_url, display, use_when_ready);
        // A portrait is asked for only when the server has none and issued a ticket to send one
        // with.
        if (ticket.thumb_url.empty() && !ticket.ticket.empty())
            thumb_wanted.emit(digest, thumb_url, ticket.ticket, path);
        fetch_mine();
        co_return;
    }
    if (ticket.status == wire::AVATAR_PENDING) {
        upload_finished.emit(true, STATUS_PENDING, "");
        fetch_mine();
        co_return;
    }
    if (ticket.status != wire::AVATAR_UPLOADING) {
        _fail("the server refused this file (it may have been rejected before)");
        co_return;
    }

    upload_status.emit(strf("uploading %s (%s MB)...", name.c_str(), size_text(size).c_str()));
    // The hashing pass kept no bytes, so the file is read again. Size and digest must match what
    // was announced, as the file may have been modified in between.
    SlicedRead read = co_await read_sliced(path, true);
    if (static_cast<int64_t>(read.bytes.size()) != size || read.digest != digest) {
        _fail("file changed while reading it");
        co_return;
    }
    HttpRequest put;
    put.method = "PUT";
    put.url = ticket.upload_url;
    put.headers = {{"Content-Type", "model/gltf-binary"}, {"Authorization", "Bearer " + ticket.ticket}};
    put.body = std::move(read.bytes);
    put.timeout_s = 300.0;
    HttpResponse gate = co_await _http.request(std::move(put));
    std::optional<Json> reply = gate.error == Error::OK ? parse_json(gate.body) : std::nullopt;
    // Success takes a completed request, a JSON object and the pending status. Otherwise the
    // gate's own error text is shown if it sent one.
    if (!reply || !reply->is_object() || json_string(*reply, "status") != wire::AVATAR_PENDING) {
        std::string detail = reply && reply->is_object() ? json_string(*reply, "error") : "";
        _fail(detail.empty() ? "upload failed — is the gate reachable?" : detail);
        co_return;
    }
    // Recorded before the list is fetched, so that an approval already in that list counts as a
    // change and fires avatar_approved.
    _last_status[digest] = wire::AVATAR_PENDING;
    upload_finished.emit(true, STATUS_PENDING, "");
    // Carries what upload_thumb() needs apart from the PNG, which the listener has to make from
    // the file at `path`.
    thumb_wanted.emit(digest, thumb_url, ticket.ticket, path);
    fetch_mine();
}

void AvatarUploads::upload_thumb(const std::string& thumb_url, const std::string& ticket,
                                 const std::string& png) {
    _scheduler.spawn(upload_thumb_async(thumb_url, ticket, png));
}

Task<void> AvatarUploads::upload_thumb_async(std::string thumb_url, std::string ticket, std::string png) {
    // An empty PNG is what a failed portrait yields, so it ends quietly here.
    if (thumb_url.empty() || ticket.empty() || png.empty()) co_return;
    HttpRequest put;
    put.method = "PUT";
    put.url = thumb_url;
    put.headers = {{"Content-Type", "image/png"}, {"Authorization", "Bearer " + ticket}};
    put.body = std::move(png);
    HttpResponse gate = co_await _http.request(std::move(put));
    std::optional<Json> reply = gate.error == Error::OK ? parse_json(gate.body) : std::nullopt;
    if (!reply || !reply->is_object()) {
        log_warning("AvatarUploads", "thumbnail upload failed");
        co_return;
    }
    // The avatar may appear in either list, so both are fetched again.
    fetch_mine();
    fetch_community();
}

// ---- share and report ----

void AvatarUploads::set_shared(const std::string& sha256, bool shared) {
    _scheduler.spawn(set_shared_async(sha256, shared));
}

Task<void> AvatarUploads::set_shared_async(std::string sha256, bool shared) {
    if (!is_ready()) co_return;
    Json payload = Json::object();
    payload["sha256"] = sha256;
    payload["shared"] = shared;
    co_await _control->rpc_call(wire::rpc::SET_AVATAR_SHARED, std::move(payload));
    // The lists are read back after the call instead of being edited locally, so they show what
    // the server holds.
    co_await fetch_mine_async();
    co_await fetch_community_async();
}

void AvatarUploads::report(const std::string& sha256) {
    _scheduler.spawn(_report(sha256));
}

// The answer is ignored and no signal follows, so the caller doesn't learn the outcome.
Task<void> AvatarUploads::_report(std::string sha256) {
    if (!is_ready()) co_return;
    Json payload = Json::object();
    payload["sha256"] = sha256;
    payload["reason"] = "user report";
    co_await _control->rpc_call(wire::rpc::REPORT_AVATAR, std::move(payload));
}

}  // namespace vq
