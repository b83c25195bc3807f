// A fresh directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // The process id keeps test programs running at once apart, and the counter keeps
        // directories within one program apart.
        static int n = 0;
        path = std::filesystem::temp_directory_path() /
               ("vq-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        // Clears what an earlier process with the same id left behind.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};
