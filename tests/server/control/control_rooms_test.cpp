// Room rules over the real socket: join policies and approval, rosters, leaving, kicks, hosts,
// invitations, merges, reconnect grace and guests.
#include "platform/core/jwt.h"
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"

using namespace vq;
using namespace vq::test;

namespace {

using ControlRooms = ControlFixture;

// The height goes out as text, the form join metadata takes on the wire; the roster entry checked
// in the first test carries it as the number 1.55.
Json meta(const std::string& name) {
    return Json{{"display_name", name}, {"avatar_url", ""}, {"height_m", "1.55"}};
}

// An admitted join has no error and gives an empty string, so comparing with an expected refusal
// fails on the text instead of reading a key that is not there.
std::string error_message(const Json& answer) {
    return answer.contains("error") ? json_string(answer["error"], "message") : "";
}

// Joins through the procedure and the match join, as the client does.
Json request_and_join(ControlFixture& f, User& u, const std::string& room, const std::string& name) {
    // This step answers with the room id even when the join itself will be refused. "pending",
    // "room is full" and "registration required" come from the match join below, so callers read
    // them from the returned answer.
    Answer a = f.rpc(u, "join_request", Json{{"room_id", room}});
    EXPECT_EQ(json_string(a.json, "room_id"), room) << a.body;
    return u.peer->join(room, meta(name));
}

}  // namespace

