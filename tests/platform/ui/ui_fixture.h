// Headless canvases for the UI tests: the render tests' offscreen display, a canvas on it, and
// helpers that click, look for ink and compare regions.
#pragma once

#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {

class UiTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        canvas = UiCanvas::create(renderer(), 760, 720);
        ASSERT_TRUE(canvas);
    }
    void TearDown() override { canvas.reset(); }

    Image draw() {
        canvas->redraw_if_dirty();
        return canvas->read_pixels();
    }
    static Vec2 centre(const Widget& c) { return c.rect().pos + c.rect().size * 0.5f; }
    void click(Vec2 p) {
        canvas->pointer_move(p);
        canvas->pointer_button(true);
        canvas->pointer_button(false);
        canvas->redraw_if_dirty();
    }
    void click(const Widget& c) { click(centre(c)); }
    // Pixels of the rectangle that anything was drawn on (non-transparent).
    static int ink(const Image& img, const UiRect& r) {
        int n = 0;
        for (int y = int(r.pos.y); y < int(r.pos.y + r.size.y); ++y)
            for (int x = int(r.pos.x); x < int(r.pos.x + r.size.x); ++x)
                if (img.pixel(x, y).w > 0) ++n;
        return n;
    }
    // Sum of colour differences over a rectangle of two images.
    static long difference(const Image& a, const Image& b, const UiRect& r) {
        long d = 0;
        for (int y = int(r.pos.y); y < int(r.pos.y + r.size.y); ++y)
            for (int x = int(r.pos.x); x < int(r.pos.x + r.size.x); ++x) {
                glm::ivec4 p(a.pixel(x, y)), q(b.pixel(x, y));
                d += std::abs(p.x - q.x) + std::abs(p.y - q.y) + std::abs(p.z - q.z) + std::abs(p.w - q.w);
            }
        return d;
    }

    std::unique_ptr<UiCanvas> canvas;
};

}  // namespace vq
