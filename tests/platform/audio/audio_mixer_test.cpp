/*
 * Checks the mixer's arithmetic and bookkeeping by calling mix() directly on the test thread, with
 * no device and no timing involved. Sources are mostly constants or ramps, so the expected value
 * of an output frame can be worked out by hand. Sound goes from a stream through a player to a
 * named bus, then along the bus sends to Master, and captures and meters tap the buses on the way.
 * Ended sounds are reported and one-shots freed only in poll(), so tests that look at either call
 * it after mixing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_generator.h"
#include "platform/audio/audio_stream_wav.h"

namespace vq {
namespace {

constexpr int RATE = 48000;

// A constant level makes each output frame show the gain directly, whatever the position in the
// sound. Looping is the default so that a mix longer than the 4800 frames does not run out.
std::shared_ptr<AudioStreamWav> constant_wav(float value, int frames = 4800, bool loop = true) {
    auto wav = AudioStreamWav::from_samples(std::vector<float>(frames, value), 1, RATE);
    wav->set_loop(loop);
    return wav;
}

// Interleaved stereo. The accessors take a frame and not a sample index: l(100) reads out[200] and
// r(100) reads out[201]. There is no range check, so the frame must be below the number mixed.
struct Mixed {
    std::vector<float> out;
    float l(int frame) const { return out[2 * frame]; }
    float r(int frame) const { return out[2 * frame + 1]; }
};

// Calls in a row continue the same sound: after mix(m, 512), frame 500 of the next result is frame
// 1012 of the source.
Mixed mix(AudioMixer& m, int frames) {
    Mixed r;
    r.out.assign(static_cast<size_t>(frames) * 2, 0.0f);
    m.mix(r.out.data(), frames);
    return r;
}

struct PositionCase {
    const char* name;
    Vec3 position;
    float unit;
    bool attenuation;
    float panning;
    float want_l, want_r;
};

TEST(AudioMixer, PositionalAttenuationAndPanning) {
    const float g = 0.5f;  // the source's level
    const float cap = g * db_to_linear(3.0f);
    // The expected gain is unit size divided by distance, capped at +3 dB, and the ear facing away
    // is scaled by 1 - panning * |x| / distance. For 45 degrees left the distance is 1.414, so the
    // left ear gets 0.5 * 0.707 = 0.354 and the right 0.354 * 0.293 = 0.104. At 1 cm the quotient
    // would be 100, and the cap leaves 0.5 * 1.41 = 0.71.
    const PositionCase cases[] = {
        {"ahead at the unit distance", {0, 0, -1}, 1.0f, true, 1.0f, g, g},
        {"ahead at twice the unit distance", {0, 0, -2}, 1.0f, true, 1.0f, g / 2, g / 2},
        {"unit distance 3 m, at 6 m behind", {0, 0, 6}, 3.0f, true, 1.0f, g / 2, g / 2},
        {"hard right at 2 m", {2, 0, 0}, 1.0f, true, 1.0f, 0.0f, g / 2},
        {"hard left at 1 m", {-1, 0, 0}, 1.0f, true, 1.0f, g, 0.0f},
        {"right, half panning", {1, 0, 0}, 1.0f, true, 0.5f, g / 2, g},
        {"45 degrees left",
         {-1, 0, -1},
         1.0f,
         true,
         1.0f,
         g / std::sqrt(2.0f),
         g / std::sqrt(2.0f) * (1.0f - 1.0f / std::sqrt(2.0f))},
        {"attenuation off, far away", {0, 0, -10}, 1.0f, false, 1.0f, g, g},
        {"flat audio: no attenuation, no panning", {5, 0, 0}, 3.0f, false, 0.0f, g, g},
        {"very close: capped at +3 dB", {0, 0, -0.01f}, 1.0f, true, 1.0f, cap, cap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioMixer m(RATE);
        auto p = m.create_positional_player();
        p->set_stream(constant_wav(g));
        p->set_unit_size(c.unit);
        p->set_attenuation_enabled(c.attenuation);
        p->set_panning_strength(c.panning);
        p->set_position(c.position);
        p->play();
        Mixed out = mix(m, 256);
        EXPECT_NEAR(out.l(200), c.want_l, 1e-4);
        EXPECT_NEAR(out.r(200), c.want_r, 1e-4);
    }
}

TEST(AudioMixer, ListenerTransformDecidesLeftAndRight) {
    AudioMixer m(RATE);
    auto p = m.create_positional_player();
    p->set_stream(constant_wav(0.5f));
    p->set_position({1, 0, 0});
    p->play();
    // Facing +x (turned 90 degrees right), the source is straight ahead; walking to x=3 puts it behind.
    m.set_listener(Transform(Basis::looking_at({1, 0, 0}), {0, 0, 0}));
    Mixed ahead = mix(m, 1024);
    EXPECT_NEAR(ahead.l(1000), 0.5f, 1e-4);
    EXPECT_NEAR(ahead.r(1000), 0.5f, 1e-4);
    m.set_listener(Transform(Basis::looking_at({0, 0, -1}), {1, 0, -2}));
    // Gains glide to their new values within a block, so only a frame close to its end is
    // compared.
    Mixed behind_right = mix(m, 1024);
    // Source at 2 m straight behind: half level, centred.
    EXPECT_NEAR(behind_right.l(1000), 0.25f, 1e-4);
    EXPECT_NEAR(behind_right.r(1000), 0.25f, 1e-4);
}

TEST(AudioMixer, MovingSourceGlidesInsteadOfJumping) {
    AudioMixer m(RATE);
    auto p = m.create_positional_player();
    p->set_stream(constant_wav(0.5f));
    p->set_position({0, 0, -1});
    p->play();
    // Settles the player at 1 m first, so the glide below starts from the full 0.5.
    mix(m, 512);
    p->set_position({0, 0, -4});
    Mixed out = mix(m, 512);
    // Going from 1 m to 4 m takes the level from 0.5 to 0.125. Spread over 512 frames that is
    // about 0.0007 a frame, while a jump would show one step of 0.375.
    for (int k = 1; k < 512; ++k) EXPECT_LE(std::fabs(out.l(k) - out.l(k - 1)), 0.01f);
    EXPECT_NEAR(out.l(511), 0.125f, 0.01f);
}

TEST(AudioMixer, PeakMetersInDecibels) {
    AudioMixer m(RATE);
    EXPECT_EQ(m.bus_peak_db("Master", 0), SILENCE_DB);
    m.add_bus("Voices");
    auto p = m.create_player();
    std::vector<float> stereo;
    // Unequal channels show that each is metered by itself: 0.25 is -12.04 dB. The -1.0 must read
    // 0 dB, which holds only if the meter takes the magnitude.
    for (int i = 0; i < 4800; ++i) stereo.insert(stereo.end(), {0.25f, -1.0f});
    auto wav = AudioStreamWav::from_samples(stereo, 2, RATE);
    wav->set_loop(true);
    p->set_stream(wav);
    p->set_bus("Voices");
    p->play();
    mix(m, 512);
    EXPECT_NEAR(m.bus_peak_db("Voices", 0), -12.04f, 0.01f);
    EXPECT_NEAR(m.bus_peak_db("Voices", 1), 0.0f, 0.01f);
    EXPECT_NEAR(m.bus_peak_db("Master", 1), 0.0f, 0.01f);

    p->set_volume_db(-6.0f);
    mix(m, 512);  // the volume glides during this block
    // A peak taken from the block before would still include its louder start. Here the level is
    // steady, and -12.04 - 6 gives -18.04 dB.
    mix(m, 512);
    EXPECT_NEAR(m.bus_peak_db("Voices", 0), -18.04f, 0.01f);
    EXPECT_NEAR(m.bus_peak_db("Voices", 1), -6.0f, 0.01f);

    // A muted bus still measures what passes it, but sends nothing on.
    m.set_bus_mute("Voices", true);
    // Unlike a volume change, the mute applies to the whole of the next block, so Master reads
    // exact silence without a second mix.
    Mixed out = mix(m, 512);
    EXPECT_NEAR(m.bus_peak_db("Voices", 1), -6.0f, 0.01f);
    EXPECT_EQ(m.bus_peak_db("Master", 1), SILENCE_DB);
    EXPECT_EQ(out.r(100), 0.0f);

    p->stop();
    mix(m, 512);
    EXPECT_EQ(m.bus_peak_db("Voices", 0), SILENCE_DB);
    // An unknown bus reads as silence and is not an error, unlike the setters, which return
    // DOES_NOT_EXIST.
    EXPECT_EQ(m.bus_peak_db("NoSuchBus", 0), SILENCE_DB);
}

TEST(AudioMixer, BusesAddFindSendAndRemove) {
    AudioMixer m(RATE);
    EXPECT_EQ(m.bus_count(), 1);
    EXPECT_EQ(m.bus_name(0), "Master");
    EXPECT_EQ(m.add_bus("Music"), 1);
    EXPECT_EQ(m.add_bus("LKVoice_abcdefgh"), 2);
    EXPECT_EQ(m.add_bus("Music"), 1);  // an existing name is reused
    EXPECT_EQ(m.find_bus("LKVoice_abcdefgh"), 2);
    EXPECT_EQ(m.find_bus("nope"), -1);
    EXPECT_EQ(m.bus_send("Music"), "Master");

    // Voice -> Music (-6 dB) -> Master.
    m.set_bus_send("LKVoice_abcdefgh", "Music");
    // -6.0206 dB is a factor of 0.5, so the 0.5 source reaches Master as 0.25. The voice bus is
    // metered before Music's volume applies and still shows -6.02 dB.
    m.set_bus_volume_db("Music", -6.0206f);
    auto p = m.create_player();
    p->set_stream(constant_wav(0.5f));
    p->set_bus("LKVoice_abcdefgh");
    p->play();
    EXPECT_NEAR(mix(m, 256).l(100), 0.25f, 1e-4);
    EXPECT_NEAR(m.bus_peak_db("LKVoice_abcdefgh", 0), -6.02f, 0.01f);

    // Removing a bus sends its players to Master.
    EXPECT_EQ(m.remove_bus("LKVoice_abcdefgh"), Error::OK);
    EXPECT_EQ(m.bus_count(), 2);
    // Twice the level from before: the player now goes straight to Master and no longer passes
    // Music's -6 dB.
    EXPECT_NEAR(mix(m, 256).l(100), 0.5f, 1e-4);
    EXPECT_EQ(m.remove_bus("LKVoice_abcdefgh"), Error::DOES_NOT_EXIST);
    EXPECT_EQ(m.remove_bus("Master"), Error::INVALID_PARAMETER);
    EXPECT_EQ(m.set_bus_mute("nope", true), Error::DOES_NOT_EXIST);

    // Re-adding the bus by name picks the player up again.
    m.add_bus("LKVoice_abcdefgh");
    // Silence is the proof here. Had the player stayed on Master, muting this bus would leave 0.5
    // in the output.
    m.set_bus_mute("LKVoice_abcdefgh", true);
    EXPECT_EQ(mix(m, 256).l(100), 0.0f);
}

TEST(AudioMixer, GeneratorPlaysPushedFramesAndCountsUnderruns) {
    AudioMixer m(RATE);
    auto p = m.create_player();
    p->set_stream(std::make_shared<AudioStreamGenerator>(RATE, 0.1f));
    // The playback exists as soon as the stream is set, so frames can be queued before play(). Its
    // capacity is rate times length: 48000 * 0.1 = 4800 frames.
    auto gen = p->generator_playback();
    ASSERT_TRUE(gen);
    AudioPushTarget& push = *gen;
    EXPECT_EQ(gen->capacity_frames(), 4800);
    EXPECT_EQ(push.frames_available(), 4800);

    std::vector<float> frames;
    // A rising left and a falling right channel reveal swapped channels and skipped or repeated
    // frames. Frame 500 of the second block is frame 1012 of the ramp, hence -1012/2048 on the
    // right.
    for (int i = 0; i < 1024; ++i) frames.insert(frames.end(), {i / 2048.0f, -i / 2048.0f});
    push.push_frames(frames.data(), 1024);
    EXPECT_EQ(push.frames_available(), 4800 - 1024);
    p->play();
    Mixed a = mix(m, 512);
    Mixed b = mix(m, 512);
    EXPECT_EQ(gen->underruns(), 0);
    EXPECT_FLOAT_EQ(a.l(10), 10 / 2048.0f);
    EXPECT_FLOAT_EQ(b.r(500), -1012 / 2048.0f);
    EXPECT_EQ(push.frames_available(), 4800);

    mix(m, 512);
    mix(m, 512);
    // Underruns are counted per starved mix() call and not per missing frame: two empty blocks of
    // 512 frames give 2.
    EXPECT_EQ(gen->underruns(), 2);
    EXPECT_TRUE(p->is_playing());  // a generator never finishes

    // A push larger than the free space keeps what fits.
    std::vector<float> big(2 * 6000, 0.1f);
    // Of the 6000 frames, 4800 fit and the other 1200 are dropped. With the buffer full,
    // push_frame() reports failure by returning false.
    push.push_frames(big.data(), 6000);
    EXPECT_EQ(push.frames_available(), 0);
    EXPECT_FALSE(gen->push_frame(0.0f, 0.0f));
}

TEST(AudioMixer, GeneratorAtAnotherRateIsResampled) {
    AudioMixer m(RATE);
    auto p = m.create_player();
    p->set_stream(std::make_shared<AudioStreamGenerator>(24000, 0.5f));
    auto gen = p->generator_playback();
    std::vector<float> frames(2 * 2400, 0.5f);
    gen->push_frames(frames.data(), 2400);
    p->play();
    // Stops two frames early: 4798 output frames take about 2399 of the 2400 source frames, so
    // reading does not run past the end and count an underrun.
    mix(m, 4800 - 2);  // 0.1 s at 48 kHz consumes the 0.1 s pushed at 24 kHz
    EXPECT_EQ(gen->underruns(), 0);
    EXPECT_LE(gen->frames_buffered(), 1);
    // Faster playback (the jitter servo's pitch) drains the buffer faster.
    gen->push_frames(frames.data(), 2400);
    p->set_pitch_scale(1.01f);
    // At pitch 1.01 this takes 4700 * 0.5 * 1.01 = 2373 source frames and leaves 27 or 28 at most.
    // At pitch 1 it would take 2350 and leave about 50, so the limit of 30 tells the two apart.
    mix(m, 4700);
    EXPECT_LE(gen->frames_buffered(), 30);
}

TEST(AudioMixer, CaptureOnMutedBusReadsBackWhatWasMixed) {
    AudioMixer m(RATE);
    m.add_bus("LiveKitMicCapture");
    m.set_bus_mute("LiveKitMicCapture", true);
    auto capture = m.add_capture("LiveKitMicCapture", 0.1f);
    ASSERT_TRUE(capture);
    // A capture needs an existing bus; for an unknown name the result is null.
    EXPECT_EQ(m.add_capture("nope"), nullptr);

    std::vector<float> ramp;
    // Each value occurs once, so a lost, repeated or shifted frame in the capture shows up at its
    // exact index.
    for (int i = 0; i < 1000; ++i) ramp.push_back(static_cast<float>(i) / 1000.0f);
    auto p = m.create_player();
    p->set_stream(AudioStreamWav::from_samples(ramp, 1, RATE));
    p->set_bus("LiveKitMicCapture");
    p->play();
    Mixed out = mix(m, 1000);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(out.l(k), 0.0f);  // nobody hears it

    ASSERT_EQ(capture->frames_available(), 1000);
    std::vector<float> got(2 * 600);
    EXPECT_EQ(capture->get_buffer(got.data(), 600), 600);
    for (int k = 0; k < 600; ++k) {
        ASSERT_FLOAT_EQ(got[2 * k], k / 1000.0f);
        ASSERT_FLOAT_EQ(got[2 * k + 1], k / 1000.0f);
    }
    EXPECT_EQ(capture->frames_available(), 400);
    capture->clear_buffer();
    EXPECT_EQ(capture->frames_available(), 0);
    // Frames thrown away by clear_buffer() do not count as discarded; only those that found the
    // buffer full do.
    EXPECT_EQ(capture->discarded_frames(), 0);

    // Nobody reads: the 4800-frame buffer fills and the rest is counted as discarded.
    mix(m, 6000);
    EXPECT_EQ(capture->frames_available(), 4800);
    EXPECT_EQ(capture->discarded_frames(), 1200);
}

TEST(AudioMixer, MicrophonePlayerFeedsACapture) {
    AudioMixer m(RATE);
    m.add_bus("MirrorMicMonitor");
    m.set_bus_mute("MirrorMicMonitor", true);
    auto capture = m.add_capture("MirrorMicMonitor");
    auto mic = m.create_player();
    mic->set_stream(m.microphone_stream());
    mic->set_bus("MirrorMicMonitor");
    mic->play();
    // play() registers the consumer at once, without a mix() or poll() in between, and freeing the
    // player below unregisters it just as directly.
    EXPECT_EQ(m.microphone_input()->consumer_count(), 1);

    std::vector<float> voice(480);
    for (int i = 0; i < 480; ++i) voice[i] = 0.8f * std::sin(i * 0.05f);
    m.microphone_input()->push(voice.data(), 480);
    mix(m, 480);
    std::vector<float> got(2 * 480);
    ASSERT_EQ(capture->get_buffer(got.data(), 480), 480);
    // The microphone data is mono and at the mixer's own rate, so it must come back sample for
    // sample.
    for (int k = 0; k < 480; ++k) ASSERT_FLOAT_EQ(got[2 * k], voice[k]);

    mic.reset();
    EXPECT_EQ(m.microphone_input()->consumer_count(), 0);
}

TEST(AudioMixer, LoopedWavPlaysOnceWithLoopSwitchedOff) {
    std::vector<float> tone(2205);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(i * 0.3f);
    WavLoop whole;
    auto wav = AudioStreamWav::parse(encode_wav_pcm16(tone, 1, 22050, &whole));
    ASSERT_TRUE(wav);
    ASSERT_TRUE(wav->loop());

    // Both rounds share one stream whose file asks for looping. The round with looping off
    // therefore shows that set_loop() overrides the file.
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop on" : "loop off");
        AudioMixer m(RATE);
        auto p = m.create_player();
        p->set_stream(wav);
        wav->set_loop(loop);  // after set_stream: still applies to the next play()
        int finished = 0;
        auto c = p->finished.connect([&] { ++finished; });
        p->play();
        // 0.1 s of sound becomes 4800 frames at 48 kHz; mix three times as long.
        Mixed first = mix(m, 4800 - 4);
        m.poll();
        EXPECT_EQ(finished, 0);
        Mixed rest = mix(m, 9600);
        m.poll();
        // The second poll would raise the count to 2 if the event were delivered again.
        m.poll();
        float tail = 0.0f;
        // Frame 4800 of this block is frame 9596 since play(), well past the single 4800-frame
        // run, so only a looped sound can still be heard.
        for (int k = 4800; k < 9600; ++k) tail = std::max(tail, std::fabs(rest.l(k)));
        if (loop) {
            EXPECT_EQ(finished, 0);
            EXPECT_TRUE(p->is_playing());
            EXPECT_GT(tail, 0.4f);
        } else {
            EXPECT_EQ(finished, 1);
            EXPECT_FALSE(p->is_playing());
            EXPECT_EQ(tail, 0.0f);
        }
    }
}

TEST(AudioMixer, PlaybackRateAndSourceRateSetTheLength) {
    struct Case {
        int rate;
        float pitch;
        int want_frames;  // output frames until the end of a 2400-frame sound
    };
    // The length is 2400 * 48000 / rate / pitch. For 44100 Hz that is 2612.2 frames, and doubling
    // the pitch halves 2400 to 1200.
    const Case cases[] = {{48000, 1.0f, 2400}, {24000, 1.0f, 4800}, {48000, 2.0f, 1200}, {44100, 1.0f, 2612}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        AudioMixer m(RATE);
        auto p = m.create_player();
        p->set_stream(AudioStreamWav::from_samples(std::vector<float>(2400, 0.5f), 1, c.rate));
        p->set_pitch_scale(c.pitch);
        p->play();
        Mixed out = mix(m, 6000);
        int last = -1;
        for (int k = 0; k < 6000; ++k)
            if (out.l(k) != 0.0f) last = k;
        // The last audible index plus one is the length. The margin of 2 allows for rounding and
        // interpolation at the end, and complete silence would give 0 and fail.
        EXPECT_NEAR(last + 1, c.want_frames, 2);
    }
}

TEST(AudioMixer, OneShotsOverlapAndAreFreedWhenFinished) {
    AudioMixer m(RATE);
    auto wav = constant_wav(0.25f, 480, false);
    m.play_one_shot(wav);
    m.play_one_shot(wav);
    EXPECT_EQ(m.one_shot_count(), 2);
    EXPECT_NEAR(mix(m, 256).l(100), 0.5f, 1e-6);  // both sound at once
    m.poll();
    EXPECT_EQ(m.one_shot_count(), 2);
    // The first 256 frames left 224 of the 480 to play, so the poll above had to keep both
    // one-shots. This block passes their end, and the next poll frees them.
    mix(m, 512);
    m.poll();
    EXPECT_EQ(m.one_shot_count(), 0);
    EXPECT_EQ(m.player_count(), 0);
}

TEST(AudioMixer, FinishedHandlerMayFreeItsPlayer) {
    AudioMixer m(RATE);
    auto a = m.create_player();
    auto b = m.create_player();
    auto wav = constant_wav(0.25f, 100, false);
    a->set_stream(wav);
    b->set_stream(wav);
    int b_finished = 0;
    // Both sounds end in the same mix(), so b's event is already due when a's handler frees b. The
    // handler also destroys the player whose signal is calling it, so poll() must not touch either
    // one afterwards.
    auto ca = a->finished.connect([&] {
        b.reset();
        a.reset();
    });
    auto cb = b->finished.connect([&] { ++b_finished; });
    a->play();
    b->play();
    mix(m, 256);
    m.poll();
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(b_finished, 0);  // b was freed before its turn
    EXPECT_EQ(m.player_count(), 0);
}

TEST(AudioMixer, PlayersMayOutliveTheMixer) {
    std::unique_ptr<AudioPlayer> p;
    {
        // The inner scope destroys the mixer while the player lives on. The calls after it have
        // nothing to compare; the test passes if they and the player's destructor run without the
        // mixer.
        AudioMixer m(RATE);
        p = m.create_positional_player();
        p->set_stream(constant_wav(0.5f));
        p->play();
    }
    p->set_volume_db(-3.0f);
    p->stop();
    p.reset();
}

}  // namespace
}  // namespace vq
