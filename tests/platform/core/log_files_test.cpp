/*
 * Checks log capture and key masking, the lookup of data and resource directories, and atomic file
 * writes. The file tests work in a temporary directory named after the process id, so parallel
 * runs do not collide, and remove it at the end. Environment variables and the write-failure hook
 * are process-wide, so the tests reset them before moving on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "platform/core/files.h"
#include "platform/core/log.h"

using namespace vq;

TEST(Log, CaptureSeesPrefixedLinesAndMasksApiKeys) {
    LogCapture cap;
    log_info("[varquel] hello");
    log_warning("AppSettings", "save failed: disk full");
    EXPECT_TRUE(cap.contains("[varquel] hello\n"));
    EXPECT_TRUE(cap.contains("AppSettings: save failed: disk full\n"));
    // The value is masked up to the next & or the end of the URL. The parameter name must match in
    // full, so my_api_key stays readable.
    EXPECT_EQ(mask_url("https://h/x?a=1&api_key=SECRET&b=2"), "https://h/x?a=1&api_key=***&b=2");
    EXPECT_EQ(mask_url("https://h/x?api_key=SECRET"), "https://h/x?api_key=***");
    EXPECT_EQ(mask_url("https://h/x?my_api_key=1"), "https://h/x?my_api_key=1");
}

TEST(Files, DataDirFollowsTheEnvironment) {
    auto dir = std::filesystem::temp_directory_path() / ("vq-data-" + std::to_string(::getpid()));
    // Neither this directory nor its parent exists yet, so data_dir() has to create both levels.
    setenv("VARQUEL_DATA_DIR", (dir / "nested").c_str(), 1);
    EXPECT_EQ(data_dir(), (dir / "nested").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "nested"));
    unsetenv("VARQUEL_DATA_DIR");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    // XDG_DATA_HOME is shared between programs, so a subdirectory is added; VARQUEL_DATA_DIR above
    // is used as given.
    EXPECT_EQ(data_dir(), (dir / "varquel").string());
    unsetenv("XDG_DATA_HOME");
    setenv("VARQUEL_RESOURCE_DIR", "/some/where", 1);
    EXPECT_EQ(resource_dir(), "/some/where");
    unsetenv("VARQUEL_RESOURCE_DIR");
    std::filesystem::remove_all(dir);
}

TEST(Files, AtomicWriteKeepsModeAndAFailedWriteLeavesTheOldFile) {
    auto dir = std::filesystem::temp_directory_path() / ("vq-atomic-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "f.cfg").string();
    ASSERT_EQ(write_file_atomic(path, "first version\n"), Error::OK);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Makes the next write fail after 3 bytes, which is partway through the new content.
    set_write_failure_after_bytes(3);
    EXPECT_EQ(write_file_atomic(path, "second, longer version\n"), Error::CANT_WRITE);
    set_write_failure_after_bytes(-1);
    EXPECT_EQ(read_file(path).value(), "first version\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left

    // A missing parent directory is not created, and the error differs from that of a write that
    // fails midway.
    EXPECT_EQ(write_file_atomic((dir / "missing" / "f").string(), "x"), Error::CANT_CREATE);
    std::filesystem::remove_all(dir);
}
