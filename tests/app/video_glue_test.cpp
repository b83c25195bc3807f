// The shell's video glue out of a room: the solo record's merge rules, extrapolation, the Jellyfin
// rewrite, which URLs are taken, and what the menu's requests do to the screen and the status line.
#include <gtest/gtest.h>

#include "app/menu_port.h"
#include "app/status_line.h"
#include "app/video_glue.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/task.h"
#include "video/video_screen.h"

using namespace vq;

namespace {

struct RecordingMenu : MenuPort {
    bool enabled = false;
    std::string url;
    int mode = -1;
    void set_room_video(bool e, const std::string& u, int m) override {
        enabled = e;
        url = u;
        mode = m;
    }
};

class VideoGlueTest : public ::testing::Test {
protected:
    VideoGlueTest() {
        // Turned and moved off the origin, so home and world coordinates differ and mixing them up
        // shows in the placement test.
        home.set_transform(Transform(Basis().rotated(Vec3(0, 1, 0), 0.5f), Vec3(2, 0, 1)));
        VideoGlue::Context c{scheduler,
                             status,
                             menu,
                             home,
                             settings,
                             [] { return nullptr; },
                             [] { return nullptr; },
                             [this] { return head; },
                             {},
                             nullptr,
                             false,
                             ""};
        glue = std::make_unique<VideoGlue>(std::move(c));
        // The glue takes wall time in milliseconds from here, so tests move playback on by adding
        // to now instead of waiting.
        glue->set_wall_clock([this] { return now; });
    }

    Scheduler scheduler;
    StatusLine status;
    RecordingMenu menu;
    HomeSpace home;
    AppSettings settings;
    // Empty until a test gives the viewer a pose. The glue asks for it through the context's
    // lambda, so it must be set before the request that places the screen.
    std::optional<Transform> head;
    double now = 1'000'000;
    // Last, so it is destroyed first, while the members its context was built from still exist.
    std::unique_ptr<VideoGlue> glue;
};

}  // namespace

TEST(VideoGlueRules, PositionOfARecordExtrapolatesOnlyWhilePlaying) {
    // The position holds for the moment updated_ms: at 6000 a playing record gives 10000 + (6000 -
    // 1000) = 15000. Paused, the elapsed time is ignored.
    Json v{{"position_ms", 10000}, {"updated_ms", 1000}, {"playing", true}};
    EXPECT_EQ(VideoGlue::video_position_of(v, 6000), 15000);
    v["playing"] = false;
    EXPECT_EQ(VideoGlue::video_position_of(v, 6000), 10000);
    EXPECT_EQ(VideoGlue::video_position_of(Json::object(), 6000), 0);
}

