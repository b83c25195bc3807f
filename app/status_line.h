// StatusLine: the one line of status text every component of the shell reports through, and the
// media statistics line that the window's overlay may show below it (never the menu: a line that
// wraps and changes every two seconds would move the menu under the pointer). Each new status is
// logged and replaces the statistics until the next report. Owned by the main scene; main thread
// only.
#pragma once

#include <string>

#include "platform/core/signal.h"

namespace vq {

class StatusLine {
public:
    void set(const std::string& text);
    // Why the status came about, in words, shown under it (cleared by the next set()).
    void set_cause(const std::string& cause);
    // The statistics line (cleared by the next set()); raises nothing.
    void set_stats(const std::string& line);

    const std::string& text() const { return _text; }
    const std::string& cause() const { return _cause; }
    const std::string& stats() const { return _stats; }
    // What the menu's status row shows: the status, then its cause when there is one.
    std::string label() const;
    // What the window's overlay shows: the label, then the statistics when asked for and known.
    std::string overlay_text(bool with_stats) const;

    // Raised with every status text, and with the whole label when the cause changes.
    Signal<const std::string&> changed;

private:
    std::string _text;
    std::string _cause;
    std::string _stats;
};

}  // namespace vq
