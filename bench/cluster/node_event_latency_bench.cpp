// A room event across real control-plane nodes: two varquel-server nodes on one PostgreSQL
// database and a three-server NATS cluster on loopback. The host's socket is on node A, which runs
// the room; a member's socket is on node B. The host changes its height over its socket; the time
// runs until the member's socket has the profile_updated event (socket, room engine, NATS, node B,
// socket). `via_a_ms` is when the host's own copy arrived from node A, so p99 minus it is about
// the cross-node part. Target: p99 <= 10 ms. Paced at 200 events per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "platform/net/websocket_client.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/postgres_server.h"
#include "tests/support/server_process.h"

using namespace vq;

namespace {

const char* const KEY = "bench-key";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs one request to its end on a scheduler of its own. A failed request, a status other than 200
// or an unreadable body all give an empty object, so callers find out by a missing field, such as
// an empty token or room_id.
Json http_post(int port, const std::string& path, const Json& body, const std::string& authorization) {
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d%s", port, path.c_str());
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
    req.body = body.dump();
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    return r && r->status == 200 ? parse_json(r->body).value_or(Json::object()) : Json::object();
}

// A socket user that keeps the time its last event of one op arrived.
struct User {
    std::string uid, token;
    int port = 0;
    WebSocketClient ws;
    std::vector<Connection> conns;
    bool open = false;
    std::string watch = "profile_updated";
    // Zero means not arrived yet; the measuring loop clears it before each send.
    double seen = 0;
    int answers = 0;
    Json last_answer;

