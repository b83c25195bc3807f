/*
 * Turns options into delayed actions on the session, client, people and chat objects. The
 * constructor only arms them: timed ones are spawned as _after tasks that wait and then run a
 * lambda, while the rejoin hangs on the session_ended signal. The lambdas look at the host rights,
 * roster and room when they fire, not when they are armed.
 */
#include "app/scripted_actions.h"

#include "app/chat_link.h"
#include "app/people_shell.h"
#include "app/roster.h"
#include "app/user_args.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"

namespace vq {

namespace {
constexpr double REJOIN_AFTER_EJECT_S = 2.0;
}

ScriptedActions::ScriptedActions(Context context, const Json& args) : _c(std::move(context)) {
    if (args.contains("kill-socket")) {
        // Read now and captured by value, because args is only a reference and may be gone when
        // the timer fires.
        bool expire = arg_flag(args, "expire-token");
        _c.scheduler.spawn(_after(arg_real(args, "kill-socket", 0), [this, expire] {
            log_info(strf("[varquel] scripted: kill-socket%s", expire ? " (token expired first)" : ""));
            if (expire) _c.client.debug_expire_token();
            _c.client.debug_kill_socket();
        }));
    }
    if (args.contains("kick-after")) {
        _c.scheduler.spawn(_after(arg_real(args, "kick-after", 0), [this] {
            // Host rights can change during the wait, so they are tested here and not when arming.
            if (!_c.session.is_host()) {
                log_info("[varquel] scripted: kick-after — not host, nothing to do");
                return;
            }
            // The members come from a std::map, so the one kicked is the first in id order, not
            // the first to join: of "b2" and "a9", "a9" goes. Returning straight after the kick
            // also means the loop never steps on through a roster the kick may have changed.
            for (auto& [id, profile] : _c.roster.members())
                if (id != _c.identity) {
                    log_info("[varquel] scripted: kicking " + utf8_prefix(id, 8));
                    _c.session.kick_member(id);
                    return;
                }
            log_info("[varquel] scripted: kick-after — nobody to kick");
        }));
    }
    if (args.contains("invite-after")) {
        _c.scheduler.spawn(_after(arg_real(args, "invite-after", 0), [this] {
            log_info("[varquel] scripted: invite-after");
            // The action is a plain function and cannot co_await, so the request runs as a task of
            // its own.
            _c.scheduler.spawn(_invite_first_online());
        }));
    }
    if (args.contains("chat-after")) {
        _c.scheduler.spawn(_after(arg_real(args, "chat-after", 0), [this] {
            _c.chat.send(strf("hello from %s", utf8_prefix(_c.identity, 8).c_str()));
        }));
    }
    if (args.contains("rejoin-on-eject"))
        _connections.push_back(_c.session.session_ended.connect([this](DisconnectReason reason) {
            // Other reasons for the end do not lead back to the room. Each ejection starts a new
            // wait, so a repeated one is answered again.
            if (reason == DisconnectReason::EJECTED)
                _c.scheduler.spawn(_after(REJOIN_AFTER_EJECT_S,
                                          [this] { _c.scheduler.spawn(_c.people.auto_join(_c.room)); }));
        }));
}

// The action is taken by value so that it lives in the coroutine's frame across the wait; a
// reference to the caller's temporary would dangle.
Task<void> ScriptedActions::_after(double seconds, std::function<void()> action) {
    co_await delay(seconds);
    action();
}

Task<void> ScriptedActions::_invite_first_online() {
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::LIST_ONLINE, Json::object());
    // Passes over entries without an id and the user's own, and stops after one invitation. If
    // none qualifies, the line below is logged.
    for (auto& user : control_wire::parse_online_list(answer))
        if (!user.user_id.empty() && user.user_id != _c.client.user_id) {
            _c.people.invite_user(user.user_id);
            co_return;
        }
    log_info("[varquel] scripted: invite-after — nobody online");
}

}  // namespace vq
