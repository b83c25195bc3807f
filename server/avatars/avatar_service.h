// AvatarService: users' own avatar uploads. The procedures (list_my_avatars, list_public_avatars,
// get_avatar_tags, avatar_upload_begin, set_avatar_shared, report_avatar), the upload gate (PUT of a
// file or its thumbnail under PATH_UPLOAD / PATH_THUMB + digest, with a ticket from the begin call),
// vetting of every received file by the checker program, the avatar_status event to the owners
// when a verdict lands, and the host of approved files under PATH_AVATAR_FILES. Files live under
// <data_dir>/avatars: incoming/ (being received), files/<digest>.vrm (whole and checked against
// their digest), thumbs/<digest>.png; only approved ones are ever served. Owned by the control
// server; its event-loop thread only (verdicts come back through `post`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http_server.h"
#include "server/avatars/avatar_vetter.h"
#include "server/control/rpc_reply.h"

namespace vq::server {

class AccountStore;
class AvatarStore;
class EventSink;

struct AvatarServiceOptions {
    std::string data_dir;
    std::string public_url;  // start of the URLs handed out; "" takes the Host the client reached
    VetLimits vet;
    int64_t ticket_ttl_s = 15 * 60;
    size_t page_size = 50;
    double begin_burst = 20, begin_per_s = 0.2;        // avatar_upload_begin per user
    double report_burst = 5, report_per_s = 1.0 / 60;  // report_avatar per user
    int64_t hide_after_reports = 3;  // distinct reporters that take a file off the community list
};

class AvatarService {
public:
    using Post = std::function<void(std::function<void()>)>;

    static std::unique_ptr<AvatarService> start(AvatarStore& avatars, AccountStore& accounts, EventSink& sink,
                                                Post post, AvatarServiceOptions options, std::string& error);
    ~AvatarService();
    AvatarService(const AvatarService&) = delete;
    AvatarService& operator=(const AvatarService&) = delete;

    bool serves(const std::string& procedure_id) const;
    // `base_url` starts the URLs of the answer (see base_url()).
    RpcReply call(const std::string& procedure_id, const std::string& user_id, const Json& payload,
                  double now, const std::string& base_url);

    // The gate: PUT PATH_UPLOAD or PATH_THUMB + digest.
    StreamPlan accept_upload(const ServerRequest& head);
    // GET PATH_AVATAR_FILES + digest + ".vrm" or ".png".
    ServerResponse serve_file(const ServerRequest& req);

    // The configured public URL, else "http://" + the Host header when it is a plain host[:port],
    // else "" (the caller's own address then).
    std::string base_url(const std::string& host_header) const;

private:
    struct Impl;
    explicit AvatarService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
