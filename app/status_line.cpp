#include "app/status_line.h"

#include "platform/core/log.h"

namespace vq {

void StatusLine::set(const std::string& text) {
    log_info("[varquel] " + text);
    _text = text;
    _stats.clear();
    changed.emit(text);
}

void StatusLine::set_stats(const std::string& line) {
    _stats = line;
    changed.emit(label());
}

}  // namespace vq
