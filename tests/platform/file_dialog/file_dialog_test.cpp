// The desktop file dialog: which chooser is taken by what exists, the child-process choosers
// (fake zenity and kdialog scripts on PATH: their arguments, their answers, a cancel, the frame
// loop running while they are open), and the portal over a private session bus with a portal of
// the test's own.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/text.h"
#include "platform/file_dialog/file_dialog.h"
#include "tests/support/server_process.h"

namespace vq {
namespace {

// The tests below spell out these words in the arguments and portal fields they expect, so a
// change here needs the same change there.
const FilePickRequest VRM_PICK{"Choose a VRM avatar", "VRM avatars", {"*.vrm"}};

// Sets an environment variable for one test and puts the old value back.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
        // The old value is copied before the variable is changed, since the pointer from getenv
        // may not outlive setenv or unsetenv.
        if (const char* v = std::getenv(name.c_str())) old = v;
        // No value means the variable is removed, which is not the same as setting it to an empty
        // string.
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    // A variable that was absent before is removed again. Nested objects for one name unwind in
    // reverse order, so each puts back what it found.
    ~EnvVar() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// PATH holds nothing but the test's own folder, so choosers installed on the machine are not
// found. Scripts must therefore name other programs by full path. The folder is declared before
// PATH because PATH is built from it, and members are destroyed in reverse, so the old PATH is
// back before the folder object goes.
struct FileDialogTest : ::testing::Test {
    testing::TempFolder bin{"dialog-bin"};
    EnvVar path{"PATH", bin.path};
    // Keeps the bus address of the session running the tests out of them; the portal test sets its
    // own.
    EnvVar bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

