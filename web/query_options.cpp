#include "web/query_options.h"

namespace vq {

std::map<std::string, std::string> parse_query_options(std::string_view query) {
    std::map<std::string, std::string> out;
    if (query.empty() || query.front() != '?') return out;
    query.remove_prefix(1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            out[std::string(piece)].assign(1, '1');
        else
            out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    return out;
}

}  // namespace vq
