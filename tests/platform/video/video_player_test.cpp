// The video player on libmpv, headless: clips made with ffmpeg at run time, played from a file, a
// file URL, a loopback HTTP server and HLS; the picture read back from the texture, the tone
// taken from the real mixer; refused, missing, broken and stalled sources.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/texture.h"
#include "platform/video/video_player.h"
#include "platform/video/video_sound.h"
#include "tests/platform/video/video_media.h"

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;

// ---- the URL check and the sound's timing, without a player ----

TEST(VideoSource, AcceptsWebAndLocalFilesRefusesTheRest) {
    // The scheme may be in capitals, a local path has to be absolute, and a web address needs a
    // host.
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://example.org/a.mp4", true},
        {"HTTPS://example.org/live/index.m3u8?api_key=x", true},
        {"/home/user/Videos/clip.mkv", true},
        {"file:///home/user/clip.mp4", true},
        {"", false},
        {"clip.mp4", false},
        {"ftp://example.org/a.mp4", false},
        {"rtmp://example.org/live", false},
        {"lavfi://testsrc", false},
        {"javascript:alert(1)", false},
        {"file://relative/x.mp4", false},
        {"http:///nohost", false},
        {"http://example.org/a\n.mp4", false},
        {"memory://data", false},
    };
    for (const Case& c : cases) {
        std::string why = video_source_refusal(c.url);
        // An empty answer means the source is accepted; any other text is the reason for refusing
        // it.
        EXPECT_EQ(why.empty(), c.ok) << c.url << ": " << why;
    }
    // The reason names the scheme, which BadSourcesFailWithAnErrorText also looks for.
    EXPECT_NE(video_source_refusal("ftp://x/y").find("ftp"), std::string::npos);
}

// Frames whose left sample is their own media time in milliseconds, to see which ones play.
struct SoundProbe {
    static constexpr int RATE = 48000;
    // The last argument is the lag in milliseconds that the tests reckon with: a picture at 2300
    // calls for the sound of 2250.
    VideoSoundPlayback pb{RATE, 3.0, 50};
    int64_t now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }
    void push_ms(int64_t from_ms, int64_t to_ms) {
        std::vector<float> f;
        // 48 frames make a millisecond, so 2000 ms starts at frame 96000, whose left sample is
        // 96000 * 1000 / 48000 = 2000. The end is not included. The right sample is always 1,
        // which tells a real frame from silence even at media time 0.
        for (int64_t i = from_ms * RATE / 1000; i < to_ms * RATE / 1000; ++i) {
            f.push_back(float(i * 1000 / RATE));
            f.push_back(1.0f);
        }
        pb.push(f.data(), int(f.size() / 2));
    }
    // The media time of the first sound frame of a 10 ms read, or -1 for silence.
    float read_first() {
        std::vector<float> out(2 * 480);
        pb.read(out.data(), 480);
        for (int i = 0; i < 480; ++i)
            if (out[2 * i + 1] != 0.0f) return out[2 * i];
        return -1.0f;
    }
};

TEST(VideoSound, PlaysTheFramesDueAtThePictureMinusTheLag) {
    SoundProbe p;
    // Opens the epoch before its first samples. Its base, the media time of its first frame, is
    // set only later.
    p.pb.begin_epoch();
    p.push_ms(2000, 3500);  // the burst after a seek to 2 s
    // No base yet, or the picture paused: silence, and nothing is used up.
    p.pb.set_clock(2000 * 1000, p.now(), true);
    EXPECT_EQ(p.read_first(), -1.0f);
    // Times are in microseconds here, so this matches the first frame pushed, at 2000 ms.
    p.pb.set_epoch_base(2000 * 1000);
    p.pb.set_clock(2000 * 1000, p.now(), false);
    EXPECT_EQ(p.read_first(), -1.0f);
    // Playing at 2.3 s: the frames of 2.25 s play (the older ones are dropped as late).
    p.pb.set_clock(2300 * 1000, p.now(), true);
    float first = p.read_first();
    // The margin also covers the time that passes between now() and the read.
    EXPECT_NEAR(first, 2250.0f, 30.0f);
    // Getting from 2000 to 2250 ms skips about 250 * 48 = 12000 frames.
    EXPECT_GT(p.pb.frames_dropped(), 0);
    // The picture jumps back by a second without a new epoch: early frames are held (silence).
    p.pb.set_clock(1300 * 1000, p.now(), true);
    // The clock now asks for 1250 ms, while the next unread frame lies beyond 2250 ms, a second
    // too early to play.
    EXPECT_EQ(p.read_first(), -1.0f);
    EXPECT_GT(p.pb.frames_held(), 0);
    // A new epoch discards what came before it, even unread frames.
    p.pb.begin_epoch();
    p.push_ms(500, 1500);
    p.pb.set_epoch_base(500 * 1000);
    p.pb.set_clock(600 * 1000, p.now(), true);
    // The picture at 600 ms less the lag of 50. Had frames of the old epoch survived, the first
    // one read would not be near 550.
    EXPECT_NEAR(p.read_first(), 550.0f, 30.0f);
}

