// ShellClock: the shell's time `t`, the sum of the frame deltas, which the shell's windows (the
// roster stamps, the pose interpolation) are measured on. Owned by the main scene; main thread.
#pragma once

namespace vq {

struct ShellClock {
    double t = 0;
};

}  // namespace vq