    bool sign_in(int node_port, const std::string& name) {
        port = node_port;
        // The random suffix, eight hex digits, gives each sign-in a device id of its own.
        Json a = http_post(port, "/v2/account/authenticate/device?create=true",
                           Json{{"id", name + "-" + hex_encode(random_bytes(4))}},
                           "Basic " + base64_encode(std::string(KEY) + ":"));
        token = json_string(a, "token");
        auto claims = jwt_peek_claims(token);
        uid = claims ? json_string(*claims, "uid") : "";
        // The handlers are attached before connect() so that no event can come ahead of them. They
        // capture this, so a User must stay where it is while its socket is in use.
        conns.push_back(ws.connected.connect([this] { open = true; }));
        conns.push_back(ws.message_received.connect([this](const std::string& text, bool) {
            auto j = parse_json(text);
            if (!j || !j->is_object()) return;
            // Room events arrive as base64 JSON inside match_data, and their op decides whether
            // the time is kept. Messages with a cid are answers to requests; whatever has neither
            // is ignored.
            if (j->contains("match_data")) {
                auto data = base64_decode(json_string((*j)["match_data"], "data"));
                auto e = data ? parse_json(*data) : std::nullopt;
                if (e && json_string(*e, "op") == watch) seen = now_s();
            } else if (j->contains("cid")) {
                ++answers;
                last_answer = *j;
            }
        }));
        ws.connect(
            strf("ws://127.0.0.1:%d/ws?lang=en&status=true&format=json&token=%s", port, token.c_str()));
        double end = now_s() + 5;
        while (!open && now_s() < end) {
            ws.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return open && !uid.empty();
    }
    // Waits up to 15 s for the count of answers to grow and does not compare the cid, so one
    // request at a time may be under way. An error answer with a cid counts too, so true means
    // answered, not accepted.
    bool request(const Json& envelope) {
        int before = answers;
        ws.send_text(envelope.dump());
        double end = now_s() + 15;
        while (answers == before && now_s() < end) {
            ws.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return answers > before;
    }
};

}  // namespace

static void BM_RoomEventAcrossNodes(benchmark::State& state) {
    testing::NatsCluster nats;
    std::string why;
    if (!nats.start(why)) return state.SkipWithError(why.c_str());
    auto pg = test::PostgresServer::start(why);
    if (!pg) return state.SkipWithError(("no PostgreSQL: " + why).c_str());
    std::string db = pg->new_database(why);
    if (db.empty()) return state.SkipWithError(why.c_str());
    testing::ServerProcess nodes[2];
    std::string token_key;
    // The nodes start one after the other because the second needs the first one's token_key: it
    // is read once node 0 is up and written into node 1's data directory before that node starts,
    // so both run with the same key.
    for (int i = 0; i < 2; ++i) {
        if (!token_key.empty()) {
            std::filesystem::create_directories(nodes[i].data_dir());
            write_file_atomic(nodes[i].data_dir() + "/token_key", token_key, 0600);
        }
        // Each node lists a different server first and the other two after it: node 0 gets 0, 1, 2
        // and node 1 gets 1, 2, 0.
        std::string servers = nats.url(i) + "," + nats.url((i + 1) % 3) + "," + nats.url((i + 2) % 3);
        if (!nodes[i].start(false, true,
                            {"--store=" + db, "--nats=" + servers, strf("--node-id=bench%d", i),
                             std::string("--server-key=") + KEY}))
            return state.SkipWithError(nodes[i].log().c_str());
        token_key = read_file(nodes[i].data_dir() + "/token_key").value_or("");
    }
    // Node 1 must have noticed node 0 before the room is used. The wait ends after about 15 s even
    // if the log line never shows.
    for (int i = 0; i < 300 && nodes[1].log().find("node bench0 is up") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    User host, member;
    if (!host.sign_in(nodes[0].control_port(), "host") || !member.sign_in(nodes[1].control_port(), "member"))
        return state.SkipWithError("sign-in failed");
    Json created =
        http_post(host.port, "/v2/rpc/create_room?unwrap=true",
                  Json{{"join_policy", "open"}, {"allow_anonymous", true}}, "Bearer " + host.token);
    std::string room = json_string(created, "room_id");
    Json join = {{"cid", "j"}, {"match_join", {{"match_id", room}, {"metadata", {{"display_name", "x"}}}}}};
    // The order of the tests matters: the room must exist, then the host joins, then the member.
    // Since request() also returns true for a refusal, the member's answer is checked for a match.
    if (room.empty() || !host.request(join) || !member.request(join) || !member.last_answer.contains("match"))
        return state.SkipWithError("the member did not get into the room");

    std::vector<double> ms, local_ms;
    int lost = 0, n = 0;
    double next = now_s();
    for (auto _ : state) {
        while (now_s() < next) {
            // Polling through the pause takes in answers and events left from the round before,
            // ahead of the reset of seen.
            host.ws.poll();
            member.ws.poll();
        }
        next += 0.005;
        host.seen = member.seen = 0;
        // The height steps through 1.50 to 1.99 m and never repeats from one event to the next: n
        // = 49 gives 1.99, n = 50 gives 1.50 and n = 51 gives 1.51.
        Json payload = {{"room_id", room}, {"height_m", 1.5 + (++n % 50) * 0.01}};
        double t0 = now_s();
        host.ws.send_text(
            Json{{"cid", std::to_string(n)}, {"rpc", {{"id", "set_height"}, {"payload", payload.dump()}}}}
                .dump());
        double give_up = t0 + 1;
        // Waiting for the host's copy as well does not lengthen the member's figure, because each
        // handler stamps its own arrival.
        while ((member.seen == 0 || host.seen == 0) && now_s() < give_up) {
            host.ws.poll();
            member.ws.poll();
        }
        if (member.seen == 0) {
            // A lost event adds no sample and no iteration time, so the percentiles cover
            // delivered events and have to be read together with this counter.
            ++lost;
            continue;
        }
        ms.push_back((member.seen - t0) * 1000);
        // The host's copy may be missing when the member's came, so this list can be shorter than
        // ms and gets its own emptiness check and indexes below.
        if (host.seen) local_ms.push_back((host.seen - t0) * 1000);
        state.SetIterationTime(member.seen - t0);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(local_ms.begin(), local_ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
        state.counters["max_ms"] = ms.back();
    }
    if (!local_ms.empty()) {
        state.counters["via_a_p50_ms"] = local_ms[local_ms.size() / 2];
        state.counters["via_a_p99_ms"] = local_ms[local_ms.size() * 99 / 100];
    }
    state.counters["lost"] = lost;
}

BENCHMARK(BM_RoomEventAcrossNodes)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