    // A chooser script that records its arguments one a line and answers as told.
    void fake(const std::string& name, const std::string& body) {
        std::string file = bin.path + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete before it can be run. Opening it truncates, so a second call with the same name
        // replaces the script, and each run likewise overwrites the recorded arguments.
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << bin.path << "/"
                            << name << ".args\"\n"
                            << body << "\n";
        chmod(file.c_str(), 0755);
    }
    std::vector<std::string> args_of(const std::string& name) {
        auto text = read_file(bin.path + "/" + name + ".args");
        if (!text) return {};
        auto lines = split(*text, '\n');
        // The newline after the last argument leaves one empty piece: "a\nb\n" splits into "a",
        // "b" and "". Only that one is dropped, so an empty last argument would still be seen.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    // Runs the pick, counting the frames that pass while it is open.
    std::string pick(FileDialog& dialog, int* frames = nullptr) {
        Scheduler scheduler;
        uint64_t start = scheduler.frame();
        // The sleep gives frames a length of at least about 1 ms, which lets the tests read a
        // frame count as time passing.
        auto out = scheduler.run_until_complete(dialog.pick_file(VRM_PICK), 100000, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        if (frames) *frames = int(scheduler.frame() - start);
        // Kept apart from the empty string, which is what a cancelled pick gives.
        return out.value_or("(did not finish)");
    }
};

TEST_F(FileDialogTest, TakesWhatExists) {
    // No script has been written yet and no bus address is set, so there is nothing to take.
    EXPECT_EQ(make_desktop_file_dialog(), nullptr);
    fake("kdialog", "exit 1");
    ASSERT_TRUE(make_desktop_file_dialog());
    EXPECT_EQ(make_desktop_file_dialog()->kind(), "kdialog");
    // Both scripts can be run now, so this shows that zenity goes before kdialog.
    fake("zenity", "exit 1");
    EXPECT_EQ(make_desktop_file_dialog()->kind(), "zenity");
    // A file by that name that cannot be run does not count.
    chmod((bin.path + "/zenity").c_str(), 0644);
    EXPECT_EQ(make_desktop_file_dialog()->kind(), "kdialog");
    EXPECT_EQ(find_on_path("kdialog"), bin.path + "/kdialog");
    EXPECT_EQ(find_on_path("../kdialog"), "");
}

TEST_F(FileDialogTest, ZenityAnswersWithThePathWhileFramesGoOn) {
    // A path with a space and a quote, as a shell would mangle it were one in between.
    fake("zenity", "/bin/sleep 0.3\necho \"/home/u/My 'avatar'.vrm\"");
    auto dialog = make_zenity_file_dialog();
    ASSERT_TRUE(dialog);
    int frames = 0;
    EXPECT_EQ(pick(*dialog, &frames), "/home/u/My 'avatar'.vrm");
    // 0.3 s is at most about 300 frames of 1 ms; the low bound leaves room for a slow machine.
    EXPECT_GT(frames, 20);
    EXPECT_EQ(args_of("zenity"), (std::vector<std::string>{"--file-selection", "--title=Choose a VRM avatar",
                                                           "--file-filter=VRM avatars | *.vrm"}));
    fake("zenity", "exit 1");  // cancelled
    EXPECT_EQ(pick(*dialog), "");
    // A path is printed here, yet the exit code is not 0, so the output must not be taken as an
    // answer.
    fake("zenity", "echo /tmp/half.vrm; exit 5");  // failed
    EXPECT_EQ(pick(*dialog), "");
}

TEST_F(FileDialogTest, KdialogGetsItsOwnArguments) {
    fake("kdialog", "echo /data/a.vrm");
    auto dialog = make_kdialog_file_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(pick(*dialog), "/data/a.vrm");
    // The filter has its pattern first and its name second, the reverse of zenity's order, and the
    // title is an argument of its own.
    EXPECT_EQ(args_of("kdialog"), (std::vector<std::string>{"--title", "Choose a VRM avatar",
                                                            "--getopenfilename", ".", "*.vrm|VRM avatars"}));
}

TEST_F(FileDialogTest, FixedAnswerForAutomation) {
    auto dialog = make_fixed_file_dialog("/x/y.vrm");
    EXPECT_EQ(dialog->kind(), "fixed");
    // Starts at -1 so that the 0 checked below must have been written by pick; the fixed answer
    // comes without a frame passing.
    int frames = -1;
    EXPECT_EQ(pick(*dialog, &frames), "/x/y.vrm");
    EXPECT_EQ(frames, 0);
}

// A portal of our own on a private bus: answers OpenFile with the request path, then sends the
// Response signal with `uris` (or the code `response`) a little later.
class FakePortal {
public:
    // The thread starts only if connecting, registering and taking the name all worked, and ok()
    // reports just that. The chain stops at the first failure, so no later call is handed an error
    // that is already set. A private connection is used because the destructor closes it, which
    // libdbus does not allow for a shared one.
    explicit FakePortal(std::string address, uint32_t response, std::string uri)
        : _response(response), _uri(std::move(uri)) {
        DBusError err;
        dbus_error_init(&err);
        _bus = dbus_connection_open_private(address.c_str(), &err);
        if (_bus && dbus_bus_register(_bus, &err) &&
            dbus_bus_request_name(_bus, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &err) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            _thread = std::thread([this] { _serve(); });
        dbus_error_free(&err);
    }
    // The thread uses the connection until it has been joined, so closing comes last. Closing also
    // gives up the bus name, which the next portal in the test needs.
    ~FakePortal() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_bus) {
            dbus_connection_close(_bus);
            dbus_connection_unref(_bus);
        }
    }
    bool ok() const { return _thread.joinable(); }
    // Written by the serving thread before it replies; read them only after the pick has finished.
    std::string title, filter_name, filter_glob;

private:
    void _serve() {
        // Waits at most 20 ms for traffic, so a stop request is noticed soon, and ends when the
        // connection is lost.
        while (!_stop && dbus_connection_read_write(_bus, 20)) {
            // One read can bring several messages, so the queue is emptied before waiting again. A
            // popped message belongs to the caller and has to be released.
            while (DBusMessage* m = dbus_connection_pop_message(_bus)) {
                if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile"))
                    _answer(m);
                dbus_message_unref(m);
            }
        }
    }
    void _answer(DBusMessage* call) {
        DBusMessageIter it, dict, entry, var;
        dbus_message_iter_init(call, &it);
        const char* s = nullptr;
        // Steps over the first argument, the parent window, to reach the title.
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &s);
        title = s;
        dbus_message_iter_next(&it);
        dbus_message_iter_recurse(&it, &dict);
        std::string token;
        for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
            dbus_message_iter_recurse(&dict, &entry);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            // Option values are wrapped in a variant, which must be entered before the value can
            // be read.
            dbus_message_iter_recurse(&entry, &var);
            if (std::string_view(key) == "handle_token") {
                dbus_message_iter_get_basic(&var, &s);
                token = s;
            } else if (std::string_view(key) == "filters") {
                // The filters are an array of (name, array of (kind, pattern)). Only the first
                // filter and its first pattern are read, and the kind number is stepped over.
                DBusMessageIter filters, filter, globs, glob;
                dbus_message_iter_recurse(&var, &filters);
                dbus_message_iter_recurse(&filters, &filter);
                dbus_message_iter_get_basic(&filter, &s);
                filter_name = s;
                dbus_message_iter_next(&filter);
                dbus_message_iter_recurse(&filter, &globs);
                dbus_message_iter_recurse(&globs, &glob);
                dbus_message_iter_next(&glob);
                dbus_message_iter_get_basic(&glob, &s);
                filter_glob = s;
            }
        }
        // The request path follows the portal's convention, which lets a caller work it out
        // beforehand: sender ":1.42" loses its colon and becomes "1_42", followed by the caller's
        // token.
        std::string sender = dbus_message_get_sender(call) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        DBusMessage* reply = dbus_message_new_method_return(call);
        const char* h = handle.c_str();
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &h, DBUS_TYPE_INVALID);
        dbus_connection_send(_bus, reply, nullptr);
        dbus_message_unref(reply);
        // Sending only queues the message; without the flush the reply could sit there through the
        // sleep below.
        dbus_connection_flush(_bus);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the user choosing

