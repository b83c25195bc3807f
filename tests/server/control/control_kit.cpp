/*
 * Drives a control server from the client side, in one thread and without callbacks in the tests.
 * Nothing runs in the background for a peer: its socket moves only while one of its methods polls,
 * and what arrives is sorted into a queue of events and a list of answers. Waiting methods poll,
 * look into their queue, sleep briefly and repeat until a deadline. The fixture starts the server
 * first, since the addresses used by HTTP calls and peers come from its port, and its helpers
 * build users, mail links and rooms from those two channels.
 */
#include "tests/server/control/control_kit.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/text.h"

namespace vq::test {

using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    // Six random bytes give twelve hex digits, which keeps test processes running at the same time
    // out of each other's directories.
    path = (std::filesystem::temp_directory_path() / ("vq-control-" + hex_encode(random_bytes(6)))).string();
    std::filesystem::create_directories(path);
}
TempDir::~TempDir() {
    std::filesystem::remove_all(path);
}

// The handlers capture this, so a Peer must stay at one address while they can fire. User holds it
// by unique_ptr, so moving a User does not move its Peer.
Peer::Peer() {
    _conns.push_back(_ws.connected.connect([this] { _connected = true; }));
    _conns.push_back(_ws.message_received.connect([this](const std::string& d, bool) { on_message(d); }));
    _conns.push_back(_ws.closed.connect([this](int code, const std::string&) {
        _closed = true;
        _close_code = code;
    }));
}
Peer::~Peer() = default;

// The token travels in the query string and is therefore URL-encoded. A refused connect, a close
// before the deadline and five seconds without a connection all return false.
bool Peer::open(const std::string& ws_base, const std::string& token) {
    if (_ws.connect(ws_base + "/ws?lang=en&status=true&format=json&token=" + url_encode(token)) != Error::OK)
        return false;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!_connected && !_closed && Clock::now() < end) {
        _ws.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Both flags count, because a socket can connect and be closed again within the same wait.
    return _connected && !_closed;
}

// Match data carries base64 around its inner JSON, while a notification's content is JSON text
// directly. Both end as an Event with op and body, and content that does not decode to an object
// is dropped silently.
void Peer::on_message(const std::string& text) {
    auto j = parse_json(text);
    if (!j || !j->is_object()) return;
    if (j->contains("match_data")) {
        auto data = base64_decode(json_string((*j)["match_data"], "data"));
        auto inner = data ? parse_json(*data) : std::nullopt;
        if (inner && inner->is_object())
            _events.push_back(Event{json_string(*inner, "op"), inner->value("body", Json::object()), false});
        return;
    }
    if (j->contains("notifications")) {
        // One envelope may hold several notifications; each becomes its own event, in the order
        // sent.
        for (auto& n : (*j)["notifications"]["notifications"]) {
            auto inner = parse_json(json_string(n, "content"));
            if (inner && inner->is_object())
                _events.push_back(
                    Event{json_string(*inner, "op"), inner->value("body", Json::object()), true});
        }
        return;
    }
    // Everything else is kept here, with or without a cid, until request_text asks for it.
    _answers.push_back(*j);
}

void Peer::send(const Json& envelope) {
    _ws.send_text(envelope.dump());
}

