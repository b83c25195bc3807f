/*
 * Runs the audio server whole, from opening a device to sound arriving, on SDL drivers that need
 * no sound hardware. The driver is chosen through environment variables, which must be set before
 * open(). The disk driver puts files in place of the devices, the dummy driver opens without any,
 * and an unknown driver name forces the silent mode. Mixing goes on by itself while the test polls
 * the server like a frame loop and waits for a result with a time limit. The fixture then clears
 * the variables and files, so one test's driver does not leak into the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/audio/audio_server.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "tests/platform/audio/media_dir.h"

namespace vq {
namespace {

// The process id in the name keeps test programs running at once from sharing a file.
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + name)).string();
}

// Polls the server like a frame loop until `done` or the time limit.
template <typename F>
bool run_frames(AudioServer& server, F done, double limit_s = 5.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    while (std::chrono::steady_clock::now() < until) {
        // Polling comes before the test of `done`, so events delivered by this poll already count.
        // At the time limit the result is false, and the caller's EXPECT_TRUE fails instead of
        // hanging.
        server.poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class AudioServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIOFILEIN");
        unsetenv("SDL_DISKAUDIODELAY");
        // This also runs after a failed ASSERT. Removing a path that was never created is not an
        // error.
        for (auto& f : _files) std::filesystem::remove(f);
    }
    std::string file(const char* name) {
        // Only notes the path for removal; the driver or the test creates the file itself.
        _files.push_back(temp_path(name));
        return _files.back();
    }
    std::vector<std::string> _files;
};

TEST_F(AudioServerTest, DiskDriverRecordsAPlayedEventSound) {
    std::string out = file("disk_out.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    // No delay between blocks, so the sound is written faster than real time.
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    auto pop = AudioStreamWav::load(test_media("bubble_pop.wav"));
    ASSERT_TRUE(pop);
    {
        // The scope closes the server, and with it the driver's output file, before that file is
        // read back.
        AudioServer server;
        ASSERT_EQ(server.open(), Error::OK);
        EXPECT_FALSE(server.is_silent());
        EXPECT_EQ(server.driver_name(), "disk");
        EXPECT_EQ(server.mix_rate(), 48000);
        EXPECT_FALSE(server.output_device_name().empty());
        server.mixer().play_one_shot(pop);
        EXPECT_TRUE(run_frames(server, [&] { return server.mixer().one_shot_count() == 0; }));
    }
    // The file holds the device's stereo float frames.
    std::ifstream f(out, std::ios::binary);
    std::vector<float> samples;
    float v;
    float peak = 0.0f;
    while (f.read(reinterpret_cast<char*>(&v), sizeof v)) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.3f);
}

TEST_F(AudioServerTest, DiskCaptureReachesAMutedCaptureBus) {
    std::string in = file("disk_in.raw");
    {
        std::ofstream f(in, std::ios::binary);
        for (int i = 0; i < 48000; ++i) {
            // Raw mono floats with a peak of 0.5, one second long at 48 kHz. The test waits for
            // 0.3, so it needs neither an exact level nor a known start.
            float s = 0.5f * std::sin(i * 0.06f);
            f.write(reinterpret_cast<const char*>(&s), sizeof s);
        }
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file("disk_out2.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    // Paced in real time: unpaced, the mixer could fill the capture with silence before the
    // microphone delivers, and the test would depend on thread timing.
    AudioServer server;
    ASSERT_EQ(server.open(), Error::OK);
    AudioMixer& m = server.mixer();
    m.add_bus("MirrorMicMonitor");
    m.set_bus_mute("MirrorMicMonitor", true);
    auto capture = m.add_capture("MirrorMicMonitor", 1.0f);
    auto mic = m.create_player();
    mic->set_stream(m.microphone_stream());
    mic->set_bus("MirrorMicMonitor");
    mic->play();
    ASSERT_EQ(server.start_input(), Error::OK);
    EXPECT_TRUE(server.is_input_running());
    EXPECT_FALSE(server.input_device_name().empty());
    std::vector<float> buf(2 * 48000);
    float peak = 0.0f;
    EXPECT_TRUE(run_frames(server, [&] {
        int n = capture->get_buffer(buf.data(), 48000);
        // The peak is kept across polls, so the loud part may arrive in any of the reads. Only
        // left samples are examined.
        for (int k = 0; k < n; ++k) peak = std::max(peak, std::fabs(buf[2 * k]));
        return peak > 0.3f;
    }));
}

TEST_F(AudioServerTest, RunsSilentWithOneWarningWhenNoDeviceOpens) {
    setenv("SDL_AUDIODRIVER", "vq_no_such_driver", 1);
    LogCapture log;
    AudioServer server;
    EXPECT_EQ(server.open(), Error::UNAVAILABLE);
    EXPECT_TRUE(server.is_silent());
    // A failed open still leaves a usable server: it counts as open, reports a mix rate and has a
    // working mixer, so callers need no separate path for machines without sound.
    EXPECT_TRUE(server.is_open());
    EXPECT_EQ(server.mix_rate(), 48000);
    EXPECT_EQ(server.start_input(), Error::UNAVAILABLE);
    EXPECT_TRUE(server.input_device_names().empty());
    EXPECT_EQ(server.input_device_name(), "none");
    EXPECT_EQ(server.output_device_name(), "none");
    std::string text = log.text();
    size_t warnings = 0;
    // Searching on from `at + 1` finds each further message. Input was also requested above and
    // refused, so one warning has to do for both.
    for (size_t at = text.find("AudioServer: "); at != std::string::npos;
         at = text.find("AudioServer: ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_TRUE(log.contains("running silent"));

    // The clock still drives the mixer: event sounds finish and free themselves.
    auto pop = AudioStreamWav::load(test_media("bubble_pop.wav"));
    ASSERT_TRUE(pop);
    auto p = server.mixer().create_player();
    p->set_stream(pop);
    int finished = 0;
    auto c = p->finished.connect([&] { ++finished; });
    p->play();
    EXPECT_TRUE(run_frames(server, [&] { return finished == 1; }));
}

// Runs `f` with the process's standard error going to a file, and returns what was written there.
template <typename F>
std::string capture_stderr(const std::string& path, F f) {
    std::fflush(stderr);
    // Redirects descriptor 2 itself, because a C library writes there without going through this
    // program's log. The flushes before each switch send buffered text to the side it belongs to,
    // and the file is closed before it is read.
    int saved = dup(2);
    FILE* sink = std::fopen(path.c_str(), "w");
    dup2(fileno(sink), 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(sink);
    return read_file(path).value_or("");
}

TEST_F(AudioServerTest, AlsaWithoutASoundCardLeavesOneWarningOfOurOwn) {
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    LogCapture log;
    AudioServer server;
    Error opened = Error::OK, input = Error::OK;
    std::string err = capture_stderr(file("stderr.txt"), [&] {
        opened = server.open();
        input = server.start_input();
    });
    // Checked before the skip below, so it also applies on a machine with a sound card.
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
    if (opened == Error::OK)
        GTEST_SKIP() << "ALSA opened a sound card (" << server.output_device_name()
                     << "): the no-card path cannot be checked on this machine";
    EXPECT_EQ(input, Error::UNAVAILABLE);
    EXPECT_FALSE(server.input_open());
    std::string text = log.text();
    // One newline means one logged line, although both the output and the input were tried.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(log.contains("AudioServer: cannot open audio output")) << text;
}

TEST_F(AudioServerTest, DummyDriverOpensOutputAndInput) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AudioServer server;
    ASSERT_EQ(server.open({.mix_rate = 44100}), Error::OK);
    EXPECT_EQ(server.mix_rate(), 44100);
    ASSERT_EQ(server.start_input(), Error::OK);
    // Voice processing needs one of its own rates; 44.1 kHz is refused with a warning.
    LogCapture log;
    EXPECT_EQ(server.set_voice_processing(true), Error::INVALID_PARAMETER);
    EXPECT_FALSE(server.voice_processing());
    server.close();
    // The same server can be opened again after close(). At the default rate the request refused
    // at 44.1 kHz is accepted.
    ASSERT_EQ(server.open(), Error::OK);
    ASSERT_EQ(server.start_input(), Error::OK);
    EXPECT_EQ(server.set_voice_processing(true), Error::OK);
    EXPECT_TRUE(server.voice_processing());
    EXPECT_EQ(server.set_voice_processing(false), Error::OK);
    server.stop_input();
    EXPECT_FALSE(server.is_input_running());
}

}  // namespace
}  // namespace vq
