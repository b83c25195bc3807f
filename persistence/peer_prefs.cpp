#include "persistence/peer_prefs.h"

#include <algorithm>

#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/core/typed_config.h"

namespace vq {

PeerPrefs PeerPrefs::load_or_create() {
    return load_or_create_at(path_join(data_dir(), FILE_NAME));
}

PeerPrefs PeerPrefs::load_or_create_at(const std::string& path) {
    PeerPrefs p;
    p._path = path;
    p._clock = [] { return unix_now(); };
    auto text = read_file(path);
    if (!text) return p;
    std::string why;
    auto file = ConfigFile::parse(*text, &why);
    if (!file) {
        log_warning("PeerPrefs", "unreadable preferences file, starting empty: " + why);
        return p;
    }
    for (auto& sec : file->sections()) {
        Person person;
        auto get = [&](const char* key) { return file->get(sec.name, key); };
        if (auto* v = get("muted"); v && v->is_bool()) person.muted = v->as_bool();
        if (auto* v = get("blocked"); v && v->is_bool()) person.blocked = v->as_bool();
        if (auto* v = get("friend"); v && v->is_bool()) person.friend_ = v->as_bool();
        if (auto* v = get("local"); v && v->is_number()) person.local = static_cast<int>(v->as_number());
        if (auto* v = get("name"); v) person.name = v->to_text();
        if (auto* v = get("last_seen"); v && v->is_number())
            person.last_seen = static_cast<int64_t>(v->as_number());
        if (person.all_default()) continue;  // the invariant: such a person has no section
        p._people[sec.name] = person;
        p._order.push_back(sec.name);
    }
    return p;
}

Error PeerPrefs::save() {
    ConfigFile f;
    for (auto& id : _order) {
        const Person& person = _people.at(id);
        f.set(id, "muted", person.muted);
        f.set(id, "blocked", person.blocked);
        f.set(id, "friend", person.friend_);
        f.set(id, "local", person.local);
        if (!person.name.empty()) f.set(id, "name", person.name);
        f.set(id, "last_seen", person.last_seen);
    }
    Error e = write_file_atomic(_path, f.to_text(), 0600);
    if (e != Error::OK) log_warning("PeerPrefs", strf("save failed: %s", last_file_error().c_str()));
    return e;
}

bool PeerPrefs::is_muted(const std::string& id) const {
    auto it = _people.find(id);
    return it != _people.end() && it->second.muted;
}
bool PeerPrefs::is_blocked(const std::string& id) const {
    auto it = _people.find(id);
    return it != _people.end() && it->second.blocked;
}
bool PeerPrefs::is_friend(const std::string& id) const {
    auto it = _people.find(id);
    return it != _people.end() && it->second.friend_;
}
int PeerPrefs::local_mode(const std::string& id) const {
    auto it = _people.find(id);
    return it == _people.end() ? LOCAL_INHERIT : it->second.local;
}

std::vector<PeerPrefs::Friend> PeerPrefs::friends() const {
    std::vector<Friend> out;
    for (auto& id : _order) {
        const Person& person = _people.at(id);
        if (!person.friend_) continue;
        out.push_back(Friend{id, person.name.empty() ? utf8_prefix(id, 8) : person.name, person.last_seen,
                             person.blocked});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Friend& a, const Friend& b) { return a.last_seen > b.last_seen; });
    return out;
}

void PeerPrefs::_store(const std::string& id, const std::function<void(Person&)>& change) {
    if (id.empty()) return;
    auto it = _people.find(id);
    if (it == _people.end()) {
        it = _people.emplace(id, Person{}).first;
        _order.push_back(id);
    }
    change(it->second);
    if (it->second.all_default()) {
        _people.erase(it);
        std::erase(_order, id);
    }
    save();
}

void PeerPrefs::set_muted(const std::string& id, bool on) {
    _store(id, [on](Person& p) { p.muted = on; });
}
void PeerPrefs::set_blocked(const std::string& id, bool on) {
    _store(id, [on](Person& p) { p.blocked = on; });
}
void PeerPrefs::set_friend(const std::string& id, bool on) {
    _store(id, [on](Person& p) { p.friend_ = on; });
}
void PeerPrefs::set_local(const std::string& id, int mode) {
    _store(id, [mode](Person& p) { p.local = mode; });
}

void PeerPrefs::note_seen(const std::string& id, const std::string& display_name) {
    auto it = _people.find(id);
    if (it == _people.end()) return;
    if (!display_name.empty()) it->second.name = display_name;
    it->second.last_seen = _clock ? _clock() : unix_now();
    save();
}

}  // namespace vq