// ---- the player ----

class VideoPlayerTest : public ::testing::Test {
protected:
    // Display, clips and server are shared by the whole suite, since making the media runs ffmpeg
    // four times. Nothing is asserted here; SetUp reports what is missing.
    static void SetUpTestSuite() {
        if (!display()) display() = Display::open_offscreen(64, 64);
        if (!media()) media() = std::make_unique<test::VideoMedia>();
        if (!server() && media()->ok) {
            server() = std::make_unique<test::VideoServer>(media()->dir);
            // A server that did not start is dropped, so a null pointer is all that SetUp has to
            // look for.
            if (!server()->start()) server().reset();
        }
    }
    static void TearDownTestSuite() {
        // The server goes first because it serves from the folder that the media's destructor
        // deletes.
        server().reset();
        media().reset();
    }
    static std::unique_ptr<Display>& display() {
        // A local static behind a reference lets the suite's set-up fill the pointer and its
        // tear-down reset it.
        static std::unique_ptr<Display> d;
        return d;
    }
    static std::unique_ptr<test::VideoMedia>& media() {
        static std::unique_ptr<test::VideoMedia> m;
        return m;
    }
    static std::unique_ptr<test::VideoServer>& server() {
        static std::unique_ptr<test::VideoServer> s;
        return s;
    }

    void SetUp() override {
        ASSERT_TRUE(display()) << "no headless GL context";
        ASSERT_TRUE(media()->ok) << "ffmpeg could not make the test clips";
        ASSERT_TRUE(server()) << "no loopback HTTP server";
    }
    // Ends the player while the mixer it plays into and the vectors its handlers fill still exist.
    void TearDown() override { player.reset(); }

    // Uses the fixture's mixer unless the test passes its own or has cleared with_sound, which
    // must happen before this call. The signals are connected before any prepare(), so no result
    // is missed.
    void make(VideoPlayerOptions o = {}) {
        if (o.mixer == nullptr && with_sound) o.mixer = &mixer;
        std::string why;
        player = VideoPlayer::create(o, &why);
        ASSERT_TRUE(player) << why;
        conns.push_back(
            player->prepared.connect([this](const VideoPrepareResult& r) { results.push_back(r); }));
        conns.push_back(player->ended.connect([this] { ++ended; }));
        conns.push_back(player->failed.connect([this](const std::string& t) { failures.push_back(t); }));
    }

