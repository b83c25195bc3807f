// Outgoing mail of the control plane (verification and password-reset links). By default each
// mail is written as one file into an outbox folder; with an SMTP relay configured it is sent
// through libcurl on the mailer's own worker thread, so a slow relay never stalls the event loop.
// Owned by the control server; send() from its event-loop thread.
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

    // `to` must already be a checked address. The log line names the recipient and the
    // subject only: the body carries a secret link.
    void send(const std::string& to, const std::string& subject, const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
