// FileDialog: asking the user for one existing file through the platform's own file chooser,
// without blocking the frame loop. On a Linux desktop the chooser is the XDG desktop portal over
// the session bus where it runs, else zenity, else kdialog (run as child processes with their
// arguments given directly, no shell in between). Other builds (a browser page, a headset) give
// their own FileDialog. A fixed answer stands in for the dialog in automation.
// Main thread; the pick suspends until the dialog closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/task.h"

namespace vq {

struct FilePickRequest {
    std::string title;
    std::string filter_name;                // "VRM avatars"
    std::vector<std::string> filter_globs;  // {"*.vrm"}; empty: any file
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // "portal", "zenity", "kdialog", "fixed" or what a platform's own dialog calls itself.
    virtual std::string kind() const = 0;
    // The chosen file's path; "" when the user cancelled or the dialog failed to open.
    virtual Task<std::string> pick_file(FilePickRequest request) = 0;
};

// The desktop's dialog, chosen by what exists: the portal when the session bus offers it, then
// zenity, then kdialog on PATH. Null when there is none (the caller says so to the user).
std::unique_ptr<FileDialog> make_desktop_file_dialog();
// Each kind on its own (null when it is not available here).
std::unique_ptr<FileDialog> make_portal_file_dialog();
std::unique_ptr<FileDialog> make_zenity_file_dialog();
std::unique_ptr<FileDialog> make_kdialog_file_dialog();
// Answers every pick with `path` at once, without asking anyone.
std::unique_ptr<FileDialog> make_fixed_file_dialog(std::string path);

// The executable named `name` in the directories of PATH, or "".
std::string find_on_path(const std::string& name);

}  // namespace vq
