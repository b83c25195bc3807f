/*
 * Checks the defaults a transport inherits and the framing that puts one channel byte ahead of
 * each payload. A minimal transport shows those defaults through return values and captured log
 * text. The same class then takes raw packets while two signal handlers write into one list, which
 * shows where each packet went or that it was dropped.
 */
#include "transport/session_transport.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "platform/core/log.h"
#include "tests/support/null_transport.h"
#include "transport/channel_framing.h"

namespace vq {
namespace {

static_assert(std::is_abstract_v<SessionTransport>, "every transport implements the required calls");

// A transport with only the required calls: the optional ones keep the interface's defaults.
class BareTransport : public NullTransport {
public:
    using SessionTransport::_receive_framed;
};

TEST(SessionTransport, OptionalCallsSayTheyAreUnsupportedAndReturnNeutralValues) {
    BareTransport t;
    LogCapture cap;
    t.start_publishing();
    EXPECT_TRUE(cap.contains("SessionTransport.start_publishing() not implemented"));
    EXPECT_FALSE(t.is_publishing());

    // The log is emptied here so the last check proves that the calls below stay silent, unlike
    // start_publishing().
    cap.clear();
    t.add_expected_peer("p", Json::object());
    t.remove_peer("p");
    t.handle_signaling("p", Json::object());
    t.update(0.1);
    EXPECT_EQ(t.get_peer_audio_level("p"), 0.0f);
    EXPECT_EQ(t.get_local_audio_level(), 0.0f);
    EXPECT_EQ(t.disconnect_cause(), "");
    EXPECT_EQ(cap.text(), "");
}

TEST(SessionTransport, EnumerationValuesAreTheWireAndStatusNumbers) {
    // A channel's number is also the first byte of its packets, so renumbering one would change
    // the wire format.
    EXPECT_EQ(static_cast<int>(Channel::POSE), 0);
    EXPECT_EQ(static_cast<int>(Channel::AUDIO), 1);
    EXPECT_EQ(static_cast<int>(Channel::EPHEMERAL), 2);
    EXPECT_EQ(static_cast<int>(Channel::BULK), 3);
    EXPECT_EQ(static_cast<int>(DisconnectReason::NETWORK_LOST), 4);
    EXPECT_EQ(static_cast<int>(DisconnectReason::ERROR), 5);
    EXPECT_EQ(static_cast<int>(TransportState::LEAVING), 3);
    EXPECT_EQ(BROADCAST, "");
}

TEST(ChannelFraming, SendingPutsTheChannelByteFirst) {
    // The explicit lengths keep the zero bytes; a std::string built from a bare literal stops at
    // the first NUL.
    EXPECT_EQ(frame_packet(Channel::POSE, std::string("\x40\x00", 2)), std::string("\x00\x40\x00", 3));
    // The expected literal is split because C is a hex digit: \x03C would be read as one escape.
    EXPECT_EQ(frame_packet(Channel::BULK, "CHATv1:hi"),
              "\x03"
              "CHATv1:hi");
    EXPECT_EQ(frame_packet(Channel::EPHEMERAL, ""), "\x02");
    EXPECT_TRUE(channel_is_reliable(Channel::BULK));
    EXPECT_FALSE(channel_is_reliable(Channel::EPHEMERAL));
    EXPECT_FALSE(channel_is_reliable(Channel::POSE));
}

TEST(ChannelFraming, ReceivingDispatchesByChannel) {
    BareTransport t;
    std::vector<std::string> got;
    auto c1 = t.pose_received.connect([&](const std::string& peer, const std::string& data) {
        got.push_back("pose " + peer + " [" + data + "]");
    });
    auto c2 = t.data_received.connect([&](const std::string& peer, int channel, const std::string& data) {
        got.push_back("data " + peer + " " + std::to_string(channel) + " [" + data + "]");
    });
    struct Case {
        std::string packet;
        std::string expected;  // "" = dropped
    };
    // A lone channel byte gives an empty payload, while a packet with no bytes is dropped. Channel
    // 7 still reaches data_received, and 0xff must arrive as 255, not as a negative number.
    const Case cases[] = {
        {"", ""},
        {std::string("\x00", 1), "pose bob []"},
        {std::string("\x00\x40\x01", 3), std::string("pose bob [\x40\x01]")},
        {"\x03"
         "CHATv1:hello",
         "data bob 3 [CHATv1:hello]"},
        {"\x02"
         "VIDEOv1:{}",
         "data bob 2 [VIDEOv1:{}]"},
        {"\x07"
         "x",
         "data bob 7 [x]"},
        {"\x01", "data bob 1 []"},
        {"\xff"
         "z",
         "data bob 255 [z]"},
    };
    for (const Case& c : cases) {
        got.clear();
        t._receive_framed("bob", c.packet);
        if (c.expected.empty())
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, std::vector<std::string>{c.expected});
    }
}

}  // namespace
}  // namespace vq