    // One frame of the loop: the player's update and the mixer pulled for the time gone by.
    void step() {
        player->update();
        auto now = Clock::now();
        // A zero time means that no step has run yet. The first step only sets the start and mixes
        // nothing.
        if (mixed_until.time_since_epoch().count() == 0) mixed_until = now;
        int frames = int(std::chrono::duration<double>(now - mixed_until).count() * mixer.mix_rate());
        if (frames > 0) {
            std::vector<float> buf(size_t(frames) * 2);
            mixer.mix(buf.data(), frames);
            // Moves on by the frames actually mixed, not up to now, so the part of a frame cut off
            // above is made up later. At 48 kHz, 8.01 ms are 384.48 frames: 384 are mixed and the
            // rest is carried over.
            mixed_until += std::chrono::nanoseconds(int64_t(frames) * 1000000000 / mixer.mix_rate());
            float peak = 0;
            for (float s : buf) peak = std::max(peak, std::abs(s));
            // The peak of the latest block only, so it falls back once the sound stops. The
            // energies below add up until a test clears them.
            last_peak = peak;
            for (int i = 0; i < frames; ++i) {
                left_energy += std::abs(buf[2 * i]);
                right_energy += std::abs(buf[2 * i + 1]);
            }
        }
        mixer.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    // Steps first and checks afterwards, so the condition sees the state after an update. False
    // means that the time ran out.
    bool pump_until(const std::function<bool()>& done, double timeout_s = 10.0) {
        auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
        while (Clock::now() < end) {
            step();
            if (done()) return true;
        }
        return false;
    }
    void pump_for(double s) {
        // The condition is never met, so this runs for the full time.
        pump_until([] { return false; }, s);
    }
    bool prepare_ok(const std::string& url) {
        // Cleared so that back() and size() speak of this prepare only.
        results.clear();
        player->prepare(url);
        EXPECT_TRUE(results.empty()) << "prepare() raised its result before returning";
        EXPECT_EQ(player->state(), VideoPlayer::State::PREPARING);
        // False stands for a failed result as well as for none within 20 s; results tells them
        // apart.
        if (!pump_until([&] { return !results.empty(); }, 20.0)) return false;
        return results.back().ok;
    }

    // The texture's pixels, top row first, as a material samples them.
    Image texture_pixels() {
        const auto& tex = player->texture();
        // The renderer gives the GL name behind the texture object, which is then read back
        // directly.
        uint32_t name = display()->renderer().texture_name(tex.get());
        Image img(tex->width(), tex->height());
        glBindTexture(GL_TEXTURE_2D, name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return img;
    }
    static bool near_colour(glm::u8vec4 c, int r, int g, int b) {
        // The margin of 40 levels allows for what the colour conversion and lossy encoding do to
        // pure red and blue.
        return std::abs(c.x - r) < 40 && std::abs(c.y - g) < 40 && std::abs(c.z - b) < 40;
    }

    bool with_sound = true;
    // Declared before the player, so the player would be destroyed first even without TearDown.
    AudioMixer mixer{48000};
    std::unique_ptr<VideoPlayer> player;
    std::vector<Connection> conns;
    std::vector<VideoPrepareResult> results;
    std::vector<std::string> failures;
    int ended = 0;
    Clock::time_point mixed_until{};
    float last_peak = 0;
    double left_energy = 0, right_energy = 0;
};

TEST_F(VideoPlayerTest, EverySourceKindPreparesAndShowsThePicture) {
    std::string sources[] = {
        media()->path("clip.mp4"),
        "file://" + media()->path("clip.mp4"),
        server()->url("/clip.mp4"),
        server()->url("/hls/index.m3u8"),
    };
    make();
    // One player goes through all four sources, so this also covers preparing again after
    // release().
    for (const std::string& url : sources) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(prepare_ok(url)) << results.back().error;
        const VideoPrepareResult& r = results.back();
        EXPECT_EQ(r.width, 320);
        EXPECT_EQ(r.height, 240);
        EXPECT_NEAR(double(r.duration_ms), 4000.0, 150.0);
        EXPECT_EQ(player->state(), VideoPlayer::State::PREPARED);
        player->start();
        // Waits for several drawn frames as well as for time, so the pixels read below are a shown
        // picture.
        ASSERT_TRUE(pump_until([&] { return player->frames_drawn() > 3 && player->position_ms() > 300; }));
        Image img = texture_pixels();
        ASSERT_EQ(img.width, 320);
        ASSERT_EQ(img.height, 240);
        // The colours meet at row 120, and rows 40 and 200 lie well away from that edge.
        EXPECT_TRUE(near_colour(img.pixel(160, 40), 255, 0, 0)) << "top: " << int(img.pixel(160, 40).x);
        EXPECT_TRUE(near_colour(img.pixel(160, 200), 0, 0, 255)) << "bottom: " << int(img.pixel(160, 200).z);
        player->release();
        EXPECT_EQ(player->state(), VideoPlayer::State::IDLE);
    }
    EXPECT_TRUE(failures.empty());
}

// The renderer samples the texture on a quad like any image, upright, with the GL state mpv left.
TEST_F(VideoPlayerTest, TheRendererDrawsThePictureOnAQuad) {
    make();
    ASSERT_TRUE(prepare_ok(media()->path("clip.mp4")));
    player->start();
    ASSERT_TRUE(pump_until([&] { return player->frames_drawn() > 3; }));
    Node3D root;
    auto* camera = root.make_child<Camera3D>("Camera");
    camera->set_transform(Transform::looking_at(Vec3(0, 0, 2), Vec3(0, 0, 0)));
    // The quad is 4:3 like the clip and the target, so the picture is not stretched.
    root.make_child<MeshInstance>("Screen", make_quad_mesh(Vec2(1.6f, 1.2f)),
                                  Material::textured(player->texture()));
    auto target = RenderTarget::create(160, 120, 1);
    ASSERT_TRUE(target);
    target->clear_color = Color(0, 0, 0, 1);
    player->update();  // mpv draws right before the scene, as in the frame loop
    display()->renderer().render(root, camera, *target);
    Image shot = target->read_pixels();
    // The middle of the target is row 60, and the two samples lie 15 rows to either side. An
    // upside-down picture would swap the colours.
    EXPECT_TRUE(near_colour(shot.pixel(80, 45), 255, 0, 0)) << "above the middle";
    EXPECT_TRUE(near_colour(shot.pixel(80, 75), 0, 0, 255)) << "below the middle";
}

TEST_F(VideoPlayerTest, PauseHoldsAndPlayAdvancesWithTheClock) {
    make();
    ASSERT_TRUE(prepare_ok(server()->url("/clip.mp4")));
    player->start();
    ASSERT_TRUE(pump_until([&] { return player->position_ms() > 200; }));
    int64_t p0 = player->position_ms();
    auto t0 = Clock::now();
    pump_for(1.0);
    // Measured rather than taken as 1000, because the last step of pump_for() can run over.
    double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int64_t advanced = player->position_ms() - p0;
    EXPECT_NEAR(double(advanced), wall_ms, 250.0);

    player->pause();
    EXPECT_FALSE(player->is_playing());
    pump_for(0.3);  // the decoder's last report settles
    int64_t held = player->position_ms();
    pump_for(0.7);
    // Exactly equal: a paused position must not creep at all.
    EXPECT_EQ(player->position_ms(), held);
    // The held position must also lie near the point where pause() was called, not at some earlier
    // or later one.
    EXPECT_NEAR(double(held), double(p0 + advanced), 300.0);
    player->start();
    ASSERT_TRUE(pump_until([&] { return player->position_ms() > held + 300; }, 3.0));
}

TEST_F(VideoPlayerTest, PreciseAndKeyFrameSeeksLand) {
    make();
    ASSERT_TRUE(prepare_ok(server()->url("/clip.mp4")));
    EXPECT_TRUE(player->supports_precise_seek());
    struct Case {
        int64_t to;
        bool precise;
        // With key frames only at 0 and 2 s, a seek to 3900 without precision falls back to 2000.
        // A negative target becomes 0.
        int64_t lands;
    } cases[] = {
        {2500, true, 2500},  {1700, true, 1700}, {2500, false, 2000},  // the key frame at 2 s (one every 2 s)
        {3900, false, 2000}, {-400, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.to) + (c.precise ? " precise" : " key frame"));
        player->seek(c.to, c.precise);
        pump_for(0.6);
        // The player has not been started yet, so the position stays where the seek put it. 40 ms
        // is a little more than one frame at 30 fps.
        EXPECT_NEAR(double(player->position_ms()), double(c.lands), 40.0);
    }
    // Playing on from a seek.
    player->seek(1000, true);
    player->start();
    ASSERT_TRUE(pump_until([&] { return player->position_ms() > 1400; }, 3.0));
    // The upper limit shows that playback went on from 1000 and did not jump ahead.
    EXPECT_LT(player->position_ms(), 2500);
}

