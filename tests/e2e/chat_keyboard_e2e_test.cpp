// Two flat clients in one room on a real server: one opens the chat keyboard with Enter, types on
// it with the mouse and on the physical keys, and presses Done; the other sees the message in a
// bubble over the sender's name tag until the bubble time runs out.
#include <gtest/gtest.h>

#include "app/chat_entry.h"
#include "app/remote_avatars.h"
#include "control/session_controller.h"
#include "platform/core/log.h"
#include "platform/render/display.h"
#include "platform/render/renderer.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "tests/e2e/scene_harness.h"
#include "world_ui/chat_bubble.h"
#include "world_ui/virtual_keyboard.h"
#include "world_ui/xr_ui_panel.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr int VIEW_W = 800, VIEW_H = 600;

struct ChatKeyboardE2E : ServerTest {
    std::unique_ptr<Display> display;

    void SetUp() override {
        display = Display::open_offscreen(VIEW_W, VIEW_H);
        ASSERT_NE(display, nullptr);
        ServerTest::SetUp();
    }
    void TearDown() override {
        harness.reset();
        display.reset();
    }
    std::vector<std::string> args(const std::string& identity) {
        return room_args(server, identity, "chat-kb-room", {"--flat"});
    }
    void input(SceneUnderTest& s, InputEvent e) {
        s.scene->handle_input(e);
        harness->step();
    }
    // A mouse click on the key where the keyboard layer shows it on the window.
    void click_key(SceneUnderTest& s, const std::string& name) {
        ChatEntry& chat = *s.scene->chat_entry();
        Button* key = chat.keyboard()->key(name);
        ASSERT_NE(key, nullptr) << name;
        harness->click(s, chat.window_px(key->rect().pos + key->rect().size * 0.5f));
    }
    // Near-white pixels of a view of the scene from `eye`.
    int white_pixels(SceneUnderTest& s, const Transform& eye) {
        Camera3D camera("Eye");
        camera.set_transform(eye);
        display->renderer().render(s.scene->root(), &camera, display->view_target());
        Image img = display->view_target().read_pixels();
        int n = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                auto p = img.pixel(x, y);
                n += p.x > 235 && p.y > 235 && p.z > 235;
            }
        return n;
    }
};

}  // namespace

TEST_F(ChatKeyboardE2E, TypedOnTheKeyboardAMessageShowsOverTheSendersTagAndFades) {
    LogCapture log;
    SceneUnderTest& alice = harness->add("alice", args("alice"), &display->renderer());
    alice.scene->set_viewport(VIEW_W, VIEW_H);
    ASSERT_TRUE(harness->run_until([&] { return alice.in_session(); }))
        << ::testing::PrintToString(alice.statuses);
    SceneUnderTest& bob = harness->add("bob", args("bob"), &display->renderer());
    const PeerAvatar* seen = nullptr;
    std::string alice_id;
    ASSERT_TRUE(harness->run_until([&] {
        alice_id = alice.scene->identity();
        seen = bob.in_session() ? bob.scene->avatars()->get(alice_id) : nullptr;
        return seen && seen->tag_panel && alice.scene->avatars()->get(bob.scene->identity());
    })) << log.text();

    // Enter opens the chat keyboard over the window, its hidden field focused.
    InputEvent enter;
    enter.type = InputEvent::Type::KEY_DOWN;
    enter.key_name = "Return";
    input(alice, enter);
    ChatEntry& chat = *alice.scene->chat_entry();
    ASSERT_TRUE(chat.visible());
    EXPECT_TRUE(log.contains("[varquel] chat entry summoned (kb built=false)"));
    EXPECT_TRUE(log.contains("[varquel] chat kb build (host=flat-canvas)"));
    EXPECT_TRUE(log.contains(VirtualKeyboard::OPEN_LOG));
    ASSERT_NE(chat.panel(), nullptr);
    EXPECT_EQ(chat.panel()->canvas()->width(), VIEW_W);
    EXPECT_TRUE(chat.field()->has_focus());

    // Typed with the mouse on the keys, and on the physical keys.
    for (const char* k : {"Shift", "h", "i", "Space", "b", "o", "b"}) click_key(alice, k);
    InputEvent text;
    text.type = InputEvent::Type::TEXT;
    text.text = "!";
    input(alice, text);
    harness->step();
    EXPECT_EQ(chat.field()->text(), "Hi bob!");
    EXPECT_EQ(chat.keyboard()->preview_text(), "Hi bob!|");
    click_key(alice, "Done");
    EXPECT_FALSE(chat.visible());
    EXPECT_FALSE(chat.panel()->visible());
    EXPECT_EQ(chat.field()->text(), "") << "emptied for the next entry";
    EXPECT_TRUE(alice.saw("chat sent: \"Hi bob!\"")) << ::testing::PrintToString(alice.statuses);

    // Bob sees it over Alice's name tag.
    ASSERT_TRUE(harness->run_until([&] {
        seen = bob.scene->avatars()->get(alice_id);
        return seen && seen->bubble && seen->bubble->showing();
    })) << log.text();
    ChatBubble& bubble = *seen->bubble;
    harness->step();  // the frame after the message draws the bubble
    EXPECT_EQ(bubble.text(), "Hi bob!");
    EXPECT_EQ(bubble.parent(), static_cast<Node3D*>(seen->tag_panel));
    // Seen from a metre before the bubble, toward Bob's eyes, its white pill shows.
    const Vec3 at = bubble.global_position();
    Vec3 toward = bob.scene->flat_camera()->global_position() - at;
    toward.y = 0.0f;
    const Vec3 from = at + glm::normalize(toward);
    const Transform eye(Basis::looking_at(at - from), from);
    const int shown = white_pixels(bob, eye);
    EXPECT_GT(shown, 1000) << "the pill around \"Hi bob!\"";

    // The bubble time runs on Bob's clock: whole at first, fading over the last 0.4 s, then gone.
    const double left = bubble.time_left();
    EXPECT_GT(left, 4.0);
    bob.scene->frame(left - 1.0);
    EXPECT_TRUE(bubble.showing());
    EXPECT_FLOAT_EQ(bubble.opacity(), 1.0f);
    bob.scene->frame(0.8);
    EXPECT_TRUE(bubble.showing());
    EXPECT_NEAR(bubble.opacity(), 0.5f, 0.02f);
    bob.scene->frame(0.3);
    EXPECT_FALSE(bubble.showing());
    // What stays white is the name tag's own text, which faces the eye as it faces Bob.
    const int gone = white_pixels(bob, eye);
    EXPECT_LT(gone, shown / 2);
    bubble.hide();
    EXPECT_EQ(white_pixels(bob, eye), gone) << "nothing of the bubble is drawn";
    bubble.show();

    // Enter again with nothing typed abandons the entry: nothing is sent.
    const size_t statuses = alice.statuses.size();
    input(alice, enter);
    ASSERT_TRUE(chat.visible());
    EXPECT_EQ(log.text().find("[varquel] chat kb build", log.text().find("chat kb build") + 1),
              std::string::npos)
        << "built once";
    input(alice, enter);
    EXPECT_FALSE(chat.visible());
    for (size_t i = statuses; i < alice.statuses.size(); ++i)
        EXPECT_EQ(alice.statuses[i].rfind("chat sent", 0), std::string::npos) << alice.statuses[i];
}
