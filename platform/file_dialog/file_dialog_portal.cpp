// The XDG desktop portal's FileChooser.OpenFile, on a private session-bus connection. The call
// answers at once with a request object; the choice comes later as that object's Response signal.
// Its path is known before the call (from our unique name and a token of our own), so the match
// for it is in place before the portal can answer.
#include <dbus/dbus.h>

#include <cstdlib>
#include <memory>

#include "platform/core/crypto.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/file_dialog/file_dialog.h"

namespace vq {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";

// A private connection must be closed explicitly before its last reference is dropped; libdbus
// does not close it on unref.
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using BusPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// Blocking bus-daemon questions, asked once when the dialog is made; the daemon is local.
bool bus_offers(DBusConnection* bus, const char* name) {
    DBusError err;
    dbus_error_init(&err);
    bool owned = dbus_bus_name_has_owner(bus, name, &err);
    // Freeing also resets err to its initial state, which the second call below needs, since
    // libdbus expects an unset error.
    dbus_error_free(&err);
    if (owned) return true;
    // A service that is not running may still be startable by the daemon on the first call to it,
    // so a name with no owner is looked up among the activatable ones.
    MessagePtr call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "ListActivatableNames"));
    // Waits two seconds at most; a timeout or an error gives a null reply, which counts as not
    // offered.
    MessagePtr reply(dbus_connection_send_with_reply_and_block(bus, call.get(), 2000, &err));
    dbus_error_free(&err);
    if (!reply) return false;
    DBusMessageIter it, arr;
    if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return false;
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&arr, &s);
        // s points into the reply's own memory, so it is valid only while reply lives.
        if (s && std::string_view(s) == name) return true;
        dbus_message_iter_next(&arr);
    }
    return false;
}

// Adds one {key: variant string} entry to an open a{sv} dictionary. libdbus takes the address of
// the char pointer, not the pointer itself, and copies the text into the message.
void append_variant_string(DBusMessageIter* dict, const char* key, const char* value) {
    DBusMessageIter entry, var;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &value);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(dict, &entry);
}

