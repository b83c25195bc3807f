/*
 * Drives the body switches through their handlers and looks for the effect in three places: the
 * status text, the assembly with its tracking source, and the settings file read back from disk.
 * One test occupies a UDP port itself so that the source cannot start. The other flips the
 * switches, then builds further BodyTracking objects over the same settings to see what a fresh
 * start makes of them.
 */
#include "app/body_tracking.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/status_line.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/text.h"
#include "pose/slimevr_source.h"
#include "tests/support/server_process.h"

namespace vq {
namespace {

// The shell's body switches: what they store, say and start.
struct BodyTrackingTest : ::testing::Test {
    // The order counts: settings loads from a file inside dir, and body is built from the three
    // members before it.
    testing::TempFolder dir{"body-tracking"};
    AppSettings settings = AppSettings::load_or_create_at(dir.path + "/varquel.cfg");
    StatusLine status;
    HomeSpace home;
    BodyTracking body{{settings, status, home, nullptr}};

    // Loads the file anew, so a check on it passes only if the handler wrote its change to disk.
    AppSettings saved() { return AppSettings::load_or_create_at(dir.path + "/varquel.cfg"); }
};

TEST_F(BodyTrackingTest, APortInUseKeepsTheSwitchOnWithoutASourceUntilTheSettingsChange) {
    // Someone else holds the port.
    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reports
    // which. No fixed number can then clash with another process.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    settings.slimevr_port = port;

    body.on_slimevr_toggled(true);
    EXPECT_EQ(status.text(), strf("SlimeVR: can't listen on UDP %d — port in use?", port));
    // The switch and the source are separate states: after the failed start the user's choice
    // stays on and saved, with no source behind it.
    EXPECT_TRUE(body.assembly().slimevr());
    EXPECT_FALSE(body.assembly().slimevr_source());
    EXPECT_TRUE(saved().slimevr);

    // Another port: the switched-on source starts there and the settings keep it.
    body.on_slimevr_config_changed("127.0.0.1", 0, 9100);
    // The message shows the configured input port 0, not the port the system chose for it.
    EXPECT_EQ(status.text(), "SlimeVR: 127.0.0.1, in :0, out :9100");
    ASSERT_TRUE(body.assembly().slimevr_source());
    EXPECT_EQ(body.assembly().slimevr_source()->server_address(), "127.0.0.1");
    EXPECT_EQ(saved().slimevr_hmd_port, 9100);
    EXPECT_EQ(saved().slimevr_ip, "127.0.0.1");

    body.on_slimevr_toggled(false);
    EXPECT_EQ(status.text(), "SlimeVR trackers off");
    EXPECT_FALSE(body.assembly().slimevr_source());
    // Off, a configuration change only stores the settings.
    body.on_slimevr_config_changed("auto", port, 9001);
    EXPECT_FALSE(body.assembly().slimevr_source());
    EXPECT_EQ(saved().slimevr_port, port);
    close(taken);
}

TEST_F(BodyTrackingTest, TheSwitchesForgetTheFloorAndStoreThemselves) {
    body.assembly().set_body_tracking(true);
    body.on_foot_reanchor_requested();
    EXPECT_EQ(status.text(), "foot anchoring reset — re-measuring floor");
    body.on_body_tracking_toggled(false);
    EXPECT_EQ(status.text(), "body tracking off");
    EXPECT_FALSE(body.assembly().body_tracking());
    EXPECT_FALSE(saved().body_tracking);
    body.on_body_tracking_toggled(true);
    EXPECT_TRUE(saved().body_tracking);

    // Stored switches come back at start-up.
    settings.slimevr_port = 0;
    // Set directly in settings, past the handler, so it takes start_from_settings() below to act
    // on it.
    settings.slimevr = true;
    BodyTracking again{{settings, status, home, nullptr}};
    again.start_from_settings();
    EXPECT_TRUE(again.assembly().body_tracking());
    EXPECT_TRUE(again.assembly().slimevr_source());
    // Without any source switched on there is no body, and nothing to shift.
    BodyTracking idle{{settings, status, home, nullptr}};
    // idle never calls start_from_settings(), so the slimevr flag still set in settings does not
    // reach it.
    EXPECT_TRUE(idle.body_data(0.016, Transform()).empty());
}

}  // namespace
}  // namespace vq
