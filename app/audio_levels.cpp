/*
 * Sets the master gain, meters the microphone through a muted bus that exists only while the meter
 * is on, and smooths each peer's level into a speaking state.
 */
#include "app/audio_levels.h"

#include <algorithm>

#include "platform/audio/audio_mixer.h"

namespace vq {

bool SpeakingHold::update(float peak_db, float dt) {
    if (peak_db >= ON_DB)
        quiet_s = 0.0f;
    else
        quiet_s += dt;
    // With frames of 0.1 s, a voice falling silent still counts as speaking at 0.1, 0.2 and 0.3 s
    // and stops at 0.4 s, past the 0.35 s hold.
    speaking = quiet_s < HOLD_S;
    return speaking;
}

AudioLevels::~AudioLevels() {
    set_mic_meter(false);
}

void AudioLevels::set_master_volume(double linear) {
    if (_mixer) _mixer->set_bus_volume_db(MASTER_BUS, linear_to_db(float(std::clamp(linear, 0.0, 1.0))));
}

void AudioLevels::set_mic_meter(bool on) {
    if (!_mixer || on == mic_meter_on()) return;
    if (on) {
        _mixer->add_bus(MIC_METER_BUS);
        _mixer->set_bus_mute(MIC_METER_BUS, true);  // measured, never heard
        _mic_player = _mixer->create_player();
        _mic_player->set_stream(_mixer->microphone_stream());
        _mic_player->set_bus(MIC_METER_BUS);
        _mic_player->play();
    } else {
        // The player goes before the bus it plays into.
        _mic_player.reset();
        _mixer->remove_bus(MIC_METER_BUS);
    }
}

float AudioLevels::mic_peak_db() const {
    if (!_mixer || !mic_meter_on()) return SILENCE_DB;
    return std::max(_mixer->bus_peak_db(MIC_METER_BUS, 0), _mixer->bus_peak_db(MIC_METER_BUS, 1));
}

bool AudioLevels::peer_speaking(const std::string& peer_id, float level, float dt) {
    return _holds[peer_id].update(linear_to_db(level), dt);
}

}  // namespace vq
