/*
 * Sends each log line to a replaceable sink or, without one, to the standard streams. One mutex
 * covers both the sink and the writing, so lines from different threads do not mix. LogCapture
 * installs a sink that gathers text and puts the previous one back when destroyed, so nested
 * captures must end in reverse order.
 */
#include "platform/core/log.h"

#include <cstdio>
#include <mutex>
#include <regex>

namespace vq {
namespace {

std::mutex& log_mutex() {
    // Built on first use, so logging also works during static initialisation.
    static std::mutex m;
    return m;
}

LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

void write(LogLevel level, std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex());
    if (current_sink()) {
        // Runs with the log mutex held, so a sink must not log or replace the sink itself: the
        // mutex is not recursive.
        current_sink()(level, line);
        return;
    }
    FILE* f = level == LogLevel::INFO ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

void log_info(std::string_view line) {
    write(LogLevel::INFO, line);
}

void log_warning(std::string_view cls, std::string_view text) {
    write(LogLevel::WARNING, std::string(cls) + ": " + std::string(text));
}

void log_error(std::string_view cls, std::string_view text) {
    write(LogLevel::ERROR, std::string(cls) + ": " + std::string(text));
}

LogSink set_log_sink(LogSink sink) {
    std::lock_guard<std::mutex> lock(log_mutex());
    LogSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

std::string mask_url(std::string_view url) {
    // The value ends at &, # or white space: "?api_key=abc&x=1" becomes "?api_key=***&x=1".
    static const std::regex api_key(R"(([?&]api_key=)[^&#\s]*)", std::regex::icase);
    return std::regex_replace(std::string(url), api_key, "$1***");
}

struct LogCapture::State {
    std::mutex m;
    std::string text;
};

LogCapture::LogCapture() : _state(new State) {
    State* s = _state;
    _previous = set_log_sink([s](LogLevel, std::string_view line) {
        std::lock_guard<std::mutex> lock(s->m);
        s->text.append(line);
        s->text.push_back('\n');
    });
}

LogCapture::~LogCapture() {
    // Comes before the delete: taking the log mutex waits for any line still being captured, after
    // which nothing uses the state.
    set_log_sink(std::move(_previous));
    delete _state;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(_state->m);
    return _state->text;
}

bool LogCapture::contains(std::string_view s) const {
    return text().find(s) != std::string::npos;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(_state->m);
    _state->text.clear();
}

}  // namespace vq