TEST_F(VideoPlayerTest, TheEndIsReportedAlsoAfterASeekPastIt) {
    make();
    ASSERT_TRUE(prepare_ok(media()->path("clip.mp4")));
    // Leaves only half a second to play before the end.
    player->seek(3500, true);
    player->start();
    ASSERT_TRUE(pump_until([&] { return ended > 0; }, 5.0));
    EXPECT_EQ(player->state(), VideoPlayer::State::ENDED);
    EXPECT_NEAR(double(player->position_ms()), 4000.0, 120.0);
    EXPECT_EQ(ended, 1);

    player->seek(1000, true);
    player->start();
    // A seek and a start bring the player back from the ended state, and the second end must then
    // be reported anew.
    ASSERT_TRUE(pump_until([&] { return player->is_playing() && player->position_ms() > 1100; }, 3.0));
    player->seek(60000, true);  // past the end: lands on it
    ASSERT_TRUE(pump_until([&] { return ended == 2; }, 5.0));
    EXPECT_LE(player->position_ms(), 4100);
    EXPECT_TRUE(failures.empty());
}

TEST_F(VideoPlayerTest, TheToneReachesTheMixerAtTheScreen) {
    make();
    ASSERT_TRUE(player->sound());
    player->sound()->set_position(Vec3(3, 0, 0));  // to the listener's right
    ASSERT_TRUE(prepare_ok(server()->url("/clip.mp4")));
    pump_for(0.3);
    // The mixer has been pulled all along, so silence here means that the player held its sound
    // back.
    EXPECT_LT(last_peak, 0.001f) << "sound while prepared and paused";
    player->start();
    ASSERT_TRUE(pump_until([&] { return last_peak > 0.05f; }, 3.0)) << "no tone in the mixer";
    // Cleared so that the comparison covers only the next half second of steady tone.
    left_energy = right_energy = 0;
    pump_for(0.5);
    // With the source to the right, the right channel has to be clearly the stronger one.
    EXPECT_GT(right_energy, 1.5 * left_energy);
    player->pause();
    pump_for(0.3);
    EXPECT_LT(last_peak, 0.001f) << "sound while paused";
}

