/*
 * Turns each mail into a complete message and gets it out one of two ways, chosen by whether
 * smtp_url is empty. With a relay, send() queues the message under the mutex and a single worker
 * thread hands it to libcurl; without one, send() writes it to a file itself and no worker exists.
 * The options are in place before the worker starts and are only read after that, so the queue and
 * the stopping flag are what the mutex guards. The destructor lets the worker drain the queue
 * before it joins.
 */
#include "server/control/mailer.h"

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

namespace {

struct Mail {
    std::string to, subject, message;
};

// gmtime_r yields UTC, which is what makes the fixed +0000 true in whatever time zone the server
// runs.
std::string rfc5322_date() {
    char buf[64];
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// Read position in a message that deliver() keeps alive for the whole transfer; only a pointer to
// it is held.
struct ReadState {
    const std::string* data;
    size_t offset = 0;
};

// libcurl calls this until it returns 0, the end of the message. A 100-byte message read through a
// 64-byte buffer gives 64, then 36, then 0.
size_t read_payload(char* buffer, size_t size, size_t nitems, void* user) {
    auto* st = static_cast<ReadState*>(user);
    size_t n = std::min(size * nitems, st->data->size() - st->offset);
    std::copy_n(st->data->data() + st->offset, n, buffer);
    st->offset += n;
    return n;
}

}  // namespace

struct Mailer::Impl {
    MailerOptions opt;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Mail> queue;
    bool stopping = false;
    std::thread worker;

    void run() {
        for (;;) {
            Mail m;
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stopping || !queue.empty(); });
                // Reached with an empty queue only when stopping, so mails still waiting at
                // shutdown go out before the worker ends.
                if (queue.empty()) return;
                m = std::move(queue.front());
                queue.pop_front();
            }
            // Outside the lock, so that send() can queue more while a slow relay is being served.
            deliver(m);
        }
    }

    void deliver(const Mail& m) {
        CURL* curl = curl_easy_init();
        if (!curl) return;
        ReadState st{&m.message};
        curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
        curl_easy_setopt(curl, CURLOPT_URL, opt.smtp_url.c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + opt.from + ">").c_str());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_payload);
        curl_easy_setopt(curl, CURLOPT_READDATA, &st);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        // Credentials only ever travel encrypted.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, opt.smtp_user.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL);
        if (!opt.smtp_user.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, opt.smtp_user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, opt.smtp_password.c_str());
        }
        CURLcode rc = curl_easy_perform(curl);
        // The mail has left the queue already, so a failure is logged and not retried.
        if (rc != CURLE_OK)
            log_warning("Mailer", strf("sending to %s failed: %s", m.to.c_str(), curl_easy_strerror(rc)));
        // libcurl uses the recipient list without copying it, so it is freed only after the
        // transfer.
        curl_slist_free_all(rcpt);
        curl_easy_cleanup(curl);
    }
};

Mailer::Mailer(MailerOptions options) : _impl(std::make_unique<Impl>()) {
    _impl->opt = std::move(options);
    if (!_impl->opt.smtp_url.empty()) {
        _impl->worker = std::thread([this] { _impl->run(); });
        return;
    }
    log_info(
        strf("[control] no mail relay configured (--smtp-url): mail goes to the outbox %s and "
             "each mailed link is written to this log",
             _impl->opt.outbox_dir.c_str()));
}

Mailer::~Mailer() {
    // Not joinable means outbox mode, where there is nothing to drain.
    if (_impl->worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_impl->mu);
            _impl->stopping = true;
        }
        _impl->cv.notify_all();
        _impl->worker.join();
    }
}

void Mailer::send(const std::string& to, const std::string& subject, const std::string& body,
                  const std::string& link) {
    std::string message = "Date: " + rfc5322_date() + "\r\nFrom: <" + _impl->opt.from + ">\r\nTo: <" + to +
                          ">\r\nSubject: " + subject +
                          "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
                          "\r\n";
    if (_impl->opt.smtp_url.empty()) {
        make_dirs(_impl->opt.outbox_dir);
        // The random part keeps mails written within the same second from sharing a name.
        std::string name =
            strf("%lld-%s.eml", static_cast<long long>(time(nullptr)), hex_encode(random_bytes(6)).c_str());
        if (write_file_atomic(path_join(_impl->opt.outbox_dir, name), message, 0600) != Error::OK) {
            log_warning("Mailer", strf("cannot write the outbox: %s", last_file_error().c_str()));
            return;
        }
        log_info(strf("[control] mail to %s: \"%s\" (outbox %s), link: %s", to.c_str(), subject.c_str(),
                      name.c_str(), link.c_str()));
        return;
    }
    log_info(strf("[control] mail to %s: \"%s\" (smtp)", to.c_str(), subject.c_str()));
    {
        std::lock_guard<std::mutex> lock(_impl->mu);
        _impl->queue.push_back(Mail{to, subject, message});
    }
    _impl->cv.notify_one();
}

}  // namespace vq::server
