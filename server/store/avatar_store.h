// The uploaded avatars as they must outlive the server process: each file by its digest with its
// vetting state, each user's entry for a file (name, sharing, wishes), and the reports against
// files. One interface so that a shared database can replace the embedded one. Owned by the
// control service; used from its event-loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json.h"

namespace vq::server {

// One file, named by the SHA-256 digest of its bytes.
struct AvatarFile {
    std::string sha256;
    int64_t size = 0;
    std::string status;  // control_wire's AVATAR_UPLOADING, _PENDING, _APPROVED or _REJECTED
    std::string reject_reason;
    Json facts = Json::object();  // what vetting found (version, triangles, texture bytes, tags)
    bool has_thumb = false;
    bool hidden = false;       // taken off the community list after reports
    std::string ticket_id;     // the upload ticket that may still send the file ("" when none)
    std::string thumb_ticket;  // the ticket that may still send the thumbnail
    int64_t ticket_exp = 0;    // when the latest ticket runs out (Unix seconds)
    int64_t created_at = 0;    // Unix seconds
};

// A user's own entry for a file: several users may bring the same bytes.
struct AvatarEntry {
    std::string user_id;
    std::string sha256;
    std::string name;
    bool shared = false;
    bool use_when_ready = true;
    int64_t seq = 0;  // order of creation across the server; set by the store
};

struct AvatarListing {
    AvatarEntry entry;
    AvatarFile file;
};

class AvatarStore {
public:
    virtual ~AvatarStore() = default;
    virtual std::optional<AvatarFile> avatar_file(const std::string& sha256) = 0;
    // Inserts or replaces the file's record.
    virtual Error put_avatar_file(const AvatarFile& file) = 0;
    virtual std::vector<AvatarFile> avatar_files_with_status(const std::string& status) = 0;

    virtual std::optional<AvatarEntry> avatar_entry(const std::string& user_id,
                                                    const std::string& sha256) = 0;
    // A new entry gets the next seq; an existing one keeps its seq and takes the other fields.
    virtual Error put_avatar_entry(const AvatarEntry& entry) = 0;
    virtual std::vector<std::string> avatar_owners(const std::string& sha256) = 0;
    // The user's entries, newest first, those with seq below `before` (0: from the newest).
    virtual std::vector<AvatarListing> avatars_of(const std::string& user_id, int64_t before,
                                                  size_t limit) = 0;
    // Approved, shared and not hidden files, one listing each (its first sharer's entry), newest
    // first, below `before` as above.
    virtual std::vector<AvatarListing> community_avatars(int64_t before, size_t limit) = 0;

    // Records a report; false when this user had reported the file already. `count` is the number
    // of users who have reported it.
    virtual Error add_avatar_report(const std::string& sha256, const std::string& user_id, bool& added,
                                    int64_t& count) = 0;
};

}  // namespace vq::server
