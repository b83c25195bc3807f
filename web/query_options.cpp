/*
 * Reads options out of a page's query string and chooses the control server's URL from them, a
 * stored server and the page's origin. The stored server and the `server` option go through the
 * same normalizing step, so one that is blank or only slashes counts as absent. The choice is a
 * chain of early returns: the order of the tests is the order of preference.
 */
#include "web/query_options.h"

#include "platform/core/text.h"

namespace vq {

std::map<std::string, std::string> parse_query_options(std::string_view query) {
    std::map<std::string, std::string> out;
    if (query.empty() || query.front() != '?') return out;
    query.remove_prefix(1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // The rest is cut off before the test for an empty piece, so `continue` still moves
        // forward on "&&".
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // "a=" gives an empty value, not "1", and a repeated key keeps its last value: "?a=1&a=2"
        // gives a: "2".
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            out[std::string(piece)].assign(1, '1');
        else
            out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    return out;
}

std::string normalize_server_url(std::string_view text) {
    std::string s = trim(std::string(text));
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (!s.empty() && s.find("://") == std::string::npos) s = "https://" + s;
    return s;
}

bool origin_is_control_plane(std::string_view origin) {
    if (origin.starts_with("https://")) return true;
    const bool loopback = origin.starts_with("http://localhost") || origin.starts_with("http://127.0.0.1");
    return loopback && !origin.ends_with(":8060");
}

WebControlAddress web_control_address(const std::map<std::string, std::string>& args, std::string_view stored,
                                      std::string_view origin) {
    const std::string kept = normalize_server_url(stored);
    if (kept.empty() && origin_is_control_plane(origin)) return {std::string(origin), true};
    if (auto it = args.find("server"); it != args.end() && !normalize_server_url(it->second).empty())
        return {normalize_server_url(it->second)};
    if (!kept.empty()) return {kept};
    if (auto it = args.find("url"); it != args.end()) {
        std::string host = it->second;
        for (const char* scheme : {"wss://", "ws://"})
            if (host.starts_with(scheme)) host = host.substr(std::string_view(scheme).size());
        host = host.substr(0, host.find_first_of(":/"));
        if (!host.empty()) return {"http://" + host + ":7350"};
    }
    return {std::string(origin)};
}

}  // namespace vq
