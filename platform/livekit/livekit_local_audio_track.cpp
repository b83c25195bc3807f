/*
 * Encodes the microphone source's frames as Opus packets, one per call of _take_packet, which the
 * room repeats through _pump. Mute changes set a flag that the room reads and resets once to tell
 * the relay.
 */
#include "platform/livekit/livekit_local_audio_track.h"

#include "platform/audio/opus_codec.h"
#include "platform/core/log.h"

namespace vq {

std::shared_ptr<LiveKitLocalAudioTrack> LiveKitLocalAudioTrack::create(
    const std::string& name, std::shared_ptr<LiveKitAudioSource> source) {
    if (!source) return nullptr;
    return std::shared_ptr<LiveKitLocalAudioTrack>(new LiveKitLocalAudioTrack(name, std::move(source)));
}

LiveKitLocalAudioTrack::LiveKitLocalAudioTrack(const std::string& name,
                                               std::shared_ptr<LiveKitAudioSource> source)
    : LiveKitTrack("", name, KIND_AUDIO, SOURCE_MICROPHONE),
      _audio_source(std::move(source)),
      _encoder(std::make_unique<OpusVoiceEncoder>()) {}

LiveKitLocalAudioTrack::~LiveKitLocalAudioTrack() = default;

void LiveKitLocalAudioTrack::mute() {
    if (_muted) return;
    _muted = true;
    _mute_dirty = true;
}

void LiveKitLocalAudioTrack::unmute() {
    if (!_muted) return;
    _muted = false;
    _mute_dirty = true;
}

// True means a frame was taken, even if `packet` is empty because the track is muted or encoding
// failed; _pump then goes on without sending. False ends its loop.
bool LiveKitLocalAudioTrack::_take_packet(std::string& packet) {
    float frame[OPUS_FRAME_SAMPLES];
    if (!_audio_source->_take_frame(frame)) return false;
    packet.clear();
    if (_muted) return true;
    if (!_encoder_ready) {
        if (_encoder->init() != Error::OK) {
            log_warning("LiveKitLocalAudioTrack",
                        "the Opus encoder did not start; the microphone stays silent");
            // Emptied so that stale voice does not wait for the next attempt to start the encoder.
            _audio_source->clear();
            return false;
        }
        _encoder_ready = true;
    }
    if (_encoder->encode(frame, packet) != Error::OK) packet.clear();
    return true;
}

}  // namespace vq