// A clip silent for its first second: the tone must start when the picture reaches 1 s (plus the
// sound's small lag), from the start and after either kind of seek.
TEST_F(VideoPlayerTest, TheSoundStaysInStepWithThePictureAcrossSeeks) {
    // The last argument starts the tone at 1 s. Being static, the clip is made once and removed
    // when the program ends.
    static test::VideoMedia late_tone(320, 240, 3.0, 1.0);
    ASSERT_TRUE(late_tone.ok);
    make();
    struct Case {
        int64_t seek_to;
        bool precise;
    } cases[] = {{-1, true}, {400, true}, {700, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seek_to) + (c.precise ? " precise" : " key frame"));
        ASSERT_TRUE(prepare_ok(late_tone.path("clip.mp4")));
        // -1 stands for playing from the start without a seek. The seek to 700 by key frame lands
        // on 0, so that row plays through the whole silence.
        if (c.seek_to >= 0) {
            player->seek(c.seek_to, c.precise);
            pump_for(0.4);
        }
        player->start();
        int64_t heard_at = -1;
        ASSERT_TRUE(pump_until(
            [&] {
                // Notes the picture's position at the first step whose block is loud enough.
                if (last_peak > 0.05f) heard_at = player->position_ms();
                return heard_at >= 0;
            },
            4.0));
        EXPECT_GE(heard_at, 1000 - 20);
        // The tone of media time 1000 is due when the picture is past it by the lag. The sound's
        // own tolerance and 40 ms for the stepping of this loop come on top.
        EXPECT_LE(heard_at, 1000 + VideoPlayer::AUDIO_LAG_MS + VideoSoundPlayback::TOLERANCE_MS + 40);
        player->release();
    }
}

