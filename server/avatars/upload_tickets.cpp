/*
 * Signs and checks the tokens that authorise one upload each. load() reads the stored key or makes
 * and saves one, and derives from it the signing key that issue() and check() share. Nothing else
 * is kept, so a ticket outlives a restart as long as the key file does.
 */
#include "server/avatars/upload_tickets.h"

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"

namespace vq::server {

namespace {
constexpr size_t KEY_BYTES = 32;
}

std::unique_ptr<UploadTickets> UploadTickets::load(const std::string& data_dir, std::string& error) {
    std::string path = path_join(data_dir, "upload_key");
    std::string key;
    if (auto text = read_file(path)) {
        auto decoded = base64_decode(trim(*text));
        // A key that is too short is refused, not replaced, because a new key would void every
        // ticket already issued.
        if (!decoded || decoded->size() < KEY_BYTES) {
            error = strf("%s is damaged; remove it to make a new key (open uploads must then begin again)",
                         path.c_str());
            return nullptr;
        }
        key = *decoded;
    } else {
        key = random_bytes(KEY_BYTES);
        if (write_file_atomic(path, base64_encode(key) + "\n", 0600) != Error::OK) {
            error = strf("cannot write %s: %s", path.c_str(), last_file_error().c_str());
            return nullptr;
        }
    }
    // Tickets are signed with a key derived under a label, not with the stored key itself, so
    // another use of that key under another label could not produce a valid ticket.
    return std::unique_ptr<UploadTickets>(new UploadTickets(hmac_sha256(key, "avatar upload ticket")));
}

std::string UploadTickets::issue(const UploadTicket& t) const {
    return jwt_sign_hs256(
        Json{{"tid", t.id}, {"uid", t.user_id}, {"sha", t.sha256}, {"size", t.size}, {"exp", t.exp}}, _key);
}

std::optional<UploadTicket> UploadTickets::check(const std::string& token, int64_t now,
                                                 std::string& why) const {
    JwtResult r = jwt_verify_hs256(token, _key, now);
    if (r.check == JwtCheck::EXPIRED) {
        why = "the upload ticket has expired; start the upload again";
        return std::nullopt;
    }
    if (r.check != JwtCheck::OK || !r.claims.is_object()) {
        why = "the upload ticket is not valid";
        return std::nullopt;
    }
    UploadTicket t{json_string(r.claims, "tid"), json_string(r.claims, "uid"), json_string(r.claims, "sha"),
                   json_int(r.claims, "size"), json_int(r.claims, "exp")};
    // A good signature does not prove that the claims are complete, so empty ones and a size of
    // zero or less are turned away too.
    if (t.id.empty() || t.user_id.empty() || t.sha256.empty() || t.size <= 0) {
        why = "the upload ticket is not valid";
        return std::nullopt;
    }
    return t;
}

}  // namespace vq::server
