// The fixture first: it reads colours as r, g, b, a.
#include "tests/platform/render/render_fixture.h"

#include "platform/ui/ui_canvas.h"
#include "world_ui/chat_bubble.h"

namespace vq {
namespace {

class ChatBubbleTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        bubble = root.add_child(std::make_unique<ChatBubble>());
        ASSERT_TRUE(bubble->setup(renderer()));
    }
    ChatBubble* bubble = nullptr;
};

TEST_F(ChatBubbleTest, HugsShortTextAndWrapsLongText) {
    bubble->show_message("hi", 5.0);
    bubble->update(0);
    EXPECT_FALSE(bubble->wrapped());
    EXPECT_EQ(bubble->box_size_px(), ChatBubble::MIN_BOX_PX) << "a short word gets the smallest pill";
    Image img = bubble->canvas()->read_pixels();
    // White inside the pill, dark text at its middle, nothing outside.
    Vec2 mid = bubble->box_pos_px() + bubble->box_size_px() * 0.5f;
    auto at = [&](Vec2 p) { return img.pixel(int(p.x), int(p.y)); };
    EXPECT_EQ(at(mid + Vec2(-50, 0)), glm::u8vec4(255, 255, 255, 255));
    int dark = 0;
    for (int dx = -20; dx <= 20; ++dx)
        for (int dy = -10; dy <= 10; ++dy)
            if (at(mid + Vec2(dx, dy)).x < 100) ++dark;
    EXPECT_GT(dark, 10) << "the text is drawn";
    EXPECT_EQ(at(Vec2(5, 5)).w, 0);
    // The tail hangs below the pill, to the left of the middle.
    EXPECT_EQ(at(Vec2(240 - 40, 340 - 30)).w, 255);
    EXPECT_EQ(at(Vec2(240 + 40, 340 - 30)).w, 0);

    bubble->show_message("a sentence that is much too long to fit on one line of the bubble", 5.0);
    bubble->update(0);
    EXPECT_TRUE(bubble->wrapped());
    EXPECT_FLOAT_EQ(bubble->box_size_px().x, ChatBubble::TEXT_W_PX + 2 * ChatBubble::MARGIN_PX.x);
    EXPECT_GT(bubble->box_size_px().y, ChatBubble::MIN_BOX_PX.y) << "more lines, a taller pill";
    // It grows upward: the bottom stays on the tail.
    EXPECT_FLOAT_EQ(bubble->box_pos_px().y + bubble->box_size_px().y, 340.0f - ChatBubble::TAIL_H_PX);
}

TEST_F(ChatBubbleTest, FadesOverItsLastPartAndHides) {
    bubble->show_message("bye", 0.6);
    EXPECT_TRUE(bubble->showing());
    bubble->update(0.1f);
    EXPECT_FLOAT_EQ(bubble->opacity(), 1.0f);
    bubble->update(0.3f);  // 0.2 s left
    EXPECT_NEAR(bubble->opacity(), 0.5f, 1e-4f);
    bubble->update(0.25f);
    EXPECT_FALSE(bubble->showing());

    bubble->show_message("quick", 0.1);
    EXPECT_DOUBLE_EQ(bubble->time_left(), 0.5) << "at least half a second";
    // A new message restarts the time and replaces the text.
    bubble->update(0.4f);
    bubble->show_message("again", 2.0);
    EXPECT_EQ(bubble->text(), "again");
    EXPECT_DOUBLE_EQ(bubble->time_left(), 2.0);
}

}  // namespace
}  // namespace vq
