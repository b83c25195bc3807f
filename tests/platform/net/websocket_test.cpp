// WebSocketClient against HttpServer's WebSocket side on loopback: echo, refusal, caps, closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/net/http_server.h"
#include "platform/net/websocket_client.h"

using namespace vq;

namespace {

// Client's slots fill this in while the test polls. closed_count is a counter and not a flag, so
// that a second closed signal shows up as 2.
struct Received {
    bool connected = false;
    // Payload and its binary flag, in the order received.
    std::vector<std::pair<std::string, bool>> messages;
    int closed_count = 0;
    int close_code = 0;
    std::string close_reason;
};

// The slots capture this, so a Client has to stay where it was built. conns is declared last and
// is therefore destroyed first, before the got and ws that the slots refer to.
struct Client {
    WebSocketClient ws;
    Received got;
    std::vector<Connection> conns;
    Client() {
        conns.push_back(ws.connected.connect([this] { got.connected = true; }));
        conns.push_back(ws.message_received.connect(
            [this](const std::string& d, bool b) { got.messages.emplace_back(d, b); }));
        conns.push_back(ws.closed.connect([this](int code, const std::string& reason) {
            ++got.closed_count;
            got.close_code = code;
            got.close_reason = reason;
        }));
    }
};

// Polls the given clients, then tests done, until it holds or the time is up. With an empty client
// list it only waits, which lets a test watch the server while its client reads nothing. A done
// that is constantly false turns it into a fixed stretch of polling.
bool pump_until(std::function<bool()> done, std::vector<WebSocketClient*> clients, double seconds = 5.0) {
    // Truncates to whole milliseconds: 0.05 seconds gives 50.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        for (auto* c : clients) c->poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // One last look without a poll, for a condition that the server side met during the final
    // sleep.
    return done();
}

// Each test calls start() first, then connects to url. The "/echo" acceptor either refuses or
// records the session and returns handlers that echo, close or flood depending on the message
// text.
class WsFixture : public ::testing::Test {
protected:
    // The three limits below overwrite whatever the caller put in o. The ASSERT leaves only this
    // function, and url stays empty if the server did not start.
    void start(HttpServer::Options o = {}) {
        server.set_ws_acceptor("/echo",
                               [this](const ServerRequest& req, std::shared_ptr<WsSession> s,
                                      ServerResponse& refusal) -> WsHandlers {
                                   // The status and body set here come back to the client inside
                                   // its close reason. The session is not added to sessions, and
                                   // the handlers returned are empty.
                                   if (req.param("deny") == "1") {
                                       refusal.status = 401;
                                       refusal.body = R"({"error":"go away"})";
                                       return {};
                                   }
                                   header_seen = req.header("x-hello");
                                   // The handler holds the session weakly, so it does not keep it
                                   // alive by itself. The strong reference is the one pushed into
                                   // sessions.
                                   std::weak_ptr<WsSession> weak = s;
                                   sessions.push_back(s);
                                   WsHandlers h;
                                   h.on_message = [weak](const std::string& data, bool binary) {
                                       auto s = weak.lock();
                                       if (!s) return;
                                       // Returns before the echo, so the client gets a close and
                                       // no message.
                                       if (data == "close-me") return s->close(4005, "asked");
                                       // rfind with position 0 is a prefix test. The flood is 2000
                                       // * 10000 = 20,000,000 bytes against a queue cap of
                                       // 200,000, and the loop does not stop when the cap is
                                       // passed.
                                       if (data.rfind("flood:", 0) == 0) {
                                           for (int i = 0; i < 2000; ++i)
                                               s->send_binary(std::string(10000, 'f'));
                                           return;
                                       }
                                       if (binary)
                                           s->send_binary(data);
                                       else
                                           s->send_text(data);
                                   };
                                   // The code is stored before the count goes up, so a test that
                                   // has waited for the count can then read the code that belongs
                                   // to that close.
                                   h.on_close = [this](int code, const std::string& reason) {
                                       server_close_code = code;
                                       ++server_closes;
                                   };
                                   return h;
                               });
        // Small enough for the tests to pass on purpose: the 5000-byte message breaks the first
        // limit and the flood breaks the second.
        o.max_ws_message_bytes = 1000;
        o.max_ws_queue_bytes = 200000;
        o.ws_send_buffer_bytes = 16384;
        ASSERT_EQ(server.start(o), Error::OK);
        url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/echo";
    }