        DBusMessage* signal = dbus_message_new_signal(h, "org.freedesktop.portal.Request", "Response");
        // The body is the response code and a dictionary holding "uris", a variant with an array
        // of strings. Containers must be closed in the reverse of the order they were opened.
        DBusMessageIter out, results, e, v, uris;
        dbus_message_iter_init_append(signal, &out);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &_response);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
        dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
        const char* key = "uris";
        dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, "as", &v);
        dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &uris);
        // The address is sent even with a cancel code, so that case shows that the code decides
        // and not a missing address.
        const char* u = _uri.c_str();
        dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &u);
        dbus_message_iter_close_container(&v, &uris);
        dbus_message_iter_close_container(&e, &v);
        dbus_message_iter_close_container(&results, &e);
        dbus_message_iter_close_container(&out, &results);
        dbus_connection_send(_bus, signal, nullptr);
        dbus_message_unref(signal);
        dbus_connection_flush(_bus);
    }

    // The test's thread touches this only before the serving thread starts and after it is joined.
    DBusConnection* _bus = nullptr;
    uint32_t _response;
    std::string _uri;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(FileDialogTest, PortalOnTheSessionBus) {
    std::string daemon = "/usr/bin/dbus-daemon";
    if (access(daemon.c_str(), X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    testing::ChildProcess bus_daemon;
    std::string address_file = bin.path + "/bus-address";
    std::string socket = bin.path + "/bus";
    std::string config = bin.path + "/bus.conf";
    // The policy lets any client own any name, which FakePortal needs to take the portal's. The
    // file is closed by the end of the statement, before the daemon reads it.
    std::ofstream(config)
        << "<busconfig><type>session</type><listen>unix:path=" << socket
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    ASSERT_TRUE(bus_daemon.start(daemon, {"--nofork", "--config-file=" + config}, {}, bin.path + "/bus.log"));
    std::string address = "unix:path=" + socket;
    // The daemon needs a moment to create its socket; this waits about 2 s at most (200 times 10
    // ms).
    for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EnvVar session("DBUS_SESSION_BUS_ADDRESS", address);

    // No portal on the bus: the next chooser is taken.
    fake("zenity", "exit 1");
    // The zenity script stays in place for the cases below, so they also show that a portal is
    // preferred to it.
    EXPECT_EQ(make_desktop_file_dialog()->kind(), "zenity");

    struct Case {
        uint32_t response;
        std::string uri, expected;
    };
    const Case cases[] = {
        {0, "file:///home/u/My%20Avatar.vrm", "/home/u/My Avatar.vrm"},
        {1, "file:///home/u/ignored.vrm", ""},  // cancelled
        {0, "https://elsewhere/a.vrm", ""},     // not a local file
    };
    for (const Case& c : cases) {
        // A new portal for each case; it is destroyed at the end of the round, after the dialog
        // declared later.
        FakePortal portal(address, c.response, c.uri);
        ASSERT_TRUE(portal.ok());
        auto dialog = make_desktop_file_dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->kind(), "portal");
        int frames = 0;
        EXPECT_EQ(pick(*dialog, &frames), c.expected) << c.uri;
        EXPECT_GT(frames, 10);  // the loop ran while the portal's user chose
        EXPECT_EQ(portal.title, "Choose a VRM avatar");
        EXPECT_EQ(portal.filter_name, "VRM avatars");
        EXPECT_EQ(portal.filter_glob, "*.vrm");
    }
}

}  // namespace
}  // namespace vq
