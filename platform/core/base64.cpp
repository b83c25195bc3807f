/*
 * Encodes and decodes base64 with one pair of helpers, while the public functions choose the
 * alphabet and the padding rule. Malformed text gives nullopt, which keeps it apart from empty
 * text, a valid input that decodes to an empty string.
 */
#include "platform/core/base64.h"

#include <array>
#include <cstdint>

namespace vq {
namespace {
const char* STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    size_t rest = in.size() - i;
    if (rest) {
        // One left-over byte yields two characters, two bytes yield three. "M" (77) splits into 19
        // and 16, giving "TQ", and "TQ==" with padding.
        uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool require_pad) {
    std::array<int, 256> rev;
    rev.fill(-1);
    // Characters outside the alphabet stay at -1, which also rejects a '=' in the middle of the
    // text.
    for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
    size_t len = in.size();
    // Checked before the padding is stripped, so "TQ" fails here as standard base64 but passes as
    // base64url.
    if (require_pad && len % 4 != 0) return std::nullopt;
    while (len && in[len - 1] == '=') --len;
    if (in.size() - len > 2) return std::nullopt;
    // A single left-over character carries 6 bits, too few for a byte.
    if (len % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(len * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < len; ++k) {
        int v = rev[static_cast<unsigned char>(in[k])];
        if (v < 0) return std::nullopt;
        // Old bits may shift out of the top of acc: at most 6 pending bits are still needed when a
        // new character arrives.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xff));
        }
    }
    return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, STD, true);
}
std::optional<std::string> base64_decode(std::string_view text) {
    return decode(text, STD, true);
}
std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, URL, false);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, URL, false);
}

}  // namespace vq
