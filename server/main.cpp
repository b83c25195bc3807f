// varquel-server: the control plane and the media relay in one process by default; each can be
// switched off to run the other alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "platform/net/media_wire.h"
#include "server/avatars/avatar_catalog.h"
#include "server/cluster/nats_bus.h"
#include "server/cluster/relay_directory.h"
#include "server/web/web_files.h"
#include "server/media/media_relay.h"
#include "server/service.h"
#include "server/store/store.h"

using namespace vq;
using namespace vq::server;

namespace {

// The handler does nothing but set this flag, as little else is allowed inside a signal handler.
// The wait loop at the end of main() polls it every 50 ms and does the actual stopping.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// The arguments after the text must follow the order of its conversions: control port, media port,
// both again for the ports-file example, the avatar path, the web path and the relay capacity. An
// option added with a default in its text needs its argument at the matching place.
const std::string HELP = strf(
    "usage: varquel-server [options]\n"
    "  --data-dir=DIR          where accounts and keys are kept (default: per-user data dir/server)\n"
    "  --store=URL             a shared PostgreSQL database (postgresql://...) for the accounts and\n"
    "                          rooms in place of control.db in the data dir\n"
    "  --bind=ADDR             address to listen on (default 127.0.0.1)\n"
    "  --control-port=N|off    control plane port, 0 picks a free one (default %u)\n"
    "  --media-port=N|off      media relay port, 0 picks a free one (default %u)\n"
    "  --ports-file=PATH       write the bound ports as JSON, e.g. {\"control\": %u, \"media\": %u}\n"
    "  --livekit-key=KEY       media access-token key (default $LIVEKIT_API_KEY)\n"
    "  --livekit-secret=S      media access-token secret (default $LIVEKIT_API_SECRET)\n"
    "  --server-key=KEY        control-plane server key (default $VARQUEL_SERVER_KEY, else the clients' "
    "default)\n"
    "  --media-url=URL         media URL handed to clients (default ws://ADDR:MEDIA_PORT; with\n"
    "                          --media-port=off and no --media-url every room is a mesh room)\n"
    "  --nats=URL,...          NATS servers of a cluster (nats://HOST:PORT,...): a relay announces\n"
    "                          itself there under its media URL every second, and the control plane\n"
    "                          gives each relay room the least loaded relay it hears of, moving the\n"
    "                          room's members to another when it dies\n"
    "  -h, --help              this text\n"
    "control plane: --session-ttl=S --refresh-ttl=S --auth-burst=N --auth-rate=PER_S --max-body-bytes=N\n"
    "  --socket-idle=S --public-url=URL --smtp-url=URL --smtp-user=NAME --mail-from=ADDR\n"
    "  --avatar-dir=DIR (the public avatar catalogue: its vrms.json, else its .vrm files, under %s)\n"
    "  --web-dir=DIR (the browser build's page, build-web/web, under %s)\n"
    "  --ice-servers=URL,... (STUN/TURN servers handed to the peers of mesh rooms)\n"
    "several control-plane nodes: --nats=nats://HOST:PORT[,...] (the NATS servers that coordinate\n"
    "  them; needs --store) --node-id=NAME (letters, digits, - and _; default: random). A room runs on\n"
    "  one node at a time and moves to another when that node stops (docs/control-plane.md); a NATS\n"
    "  authorization token comes from $VARQUEL_NATS_TOKEN\n"
    "avatar uploads: --vet-program=PATH (default varquel-vet beside this program) --vet-time=S (10)\n"
    "  --vet-memory-mb=N (1024) --upload-ticket-ttl=S (900) --avatar-page-size=N (50)\n"
    "media relay: --media-threads=N (event loops, 0: one per usable core) --media-flush-ms=MS (0 to 2)\n"
    "  --media-udp-port=N (UDP for lossy media: loop i on N+i; 0, the default: free ports)\n"
    "  --relay-capacity=N (participants it announces room for over --nats, default %lld; 0: no new rooms)\n"
    "The data dir is kept private to this user (0700, its files 0600).\n",
    control_wire::DEFAULT_CONTROL_PORT, media_wire::DEFAULT_MEDIA_PORT, control_wire::DEFAULT_CONTROL_PORT,
    media_wire::DEFAULT_MEDIA_PORT, control_wire::PATH_AVATARS, control_wire::PATH_WEB,
    static_cast<long long>(DEFAULT_RELAY_CAPACITY));

// Shorter HS256 secrets are guessable offline from one captured access token.
constexpr size_t MIN_SECRET_CHARS = 32;

// Reads a setting of a service into `opt`, checked here before anything starts; false when `key`
// names none. `error` tells a bad value.
bool parse_service_flag(const std::string& key, const std::string& value, ServerOptions& opt,
                        std::string& error) {
    // One numeric setting: its flag name, its inclusive range, whether fractions are refused, and
    // where it goes. The target is an optional, so a flag that is not given leaves it unset, which
    // differs from a given 0.
    struct Number {
        const char* name;
        double lo, hi;
        bool whole;
        std::optional<double>* field;
    };
    // The upper end for media-udp-port leaves room for the consecutive ports of the event loops:
    // at N = 65535 - MAX_THREADS the last of MAX_THREADS loops, i = MAX_THREADS - 1, lands on
    // 65534.
    const Number numbers[] = {
        {"session-ttl", 1, 1e9, false, &opt.control.session_ttl_s},
        {"refresh-ttl", 1, 1e9, false, &opt.control.refresh_ttl_s},
        {"auth-burst", 1, 1e6, false, &opt.control.auth_burst},
        {"auth-rate", 0, 1e6, false, &opt.control.auth_per_s},
        {"max-body-bytes", 1024, 1 << 30, true, &opt.control.max_body_bytes},
        {"socket-idle", 0, 1e9, false, &opt.control.socket_idle_s},
        {"vet-time", 0.1, 600, false, &opt.control.vet_time_s},
        {"vet-memory-mb", 64, 65536, true, &opt.control.vet_memory_mb},
        {"upload-ticket-ttl", 1, 86400, false, &opt.control.upload_ticket_ttl_s},
        {"avatar-page-size", 1, 1000, true, &opt.control.avatar_page_size},
        {"media-threads", 0, MAX_THREADS, true, &opt.media.threads},
        {"media-flush-ms", 0, MAX_FLUSH_WINDOW_MS, false, &opt.media.flush_ms},
        {"media-udp-port", 0, 65535 - MAX_THREADS, true, &opt.media.udp_port},
        {"relay-capacity", 0, 1e9, true, &opt.media.capacity},
    };
    for (const Number& f : numbers) {
        if (key != f.name) continue;
        double d = 0;
        // The range test is written as a negated "inside", so that NaN, which fails each
        // comparison, is refused too. It also comes before the cast to int64_t, which would be
        // undefined for a huge value. For a whole setting 2.5 casts to 2, differs from it and is
        // refused.
        if (!parse_double(value, d) || !(d >= f.lo && d <= f.hi) ||
            (f.whole && d != static_cast<double>(static_cast<int64_t>(d)))) {
            error = strf("bad value for --%s: %s (%s %g to %g)", f.name, value.c_str(),
                         f.whole ? "a whole number" : "a number", f.lo, f.hi);
        } else {
            *f.field = d;
        }
        // True even after a bad value: the result says only that the name was recognised. The
        // caller learns of the bad value from a non-empty error.
        return true;
    }
    // Text settings are stored as given. Those that need checking, such as the node id and the
    // directories, are checked in main() once the whole command line has been read, because some
    // checks depend on other flags.
    const std::pair<const char*, std::string*> texts[] = {{"public-url", &opt.control.public_url},
                                                          {"smtp-url", &opt.control.smtp_url},
                                                          {"smtp-user", &opt.control.smtp_user},
                                                          {"mail-from", &opt.control.mail_from},
                                                          {"avatar-dir", &opt.control.avatar_dir},
                                                          {"vet-program", &opt.control.vet_program},
                                                          {"web-dir", &opt.control.web_dir},
                                                          {"ice-servers", &opt.control.ice_servers},
                                                          {"nats", &opt.control.nats},
                                                          {"node-id", &opt.control.node_id}};
    for (const auto& [name, field] : texts) {
        if (key != name) continue;
        *field = value;
        return true;
    }
    if (key == "store") {
        // The URL may carry a password: it is never echoed.
        if (is_postgresql_location(value))
            opt.control.store = value;
        else
            error = "bad value for --store (a postgresql://... URL)";
        return true;
    }
    // Only the fact that the flag was given is passed on; its value is dropped here.
    if (key == "smtp-password") {
        opt.control.smtp_password_flag = true;
        return true;
    }
    return false;
}

// An unset variable and an empty one look the same to the caller. The null test is needed because
// building a std::string from a null pointer is undefined.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Turns "off" into -1 and otherwise takes 0 to 65535, where 0 asks for a free port. The rest of
// main() therefore tests for >= 0 to see whether a service runs. On failure `out` keeps its old
// value.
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

// The data dir holds password hashes, e-mail addresses and the token key: owner-only, including
// what an older server left readable.
bool make_private_dir(const std::string& dir) {
    if (make_dirs(dir) != Error::OK) {
        std::fprintf(stderr, "varquel-server: cannot create data dir %s: %s\n", dir.c_str(),
                     last_file_error().c_str());
        return false;
    }
    // A directory that already existed keeps its old mode, so the mode is set explicitly. This
    // step is fatal while the walk below only warns: once the top is 0700, other ordinary users
    // can no longer reach the files beneath it by path.
    if (::chmod(dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "varquel-server: cannot make data dir %s private\n", dir.c_str());
        return false;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code forms are used throughout so that an unreadable entry ends the walk instead
    // of throwing out of main(). Directory symlinks are not followed by default.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Changing permissions through a symlink would alter its target, which may lie outside the
        // data dir.
        if (it->is_symlink(ec)) continue;
        // Removes bits and adds none, so the owner's own bits stay: 0644 becomes 0600 and 0755
        // becomes 0700.
        fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                        ec);
        // Leaves before the loop's increment, which would clear ec on success and lose the error
        // for the warning below.
        if (ec) break;
    }
    if (ec) log_warning("varquel-server", strf("cannot tighten %s: %s", dir.c_str(), ec.message().c_str()));
    return true;
}

