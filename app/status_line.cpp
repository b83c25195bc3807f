/*
 * Keeps the status, its cause and the statistics as separate strings, so a new status can drop the
 * other two, and joins them on each read.
 */
#include "app/status_line.h"

#include "platform/core/log.h"

namespace vq {

void StatusLine::set(const std::string& text) {
    log_info("[varquel] " + text);
    _text = text;
    _cause.clear();
    _stats.clear();
    changed.emit(text);
}

void StatusLine::set_cause(const std::string& cause) {
    log_info("[varquel]   because: " + cause);
    _cause = cause;
    changed.emit(label());
}

std::string StatusLine::label() const {
    std::string text = _text;
    if (!_cause.empty()) text += "\n" + _cause;
    return text;
}

std::string StatusLine::overlay_text(bool with_stats) const {
    std::string text = label();
    // The newline goes in only after a label, so statistics alone start no blank line.
    if (with_stats && !_stats.empty()) text += (text.empty() ? "" : "\n") + _stats;
    return text;
}

void StatusLine::set_stats(const std::string& line) {
    _stats = line;
}

}  // namespace vq
