/*
 * Measures the microphone's level by playing it into a muted mixer bus and reading that bus's
 * capture. start builds the chain, level polls it, and stop, which the destructor also calls,
 * takes it down. Starting while running and stopping while not running do nothing.
 */
#include "app/mic_monitor.h"

#include <chrono>
#include <cmath>

#include "platform/audio/audio_capture.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

MicMonitor::MicMonitor(AudioMixer* mixer) : _mixer(mixer) {}

MicMonitor::~MicMonitor() {
    stop();
}

void MicMonitor::start() {
    if (!_mixer || running()) return;
    const auto t0 = std::chrono::steady_clock::now();
    _mixer->add_bus(BUS);
    _mixer->set_bus_mute(BUS, true);  // measured, never heard
    _capture = _mixer->add_capture(BUS);
    _player = _mixer->create_player();
    _player->set_stream(_mixer->microphone_stream());
    _player->set_bus(BUS);
    _player->play();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log_info(strf("[varquel] mic monitor started: %d ms", int(ms)));
}

void MicMonitor::stop() {
    if (!running()) return;
    // The player and the capture go before the bus they are attached to.
    _player.reset();
    _capture.reset();
    _mixer->remove_bus(BUS);
}

float MicMonitor::level() {
    if (!_capture) return 0.0f;
    const int n = _capture->frames_available();
    if (n <= 0) return 0.0f;
    // A frame is two floats, so 480 frames need 960. Only the first of each pair is measured: 0.1
    // and -0.6 give a peak of 0.6.
    _frames.resize(size_t(n) * 2);
    const int got = _capture->get_buffer(_frames.data(), n);
    float peak = 0.0f;
    for (int i = 0; i < got; ++i) peak = std::max(peak, std::fabs(_frames[size_t(i) * 2]));
    return peak;
}

}  // namespace vq