// Follows one guest through a whole visit: finding the room in the public list, joining, hearing
// the roster, changing a profile and leaving. Most steps take events off a queue by name, so their
// order matters: an event left unread would be returned to a later wait for the same name.
TEST_F(ControlRooms, OpenRoomJoinGivesConfigAndRostersThenLeaveRemoves) {
    User a = guest("alice"), b = guest("bob");
    std::string room = create_room(a, Json{{"listed", true}, {"name", "Alice's room"}, {"capacity", 4}});
    // Alice's own entry. Taking it here means that her next roster_add, further down, is Bob's.
    EXPECT_TRUE(a.peer->wait_event("roster_add"));

    Answer list = rpc(b, "list_public_rooms");
    ASSERT_EQ(list.json["rooms"].size(), 1u) << list.body;
    Json entry = list.json["rooms"][0];
    EXPECT_EQ(json_string(entry, "room_id"), room);
    EXPECT_EQ(json_string(entry, "name"), "Alice's room");
    EXPECT_EQ(json_int(entry, "size"), 1);
    EXPECT_EQ(json_int(entry, "capacity"), 4);

    Json answer = request_and_join(*this, b, room, "Bob");
    ASSERT_TRUE(answer.contains("match")) << answer.dump();
    EXPECT_EQ(json_string(answer["match"], "match_id"), room);
    EXPECT_EQ(answer["match"]["presences"].size(), 1u);
    auto approved = b.peer->wait_event("join_approved");
    ASSERT_TRUE(approved);
    Json config = approved->body["config"];
    EXPECT_EQ(json_string(config, "type"), "livekit");
    EXPECT_EQ(json_string(config, "url"), "ws://127.0.0.1:7880");
    EXPECT_EQ(json_string(config, "self_id"), b.uid);
    EXPECT_EQ(json_string(config, "session_id"), room);
    EXPECT_EQ(json_string(config, "host_id"), a.uid);
    EXPECT_TRUE(json_bool(config, "listed"));
    EXPECT_EQ(json_string(config, "join_policy"), "open");
    // The token must pass the signature and time check first, as the claims read below mean
    // nothing otherwise.
    JwtResult media = jwt_verify_hs256(json_string(config, "token"), LK_SECRET, unix_now());
    ASSERT_EQ(media.check, JwtCheck::OK);
    EXPECT_EQ(json_string(media.claims, "iss"), LK_KEY);
    EXPECT_EQ(json_string(media.claims, "sub"), b.uid);
    EXPECT_EQ(json_string(media.claims["video"], "room"), room);
    for (const char* grant : {"roomJoin", "canPublish", "canSubscribe", "canPublishData"})
        EXPECT_TRUE(json_bool(media.claims["video"], grant)) << grant;

    // Bob hears of everyone present (Alice and himself); Alice hears of Bob with his profile.
    std::set<std::string> seen;
    while (auto e = b.peer->wait_event("roster_add", 1.0)) seen.insert(json_string(e->body, "user_id"));
    // The loop above ends once a second passes without a new entry. A set is compared because the
    // order of the entries does not matter here; it would also hide a repeated one.
    EXPECT_EQ(seen, (std::set<std::string>{a.uid, b.uid}));
    auto added = a.peer->wait_event("roster_add");
    ASSERT_TRUE(added);
    EXPECT_EQ(json_string(added->body, "user_id"), b.uid);
    EXPECT_EQ(json_string(added->body["profile"], "display_name"), "Bob");
    // Sent as the text "1.55" and handed on as a number, so the conversion happened on the server.
    EXPECT_DOUBLE_EQ(json_number(added->body["profile"], "height_m"), 1.55);

    // Profile changes reach the others.
    ASSERT_EQ(rpc(b, "set_height", Json{{"room_id", room}, {"height_m", 1.7}}).status, 200);
    auto taller = a.peer->wait_event("profile_updated");
    ASSERT_TRUE(taller);
    EXPECT_DOUBLE_EQ(json_number(taller->body["profile"], "height_m"), 1.7);
    ASSERT_EQ(rpc(b, "set_avatar", Json{{"room_id", room}, {"url", "https://x/b.vrm"}}).status, 200);
    auto avatar = a.peer->wait_event("profile_updated");
    ASSERT_TRUE(avatar);
    EXPECT_EQ(json_string(avatar->body["profile"], "avatar_url"), "https://x/b.vrm");
    ASSERT_TRUE(b.peer->wait_event("profile_updated"));  // Bob hears his own two changes too
    ASSERT_TRUE(b.peer->wait_event("profile_updated"));
    ASSERT_EQ(rpc(a, "set_profile", Json{{"display_name", "Alice B."}}).status, 200);
    // Bob's own two changes are off his queue, so this event can only be Alice's. Her set_profile
    // names no room, yet it reaches the room she is in.
    auto renamed = b.peer->wait_event("profile_updated");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(json_string(renamed->body, "user_id"), a.uid);
    EXPECT_EQ(json_string(renamed->body["profile"], "display_name"), "Alice B.");
    // A join turns an unreadable height into 0 and goes on, but the procedure refuses it with 400.
    EXPECT_EQ(rpc(b, "set_height", Json{{"room_id", room}, {"height_m", "tall"}}).status, 400);

    // The procedure alone takes a member out, as the hand-over test below shows with Carol. The
    // match_leave that follows must still get an answer although the seat is already gone.
    ASSERT_EQ(rpc(b, "leave", Json{{"room_id", room}}).status, 200);
    auto left = b.peer->request(Json{{"match_leave", {{"match_id", room}}}});
    ASSERT_TRUE(left);
    auto removed = a.peer->wait_event("roster_remove");
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_string(removed->body, "user_id"), b.uid);
    // Alice is still inside, so the room stays listed with its size back from 2 to 1.
    EXPECT_EQ(json_int(rpc(b, "list_public_rooms").json["rooms"][0], "size"), 1);
}

