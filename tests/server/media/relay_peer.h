// Test helpers: a raw relay client speaking the wire protocol, tokens, and a poll loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/net/media_wire.h"
#include "platform/net/websocket_client.h"

namespace vq::test {

// Gives relay tests a signed token, a client that records what it receives, and a loop that drives
// several clients from one thread. A Peer's handlers fill its fields as its socket is polled, so
// nothing shows up in them until pump() runs. The usual order is join(), then sends, then pump()
// with a condition over the recorded fields.
inline const char* KEY = "devkey";
inline const char* SECRET = "relay-test-secret";

inline std::string make_token(const std::string& identity, const std::string& room,
                              Json grants_extra = Json::object(), int64_t exp_offset = 3600,
                              const std::string& secret = SECRET, const std::string& key = KEY) {
    Json video = {{"room", room},
                  {"roomJoin", true},
                  {"canPublish", true},
                  {"canSubscribe", true},
                  {"canPublishData", true}};
    // Extra grants are applied last and replace defaults of the same name: {"canPublish": false}
    // turns publishing off.
    for (auto& [k, v] : grants_extra.items()) video[k] = v;
    int64_t now = unix_now();
    // A negative `exp_offset` gives an expired token: with -60, `exp` lies a minute in the past.
    Json claims = {
        {"iss", key}, {"sub", identity}, {"nbf", now - 10}, {"exp", now + exp_offset}, {"video", video}};
    return jwt_sign_hs256(claims, secret);
}

struct Peer {
    WebSocketClient ws;
    std::vector<Json> texts;
    std::vector<std::string> bins;
    int closed = 0, close_code = 0, batches = 0;
    std::string close_reason;
    bool open = false;
    // The handlers capture `this`, so a Peer has to stay at its address once built; keep it behind
    // a pointer when a container may move its elements.
    std::vector<Connection> conns;

    Peer() {
        conns.push_back(ws.connected.connect([this] { open = true; }));
        conns.push_back(ws.message_received.connect([this](const std::string& d, bool binary) {
            // A batch is unpacked into `bins` in order, so tests see the same list of frames
            // whether or not the relay coalesced them; `batches` tells the difference.
            if (binary && !d.empty() && static_cast<uint8_t>(d[0]) == media_wire::FRAME_BATCH) {
                std::vector<std::string_view> frames;
                EXPECT_TRUE(media_wire::split_batch(d, frames));
                for (auto f : frames) bins.emplace_back(f);
                ++batches;
            } else if (binary) {
                bins.push_back(d);
            } else if (auto j = parse_json(d)) {
                texts.push_back(*j);
            }
        }));
        conns.push_back(ws.closed.connect([this](int code, const std::string& reason) {
            ++closed;
            close_code = code;
            close_reason = reason;
        }));
    }

    // `query` is appended to the socket URL as it is ("?room=lobby").
    void join(uint16_t port, const std::string& token, const std::string& room = "",
              const std::string& query = "") {
        ws.connect("ws://127.0.0.1:" + std::to_string(port) + "/rtc" + query);
        Json j = {{"type", "join"}, {"token", token}};
        if (!room.empty()) j["room"] = room;
        // Sent right behind the connect, without waiting for `open`.
        ws.send_text(j.dump());
    }

    // The pointer refers into `texts` and may dangle once another text message arrives, so don't
    // keep it across a pump().
    const Json* find(const std::string& type, size_t from = 0) const {
        for (size_t i = from; i < texts.size(); ++i)
            if (texts[i].value("type", "") == type) return &texts[i];
        return nullptr;
    }
    size_t count(const std::string& type) const {
        size_t n = 0;
        for (const auto& t : texts) n += t.value("type", "") == type;
        return n;
    }
    void send_data(const std::string& payload, bool reliable, std::vector<std::string_view> to = {}) {
        ws.send_binary(media_wire::encode_data_out({reliable, "", to, payload}));
    }
    // Decodes all of `bins` afresh on each call and skips frames that don't decode as data.
    std::vector<media_wire::DataIn> data() const {
        std::vector<media_wire::DataIn> out;
        for (const auto& b : bins) {
            media_wire::DataIn d;
            if (media_wire::decode_data_in(b, d)) out.push_back(d);
        }
        return out;
    }
};

inline bool pump(std::vector<Peer*> peers, std::function<bool()> done, double seconds = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
        for (auto* p : peers) p->ws.poll();
        // Checked after every peer has been polled and before the deadline, so even a timeout of
        // zero gets one full pass.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace vq::test
