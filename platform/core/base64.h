// Base64 (standard, padded) and base64url (URL alphabet, no padding). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
// Accepts the URL alphabet with or without padding.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vq
