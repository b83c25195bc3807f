/*
 * Checks the order in which a signal calls its handlers and what happens when connections change,
 * even in the middle of an emission. A Connection owns its link: destroying it or calling
 * disconnect() stops the handler. It may also outlive the signal it came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/signal.h"

using namespace vq;

TEST(Signal, EmitsInConnectionOrderAndStopsAfterDisconnect) {
    Signal<const std::string&, int> event;
    std::vector<std::string> seen;
    Connection a =
        event.connect([&](const std::string& s, int n) { seen.push_back("a" + s + std::to_string(n)); });
    Connection b =
        event.connect([&](const std::string& s, int n) { seen.push_back("b" + s + std::to_string(n)); });
    event.emit("x", 1);
    a.disconnect();
    event.emit("y", 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"ax1", "bx1", "by2"}));
}

TEST(Signal, ScopedConnectionAndChangesDuringEmission) {
    Signal<> event;
    int count = 0;
    {
        // Going out of scope disconnects, so the emission after the block does not count.
        Connection scoped = event.connect([&] { ++count; });
        event.emit();
    }
    event.emit();
    EXPECT_EQ(count, 1);

    // A handler that disconnects a later one and connects a new one: the later one does not
    // run, the new one runs from the next emission on.
    Connection second, third;
    std::vector<int> order;
    Connection first = event.connect([&] {
        order.push_back(1);
        second.disconnect();
        // Without this check the second emission would connect the handler afresh. As it stands,
        // round one records 1, and round two records 1 and 3.
        if (!third.connected()) third = event.connect([&] { order.push_back(3); });
    });
    second = event.connect([&] { order.push_back(2); });
    event.emit();
    event.emit();
    EXPECT_EQ(order, (std::vector<int>{1, 1, 3}));
}

TEST(Signal, HandlerMayDisconnectItselfAndConnectionOutlivesSignal) {
    // Lives outside the block so that it is still there after the signal is destroyed.
    Connection keep;
    {
        Signal<int> event;
        int calls = 0;
        keep = event.connect([&](int) {
            ++calls;
            // Disconnects the handler that is running at that moment; the second emission must
            // then find nothing to call.
            keep.disconnect();
        });
        event.emit(1);
        event.emit(2);
        EXPECT_EQ(calls, 1);
        keep = event.connect([](int) {});
    }
    keep.disconnect();  // signal already gone: harmless
}
