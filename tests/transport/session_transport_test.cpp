#include "transport/session_transport.h"

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "transport/channel_framing.h"

namespace vq {
namespace {

// The bare interface: every operation has its neutral behaviour.
class BareTransport : public SessionTransport {
public:
    using SessionTransport::_receive_framed;
};

TEST(SessionTransport, InterfaceDefaultsLogAndReturnNeutralValues) {
    BareTransport t;
    LogCapture cap;
    EXPECT_EQ(t.join(Json{{"type", "livekit"}}), Error::UNAVAILABLE);
    t.leave();
    t.start_publishing();
    t.send_pose("x");
    t.send_data(Channel::BULK, "x");
    t.set_mic_enabled(true);
    EXPECT_EQ(t.attach_peer_audio("p", nullptr), Error::UNAVAILABLE);
    t.set_peer_volume("p", 1.0f);
    for (const char* op : {"join", "leave", "start_publishing", "send_pose", "send_data", "set_mic_enabled",
                           "attach_peer_audio", "set_peer_volume"})
        EXPECT_TRUE(cap.contains(std::string("SessionTransport.") + op + "() not implemented")) << op;

    cap.clear();
    t.detach_peer_audio("p");
    t.add_expected_peer("p", Json::object());
    t.remove_peer("p");
    t.handle_signaling("p", Json::object());
    EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
    EXPECT_FALSE(t.is_publishing());
    EXPECT_FALSE(t.is_mic_enabled());
    EXPECT_EQ(t.get_peer_audio_level("p"), 0.0f);
    EXPECT_EQ(t.get_local_audio_level(), 0.0f);
    EXPECT_TRUE(t.get_connected_peers().empty());
    EXPECT_EQ(cap.text(), "");
}

TEST(SessionTransport, EnumerationValuesAreTheWireAndStatusNumbers) {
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
    EXPECT_EQ(frame_packet(Channel::POSE, std::string("\x40\x00", 2)), std::string("\x00\x40\x00", 3));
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
