// Outgoing mail of the control plane (verification and password-reset links). By default each
// mail is written as one file into an outbox folder, and as no mail leaves the machine then, its
// link is written to the server's log too, where the person running the server finds it; with an
// SMTP relay configured it is sent through libcurl on the mailer's own worker thread, so a slow
// relay never stalls the event loop, and the link is never logged. Owned by the control server;
// send() from its event-loop thread.
#pragma once

#include <memory>
#include <string>

namespace vq::server {

struct MailerOptions {
    std::string outbox_dir;  // used when smtp_url is empty
    std::string smtp_url;    // smtp://host:587 or smtps://host:465
    std::string smtp_user;
    std::string smtp_password;
    std::string from = "varquel@localhost";
};

class Mailer {
public:
    explicit Mailer(MailerOptions options);
    ~Mailer();  // sends what is queued, then stops the worker
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // `to` must already be a checked address; `link` is the one-use link the body carries. The
    // log line names the recipient and the subject, and the link only when there is no relay.
    void send(const std::string& to, const std::string& subject, const std::string& body,
              const std::string& link);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
