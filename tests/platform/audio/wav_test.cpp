/*
 * Builds WAV files in memory and checks how they are parsed: sample scaling, chunk skipping,
 * refused formats, cut-off data and loop points. make_wav assembles the bytes from raw header
 * fields, so it can also produce files the parser must refuse. Loop points go through
 * encode_wav_pcm16 and back. The last test loads the packaged sounds and holds them to limits on
 * length, level and looping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"
#include "tests/platform/audio/media_dir.h"

namespace vq {
namespace {

// Writes the lowest byte first, as RIFF requires: 3 becomes 03 00 00 00.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

// A hand-made WAV with the given fmt fields and raw data bytes (and an unrelated chunk first).
std::string make_wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                     const std::string& data, bool odd_chunk = true) {
    std::string body = "WAVE";
    if (odd_chunk) {
        body += "LIST";
        // The size says 3 although 4 bytes follow. A reader that does not round up to an even
        // offset would look for "fmt " one byte early.
        put_u32(body, 3);
        body += "abc";
        body.push_back('\0');  // pad byte of an odd-sized chunk
    }
    body += "fmt ";
    put_u32(body, 16);
    put_u16(body, format);
    put_u16(body, channels);
    put_u32(body, rate);
    // Multiplied before dividing, which stays exact: 22050 * 1 * 16 / 8 = 44100 bytes per second.
    put_u32(body, rate * channels * bits / 8);
    put_u16(body, static_cast<uint16_t>(channels * bits / 8));
    put_u16(body, bits);
    body += "data";
    put_u32(body, static_cast<uint32_t>(data.size()));
    body += data;
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header but includes "WAVE", which is why body starts
    // with that word.
    put_u32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

TEST(AudioStreamWav, DecodesEightAndSixteenBitMonoAndStereo) {
    // Listed as characters because a C string would end at the leading zero byte. 8-bit WAV
    // samples are unsigned with 128 as silence, so 64 becomes (64 - 128) / 128 = -0.5.
    std::string pcm8 = {static_cast<char>(0), static_cast<char>(128), static_cast<char>(255),
                        static_cast<char>(64)};
    auto w8 = AudioStreamWav::parse(make_wav(1, 2, 11025, 8, pcm8));
    ASSERT_TRUE(w8);
    EXPECT_EQ(w8->channels(), 2);
    EXPECT_EQ(w8->sample_rate(), 11025);
    EXPECT_EQ(w8->frame_count(), 2);
    EXPECT_FLOAT_EQ(w8->samples()[0], -1.0f);
    EXPECT_FLOAT_EQ(w8->samples()[1], 0.0f);
    EXPECT_NEAR(w8->samples()[2], 127.0f / 128.0f, 1e-6);
    EXPECT_FLOAT_EQ(w8->samples()[3], -0.5f);

    std::string pcm16;
    // 16-bit samples are signed and scaled by 32768: 0x8000 gives exactly -1 and 16384 gives 0.5.
    put_u16(pcm16, 0x8000);  // -32768
    put_u16(pcm16, 16384);
    put_u16(pcm16, 0);
    auto w16 = AudioStreamWav::parse(make_wav(1, 1, 96000, 16, pcm16, false));
    ASSERT_TRUE(w16);
    EXPECT_EQ(w16->channels(), 1);
    EXPECT_EQ(w16->frame_count(), 3);
    EXPECT_FLOAT_EQ(w16->samples()[0], -1.0f);
    EXPECT_FLOAT_EQ(w16->samples()[1], 0.5f);
    EXPECT_FALSE(w16->loop());
}

TEST(AudioStreamWav, RejectsWhatItCannotPlay) {
    std::string pcm16(8, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string no_data = make_wav(1, 1, 22050, 16, "");
    // Renaming the chunk keeps the file well formed, so the missing data is its sole defect.
    no_data.replace(no_data.find("data"), 4, "junk");
    // Each entry should fail for the reason it is named after. The truncated one keeps 30 bytes:
    // 12 of RIFF header, 12 of LIST chunk, "fmt " and half of its size field.
    const Case cases[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + make_wav(1, 1, 22050, 16, pcm16).substr(4)},
        {"24-bit", make_wav(1, 1, 22050, 24, std::string(9, '\0'))},
        {"float", make_wav(3, 1, 22050, 32, pcm16)},
        {"three channels", make_wav(1, 3, 22050, 16, std::string(12, '\0'))},
        {"absurd rate", make_wav(1, 1, 5, 16, pcm16)},
        {"no data chunk", no_data},
        {"truncated fmt", make_wav(1, 1, 22050, 16, pcm16).substr(0, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as OK so the check proves that parse() sets the error.
        Error err = Error::OK;
        EXPECT_EQ(AudioStreamWav::parse(c.bytes, &err), nullptr);
        EXPECT_EQ(err, Error::INVALID_DATA);
    }
    Error err = Error::OK;
    EXPECT_EQ(AudioStreamWav::load("/nonexistent/x.wav", &err), nullptr);
    EXPECT_EQ(err, Error::FILE_NOT_FOUND);
}

TEST(AudioStreamWav, ReadsATruncatedDataChunkAsFarAsItGoes) {
    std::string pcm16;
    for (int i = 0; i < 10; ++i) put_u16(pcm16, static_cast<uint16_t>(i * 100));
    std::string bytes = make_wav(1, 1, 22050, 16, pcm16, false);
    // Ten samples take 20 bytes. Cutting 5 leaves 15, which is 7 whole samples and a stray byte
    // that is dropped, while the header still announces 20.
    auto wav = AudioStreamWav::parse(bytes.substr(0, bytes.size() - 5));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->frame_count(), 7);
}

TEST(AudioStreamWav, SmplLoopRoundTrip) {
    std::vector<float> s(1000, 0.25f);
    WavLoop loop{100, 600};
    auto wav = AudioStreamWav::parse(encode_wav_pcm16(s, 1, 22050, &loop));
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->loop());
    EXPECT_EQ(wav->loop_begin(), 100);
    EXPECT_EQ(wav->loop_end(), 600);
    // One 16-bit step is about 0.00003, so the tolerance covers the rounding.
    EXPECT_NEAR(wav->samples()[500], 0.25f, 1e-4);
    // A loop region past the end of the sound is ignored.
    WavLoop bad{0, 5000};
    auto bad_wav = AudioStreamWav::parse(encode_wav_pcm16(s, 1, 22050, &bad));
    ASSERT_TRUE(bad_wav);
    EXPECT_FALSE(bad_wav->loop());
}

TEST(AudioStreamWav, PackagedEventSounds) {
    struct Case {
        const char* file;
        bool loop;
    };
    const Case cases[] = {{"bubble_pop.wav", false},
                          {"bubble_pop_reverse.wav", false},
                          {"looped_bell.wav", true},
                          {"cuckoo_clock.wav", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Error err = Error::FAILED;
        auto wav = AudioStreamWav::load(test_media(c.file), &err);
        // A file that does not load ends the whole test, because the checks below dereference wav.
        ASSERT_TRUE(wav) << error_text(err);
        EXPECT_EQ(wav->channels(), 1);
        EXPECT_GT(wav->length_s(), 0.05);
        EXPECT_LT(wav->length_s(), 2.0);
        EXPECT_EQ(wav->loop(), c.loop);
        float peak = 0.0f;
        for (float v : wav->samples()) peak = std::max(peak, std::fabs(v));
        // The peak must lie between clearly audible and short of full scale.
        EXPECT_GT(peak, 0.3f);
        EXPECT_LT(peak, 0.95f);
        // Sounds end quietly (no click at the end).
        EXPECT_LT(std::fabs(wav->samples().back()), 0.01f);
    }
}

}  // namespace
}  // namespace vq