// Covers both outcomes of a confirm room. Asking ends in the error "pending", which is not final:
// the request stays with the host, whose answer reaches the requester as join_granted or
// join_denied.
TEST_F(ControlRooms, ConfirmRoomWaitsForTheHostWhoApprovesOrDeclines) {
    User a = guest("alice"), b = guest("bob"), c = guest("carol");
    std::string room = create_room(a, Json{{"join_policy", "confirm"}});

    Json pending = request_and_join(*this, b, room, "Bob");
    EXPECT_EQ(error_message(pending), "pending");
    auto asks = a.peer->wait_event("join_request_pending");
    ASSERT_TRUE(asks);
    EXPECT_EQ(json_string(asks->body, "user_id"), b.uid);
    EXPECT_EQ(json_string(asks->body["profile"], "display_name"), "Bob");
    EXPECT_TRUE(b.peer->quiet("join_approved"));

    // Bob tries to approve himself. The refusal must leave his request open, because Alice
    // approves that same request next.
    EXPECT_EQ(rpc(b, "respond_join", Json{{"room_id", room}, {"user_id", b.uid}, {"approve", true}}).status,
              403);
    ASSERT_EQ(rpc(a, "respond_join", Json{{"room_id", room}, {"user_id", b.uid}, {"approve", true}}).status,
              200);
    auto granted = b.peer->wait_event("join_granted");
    ASSERT_TRUE(granted);
    // Bob is not in the match at this point, so the grant has to reach him as a notification
    // rather than as match data.
    EXPECT_TRUE(granted->notification);
    EXPECT_EQ(json_string(granted->body, "room_id"), room);
    // Approval does not seat him. He has to join the match again, and this time the confirm policy
    // lets him through.
    EXPECT_TRUE(b.peer->join(room, meta("Bob")).contains("match"));
    EXPECT_TRUE(b.peer->wait_event("join_approved"));

    EXPECT_EQ(error_message(request_and_join(*this, c, room, "Carol")), "pending");
    ASSERT_TRUE(a.peer->wait_event("join_request_pending"));
    ASSERT_EQ(rpc(a, "respond_join", Json{{"room_id", room}, {"user_id", c.uid}, {"approve", false}}).status,
              200);
    auto denied = c.peer->wait_event("join_denied");
    ASSERT_TRUE(denied);
    // Only the presence of a reason is checked, so its wording can change without breaking this
    // test.
    EXPECT_FALSE(json_string(denied->body, "reason").empty());
}

TEST_F(ControlRooms, KickedMemberIsEjectedAndCannotRejoin) {
    User a = guest("alice"), b = guest("bob");
    std::string room = create_room(a);
    ASSERT_TRUE(request_and_join(*this, b, room, "Bob").contains("match"));
    ASSERT_TRUE(a.peer->wait_event("roster_add"));  // Alice herself
    ASSERT_TRUE(a.peer->wait_event("roster_add"));  // Bob

    // Tried while Bob is an ordinary member, and aimed at the host, so it is his lack of the host
    // role that is refused.
    EXPECT_EQ(rpc(b, "kick", Json{{"room_id", room}, {"user_id", a.uid}}).status, 403);  // not the host
    ASSERT_EQ(rpc(a, "kick", Json{{"room_id", room}, {"user_id", b.uid}}).status, 200);
    EXPECT_TRUE(b.peer->wait_event("ejected"));
    auto removed = a.peer->wait_event("roster_remove");
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_string(removed->body, "user_id"), b.uid);
    // Goes straight to the match join, without join_request, because the bar has to hold at the
    // door itself and not just in the procedure before it.
    EXPECT_EQ(error_message(b.peer->join(room, meta("Bob"))), "you were removed from this room");
}

