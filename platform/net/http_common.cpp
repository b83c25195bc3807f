// The parts of http_client.h that every form of the client shares (native and browser).
#include "platform/core/text.h"
#include "platform/net/http_client.h"

namespace vq {

// Lower-cases the wanted name because stored names already are; the first of several equal names
// wins.
std::string HttpResponse::header(std::string_view name) const {
    std::string lower = to_lower(name);
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return "";
}

std::string url_encode(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, where each byte becomes three characters.
    out.reserve(text.size() * 3);
    // Unsigned, so that bytes over 127 index HEX correctly: 0xC3 gives 12 and 3, hence "%C3".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace vq
