// Files and the two well-known folders: the per-user data directory and the resource directory
// of packaged files. Atomic, owner-only saves for files that hold secrets. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace vq {

// $VARQUEL_DATA_DIR, else $XDG_DATA_HOME/varquel, else ~/.local/share/varquel. Created on demand.
std::string data_dir();
// $VARQUEL_RESOURCE_DIR, else the "resources" folder beside the running program, else the
// installed share folder (<prefix>/share/varquel).
std::string resource_dir();
std::string path_join(std::string_view a, std::string_view b);

std::optional<std::string> read_file(const std::string& path);
// A regular file, not reached through a link, of at most `limit` bytes, read whole; nullopt
// otherwise (`too_big` says whether its size was why).
std::optional<std::string> read_regular_file(const std::string& path, size_t limit, bool& too_big);
bool file_exists(const std::string& path);
Error make_dirs(const std::string& path);

// Writes a whole file so that a crash or a full disk never leaves it truncated: the content goes
// to a temporary file in the same folder, is flushed to disk, then renamed over the target.
// `mode` is applied to the new file (0600 keeps a file private to its owner).
Error write_file_atomic(const std::string& path, std::string_view content, unsigned mode = 0600);

// The last OS error text of a failed file operation (for warning lines).
std::string last_file_error();

// Test hook: makes write_file_atomic fail after writing this many bytes of the temporary
// file (negative: off). Lets tests show that a failed save leaves the old file whole.
void set_write_failure_after_bytes(long bytes);

}  // namespace vq
