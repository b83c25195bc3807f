// A room with every kind of stored detail, for the store tests. Test code only.
#pragma once

#include <string>

#include "server/store/room_store.h"

namespace vq::test {

inline server::StoredRoom sample_room(const std::string& id, int64_t created_ms) {
    using namespace server;
    StoredRoom r;
    r.room_id = id;
    r.name = "Otter's den";
    r.listed = true;
    r.join_policy = "confirm";
    r.allow_anonymous = true;
    r.allow_scaling = true;
    r.capacity = 6;
    r.reconnect_grace_s = 45.5;
    r.host_id = "u-host";
    r.created_ms = created_ms;
    r.transport = "mesh";
    r.relay = "ws://relay-2.example:7880";
    r.video = Json{{"url", "https://example.org/v.m3u8"}, {"playing", true}, {"position_s", 12.5}};
    // Not UTF-8: stored with a replacement character, never refused.
    r.members = {{"u-host", Json{{"display_name", "Host \xc3"}}, 3, -1},
                 {"u-guest", Json{{"display_name", "Guest"}, {"height_m", 1.7}}, 7, 20.25,
                  "ws://relay-1.example:7880"}};
    r.approved = {"u-invited", "u-approved"};
    r.kicked = {"u-kicked"};
    r.pending = {{"u-asks-2", Json{{"display_name", "B"}}}, {"u-asks-1", Json{{"display_name", "A"}}}};
    r.invites = {{id + "-invite", "u-host", "u-friend", Json{{"display_name", "Host"}}, 300}};
    return r;
}

}  // namespace vq::test
