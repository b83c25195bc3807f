/*
 * Takes avatar uploads from a ticketed begin to a checked file, stores each file and its thumbnail
 * under the SHA-256 of the file, and serves the approved ones. A begin call records the digest and
 * hands out a ticket; the upload gate checks that ticket, streams the body to disk, compares size
 * and digest, and passes the file to the vetter. The verdict, delivered through post, turns the
 * pending record into approved or rejected and tells the owners. The status in the stored record
 * is what the steps agree on, so each one reads it afresh. Starting up creates the folders before
 * recovery resumes unfinished work.
 */
#include "server/avatars/avatar_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "server/avatars/upload_tickets.h"
#include "server/control/rate_limiter.h"
#include "server/control/room_engine.h"
#include "server/store/account_store.h"
#include "server/store/avatar_store.h"

namespace vq::server {

using namespace control_wire;

namespace {

// What a client accepts as a thumbnail, and a sane picture size for one.
constexpr size_t MAX_THUMB_BYTES = 4 * 1024 * 1024;
constexpr uint32_t MAX_THUMB_SIDE = 2048;

// Digests are joined into file paths and URLs, so nothing but 64 hex digits may pass. Upper case
// is refused too, which leaves one spelling, and so one record and one file name, for given bytes.
bool is_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The scheme is compared without regard to case: "bearer abc" and "Bearer abc" both give "abc".
// Any other scheme, or a header of 7 characters or fewer, gives "".
std::string credential(const std::string& header) {
    if (header.size() <= 7 || to_lower(header.substr(0, 7)) != "bearer ") return "";
    return trim(header.substr(7));
}

ServerResponse json_answer(int status, const Json& body) {
    ServerResponse r;
    r.status = status;
    r.body = body.dump();
    // Lets a web page from any origin read the answer, errors included.
    r.headers.push_back({"Access-Control-Allow-Origin", "*"});
    return r;
}

ServerResponse gate_error(int status, const std::string& text) {
    return json_answer(status, Json{{"error", text}});
}

// An absent, malformed or negative length gives nullopt, which callers treat as not announced.
// They then skip the early size check and rely on the sink's limit while the body arrives.
std::optional<uint64_t> content_length(const ServerRequest& head) {
    std::string v = head.header("content-length");
    if (v.empty()) return std::nullopt;
    int64_t n = 0;
    if (!parse_int(v, n) || n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
}

// A PNG whose header names a picture of a sane size: what the gate keeps as a thumbnail.
std::string png_fault(const std::string& bytes) {
    static const char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
    // 33 bytes are the 8-byte signature plus a whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. This check also keeps the fixed offsets read below within the
    // buffer.
    if (bytes.size() < 33 || bytes.compare(0, 8, SIGNATURE, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return "the thumbnail is not a PNG image";
    // PNG numbers are big-endian: bytes 00 00 02 00 give 512. The cast through uint8_t matters
    // where char is signed, since a byte of 0x80 or more would otherwise spread its sign into the
    // higher bits.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    // Width is the first field of the IHDR data at offset 16, and height follows at 20.
    uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0 || w > MAX_THUMB_SIDE || h > MAX_THUMB_SIDE)
        return strf("the thumbnail is %u x %u pixels; at most %u a side", w, h, MAX_THUMB_SIDE);
    return "";
}

// The file being received: written under a temporary name as it arrives, hashed on the way.
class FileSink final : public BodySink {
public:
    // Takes ownership of fd. The limit is the announced size, and a body of exactly that many
    // bytes still fits.
    FileSink(std::string path, int fd, int64_t limit) : path(std::move(path)), _fd(fd), _limit(limit) {
        _ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
    }
    // Closes the descriptor when finish() never ran. The temporary file itself is not removed
    // here; whoever ends the upload unlinks it.
    ~FileSink() override {
        if (_fd >= 0) ::close(_fd);
        EVP_MD_CTX_free(_ctx);
    }
    bool write(const char* data, size_t n) override {
        // Failure is sticky: after one refused or failed write no later chunk is taken, so the
        // file can't end up with a hole in the middle.
        if (failed || over || _fd < 0) return false;
        // Checked before anything of the chunk is written. With a limit of 1000 and 900 received,
        // a chunk of 100 passes and one of 101 sets over.
        if (static_cast<int64_t>(received + n) > _limit) {
            over = true;
            return false;
        }
        size_t done = 0;
        // write() may take fewer bytes than asked or be interrupted by a signal, so the rest is
        // offered again until the chunk is complete.
        while (done < n) {
            ssize_t w = ::write(_fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed = true;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        // Hashed and counted only once the whole chunk is on file, so the digest and received
        // describe the same bytes.
        EVP_DigestUpdate(_ctx, data, n);
        received += n;
        return true;
    }
    // The digest of what arrived, and the file flushed to disk and closed; "" when that failed.
    std::string finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(_ctx, md, &len);
        bool ok = ::fsync(_fd) == 0;
        // close() is the left operand so that it runs even when fsync failed; written the other
        // way round, a failed flush would skip it and leak the descriptor.
        ok = ::close(_fd) == 0 && ok;
        // Keeps the destructor from closing the number a second time, when it may already belong
        // to another open file. It also makes later writes return false, as the hash is finalised
        // by now.
        _fd = -1;
        return ok ? hex_encode(md, len) : "";
    }

    std::string path;
    size_t received = 0;
    bool over = false, failed = false;

private:
    int _fd;
    int64_t _limit;
    EVP_MD_CTX* _ctx = nullptr;
};

// Collects a small body in memory so that it can be inspected before anything reaches the disk. A
// chunk that would pass the limit is refused whole, and bytes keeps what came before it.
class MemorySink final : public BodySink {
public:
    explicit MemorySink(size_t limit) : _limit(limit) {}
    bool write(const char* data, size_t n) override {
        if (bytes.size() + n > _limit) return false;
        bytes.append(data, n);
        return true;
    }
    std::string bytes;

private:
    size_t _limit;
};

}  // namespace

// The working state behind the service. The stores and the event sink are references, so they must
// outlive it.
struct AvatarService::Impl {
    AvatarStore& avatars;
    AccountStore& accounts;
    EventSink& sink;
    Post post;
    AvatarServiceOptions opt;
    std::unique_ptr<UploadTickets> tickets;
    std::unique_ptr<AvatarVetter> vetter;
    // Both limiters are asked with the user id, so one user's uploads or reports don't use up
    // another's allowance.
    RateLimiter begins;
    RateLimiter reports;
    std::string root, incoming, files, thumbs;
    // Outlives nothing it points into: verdicts check it before they touch the service.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Members are initialised in the order they are declared, not in the order written here. The
    // limiters read opt, so opt must stay declared before them.
    Impl(AvatarStore& a, AccountStore& acc, EventSink& s, Post p, AvatarServiceOptions o)
        : avatars(a),
          accounts(acc),
          sink(s),
          post(std::move(p)),
          opt(std::move(o)),
          begins(opt.begin_burst, opt.begin_per_s),
          reports(opt.report_burst, opt.report_per_s) {}

    // Named by the digest, so users who upload the same bytes share one file and one thumbnail.
    std::string file_path(const std::string& sha) const { return path_join(files, sha + ".vrm"); }
    std::string thumb_path(const std::string& sha) const { return path_join(thumbs, sha + ".png"); }
    std::string cdn_url(const std::string& base, const std::string& sha) const {
        return base + PATH_AVATAR_FILES + sha + ".vrm";
    }
    std::string thumb_url(const std::string& base, const std::string& sha) const {
        return base + PATH_AVATAR_FILES + sha + ".png";
    }

    // Registered means an account that has an email address and is verified; either one alone is
    // not enough.
    bool registered(const std::string& uid) {
        auto a = accounts.account(uid);
        return a && !a->email.empty() && a->verified;
    }

    // ---- vetting ----

    void vet(const std::string& sha) {
        // A weak reference, so a waiting verdict doesn't keep the service alive. lock() fails once
        // Impl is destroyed, and only after it succeeds may this be used.
        std::weak_ptr<bool> guard = alive;
        // post is copied into the callback so that handing the verdict on needs nothing from the
        // service. The guard is tested inside the posted task, as the service may go away between
        // posting and running.
        vetter->submit(file_path(sha), [this, guard, sha, post = post](VetVerdict v) {
            post([this, guard, sha, v = std::move(v)] {
                if (guard.lock()) apply_verdict(sha, v);
            });
        });
    }

    void apply_verdict(const std::string& sha, const VetVerdict& v) {
        auto f = avatars.avatar_file(sha);
        // Only a pending record takes a verdict; one for a record that is gone or already decided
        // is dropped.
        if (!f || f->status != AVATAR_PENDING) return;
        if (v.approved) {
            f->status = AVATAR_APPROVED;
            f->facts = v.facts;
            // Must follow the assignment of facts, which would overwrite it. tags() reads the list
            // back from this key.
            f->facts["tags"] = v.tags;
            log_info(strf("[avatars] %.12s approved (%s)", sha.c_str(), json_string(v.facts, "vrm").c_str()));
        } else {
            // The record outlives the deleted files: begin() finds it and refuses the same bytes
            // with this reason, without another upload or check.
            f->status = AVATAR_REJECTED;
            f->reject_reason = v.reason;
            f->has_thumb = false;
            ::unlink(file_path(sha).c_str());
            ::unlink(thumb_path(sha).c_str());
            log_info(strf("[avatars] %.12s rejected: %s", sha.c_str(), v.reason.c_str()));
        }
        // Owners hear of a verdict only once it is stored, so an event never announces a status
        // that the next listing would contradict.
        if (avatars.put_avatar_file(*f) != Error::OK) return;
        Json body{{"sha256", sha}, {"status", f->status}, {"reject_reason", f->reject_reason}};
        // Several users may hold an entry for the same digest, and each of them is waiting for
        // this one verdict.
        for (const std::string& uid : avatars.avatar_owners(sha))
            sink.send_event(uid, "", event::AVATAR_STATUS, body, Delivery::NOTIFICATION);
    }

    // What an earlier run left: half-received files go, files received whole but not yet vetted
    // are vetted again.
    void recover() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // The error_code forms don't throw, so a missing or unreadable folder just ends the loop.
        // A failed remove doesn't end it, because increment sets ec again before the condition is
        // tested.
        for (auto it = fs::directory_iterator(incoming, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            fs::remove(it->path(), ec);
        // A record still uploading whose file is in place means the run ended between the rename
        // and the status change in finish_file(). The file had passed its size and digest checks,
        // so it goes on to vetting. This loop must come first, since the next one picks up the
        // records it promotes.
        for (AvatarFile& f : avatars.avatar_files_with_status(AVATAR_UPLOADING)) {
            if (!file_exists(file_path(f.sha256))) continue;
            f.status = AVATAR_PENDING;
            f.ticket_id.clear();
            avatars.put_avatar_file(f);
        }
        for (const AvatarFile& f : avatars.avatar_files_with_status(AVATAR_PENDING)) {
            if (file_exists(file_path(f.sha256))) {
                vet(f.sha256);
                continue;
            }
            // No file remains to check, so the record is settled as rejected; left pending, it
            // would wait for a verdict that can't come.
            AvatarFile lost = f;
            lost.status = AVATAR_REJECTED;
            lost.reject_reason = "the file was lost before it was checked; upload it again";
            avatars.put_avatar_file(lost);
        }
    }

    // ---- procedures ----

    AvatarUpload upload_entry(const AvatarListing& l, const std::string& base) const {
        AvatarUpload u;
        u.sha256 = l.file.sha256;
        u.name = l.entry.name;
        u.status = l.file.status;
        // Filled in for approved files only, since serve() answers 404 for any other status.
        if (l.file.status == AVATAR_APPROVED) u.cdn_url = cdn_url(base, l.file.sha256);
        u.use_when_ready = l.entry.use_when_ready;
        u.shared = l.entry.shared;
        u.reject_reason = l.file.reject_reason;
        return u;
    }

    // Sets before to 0 for the first page, when no cursor is sent. A sent cursor must be a
    // positive number, so "0", "-5" and "abc" are errors and can't pass for the first page. The
    // comma expressions store the error text and return false.
    static bool read_cursor(const Json& payload, int64_t& before, std::string& error) {
        PayloadReader f(payload);
        std::string cursor = f.text("cursor", "", 32);
        if (!f.ok()) return error = f.error(), false;
        before = 0;
        if (cursor.empty()) return true;
        if (!parse_int(cursor, before) || before <= 0)
            return error = "field 'cursor' is not a cursor of this list", false;
        return true;
    }

    // Shared by both lists, which differ in the fetch they pass and in whether abandoned uploads
    // are left out. The cursor given back is the seq of the last row fetched.
    template <class Fetch>
    RpcReply page(const Json& payload, const std::string& base, Fetch fetch, bool skip_stale) {
        int64_t before = 0;
        std::string error;
        if (!read_cursor(payload, before, error)) return RpcReply::bad_input(error);
        std::vector<AvatarListing> rows = fetch(before, opt.page_size);
        AvatarPage out;
        int64_t now = unix_now();
        for (const AvatarListing& l : rows) {
            // An upload begun and never sent is no upload: listing it would keep its owner
            // polling for a verdict that never comes.
            if (skip_stale && l.file.status == AVATAR_UPLOADING && l.file.ticket_exp <= now) continue;
            out.avatars.push_back(upload_entry(l, base));
        }
        // Judged by the rows fetched, not the rows kept: with a page size of 50 and 3 stale
        // uploads skipped, 47 avatars go out and the cursor is still set. Counting the kept ones
        // would end the list early. A last page that is exactly full also carries a cursor.
        if (rows.size() == opt.page_size && !rows.empty()) out.cursor = std::to_string(rows.back().entry.seq);
        return RpcReply::success(build_avatar_page(out));
    }

    RpcReply list_mine(const std::string& uid, const Json& payload, const std::string& base) {
        return page(
            payload, base, [&](int64_t before, size_t n) { return avatars.avatars_of(uid, before, n); },
            true);
    }

    RpcReply list_public(const Json& payload, const std::string& base) {
        return page(
            payload, base, [&](int64_t before, size_t n) { return avatars.community_avatars(before, n); },
            false);
    }

    RpcReply tags() {
        AvatarTags out;
        for (const AvatarFile& f : avatars.avatar_files_with_status(AVATAR_APPROVED)) {
            const Json& t = f.facts.contains("tags") ? f.facts["tags"] : Json();
            // Files without a tag array are left out of the answer, while an empty array still
            // yields an entry with no tags.
            if (!t.is_array()) continue;
            std::vector<std::string>& list = out[f.sha256];
            for (const Json& e : t)
                if (e.is_string()) list.push_back(e.get<std::string>());
        }
        return RpcReply::success(build_avatar_tags(out));
    }

    // Registers the user's claim on a digest and says what is still needed: a ticket for the file,
    // a ticket for a missing thumbnail, or nothing while the file is being checked. The same call
    // serves a first upload, a repeated one and a user adding bytes that someone else has already
    // sent.
    RpcReply begin(const std::string& uid, const Json& payload, double now, const std::string& base) {
        PayloadReader f(payload);
        std::string sha = f.required_text("sha256", 64);
        int64_t size = f.integer("size", 0, 0, INT64_MAX / 2);
        std::string name = trim(f.text("name", "", MAX_NAME_CHARS));
        bool shared = f.boolean("shared", false);
        bool use_when_ready = f.boolean("use_when_ready", true);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (!is_digest(sha))
            return RpcReply::bad_input("field 'sha256' must be 64 lower-case hexadecimal digits");
        if (size <= 0 || size > MAX_VRM_BYTES)
            return RpcReply::bad_input(strf("field 'size' must be from 1 to %lld bytes (the cap is 20 MB)",
                                            static_cast<long long>(MAX_VRM_BYTES)));
        if (!registered(uid)) return RpcReply::denied("registration required");
        // Asked after the input and registration checks, so a malformed or denied request doesn't
        // use up the allowance.
        if (!begins.allow(uid, now))
            return RpcReply::fail(429, WireCode::RESOURCE_EXHAUSTED,
                                  "too many uploads at once; wait a minute");
        if (name.empty()) name = "avatar " + sha.substr(0, 8);

        auto file = avatars.avatar_file(sha);
        if (file && file->status == AVATAR_REJECTED)
            return RpcReply::denied("this file was refused before: " + file->reject_reason);
        // Until the bytes have come, a size is only a claim: a begin with another one must not be
        // locked out by whoever claimed first.
        if (file && file->status == AVATAR_UPLOADING) file->size = size;
        // After the line above this can only fail for a pending or approved file, whose size was
        // confirmed when the bytes arrived.
        if (file && file->size != size) return RpcReply::bad_input("field 'size' does not match these bytes");
        AvatarFile fresh;
        if (!file) {
            fresh.sha256 = sha;
            fresh.size = size;
            fresh.status = AVATAR_UPLOADING;
            fresh.created_at = unix_now();
            file = fresh;
        }
        AvatarUploadTicket answer;
        answer.status = file->status;
        if (file->status == AVATAR_UPLOADING) {
            file->ticket_id.clear();
            UploadTicket t{new_uuid(), uid, sha, size, unix_now() + opt.ticket_ttl_s};
            // One id is stored twice because the ticket covers two requests, the file and its
            // thumbnail, and each copy is cleared when its request is accepted. A new begin
            // replaces both, so an earlier ticket for the same digest no longer matches.
            file->ticket_id = file->thumb_ticket = t.id;
            // page() compares this with the clock to leave out uploads that were begun and never
            // sent.
            file->ticket_exp = t.exp;
            answer.ticket = tickets->issue(t);
            answer.upload_url = base + PATH_UPLOAD + sha;
        } else if (file->status == AVATAR_APPROVED) {
            answer.cdn_url = cdn_url(base, sha);
            if (file->has_thumb) {
                answer.thumb_url = thumb_url(base, sha);
            } else {
                // The file is there already, so only thumb_ticket is set. The ticket can't bring
                // the file again, since accept() takes one only while the status is uploading.
                UploadTicket t{new_uuid(), uid, sha, size, unix_now() + opt.ticket_ttl_s};
                file->thumb_ticket = t.id;
                answer.ticket = tickets->issue(t);
                answer.upload_url = base + PATH_UPLOAD + sha;
            }
        }
        if (avatars.put_avatar_file(*file) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the upload");
        AvatarEntry e;
        e.user_id = uid;
        e.sha256 = sha;
        e.name = name;
        e.shared = shared;
        e.use_when_ready = use_when_ready;
        // accept() refuses a ticket whose user has no entry for the digest, so this must be stored
        // before the ticket is returned. The entry also makes the user an owner who is told of the
        // verdict.
        if (avatars.put_avatar_entry(e) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the upload");
        return RpcReply::success(build_avatar_upload_ticket(answer));
    }

    RpcReply set_shared(const std::string& uid, const Json& payload) {
        PayloadReader f(payload);
        std::string sha = f.required_text("sha256", 64);
        bool shared = f.boolean("shared", false);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        // boolean() falls back to false when the field is absent; without this check, leaving it
        // out would silently unshare the avatar.
        if (!f.has("shared")) return RpcReply::bad_input("field 'shared' is required");
        auto e = avatars.avatar_entry(uid, sha);
        if (!e) return RpcReply::not_found("you have no such avatar");
        e->shared = shared;
        if (avatars.put_avatar_entry(*e) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the change");
        return RpcReply::success();
    }

    RpcReply report(const std::string& uid, const Json& payload, double now) {
        PayloadReader f(payload);
        std::string sha = f.required_text("sha256", 64);
        f.text("reason", "", 256);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (!registered(uid)) return RpcReply::denied("registration required");
        auto file = avatars.avatar_file(sha);
        if (!file || file->status != AVATAR_APPROVED) return RpcReply::not_found("no such avatar");
        // Holding an entry for the digest counts as owning it, whoever sent the bytes.
        if (avatars.avatar_entry(uid, sha)) return RpcReply::bad_input("you cannot report your own avatar");
        if (!reports.allow(uid, now))
            return RpcReply::fail(429, WireCode::RESOURCE_EXHAUSTED, "too many reports; wait a while");
        bool added = false;
        int64_t count = 0;
        if (avatars.add_avatar_report(sha, uid, added, count) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the report");
        // Only a newly added report can hide the file, so repeats by the same user change nothing.
        // With hide_after_reports at 3, the third new report hides it. The status stays approved,
        // so serve() still answers for it.
        if (added && count >= opt.hide_after_reports && !file->hidden) {
            file->hidden = true;
            avatars.put_avatar_file(*file);
            log_info(strf("[avatars] %.12s taken off the community list after %lld reports", sha.c_str(),
                          static_cast<long long>(count)));
        }
        return RpcReply::success();
    }

    // ---- the gate ----

    StreamPlan refuse(int status, const std::string& text) {
        StreamPlan p;
        p.refusal = gate_error(status, text);
        return p;
    }

    // Decides from the request head alone, before any of the body is read, whether to take an
    // upload. The path must start with one of the two upload prefixes, as whatever lacks the
    // thumbnail prefix is cut by the length of the other.
    StreamPlan accept(const ServerRequest& head) {
        static const std::string UPLOAD = PATH_UPLOAD, THUMB = PATH_THUMB;
        bool thumb = head.path.rfind(THUMB, 0) == 0;
        std::string sha = head.path.substr(thumb ? THUMB.size() : UPLOAD.size());
        if (!is_digest(sha)) return refuse(404, "not found");
        std::string why;
        auto t = tickets->check(credential(head.header("authorization")), unix_now(), why);
        if (!t) return refuse(401, why);
        // A ticket is bound to one digest, so it can't be used to send different bytes under
        // another path.
        if (t->sha256 != sha) return refuse(403, "the upload ticket is for other bytes");
        auto file = avatars.avatar_file(sha);
        if (!file || !avatars.avatar_entry(t->user_id, sha))
            return refuse(403, "the upload ticket is not valid");
        auto length = content_length(head);
        if (thumb) return accept_thumb(*t, *file, length);

        // An empty ticket_id means the ticket was spent, and a different one means a later begin
        // replaced it; both give 409.
        if (file->status != AVATAR_UPLOADING || file->ticket_id != t->id)
            return refuse(409, "the upload ticket was used already; start the upload again");
        // Tested before the ticket is spent, so a wrong length doesn't cost the client its ticket.
        // With 1000 bytes announced, a Content-Length of 1200 gives 413 and one of 800 gives 400.
        if (length && static_cast<int64_t>(*length) != t->size)
            return refuse(*length > static_cast<uint64_t>(t->size) ? 413 : 400,
                          strf("the upload is %llu bytes, %lld were announced",
                               static_cast<unsigned long long>(*length), static_cast<long long>(t->size)));
        // Used from here on, whatever becomes of this request.
        file->ticket_id.clear();
        if (avatars.put_avatar_file(*file) != Error::OK) return refuse(500, "could not store the upload");
        // The random part keeps two receptions of the same digest from writing to one file. It
        // lies in the incoming folder, which recover() empties at the next start.
        std::string temp = path_join(incoming, sha + "." + hex_encode(random_bytes(8)) + ".part");
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return refuse(500, "could not store the upload");
        // Shared by the plan and the done callback, so the sink still exists when done reads its
        // results.
        auto body = std::make_shared<FileSink>(temp, fd, t->size);
        StreamPlan p;
        p.sink = body;
        p.max_bytes = static_cast<size_t>(t->size);
        int64_t size = t->size;
        std::weak_ptr<bool> guard = alive;
        p.done = [this, guard, body, sha, size](BodyEnd end, HttpResponder respond) {
            // With the service gone only body may be touched: the partial file is unlinked through
            // the path it carries, and its destructor closes the descriptor.
            if (!guard.lock()) {
                ::unlink(body->path.c_str());
                return;
            }
            finish_file(*body, sha, size, end, respond);
        };
        return p;
    }

    // Runs once the body has ended, well or not. The bytes get their final name only after size
    // and digest agree, and each failure on the way there removes the temporary file.
    void finish_file(FileSink& body, const std::string& sha, int64_t size, BodyEnd end,
                     const HttpResponder& respond) {
        // Called before looking at how the body ended, so the file is closed on each path,
        // including those that go on to unlink it.
        std::string digest = body.finish();
        auto fail = [&](int status, const std::string& text) {
            ::unlink(body.path.c_str());
            // The responder can be empty, in which case the file is still removed and no answer is
            // sent.
            if (respond) respond(gate_error(status, text));
        };
        if (end == BodyEnd::LOST) return fail(400, "");
        // Tested before the general failure, because passing the limit also cuts the body short
        // and would otherwise be reported as a storage error.
        if (end == BodyEnd::TOO_LARGE || body.over)
            return fail(413, strf("the upload is larger than the %lld bytes announced",
                                  static_cast<long long>(size)));
        if (end != BodyEnd::COMPLETE || body.failed || digest.empty())
            return fail(500, "could not store the upload");
        // Catches a body that ended early, which an upload without a Content-Length can do without
        // tripping an earlier check.
        if (static_cast<int64_t>(body.received) != size)
            return fail(400, strf("the upload is %zu bytes, %lld were announced", body.received,
                                  static_cast<long long>(size)));
        if (digest != sha) return fail(400, "the bytes do not match the announced digest");
        // Both folders lie under the same root, and a rename within one file system is atomic, so
        // a reader finds the whole file under its final name or none.
        if (::rename(body.path.c_str(), file_path(sha).c_str()) != 0)
            return fail(500, "could not store the upload");
        // Read again because the copy that accept() used dates from before the body arrived.
        auto file = avatars.avatar_file(sha);
        if (!file) return fail(500, "could not store the upload");
        file->status = AVATAR_PENDING;
        if (avatars.put_avatar_file(*file) != Error::OK) {
            ::unlink(file_path(sha).c_str());
            return respond(gate_error(500, "could not store the upload"));
        }
        log_info(strf("[avatars] %.12s received (%lld bytes), checking", sha.c_str(),
                      static_cast<long long>(size)));
        vet(sha);
        respond(json_answer(200, Json{{"status", AVATAR_PENDING}}));
    }

    // The file must have arrived first: while it is still uploading, or after it was refused, a
    // thumbnail gets 409.
    StreamPlan accept_thumb(const UploadTicket& t, AvatarFile& file, std::optional<uint64_t> length) {
        if (file.status != AVATAR_PENDING && file.status != AVATAR_APPROVED)
            return refuse(409, "there is no file for this thumbnail");
        // Receiving the file clears ticket_id but leaves this id, so the same ticket is good for
        // one thumbnail afterwards.
        if (file.thumb_ticket != t.id) return refuse(409, "the upload ticket was used already");
        if (length && *length > MAX_THUMB_BYTES)
            return refuse(413, strf("the thumbnail is larger than %zu bytes", MAX_THUMB_BYTES));
        // Spent before the bytes arrive, so a thumbnail that then fails its checks needs a new
        // ticket.
        file.thumb_ticket.clear();
        if (avatars.put_avatar_file(file) != Error::OK) return refuse(500, "could not store the thumbnail");
        auto body = std::make_shared<MemorySink>(MAX_THUMB_BYTES);
        StreamPlan p;
        p.sink = body;
        p.max_bytes = MAX_THUMB_BYTES;
        // Copied because file refers to a local variable of accept(), which is gone by the time
        // done runs.
        std::string sha = file.sha256;
        std::weak_ptr<bool> guard = alive;
        p.done = [this, guard, body, sha](BodyEnd end, HttpResponder respond) {
            // A lost connection needs no clean-up here, as the bytes were held only in memory.
            if (!guard.lock() || end == BodyEnd::LOST) return;
            if (end != BodyEnd::COMPLETE)
                return respond(
                    gate_error(413, strf("the thumbnail is larger than %zu bytes", MAX_THUMB_BYTES)));
            std::string fault = png_fault(body->bytes);
            if (!fault.empty()) return respond(gate_error(400, fault));
            // The verdict may have come while the body was arriving. A rejected file has had its
            // thumbnail removed, and writing one now would leave it behind.
            auto f = avatars.avatar_file(sha);
            if (!f || (f->status != AVATAR_PENDING && f->status != AVATAR_APPROVED))
                return respond(gate_error(409, "there is no file for this thumbnail"));
            // Written before has_thumb is set, so a failed write doesn't leave the record
            // promising a picture that isn't there.
            if (write_file_atomic(thumb_path(sha), body->bytes, 0600) != Error::OK)
                return respond(gate_error(500, "could not store the thumbnail"));
            f->has_thumb = true;
            if (avatars.put_avatar_file(*f) != Error::OK)
                return respond(gate_error(500, "could not store the thumbnail"));
            respond(json_answer(200, Json{{"status", "ok"}}));
        };
        return p;
    }

    // The path must start with the avatar files prefix, which is cut off by length. Unknown,
    // pending and rejected digests get the same 404, so the answer doesn't tell them apart.
    ServerResponse serve(const ServerRequest& req) {
        ServerResponse nf;
        nf.status = 404;
        nf.content_type = "text/plain; charset=utf-8";
        nf.body = "not found\n";
        if (req.method != "GET") {
            nf.status = 405;
            nf.body = "use GET\n";
            return nf;
        }
        static const std::string PREFIX = PATH_AVATAR_FILES;
        std::string name = req.path.substr(PREFIX.size());
        // 64 digest characters and a 4-character extension. The exact length also makes the two
        // substr calls below valid.
        if (name.size() != 68) return nf;
        std::string sha = name.substr(0, 64), ext = name.substr(64);
        if (!is_digest(sha) || (ext != ".vrm" && ext != ".png")) return nf;
        auto f = avatars.avatar_file(sha);
        if (!f || f->status != AVATAR_APPROVED || (ext == ".png" && !f->has_thumb)) return nf;
        auto bytes = read_file(ext == ".vrm" ? file_path(sha) : thumb_path(sha));
        if (!bytes) return nf;
        ServerResponse r;
        r.content_type = ext == ".vrm" ? "model/gltf-binary" : "image/png";
        r.body = std::move(*bytes);
        // Tells browsers to keep to the declared type and not guess one from the content.
        r.headers.push_back({"X-Content-Type-Options", "nosniff"});
        // Named by their content: the same URL never serves other bytes.
        r.headers.push_back({"Cache-Control", "public, max-age=31536000, immutable"});
        return r;
    }
};

AvatarService::AvatarService(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

AvatarService::~AvatarService() {
    // The vetter first: no verdict may arrive for a service that is going.
    _impl->vetter.reset();
    *_impl->alive = false;
}

std::unique_ptr<AvatarService> AvatarService::start(AvatarStore& avatars, AccountStore& accounts,
                                                    EventSink& sink, Post post, AvatarServiceOptions options,
                                                    std::string& error) {
    auto impl = std::make_unique<Impl>(avatars, accounts, sink, std::move(post), std::move(options));
    // Stays valid after impl is moved into the service below, because the move hands over the
    // pointer and leaves the object where it is.
    Impl& i = *impl;
    i.root = path_join(i.opt.data_dir, "avatars");
    i.incoming = path_join(i.root, "incoming");
    i.files = path_join(i.root, "files");
    i.thumbs = path_join(i.root, "thumbs");
    for (const std::string& d : {i.incoming, i.files, i.thumbs}) {
        if (make_dirs(d) != Error::OK) {
            error = strf("cannot create %s: %s", d.c_str(), last_file_error().c_str());
            return nullptr;
        }
        ::chmod(d.c_str(), 0700);
    }
    i.tickets = UploadTickets::load(i.opt.data_dir, error);
    if (!i.tickets) return nullptr;
    // Tried at start so that a missing or non-executable checker stops the service with a clear
    // error, before any upload depends on it.
    if (::access(i.opt.vet.program.c_str(), X_OK) != 0) {
        error = strf("the avatar checker %s cannot be run", i.opt.vet.program.c_str());
        return nullptr;
    }
    i.vetter = std::make_unique<AvatarVetter>(i.opt.vet);
    std::unique_ptr<AvatarService> service(new AvatarService(std::move(impl)));
    // Needs the vetter, the folder paths and the stores in place, as it may submit files for
    // checking straight away.
    service->_impl->recover();
    return service;
}

// Must name the same ids as call(); one missing here would be reported as not served although
// call() handles it.
bool AvatarService::serves(const std::string& id) const {
    return id == rpc::LIST_MY_AVATARS || id == rpc::LIST_PUBLIC_AVATARS || id == rpc::GET_AVATAR_TAGS ||
           id == rpc::AVATAR_UPLOAD_BEGIN || id == rpc::SET_AVATAR_SHARED || id == rpc::REPORT_AVATAR;
}

// The public list and the tags don't depend on who asks, so uid isn't passed to them. The time
// goes only to the two calls that are rate limited.
RpcReply AvatarService::call(const std::string& id, const std::string& uid, const Json& payload, double now,
                             const std::string& base_url) {
    Impl& i = *_impl;
    if (id == rpc::LIST_MY_AVATARS) return i.list_mine(uid, payload, base_url);
    if (id == rpc::LIST_PUBLIC_AVATARS) return i.list_public(payload, base_url);
    if (id == rpc::GET_AVATAR_TAGS) return i.tags();
    if (id == rpc::AVATAR_UPLOAD_BEGIN) return i.begin(uid, payload, now, base_url);
    if (id == rpc::SET_AVATAR_SHARED) return i.set_shared(uid, payload);
    if (id == rpc::REPORT_AVATAR) return i.report(uid, payload, now);
    return RpcReply::not_found("RPC function not found");
}

StreamPlan AvatarService::accept_upload(const ServerRequest& head) {
    return _impl->accept(head);
}

ServerResponse AvatarService::serve_file(const ServerRequest& req) {
    return _impl->serve(req);
}

std::string AvatarService::base_url(const std::string& host_header) const {
    const AvatarServiceOptions& o = _impl->opt;
    if (!o.public_url.empty()) {
        std::string u = o.public_url;
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
    }
    bool plain = !host_header.empty() && host_header.size() <= 255;
    for (char c : host_header)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']'))
            plain = false;
    return plain ? "http://" + host_header : "";
}

}  // namespace vq::server
