#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "home/home_space.h"
#include "persistence/app_settings.h"

using namespace vq;

namespace {
struct HomeFixture : ::testing::Test {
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
    EXPECT_TRUE(near(-home.global_transform().basis.z(), Vec3(-1, 0, 0)));
    EXPECT_TRUE(near(home.global_transform().basis.y(), Vec3(0, 1, 0)));

    HomeSpace other;
    std::string status;
    Connection c2 = other.home_status.connect([&](const std::string& s) { status = s; });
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
    EXPECT_TRUE(near(home.global_position(), Vec3(0, 0, -0.4f)));
    home.nudge(Vec2(0, 0), 1, 1.0);  // clockwise seen from above: heading turns toward +x
    EXPECT_GT((-home.global_transform().basis.z()).x, 0.3f);
    home.end_adjust();
    EXPECT_FALSE(home.adjusting);
    EXPECT_EQ(moves, 2);
    AppSettings stored = AppSettings::load_or_create_at(settings.path());
    EXPECT_TRUE(stored.home_offset.is_equal_approx(home.global_transform()));

    home.place_at(Vec3(3, 0, 3), Vec3(3, 5, 0));  // faces -z; the height of `toward` is ignored
    EXPECT_TRUE(near(home.global_position(), Vec3(3, 0, 3)));
    EXPECT_TRUE(near(-home.global_transform().basis.z(), Vec3(0, 0, -1)));
    home.place_at(Vec3(3, 0, 3), Vec3(3, 2, 3));  // straight above: nothing
    EXPECT_EQ(moves, 3);
}

TEST_F(HomeFixture, MarkerArrowLength) {
    auto marker = HomeSpace::make_marker(Color(1, 0.62f, 0.15f, 1));
    ASSERT_NE(marker->find_child("ArrowLine"), nullptr);
    HomeSpace::set_marker_arrow_length(*marker, 1.18f);
    EXPECT_TRUE(near(marker->find_child("ArrowLine")->position(), Vec3(0, 0.02f, -0.5f)));
    EXPECT_TRUE(near(marker->find_child("ArrowHead")->position(), Vec3(0, 0.02f, -1.09f)));
    HomeSpace::set_marker_arrow_length(*marker, 0.1f);  // the shaft keeps its minimum
    EXPECT_NEAR(marker->find_child("ArrowLine")->scale().z, 0.02f / 1.82f, 1e-5f);
}
