#include <gtest/gtest.h>

#include <fstream>

#include "persistence/peer_prefs.h"
#include "platform/core/files.h"
#include "temp_dir.h"

using namespace vq;

namespace {
struct Prefs {
    TempDir dir;
    int64_t now = 1000;
    PeerPrefs load() {
        PeerPrefs p = PeerPrefs::load_or_create_at(dir.file("varquel_peers.cfg"));
        p.set_clock([this] { return now; });
        return p;
    }
    std::string file() { return read_file(dir.file("varquel_peers.cfg")).value_or(""); }
};
}  // namespace

TEST(PeerPrefs, SectionsVanishWhenAllDecisionsReturnToDefaults) {
    Prefs f;
    PeerPrefs p = f.load();
    p.set_muted("alice-0001", true);
    p.note_seen("alice-0001", "Alice");
    EXPECT_NE(f.file().find("[alice-0001]"), std::string::npos);
    p.set_muted("alice-0001", false);
    EXPECT_FALSE(p.has_record("alice-0001"));
    EXPECT_EQ(f.file().find("alice"), std::string::npos);  // name and time are gone too

    p.set_friend("bob", true);
    p.set_muted("bob", true);
    p.set_friend("bob", false);
    EXPECT_TRUE(p.has_record("bob"));
    EXPECT_FALSE(p.is_friend("bob"));

    p.set_local("carol", LOCAL_REMOTE);  // 0 is not the default
    EXPECT_TRUE(p.has_record("carol"));
    EXPECT_EQ(p.local_mode("carol"), LOCAL_REMOTE);
    p.set_local("dave", LOCAL_INHERIT);
    EXPECT_FALSE(p.has_record("dave"));
    EXPECT_EQ(p.local_mode("dave"), LOCAL_INHERIT);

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
    p.set_friend("u-local", true);
    auto friends = p.friends();
    ASSERT_EQ(friends.size(), 1u);
    EXPECT_EQ(friends[0].name, "Local Lou");
    EXPECT_EQ(friends[0].last_seen, 5000);
}

TEST(PeerPrefs, FriendsListNewestFirstWithFallbackNamesAndBlockedFlag) {
    Prefs f;
    PeerPrefs p = f.load();
    p.set_friend("never-seen-friend", true);
    p.set_friend("seen-friend", true);
    f.now = 2000;
    p.note_seen("seen-friend", "Seen");
    p.set_friend("blocked-friend", true);
    p.set_blocked("blocked-friend", true);
    f.now = 3000;
    p.note_seen("blocked-friend", "");
    auto list = p.friends();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].user_id, "blocked-friend");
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
    EXPECT_TRUE(f.load().is_muted("x"));
}
