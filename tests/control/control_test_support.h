// Shared fixtures of the control tests: an in-process transport for the media half, a loopback
// listener that never answers (requests stay in flight), and the real varquel-server started as a
// child process on ports it picks itself.
#pragma once

#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/text.h"
#include "tests/support/null_transport.h"
#include "transport/session_transport.h"

extern char** environ;

namespace vq::test {

// Stands in for the media transport: join() goes to CONNECTING, the test (or update() with
// auto_connect) brings it up, leave() and lose() end it as the interface's contract says.
class FakeTransport : public NullTransport {
public:
    Json config;
    TransportState state = TransportState::DISCONNECTED;
    Error join_result = Error::OK;
    bool auto_connect = false;  // connect on the first update()
    bool mic = false;
    bool publishing = false;
    int start_publishing_calls = 0;
    std::vector<DisconnectReason> left_with;
    bool* destroyed_flag = nullptr;
    std::vector<std::string> peer_calls;  // "add ID", "remove ID", "signal ID KIND"

    ~FakeTransport() override {
        if (destroyed_flag) *destroyed_flag = true;
    }
    Error join(const Json& cfg) override {
        if (state != TransportState::DISCONNECTED) return Error::BUSY;
        if (join_result != Error::OK) return join_result;
        config = cfg;
        state = TransportState::CONNECTING;
        return Error::OK;
    }
    void leave(DisconnectReason reason) override {
        if (state == TransportState::DISCONNECTED) return;
        left_with.push_back(reason);
        state = TransportState::DISCONNECTED;
        publishing = false;
        transport_disconnected.emit(reason);
    }
    TransportState get_state() const override { return state; }
    void start_publishing() override {
        ++start_publishing_calls;
        if (state == TransportState::CONNECTED) publishing = true;
    }
    bool is_publishing() const override { return publishing; }
    void add_expected_peer(const std::string& id, const Json&) override { peer_calls.push_back("add " + id); }
    void remove_peer(const std::string& id) override { peer_calls.push_back("remove " + id); }
    void handle_signaling(const std::string& from, const Json& payload) override {
        peer_calls.push_back("signal " + from + " " + json_string(payload, "kind"));
    }
    void set_mic_enabled(bool on) override { mic = on; }
    bool is_mic_enabled() const override { return mic; }
    void update(double) override {
        if (auto_connect && state == TransportState::CONNECTING) bring_up();
    }

    void bring_up() {
        state = TransportState::CONNECTED;
        if (config.value("publish", true)) publishing = true;
        transport_connected.emit();
    }
    void lose() {
        if (state != TransportState::CONNECTING && state != TransportState::CONNECTED) return;
        DisconnectReason r =
            state == TransportState::CONNECTED ? DisconnectReason::NETWORK_LOST : DisconnectReason::ERROR;
        state = TransportState::DISCONNECTED;
        publishing = false;
        transport_disconnected.emit(r);
    }
};

// A loopback port that accepts connections into its backlog and never answers.
class BlackHole {
public:
    BlackHole() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~BlackHole() { ::close(_fd); }
    int port() const { return _port; }
    std::string url() const { return strf("http://127.0.0.1:%d", _port); }

private:
    int _fd = -1;
    int _port = 0;
};

// A loopback port with nothing listening: connections are refused at once.
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The real varquel-server (both services), on ports of its own choosing, with a fresh data
// directory.
class ServerProcess {
public:
    // Empty on success, else why it did not come up.
    std::string start() {
        if (!_server.start()) return "varquel-server did not start: " + _server.log();
        return "";
    }
    void stop() { _server.stop(); }
    std::string url() const { return _server.control_url(); }
    std::string data_dir() const { return _server.data_dir(); }

private:
    vq::testing::ServerProcess _server;
};

}  // namespace vq::test
