// varquel-server: the control plane and the media relay in one process by default; each can be
// switched off to run the other alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <chrono>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "platform/net/media_wire.h"
#include "server/service.h"

using namespace vq;
using namespace vq::server;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

const std::string HELP = strf(
    "usage: varquel-server [options]\n"
    "  --data-dir=DIR          where accounts and keys are kept (default: per-user data dir/server)\n"
    "  --bind=ADDR             address to listen on (default 127.0.0.1)\n"
    "  --control-port=N|off    control plane port, 0 picks a free one (default %u)\n"
    "  --media-port=N|off      media relay port, 0 picks a free one (default %u)\n"
    "  --ports-file=PATH       write the bound ports as JSON, e.g. {\"control\": %u, \"media\": %u}\n"
    "  --livekit-key=KEY       media access-token key (default $LIVEKIT_API_KEY)\n"
    "  --livekit-secret=S      media access-token secret (default $LIVEKIT_API_SECRET)\n"
    "  --server-key=KEY        control-plane server key (default $VARQUEL_SERVER_KEY, else the clients' "
    "default)\n"
    "  --media-url=URL         media URL handed to clients (default ws://ADDR:MEDIA_PORT)\n"
    "  --help                  this text\n",
    control_wire::DEFAULT_CONTROL_PORT, media_wire::DEFAULT_MEDIA_PORT, control_wire::DEFAULT_CONTROL_PORT,
    media_wire::DEFAULT_MEDIA_PORT);

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool parse_port(const std::string& value, int& out) {
    if (value == "off") {
        out = -1;
        return true;
    }
    int64_t n;
    if (!parse_int(value, n) || n < 0 || n > 65535) return false;
    out = static_cast<int>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions opt;
    opt.livekit_key = env("LIVEKIT_API_KEY");
    opt.livekit_secret = env("LIVEKIT_API_SECRET");
    opt.server_key = env("VARQUEL_SERVER_KEY");
    if (opt.server_key.empty()) opt.server_key = VARQUEL_DEFAULT_SERVER_KEY;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        while (!arg.empty() && arg[0] == '-') arg.erase(0, 1);
        std::string key = arg, value;
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        bool ok = true;
        if (key == "help") {
            std::fputs(HELP.c_str(), stdout);
            return 0;
        } else if (key == "data-dir") {
            opt.data_dir = value;
        } else if (key == "bind") {
            opt.bind_address = value;
        } else if (key == "control-port") {
            ok = parse_port(value, opt.control_port);
        } else if (key == "media-port") {
            ok = parse_port(value, opt.media_port);
        } else if (key == "ports-file") {
            opt.ports_file = value;
        } else if (key == "livekit-key") {
            opt.livekit_key = value;
        } else if (key == "livekit-secret") {
            opt.livekit_secret = value;
        } else if (key == "server-key") {
            opt.server_key = value;
        } else if (key == "media-url") {
            opt.media_url = value;
        } else {
            opt.extra[key] = value;
        }
        if (!ok) {
            std::fprintf(stderr, "varquel-server: bad value for --%s: %s\n", key.c_str(), value.c_str());
            return 2;
        }
    }
    if (opt.data_dir.empty()) opt.data_dir = path_join(data_dir(), "server");
    if (make_dirs(opt.data_dir) != Error::OK) {
        std::fprintf(stderr, "varquel-server: cannot create data dir %s\n", opt.data_dir.c_str());
        return 1;
    }
    if ((opt.media_port >= 0 || opt.control_port >= 0) &&
        (opt.livekit_key.empty() || opt.livekit_secret.empty())) {
        std::fprintf(
            stderr,
            "varquel-server: no media access-token key pair: set LIVEKIT_API_KEY and LIVEKIT_API_SECRET "
            "(or --livekit-key/--livekit-secret)\n");
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Json ports = Json::object();
    std::unique_ptr<Service> media, control;
    std::string error;
    if (opt.media_port >= 0) {
        media = start_media_service(opt, error);
        if (!media) {
            std::fprintf(stderr, "varquel-server: media relay did not start: %s\n", error.c_str());
            return 1;
        }
        ports["media"] = media->port();
        log_info(strf("[server] media relay on %s:%u", opt.bind_address.c_str(), media->port()));
        if (opt.media_url.empty())
            opt.media_url = strf("ws://%s:%u", opt.bind_address.c_str(), media->port());
    }
    if (opt.control_port >= 0) {
        control = start_control_service(opt, error);
        if (!control) {
            std::fprintf(stderr, "varquel-server: control plane did not start: %s\n", error.c_str());
            if (media) media->stop();
            return 1;
        }
        ports["control"] = control->port();
        log_info(strf("[server] control plane on %s:%u", opt.bind_address.c_str(), control->port()));
    }
    if (!opt.ports_file.empty() && write_file_atomic(opt.ports_file, ports.dump(), 0644) != Error::OK) {
        std::fprintf(stderr, "varquel-server: cannot write %s\n", opt.ports_file.c_str());
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_info("[server] stopping");
    if (control) control->stop();
    if (media) media->stop();
    return 0;
}
