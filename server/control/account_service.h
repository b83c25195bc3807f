// Accounts of the control plane: device, e-mail and refresh authentication, e-mail registration
// with a verification link, forgotten passwords, the account status and the stored profile, and
// the two link pages that consume the mailed tokens. Owned by the control server; its event-loop
// thread only. Password hashing runs on the worker pool; the calls that hash answer through a
// callback, later, on the loop.
#pragma once

#include <functional>
#include <string>

#include "platform/core/json.h"
#include "server/control/rate_limiter.h"
#include "server/control/rpc_reply.h"

namespace vq::server {

class AccountStore;
class SessionTokens;
class Mailer;
class RoomEngine;
class WorkerPool;

// A page answered to a browser following a mailed link.
struct LinkPage {
    int status = 200;
    std::string html;
};

class AccountService {
public:
    // `public_url` is the address mailed links start with (no trailing "/").
    AccountService(AccountStore& store, SessionTokens& tokens, Mailer& mailer, RoomEngine& rooms,
                   WorkerPool& workers, std::string public_url);

    void set_public_url(std::string url) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        _public_url = std::move(url);
    }

    RpcReply authenticate_device(const Json& body, bool create, double now);
    void authenticate_email(const Json& body, bool create, double now, ReplyFn reply);
    RpcReply refresh(const Json& body, double now);

    // The account procedures, by procedure id; those that hash a password answer later.
    const ProcedureTable& procedures() const { return _procedures; }
    const AsyncProcedureTable& async_procedures() const { return _async_procedures; }

    LinkPage verify_link(const std::string& token);
    LinkPage reset_form(const std::string& token);
    void reset_submit(const std::string& token, const std::string& password,
                      std::function<void(LinkPage)> answer);

    // Lifetimes of the mailed links.
    static constexpr int64_t VERIFY_TTL_S = 48 * 3600;
    static constexpr int64_t RESET_TTL_S = 3600;

private:
    RpcReply issue(const std::string& user_id, const std::string& username, bool created);
    void auth_register(const std::string& user_id, const Json& payload, double now, ReplyFn reply);
    void sign_in(const std::string& user_id, const std::string& stored_hash, const std::string& password,
                 ReplyFn reply);
    RpcReply auth_resend(const std::string& user_id, double now);
    RpcReply auth_forgot(const Json& payload, double now);
    RpcReply auth_status(const std::string& user_id);
    RpcReply set_profile(const std::string& user_id, const Json& payload);
    void send_verification(const std::string& user_id, const std::string& email);

    AccountStore& _store;
    SessionTokens& _tokens;
    Mailer& _mailer;
    RoomEngine& _rooms;
    WorkerPool& _workers;
    std::string _public_url;
    ProcedureTable _procedures;
    AsyncProcedureTable _async_procedures;
    RateLimiter _sign_in_by_account{5, 0.2};    // guesses at one account's password
    RateLimiter _mail_by_account{3, 1.0 / 60};  // mails one account can trigger
};

// Lower-cases and checks an e-mail address; "" when it is not one.
std::string normalize_email(const std::string& text);

}  // namespace vq::server
