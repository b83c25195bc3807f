/*
 * Loads four short sounds up front and hands the requested one to the mixer as a one-shot, with
 * the event's numeric value as the index into both the file list and the loaded streams.
 */
#include "app/audio_event_sounds.h"

#include "app/main_scene.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"
#include "platform/core/log.h"

namespace vq {

namespace {
// The order is the mapping: a file's position must equal the EventSound value that plays it, so
// the two change together.
const char* const FILES[4] = {"bubble_pop.wav", "bubble_pop_reverse.wav", "looped_bell.wav",
                              "cuckoo_clock.wav"};
}

AudioEventSounds::AudioEventSounds(AudioMixer& mixer, const std::string& media_dir) : _mixer(mixer) {
    for (int i = 0; i < 4; ++i) {
        Error e = Error::OK;
        _sounds[i] = AudioStreamWav::load(path_join(media_dir, FILES[i]), &e);
        if (!_sounds[i]) {
            log_warning("AudioEventSounds", std::string("cannot load ") + FILES[i] + ": " + error_text(e));
            continue;
        }
        // Every event sound plays once, even one whose file is marked as a loop.
        _sounds[i]->set_loop(false);
    }
}

AudioEventSounds::~AudioEventSounds() = default;

bool AudioEventSounds::loaded(EventSound sound) const {
    return _sounds[static_cast<int>(sound)] != nullptr;
}

void AudioEventSounds::play(EventSound sound) {
    auto& stream = _sounds[static_cast<int>(sound)];
    // A sound that failed to load stays null and is skipped.
    if (stream) _mixer.play_one_shot(stream);
}

}  // namespace vq
