// What clients send the control plane: real-time socket envelopes and procedure-call bodies
// (plain JSON with unwrap, or a JSON string holding the payload without it). The server reads
// both inside ControlServer today; this harness repeats those steps on the shared JSON helpers
// and is kept thin so that it can call the shared envelope parser once the server has one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.h"
#include "platform/core/text.h"

namespace {

using vq::Json;

// A request body as an object: {} when empty or null, nullopt when not an object.
std::optional<Json> body_object(std::string_view body) {
    if (vq::trim(body).empty()) return Json::object();
    auto j = vq::parse_json(body);
    if (!j) return std::nullopt;
    if (j->is_null()) return Json::object();
    if (!j->is_object()) return std::nullopt;
    return j;
}

void read_envelope(std::string_view text) {
    auto j = vq::parse_json(text);
    if (!j || !j->is_object()) return;
    std::string cid;
    if (j->contains("cid")) {
        const Json& c = (*j)["cid"];
        if (c.is_string()) cid = c.get<std::string>();
        if (c.is_number_integer()) cid = std::to_string(c.get<int64_t>());
    }
    auto field = [&](const char* key) -> const Json* {
        auto it = j->find(key);
        return it == j->end() ? nullptr : &*it;
    };
    if (const Json* mj = field("match_join"); mj && mj->is_object()) {
        (void)vq::json_string(*mj, "match_id");
        Json meta =
            mj->contains("metadata") && (*mj)["metadata"].is_object() ? (*mj)["metadata"] : Json::object();
        (void)meta.dump();
    }
    if (const Json* ml = field("match_leave"); ml && ml->is_object()) (void)vq::json_string(*ml, "match_id");
    if (const Json* rpc = field("rpc")) {
        (void)(rpc->is_object() ? vq::json_string(*rpc, "id") : "");
        std::string ptext = rpc->is_object() ? vq::json_string(*rpc, "payload") : "";
        if (!vq::trim(ptext).empty()) (void)body_object(ptext);
    }
}

void read_rpc_body(std::string_view body) {
    (void)body_object(body);  // unwrapped
    if (vq::trim(body).empty()) return;
    auto outer = vq::parse_json(body);  // wrapped: a JSON string holding the payload
    if (outer && outer->is_string()) (void)body_object(outer->get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_envelope(text);
    read_rpc_body(text);
    return 0;
}
