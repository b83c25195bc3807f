// Decoded voice of one subscribed remote audio track. The room hands the track's Opus frames to
// every open stream of that track; poll() decodes them and pushes as many frames as the target can
// take, keeping the rest (at most about one second) for the next poll. Voice is mono at 48 kHz and
// is pushed as stereo frames with both channels equal. Created and owned by the caller (the LiveKit
// transport keeps one per peer). Main thread only.
#pragma once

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
    void close();
    bool is_closed() const;
    // Decoded frames plus frames still in Opus packets, waiting for poll().
    int queued_frames() const;

private:
    struct Impl;
    explicit LiveKitAudioStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
