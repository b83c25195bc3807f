// The local microphone track: created on a LiveKitAudioSource and published through
// LiveKitLocalParticipant::publish_track. While published, the room's poll() encodes the source's
// samples as Opus in 20 ms frames and sends them; mute() keeps the publication but stops sending
// (and tells the others), unmute() resumes. Owned by the caller and, once published, by the room.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/livekit/livekit_audio_source.h"
#include "platform/livekit/livekit_track.h"

namespace vq {

class OpusVoiceEncoder;

class LiveKitLocalAudioTrack : public LiveKitTrack {
public:
    static std::shared_ptr<LiveKitLocalAudioTrack> create(const std::string& name,
                                                          std::shared_ptr<LiveKitAudioSource> source);
    ~LiveKitLocalAudioTrack() override;

    void mute();
    void unmute();
    bool is_local() const override { return true; }
    const std::shared_ptr<LiveKitAudioSource>& get_source_object() const { return _audio_source; }

    // Internal (the room): encodes every whole 20 ms frame queued in the source into Opus packets,
    // handing each to `send`; muted tracks drop the frames. Returns the frames taken.
    template <typename Send>
    int _pump(Send&& send);
    bool _take_packet(std::string& packet);
    bool _mute_changed() { return std::exchange(_mute_dirty, false); }
    uint8_t _track_number = 0;
    uint16_t _next_seq = 0;
    bool _dtx = false;

private:
    LiveKitLocalAudioTrack(const std::string& name, std::shared_ptr<LiveKitAudioSource> source);
    std::shared_ptr<LiveKitAudioSource> _audio_source;
    std::unique_ptr<OpusVoiceEncoder> _encoder;
    bool _encoder_ready = false;
    bool _mute_dirty = false;
};

template <typename Send>
int LiveKitLocalAudioTrack::_pump(Send&& send) {
    int n = 0;
    std::string packet;
    while (_take_packet(packet)) {
        ++n;
        if (!packet.empty()) send(packet);
    }
    return n;
}

}  // namespace vq
