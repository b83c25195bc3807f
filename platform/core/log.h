// Logging. Information lines go to standard output carrying their area prefix ("[varquel] ",
// "[control] ", ...), warnings and errors to standard error prefixed with the class name
// ("AppSettings: "). One replaceable sink lets tests capture everything. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vq {

enum class LogLevel { INFO, WARNING, ERROR };

// Writes one information line as given; the caller includes the area prefix.
void log_info(std::string_view line);
// Writes "<cls>: <text>" to the warning or error channel.
void log_warning(std::string_view cls, std::string_view text);
void log_error(std::string_view cls, std::string_view text);

using LogSink = std::function<void(LogLevel, std::string_view line)>;
// Replaces the sink (an empty one restores the standard streams). Returns the previous sink.
LogSink set_log_sink(LogSink sink);

// Masks the value of every api_key query parameter in a URL (or any text holding URLs).
std::string mask_url(std::string_view url);

// Captures log lines for the lifetime of the object (tests); restores the previous sink after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const;  // every captured line, each ending in a newline
    bool contains(std::string_view s) const;
    void clear();

private:
    struct State;
    State* _state;
    LogSink _previous;
};

}  // namespace vq
