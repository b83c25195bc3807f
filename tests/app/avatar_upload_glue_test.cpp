// The shell's upload glue without a server: what an approval, a finished upload and the lists do
// to the status line, the menu, the settings and the avatar selection, and a pick with nobody
// signed in.
#include <gtest/gtest.h>

#include "app/avatar_upload_glue.h"
#include "app/menu_port.h"
#include "app/status_line.h"
#include "persistence/app_settings.h"
#include "platform/net/http_client.h"
#include "tests/support/server_process.h"

namespace vq {
namespace {

// Records what the glue sends to the menu. Lists are kept per call, so one delivery of two avatars
// differs from two deliveries of one.
struct UploadsMenu : MenuPort {
    std::vector<std::vector<AvatarUpload>> mine, community;
    std::vector<std::string> prompts, dialogs;
    void set_my_avatars(const std::vector<AvatarUpload>& e) override { mine.push_back(e); }
    void set_community_avatars(const std::vector<AvatarUpload>& e) override { community.push_back(e); }
    void show_signup_prompt(const std::string& text) override { prompts.push_back(text); }
    void show_upload_dialog(const std::string& path) override { dialogs.push_back(path); }
};

// Declaration order is lifetime order: folder exists before settings loads from it, and glue,
// declared last, is destroyed before the objects it was built with.
struct GlueFixture : ::testing::Test {
    testing::TempFolder folder{"upload-glue"};
    Scheduler scheduler;
    HttpClient http;
    StatusLine status;
    AppSettings settings = AppSettings::load_or_create_at(folder.path + "/settings.json");
    UploadsMenu menu;
    std::vector<std::string> selected;
    std::unique_ptr<AvatarUploadGlue> glue;

    // select_avatar has to be set before the context is moved into the glue. The lambda captures
    // the fixture, so the URLs that the glue selects end up in selected.
    void SetUp() override {
        AvatarUploadGlue::Context c{scheduler, http, nullptr, status, settings, menu};
        c.select_avatar = [this](const std::string& url) { selected.push_back(url); };
        glue = std::make_unique<AvatarUploadGlue>(std::move(c));
    }
};

// An approval needs a URL to have an effect: without one nothing is said or selected, even with
// the last argument true. With a URL that argument decides the wording and whether the avatar is
// selected.
TEST_F(GlueFixture, ApprovalsSayWhereTheAvatarIsAndSwitchWhenAsked) {
    glue->on_avatar_approved("d1", "", "Nobody", true);
    EXPECT_EQ(status.text(), "");
    EXPECT_TRUE(selected.empty());

    // Emitting the signal, instead of calling the handler as above, also checks that the glue
    // connected itself to its uploads.
    glue->uploads().avatar_approved.emit("d2", "http://cdn/a.vrm", "Robo", true);
    EXPECT_EQ(status.text(), "avatar \"Robo\" approved — switching to it");
    EXPECT_EQ(selected, (std::vector<std::string>{"http://cdn/a.vrm"}));
    EXPECT_EQ(settings.avatar_display_name("http://cdn/a.vrm"), "Robo");

    glue->on_avatar_approved("d3", "http://cdn/b.vrm", "Quiet", false);
    EXPECT_EQ(status.text(), "avatar \"Quiet\" approved — it's in Avatars > Mine");
    // Still only the entry for Robo, since Quiet came without the request to switch.
    EXPECT_EQ(selected.size(), 1u);
}

TEST_F(GlueFixture, FinishedUploadsOnTheStatusLine) {
    struct Case {
        bool ok;
        const char* status;
        const char* detail;
        const char* shown;
    };
    // A failure shows its detail, while a success is worded by its status.
    const Case cases[] = {
        {false, "error", "file changed while reading it", "upload failed: file changed while reading it"},
        {true, "approved", "", "avatar ready — those bytes were already vetted"},
        {true, "pending", "", "upload received — being checked (you can keep playing)"},
    };
    for (const Case& c : cases) {
        glue->uploads().upload_finished.emit(c.ok, c.status, c.detail);
        EXPECT_EQ(status.text(), c.shown);
    }
    // Progress text passes through unchanged and replaces the message of the last row.
    glue->uploads().upload_status.emit("checking a.vrm...");
    EXPECT_EQ(status.text(), "checking a.vrm...");
}

TEST_F(GlueFixture, ListsReachTheMenuAndTheirNamesAreKept) {
    AvatarUpload wearable{"s1", "Knight", "approved", "http://cdn/k.vrm", true, true, ""};
    AvatarUpload reviewing{"s2", "Draft", "pending", "", true, false, ""};
    glue->uploads().mine_ready.emit(std::vector<AvatarUpload>{wearable, reviewing});
    ASSERT_EQ(menu.mine.size(), 1u);
    // The pending entry has no URL, yet the menu still gets it.
    EXPECT_EQ(menu.mine[0].size(), 2u);
    // Names are stored under the avatar's URL, so one can be looked up later from the URL alone.
    EXPECT_EQ(settings.avatar_display_name("http://cdn/k.vrm"), "Knight");
    AvatarUpload shared{"s3", "Dragon", "approved", "http://cdn/d.vrm", true, true, ""};
    glue->uploads().community_ready.emit(std::vector<AvatarUpload>{shared});
    ASSERT_EQ(menu.community.size(), 1u);
    EXPECT_EQ(settings.avatar_display_name("http://cdn/d.vrm"), "Dragon");
}

TEST_F(GlueFixture, PickingWithNobodySignedInAsksToSignIn) {
    // pick_async returns a task, so the scheduler has to run it before the menu can be checked.
    scheduler.run_until_complete(glue->pick_async());
    EXPECT_EQ(menu.prompts, (std::vector<std::string>{"Sign in to import avatars"}));
    EXPECT_TRUE(menu.dialogs.empty());
}

}  // namespace
}  // namespace vq