// An empty store beside the token key means the accounts were lost, not that this is a first start.
void warn_if_store_lost(const std::string& dir) {
    // Only logs; the server starts either way. It has to run before anything creates token_key, or
    // a first start would look like a loss.
    std::string db = path_join(dir, "control.db"), key = path_join(dir, "token_key");
    struct stat st {};
    // No token key means no earlier start here, so a missing database is expected.
    if (::stat(key.c_str(), &st) != 0) return;
    bool db_exists = ::stat(db.c_str(), &st) == 0;
    // A zero-length file counts as lost, just like a missing one: it holds no accounts.
    if (db_exists && st.st_size > 0) return;
    log_warning("varquel-server",
                strf("%s is %s but %s exists from an earlier start: the server starts with no accounts "
                     "(restore the database from a backup if they should be there)",
                     db.c_str(), db_exists ? "empty" : "missing", key.c_str()));
}

}  // namespace

// Reads the flags, checks them together, prepares the data dir, then starts the relay and the
// control plane and waits for a signal. Exit status 2 means settings that cannot be used, 1 a
// failure while preparing or starting, and 0 a requested stop or --help. Settings are checked
// before the data dir is touched, so a mistyped command leaves nothing behind there.
int main(int argc, char** argv) {
    // Before anything is created: SQLite makes its -wal and -shm files under the umask, at the
    // first open, so no later chmod can close that window.
    ::umask(077);
    ServerOptions opt;
    // Environment values go in first so that the flags parsed below override them.
    opt.livekit_key = env("LIVEKIT_API_KEY");
    opt.livekit_secret = env("LIVEKIT_API_SECRET");
    opt.server_key = env("VARQUEL_SERVER_KEY");
    if (opt.server_key.empty()) opt.server_key = VARQUEL_DEFAULT_SERVER_KEY;

    for (int i = 1; i < argc; ++i) {
        std::string given = argv[i];
        // Every option is a single argument of the form name=value, so a value given as a separate
        // word ends up here and is refused.
        if (given.empty() || given[0] != '-') {
            std::fprintf(stderr, "varquel-server: unexpected argument %s (see --help)\n", given.c_str());
            return 2;
        }
        // All leading dashes are dropped, so -bind=X and --bind=X mean the same. A lone "-" leaves
        // an empty name, which is reported as an unknown option.
        std::string arg = given;
        while (!arg.empty() && arg[0] == '-') arg.erase(0, 1);
        std::string key = arg, value;
        size_t eq = arg.find('=');
        bool has_value = eq != std::string::npos;
        if (has_value) {
            key = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Takes effect when reached: a bad option before it still ends the program with 2, and
        // those after it are not looked at.
        if (key == "help" || key == "h") {
            std::fputs(HELP.c_str(), stdout);
            return 0;
        }
        // The chain below only records its verdict in these; the errors are reported after it in a
        // fixed order: unknown name, missing value, bad value. Fields may already hold a bad value
        // by then, which does no harm because the program exits.
        bool known = true, ok = true;
        std::string bad_value;
        if (key == "data-dir") {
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
        } else if (key == "nats") {
            // The relay takes the parsed list, while the control plane keeps the raw text.
            ok = parse_nats_servers(value, opt.nats_servers, bad_value);
            opt.control.nats = value;  // the control plane's nodes meet there too
        } else if (parse_service_flag(key, value, opt, bad_value)) {
            ok = bad_value.empty();
        } else {
            known = false;
        }
        if (!known) {
            // Prints the argument only up to '=', so that a misspelt secret option does not put
            // its value on the terminal or in a log.
            std::fprintf(stderr, "varquel-server: unknown option %s (see --help)\n",
                         given.substr(0, given.find('=')).c_str());
            return 2;
        }
        // Comes before the test of ok, because an empty value also fails parse_port() and would
        // otherwise be reported as a bad port. An empty value is refused for every option, so a
        // flag cannot be used to blank a setting taken from the environment.
        if (!has_value || value.empty()) {
            std::fprintf(stderr, "varquel-server: --%s needs a value (--%s=...; see --help)\n", key.c_str(),
                         key.c_str());
            return 2;
        }
        if (!ok) {
            // parse_port() returns no text of its own, so its message is made here.
            if (bad_value.empty())
                bad_value = strf("bad value for --%s: %s (a port number 0-65535, or off)", key.c_str(),
                                 value.c_str());
            std::fprintf(stderr, "varquel-server: %s\n", bad_value.c_str());
            return 2;
        }
    }
    if (!opt.control.nats.empty()) {
        std::vector<std::string> servers;
        std::string why;
        if (!parse_nats_servers(opt.control.nats, servers, why)) {
            std::fprintf(stderr, "varquel-server: %s\n", why.c_str());
            return 2;
        }
        // Without --store a control plane hears only the relays there: nodes of one cluster share
        // one PostgreSQL database.
        if (opt.control.store.empty() && !opt.control.node_id.empty()) {
            std::fprintf(
                stderr, "varquel-server: --node-id needs --store: the nodes share one PostgreSQL database\n");
            return 2;
        }
    }
    // The cast to unsigned char matters: std::isalnum is undefined for a negative char, which
    // bytes above 127 are where char is signed.
    if (!opt.control.node_id.empty()) {
        const std::string& id = opt.control.node_id;
        bool ok = id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                  });
        if (!ok) {
            std::fprintf(stderr,
                         "varquel-server: bad value for --node-id (up to 64 letters, digits, - and _)\n");
            return 2;
        }
    }
    if (opt.media_port >= 0 && !opt.nats_servers.empty() && opt.media_url.empty() &&
        (opt.bind_address == "0.0.0.0" || opt.bind_address == "::")) {
        std::fprintf(stderr,
                     "varquel-server: a relay listening on every address (--bind=%s) announces itself over "
                     "--nats by the URL clients reach it at: set --media-url\n",
                     opt.bind_address.c_str());
        return 2;
    }
    if (opt.media_port < 0 && opt.control_port < 0) {
        std::fprintf(stderr,
                     "varquel-server: --control-port=off and --media-port=off leave nothing to run\n");
        return 2;
    }
    // Without a relay (and no --media-url of another one) no media tokens are minted: mesh rooms.
    const bool mints_tokens = opt.media_port >= 0 || !opt.media_url.empty();
    if (mints_tokens && (opt.livekit_key.empty() || opt.livekit_secret.empty())) {
        std::fprintf(
            stderr,
            "varquel-server: no media access-token key pair: set LIVEKIT_API_KEY and LIVEKIT_API_SECRET "
            "(or --livekit-key/--livekit-secret)\n");
        return 2;
    }
    // The length is counted in bytes, and 32 is just enough. A server that mints no media tokens
    // skips this check along with the one above.
    if (mints_tokens && opt.livekit_secret.size() < MIN_SECRET_CHARS) {
        std::fprintf(stderr,
                     "varquel-server: the media access-token secret (LIVEKIT_API_SECRET or --livekit-secret) "
                     "has %zu characters; it needs at least %zu\n",
                     opt.livekit_secret.size(), MIN_SECRET_CHARS);
        return 2;
    }
    // Opened even when the control plane is off, so a wrong path is still refused; a good one then
    // only draws the warning that nothing will serve it.
    if (!opt.control.avatar_dir.empty()) {
        std::string why;
        opt.avatar_catalog = AvatarCatalog::open(opt.control.avatar_dir, why);
        if (!opt.avatar_catalog) {
            std::fprintf(stderr, "varquel-server: %s\n", why.c_str());
            return 2;
        }
        if (opt.control_port < 0)
            log_warning("varquel-server", "--avatar-dir is served by the control plane, which is off");
    }
    // The checker is looked for only when there is a control plane to use it. One named by
    // --vet-program must be runnable or the start fails, while a missing default merely turns
    // avatar uploads off.
    if (opt.control_port >= 0) {
        if (!opt.control.vet_program.empty()) {
            // The checker runs from "/", so a relative path is made whole here.
            std::error_code ec;
            opt.control.vet_program = std::filesystem::absolute(opt.control.vet_program, ec).string();
            if (::access(opt.control.vet_program.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "varquel-server: --vet-program: %s cannot be run\n",
                             opt.control.vet_program.c_str());
                return 2;
            }
        } else {
            // /proc/self/exe leads to the real program file whatever directory it was started
            // from. If the link cannot be read, the path shrinks to a bare "varquel-vet" relative
            // to the working directory; the test of ec keeps that one from being used.
            std::error_code ec;
            std::string beside =
                (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "varquel-vet").string();
            if (!ec && ::access(beside.c_str(), X_OK) == 0)
                opt.control.vet_program = beside;
            else
                log_warning("varquel-server",
                            strf("avatar uploads are off: no avatar checker at %s (see --vet-program)",
                                 beside.c_str()));
        }
    }
    if (!opt.control.web_dir.empty()) {
        std::string why;
        opt.web_files = WebFiles::open(opt.control.web_dir, why);
        if (!opt.web_files) {
            std::fprintf(stderr, "varquel-server: %s\n", why.c_str());
            return 2;
        }
        if (opt.control_port < 0)
            log_warning("varquel-server", "--web-dir is served by the control plane, which is off");
    }
    if (opt.data_dir.empty()) opt.data_dir = path_join(data_dir(), "server");
    if (!make_private_dir(opt.data_dir)) return 1;
    // With --store the accounts are in PostgreSQL, so a missing control.db would mean nothing.
    if (opt.control_port >= 0 && opt.control.store.empty()) warn_if_store_lost(opt.data_dir);

    // Installed before the services start, so a signal during a slow start is remembered: the
    // start runs through, the wait loop ends at once and the normal stop follows.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Json ports = Json::object();
    std::unique_ptr<Service> media, control;
    std::string error;
    // The relay starts before the control plane because its bound port may be needed for the media
    // URL handed to clients.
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
    // The registrar is given the bus by reference and calls into the relay, so it has to go first.
    // Declared last, it is also destroyed first, then the bus, then the services.
    std::unique_ptr<NatsBus> relay_bus;
    std::unique_ptr<RelayRegistrar> registrar;
    if (media && !opt.nats_servers.empty()) {
        // Nothing is subscribed on this link: what the library hands back may run where it arrives.
        relay_bus = NatsBus::connect(
            opt.nats_servers, "varquel-relay", [](std::function<void()> fn) { fn(); }, error,
            env("VARQUEL_NATS_TOKEN"));
        if (!relay_bus) {
            std::fprintf(stderr, "varquel-server: %s\n", error.c_str());
            media->stop();
            return 1;
        }
        Service* relay = media.get();
        // The test asks whether a capacity was given, not whether it is non-zero:
        // --relay-capacity=0 is announced as 0, and only an absent flag gives the default.
        registrar = RelayRegistrar::start(
            *relay_bus, opt.media_url,
            opt.media.capacity ? static_cast<int64_t>(*opt.media.capacity) : DEFAULT_RELAY_CAPACITY,
            [relay](int64_t& rooms, int64_t& participants) { relay->media_load(rooms, participants); });
    }
    if (opt.control_port >= 0) {
        control = start_control_service(opt, error);
        if (!control) {
            std::fprintf(stderr, "varquel-server: control plane did not start: %s\n", error.c_str());
            // The registrar goes before the relay stops, because its callback asks the relay for
            // its load.
            registrar.reset();
            if (media) media->stop();
            return 1;
        }
        ports["control"] = control->port();
        log_info(strf("[server] control plane on %s:%u", opt.bind_address.c_str(), control->port()));
    }
    // Written once both services are up, so whoever waits for the file finds its ports already
    // bound. A service that is off has no entry. Failing to write it is reported but does not stop
    // the server.
    if (!opt.ports_file.empty() && write_file_atomic(opt.ports_file, ports.dump(), 0644) != Error::OK) {
        std::fprintf(stderr, "varquel-server: cannot write %s\n", opt.ports_file.c_str());
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_info("[server] stopping");
    // Stops in the reverse of the start order, so the control plane is not still sending clients
    // to a relay that has already stopped.
    if (control) control->stop();
    registrar.reset();  // says it is leaving, so its rooms move at once
    if (media) media->stop();
    return 0;
}
