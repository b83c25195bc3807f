// The event sounds played through the audio mixer, loaded once from the packaged media folder.
// Owned by the main scene; main thread only.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "app/event_sounds.h"

namespace vq {

class AudioMixer;
class AudioStreamWav;

class AudioEventSounds : public EventSounds {
public:
    // Loads media/bubble_pop.wav, bubble_pop_reverse.wav, looped_bell.wav and cuckoo_clock.wav
    // from `media_dir`; a missing file only silences its sound.
    AudioEventSounds(AudioMixer& mixer, const std::string& media_dir);
    ~AudioEventSounds() override;
    void play(EventSound sound) override;
    bool loaded(EventSound sound) const;

private:
    AudioMixer& _mixer;
    std::array<std::shared_ptr<AudioStreamWav>, 4> _sounds;
};

}  // namespace vq
