// DevLiveKitToken: the developer tools of the direct connection. `load_env` parses the
// application's environment files (.env at start, .env.dev on the developer path); `mint` makes a
// LiveKit access token (HS256 JWT) from an API key and secret. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/json.h"

namespace vq {

class DevLiveKitToken {
public:
    // The token, or "" if it cannot be signed (an empty secret is refused). `grants` becomes the
    // `video` claim as given.
    static std::string mint(std::string_view api_key, std::string_view api_secret, std::string_view identity,
                            const Json& grants, int64_t ttl_s = 3600);
    // The grants of the direct connection: join, publish, subscribe and publish data in `room`.
    static Json room_grants(std::string_view room);
    // A JSON object of text keys to text values; the empty object for a missing file.
    static Json load_env(const std::string& path);
    // Parses the text of an environment file (what load_env reads).
    static Json parse_env(std::string_view text);
    // Base64url without padding.
    static std::string _b64url(std::string_view bytes);
};

}  // namespace vq
