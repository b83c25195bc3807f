// EventSounds: the four packaged sounds of room events, each played once on its own flat player
// so that sounds may overlap. Owned by the main scene; main thread only.
#pragma once

namespace vq {

enum class EventSound { PEER_JOINED, PEER_LEFT, INVITE_RECEIVED, JOIN_REQUEST };

class EventSounds {
public:
    virtual ~EventSounds() = default;
    virtual void play(EventSound sound) = 0;
};

}  // namespace vq