// The host role moves in two ways here: handed over by the host, and passed on by the server when
// the host leaves. After each move a host-only call checks that the rights went with it.
TEST_F(ControlRooms, HostTransferAndHandOverWhenTheHostLeaves) {
    User a = guest("alice"), b = guest("bob"), c = guest("carol");
    std::string room = create_room(a);
    ASSERT_TRUE(request_and_join(*this, b, room, "Bob").contains("match"));
    ASSERT_TRUE(request_and_join(*this, c, room, "Carol").contains("match"));

    // A member cannot make himself host; only the present host's call, on the next line, succeeds.
    EXPECT_EQ(rpc(b, "transfer_host", Json{{"room_id", room}, {"user_id", b.uid}}).status, 403);
    ASSERT_EQ(rpc(a, "transfer_host", Json{{"room_id", room}, {"user_id", c.uid}}).status, 200);
    // The old host, the new one and the bystander are all told. Reading the event from each queue
    // also leaves Bob's empty for the second change below.
    for (User* u : {&a, &b, &c}) {
        auto e = u->peer->wait_event("host_changed");
        ASSERT_TRUE(e);
        EXPECT_EQ(json_string(e->body, "host_id"), c.uid);
    }
    // Alice loses the host's rights as soon as she hands them over.
    EXPECT_EQ(rpc(a, "set_listing", Json{{"room_id", room}, {"listed", true}}).status, 403);
    ASSERT_EQ(rpc(c, "set_listing",
                  Json{{"room_id", room},
                       {"listed", true},
                       {"name", "Carol's"},
                       {"join_policy", "confirm"},
                       {"allow_anonymous", true},
                       {"allow_scaling", true}})
                  .status,
              200);
    auto listing = b.peer->wait_event("listing_changed");
    ASSERT_TRUE(listing);
    EXPECT_EQ(json_string(listing->body, "name"), "Carol's");
    EXPECT_TRUE(json_bool(listing->body, "allow_scaling"));

    // Carol leaves: the longest-present member (Alice) takes over.
    ASSERT_EQ(rpc(c, "leave", Json{{"room_id", room}}).status, 200);
    // Bob's second host_changed. They joined in the order Alice, Bob, Carol, so with Carol gone
    // Alice has been there longest; having given the role away earlier did not cost her that
    // place.
    auto handed = b.peer->wait_event("host_changed");
    ASSERT_TRUE(handed);
    EXPECT_EQ(json_string(handed->body, "host_id"), a.uid);
    EXPECT_EQ(rpc(a, "kick", Json{{"room_id", room}, {"user_id", b.uid}}).status, 200);
}

TEST_F(ControlRooms, InvitationAcceptedWhileInAnotherRoom) {
    User a = guest("alice"), c = guest("carol"), g = guest("guest");
    // Inviting needs a confirmed e-mail address, which is why Alice is verified and the guest g,
    // refused below, is not.
    verify(a, "alice@example.org");
    std::string r1 = create_room(a, Json{{"allow_anonymous", false}});
    std::string r2 = create_room(c);

    // Guests may not invite; the invitee's refusal setting is not revealed to the sender.
    std::string r3 = create_room(g);
    EXPECT_EQ(json_string(rpc(g, "invite", Json{{"user_id", c.uid}, {"room_id", r3}}).json, "message"),
              "registration required");

    ASSERT_EQ(
        rpc(a, "invite", Json{{"user_id", c.uid}, {"room_id", r1}, {"from_display_name", "Alice"}}).status,
        200);
    auto inv = c.peer->wait_event("invite_received");
    ASSERT_TRUE(inv);
    EXPECT_EQ(json_string(inv->body["from_profile"], "display_name"), "Alice");
    // The default of true makes a missing field fail here just like a wrong one.
    EXPECT_FALSE(json_bool(inv->body, "merge_capable", true));  // Carol is alone in her room
    std::string invite_id = json_string(inv->body, "invite_id");

    // Someone else's invitation looks as if it did not exist: 404, not 403. The attempt must not
    // use it up, since Carol accepts it on the next line.
    EXPECT_EQ(rpc(g, "respond_invite", Json{{"invite_id", invite_id}, {"response", "accept"}}).status, 404);
    ASSERT_EQ(rpc(c, "respond_invite", Json{{"invite_id", invite_id}, {"response", "accept"}}).status, 200);
    auto granted = c.peer->wait_event("join_granted");
    ASSERT_TRUE(granted);
    ASSERT_EQ(json_string(granted->body, "room_id"), r1);
    // Carol is a guest, yet the invitation lets her into a room closed to guests.
    ASSERT_TRUE(c.peer->join(r1, meta("Carol")).contains("match"));
    EXPECT_TRUE(c.peer->wait_event("join_approved"));
    // Her old room emptied and closed.
    EXPECT_EQ(json_int(rpc(c, "join_request", Json{{"room_id", r2}}).json, "code"), 5);

    ASSERT_EQ(rpc(c, "set_prefs", Json{{"allow_invites", false}}).status, 200);
    // Alice gets the same 200 as for a delivered invitation, so the answer does not tell her that
    // Carol turned invitations off.
    ASSERT_EQ(rpc(a, "invite", Json{{"user_id", c.uid}, {"room_id", r1}}).status, 200);
    EXPECT_TRUE(c.peer->quiet("invite_received"));
}

