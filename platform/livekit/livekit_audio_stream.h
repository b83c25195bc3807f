// Decoded voice of one subscribed remote audio track. The room hands the track's Opus frames to
// every open stream of that track; poll() decodes them and pushes as many frames as the target can
// take, keeping the rest (at most about one second) for the next poll. Voice is mono at 48 kHz and
// is pushed as stereo frames with both channels equal. Created and owned by the caller (the LiveKit
// transport keeps one per peer). Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/audio_push_target.h"
#include "platform/livekit/livekit_participant.h"
#include "platform/livekit/livekit_track.h"

namespace vq {

class LiveKitAudioStream {
public:
    // nullptr for a track that is not a remote audio track.
    static std::shared_ptr<LiveKitAudioStream> from_track(const std::shared_ptr<LiveKitTrack>& track);
    // The stream of the participant's subscribed track of that source; nullptr while none is subscribed.
    static std::shared_ptr<LiveKitAudioStream> from_participant(
        const std::shared_ptr<LiveKitParticipant>& participant, int source);
    ~LiveKitAudioStream();
    LiveKitAudioStream(const LiveKitAudioStream&) = delete;
    LiveKitAudioStream& operator=(const LiveKitAudioStream&) = delete;

    int get_sample_rate() const;   // 48000
    int get_num_channels() const;  // 1: the voice itself; pushed as equal stereo channels
    // Moves the decoded samples waiting in the stream into the target; returns the frames moved.
    int poll(AudioPushTarget& target);
    // For a caller whose playback would run dry before the packet due next arrives: makes up that
    // packet now (Opus concealment) and pushes it, so a lost packet leaves no gap and does not put
    // the voice behind by the gap; the packet itself, should it still come, is then too late and
    // dropped. Does nothing (returns 0) before the first packet, while decoded samples are still
    // waiting, when the target has no room, or once MAX_CONCEALED_PACKETS in a row were made up
    // (the peer went quiet: a muted or lost voice fades out rather than being invented).
    static constexpr int MAX_CONCEALED_PACKETS = 4;
    int conceal_next(AudioPushTarget& target);
    void close();
    bool is_closed() const;
    // Decoded frames plus frames still in Opus packets, waiting for poll().
    int queued_frames() const;
    // Frames made up so far in place of lost packets (a running count): a delivery that begins
    // with them starts that much earlier on the media clock than the packet that came.
    int64_t concealed_frames() const;
    // After a poll: how far back on the media clock (frames before the end of what was pushed)
    // the most delayed packet of that poll belonged, one that came after its place had been made
    // up; 0 when none did.
    int late_frames_behind() const;

private:
    struct Impl;
    explicit LiveKitAudioStream(std::unique_ptr<Impl> impl);
    int push_pending(AudioPushTarget& target);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