// Adds a "filters" entry holding a single filter with all the globs, for example [("VRM avatars",
// [(0, "*.vrm")])]. The signature given for each variant or array must agree with what is appended
// inside it, so a change to the nesting means changing the signatures as well.
void append_filters(DBusMessageIter* dict, const FilePickRequest& r) {
    const char* key = "filters";
    DBusMessageIter entry, var, filters, filter, globs, glob;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa(us))", &var);
    dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "(sa(us))", &filters);
    dbus_message_iter_open_container(&filters, DBUS_TYPE_STRUCT, nullptr, &filter);
    const char* name = r.filter_name.c_str();
    dbus_message_iter_append_basic(&filter, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &globs);
    for (const std::string& g : r.filter_globs) {
        dbus_uint32_t kind = 0;  // a glob pattern
        const char* pattern = g.c_str();
        dbus_message_iter_open_container(&globs, DBUS_TYPE_STRUCT, nullptr, &glob);
        dbus_message_iter_append_basic(&glob, DBUS_TYPE_UINT32, &kind);
        dbus_message_iter_append_basic(&glob, DBUS_TYPE_STRING, &pattern);
        dbus_message_iter_close_container(&globs, &glob);
    }
    // Containers close from the innermost outward; a parent iterator may not be used while its
    // child is open.
    dbus_message_iter_close_container(&filter, &globs);
    dbus_message_iter_close_container(&filters, &filter);
    dbus_message_iter_close_container(&var, &filters);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(dict, &entry);
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1, which percent_decode uses to
// recognise a malformed escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each %XX into one byte: "%20" gives 2 * 16 + 0 = 32, a space. A '%' without two hex digits
// after it is copied as it stands, so "100%" is unchanged. Multi-byte UTF-8 characters come out
// right because their bytes are decoded one by one.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += char(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            // Skips the two digits; the loop's own increment skips the '%'.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first "file://" URI of a Response's results, as a path; "" when there is none.
std::string first_file(DBusMessage* response) {
    DBusMessageIter it, dict, entry, var, uris;
    if (!dbus_message_iter_init(response, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
        return "";
    // Starts as a non-zero code, since only 0 means that a choice was made.
    dbus_uint32_t code = 2;
    dbus_message_iter_get_basic(&it, &code);
    // The middle test also moves the iterator on from the code to the results dictionary, so the
    // order of these three conditions matters.
    if (code != 0 || !dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return "";
    dbus_message_iter_recurse(&it, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        // Here too the last test moves the iterator, from the key to its variant value. Other keys
        // are passed over.
        if (!key || std::string_view(key) != "uris" || !dbus_message_iter_next(&entry)) continue;
        dbus_message_iter_recurse(&entry, &var);
        if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_ARRAY) return "";
        dbus_message_iter_recurse(&var, &uris);
        // An empty list has no string at its first position, so it ends here as no choice.
        if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) return "";
        const char* uri = nullptr;
        dbus_message_iter_get_basic(&uris, &uri);
        std::string_view u = uri ? uri : "";
        if (u.substr(0, 7) != "file://") return "";
        return percent_decode(u.substr(7));
    }
    return "";
}

class PortalFileDialog : public FileDialog {
public:
    explicit PortalFileDialog(BusPtr bus) : _bus(std::move(bus)) {}
    std::string kind() const override { return "portal"; }

    Task<std::string> pick_file(FilePickRequest request) override {
        DBusConnection* bus = _bus.get();
        // A fresh random token for each pick gives each request its own object path, so a late
        // Response to an earlier pick does not match this one.
        std::string token = "varquel" + hex_encode(random_bytes(6));
        std::string sender = dbus_bus_get_unique_name(bus);
        // The portal builds the request path from the caller's unique name without its colon and
        // with dots as underscores, so ":1.42" becomes "1_42". The handle below must match that
        // path exactly.
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        std::string handle = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
        std::string rule =
            strf("type='signal',interface='%s',member='Response',path='%s'", REQUEST, handle.c_str());
        dbus_bus_add_match(bus, rule.c_str(), nullptr);  // no error argument: sent without waiting

        MessagePtr call(dbus_message_new_method_call(PORTAL_NAME, PORTAL_PATH, CHOOSER, "OpenFile"));
        DBusMessageIter it, dict;
        dbus_message_iter_init_append(call.get(), &it);
        const char* parent = "";
        const char* title = request.title.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &title);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // Must be the same token that went into handle, or the Response would arrive on a path
        // nobody listens to.
        append_variant_string(&dict, "handle_token", token.c_str());
        if (!request.filter_globs.empty()) append_filters(&dict, request);
        dbus_message_iter_close_container(&it, &dict);
        dbus_uint32_t serial = 0;
        // This only queues the message and fills in serial, by which an error reply is recognised
        // later. It fails only when memory runs out.
        if (!dbus_connection_send(bus, call.get(), &serial)) co_return "";

        std::string result;
        for (bool done = false; !done;) {
            co_await next_frame();
            // A zero timeout writes and reads whatever is ready and returns at once, so the frame
            // is not held up. False means the connection is closed.
            if (!dbus_connection_read_write(bus, 0)) {
                log_warning("FileDialog", "the session bus went away during a pick");
                break;
            }
            // One read may bring in several messages, so the queue is emptied each frame. The
            // MessagePtr takes over the reference that pop hands out; messages matching neither
            // branch, such as the ordinary method reply, are simply released.
            while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
                MessagePtr m(raw);
                int type = dbus_message_get_type(raw);
                // After an error reply no Response will follow, so the wait has to end here, with
                // an empty result.
                if (type == DBUS_MESSAGE_TYPE_ERROR && dbus_message_get_reply_serial(raw) == serial) {
                    log_warning("FileDialog",
                                strf("the portal refused: %s", dbus_message_get_error_name(raw)));
                    done = true;
                } else if (type == DBUS_MESSAGE_TYPE_SIGNAL &&
                           dbus_message_is_signal(raw, REQUEST, "Response") &&
                           handle == (dbus_message_get_path(raw) ? dbus_message_get_path(raw) : "")) {
                    result = first_file(raw);
                    done = true;
                }
            }
        }
        dbus_bus_remove_match(bus, rule.c_str(), nullptr);
        // Nothing reads or writes this connection between picks, so the removal is pushed out now.
        dbus_connection_flush(bus);
        co_return result;
    }

private:
    BusPtr _bus;
};

}  // namespace

std::unique_ptr<FileDialog> make_portal_file_dialog() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
    DBusError err;
    dbus_error_init(&err);
    // A private connection has its own message queue, so the pops in pick_file cannot take
    // messages meant for another user of the session bus in this process.
    DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    dbus_error_free(&err);
    if (!raw) return nullptr;
    // Bus connections made by libdbus end the whole process on disconnect by default; with that
    // off, pick_file sees the loss and gives up the pick.
    dbus_connection_set_exit_on_disconnect(raw, false);
    BusPtr bus(raw);
    if (!bus_offers(bus.get(), PORTAL_NAME)) return nullptr;
    return std::make_unique<PortalFileDialog>(std::move(bus));
}

}  // namespace vq