void Peer::pump(double seconds) {
    auto end = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    // The loop body comes first, so even zero seconds polls once.
    do {
        _ws.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (Clock::now() < end);
}

// Any cid in the envelope is overwritten by the counter: the first request sends "1", the next
// "2".
std::optional<Json> Peer::request(Json envelope, double timeout_s) {
    std::string cid = std::to_string(++_cid);
    envelope["cid"] = cid;
    return request_text(envelope.dump(), cid, timeout_s);
}

// Answers are matched by cid and not by order, so those for other requests stay in the list.
// Events arriving during the wait are queued for a later wait_event.
std::optional<Json> Peer::request_text(const std::string& text, const std::string& cid, double timeout_s) {
    _ws.send_text(text);
    auto end = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout_s * 1e6));
    while (Clock::now() < end) {
        _ws.poll();
        for (auto it = _answers.begin(); it != _answers.end(); ++it) {
            if (json_string(*it, "cid") == cid) {
                // Copied before the erase, which invalidates the iterator.
                Json a = *it;
                _answers.erase(it);
                return a;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

Json Peer::join(const std::string& room_id, const Json& metadata) {
    auto a = request(Json{{"match_join", {{"match_id", room_id}, {"metadata", metadata}}}});
    return a ? *a : Json();
}

std::optional<Event> Peer::wait_event(const std::string& op, double timeout_s) {
    auto end = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout_s * 1e6));
    for (;;) {
        _ws.poll();
        for (auto it = _events.begin(); it != _events.end(); ++it) {
            if (it->op == op) {
                Event e = *it;
                _events.erase(it);
                return e;
            }
        }
        // The deadline is tested after the scan, so a timeout of zero still polls once and finds
        // an event that was already queued. Events with other ops keep their place.
        if (Clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Looks at the whole queue, including events that came before the call, and removes none. Take
// earlier events with the same op through wait_event first.
bool Peer::quiet(const std::string& op, double seconds) {
    pump(seconds);
    for (auto& e : _events)
        if (e.op == op) return false;
    return true;
}

void Peer::kill() {
    _ws.abort();
}

std::vector<std::string> Peer::ops() const {
    std::vector<std::string> out;
    for (auto& e : _events) out.push_back(e.op);
    return out;
}

// ---- fixture ----

void ControlFixture::SetUp() {
    start_server();
}
void ControlFixture::TearDown() {
    stop_server();
}

server::ControlServerOptions ControlFixture::options() const {
    server::ControlServerOptions o;
    // The directory belongs to the fixture and outlives stop_server, so a server started again
    // with these options works on the same data.
    o.data_dir = dir.path;
    o.server_key = SERVER_KEY;
    o.livekit_key = LK_KEY;
    o.livekit_secret = LK_SECRET;
    o.media_url = "ws://127.0.0.1:7880";
    o.auth_burst = 1000;
    o.auth_per_s = 1000;
    return o;
}

// The port is read back from the running server, so both addresses are renewed on every start. A
// failed assertion leaves only this function, not the calling test.
void ControlFixture::start_server(server::ControlServerOptions o) {
    std::string error;
    server = server::ControlServer::start(o, error);
    ASSERT_TRUE(server) << error;
    base = strf("http://127.0.0.1:%u", server->port());
    ws_base = strf("ws://127.0.0.1:%u", server->port());
}

void ControlFixture::stop_server() {
    // The check lets TearDown run after a test has already stopped the server.
    if (server) server->stop();
    server.reset();
}

// An empty authorization sends no such header. Without a response the status stays 0, and a body
// that is not JSON leaves json null but is still kept as text.
Answer ControlFixture::post(const std::string& path, const std::string& body,
                            const std::string& authorization, const std::string& content_type) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers = {{"Content-Type", content_type}};
    if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
    req.body = body;
    auto r = sched.run_until_complete(http.request(std::move(req)), 1000000, [this] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.json = parse_json(r->body).value_or(Json());
    return a;
}

Answer ControlFixture::get(const std::string& path) {
    HttpRequest req;
    req.url = base + path;
    auto r = sched.run_until_complete(http.request(std::move(req)), 1000000, [this] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.json = parse_json(r->body).value_or(Json());
    return a;
}

std::string ControlFixture::basic() const {
    // The server key is the user name and the password is empty, hence the trailing colon before
    // encoding.
    return "Basic " + base64_encode(std::string(SERVER_KEY) + ":");
}

Answer ControlFixture::device_auth(const std::string& device_id) {
    return post("/v2/account/authenticate/device?create=true", Json{{"id", device_id}}.dump(), basic());
}

Answer ControlFixture::rpc(const User& u, const std::string& id, const Json& payload) {
    return post("/v2/rpc/" + id + "?unwrap=true", payload.dump(), "Bearer " + u.token);
}

// The socket is opened before the presence call. The counter and random bytes make each device id
// new, so two guests of the same name get separate ids.
User ControlFixture::guest(const std::string& name) {
    User u;
    Answer a =
        device_auth(strf("device-%s-%d-%s", name.c_str(), ++devices, hex_encode(random_bytes(4)).c_str()));
    EXPECT_EQ(a.status, 200) << a.body;
    u.token = json_string(a.json, "token");
    u.refresh_token = json_string(a.json, "refresh_token");
    // A JWT is header, payload and signature joined by dots; part 1 is the payload, read here
    // without checking the signature.
    auto payload = base64url_decode(split(u.token, '.').at(1));
    u.uid = json_string(parse_json(payload.value_or("")).value_or(Json::object()), "uid");
    u.peer = std::make_unique<Peer>();
    EXPECT_TRUE(u.peer->open(ws_base, u.token));
    EXPECT_EQ(rpc(u, "presence_ping", Json{{"display_name", name}, {"visible", true}}).status, 200);
    return u;
}

std::string ControlFixture::newest_mail(const std::string& to) {
    std::string best, best_name;
    std::string outbox = dir.path + "/outbox";
    if (!std::filesystem::exists(outbox)) return "";
    for (auto& f : std::filesystem::directory_iterator(outbox)) {
        std::string text = read_file(f.path().string()).value_or("");
        if (text.find("To: <" + to + ">") == std::string::npos) continue;
        auto t = std::filesystem::last_write_time(f.path());
        // The empty check comes first, so no file time is asked for before a mail has matched. On
        // equal times the file visited later wins.
        if (best.empty() || t >= std::filesystem::last_write_time(best_name)) {
            best = text;
            best_name = f.path().string();
        }
    }
    return best;
}

std::string ControlFixture::link_token(const std::string& mail) {
    size_t at = mail.find("token=");
    if (at == std::string::npos) return "";
    size_t end = mail.find_first_of("\r\n ", at);
    // In "x token=abc" followed by a line break, at is 2 and end is 11, so three characters from
    // position 8 are taken. With no delimiter, substr runs to the end of the text.
    return mail.substr(at + 6, end - at - 6);
}

void ControlFixture::verify(User& u, const std::string& email, const std::string& password) {
    Answer r = rpc(u, "auth_register", Json{{"email", email}, {"password", password}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The outbox is read once, without waiting, so the mail must be there by the time
    // auth_register has answered.
    std::string token = link_token(newest_mail(email));
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(get("/account/verify?token=" + token).status, 200);
}

std::string ControlFixture::create_room(User& host, Json payload) {
    // Defaults fill only the missing keys, so a test can pass its own policy.
    if (!payload.contains("join_policy")) payload["join_policy"] = "open";
    if (!payload.contains("allow_anonymous")) payload["allow_anonymous"] = true;
    Answer a = rpc(host, "create_room", payload);
    EXPECT_EQ(a.status, 200) << a.body;
    std::string room = json_string(a.json, "room_id");
    Json answer =
        host.peer->join(room, Json{{"display_name", "host"}, {"avatar_url", ""}, {"height_m", "1.6"}});
    EXPECT_TRUE(answer.contains("match")) << answer.dump();
    // Takes the host's own approval off the queue, so a later wait for this op sees a new one.
    EXPECT_TRUE(host.peer->wait_event("join_approved").has_value());
    return room;
}

}  // namespace vq::test
