// The browser's file pick (the page's VarquelPick bridge): opens the browser's picker for a VRM
// file and stages the picked file into the per-user data folder, one mebibyte per frame.
// web_pick_safe_name is pure and tested natively; the rest runs in the browser build only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/task.h"

namespace vq {

constexpr size_t WEB_PICK_FRAME_BYTES = 1024 * 1024;
constexpr long long WEB_PICK_MAX_BYTES = 20LL * 1024 * 1024;
constexpr const char* WEB_PICK_DIR = "web_picks";

// "My:Avatar?.glb" → "My_Avatar_.vrm": the stem without its extension, characters not allowed in
// file names replaced by "_", trimmed, "avatar" when nothing is left, cut to 64 characters.
std::string web_pick_safe_name(std::string_view file_name);

#ifdef __EMSCRIPTEN__
class WebFilePick : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        std::function<void(const std::string&)> status;
        // The staged file's path, when a pick succeeded.
        std::function<void(const std::string&)> picked;
    };
    explicit WebFilePick(Context c) : _c(std::move(c)) {}

    // Picks now when the page has a user gesture, else shows the page's button, whose press picks.
    void start();
    Task<void> run();
    bool busy() const { return _busy; }

private:
    Task<std::string> _stage(std::string name, long long size);
    Context _c;
    bool _busy = false;
};
#endif

}  // namespace vq
