// A user without a display meets three demo bots (real `varquel --bot` processes with their own
// motion) in the listed room, against a real server: each bot stands on a place of its own in
// front of the user, and their name tags stand apart on the screen, both as the scene has them
// (tag rectangles projected into the default 1280 x 720 view) and as the picture shows them (the
// pixels each tag draws).
#include <gtest/gtest.h>

#include <filesystem>

#include "app/peer_motion.h"
#include "app/remote_avatars.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/render/render_target.h"
#include "platform/scene/camera_3d.h"
#include "tests/e2e/scene_harness.h"
#include "world_ui/xr_ui_panel.h"

using namespace vq;
using namespace vq::testing;

namespace {

namespace fs = std::filesystem;
constexpr int VIEW_W = 1280, VIEW_H = 720;
constexpr int BOTS = 3;

struct ScreenRect {
    Vec2 lo{1e9f}, hi{-1e9f};
    bool overlaps(const ScreenRect& o) const {
        return lo.x < o.hi.x && o.lo.x < hi.x && lo.y < o.hi.y && o.lo.y < hi.y;
    }
};

struct PeerPlacementE2E : ServerTest {
    static void SetUpTestSuite() { display() = Display::open_offscreen(VIEW_W, VIEW_H); }
    static void TearDownTestSuite() { display().reset(); }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }

    TempFolder bot_data{"bots"};
    std::vector<std::unique_ptr<ChildProcess>> bots;

    void TearDown() override {
        for (auto& b : bots) b->stop();
        ServerTest::TearDown();
    }

    void start_bot(int i) {
        auto bot = std::make_unique<ChildProcess>();
        const std::string name = "bot" + std::to_string(i);
        ASSERT_TRUE(bot->start(
            bin_dir() + "/varquel",
            {"--bot", "--identity=" + name, "--server=" + server.control_url(), "--nakama", "--room=lobby"},
            {"VARQUEL_DATA_DIR=" + bot_data.path + "/" + name, "SDL_AUDIODRIVER=dummy",
             "DISPLAY=", "WAYLAND_DISPLAY="},
            bot_data.path + "/" + name + ".log"));
        bots.push_back(std::move(bot));
    }

    ScreenRect on_screen(const Camera3D& camera, const XRUiPanel& tag) {
        ScreenRect r;
        const Vec2 half = tag.size_m() * 0.5f;
        for (Vec2 corner : {Vec2(-1, -1), Vec2(1, -1), Vec2(-1, 1), Vec2(1, 1)}) {
            bool behind = false;
            Vec2 p = camera.unproject_position(tag.global_transform().xform(Vec3(corner * half, 0.0f)),
                                               Vec2(VIEW_W, VIEW_H), &behind);
            EXPECT_FALSE(behind);
            r.lo = glm::min(r.lo, p);
            r.hi = glm::max(r.hi, p);
        }
        return r;
    }

    Image render(SceneUnderTest& s) {
        display()->render_frame(s.scene->root(), s.scene->active_camera(), "");
        return display()->view_target().read_pixels();
    }
};

}  // namespace

TEST_F(PeerPlacementE2E, ThreeBotsStandApartWithTagsThatDoNotOverlap) {
    ASSERT_TRUE(display()) << "no headless GL context";
    SceneUnderTest& user = harness->add("user", room_args(server, "user", "lobby"), &display()->renderer());
    ASSERT_TRUE(harness->run_until([&] { return user.in_session(); }, 30))
        << ::testing::PrintToString(user.statuses);
    for (int i = 1; i <= BOTS; ++i) start_bot(i);

    // Every bot has come, posed and been placed; bots move about, so wait for a moment when no two
    // stand closer than an arm's length.
    RemoteAvatars& avatars = *user.scene->avatars();
    auto heads = [&] {
        std::vector<Vec3> out;
        for (auto& id : avatars.ids())
            if (const PeerAvatar* a = avatars.get(id);
                a->got_pose && user.scene->shell_time() > a->align_until)
                out.push_back(a->head->global_position());
        return out;
    };
    auto apart = [&] {
        std::vector<Vec3> h = heads();
        if (h.size() != size_t(BOTS)) return false;
        for (size_t i = 0; i < h.size(); ++i)
            for (size_t j = i + 1; j < h.size(); ++j)
                if (glm::length(h[i] - h[j]) < 0.6f) return false;
        return true;
    };
    ASSERT_TRUE(harness->run_until(apart, 90)) << ::testing::PrintToString(user.statuses) << bots[0]->log();

    // Each bot faces the user from in front, at talking distance, on a slot of its own.
    const Camera3D& camera = *user.scene->active_camera();
    std::vector<int> slots;
    for (auto& id : avatars.ids()) {
        const PeerAvatar* a = avatars.get(id);
        Vec3 to = a->head->global_position() - camera.global_position();
        to.y = 0;
        EXPECT_GT(glm::length(to), 1.0f) << id;
        EXPECT_LT(glm::length(to), 3.0f) << id;
        EXPECT_LT(to.z, 0.0f) << id << " stands in front";
        EXPECT_EQ(std::count(slots.begin(), slots.end(), a->slot), 0) << id;
        slots.push_back(a->slot);
    }

    // The tags, projected into the view: inside it, big enough to read, none over another.
    std::vector<XRUiPanel*> tags = avatars.tag_panels(true);
    ASSERT_EQ(tags.size(), size_t(BOTS));
    std::vector<ScreenRect> rects;
    for (XRUiPanel* tag : tags) {
        ScreenRect r = on_screen(camera, *tag);
        EXPECT_GE(r.lo.x, 0.0f);
        EXPECT_LE(r.hi.x, float(VIEW_W));
        EXPECT_GE(r.lo.y, 0.0f);
        EXPECT_GT(r.hi.y - r.lo.y, 60.0f) << "tall enough to read";
        for (const ScreenRect& other : rects) EXPECT_FALSE(r.overlaps(other));
        rects.push_back(r);
    }

    // The picture: what each tag draws, found by drawing the view with that tag alone and with
    // none, lies in a place of its own.
    Image all = render(user);
    const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
    fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "placement-shots";
    fs::create_directories(dir);
    EXPECT_EQ(save_png((dir / "three-bots.png").string(), all), Error::OK);
    for (XRUiPanel* t : tags) t->hide();
    Image none = render(user);
    std::vector<std::vector<bool>> drawn;
    for (XRUiPanel* tag : tags) {
        tag->show();
        Image alone = render(user);
        tag->hide();
        std::vector<bool> mask(size_t(VIEW_W) * VIEW_H);
        size_t count = 0;
        for (int y = 0; y < VIEW_H; ++y)
            for (int x = 0; x < VIEW_W; ++x)
                if (alone.pixel(x, y) != none.pixel(x, y)) mask[size_t(y) * VIEW_W + x] = true, ++count;
        EXPECT_GT(count, 500u) << "the tag shows";
        for (const auto& other : drawn) {
            size_t shared = 0;
            for (size_t i = 0; i < mask.size(); ++i) shared += mask[i] && other[i];
            EXPECT_EQ(shared, 0u);
        }
        drawn.push_back(std::move(mask));
    }
    for (XRUiPanel* t : tags) t->show();
}
