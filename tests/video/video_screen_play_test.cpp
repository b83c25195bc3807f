// The video screen with the real player on clips made by ffmpeg and served from loopback: starting,
// the sync thresholds and the skipped check after a seek, pausing to the room's position, seeks
// past the end, and the supervision of streams that fail or stall.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/render/display.h"
#include "platform/video/video_player.h"
#include "tests/platform/video/video_media.h"
#include "video/video_screen.h"

using namespace vq;

namespace {

class ScreenPlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display() = Display::open_offscreen(64, 64);
        media() = std::make_unique<test::VideoMedia>(320, 240, 12.0);
        if (media()->ok) {
            http() = std::make_unique<test::VideoServer>(media()->dir);
            if (!http()->start()) http().reset();
        }
    }
    static void TearDownTestSuite() {
        http().reset();
        media().reset();
        display().reset();
    }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }
    static std::unique_ptr<test::VideoMedia>& media() {
        static std::unique_ptr<test::VideoMedia> m;
        return m;
    }
    static std::unique_ptr<test::VideoServer>& http() {
        static std::unique_ptr<test::VideoServer> h;
        return h;
    }

    void SetUp() override {
        if (!display()) GTEST_SKIP() << "no headless GL context";
        if (!VideoPlayer::available()) GTEST_SKIP() << "this build has no video player";
        ASSERT_TRUE(http()) << "could not make or serve the clips";
    }

    std::unique_ptr<VideoScreen> make(VideoScreen::Options o = {}) {
        auto s = std::make_unique<VideoScreen>(o);
        s->can_drive = true;
        s->set_position_provider([this] { return room_ms; });
        return s;
    }
    Json facts(const std::string& url, bool playing) {
        return Json{{"enabled", true}, {"url", url}, {"playing", playing}};
    }
    // Real frames of 10 ms until `done` or the timeout; the room's position advances while playing.
    bool run(VideoScreen& s, const std::function<bool()>& done, double timeout_s) {
        auto last = std::chrono::steady_clock::now();
        const auto until = last + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto now = std::chrono::steady_clock::now();
            const double dt = std::chrono::duration<double>(now - last).count();
            last = now;
            if (room_playing) room_ms += dt * 1000.0;
            s.update(dt);
            if (done && done()) return true;
        }
        return false;
    }
    std::string hls() const { return http()->url("/hls/index.m3u8"); }

    double room_ms = 0;
    bool room_playing = false;
};

}  // namespace

TEST_F(ScreenPlayTest, StartsAtTheRoomsPositionAndReconcilesOnlyPastTheThreshold) {
    auto s = make();
    room_ms = 2000;
    room_playing = true;
    s->apply_facts(facts(hls(), true));
    EXPECT_EQ(s->status_text(), VideoScreen::TEXT_LOADING);
    ASSERT_TRUE(run(
        *s, [&] { return s->prepared() && s->player()->is_playing(); }, 20))
        << s->status_text();
    EXPECT_EQ(s->status_text(), "");
    EXPECT_FLOAT_EQ(s->aspect(), 0.75f);
    EXPECT_NEAR(s->duration_ms(), 12000, 200);
    run(*s, {}, 2.0);
    EXPECT_NEAR(double(s->player()->position_ms()), room_ms, 200);

    // The same facts again start nothing new.
    s->apply_facts(facts(hls(), true));
    EXPECT_EQ(s->start_attempts(), 1);

    // 600 ms off is within the threshold; 1200 ms is not, and the check after that seek is skipped.
    room_ms += 600;
    EXPECT_FALSE(s->reconcile(false));
    room_ms += 600;
    EXPECT_TRUE(s->reconcile(false));
    room_ms += 2000;
    EXPECT_FALSE(s->reconcile(false)) << "the check after a seek lets the player settle";
    EXPECT_TRUE(s->reconcile(false));
    run(*s, {}, 1.5);
    EXPECT_NEAR(double(s->player()->position_ms()), room_ms, 250);

    // Paused by the room: the player pauses at the room's position.
    room_playing = false;
    room_ms = 5000;
    s->apply_facts(facts(hls(), false));
    run(*s, {}, 1.0);
    EXPECT_FALSE(s->player()->is_playing());
    EXPECT_NEAR(double(s->player()->position_ms()), 5000, 100);

    // A position past the end lands half a second before it.
    room_ms = 60000;
    s->apply_facts(facts(hls(), false));
    run(*s, {}, 1.0);
    EXPECT_NEAR(double(s->player()->position_ms()), s->duration_ms() - 500, 150);

    s->apply_facts(Json{{"enabled", false}});
    EXPECT_FALSE(s->visible());
    EXPECT_FALSE(s->prepared());
}

TEST_F(ScreenPlayTest, AStreamThatCannotPlayIsTriedFourTimesThenSaysWhy) {
    auto s = make();
    std::vector<std::string> problems;
    Connection c = s->playback_problem.connect([&](const std::string& why) { problems.push_back(why); });
    s->apply_facts(facts(http()->url("/missing.m3u8"), true));
    ASSERT_TRUE(run(
        *s, [&] { return !problems.empty(); }, 30))
        << s->status_text();
    EXPECT_EQ(s->start_attempts(), VideoScreen::START_MAX_ATTEMPTS);
    EXPECT_EQ(s->status_text().rfind(VideoScreen::TEXT_ERROR, 0), 0u) << s->status_text();
    EXPECT_GT(s->status_text().size(), std::string(VideoScreen::TEXT_ERROR).size()) << "the reason shows too";
    run(*s, {}, 3.0);
    EXPECT_EQ(s->start_attempts(), VideoScreen::START_MAX_ATTEMPTS) << "no fifth attempt";

    // Another URL starts over; a URL replaced before its stream was ready never shows.
    s->apply_facts(facts(http()->url("/hang/hls/index.m3u8"), true));
    EXPECT_EQ(s->status_text(), VideoScreen::TEXT_LOADING);
    run(*s, {}, 0.3);
    s->apply_facts(facts(hls(), true));
    ASSERT_TRUE(run(
        *s, [&] { return s->prepared(); }, 20))
        << s->status_text();
    EXPECT_EQ(s->url(), hls());
    EXPECT_EQ(s->start_attempts(), 1);
}

TEST_F(ScreenPlayTest, AStallWhilePlayingStartsTheStreamOver) {
    VideoScreen::Options o;
    o.stall_timeout_s = 1.5;
    auto s = make(o);
    room_playing = true;
    s->apply_facts(facts(http()->url("/stall/hls/index.m3u8"), true));
    ASSERT_TRUE(run(
        *s, [&] { return s->prepared(); }, 20))
        << s->status_text();
    ASSERT_TRUE(run(
        *s, [&] { return s->start_attempts() >= 2; }, 20))
        << s->status_text();
    EXPECT_FALSE(s->status_text().empty());
}
