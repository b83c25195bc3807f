// Test kit for the control plane: a ControlServer on a loopback port in a fresh data directory,
// HTTP calls through HttpClient, and socket users through WebSocketClient whose envelopes are
// collected as events ({"op","body"} from match data and notifications) and cid answers.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/net/http_client.h"
#include "platform/net/websocket_client.h"
#include "server/control/control_server.h"

namespace vq::test {

inline const char* const SERVER_KEY = "test-server-key";
inline const char* const LK_KEY = "lk-test-key";
inline const char* const LK_SECRET = "lk-test-secret-0123456789";

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
};

struct Answer {
    int status = 0;
    Json json;  // the parsed body, null when it was not JSON
    std::string body;
};

struct Event {
    std::string op;
    Json body;
    bool notification = false;
};

class Peer {
public:
    Peer();
    ~Peer();
    // Connects to ws://.../ws?...&token=; false when refused (close_code tells).
    bool open(const std::string& ws_base, const std::string& token);
    void send(const Json& envelope);
    // Sends with the next cid and waits for the envelope that answers it.
    std::optional<Json> request(Json envelope, double timeout_s = 5.0);
    // Sends raw text and waits for the envelope whose cid reads `cid`.
    std::optional<Json> request_text(const std::string& text, const std::string& cid, double timeout_s = 5.0);
    Json join(const std::string& room_id, const Json& metadata = Json::object());
    // The first collected event with this op (removed from the queue), waiting up to timeout_s.
    std::optional<Event> wait_event(const std::string& op, double timeout_s = 5.0);
    // Polls for `seconds`; true when no event with this op arrived.
    bool quiet(const std::string& op, double seconds = 0.3);
    void pump(double seconds);
    void kill();
    bool closed() const { return _closed; }
    int close_code() const { return _close_code; }
    std::vector<std::string> ops() const;  // of the events still queued

private:
    void on_message(const std::string& text);
    WebSocketClient _ws;
    std::vector<Connection> _conns;
    std::deque<Event> _events;
    std::vector<Json> _answers;
    bool _connected = false;
    bool _closed = false;
    int _close_code = 0;
    int _cid = 0;
};

struct User {
    std::string uid;
    std::string token;
    std::string refresh_token;
    std::unique_ptr<Peer> peer;
};

class ControlFixture : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    void start_server(server::ControlServerOptions o);
    void start_server() { start_server(options()); }
    void stop_server();
    server::ControlServerOptions options() const;

    Answer post(const std::string& path, const std::string& body, const std::string& authorization,
                const std::string& content_type = "application/json");
    Answer get(const std::string& path);
    std::string basic() const;
    Answer device_auth(const std::string& device_id);
    Answer rpc(const User& u, const std::string& id, const Json& payload = Json::object());

    // A device account with an open socket that has sent its presence.
    User guest(const std::string& name);
    // Registers an e-mail for the user and follows the mailed link.
    void verify(User& u, const std::string& email, const std::string& password = "correct horse 1");
    // The newest outbox mail to `to` ("" when none) and the token of its link.
    std::string newest_mail(const std::string& to);
    static std::string link_token(const std::string& mail);
    std::string create_room(User& host, Json payload = Json::object());

    TempDir dir;
    std::unique_ptr<server::ControlServer> server;
    std::string base;
    std::string ws_base;
    Scheduler sched;
    HttpClient http;
    int devices = 0;
};

}  // namespace vq::test
