/*
 * Puts HomeSpace through establishing, moving and losing its home, and checks the pose, the status
 * messages and the settings it leaves behind. Some tests give it no headset; the others hand it a
 * simulated one whose anchors sit in a file, so a second HomeSpace with a new headset can play the
 * next run of the app. Time is simulated: frames step the headset before the home, so anchor
 * signals arrive first and the home's own frame then acts on them. In these tests establish comes
 * before placing, nudging or processing, because it hands over the settings and the runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/xr/simulated_headset.h"

using namespace vq;

namespace {
// The connection is declared after the home and the status list, so it is destroyed before both
// and its slot cannot run on a dead vector.
struct HomeFixture : ::testing::Test {
    // The process id keeps test processes running side by side apart; tests within one process
    // share the path, so TearDown has to empty it for the next one.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vq-home-" + std::to_string(::getpid()));
    AppSettings settings;
    HomeSpace home;
    std::vector<std::string> statuses;
    Connection c = home.home_status.connect([this](const std::string& s) { statuses.push_back(s); });
    void SetUp() override {
        std::filesystem::create_directories(dir);
        settings = AppSettings::load_or_create_at((dir / "varquel.cfg").string());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};
// Compares each component to within 0.1 mm; a NaN component makes it false, so a poisoned pose
// cannot pass.
bool near(Vec3 a, Vec3 b) {
    return glm::all(glm::epsilonEqual(a, b, 1e-4f));
}
}  // namespace

TEST_F(HomeFixture, WithoutAnchorsTheStoredPoseIsTheHome) {
    // A stored pose with a tilt: the home keeps position and heading only.
    settings.home_offset = Transform(Basis::from_euler(Vec3(0.3f, deg_to_rad(90), 0.2f)), Vec3(1, 0, 2));
    home.establish(settings);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], "home: no anchor runtime — restored saved offset");
    EXPECT_TRUE(near(home.global_position(), Vec3(1, 0, 2)));
    // Positive yaw turns left seen from above: 90 degrees carries -z to -x.
    EXPECT_TRUE(near(-home.global_transform().basis.z(), Vec3(-1, 0, 0)));
    EXPECT_TRUE(near(home.global_transform().basis.y(), Vec3(0, 1, 0)));

    HomeSpace other;
    std::string status;
    Connection c2 = other.home_status.connect([&](const std::string& s) { status = s; });
    // With an anchor uuid saved, the same stored pose counts as relative to that anchor. There is
    // no anchor to apply it to, so (1, 0, 2) must not be taken as a world position.
    settings.home_anchor_uuid = "0123456789abcdef";
    other.establish(settings);
    EXPECT_EQ(status, "home: no anchor runtime — identity (saved offset is anchor-local)");
    EXPECT_TRUE(other.global_transform() == Transform());
}

TEST_F(HomeFixture, NudgeAndPlaceMoveThePersistedHome) {
    home.establish(settings);
    int moves = 0;
    Connection c2 = home.adjusted.connect([&](const Transform&, const Transform&) { ++moves; });
    home.nudge(Vec2(0, 1), 0, 1.0);  // not adjusting: nothing
    EXPECT_EQ(moves, 0);
    home.begin_adjust();
    home.nudge(Vec2(0, 1), 0, 1.0);  // forward is -z
    // One second of full stick moves the home 0.4 m.
    EXPECT_TRUE(near(home.global_position(), Vec3(0, 0, -0.4f)));
    home.nudge(Vec2(0, 0), 1, 1.0);  // clockwise seen from above: heading turns toward +x
    // An x above 0.3 means the heading turned by more than about 17 degrees in that second.
    EXPECT_GT((-home.global_transform().basis.z()).x, 0.3f);
    home.end_adjust();
    EXPECT_FALSE(home.adjusting);
    EXPECT_EQ(moves, 2);
    // Read back from disk, so this proves the pose was written by the time end_adjust returned,
    // not merely held in memory.
    AppSettings stored = AppSettings::load_or_create_at(settings.path());
    EXPECT_TRUE(stored.home_offset.is_equal_approx(home.global_transform()));

    home.place_at(Vec3(3, 0, 3), Vec3(3, 5, 0));  // faces -z; the height of `toward` is ignored
    EXPECT_TRUE(near(home.global_position(), Vec3(3, 0, 3)));
    EXPECT_TRUE(near(-home.global_transform().basis.z(), Vec3(0, 0, -1)));
    home.place_at(Vec3(3, 0, 3), Vec3(3, 2, 3));  // straight above: nothing
    // Two nudges and the first place_at make three; a target straight above gives no horizontal
    // direction to face, so that call emits nothing.
    EXPECT_EQ(moves, 3);
}

TEST_F(HomeFixture, MarkerArrowLength) {
    auto marker = HomeSpace::make_marker(Color(1, 0.62f, 0.15f, 1));
    ASSERT_NE(marker->find_child("ArrowLine"), nullptr);
    HomeSpace::set_marker_arrow_length(*marker, 1.18f);
    // Of the 1.18 m, the head takes the last 0.18: the shaft runs from 0 to -1.0 with its centre
    // at -0.5, and the head from -1.0 to -1.18 with its centre at -1.09.
    EXPECT_TRUE(near(marker->find_child("ArrowLine")->position(), Vec3(0, 0.02f, -0.5f)));
    EXPECT_TRUE(near(marker->find_child("ArrowHead")->position(), Vec3(0, 0.02f, -1.09f)));
    HomeSpace::set_marker_arrow_length(*marker, 0.1f);  // the shaft keeps its minimum
    // 0.1 - 0.18 would be negative, so the shaft is held at 0.02 m; its scale is relative to an
    // unscaled length of 1.82 m.
    EXPECT_NEAR(marker->find_child("ArrowLine")->scale().z, 0.02f / 1.82f, 1e-5f);
}

namespace {
// A headset whose runtime keeps anchors, playing a script that stands the user at `head`.
std::unique_ptr<SimulatedHeadset> headset(const std::string& settings_lines,
                                          const std::string& head = "0,1.6,0") {
    XRSimScript script;
    std::string why;
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a bad script
    // the test is marked failed but a headset is still returned.
    EXPECT_EQ(XRSimScript::parse(settings_lines + "\nt=0 head=" + head + "\n", script, why), Error::OK)
        << why;
    return std::make_unique<SimulatedHeadset>(std::move(script));
}

// A runtime whose anchor requests are never answered.
struct SilentAnchors : XRAnchorManager {
    void create_anchor(const Transform&, const std::string&) override {}
    void load_anchor(const std::string&, int, const std::string&) override {}
    void untrack_anchor(const std::string&) override {}
    std::vector<std::string> anchor_uuids() const override { return {}; }
    std::optional<Transform> anchor_pose(const std::string&) const override { return std::nullopt; }
};
// Offers the silent manager in place of the simulator's own, so a HomeSpace given this headset
// gets neither success nor failure and has to rely on its timeout.
struct SilentHeadset : SimulatedHeadset {
    SilentAnchors anchors;
    XRAnchorManager* anchor_manager() override { return &anchors; }
};

struct AnchorFixture : HomeFixture {
    // Lies inside the fixture's directory: stored anchors outlast a headset object, which lets a
    // test replace it, but not the test itself.
    std::string store = (dir / "anchors.txt").string();
    std::unique_ptr<SimulatedHeadset> xr;

    void start(const std::string& extra = "") {
        xr = headset("anchors=1\nanchor_store=" + store + (extra.empty() ? "" : "\n" + extra));
        // A zero-length frame steps the headset before the home is given it, and leaves the clock
        // at 0.
        xr->process(0.0);
        home.establish(settings, xr.get());
    }
    // Simulated seconds since start, advanced by run alone; tests that call process directly leave
    // it behind, so run_to suits those that step through run.
    double t = 0;
    // `seconds` of frames of 0.1 s, headset first as the shell does.
    void run(double seconds) {
        // Rounded, not truncated: t gathers floating-point error, and a difference just under 4.8
        // s would otherwise lose the last of its 48 frames.
        for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
            xr->process(0.1);
            home.process(0.1);
            t += 0.1;
        }
    }
    void run_to(double until) { run(until - t); }
    bool saw(const std::string& s) const {
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }
    // For messages that end in measured values, such as a head position, which a test does not
    // want to spell out.
    bool saw_prefix(const std::string& s) const {
        for (const auto& x : statuses)
            if (x.rfind(s, 0) == 0) return true;
        return false;
    }
};
}  // namespace

TEST_F(AnchorFixture, FirstRunCreatesTheAnchorAndALaterRunRestoresTheHome) {
    start();
    EXPECT_EQ(home.mode(), HomeSpace::Mode::CREATING);
    // The runtime puts the new anchor 0.3 m from where it was asked for.
    Connection skew = xr->anchor_manager()->anchor_tracked.connect([&](const std::string& uuid, bool) {
        xr->sim_anchors()->move_anchor(uuid, Transform::from_translation(Vec3(0.3f, 0, 0)));
    });
    run(0.2);
    skew.disconnect();
    EXPECT_EQ(home.mode(), HomeSpace::Mode::FOLLOWING);
    // The home keeps hold of the settings object passed to establish: the uuid appears in it
    // frames later, so that object must outlive the home's use of it.
    const std::string uuid = settings.home_anchor_uuid;
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(saw("home anchor created (" + uuid.substr(0, 8) + ")"));
    EXPECT_TRUE(saw("home: creation skew 0.30 m absorbed into offset"));
    EXPECT_TRUE(near(home.global_position(), Vec3(0)));  // the home did not move

    // The user places the home; the offset to the anchor is stored.
    home.place_at(Vec3(1, 0, -2), Vec3(1, 0, -5));
    AppSettings saved = AppSettings::load_or_create_at(settings.path());
    EXPECT_EQ(saved.home_anchor_uuid, uuid);
    // The offset is relative to the anchor, which sits at x = 0.3: 1 - 0.3 = 0.7.
    EXPECT_TRUE(near(saved.home_offset.origin, Vec3(0.7f, 0, -2)));

    // The next run: the anchor comes back from the device, and the home with it.
    statuses.clear();
    HomeSpace again;
    Connection c2 = again.home_status.connect([this](const std::string& s) { statuses.push_back(s); });
    // This destroys the first headset, to which the first home was given a raw pointer; from here
    // on just the second home is processed.
    xr = headset("anchors=1\nanchor_store=" + store);
    AppSettings next = AppSettings::load_or_create_at(settings.path());
    again.establish(next, xr.get());
    EXPECT_EQ(statuses.at(0), "home: loading anchor " + uuid.substr(0, 8) + "...");
    xr->process(0.1);
    again.process(0.1);
    EXPECT_TRUE(saw("home anchor restored (" + uuid.substr(0, 8) + ")"));
    // Anchor at 0.3 plus the stored offset 0.7 gives x = 1 again.
    EXPECT_TRUE(near(again.global_position(), Vec3(1, 0, -2)));
    EXPECT_TRUE(near(-again.global_transform().basis.z(), Vec3(0, 0, -1)));

    // The runtime re-localises the anchor 0.5 m over: the home follows and says so.
    xr->sim_anchors()->shift_all(Vec3(0.5f, 0, 0));
    xr->process(0.1);
    again.process(0.1);
    EXPECT_TRUE(near(again.global_position(), Vec3(1.5f, 0, -2)));
    EXPECT_TRUE(saw_prefix("home: re-localized — moved 0.50 m"));
}

TEST_F(AnchorFixture, AnchorsThatCannotBeHadAreReplacedOrGivenUp) {
    // Created anchors never reach the device's storage: the next run cannot load it.
    start("anchor_persist=0");
    run(0.2);
    const std::string first = settings.home_anchor_uuid;
    ASSERT_FALSE(first.empty());
    statuses.clear();
    HomeSpace again;
    Connection c2 = again.home_status.connect([this](const std::string& s) { statuses.push_back(s); });
    xr = headset("anchors=1\nanchor_store=" + store);
    again.establish(settings, xr.get());
    xr->process(0.1);
    // The failure arrives during the headset's frame: the home has not been processed yet, so it
    // switches to creating from within the signal.
    EXPECT_TRUE(saw("home: anchor " + first.substr(0, 8) + " failed to load — creating fresh"));
    EXPECT_EQ(again.mode(), HomeSpace::Mode::CREATING);
    xr->process(0.1);
    again.process(0.1);
    EXPECT_EQ(again.mode(), HomeSpace::Mode::FOLLOWING);
    EXPECT_NE(settings.home_anchor_uuid, first);

    // A saved anchor the runtime never answers for: after 15 s a fresh one is asked for.
    SilentHeadset silent;
    HomeSpace waiting;
    std::vector<std::string> said;
    Connection c3 = waiting.home_status.connect([&](const std::string& s) { said.push_back(s); });
    waiting.establish(settings, &silent);
    // 149 frames of 0.1 s stop at 14.9 s, and the next step of 0.2 s reaches 15.1, so rounding in
    // the sum cannot blur the 15 s limit.
    for (int i = 0; i < 149; ++i) waiting.process(0.1);
    EXPECT_EQ(waiting.mode(), HomeSpace::Mode::LOADING);
    waiting.process(0.2);
    EXPECT_EQ(said.back(), "home: saved anchor not found after 15s — creating fresh");
    EXPECT_EQ(waiting.mode(), HomeSpace::Mode::CREATING);
}

TEST_F(AnchorFixture, CreationIsRetriedOnceThenTheHomeDoesNotPersist) {
    // Two failures use up the first request and its single retry.
    start("anchor_create_fails=2");
    run(0.1);
    EXPECT_TRUE(saw("home: anchor create failed — retrying in 3 s"));
    EXPECT_EQ(home.mode(), HomeSpace::Mode::CREATING);
    // Now at 2.9 s, still short of the retry due about 3 s after the failure at 0.1 s; the 0.5 s
    // that follow carry the clock past it.
    run(2.8);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "home: anchor create failed — retrying in 3 s"),
              1);
    run(0.5);
    EXPECT_EQ(home.mode(), HomeSpace::Mode::INACTIVE);
    EXPECT_EQ(statuses.back(),
              "home: anchor create FAILED — home won't persist this run (missing "
              "USE_ANCHOR_API permission? anchor_api export setting)");
    EXPECT_TRUE(settings.home_anchor_uuid.empty());
}

TEST_F(AnchorFixture, AfterAResumeAPoseAtTheHeadIsRejectedUntilAGoodOneComes) {
    start();
    run(0.2);
    ASSERT_EQ(home.mode(), HomeSpace::Mode::FOLLOWING);
    const std::string uuid = settings.home_anchor_uuid;
    xr->session_focussed.emit();
    EXPECT_EQ(statuses.back(), "home: session resumed — distrusting anchor poses for 2s (t=0.2s)");
    // 0.2 m from the head sideways, 0.3 m below it.
    xr->sim_anchors()->move_anchor(uuid, Transform::from_translation(Vec3(0.2f, 1.3f, 0)));
    // Stays inside the 2 s of distrust that began at 0.2 s. The anchor is about 0.36 m from the
    // head, near enough to be refused, and the home stays where it was.
    run(1.0);
    EXPECT_TRUE(
        saw("home: anchor located AT the head after resume — REJECTED as bogus "
            "(anchor@0.20,1.30,0.00 head@0.00,1.60,0.00)"));
    EXPECT_TRUE(near(home.global_position(), Vec3(0)));
    EXPECT_TRUE(home.watch_active());
    // More than 2 m from the head, so one frame is enough to accept it and end the watch early;
    // the offset is zero, so the home lands on the anchor itself.
    xr->sim_anchors()->move_anchor(uuid, Transform::from_translation(Vec3(2, 0, 0)));
    run(0.1);
    EXPECT_FALSE(home.watch_active());
    EXPECT_TRUE(near(home.global_position(), Vec3(2, 0, 0)));
}

TEST_F(AnchorFixture, ALostAnchorIsReloadedWithBackOffThenTheHomeIsHeld) {
    start();
    run(0.2);
    home.place_at(Vec3(1, 0, 1), Vec3(1, 0, 0));
    xr->sim_anchors()->set_tracking(false);
    xr->sim_anchors()->set_stored({});  // every reload fails at once
    xr->sim_anchors()->drop_all();
    xr->pose_recentered.emit();  // at t=0.2
    run(0.1);
    EXPECT_TRUE(saw_prefix("home: anchor tracking LOST (t=0.3s anchor@- head@"));
    // Returns the total number of reload attempts so far, not those since the last call.
    auto reloads_by = [&](double until) {
        run_to(until);
        return std::count_if(statuses.begin(), statuses.end(),
                             [](const std::string& s) { return s.rfind("home: reload attempt", 0) == 0; });
    };
    // The recentre was at 0.2 s: reloads 5, 15 and 35 s after it.
    EXPECT_EQ(reloads_by(5.1), 0);
    // Each pair of checks straddles a deadline: 0.2 + 5 = 5.2 lies between 5.1 and 5.5, and
    // likewise 15.2 and 35.2.
    EXPECT_EQ(reloads_by(5.5), 1);
    EXPECT_TRUE(
        saw("home: post-resume reload FAILED for " + settings.home_anchor_uuid.substr(0, 8) + " — holding"));
    EXPECT_TRUE(saw("home: manager had already dropped the anchor (session restart)"));
    // Unlike a failed load at startup, a failed reload does not lead to a fresh anchor; the home
    // holds its place and waits for the next attempt.
    EXPECT_EQ(home.mode(), HomeSpace::Mode::FOLLOWING);
    EXPECT_EQ(reloads_by(15.1), 1);
    EXPECT_EQ(reloads_by(15.5), 2);
    EXPECT_EQ(reloads_by(35.1), 2);
    EXPECT_EQ(reloads_by(35.5), 3);
    // The waits double, 5, 10 and 20 s, and after the third reload 40 s more pass before giving
    // up: 35.2 + 40 = 75.2.
    run_to(75.1);
    EXPECT_FALSE(saw_prefix("home: anchor never re-localized"));
    run_to(75.5);
    EXPECT_EQ(statuses.back(),
              "home: anchor never re-localized after 3 reloads — holding last known home this session");
    EXPECT_TRUE(home.watch_active());
    EXPECT_TRUE(near(home.global_position(), Vec3(1, 0, 1)));
}

TEST_F(AnchorFixture, LateImpossibleAndForgottenAnchorsLeaveTheHomeInPlace) {
    start();
    run(0.2);
    const std::string uuid = settings.home_anchor_uuid;
    // A uuid this home did not ask for; adopting it would replace the saved anchor and tie the
    // offset to the wrong one.
    xr->anchor_manager()->anchor_tracked.emit("0badc0de-late", false);
    EXPECT_EQ(statuses.back(), "home: ignoring late anchor 0badc0de");
    EXPECT_EQ(settings.home_anchor_uuid, uuid);

    LogCapture log;
    xr->sim_anchors()->move_anchor(uuid, Transform::from_translation(Vec3(NAN, 0, 0)));
    run(0.3);
    xr->sim_anchors()->move_anchor(uuid, Transform::from_translation(Vec3(5e6f, 0, 0)));
    run(0.3);
    EXPECT_TRUE(near(home.global_position(), Vec3(0)));
    const std::string line = "HomeSpace: the runtime reported an impossible anchor pose — ignored";
    const std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Six bad frames, one line: the first and last match coincide. Two failed searches would also
    // compare equal, which is why the presence check comes first.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";

    xr->anchor_manager()->untrack_anchor(uuid);
    EXPECT_EQ(statuses.back(), "home: anchor untracked — holding last known home");
    run(0.2);
    EXPECT_TRUE(near(home.global_position(), Vec3(0)));
}

TEST_F(HomeFixture, WithoutAnAnchorRuntimeAnAnchorLocalOffsetIsNeverOverwritten) {
    settings.home_anchor_uuid = "5e1a0001-0000-4000-8000-000000000001";
    settings.home_offset = Transform::from_translation(Vec3(0.5f, 0, 0));
    // Saved beforehand so that the file holds the 0.5 m offset for the final comparison.
    settings.save();
    home.establish(settings);
    // Placing and adjusting are both tried, since each stores the home in other cases. Here the
    // new pose is in world space while the saved offset belongs to the anchor, so writing it would
    // misplace the home once the anchor can be loaded again.
    home.place_at(Vec3(2, 0, 2), Vec3(2, 0, 0));
    home.begin_adjust();
    home.nudge(Vec2(1, 0), 0, 1.0);
    home.end_adjust();
    AppSettings stored = AppSettings::load_or_create_at(settings.path());
    EXPECT_TRUE(near(stored.home_offset.origin, Vec3(0.5f, 0, 0)));
}
