/*
 * These tests cover what the user has decided about other people: muted, blocked, friend, local
 * mode and volume, stored with one section per user id. A record exists only while at least one
 * decision differs from its default, and the name and last-seen time live and die with it. Changes
 * reach the file without a save call, so the tests read the file or load it again right after a
 * change. Time comes from a clock the helper sets, which makes the friends order predictable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "persistence/peer_prefs.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "temp_dir.h"

using namespace vq;

namespace {
// A folder, a settable clock and the file inside it, shared by the loads of one test. The clock
// given to a PeerPrefs points back to this object, so it must be declared before the PeerPrefs and
// outlive it. Setting now affects those already loaded, because they ask for the time on each
// call.
struct Prefs {
    TempDir dir;
    int64_t now = 1000;
    PeerPrefs load() {
        PeerPrefs p = PeerPrefs::load_or_create_at(dir.file("varquel_peers.cfg"));
        p.set_clock([this] { return now; });
        return p;
    }
    // A file that cannot be read counts as empty text, so searches in it simply find nothing.
    std::string file() { return read_file(dir.file("varquel_peers.cfg")).value_or(""); }
};
}  // namespace

TEST(PeerPrefs, SectionsVanishWhenAllDecisionsReturnToDefaults) {
    Prefs f;
    PeerPrefs p = f.load();
    p.set_muted("alice-0001", true);
    // The name is kept only because the mute above already made a record; the order of these two
    // calls matters.
    p.note_seen("alice-0001", "Alice");
    EXPECT_NE(f.file().find("[alice-0001]"), std::string::npos);
    p.set_muted("alice-0001", false);
    EXPECT_FALSE(p.has_record("alice-0001"));
    EXPECT_EQ(f.file().find("alice"), std::string::npos);  // name and time are gone too

    p.set_friend("bob", true);
    p.set_muted("bob", true);
    // The mute is still set when the friendship ends, so the record has to stay.
    p.set_friend("bob", false);
    EXPECT_TRUE(p.has_record("bob"));
    EXPECT_FALSE(p.is_friend("bob"));

    p.set_local("carol", LOCAL_REMOTE);  // 0 is not the default
    EXPECT_TRUE(p.has_record("carol"));
    EXPECT_EQ(p.local_mode("carol"), LOCAL_REMOTE);
    p.set_local("dave", LOCAL_INHERIT);
    EXPECT_FALSE(p.has_record("dave"));
    EXPECT_EQ(p.local_mode("dave"), LOCAL_INHERIT);

    // Seeing someone is no decision, so nothing about a person who was merely met is written to
    // disk.
    p.note_seen("erin", "Erin");
    EXPECT_FALSE(p.has_record("erin"));
    EXPECT_EQ(f.file().find("erin"), std::string::npos);
}

TEST(PeerPrefs, DecisionsNamesAndTimesSurviveAReload) {
    Prefs f;
    {
        PeerPrefs p = f.load();
        p.set_blocked("u-blocked", true);
        p.set_local("u-local", LOCAL_ON);
        f.now = 5000;
        p.note_seen("u-local", "Local Lou");
    }
    PeerPrefs p = f.load();
    EXPECT_TRUE(p.is_blocked("u-blocked"));
    EXPECT_EQ(p.local_mode("u-local"), LOCAL_ON);
    // The friendship joins a record that came from the file, and the name and the time 5000 stored
    // with it must not be reset.
    p.set_friend("u-local", true);
    auto friends = p.friends();
    ASSERT_EQ(friends.size(), 1u);
    EXPECT_EQ(friends[0].name, "Local Lou");
    EXPECT_EQ(friends[0].last_seen, 5000);
}

TEST(PeerPrefs, VolumeIsADecisionOfItsOwnAndOlderFilesReadWithoutIt) {
    Prefs f;
    // A file from before the volume existed: the person keeps the default volume.
    std::ofstream(f.dir.file("varquel_peers.cfg"))
        << ("[old]\nmuted = true\nblocked = false\nfriend = false\n"
            "local = -1\nname = \"Old\"\nlast_seen = 7\n");
    {
        // The section lacks a volume line, which reads as the default and does not count as
        // damage. An id with no section gets the same default.
        PeerPrefs p = f.load();
        EXPECT_TRUE(p.is_muted("old"));
        EXPECT_DOUBLE_EQ(p.volume("old"), PEER_VOLUME_DEFAULT);
        EXPECT_DOUBLE_EQ(p.volume("nobody"), PEER_VOLUME_DEFAULT);
        p.set_volume("quiet", 0.25);  // a volume alone keeps a section
        p.set_volume("loud", 9.0);    // clamped
        p.note_seen("quiet", "Quiet");
    }
    // The first object is gone by now, so these values come from the file. They show that 9.0 was
    // stored as PEER_VOLUME_MAX and that 0.25 alone was enough to keep "quiet".
    PeerPrefs p = f.load();
    EXPECT_DOUBLE_EQ(p.volume("quiet"), 0.25);
    EXPECT_DOUBLE_EQ(p.volume("loud"), PEER_VOLUME_MAX);
    EXPECT_TRUE(p.has_record("quiet"));
    p.set_volume("quiet", PEER_VOLUME_DEFAULT);  // back to the default: the section goes
    EXPECT_FALSE(p.has_record("quiet"));
    EXPECT_EQ(f.file().find("Quiet"), std::string::npos);
}

TEST(PeerPrefs, FriendsListNewestFirstWithFallbackNamesAndBlockedFlag) {
    Prefs f;
    PeerPrefs p = f.load();
    p.set_friend("never-seen-friend", true);
    p.set_friend("seen-friend", true);
    // The clock moves on between the sightings, which gives the times 3000, 2000 and, for the
    // friend never seen, 0. The list has to come back in that order, newest first, whatever the
    // order of the calls.
    f.now = 2000;
    p.note_seen("seen-friend", "Seen");
    p.set_friend("blocked-friend", true);
    p.set_blocked("blocked-friend", true);
    f.now = 3000;
    p.note_seen("blocked-friend", "");
    auto list = p.friends();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].user_id, "blocked-friend");
    // Blocking does not remove a friend from the list; the entry only carries the flag.
    EXPECT_TRUE(list[0].blocked);
    EXPECT_EQ(list[0].name, "blocked-");  // first 8 characters of the id
    EXPECT_EQ(list[1].name, "Seen");
    EXPECT_EQ(list[2].user_id, "never-seen-friend");
    EXPECT_EQ(list[2].last_seen, 0);
}

TEST(PeerPrefs, UnreadableFileStartsEmptyAndIsReplacedOnSave) {
    Prefs f;
    std::ofstream(f.dir.file("varquel_peers.cfg")) << "[broken\nmuted=maybe";
    PeerPrefs p = f.load();
    EXPECT_FALSE(p.is_muted("x"));
    p.set_muted("x", true);
    // The first object is still alive here, so the mute must have been written when it was set,
    // not when the object is destroyed.
    EXPECT_TRUE(f.load().is_muted("x"));
}

TEST(PeerPrefs, AnyIdRoundTripsAndPlainIdsKeepTheirSpelling) {
    Prefs f;
    // These ids hold characters that have a meaning in the file format: brackets, quotes, "=",
    // line breaks, a zero byte and a byte that is not valid UTF-8. The last one, written as it
    // stands, would open a section for "evil" and mute that person. The id with the zero byte
    // gives its length because a plain literal would stop there.
    const std::string ids[] = {
        "plain-0001",        "line\nbreak", "a]b",  "[x]",  "\"quoted\"",           "k=v",
        "back\\slash",       " lead",       "cr\r", "\x01", std::string("n\0l", 3), "\xff",
        "[evil]\nmuted=true"};
    {
        PeerPrefs p = f.load();
        for (auto& id : ids) {
            p.set_friend(id, true);
            p.note_seen(id, "N " + id);
        }
    }
    EXPECT_EQ(f.file().rfind("[plain-0001]\n", 0), 0u) << f.file();  // first section, spelled as before
    PeerPrefs p = f.load();
    auto friends = p.friends();
    // The count shows that no two ids were merged and that none was split into an extra friend.
    ASSERT_EQ(friends.size(), std::size(ids));
    for (auto& id : ids) {
        EXPECT_TRUE(p.is_friend(id)) << id;
        EXPECT_FALSE(p.is_muted(id)) << id;
    }
    EXPECT_FALSE(p.has_record("evil"));
    // The ids are part of the names too, so the same characters are tested inside a quoted value.
    for (auto& fr : friends) EXPECT_EQ(fr.name, "N " + fr.user_id);
}

TEST(PeerPrefs, ADamagedFileIsKeptAsideAndItsReadablePeopleSurvive) {
    Prefs f;
    std::string path = f.dir.file("varquel_peers.cfg");
    // The damage is of several kinds. "tru" costs bob only that one value, and the unclosed header
    // of carol ends bob's section, so the mute below it belongs to nobody. The time 1e300 does not
    // fit and is dropped with a warning, while dave's mode stays. The mode of erin is too large
    // for an int, and without it she has no decision left.
    const std::string damaged =
        "[alice]\nmuted=true\nname=\"Alice\n"  // the open quote costs only the name
        "[bob]\nblocked=tru\nfriend=true\n"
        "[carol\nmuted=true\n"  // not bob's
        "[dave]\nlocal=1\nlast_seen=1e300\n"
        "[erin]\nlocal=99999999999\n";
    std::ofstream(path) << damaged;
    LogCapture log;
    {
        PeerPrefs p = f.load();
        EXPECT_TRUE(p.is_muted("alice"));
        EXPECT_TRUE(p.is_friend("bob"));
        EXPECT_FALSE(p.is_blocked("bob"));
        EXPECT_FALSE(p.is_muted("bob"));
        EXPECT_FALSE(p.has_record("carol"));
        EXPECT_EQ(p.local_mode("dave"), LOCAL_ON);
        EXPECT_FALSE(p.has_record("erin"));  // its only decision did not fit
    }
    // The name of the copy contains the time it was made, so it is found by its prefix.
    std::string aside;
    for (auto& e : std::filesystem::directory_iterator(f.dir.path))
        if (e.path().filename().string().rfind("varquel_peers.cfg.bad-", 0) == 0) aside = e.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_file(aside).value(), damaged);
    EXPECT_TRUE(log.contains("PeerPrefs: ")) << log.text();
    EXPECT_TRUE(log.contains(aside)) << log.text();
    EXPECT_TRUE(log.contains("last_seen of dave")) << log.text();

    log.clear();
    PeerPrefs p = f.load();  // saved anew at load, without waiting for a change
    EXPECT_TRUE(p.is_muted("alice"));
    // Only bob was a friend in the damaged file. With at(), an empty list throws and fails the
    // test instead of reading past the end.
    EXPECT_EQ(p.friends().at(0).user_id, "bob");
    // A silent second load proves that the first one left a clean file behind.
    EXPECT_EQ(log.text(), "");
}