TEST(VideoGlueRules, SoloMergeKeepsThePositionThroughPlayPauseAndSeeks) {
    Json r = Json::object();
    VideoGlue::solo_merge(r, Json{{"url", "https://a.example/v.mp4"}, {"playing", true}}, 1000);
    EXPECT_EQ(json_number(r, "position_ms"), 0);
    EXPECT_EQ(json_number(r, "updated_ms"), 1000);
    EXPECT_EQ(r["pos"], Json::array({0.0, 1.2, 0.0}));
    // Pausing has to store the extrapolated position, 0 + (6000 - 1000) = 5000, since a paused
    // record no longer moves; without that the film would jump back to 0.
    VideoGlue::solo_merge(r, Json{{"playing", false}}, 6000);
    EXPECT_EQ(json_number(r, "position_ms"), 5000);
    EXPECT_EQ(VideoGlue::video_position_of(r, 60000), 5000);
    // A negative seek is clamped to 0 and stamped 7000, so at 9000 the position is 2000.
    VideoGlue::solo_merge(r, Json{{"playing", true}, {"position_ms", -20}}, 7000);
    EXPECT_EQ(json_number(r, "position_ms"), 0);
    EXPECT_EQ(VideoGlue::video_position_of(r, 9000), 2000);
    // The same URL again changes nothing; a new one starts from 0.
    VideoGlue::solo_merge(r, Json{{"url", "https://a.example/v.mp4"}}, 9000);
    EXPECT_EQ(VideoGlue::video_position_of(r, 9000), 2000);
    VideoGlue::solo_merge(r, Json{{"url", "https://a.example/w.mp4"}}, 9000);
    EXPECT_EQ(VideoGlue::video_position_of(r, 9500), 500);
    // Width is clamped; odd types keep what was there.
    VideoGlue::solo_merge(r, Json{{"w", 12}, {"yaw", "x"}, {"mode", 1}, {"enabled", true}}, 9500);
    EXPECT_EQ(json_number(r, "w"), 8.0);
    EXPECT_EQ(json_number(r, "yaw"), 0.0);
    EXPECT_EQ(json_number(r, "mode"), 1);
    // Width stays between 0.6 and 8. A NaN position becomes 0 and is not treated as absent:
    // playback had reached 500 by 9500, so 0 is a real reset.
    VideoGlue::solo_merge(r, Json{{"w", 0.2}, {"position_ms", NAN}}, 9500);
    EXPECT_EQ(json_number(r, "w"), 0.6);
    EXPECT_EQ(json_number(r, "position_ms"), 0.0);
}

TEST(VideoGlueRules, JellyfinDownloadLinksBecomeHlsTranscodes) {
    const std::string fixed =
        "&VideoCodec=h264&AudioCodec=aac&VideoBitrate=6000000&AudioBitrate=192000&MaxWidth=1280"
        "&TranscodingProtocol=hls&BreakOnNonKeyFrames=False";
    // The path must be exactly /Items/ID/Download on http or https, with a key; otherwise the
    // result is empty. The key's name matches in either case and the last one wins, the ID goes
    // into the path and again into MediaSourceId, and other parameters are dropped.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://jf.lan:8096/Items/abc123/Download?api_key=K&x=1",
         "http://jf.lan:8096/Videos/abc123/master.m3u8?api_key=K&MediaSourceId=abc123" + fixed},
        {"https://jf.example/Items/I/Download?x=1&&API_KEY=first&api_key=last",
         "https://jf.example/Videos/I/master.m3u8?api_key=last&MediaSourceId=I" + fixed},
        {"http://jf.lan/Items/abc/Download?x=1", ""},
        {"http://jf.lan/Items/abc/Download", ""},
        {"http://jf.lan/Items/abc/Download/?api_key=K", ""},
        {"http://jf.lan/Items//Download?api_key=K", ""},
        {"ftp://jf.lan/Items/abc/Download?api_key=K", ""},
        {"http://jf.lan/x/Items/abc/Download?api_key=K", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoGlue::jellyfin_hls_rewrite(c.in), c.out) << c.in;
}

TEST(VideoGlueRules, OnlyWebLinksAndChosenFilesPlay) {
    for (const char* ok : {"http://127.0.0.1:8080/a.m3u8", "HTTPS://media.example/v.mp4", "/home/me/clip.mp4",
                           "file:///home/me/clip.mp4"})
        EXPECT_TRUE(VideoGlue::url_playable(ok)) << ok;
    // A scheme alone is not enough: a web link needs a host and holds no blanks, a file link needs
    // a path, and a bare file name is refused where an absolute path is taken.
    for (const char* bad : {"", "javascript:alert(1)", "rtsp://cam/stream", "ftp://x/y", "http://",
                            "https:///x", "clip.mp4", "file://", "http://a b/c"})
        EXPECT_FALSE(VideoGlue::url_playable(bad)) << bad;
    // Well formed apart from its length of over 3000 characters, so it tests the length limit
    // alone.
    EXPECT_FALSE(VideoGlue::url_playable("https://a.example/" + std::string(3000, 'x')));
}