// A merge takes four steps, each needing the id or event of the one before: the invitation, a
// preview made from its invite_id, a confirmation by merge_id, and a migrate event that every
// moved member acknowledges with migration_complete.
TEST_F(ControlRooms, MergeMovesTheInviteesRoomAfterAPreview) {
    User a = guest("alice"), c = guest("carol"), d = guest("dave");
    verify(a, "alice@example.org");
    std::string r1 = create_room(a);
    std::string r2 = create_room(c);
    ASSERT_TRUE(request_and_join(*this, d, r2, "Dave").contains("match"));

    ASSERT_EQ(rpc(a, "invite", Json{{"user_id", c.uid}, {"room_id", r1}}).status, 200);
    auto inv = c.peer->wait_event("invite_received");
    ASSERT_TRUE(inv);
    // Dave shares Carol's room, so there is somebody to bring along; in the previous test she was
    // alone and this was false.
    EXPECT_TRUE(json_bool(inv->body, "merge_capable"));
    ASSERT_EQ(rpc(c, "merge_preview", Json{{"invite_id", json_string(inv->body, "invite_id")}}).status, 200);
    auto preview = c.peer->wait_event("merge_preview");
    ASSERT_TRUE(preview);
    // Counts Carol herself as well as Dave.
    EXPECT_EQ(json_int(preview->body, "eligible_count"), 2);
    EXPECT_TRUE(preview->body["dropped_names"].empty());
    ASSERT_EQ(rpc(c, "confirm_merge", Json{{"merge_id", json_string(preview->body, "merge_id")}}).status,
              200);
    for (User* u : {&c, &d}) {
        auto m = u->peer->wait_event("migrate");
        ASSERT_TRUE(m);
        EXPECT_EQ(json_string(m->body["config"], "session_id"), r1);
        // Each member gets a configuration of their own, so one message could not be shared
        // between the two.
        EXPECT_EQ(json_string(m->body["config"], "self_id"), u->uid);
        ASSERT_EQ(rpc(*u, "migration_complete", Json{{"room_id", r1}}).status, 200);
    }
    std::set<std::string> added;
    while (auto e = a.peer->wait_event("roster_add", 1.0)) added.insert(json_string(e->body, "user_id"));
    // Alice's own entry can be in her queue too, so this looks for the two newcomers instead of
    // comparing the whole set.
    EXPECT_TRUE(added.count(c.uid) && added.count(d.uid));
    EXPECT_EQ(rpc(a, "migration_complete", Json{{"room_id", r1}}).status, 404);  // nobody asked Alice to move
}

