#include "web/web_page.h"

#include <emscripten/emscripten.h>

#include <nlohmann/json.hpp>

namespace vq {

namespace {

// Text handed back from the page is copied into a malloc'd UTF-8 string that the caller frees.
// The page-side code is JavaScript: clang-format would break its operators apart.
// clang-format off
EM_JS(char*, vq_js_query, (), { return stringToNewUTF8(String(window.location.search || "")); });
EM_JS(char*, vq_js_origin, (), { return stringToNewUTF8(String(window.location.origin || "")); });
EM_JS(char*, vq_js_resolve_url, (const char* relative), {
    return stringToNewUTF8(new URL(UTF8ToString(relative), window.location.href).href);
});
EM_JS(void, vq_js_set_title, (const char* title), { document.title = UTF8ToString(title); });
// The text arrives as a JSON string literal, parsed on the page side.
EM_JS(void, vq_js_boot_status, (const char* json_text), {
    if (typeof window.varquelBootStatus === "function")
        window.varquelBootStatus(JSON.parse(UTF8ToString(json_text)));
});
EM_JS(void, vq_js_status, (const char* json_text), {
    if (typeof window.varquelStatus === "function")
        window.varquelStatus(JSON.parse(UTF8ToString(json_text)));
});
EM_JS(void, vq_js_boot_done, (), {
    if (typeof window.varquelBootDone === "function") window.varquelBootDone();
});
EM_JS(void, vq_js_set_immersive, (int on), { window.varquelImmersive = !!on; });
EM_JS(void, vq_js_first_frame, (), {
    if (window.varquelFirstFrameMs === undefined) window.varquelFirstFrameMs = performance.now();
});
// clang-format on

std::string take(char* text) {
    std::string out = text ? text : "";
    free(text);
    return out;
}

}  // namespace

namespace web_page {

std::string query() {
    return take(vq_js_query());
}

std::string origin() {
    return take(vq_js_origin());
}

std::string resolve_url(const std::string& relative) {
    return take(vq_js_resolve_url(relative.c_str()));
}

void set_title(std::string_view title) {
    vq_js_set_title(std::string(title).c_str());
}

void boot_status(std::string_view text) {
    vq_js_boot_status(nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                          .c_str());
}

void status(std::string_view text) {
    vq_js_status(nlohmann::json(std::string(text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     .c_str());
}

void boot_done() {
    vq_js_boot_done();
}

void set_immersive(bool on) {
    vq_js_set_immersive(on ? 1 : 0);
}

double now_ms() {
    return emscripten_get_now();
}

void mark_first_frame() {
    vq_js_first_frame();
}

}  // namespace web_page

}  // namespace vq
