// Helpers shared by the XR tests: a simulated headset from script text, and a vector check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/xr/simulated_headset.h"

namespace vq::xr_test {

inline SimulatedHeadset make(const std::string& text) {
    XRSimScript s;
    std::string msg;
    EXPECT_EQ(XRSimScript::parse(text, s, msg), Error::OK) << msg;
    return SimulatedHeadset(std::move(s));
}

inline void expect_vec(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

}  // namespace vq::xr_test
