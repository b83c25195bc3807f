// Slow sign-in work (password hashing) runs beside the event loop: calls that arrive while hashes
// are being worked on are answered first, and the hashed calls still answer correctly, over HTTP
// and over the socket. Order of answers only, no timing.
#include <chrono>
#include <thread>

#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"

using namespace vq;
using namespace vq::test;

namespace {

Task<void> post_counted(HttpClient& http, HttpRequest req, std::vector<HttpResponse>* answers) {
    HttpResponse r = co_await http.request(std::move(req));
    answers->push_back(std::move(r));
}

class ControlWorkers : public ControlFixture {
public:
    void SetUp() override {
        auto o = options();
        o.worker_threads = 1;  // the sign-ins queue behind each other, so some are still pending
        start_server(o);
    }

    void pump_until(const std::function<bool()>& done, double timeout_s = 30) {
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
        while (!done() && std::chrono::steady_clock::now() < end) {
            sched.tick();
            http.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

}  // namespace

TEST_F(ControlWorkers, CallsAreAnsweredWhileSignInsAreHashing) {
    User u = guest("caller");
    const int sign_ups = 3;
    std::vector<HttpResponse> signed_up;
    for (int i = 0; i < sign_ups; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = base + "/v2/account/authenticate/email?create=true";
        req.headers = {{"Content-Type", "application/json"}, {"Authorization", basic()}};
        req.body =
            Json{{"email", strf("hash-%d@example.org", i)}, {"password", strf("password number %d", i)}}
                .dump();
        sched.spawn(post_counted(http, std::move(req), &signed_up));
    }
    // The sign-ups go out before the call below.
    for (int i = 0; i < 20; ++i) {
        sched.tick();
        http.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Answer st = rpc(u, "auth_status");
    EXPECT_EQ(st.status, 200) << st.body;
    size_t done_at_call = signed_up.size();
    auto pong = u.peer->request(Json{{"ping", Json::object()}});
    ASSERT_TRUE(pong && pong->contains("pong"));
    size_t done_at_ping = signed_up.size();
    EXPECT_LT(done_at_call, static_cast<size_t>(sign_ups)) << "the call waited for every hash";
    EXPECT_LT(done_at_ping, static_cast<size_t>(sign_ups)) << "the socket waited for every hash";

    pump_until([&] { return signed_up.size() == static_cast<size_t>(sign_ups); });
    ASSERT_EQ(signed_up.size(), static_cast<size_t>(sign_ups));
    for (auto& r : signed_up) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(json_bool(parse_json(r.body).value_or(Json()), "created")) << r.body;
    }
    // The hashes that were stored check out, and a wrong password still fails.
    auto sign_in = [&](const std::string& password) {
        return post("/v2/account/authenticate/email?create=false",
                    Json{{"email", "hash-1@example.org"}, {"password", password}}.dump(), basic());
    };
    EXPECT_EQ(sign_in("password number 1").status, 200);
    EXPECT_EQ(sign_in("password number 2").status, 401);
}

TEST_F(ControlWorkers, RegisterOverTheSocketAnswersOnceTheHashIsDone) {
    User u = guest("socket");
    auto answer = u.peer->request(
        Json{{"rpc",
              {{"id", "auth_register"},
               {"payload", Json{{"email", "sock@example.org"}, {"password", "socket password"}}.dump()}}}});
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_TRUE(answer->contains("rpc")) << answer->dump();
    EXPECT_FALSE(link_token(newest_mail("sock@example.org")).empty());
    Answer st = rpc(u, "auth_status");
    EXPECT_EQ(json_string(st.json, "email"), "sock@example.org");

    // A refusal found after the hash (the address is taken now) comes back as an error envelope.
    User other = guest("other");
    auto taken = other.peer->request(
        Json{{"rpc",
              {{"id", "auth_register"},
               {"payload", Json{{"email", "sock@example.org"}, {"password", "another password"}}.dump()}}}});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->contains("error")) << taken->dump();
}
