/*
 * Keeps a map from user id to a record of decisions, plus a vector of the ids in the order their
 * records were made, and carries both to and from a typed-config file with one section per id.
 * Loading checks the type and range of the values section by section and drops records without a
 * decision. The setters go through _store, which creates a record on demand, applies the change,
 * erases the record if it is back to defaults, and saves. Map and vector must hold the same ids,
 * because save() and friends() look ids of the vector up with at(), which throws on a missing key.
 */
#include "persistence/peer_prefs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "persistence/stored_config.h"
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
    StoredConfig stored = StoredConfig::load(path, "PeerPrefs", "preferences");
    // Set before the save at the end of this function, which would otherwise write over a damaged
    // file that has no second copy.
    p._keep_file = !stored.may_overwrite();
    const ConfigFile& file = stored.file;
    for (auto& sec : file.sections()) {
        Person person;
        auto get = [&](const char* key) { return file.get(sec.name, key); };
        // A number out of the field's range is taken as absent.
        auto integer = [&](const char* key, int64_t lo, int64_t hi) -> std::optional<int64_t> {
            // A missing key or a value that is not a number yields nothing silently; only a number
            // that does not fit is logged.
            auto* v = get(key);
            if (!v || !v->is_number()) return std::nullopt;
            auto n = v->to_int(lo, hi);
            if (!n)
                log_warning("PeerPrefs",
                            strf("%s of %s = %s is out of range, keeping the default", key,
                                 config_section_spelling(sec.name).c_str(), v->serialize().c_str()));
            return n;
        };
        if (auto* v = get("muted"); v && v->is_bool()) person.muted = v->as_bool();
        if (auto* v = get("blocked"); v && v->is_bool()) person.blocked = v->as_bool();
        if (auto* v = get("friend"); v && v->is_bool()) person.friend_ = v->as_bool();
        // The limits are those of int, so the narrowing cast below loses nothing.
        if (auto n = integer("local", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
            person.local = static_cast<int>(*n);
        // Files written before the volume existed have no such key: the default stays.
        if (auto* v = get("volume"); v && v->is_number() && std::isfinite(v->as_number()))
            person.volume = std::clamp(v->as_number(), 0.0, PEER_VOLUME_MAX);
        if (auto* v = get("name"); v) person.name = v->to_text();
        if (auto n = integer("last_seen", INT64_MIN, INT64_MAX)) person.last_seen = *n;
        // A name and a last_seen do not count as decisions, so a section holding only those is
        // skipped and disappears at the next save.
        if (person.all_default()) continue;  // the invariant: such a person has no section
        p._people[sec.name] = person;
        p._order.push_back(sec.name);
    }
    // A damaged file now lies aside: write what was kept at once, or the next start finds nothing.
    if (stored.damaged) p.save();
    return p;
}

// Rebuilds the whole file from memory in the order of _order. Both failures are logged here, which
// lets the setters ignore the result; the change then stays in memory and goes out with the next
// save that succeeds.
Error PeerPrefs::save() {
    ConfigFile f;
    for (auto& id : _order) {
        const Person& person = _people.at(id);
        f.set(id, "muted", person.muted);
        f.set(id, "blocked", person.blocked);
        f.set(id, "friend", person.friend_);
        f.set(id, "local", person.local);
        f.set(id, "volume", person.volume);
        if (!person.name.empty()) f.set(id, "name", person.name);
        f.set(id, "last_seen", person.last_seen);
    }
    if (_keep_file) {
        log_warning("PeerPrefs", "save failed: the unreadable file " + _path + " is left as it is");
        return Error::CANT_WRITE;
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
// An id without a record answers with the same value that a fresh Person holds, as the other
// getters do.
int PeerPrefs::local_mode(const std::string& id) const {
    auto it = _people.find(id);
    return it == _people.end() ? LOCAL_INHERIT : it->second.local;
}

double PeerPrefs::volume(const std::string& id) const {
    auto it = _people.find(id);
    return it == _people.end() ? PEER_VOLUME_DEFAULT : it->second.volume;
}

std::vector<PeerPrefs::Friend> PeerPrefs::friends() const {
    std::vector<Friend> out;
    for (auto& id : _order) {
        const Person& person = _people.at(id);
        if (!person.friend_) continue;
        out.push_back(Friend{id, person.name.empty() ? utf8_prefix(id, 8) : person.name, person.last_seen,
                             person.blocked});
    }
    // Latest seen first. The stable sort leaves friends with equal times, such as several still at
    // 0, in the order their records were made.
    std::stable_sort(out.begin(), out.end(),
                     [](const Friend& a, const Friend& b) { return a.last_seen > b.last_seen; });
    return out;
}

// Erasing also drops the name and last_seen: if muted was a person's one decision, set_muted(id,
// false) removes everything known about them. The file is written even when the change had no
// effect.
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

// NaN and infinities leave the stored volume alone; 3.5 is stored as 2.0. Setting 1.0 is a return
// to the default and may remove the record.
void PeerPrefs::set_volume(const std::string& id, double volume) {
    if (!std::isfinite(volume)) return;
    _store(id, [volume](Person& p) { p.volume = std::clamp(volume, 0.0, PEER_VOLUME_MAX); });
}

// Updates existing records and never creates one, so meeting a person without decisions leaves
// nothing in the file. An empty display name keeps the last known one.
void PeerPrefs::note_seen(const std::string& id, const std::string& display_name) {
    auto it = _people.find(id);
    if (it == _people.end()) return;
    if (!display_name.empty()) it->second.name = display_name;
    // Calling an empty std::function would throw, so a missing clock falls back to the system
    // time.
    it->second.last_seen = _clock ? _clock() : unix_now();
    save();
}

}  // namespace vq
