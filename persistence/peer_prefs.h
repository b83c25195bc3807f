// PeerPrefs: what the user decided about other people on this device (muted, blocked, friend,
// placement, voice volume) with the name and time of the last meeting, in varquel_peers.cfg. A
// person has a section only while one of the decisions differs from its default. Every change is
// saved at once. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace vq {

constexpr int LOCAL_INHERIT = -1;
constexpr int LOCAL_REMOTE = 0;
constexpr int LOCAL_ON = 1;

// A person's voice volume: a linear gain, 1 for as sent, up to twice as loud.
constexpr double PEER_VOLUME_DEFAULT = 1.0;
constexpr double PEER_VOLUME_MAX = 2.0;

class PeerPrefs {
public:
    static constexpr const char* FILE_NAME = "varquel_peers.cfg";

    struct Friend {
        std::string user_id;
        std::string name;
        int64_t last_seen = 0;
        bool blocked = false;
    };

    // A damaged file is kept aside as varquel_peers.cfg.bad-<time>; the people that still read in
    // it are kept and saved anew.
    static PeerPrefs load_or_create();
    static PeerPrefs load_or_create_at(const std::string& path);
    Error save();

    bool is_muted(const std::string& user_id) const;
    bool is_blocked(const std::string& user_id) const;
    bool is_friend(const std::string& user_id) const;
    int local_mode(const std::string& user_id) const;
    double volume(const std::string& user_id) const;
    std::vector<Friend> friends() const;
    bool has_record(const std::string& user_id) const { return _people.count(user_id) > 0; }

    void set_muted(const std::string& user_id, bool on);
    void set_blocked(const std::string& user_id, bool on);
    void set_friend(const std::string& user_id, bool on);
    void set_local(const std::string& user_id, int mode);
    // Clamped to 0 … PEER_VOLUME_MAX.
    void set_volume(const std::string& user_id, double volume);
    void note_seen(const std::string& user_id, const std::string& display_name);

    // Unix seconds for last_seen; tests replace it.
    void set_clock(std::function<int64_t()> clock) { _clock = std::move(clock); }
    const std::string& path() const { return _path; }

private:
    struct Person {
        bool muted = false;
        bool blocked = false;
        bool friend_ = false;
        int local = LOCAL_INHERIT;
        double volume = PEER_VOLUME_DEFAULT;
        std::string name;  // "" means not stored
        int64_t last_seen = 0;
        bool all_default() const {
            return !muted && !blocked && !friend_ && local == LOCAL_INHERIT && volume == PEER_VOLUME_DEFAULT;
        }
    };
    void _store(const std::string& user_id, const std::function<void(Person&)>& change);

    std::map<std::string, Person> _people;
    std::vector<std::string> _order;  // sections keep the order in which they were made
    std::string _path;
    std::function<int64_t()> _clock;
    bool _keep_file = false;  // a damaged file that could not be kept aside is never written over
};

}  // namespace vq
