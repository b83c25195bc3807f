// The application's options: the command line and, in browser builds, the page's query string.
// Values are text, or the boolean true for a command-line flag (the text "1" from a query string).
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.h"

namespace vq {

// Each argument: leading "-" removed; split at the first "=" when it stands after the first
// character (so "=x" is a key of its own); later arguments replace earlier ones.
Json parse_user_args(const std::vector<std::string>& args);

// "?a=1&flag&&b=x=y": pieces split at "&", empty pieces skipped, each split at its first "=",
// the value "1" without one; no percent-decoding. Query values replace command-line ones.
void merge_query_string(Json& args, std::string_view query);

// Typed reads of an option: a flag counts as on when it is true, or any text but "" / "0" / "false".
bool arg_flag(const Json& args, std::string_view key);
std::string arg_text(const Json& args, std::string_view key, std::string_view fallback = "");
// A real number option; fallback when absent or not a number.
double arg_real(const Json& args, std::string_view key, double fallback);

struct OptionHelp {
    const char* name;
    const char* text;
};
// Every option, one line each, for --help.
const std::vector<OptionHelp>& option_help();
std::string help_text();

}  // namespace vq
