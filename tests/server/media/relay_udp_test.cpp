// The relay's UDP path, spoken raw: the session offered at join, sealed datagrams both ways, and
// forged, replayed and misplaced datagrams dropped and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/base64.h"
#include "server/media/media_relay.h"
#include "tests/server/media/relay_peer.h"

using namespace vq;
using namespace vq::server;
using namespace vq::test;

namespace {

// One client's datagram socket and keys, from the relay's `joined` answer.
struct UdpPeer {
    int fd = -1;
    uint32_t session = 0;
    media_wire::KeyPair keys = media_wire::generate_key_pair();
    // Each direction has its own key: one cipher seals what goes out, the other opens what comes
    // in.
    media_wire::DatagramCipher to_relay, from_relay;
    // Goes up with every sealed datagram, so no number is used twice under one key. The relay can
    // then recognise a repeated number as a replay.
    uint64_t seq = 1;

    ~UdpPeer() {
        if (fd >= 0) ::close(fd);
    }
    // The public half alone goes out in the join message; the private half stays in `keys`.
    Json join_field() const { return {{"key", base64_encode(keys.public_key)}}; }
    bool begin(const Json& offer) {
        auto relay_key = base64_decode(offer.value("key", ""));
        media_wire::SessionKeys k;
        // Returns before a socket is opened, so `fd` stays -1 and the destructor has nothing to
        // close.
        if (!relay_key || !media_wire::derive_session_keys(keys, *relay_key, true, k)) return false;
        to_relay.set_key(k.to_relay);
        from_relay.set_key(k.to_client);
        session = offer.value("session", 0u);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(offer.value("port", uint16_t{0}));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting a datagram socket sends nothing. It fixes the destination and limits what is
        // received to that address, so send and recv need no address of their own.
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Builds a complete datagram: room for the frame plus DATAGRAM_OVERHEAD, sealed under a header
    // of direction, session and sequence number. A `with_session` of 0 means this peer's own
    // session; any other value is put in the header instead, which is how the test aims at a
    // session that does not exist.
    std::string seal(std::string_view frame, uint32_t with_session = 0) {
        std::string d(frame.size() + media_wire::DATAGRAM_OVERHEAD, '\0');
        to_relay.seal({media_wire::DATAGRAM_TO_RELAY, with_session ? with_session : session, seq++}, frame,
                      d.data());
        return d;
    }
    void send_raw(const std::string& d) { ::send(fd, d.data(), d.size(), 0); }
    // The second byte tells the relay whether this client hears its datagrams. Until it is 1,
    // lossy data keeps coming over the WebSocket.
    void keepalive(bool receiving) {
        char f[2] = {static_cast<char>(media_wire::FRAME_KEEPALIVE), static_cast<char>(receiving ? 1 : 0)};
        send_raw(seal(std::string_view(f, 2)));
    }
    // The frames of every datagram that arrived and opened.
    std::vector<std::string> frames;
    // Empties the socket without blocking and skips whatever does not open. A batch is split so
    // that count() sees single frames, and each frame is copied because `plain` is overwritten by
    // the next datagram.
    void read() {
        char buf[4096], plain[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            long len = from_relay.open(std::string_view(buf, static_cast<size_t>(n)), plain);
            if (len < 0) continue;
            std::string_view f(plain, static_cast<size_t>(len));
            if (!f.empty() && static_cast<uint8_t>(f[0]) == media_wire::FRAME_BATCH) {
                std::vector<std::string_view> parts;
                if (media_wire::split_batch(f, parts))
                    for (auto p : parts) frames.emplace_back(p);
            } else {
                frames.emplace_back(f);
            }
        }
    }
    size_t count(uint8_t kind) const {
        size_t n = 0;
        for (const auto& f : frames) n += !f.empty() && static_cast<uint8_t>(f[0]) == kind;
        return n;
    }
};

class RelayUdp : public ::testing::Test {
protected:
    void SetUp() override {
        MediaRelayOptions o;
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        o.threads = 2;
        ASSERT_EQ(relay.start(o), Error::OK);
    }
    // With a null `udp` the join message has no such field, which stands for a client that knows
    // nothing of datagrams.
    void join(Peer& p, const std::string& identity, UdpPeer* udp) {
        p.ws.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/rtc");
        Json j = {{"type", "join"}, {"token", make_token(identity, "lobby")}};
        if (udp) j["udp"] = udp->join_field();
        p.ws.send_text(j.dump());
        ASSERT_TRUE(pump({&p}, [&] { return p.find("joined") || p.closed; })) << identity;
        ASSERT_TRUE(p.find("joined")) << p.close_reason;
    }
    // The pump polls WebSockets alone, so the datagram socket is read inside the condition, before
    // `done` looks at the result.
    bool wait(std::vector<Peer*> peers, UdpPeer& u, std::function<bool()> done) {
        return pump(peers, [&] {
            u.read();
            return done();
        });
    }
    MediaRelay relay;
};

}  // namespace

TEST_F(RelayUdp, SealedDatagramsBothWaysAndForgeriesAndReplaysDroppedAndCounted) {
    Peer alice, bob;
    UdpPeer au;
    join(alice, "alice", &au);
    join(bob, "bob", nullptr);
    // A client that does not ask is offered nothing and keeps the WebSocket alone.
    EXPECT_FALSE(bob.find("joined")->contains("udp"));
    const Json& offer = (*alice.find("joined"))["udp"];
    ASSERT_TRUE(au.begin(offer)) << offer.dump();

    au.keepalive(false);
    // The relay's answer shows that it has learnt where to reach alice's socket and that the keys
    // agree in both directions.
    ASSERT_TRUE(wait({&alice, &bob}, au, [&] { return au.count(media_wire::FRAME_KEEPALIVE) == 1; }));

    // The payload begins with a zero byte, hence the explicit length of 5; it must survive as
    // binary data. The datagram is kept so that the very same bytes can be sent again.
    std::string pose = au.seal(media_wire::encode_data_out({false, "", {}, std::string("\x00pose", 5)}));
    au.send_raw(pose);
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return bob.data().size() == 1; }));
    EXPECT_EQ(bob.data()[0].sender, "alice");
    EXPECT_FALSE(bob.data()[0].reliable);

    au.send_raw(pose);  // replayed
    std::string tampered = au.seal(media_wire::encode_data_out({false, "", {}, "x"}));
    // One flipped bit is enough to fail authentication. The datagram was sealed with a fresh
    // sequence number, so it counts as forged and not as replayed.
    tampered[20] ^= 1;
    au.send_raw(tampered);
    au.send_raw(
        au.seal(media_wire::encode_data_out({false, "", {}, "y"}), au.session ^ 1));  // no such session
    au.send_raw("short");
    // Authentic but reliable: datagrams may be lost, so reliable data has no place in them.
    au.send_raw(au.seal(media_wire::encode_data_out({true, "", {}, "z"})));
    // Three forged are the altered one, the unknown session and the one too short to open. Three
    // accepted are the keepalive, the pose and the reliable frame, which opens correctly but is
    // then not delivered. The repeated pose is the one replay.
    ASSERT_TRUE(pump({&alice, &bob},
                     [&] {
                         MediaRelayStats s = relay.stats();
                         return s.datagrams_replayed == 1 && s.datagrams_forged == 3 && s.datagrams_in == 3;
                     }))
        << relay.stats().datagrams_forged << " " << relay.stats().datagrams_replayed;
    pump(
        {&alice, &bob}, [] { return false; }, 0.1);
    // Still just the first pose, so neither the replay nor any of the later datagrams got through
    // to bob.
    EXPECT_EQ(bob.data().size(), 1u);
    EXPECT_EQ(alice.closed, 0);  // bad datagrams close nothing

    // Once alice says she hears datagrams, her lossy frames come that way and reliable ones stay.
    au.keepalive(true);
    ASSERT_TRUE(wait({&alice, &bob}, au, [&] { return au.count(media_wire::FRAME_KEEPALIVE) == 2; }));
    bob.send_data(std::string("\x00bob pose", 9), false);
    bob.send_data("chat", true);
    // Both routes are awaited: one data frame among the datagrams and at least one on the
    // WebSocket.
    ASSERT_TRUE(wait({&alice, &bob}, au,
                     [&] { return au.count(media_wire::FRAME_DATA) == 1 && !alice.data().empty(); }));
    media_wire::DataIn d;
    // Skips the keepalive answers, which do not decode as data, and leaves the first data frame in
    // `d`.
    for (const auto& f : au.frames)
        if (media_wire::decode_data_in(f, d)) break;
    EXPECT_EQ(d.sender, "bob");
    EXPECT_EQ(d.payload, std::string("\x00bob pose", 9));
    // Exactly one, so the pose was not sent over the WebSocket as well.
    ASSERT_EQ(alice.data().size(), 1u);
    EXPECT_TRUE(alice.data()[0].reliable);

    // Gone with its participant: the session's datagrams are strangers now.
    alice.ws.close(1000, "bye");
    ASSERT_TRUE(pump({&alice, &bob}, [&] { return bob.count("participant_left") == 1; }));
    // Read just before sending, because the counter already holds the earlier forgeries.
    uint64_t forged = relay.stats().datagrams_forged;
    // Sealed with the right keys and a fresh number; it counts as forged purely because its
    // session has ended.
    au.keepalive(true);
    ASSERT_TRUE(pump({&bob}, [&] { return relay.stats().datagrams_forged == forged + 1; }));
}
