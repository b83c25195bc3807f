// Test helpers for store files on disk: a real store written by SqliteStore and a page of it
// overwritten, as a bad sector or a stray write leaves it. Test code only, one thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/core/text.h"
#include "server/store/sqlite_store.h"

namespace vq::test {

// A few hundred accounts over several pages, checkpointed into the main file when the store closes.
inline void write_real_store(const std::string& path) {
    std::string error;
    auto store = server::SqliteStore::open(path, error);
    ASSERT_TRUE(store) << error;
    for (int i = 0; i < 300; ++i) {
        bool created = false;
        auto a = store->device_account(strf("device-%04d", i), true, created);
        ASSERT_TRUE(a);
        ASSERT_EQ(store->set_email(a->user_id, strf("user%d@example.org", i), std::string(90, 'h')),
                  Error::OK);
    }
}

inline void damage_middle_page(const std::string& path) {
    ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the pages must be in the main file";
    const size_t page = 4096;
    size_t pages = std::filesystem::file_size(path) / page;
    ASSERT_GE(pages, 8u);
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::string junk(page, '\x5a');
    std::fseek(f, static_cast<long>((pages / 2) * page), SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
}

}  // namespace vq::test