    HttpServer server;
    std::string url;
    std::string header_seen;
    std::vector<std::shared_ptr<WsSession>> sessions;
    // Atomic because on_close writes them while the test thread is waiting on them. There is one
    // pair for all sessions, so the code is that of the latest close.
    std::atomic<int> server_close_code{0}, server_closes{0};
};

}  // namespace

TEST_F(WsFixture, EchoTextAndBinaryInOrderWithSendsQueuedBeforeOpen) {
    start();
    Client c;
    ASSERT_EQ(c.ws.connect(url, {{"X-Hello", "there"}}), Error::OK);
    // Nothing has polled yet, so the sends below must be accepted and kept in order before the
    // socket is open.
    EXPECT_EQ(c.ws.state(), WebSocketClient::State::CONNECTING);
    EXPECT_EQ(c.ws.send_text("first"), Error::OK);  // queued until the socket opens
    // The length is given because the first byte is zero; without it the string would be built
    // empty.
    std::string bin("\x00\x01\xff", 3);
    EXPECT_EQ(c.ws.send_binary(bin), Error::OK);
    for (int i = 0; i < 50; ++i) c.ws.send_text("m" + std::to_string(i));
    // 52 is "first", the binary message and the 50 numbered ones.
    ASSERT_TRUE(pump_until([&] { return c.got.messages.size() == 52; }, {&c.ws}));
    EXPECT_TRUE(c.got.connected);
    EXPECT_EQ(header_seen, "there");
    EXPECT_EQ(c.got.messages[0], std::make_pair(std::string("first"), false));
    EXPECT_EQ(c.got.messages[1], std::make_pair(bin, true));
    // Index 2 + i skips the first two messages, so "m0" is expected at index 2 and "m49" at 51.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(c.got.messages[2 + i].first, "m" + std::to_string(i));
    EXPECT_EQ(c.ws.state(), WebSocketClient::State::OPEN);
}