TEST_F(VideoPlayerTest, BadSourcesFailWithAnErrorText) {
    struct Case {
        // An empty text is found in any string, so those rows ask only that there is some error
        // text.
        std::string url;
        std::string says;
    } cases[] = {
        {server()->url("/missing.mp4"), "404"},
        {media()->path("garbage.mp4"), ""},
        {media()->path("nothing-here.mp4"), ""},
        {"ftp://127.0.0.1/clip.mp4", "ftp"},
        {"lavfi://testsrc", "lavfi"},
        {"", ""},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Refused addresses take the same path as failed ones: prepare() returns first and the
        // result follows from an update.
        EXPECT_FALSE(prepare_ok(c.url));
        ASSERT_FALSE(results.empty());
        EXPECT_FALSE(results.back().error.empty());
        EXPECT_NE(results.back().error.find(c.says), std::string::npos) << results.back().error;
        EXPECT_EQ(player->state(), VideoPlayer::State::FAILED);
        // One result for one prepare(), even when it fails.
        EXPECT_EQ(results.size(), 1u);
    }
    // Still usable afterwards.
    EXPECT_TRUE(prepare_ok(media()->path("clip.mp4")));
}

TEST_F(VideoPlayerTest, AStalledStreamIsReported) {
    VideoPlayerOptions o;
    o.stall_timeout_s = 1.5;
    make(o);
    // The segments are one second long and those from number 3 on are never answered, so about 3 s
    // can play before the stream dries up.
    ASSERT_TRUE(prepare_ok(server()->url("/stall/hls1/index.m3u8")));
    player->start();
    ASSERT_TRUE(pump_until([&] { return !failures.empty(); }, 10.0))
        << video_state_name(player->state()) << " at " << player->position_ms();
    EXPECT_NE(failures[0].find("stalled"), std::string::npos) << failures[0];
    EXPECT_EQ(player->state(), VideoPlayer::State::FAILED);
    // Running dry is a failure and must not pass for the end of the clip.
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(prepare_ok(media()->path("clip.mp4")));
}

TEST_F(VideoPlayerTest, APrepareThatNeverAnswersTimesOutAndReleaseDuringPrepareIsSafe) {
    VideoPlayerOptions o;
    o.prepare_timeout_s = 1.5;
    make(o);
    // The player's own limit of 1.5 s has to bring the result, well before prepare_ok() would give
    // up at 20 s.
    EXPECT_FALSE(prepare_ok(server()->url("/hang/clip.mp4")));
    EXPECT_NE(results.back().error.find("did not open"), std::string::npos) << results.back().error;

    // Released while the server holds the request: no result ever comes.
    results.clear();
    player->prepare(server()->url("/hang/clip.mp4"));
    player->release();
    // Longer than the 1.5 s limit, so a timeout left over from the released prepare would show up
    // here.
    pump_for(2.0);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(player->state(), VideoPlayer::State::IDLE);

    // A second prepare supersedes the first one's result.
    player->prepare(server()->url("/hang/clip.mp4"));
    EXPECT_TRUE(prepare_ok(media()->path("clip.mp4")));
    pump_for(2.0);
    // The wait again outlasts the first prepare's limit, so its late failure would have been
    // counted as a second result.
    EXPECT_EQ(results.size(), 1u);

    // Destroyed while preparing.
    player->prepare(server()->url("/hang/clip.mp4"));
    pump_for(0.2);
    // The request is still unanswered at this point, so the destructor must not depend on a reply.
    player.reset();
}

TEST_F(VideoPlayerTest, WithoutAMixerItPlaysSilent) {
    // Set before make(), which otherwise hands over the fixture's mixer.
    with_sound = false;
    make();
    EXPECT_EQ(player->sound(), nullptr);
    ASSERT_TRUE(prepare_ok(media()->path("clip.mp4")));
    player->start();
    // The position has to advance although no sound is there to drive it.
    ASSERT_TRUE(pump_until([&] { return player->position_ms() > 500; }));
}

}  // namespace
}  // namespace vq
