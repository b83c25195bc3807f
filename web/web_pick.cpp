/*
 * Turns a file picked on the page into a .vrm file that the rest of the program can open by path.
 * start() either spawns run() or shows the page's button, whose press comes back through
 * vq_pick_pressed(). run() polls the page's picker once a frame, checks the size and has _stage()
 * pull the content over as base64 chunks. _busy keeps it to one pick at a time, and both
 * coroutines test their lifetime token after a wait before they touch the object again.
 */
#include "web/web_pick.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/core/text.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>

#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#endif

namespace vq {

std::string web_pick_safe_name(std::string_view file_name) {
    std::string stem(file_name);
    size_t dot = stem.rfind('.');
    // Only the last extension goes, so "a.b.glb" becomes "a.b.vrm". A dot in first place counts as
    // part of the name: ".vrm" becomes ".vrm.vrm".
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    for (char& c : stem)
        if (std::string_view(":/\\?*\"|%<>").find(c) != std::string_view::npos) c = '_';
    stem = trim(stem);
    if (stem.empty()) stem = "avatar";
    return utf8_prefix(stem, 64) + ".vrm";
}

#ifdef __EMSCRIPTEN__
namespace {

// clang-format off
EM_JS(int, vq_js_pick_exists, (), { return typeof window.VarquelPick === "object" ? 1 : 0; });
EM_JS(int, vq_js_pick_activation, (), { return window.VarquelPick.hasActivation() ? 1 : 0; });
EM_JS(int, vq_js_pick_open, (const char* accept), { return window.VarquelPick.open(UTF8ToString(accept)) ? 1 : 0; });
// The string is allocated on the module's heap by stringToNewUTF8, so the caller must free it;
// pick_text() does. Values of `what` other than 0, 1 and 2 ask for the next chunk.
EM_JS(char*, vq_js_pick_text, (int what), {
    const p = window.VarquelPick;
    const t = what === 0 ? p.state() : what === 1 ? p.error() : what === 2 ? p.fileName() : p.nextChunk();
    return stringToNewUTF8(String(t));
});
// A size that is not a number becomes 0, which run() refuses.
EM_JS(double, vq_js_pick_size, (), { return Number(window.VarquelPick.fileSize()) || 0; });
EM_JS(void, vq_js_pick_reset, (), { window.VarquelPick.reset(); });
EM_JS(void, vq_js_pick_button, (int show), {
    const b = document.getElementById("pick-button");
    if (!b) return;
    b.hidden = !show;
});
// clang-format on

std::string pick_text(int what) {
    char* t = vq_js_pick_text(what);
    std::string out = t ? t : "";
    free(t);
    return out;
}

WebFilePick* g_pick = nullptr;

}  // namespace

void WebFilePick::start() {
    if (_busy) return;
    if (!vq_js_pick_exists()) {
        _c.status("this page has no file picker (varquel_pick.js missing)");
        return;
    }
    g_pick = this;
    // Browsers open a file picker only in answer to a user gesture. Without one the button is
    // shown, and its press supplies the gesture for a second start().
    if (!vq_js_pick_activation()) {
        vq_js_pick_button(1);
        _c.status("click \"Choose a VRM file...\" to open the browser's picker");
        return;
    }
    _c.scheduler.spawn(run());
}

Task<void> WebFilePick::run() {
    auto guard = lifetime_token();
    if (_busy || !vq_js_pick_exists()) co_return;
    _busy = true;
    if (!vq_js_pick_open(".vrm,.glb,model/gltf-binary")) {
        _c.status(strf("the browser refused to open a file picker: %s", pick_text(1).c_str()));
        _busy = false;
        co_return;
    }
    _c.status("choose a .vrm file in the browser dialog...");
    for (;;) {
        co_await next_frame();
        // The object may have been destroyed during the wait, so this comes before any use of _c
        // or _busy.
        if (guard.expired()) co_return;
        const std::string state = pick_text(0);
        if (state == "waiting" || state == "reading") continue;
        if (state == "error") {
            _c.status(strf("file picker failed: %s", pick_text(1).c_str()));
        } else if (state == "ready") {
            const long long size = static_cast<long long>(vq_js_pick_size());
            const std::string name = pick_text(2);
            // Empty files are refused along with large ones. The cap is inclusive: 20971520 bytes
            // pass, one more does not.
            if (size <= 0 || size > WEB_PICK_MAX_BYTES) {
                _c.status(strf("file is %.1f MB — the cap is 20 MB", double(size) / 1048576.0));
            } else {
                std::string path = co_await _stage(name, size);
                if (guard.expired()) co_return;
                if (path.empty()) {
                    _c.status("could not stage the picked file");
                } else {
                    log_info(strf("[varquel] web file picker: %s (%lld B) -> %s", name.c_str(), size,
                                  path.c_str()));
                    if (_c.picked) _c.picked(path);
                }
            }
        } else {
            log_info("[varquel] web file picker: cancelled");
            _c.status("avatar import cancelled");
        }
        break;
    }
    vq_js_pick_reset();
    _busy = false;
}

// `name` is taken by value because the coroutine still needs it after its waits. An empty result
// means failure.
Task<std::string> WebFilePick::_stage(std::string name, long long size) {
    namespace fs = std::filesystem;
    auto guard = lifetime_token();
    const std::string dir = path_join(data_dir(), WEB_PICK_DIR);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Earlier picks are cleared first, so they do not pile up. An error ends the clearing but not
    // the pick.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        fs::remove_all(it->path(), ec);
    const std::string path = path_join(dir, web_pick_safe_name(name));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        log_warning("WebFilePick", strf("web pick: cannot write %s (%d)", path.c_str(), errno));
        co_return "";
    }
    long long written = 0, since = 0;
    for (;;) {
        const std::string chunk = pick_text(3);
        if (chunk.empty()) break;
        auto bytes = base64_decode(chunk);
        if (!bytes) break;
        std::fwrite(bytes->data(), 1, bytes->size(), f);
        written += static_cast<long long>(bytes->size());
        since += static_cast<long long>(bytes->size());
        // Giving up a frame after each mebibyte keeps the page responsive and lets the progress
        // show: 5 MiB of 20 MiB reads as 25%.
        if (since >= static_cast<long long>(WEB_PICK_FRAME_BYTES)) {
            since = 0;
            _c.status(strf("reading %s... %lld%%", name.c_str(), 100 * written / std::max(1LL, size)));
            co_await next_frame();
            if (guard.expired()) {
                std::fclose(f);
                co_return "";
            }
        }
    }
    std::fclose(f);
    // The loop also ends on a chunk that does not decode, so the decoded total is compared with
    // the size the page gave.
    if (written != size) {
        log_warning("WebFilePick", strf("web pick: staged %lld of %lld bytes", written, size));
        co_return "";
    }
    co_return path;
}

extern "C" EMSCRIPTEN_KEEPALIVE void vq_pick_pressed() {
    if (g_pick) g_pick->start();
}
#endif

}  // namespace vq
