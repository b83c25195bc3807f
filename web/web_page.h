// WebPage: what the browser build asks of its page. The page's own hooks (boot status and boot
// done, the immersive flag, the window title), its query string and origin. Every call is safe
// when the page lacks the hook: the call is then skipped. Main thread only.
#pragma once

#include <string>
#include <string_view>

namespace vq {

namespace web_page {

// The page's query string as the browser gives it ("?room=den&dev"), "" when there is none.
std::string query();
// The page's origin ("https://host:port").
std::string origin();
// A URL relative to the page made whole, as the browser resolves it ("media/a b.vrm" ->
// "https://host/web/media/a%20b.vrm").
std::string resolve_url(const std::string& relative);
void set_title(std::string_view title);
// window.varquelBootStatus(text) if the page defines it; the text goes as a JSON string literal.
void boot_status(std::string_view text);
// window.varquelStatus(text) if the page defines it: the page's status line.
void status(std::string_view text);
// window.varquelBootDone() if the page defines it.
void boot_done();
// window.varquelImmersive = on.
void set_immersive(bool on);
// Milliseconds since the page began to load (performance.now()).
double now_ms();
// Tells the page the first frame is drawn (window.varquelFirstFrameMs = now_ms()).
void mark_first_frame();

}  // namespace web_page

}  // namespace vq
