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

}  // namespace vq
