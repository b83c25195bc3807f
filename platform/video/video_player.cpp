/*
 * Holds the decoder-independent parts: creation stubs for builds without mpv, state names, and the
 * check that returns an empty string for an acceptable source or the refusal text.
 */
#include "platform/video/video_player.h"

#include "platform/core/text.h"

namespace vq {

#ifndef VARQUEL_HAS_MPV
std::unique_ptr<VideoPlayer> VideoPlayer::create(const VideoPlayerOptions&, std::string* why) {
    if (why) *why = "this build has no video player";
    return nullptr;
}
bool VideoPlayer::available() {
    return false;
}
#endif

// A state not tested here also reads as "failed", so a new one needs its own line.
const char* video_state_name(VideoPlayer::State s) {
    using S = VideoPlayer::State;
    if (s == S::IDLE) return "idle";
    if (s == S::PREPARING) return "preparing";
    if (s == S::PREPARED) return "prepared";
    if (s == S::PLAYING) return "playing";
    if (s == S::PAUSED) return "paused";
    if (s == S::ENDED) return "ended";
    return "failed";
}

std::string video_source_refusal(std::string_view url) {
    if (url.empty()) return "no video URL";
    // Without the cast, UTF-8 bytes would be negative where char is signed and be refused.
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the video URL holds control characters";
    // A local file the user chose. The decoder reads plain paths as files, never as protocols.
    if (url.front() == '/') return "";
    size_t colon = url.find(':');
    // With no colon the scheme stays empty, so "clip.mp4" ends at the "not a video URL" text.
    std::string scheme = to_lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    bool slashes = colon != std::string_view::npos && url.substr(colon + 1, 2) == "//";
    if (slashes && (scheme == "http" || scheme == "https")) {
        if (url.size() <= colon + 3 || url[colon + 3] == '/') return "the video URL names no host";
        return "";
    }
    if (slashes && scheme == "file") {
        if (url.substr(colon + 3, 1) != "/") return "a file URL must name an absolute path";
        return "";
    }
    if (scheme.empty()) return strf("not a video URL: %s", std::string(url.substr(0, 80)).c_str());
    return strf("video URLs must be http, https or a local file, not \"%s\"", scheme.c_str());
}

}  // namespace vq
