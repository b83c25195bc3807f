// WAV files come from the user's data folder and from downloaded content. A parsed stream is
// also played a little, looping, so that loop regions read from the file are used as a player
// uses them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/audio/audio_stream_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vq::Error err = vq::Error::OK;
    auto wav = vq::AudioStreamWav::parse(bytes, &err);
    if (!wav) return 0;
    (void)wav->length_s();
    for (bool loop : {false, true}) {
        wav->set_loop(loop);
        auto playback = wav->instantiate_playback(48000);
        if (!playback) continue;
        std::vector<float> stereo(2 * 512);
        for (int i = 0; i < 8; ++i)
            if (playback->read(stereo.data(), 512) < 512 && !loop) break;
        playback->seek(0.01);
        playback->read(stereo.data(), 64);
    }
    return 0;
}