TEST_F(VideoGlueTest, ASoloUrlShowsTheScreenInFrontOfTheViewerAndPlays) {
    // With the head unturned, the screen belongs at (2, 1.6 - 0.15, 1 - 1.75) = (2, 1.45, -0.75)
    // in world coordinates, whatever the home's own turn.
    head = Transform(Basis(), Vec3(2, 1.6f, 1));  // looking along -z
    glue->on_room_video_changed(true, "  http://127.0.0.1:9/clip.m3u8 ");
    EXPECT_EQ(status.text(), "screen set — http:// plays on headsets only, web guests can't load it");
    ASSERT_TRUE(glue->screen());
    EXPECT_TRUE(menu.enabled);
    EXPECT_EQ(menu.url, "http://127.0.0.1:9/clip.m3u8");
    const Json& solo = glue->solo_record();
    EXPECT_TRUE(json_bool(solo, "playing"));
    // 1.75 m ahead, 0.15 m below the eyes, facing the viewer.
    const Vec3 world = glue->screen()->global_position();
    EXPECT_NEAR(world.x, 2.0f, 1e-4);
    EXPECT_NEAR(world.y, 1.45f, 1e-4);
    EXPECT_NEAR(world.z, 1.0f - 1.75f, 1e-4);
    const Vec3 facing = glue->screen()->global_transform().basis.z();
    EXPECT_NEAR(facing.z, 1.0f, 1e-4);
    EXPECT_EQ(glue->screen()->status_text(), VideoScreen::TEXT_NO_PLAYER);
    EXPECT_TRUE(glue->screen()->can_drive);

    // No player exists here, so the position comes from the record and the clock alone: 4000 ms
    // later it stands at 4000.
    now += 4000;
    EXPECT_NEAR(glue->video_position_now_ms(), 4000, 1e-6);
    // Turning the video off hides the screen but keeps the object, which is why it can still be
    // asked.
    glue->on_room_video_changed(false, "");
    EXPECT_FALSE(glue->screen()->visible());
    EXPECT_FALSE(menu.enabled);
}

TEST_F(VideoGlueTest, RefusedUrlsSayWhyAndChangeNothing) {
    struct Case {
        std::string url, status;
    } cases[] = {
        {"http://a.lan/v.m3u8http://a.lan/v.m3u8",
         "that URL looks pasted twice — clear the field (×) and paste once"},
        {"javascript:alert(1)", "that isn't a video link — use an http(s) URL or a file on this device"},
    };
    // Switched on before the loop so that the refusals are checked with the rewrite active too;
    // the last URL depends on it.
    settings.jellyfin_hls = true;
    for (const Case& c : cases) {
        // Cleared, so a message left by the row before cannot pass for this one's.
        status.set("");
        glue->on_room_video_changed(true, c.url);
        EXPECT_EQ(status.text(), c.status) << c.url;
        EXPECT_FALSE(glue->screen()) << c.url;
        EXPECT_TRUE(glue->solo_record().empty()) << c.url;
    }
    glue->on_room_video_changed(true, "https://jf.example/Items/I/Download?api_key=K");
    EXPECT_EQ(status.text(), "screen set — Jellyfin link converted for headset playback");
    EXPECT_EQ(json_string(glue->solo_record(), "url").rfind("https://jf.example/Videos/I/master.m3u8?", 0),
              0u);
}

TEST_F(VideoGlueTest, LivePlacementsOutsideARoomAreIgnored) {
    glue->on_room_video_changed(true, "https://a.example/v.mp4");
    ASSERT_TRUE(glue->screen());
    const Vec3 before = glue->screen()->position();
    // The message names a place away from the screen's own, so an unchanged position shows that it
    // was dropped.
    glue->on_video_message("someone", "VIDEOv1:{\"p\":[5,5,5],\"y\":0,\"w\":2}");
    EXPECT_EQ(glue->screen()->position(), before);
}
