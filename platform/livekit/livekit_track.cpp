/*
 * Builds each track with its own new TrackFeed, here because the header only forward-declares that
 * type and make_shared needs it complete.
 */
#include "platform/livekit/livekit_track.h"

#include "platform/livekit/livekit_internal.h"

namespace vq {

LiveKitTrack::LiveKitTrack(std::string sid, std::string name, int kind, int source)
    : _sid(std::move(sid)),
      _name(std::move(name)),
      _kind(kind),
      _source(source),
      _feed_state(std::make_shared<livekit_detail::TrackFeed>()) {}

LiveKitTrack::~LiveKitTrack() = default;

}  // namespace vq
