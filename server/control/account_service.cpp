/*
 * Signs users in by device, e-mail or refresh token, attaches e-mail addresses to accounts, and
 * handles the mailed links that confirm an address or reset a password. Successful sign-ins all
 * end in issue(), which makes the token pair. Calls that need a password hash validate first, hand
 * the hashing to the worker pool, and finish in a callback that reads the store again, because the
 * account may have changed meanwhile. Those callbacks hold `this`, so the service must outlive the
 * jobs it has queued. `now` feeds the rate limiters only; token and link lifetimes are counted
 * from unix_now().
 */
#include "server/control/account_service.h"

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/control/mailer.h"
#include "server/control/password_hash.h"
#include "server/control/room_engine.h"
#include "server/control/session_tokens.h"
#include "server/control/worker_pool.h"
#include "server/store/account_store.h"

namespace vq::server {

using namespace control_wire;

namespace {

// reset_form() writes the same two limits into its HTML as literals, so a change here must be made
// there too.
constexpr size_t MIN_PASSWORD = 8;
constexpr size_t MAX_PASSWORD = 128;

RpcReply unauthorized(const char* message) {
    return RpcReply::fail(401, WireCode::UNAUTHENTICATED, message);
}
RpcReply too_many() {
    return RpcReply::fail(429, WireCode::RESOURCE_EXHAUSTED,
                          "too many attempts; wait a minute and try again");
}

// The store is given only this hash, while the token itself travels in the mailed link. Storing
// and taking a token must both go through here, or the lookup finds nothing. A plain fast hash is
// enough because the tokens are 32 random bytes, unlike passwords, which go through
// hash_password().
std::string token_hash(const std::string& token) {
    return hex_encode(sha256(token));
}

// Quotes are covered as well as angle brackets because reset_form() puts the result inside a
// double-quoted attribute: `a"b` becomes `a&quot;b`.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Inserts `title` and `inner` as they are, so a caller must pass any text from outside through
// html_escape() first.
LinkPage page(int status, const std::string& title, const std::string& inner) {
    return LinkPage{status, "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                                "</title></head><body><h1>" + title + "</h1>" + inner + "</body></html>\n"};
}

// Returns a success reply when the password is acceptable, so callers test ok() and pass the reply
// on only when it fails. Used where a password is being set; signing in to an existing account
// skips it.
RpcReply password_problem(const std::string& password) {
    if (password.size() < MIN_PASSWORD)
        return RpcReply::bad_input(strf("the password must have at least %zu characters", MIN_PASSWORD));
    if (password.size() > MAX_PASSWORD)
        return RpcReply::bad_input(strf("the password must have at most %zu characters", MAX_PASSWORD));
    return RpcReply::success();
}

}  // namespace

std::string normalize_email(const std::string& text) {
    std::string e = to_lower(trim(text));
    if (e.size() < 3 || e.size() > 254) return "";
    size_t at = e.find('@');
    // Exactly one "@", with something on both sides of it.
    if (at == std::string::npos || at == 0 || at + 1 >= e.size() || e.find('@', at + 1) != std::string::npos)
        return "";
    if (e.find('.', at) == std::string::npos || e.back() == '.') return "";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values and refused as
    // control characters. Line breaks, spaces and the characters that delimit addresses in a mail
    // header are refused.
    for (unsigned char c : e)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' || c == '\\' ||
            c == '(' || c == ')')
            return "";
    return e;
}

AccountService::AccountService(AccountStore& store, SessionTokens& tokens, Mailer& mailer, RoomEngine& rooms,
                               WorkerPool& workers, std::string public_url)
    : _store(store), _tokens(tokens), _mailer(mailer), _rooms(rooms), _workers(workers) {
    // Goes through the setter so that trailing slashes are stripped; the link paths are appended
    // directly to the result.
    set_public_url(std::move(public_url));
    using P = const Json&;
    using U = const std::string&;
    // The handlers in both tables capture `this`, so a copied or moved service would carry
    // handlers that still point at the old object.
    _async_procedures = {
        {rpc::AUTH_REGISTER,
         [this](U u, P p, double now, ReplyFn reply) { auth_register(u, p, now, reply); }},
    };
    _procedures = {
        {rpc::AUTH_RESEND, [this](U u, P, double now) { return auth_resend(u, now); }},
        {rpc::AUTH_FORGOT, [this](U, P p, double now) { return auth_forgot(p, now); }},
        {rpc::AUTH_STATUS, [this](U u, P, double) { return auth_status(u); }},
        {rpc::SET_PROFILE, [this](U u, P p, double) { return set_profile(u, p); }},
    };
}

// `created` is passed through to the client's answer, telling a new account from an existing one.
RpcReply AccountService::issue(const std::string& user_id, const std::string& username, bool created) {
    IssuedTokens t = _tokens.issue(user_id, username, unix_now());
    return RpcReply::success(build_auth_answer(AuthAnswer{t.token, t.refresh_token, created}));
}

RpcReply AccountService::authenticate_device(const Json& body, bool create, double) {
    PayloadReader f(body);
    std::string id = f.required_text("id", 128);
    if (!f.ok()) return RpcReply::bad_input(f.error());
    // Unsigned for the same reason as in normalize_email(): bytes of non-ASCII text must not count
    // as control characters.
    for (unsigned char c : id)
        if (c < ' ' || c == 0x7f) return RpcReply::bad_input("the device id has control characters");
    bool created = false;
    auto a = _store.device_account(id, create, created);
    // Without `create`, a missing account is an ordinary 404; with it, the store was asked to make
    // one, so having none is a server error.
    if (!a) {
        if (!create) return RpcReply::not_found("no account for this device");
        return RpcReply::fail(500, WireCode::INTERNAL, "could not create the account");
    }
    // Only the first 8 characters of the user id go into the log, here and in the other messages
    // of this service.
    if (created) log_info(strf("[control] new device account %s", a->user_id.substr(0, 8).c_str()));
    return issue(a->user_id, a->username, created);
}

void AccountService::authenticate_email(const Json& body, bool create, double now, ReplyFn reply) {
    PayloadReader f(body);
    std::string raw = f.required_text("email", 254);
    std::string password = f.required_text("password", MAX_PASSWORD);
    if (!f.ok()) return reply(RpcReply::bad_input(f.error()));
    std::string email = normalize_email(raw);
    if (email.empty()) return reply(RpcReply::bad_input("that is not an e-mail address"));
    // Keyed by the normalized address and checked before the lookup, so changing the case does not
    // give fresh attempts, and addresses without an account are limited as well.
    if (!_sign_in_by_account.allow(email, now)) return reply(too_many());
    // An existing account means a sign-in even when `create` is set, so registering a known
    // address again works with the right password and gets a 401 with a wrong one.
    if (auto a = _store.account_by_email(email))
        return sign_in(a->user_id, a->password_hash, password, reply);
    if (!create) return reply(unauthorized("invalid e-mail or password"));
    if (auto p = password_problem(password); !p.ok()) return reply(p);
    // The job captures copies, since this call returns before the hash is ready.
    _workers.run(
        [password] { return hash_password(password); },
        [this, email, password, reply](std::string hash) {
            // Another sign-up for this address may have finished while this one hashed.
            if (auto a = _store.account_by_email(email))
                return sign_in(a->user_id, a->password_hash, password, reply);
            // An empty hash means that hashing failed; it takes the same error path as a failed
            // insert, so no account is made without a password.
            auto made = hash.empty() ? std::nullopt : _store.create_email_account(email, hash);
            if (!made) return reply(RpcReply::fail(500, WireCode::INTERNAL, "could not create the account"));
            // The user is signed in at once; confirming the address is not a condition for getting
            // tokens.
            send_verification(made->user_id, email);
            reply(issue(made->user_id, made->username, true));
        });
}

void AccountService::sign_in(const std::string& user_id, const std::string& stored_hash,
                             const std::string& password, ReplyFn reply) {
    // The worker gets copies of the hash and password and never touches the store, which is read
    // only in the callback on the loop.
    _workers.run([stored_hash, password] { return verify_password(stored_hash, password); },
                 [this, user_id, reply](bool match) {
                     // Read again after the check, so an account that vanished meanwhile gets no
                     // tokens and the username is the current one.
                     auto a = match ? _store.account(user_id) : std::nullopt;
                     if (!a) return reply(unauthorized("invalid e-mail or password"));
                     reply(issue(a->user_id, a->username, false));
                 });
}

RpcReply AccountService::refresh(const Json& body, double) {
    PayloadReader f(body);
    std::string token = f.required_text("token", 4096);
    if (!f.ok()) return RpcReply::bad_input(f.error());
    auto claims = _tokens.check_refresh(token, unix_now());
    if (!claims) return unauthorized("refresh token invalid or expired");
    // A valid token is not enough: the account must still exist, and the username comes from the
    // store, not from the token's claims.
    auto a = _store.account(claims->user_id);
    if (!a) return unauthorized("refresh token invalid or expired");
    return issue(a->user_id, a->username, false);
}

// Shared by sign-up, registration and resend. The token is tied to the user id, not to the
// address, so dropping the older ones matters: after a change of address, a link mailed to the
// previous one can no longer confirm the new one.
void AccountService::send_verification(const std::string& user_id, const std::string& email) {
    std::string token = base64url_encode(random_bytes(32));
    // Dropped before the new token is stored, because the drop covers the user's tokens of this
    // kind and would take the new one too.
    _store.drop_tokens(TokenKind::VERIFY_EMAIL, user_id);
    // Without a stored token the link could never be redeemed, so no mail is sent.
    if (_store.put_token(TokenKind::VERIFY_EMAIL, token_hash(token), user_id, unix_now() + VERIFY_TTL_S) !=
        Error::OK)
        return;
    // The token is base64url, so it goes into the query without escaping.
    const std::string link = _public_url + std::string(PATH_VERIFY) + "?token=" + token;
    _mailer.send(email, "Confirm your Varquel e-mail",
                 "Open this link to confirm the e-mail address of your Varquel account:\r\n\r\n" + link +
                     "\r\n\r\nThe link works once, for 48 hours. If you did not register, ignore this mail.",
                 link);
}

// Adds an e-mail and password to the signed-in account, typically one made from a device. An
// account whose address is not yet confirmed may call again with another address; a confirmed one
// is refused with 409.
void AccountService::auth_register(const std::string& user_id, const Json& payload, double now,
                                   ReplyFn reply) {
    PayloadReader f(payload);
    std::string raw = f.required_text("email", 254);
    std::string password = f.required_text("password", MAX_PASSWORD);
    if (!f.ok()) return reply(RpcReply::bad_input(f.error()));
    std::string email = normalize_email(raw);
    if (email.empty()) return reply(RpcReply::bad_input("that is not an e-mail address"));
    if (auto p = password_problem(password); !p.ok()) return reply(p);
    auto a = _store.account(user_id);
    if (!a) return reply(unauthorized("account not found"));
    if (a->verified && !a->email.empty())
        return reply(
            RpcReply::fail(409, WireCode::ALREADY_EXISTS, "this account already has a confirmed e-mail"));
    // Checked after the input, so a mistyped address or short password does not use up the
    // allowance, and before the hashing, so refused calls cost no worker time.
    if (!_mail_by_account.allow(user_id, now)) return reply(too_many());
    _workers.run(
        [password] { return hash_password(password); },
        [this, user_id, email, reply](std::string hash) {
            if (hash.empty())
                return reply(RpcReply::fail(500, WireCode::INTERNAL, "could not store the password"));
            // The account may have changed while the password hashed.
            auto a = _store.account(user_id);
            if (!a) return reply(unauthorized("account not found"));
            // Repeats the test made before hashing: the address may have been confirmed in the
            // meantime, and must not be overwritten then.
            if (a->verified && !a->email.empty())
                return reply(RpcReply::fail(409, WireCode::ALREADY_EXISTS,
                                            "this account already has a confirmed e-mail"));
            Error e = _store.set_email(user_id, email, hash);
            // The store decides whether the address is taken, so this is the one place where
            // another account's claim to it shows.
            if (e == Error::ALREADY_EXISTS)
                return reply(
                    RpcReply::fail(409, WireCode::ALREADY_EXISTS, "that e-mail belongs to another account"));
            if (e != Error::OK)
                return reply(RpcReply::fail(500, WireCode::INTERNAL, "could not store the e-mail"));
            send_verification(user_id, email);
            reply(RpcReply::success(build_ok_message("check your email for the link")));
        });
}

RpcReply AccountService::auth_resend(const std::string& user_id, double now) {
    auto a = _store.account(user_id);
    if (!a) return unauthorized("account not found");
    if (a->email.empty())
        return RpcReply::fail(400, WireCode::FAILED_PRECONDITION, "no e-mail is registered for this account");
    // Counts as success and comes before the limiter, so asking again after confirming costs
    // nothing.
    if (a->verified) return RpcReply::success(build_ok_message("your e-mail is already confirmed"));
    // Same key as in auth_register(), so registrations and resends draw on one allowance.
    if (!_mail_by_account.allow(user_id, now)) return too_many();
    send_verification(user_id, a->email);
    return RpcReply::success(build_ok_message("verification link re-sent — check your inbox"));
}

RpcReply AccountService::auth_forgot(const Json& payload, double now) {
    PayloadReader f(payload);
    std::string raw = f.required_text("email", 254);
    if (!f.ok()) return RpcReply::bad_input(f.error());
    std::string email = normalize_email(raw);
    if (email.empty()) return RpcReply::bad_input("that is not an e-mail address");
    // The answer is the same whether or not the address has an account.
    RpcReply same =
        RpcReply::success(build_ok_message("if that address has an account, a reset link is on its way"));
    auto a = _store.account_by_email(email);
    // The "forgot:" prefix gives resets their own allowance: anyone can ask for one by address,
    // and that must not use up the owner's verification mails. Being over the limit returns the
    // common answer too, since a 429 would reveal that the account exists.
    if (!a || !_mail_by_account.allow("forgot:" + a->user_id, now)) return same;
    std::string token = base64url_encode(random_bytes(32));
    // As in send_verification(), older links die first and only the newest one works.
    _store.drop_tokens(TokenKind::RESET_PASSWORD, a->user_id);
    // A storage failure also gets the common answer, as an error here would happen only for
    // addresses with an account.
    if (_store.put_token(TokenKind::RESET_PASSWORD, token_hash(token), a->user_id,
                         unix_now() + RESET_TTL_S) != Error::OK)
        return same;
    const std::string link = _public_url + std::string(PATH_RESET) + "?token=" + token;
    _mailer.send(
        email, "Reset your Varquel password",
        "Open this link to choose a new password for your Varquel account:\r\n\r\n" + link +
            "\r\n\r\nThe link works once, for one hour. If you did not ask for it, ignore this mail.",
        link);
    return same;
}

RpcReply AccountService::auth_status(const std::string& user_id) {
    auto a = _store.account(user_id);
    if (!a) return unauthorized("account not found");
    return RpcReply::success(
        build_auth_status(AuthStatus{a->email, a->verified, a->has_profile, a->display_name, a->avatar_url}));
}

RpcReply AccountService::set_profile(const std::string& user_id, const Json& payload) {
    PayloadReader f(payload);
    // An absent field stays nullopt, while one sent as an empty string becomes a value, so an
    // empty name counts as something to set.
    std::optional<std::string> name, avatar;
    // Trimmed before it is cut, so leading blanks do not use up the length; the cut is made by
    // utf8_prefix() rather than by bytes.
    if (f.has(field::DISPLAY_NAME))
        name = utf8_prefix(trim(f.text(field::DISPLAY_NAME, "", MAX_NAME_CHARS)), MAX_NAME_CHARS);
    if (f.has(field::AVATAR_URL)) avatar = f.text(field::AVATAR_URL, "", MAX_URL_CHARS);
    if (!f.ok()) return RpcReply::bad_input(f.error());
    if (!name && !avatar) return RpcReply::bad_input("give display_name and/or avatar_url");
    if (_store.set_profile(user_id, name, avatar) != Error::OK)
        return RpcReply::fail(500, WireCode::INTERNAL, "could not store the profile");
    // Rooms hear of the change only after it is stored, so members are not shown a profile that
    // failed to save.
    _rooms.profile_changed(user_id, name.value_or(""), avatar.value_or(""));
    return RpcReply::success();
}

LinkPage AccountService::verify_link(const std::string& token) {
    // An empty token is refused without asking the store. Unknown, used and expired tokens then
    // share one page, as does a failure to mark the account verified.
    auto uid = token.empty() ? std::nullopt
                             : _store.take_token(TokenKind::VERIFY_EMAIL, token_hash(token), unix_now());
    if (!uid || _store.set_verified(*uid) != Error::OK)
        return page(400, "Link not valid",
                    "<p>This link is invalid, used or expired. Ask for a new one in the app.</p>");
    log_info(strf("[control] e-mail confirmed for %s", uid->substr(0, 8).c_str()));
    return page(200, "E-mail confirmed", "<p>Your e-mail address is confirmed. You can close this page.</p>");
}

// Does not check the token, only carries it in a hidden field to reset_submit(). Opening the link
// therefore does not use it up, and a bad token shows only once the form is sent.
LinkPage AccountService::reset_form(const std::string& token) {
    return page(
        200, "Choose a new password",
        "<form method=\"post\" action=\"/account/reset\"><input type=\"hidden\" name=\"token\" value=\"" +
            html_escape(token) +
            "\"><p><input type=\"password\" name=\"password\" minlength=\"8\" maxlength=\"128\" "
            "placeholder=\"new password\" required></p><p><button type=\"submit\">Set password</button></p>"
            "</form>");
}

void AccountService::reset_submit(const std::string& token, const std::string& password,
                                  std::function<void(LinkPage)> answer) {
    // Checked before the token is taken, so a password that is too short leaves the link usable
    // for another try. The browser's own length limits can be bypassed, hence the check here.
    if (auto p = password_problem(password); !p.ok())
        return answer(page(400, "Password not accepted", "<p>" + html_escape(p.message) + "</p>"));
    // Taken before hashing starts, so a second submit of the same link during the hashing finds no
    // token.
    auto uid = token.empty() ? std::nullopt
                             : _store.take_token(TokenKind::RESET_PASSWORD, token_hash(token), unix_now());
    if (!uid)
        return answer(page(400, "Link not valid",
                           "<p>This link is invalid, used or expired. Ask for a new one in the app.</p>"));
    // The user id is copied out of the optional into the callback, which runs after this function
    // has returned. The password is stored first, and the address is marked confirmed only if that
    // worked.
    _workers.run([password] { return hash_password(password); },
                 [this, uid = *uid, answer](std::string hash) {
                     // Following the mailed link proves the address as well.
                     if (hash.empty() || _store.set_password(uid, hash) != Error::OK ||
                         _store.set_verified(uid) != Error::OK)
                         return answer(page(500, "Something went wrong",
                                            "<p>The password could not be stored. Try again later.</p>"));
                     log_info(strf("[control] password reset for %s", uid.substr(0, 8).c_str()));
                     answer(page(200, "Password changed",
                                 "<p>Your new password is set. Sign in with it in the app.</p>"));
                 });
}

}  // namespace vq::server