// Uses a grace of one second to try both ends of a lapse in real time: a return within it, then an
// absence that outlasts it.
TEST_F(ControlRooms, DroppedSocketKeepsTheSeatForTheGraceThenTheMemberGoes) {
    User a = guest("alice"), b = guest("bob");
    std::string room = create_room(a, Json{{"reconnect_grace_s", 1}});
    ASSERT_TRUE(request_and_join(*this, b, room, "Bob").contains("match"));

    b.peer->kill();
    auto lapsed = a.peer->wait_event("member_reconnecting");
    ASSERT_TRUE(lapsed);
    EXPECT_EQ(json_string(lapsed->body, "user_id"), b.uid);
    // Back in time on a new socket: the same room again, with everyone re-announced.
    b.peer = std::make_unique<Peer>();
    // The same token on a new socket makes this the same user. Opening the socket is not enough;
    // the join that follows takes the seat back, and it has to come within the one second of
    // grace.
    ASSERT_TRUE(b.peer->open(ws_base, b.token));
    ASSERT_TRUE(b.peer->join(room, meta("Bob")).contains("match"));
    auto again = b.peer->wait_event("join_approved");
    ASSERT_TRUE(again);
    EXPECT_EQ(json_string(again->body["config"], "session_id"), room);
    EXPECT_TRUE(b.peer->wait_event("roster_add"));
    auto back = a.peer->wait_event("member_reconnected");
    ASSERT_TRUE(back);
    EXPECT_EQ(json_string(back->body, "user_id"), b.uid);
    // Waits 1.5 s, longer than the 1 s grace, to show that the return cancelled the removal and
    // did not merely come before it.
    EXPECT_TRUE(a.peer->quiet("roster_remove", 1.5));

    // Gone for longer than the grace: removed.
    b.peer->kill();
    ASSERT_TRUE(a.peer->wait_event("member_reconnecting"));
    // Three seconds leave room for the 1 s grace and for the server to act on it.
    auto removed = a.peer->wait_event("roster_remove", 3.0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_string(removed->body, "user_id"), b.uid);
}

TEST_F(ControlRooms, GuestsAreRefusedWhereAnonymousUsersAreNotAllowedAndFullRoomsRefuse) {
    User a = guest("alice"), g = guest("guest"), h = guest("helen");
    verify(a, "alice@example.org");
    verify(h, "helen@example.org");
    std::string room = create_room(a, Json{{"allow_anonymous", false}, {"capacity", 2}});
    EXPECT_EQ(error_message(request_and_join(*this, g, room, "Guest")), "registration required");
    EXPECT_TRUE(g.peer->quiet("join_approved"));
    // Alice and Helen now fill the two seats.
    ASSERT_TRUE(request_and_join(*this, h, room, "Helen").contains("match"));
    User v = guest("vera");
    // Vera is verified, so the refusal can only be about the full room and not about guests.
    verify(v, "vera@example.org");
    EXPECT_EQ(error_message(request_and_join(*this, v, room, "Vera")), "room is full");
}

TEST_F(ControlRooms, OnlineListPresenceVisibilityAndBlocks) {
    User a = guest("alice"), b = guest("bob"), c = guest("carol");
    ASSERT_EQ(rpc(c, "presence_ping", Json{{"display_name", "carol"}, {"visible", false}}).status, 200);
    // Collects the names one user sees. The list depends on who asks, so every check below names
    // its viewer.
    auto names = [&](User& u) {
        std::set<std::string> out;
        Answer online = rpc(u, "list_online");
        for (auto& e : online.json["users"]) out.insert(json_string(e, "display_name"));
        return out;
    };
    // Viewers see themselves, and Carol is missing because her ping turned visibility off.
    EXPECT_EQ(names(a), (std::set<std::string>{"alice", "bob"}));
    ASSERT_EQ(rpc(a, "block_user", Json{{"user_id", b.uid}}).status, 200);
    EXPECT_EQ(names(a), (std::set<std::string>{"alice"}));
    // A block hides both from each other, though only Alice asked for it.
    EXPECT_EQ(names(b), (std::set<std::string>{"bob"}));
    EXPECT_EQ(rpc(a, "block_user", Json{{"user_id", "no-such-user"}}).status, 404);
    b.peer->kill();
    // Gives the server a moment to notice Bob's dropped socket before the list is read.
    c.peer->pump(0.2);
    // Bob is offline and Carol, being invisible, is missing even from her own list.
    EXPECT_EQ(names(c), (std::set<std::string>{"alice"}));
}
