// An EventSink for room-engine tests: keeps every event the engine sends, to be looked up by
// user and op.
#pragma once

#include <string>
#include <vector>

#include "platform/core/json.h"
#include "server/control/room_engine.h"

namespace vq::server {

struct SentEvent {
    std::string user, op;
    Json body;
};

struct RecordingSink : EventSink {
    std::vector<SentEvent> sent;
    void send_event(const std::string& user, const std::string&, const std::string& op, const Json& body,
                    Delivery) override {
        sent.push_back({user, op, body});
    }
    // Events of one op to one user since `sent` was last cleared.
    std::vector<Json> to(const std::string& user, const std::string& op) const {
        std::vector<Json> out;
        for (auto& s : sent)
            if (s.user == user && s.op == op) out.push_back(s.body);
        return out;
    }
};

}  // namespace vq::server
