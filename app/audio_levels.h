// AudioLevels: the shell's side of the mixer's levels. It sets the master bus's volume from the
// settings' master volume; while the Settings tab's microphone meter shows, it plays the
// microphone into a muted bus of its own and reads that bus's peak meter; and it turns each peer's
// voice level into a speaking state for the name tags, held a moment so that the gaps between
// words do not make the indicator flicker. Owned by the main scene, beside the mixer (none when the
// client has no audio); main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace vq {

class AudioMixer;
class AudioPlayer;

// Whether a voice is speaking: on at once when its peak passes ON_DB, off only after it has stayed
// below for HOLD_S. Pure policy, one per peer.
struct SpeakingHold {
    static constexpr float ON_DB = -40.0f;
    static constexpr float HOLD_S = 0.35f;
    float quiet_s = HOLD_S;  // time since the voice last passed ON_DB
    bool speaking = false;
    // The peak of this frame (dB) and the frame's length; returns the speaking state.
    bool update(float peak_db, float dt);
};

class AudioLevels {
public:
    static constexpr const char* MIC_METER_BUS = "MicMeter";

    explicit AudioLevels(AudioMixer* mixer) : _mixer(mixer) {}
    ~AudioLevels();
    AudioLevels(const AudioLevels&) = delete;
    AudioLevels& operator=(const AudioLevels&) = delete;

    // Linear gain 0 … 1 on the master bus.
    void set_master_volume(double linear);
    // Metering costs a player on the mixing thread: only while someone looks at the meter.
    void set_mic_meter(bool on);
    bool mic_meter_on() const { return _mic_player != nullptr; }
    // The meter bus's peak of the last mixed block, dB (silence while it is off).
    float mic_peak_db() const;

    // A peer's voice level (linear peak 0 … 1) this frame → whether their tag shows them speaking.
    bool peer_speaking(const std::string& peer_id, float level, float dt);

private:
    AudioMixer* _mixer;
    std::unique_ptr<AudioPlayer> _mic_player;
    std::map<std::string, SpeakingHold> _holds;
};

}  // namespace vq
