#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/xr/openxr_interface.h"

using namespace vq;

// No OpenXR runtime is installed on the build machines: creation must fail fast and cleanly and
// leave an interface that the frame loop can still call.
TEST(OpenXRInterface, FailsCleanlyWithoutARuntime) {
    if (const char* json = std::getenv("XR_RUNTIME_JSON"); json && *json)
        GTEST_SKIP() << "a runtime is configured: " << json;
    OpenXRInterface xr;
    EXPECT_FALSE(xr.is_initialized());
    for (auto kind : {OpenXRGraphics::Kind::NONE, OpenXRGraphics::Kind::XLIB, OpenXRGraphics::Kind::EGL}) {
        OpenXRGraphics g;
        g.kind = kind;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(xr.initialize(g), Error::UNAVAILABLE);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_FALSE(xr.is_initialized());
        EXPECT_NE(xr.last_error().find("XR_ERROR_RUNTIME_"), std::string::npos) << xr.last_error();
        EXPECT_TRUE(xr.runtime_name().empty());
    }
    xr.process(0.016);
    EXPECT_TRUE(xr.eye_targets().empty());
    xr.submit_frame();
    EXPECT_FALSE(xr.head_tracked());
    EXPECT_FALSE(xr.controller(XRHand::LEFT).tracked);
    EXPECT_FALSE(xr.has_hand_tracker(XRHand::RIGHT));
    EXPECT_EQ(xr.supported_blend_modes(), std::vector<XRBlendMode>{XRBlendMode::OPAQUE});
    EXPECT_FALSE(xr.start_passthrough());
    xr.shutdown();
}
