// The application's options: the command line and, in browser builds, the page's query string.
// Values are text, or the boolean true for a command-line flag (the text "1" from a query string).
// One table (option_help) lists every option with the kind of value it takes; the help text and
// the check of the command line both read it, so an option is added in one place.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.h"

namespace vq {

// Each argument: leading "-" removed; split at the first "=" when it stands after the first
// character (so "=x" is a key of its own); later arguments replace earlier ones. An empty value
// of an option that has a default removes the option, so "--room=" means the default room.
Json parse_user_args(const std::vector<std::string>& args);

// "?a=1&flag&&b=x=y": pieces split at "&", empty pieces skipped, each split at its first "=",
// the value "1" without one; no percent-decoding. Query values replace command-line ones; an
// empty value of an option that has a default removes it, as on the command line.
void merge_query_string(Json& args, std::string_view query);

// Typed reads of an option: a flag counts as on when it is true, or any text but "" / "0" / "false".
bool arg_flag(const Json& args, std::string_view key);
std::string arg_text(const Json& args, std::string_view key, std::string_view fallback = "");
// A real number option; fallback when absent or not a number.
double arg_real(const Json& args, std::string_view key, double fallback);

enum class OptionKind {
    FLAG,           // on or off; any value is read as arg_flag reads it
    TEXT,           // needs a value
    OPTIONAL_TEXT,  // a flag, or a value
    SECONDS,        // a number >= 0
    COUNT,          // a whole number >= 0
    PORT_OR_FLAG,   // a flag, or a port 1..65535
    THREE_NUMBERS,  // "X,Z,YAW"
};

struct OptionHelp {
    const char* name;  // as written after the dashes
    OptionKind kind;
    const char* value;  // the value's placeholder in the help ("URL", "S"); "" for a flag
    bool automation;    // listed under the automation heading
    bool has_default;   // an empty value means the default
    const char* text;
};
// Every option the program knows, in the order of the help text.
const std::vector<OptionHelp>& option_help();
const OptionHelp* find_option(std::string_view name);
std::string help_text();

struct ArgsCheck {
    std::vector<std::string> warnings;  // one line each: unknown options, ignored combinations
    std::string error;                  // the first malformed value, naming its option; "" when none
};
// Checks parsed options against the table. The program warns and runs on with warnings, and
// refuses to start on an error.
ArgsCheck check_user_args(const Json& args);

}  // namespace vq
