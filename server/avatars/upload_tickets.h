// Upload tickets of the avatar gate: HS256 tokens that let one user send the bytes of one file
// (its digest and size) for a short while. They are signed with a random key made on first start
// and kept owner-only in the data folder as `upload_key`; a ticket is never logged. That a ticket
// is used only once is the gate's to enforce (AvatarFile's ticket ids). Any thread after load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vq::server {

struct UploadTicket {
    std::string id;  // unique per ticket
    std::string user_id;
    std::string sha256;
    int64_t size = 0;
    int64_t exp = 0;  // Unix seconds
};

class UploadTickets {
public:
    static std::unique_ptr<UploadTickets> load(const std::string& data_dir, std::string& error);

    std::string issue(const UploadTicket& ticket) const;
    // The claims of a ticket signed here and not expired at `now`; `why` names the fault otherwise.
    std::optional<UploadTicket> check(const std::string& token, int64_t now, std::string& why) const;

private:
    explicit UploadTickets(std::string key) : _key(std::move(key)) {}
    std::string _key;
};

}  // namespace vq::server
