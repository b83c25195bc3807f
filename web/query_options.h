// The page's query string as options: the browser build's addition to the command line. Pure
// functions, any thread; native tests use them too.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vq {

// "?room=den&dev&&x=1=2" → {room: "den", dev: "1", x: "1=2"}: pieces split at "&", empty ones
// skipped, each split at its first "=", a piece without "=" a flag of value "1". No
// percent-decoding. Text that does not begin with "?" gives nothing.
std::map<std::string, std::string> parse_query_options(std::string_view query);

// A typed server address made whole: trimmed, trailing "/" removed, "https://" in front of one
// without a scheme ("" stays "").
std::string normalize_server_url(std::string_view text);

// The page's origin serves the control plane itself: an https origin, or a plain-http loopback
// one ("http://localhost...", "http://127.0.0.1...") on any port but 8060, where pages are
// served by a development server of their own.
bool origin_is_control_plane(std::string_view origin);

struct WebControlAddress {
    std::string url;
    bool same_origin = false;  // chosen because the page's origin serves it
};
// The control-plane address of a page. With no stored server, a page whose origin serves the
// control plane uses its origin, whatever the `server` option says. Otherwise: the `server`
// option, else the stored server, else port 7350 on the host of the `url` option (the media
// URL), else the page's origin (the server that served the page).
WebControlAddress web_control_address(const std::map<std::string, std::string>& args, std::string_view stored,
                                      std::string_view origin);

}  // namespace vq
