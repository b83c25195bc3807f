// The player of a build that has none: nothing plays, and the screen says so.
#include "platform/video/video_player.h"

namespace vq {

std::unique_ptr<VideoPlayer> VideoPlayer::create(const VideoPlayerOptions&, std::string* why) {
    if (why) *why = "this build has no video player";
    return nullptr;
}

bool VideoPlayer::available() {
    return false;
}

const char* video_state_name(VideoPlayer::State) {
    return "IDLE";
}

}  // namespace vq
