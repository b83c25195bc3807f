/*
 * Holds two maps keyed by peer id, the last profile and the shell time it was stored, and passes
 * changes on to the menu, sounds, avatars and preferences. Joins and updates meet in _store, which
 * renews the stamp that sweep_unconfirmed later compares with the time of a resync. Menu rows go
 * through _sync_row, which reads the stored profile back, so the map has to be written first.
 */
#include "app/roster.h"

#include <vector>

#include "app/event_sounds.h"
#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/shell_clock.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

Roster::Roster(Context context) : _c(std::move(context)) {}

void Roster::on_member_joined(const std::string& peer_id, const Json& profile) {
    log_info(strf("[varquel] roster add %s: %s", utf8_prefix(peer_id, 8).c_str(), profile.dump().c_str()));
    // Tested before _store inserts the id: a member announced again after a resync gets a fresh
    // stamp but no second join sound.
    if (!_members.count(peer_id)) _c.sounds.play(EventSound::PEER_JOINED);
    _store(peer_id, profile);
}

void Roster::on_member_updated(const std::string& peer_id, const Json& profile) {
    log_info(
        strf("[varquel] profile update %s: %s", utf8_prefix(peer_id, 8).c_str(), profile.dump().c_str()));
    _store(peer_id, profile);
}

void Roster::_store(const std::string& peer_id, const Json& profile) {
    _members[peer_id] = profile;
    _confirmed_t[peer_id] = _c.clock.t;
    _sync_row(peer_id);
    _c.peer_prefs.note_seen(peer_id, json_string(profile, "display_name"));
    _c.avatars.apply_prefs(peer_id);
    profile_stored.emit(peer_id);
    changed.emit();
}

void Roster::on_member_left(const std::string& peer_id) {
    // An avatar can exist for someone the roster never saw (media came first): it goes all the same.
    _c.avatars.free_avatar(peer_id);
    // A leave for an unknown id, or a repeated one, ends here without sound or signal.
    if (!_members.count(peer_id)) return;
    _c.sounds.play(EventSound::PEER_LEFT);
    _members.erase(peer_id);
    _confirmed_t.erase(peer_id);
    _c.menu.remove_roster_row(peer_id);
    changed.emit();
}

void Roster::sweep_unconfirmed(double since_t) {
    std::vector<std::string> gone;
    for (auto& [id, profile] : _members) {
        if (id == _identity) continue;
        auto stamp = _confirmed_t.find(id);
        // The comparison is strict: with since_t 100.0, a stamp of 99.9 goes and one of 100.0
        // stays. Ids are collected first because erasing from the map inside this loop would
        // invalidate its iterator.
        if (stamp == _confirmed_t.end() || stamp->second < since_t) gone.push_back(id);
    }
    for (auto& id : gone) {
        log_info(
            strf("[varquel] roster sweep: %s left during the socket outage", utf8_prefix(id, 8).c_str()));
        _members.erase(id);
        _confirmed_t.erase(id);
        _c.menu.remove_roster_row(id);
    }
}

void Roster::clear() {
    _members.clear();
    _confirmed_t.clear();
    _c.menu.clear_roster();
}

void Roster::_sync_row(const std::string& peer_id) {
    auto it = _members.find(peer_id);
    if (it == _members.end()) return;
    bool spectator = RemoteAvatars::url_is_spectator(json_string(it->second, "avatar_url"));
    // Only the host and the spectator itself see a spectator's row. It is removed, not just
    // skipped, since the member may have had a row before changing avatar or before the user lost
    // host rights.
    if (spectator && !_c.is_host() && peer_id != _identity) {
        _c.menu.remove_roster_row(peer_id);
        return;
    }
    std::string name = json_string(it->second, "display_name");
    _c.menu.set_roster_row(RosterEntry{peer_id, name.empty() ? utf8_prefix(peer_id, 8) : name});
}

void Roster::refresh_tag_authority() {
    for (auto& id : _c.avatars.ids()) _c.avatars.apply_nametag(id);
    for (auto& [id, profile] : _members) _sync_row(id);
}

// The pointer leads into the map: it dangles once the member is erased, and a later update changes
// the profile behind it.
const Json* Roster::profile(const std::string& peer_id) const {
    auto it = _members.find(peer_id);
    return it == _members.end() ? nullptr : &it->second;
}

}  // namespace vq
