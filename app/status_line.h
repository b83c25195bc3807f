// StatusLine: the one line of status text every component of the shell reports through, and the
// media statistics shown below it. Each new status is logged and replaces the statistics until the
// next report. Owned by the main scene; main thread only.
#pragma once

#include <string>

#include "platform/core/signal.h"

namespace vq {

class StatusLine {
public:
    void set(const std::string& text);
    // Why the status came about, in words, shown under it (cleared by the next set()).
    void set_cause(const std::string& cause);
    // The statistics line under the status (cleared by the next set()).
    void set_stats(const std::string& line);

    const std::string& text() const { return _text; }
    const std::string& cause() const { return _cause; }
    const std::string& stats() const { return _stats; }
    // What the status label shows: the status, then its cause and the statistics when there are any.
    std::string label() const;

    // Raised with every status text, and with the whole label when the cause or statistics change.
    Signal<const std::string&> changed;

private:
    std::string _text;
    std::string _cause;
    std::string _stats;
};

}  // namespace vq