TEST_F(WsFixture, RefusalAndFailedConnectsRaiseClosedOnce) {
    start();
    Client refused;
    // connect() succeeds even though the server will refuse: only a malformed URL fails at once,
    // while a refusal arrives later through closed.
    ASSERT_EQ(refused.ws.connect(url + "?deny=1"), Error::OK);
    ASSERT_TRUE(pump_until([&] { return refused.got.closed_count > 0; }, {&refused.ws}));
    EXPECT_FALSE(refused.got.connected);
    // 1006 is the code WebSocket reserves for a connection that ended without a close frame, which
    // also fits one that never opened.
    EXPECT_EQ(refused.got.close_code, 1006);
    EXPECT_NE(refused.got.close_reason.find("401"), std::string::npos) << refused.got.close_reason;
    EXPECT_NE(refused.got.close_reason.find("go away"), std::string::npos);

    Client wrong_path;
    // No acceptor is set for this path, so the server answers 404.
    ASSERT_EQ(wrong_path.ws.connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/nope"), Error::OK);
    ASSERT_TRUE(pump_until([&] { return wrong_path.got.closed_count > 0; }, {&wrong_path.ws}));
    EXPECT_NE(wrong_path.got.close_reason.find("404"), std::string::npos);

    Client bad;
    // Wrong scheme here and an empty host below: both are turned down before any connection is
    // tried.
    EXPECT_EQ(bad.ws.connect("http://example.com/"), Error::INVALID_PARAMETER);
    EXPECT_EQ(bad.ws.connect("ws://:80/"), Error::INVALID_PARAMETER);
    // Another 50 ms of polling gives a second closed signal the chance to appear before the counts
    // are checked.
    pump_until([] { return false; }, {&refused.ws, &wrong_path.ws}, 0.05);
    EXPECT_EQ(refused.got.closed_count, 1);
    EXPECT_EQ(wrong_path.got.closed_count, 1);
}

TEST_F(WsFixture, ClosingHandshakeCarriesCodeBothWays) {
    start();
    Client a, b;
    ASSERT_EQ(a.ws.connect(url), Error::OK);
    ASSERT_EQ(b.ws.connect(url), Error::OK);
    ASSERT_TRUE(pump_until([&] { return a.got.connected && b.got.connected; }, {&a.ws, &b.ws}));
    a.ws.send_text("close-me");
    // Here the server starts the close, and its code and reason must reach the client unchanged.
    ASSERT_TRUE(pump_until([&] { return a.got.closed_count == 1; }, {&a.ws}));
    EXPECT_EQ(a.got.close_code, 4005) << a.got.close_reason;
    EXPECT_EQ(a.got.close_reason, "asked");
    EXPECT_EQ(a.ws.state(), WebSocketClient::State::CLOSED);
    // Sends are queued while connecting but refused once closed.
    EXPECT_EQ(a.ws.send_text("late"), Error::UNAVAILABLE);

    b.ws.close(1000, "bye");
    // The count must reach 2 because a's close was the first; stopping at 1 could read a's 4005 as
    // the server's code.
    ASSERT_TRUE(pump_until([&] { return b.got.closed_count == 1 && server_closes == 2; }, {&b.ws}));
    EXPECT_EQ(b.got.close_code, 1000) << b.got.close_reason;
    EXPECT_EQ(server_close_code, 1000);
}

TEST_F(WsFixture, OversizeMessageClosesOnlyThatSocket) {
    start();
    Client big, other;
    ASSERT_EQ(big.ws.connect(url), Error::OK);
    ASSERT_EQ(other.ws.connect(url), Error::OK);
    ASSERT_TRUE(pump_until([&] { return big.got.connected && other.got.connected; }, {&big.ws, &other.ws}));
    // Five times the 1000-byte message limit set in start().
    big.ws.send_binary(std::string(5000, 'x'));
    ASSERT_TRUE(
        pump_until([&] { return big.got.closed_count == 1 && server_closes == 1; }, {&big.ws, &other.ws}));
    // The server sends 1009 and drops the rest of the message; the client may see the close frame
    // or only the reset that follows it.
    EXPECT_TRUE(big.got.close_code == 1009 || big.got.close_code == 1006) << big.got.close_reason;
    EXPECT_EQ(server_close_code, 1009);
    // The neighbour must still get its echo after the server has dropped the big sender.
    other.ws.send_text("still here");
    ASSERT_TRUE(pump_until([&] { return other.got.messages.size() == 1; }, {&other.ws}));
    EXPECT_EQ(other.got.closed_count, 0);
}

TEST_F(WsFixture, ReaderThatStopsReadingLosesItsSocketNotTheServerMemory) {
    start();
    Client slow;
    // Set before connecting. With small buffers on both ends the system can absorb little of the
    // flood, so the rest piles up in the server's queue.
    slow.ws.set_receive_buffer_bytes(16384);
    ASSERT_EQ(slow.ws.connect(url), Error::OK);
    ASSERT_TRUE(pump_until([&] { return slow.got.connected; }, {&slow.ws}));
    slow.ws.send_text("flood:");
    // Poll only until the request is out, then stop reading: the 20 MB flood must hit the queue cap.
    pump_until([&] { return slow.ws.buffered_amount() == 0; }, {&slow.ws}, 1.0);
    // No client is polled here, so nothing drains the socket and the server has to give up by
    // itself.
    ASSERT_TRUE(pump_until([&] { return server_closes == 1; }, {}, 10.0));
    // 1008 is the WebSocket code for a policy violation.
    EXPECT_EQ(server_close_code, 1008);
    EXPECT_LE(sessions.back()->queued_bytes(), 200000u);
    // Polling resumes: the client reads what had already been sent and then learns of the close.
    ASSERT_TRUE(pump_until([&] { return slow.got.closed_count == 1; }, {&slow.ws}, 10.0));
    // Fewer than the 2000 messages sent, which shows that the flood was cut short.
    EXPECT_LT(slow.got.messages.size(), 2000u);
}

TEST_F(WsFixture, AbortDropsAtOnceAndServerSeesAbnormalClose) {
    start();
    Client c;
    ASSERT_EQ(c.ws.connect(url), Error::OK);
    ASSERT_TRUE(pump_until([&] { return c.got.connected; }, {&c.ws}));
    c.ws.abort();
    // The state changes inside abort() itself, with no poll in between.
    EXPECT_EQ(c.ws.state(), WebSocketClient::State::CLOSED);
    ASSERT_TRUE(pump_until([&] { return c.got.closed_count == 1 && server_closes == 1; }, {&c.ws}));
    EXPECT_EQ(c.got.close_code, 1006);
    // No close frame was sent, so the server reports 1006 as well.
    EXPECT_EQ(server_close_code, 1006);
    // The client can connect again after a close.
    ASSERT_EQ(c.ws.connect(url), Error::OK);
    ASSERT_TRUE(pump_until([&] { return c.ws.state() == WebSocketClient::State::OPEN; }, {&c.ws}));
}

// Does without the fixture because the server has to be destroyed in the middle of the test.
TEST(WebSocketClient, ServerThatStopsGivesOneAbnormalClose) {
    auto server = std::make_unique<HttpServer>();
    server->set_ws_acceptor("/", [](const ServerRequest&, std::shared_ptr<WsSession>, ServerResponse&) {
        WsHandlers h;
        h.on_message = [](const std::string&, bool) {};
        return h;
    });
    ASSERT_EQ(server->start({}), Error::OK);
    Client c;
    ASSERT_EQ(c.ws.connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/"), Error::OK);
    ASSERT_TRUE(pump_until([&] { return c.got.connected; }, {&c.ws}));
    // Destroys the server while the client's socket is still open.
    server.reset();
    ASSERT_TRUE(pump_until([&] { return c.got.closed_count == 1; }, {&c.ws}));
    pump_until([] { return false; }, {&c.ws}, 0.1);
    EXPECT_EQ(c.got.closed_count, 1);
}

TEST_F(WsFixture, SessionsCanBeSentToFromAnotherThread) {
    start();
    Client c;
    ASSERT_EQ(c.ws.connect(url), Error::OK);
    c.ws.send_text("hello");  // the echo tells us the session is registered
    ASSERT_TRUE(pump_until([&] { return c.got.messages.size() == 1; }, {&c.ws}));
    std::promise<std::shared_ptr<WsSession>> found;
    // Has the server run the read of sessions, because the acceptor also appends to that vector.
    // Waiting on the future keeps the captured locals alive until the task has run.
    server.post([&] { found.set_value(sessions.back()); });
    std::shared_ptr<WsSession> s = found.get_future().get();
    // The thread has its own shared_ptr, so the session outlives the calls made here.
    std::thread other([s] {
        for (int i = 0; i < 10; ++i) s->send_text("outside " + std::to_string(i));
        s->close(4001, "done");
    });
    other.join();
    ASSERT_TRUE(pump_until([&] { return c.got.closed_count == 1; }, {&c.ws}));
    // One echo plus ten messages from the thread: what was queued before close() must arrive
    // before the close does, so index 10 is "outside 9".
    ASSERT_EQ(c.got.messages.size(), 11u);
    EXPECT_EQ(c.got.messages[10].first, "outside 9");
    EXPECT_EQ(c.got.close_code, 4001);
}

TEST_F(WsFixture, HandlerThatDestroysTheClientEndsItsPoll) {
    start();
    // Held by pointer instead of in a Client, so that the message handler can delete it.
    auto ws = std::make_unique<WebSocketClient>();
    bool open = false;
    int messages = 0;
    // release() gives up the returned handle, so the slot stays connected without a Connection
    // being stored.
    ws->connected.connect([&] { open = true; }).release();
    ws->message_received
        .connect([&](const std::string&, bool) {
            ++messages;
            ws.reset();
        })
        .release();
    ASSERT_EQ(ws->connect(url), Error::OK);
    // The raw pointer is copied into the list once. That holds here because no message has been
    // sent yet, so the handler that resets ws cannot run.
    ASSERT_TRUE(pump_until([&] { return open; }, {ws.get()}));
    for (int i = 0; i < 5; ++i) ws->send_text("m" + std::to_string(i));
    while (ws && ws->buffered_amount() > 0) ws->poll();
    // Echoed while the client is not polled, so the echoes are read in one poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // ws is tested on each turn because poll() may have destroyed it through the handler.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ws && std::chrono::steady_clock::now() < end) ws->poll();
    EXPECT_FALSE(ws);
    // The other four echoes must be dropped: once the client is gone, its poll has to return
    // without touching it.
    EXPECT_EQ(messages, 1);
}
