/*
 * Holds pushed stereo audio in chunks, stamps each with a release time, and hands them on in order
 * once the caller's clock reaches it.
 */
#include "transport/voice_delay_line.h"

#include <algorithm>

namespace vq {

void VoiceDelayLine::push_frames(const float* stereo, int frames) {
    frames = std::min(frames, frames_available());
    for (int done = 0; done < frames;) {
        const int n = std::min(CHUNK_FRAMES, frames - done);
        // With the clock at 10.0 and delays of 0.08 then 0.02, both chunks get 10.08: the second
        // waits for the first. A negative delay counts as zero.
        const double release = std::max(_now_s + std::max(0.0, _next_delay_s()), _last_release_s);
        _last_release_s = release;
        _chunks.push_back(Chunk{release, std::vector<float>(stereo + 2 * done, stereo + 2 * (done + n)), 0});
        done += n;
        _held += n;
    }
}

int VoiceDelayLine::release(AudioPushTarget& out, double now_s) {
    int moved = 0;
    while (!_chunks.empty() && _chunks.front().release_s <= now_s) {
        Chunk& c = _chunks.front();
        const int left = static_cast<int>(c.stereo.size() / 2 - c.pos);
        const int n = std::min(left, out.frames_available());
        if (n > 0) out.push_frames(c.stereo.data() + 2 * c.pos, n);
        c.pos += static_cast<size_t>(n);
        moved += n;
        _held -= n;
        if (n < left) break;  // the target is full: the rest waits
        _chunks.pop_front();
    }
    return moved;
}

}  // namespace vq
