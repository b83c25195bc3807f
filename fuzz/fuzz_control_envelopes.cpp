// What the control plane's two sides read from each other: real-time socket envelopes, records
// and procedure-call bodies (plain JSON with unwrap, or a JSON string holding the payload without it).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/json.h"
#include "platform/net/control_wire.h"

namespace {

using vq::Json;

// Everything either side reads from an envelope or a procedure's answer goes through the shared
// wire definition: each parser on the same fuzzed record.
void read_envelope(std::string_view text) {
    namespace wire = vq::control_wire;
    auto j = vq::parse_json(text);
    if (!j) return;
    (void)wire::parse_cid(*j);
    for (auto& event : wire::envelope_events(*j)) (void)event.op;
    (void)wire::parse_event(*j);
    (void)wire::parse_match_join(*j);
    (void)wire::parse_join_metadata(*j);
    (void)wire::parse_listing(*j);
    (void)wire::parse_member_entry(*j);
    (void)wire::parse_invite(*j);
    (void)wire::parse_merge_preview(*j);
    (void)wire::parse_room_list(*j);
    (void)wire::parse_online_list(*j);
    (void)wire::parse_auth_answer(*j);
    (void)wire::parse_auth_status(*j);
    (void)wire::parse_profile(*j);
    (void)wire::parse_video_facts(*j);
    (void)wire::video_position_at(*j, 1e12);
    wire::VideoChange change;
    std::string error;
    (void)wire::read_video_change(*j, change, error);
    (void)wire::parse_signal(*j);
    wire::SignalSend signal;
    std::string why;
    if (j->contains(wire::op::MATCH_DATA_SEND))
        (void)wire::read_signal_send((*j)[wire::op::MATCH_DATA_SEND], signal, why);
    (void)wire::read_signal_send(*j, signal, why);
    wire::PayloadReader reader(*j);
    (void)reader.text("name", "", 64);
    (void)reader.required_text("room_id");
    (void)reader.boolean("listed");
    (void)reader.number("height_m");
    (void)reader.integer("capacity", 8, 1, 64);
}

// The control server's own reading of a procedure call's body, wrapped and unwrapped, and of an
// authentication body.
void read_rpc_body(std::string_view body) {
    std::string error;
    (void)vq::control_wire::rpc_payload(body, true, error);
    (void)vq::control_wire::rpc_payload(body, false, error);
    (void)vq::control_wire::body_object(body, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_envelope(text);
    read_rpc_body(text);
    return 0;
}
