// Participants of a LiveKit room: the local one (which publishes tracks and data) and the remote
// ones (identity and their published tracks). The room creates and owns them; callers may keep the
// shared_ptr, which stays valid (but inert) after the participant left. Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/livekit/livekit_track.h"

namespace vq {

class LiveKitLocalAudioTrack;

namespace livekit_detail {
struct RoomLink;
}

class LiveKitParticipant {
public:
    explicit LiveKitParticipant(std::string identity) : _identity(std::move(identity)) {}
    virtual ~LiveKitParticipant() = default;
    LiveKitParticipant(const LiveKitParticipant&) = delete;
    LiveKitParticipant& operator=(const LiveKitParticipant&) = delete;

    const std::string& get_identity() const { return _identity; }
    const std::string& get_sid() const { return _sid; }
    // Publications by track sid.
    const std::map<std::string, std::shared_ptr<LiveKitTrackPublication>>& get_track_publications() const {
        return _publications;
    }
    // The first publication of that source, or nullptr.
    std::shared_ptr<LiveKitTrackPublication> find_publication(int source) const;

    // Internal (the room).
    std::map<std::string, std::shared_ptr<LiveKitTrackPublication>> _publications;
    std::string _sid;

private:
    std::string _identity;
};

class LiveKitRemoteParticipant : public LiveKitParticipant {
public:
    using LiveKitParticipant::LiveKitParticipant;
};

struct LiveKitPublishOptions {
    int source = LiveKitTrack::SOURCE_MICROPHONE;
    bool dtx = false;  // discontinuous transmission (accepted; the relay forwards every frame)
};

class LiveKitLocalParticipant : public LiveKitParticipant {
public:
    using PublishOptions = LiveKitPublishOptions;

    LiveKitLocalParticipant(std::string identity, std::shared_ptr<livekit_detail::RoomLink> link)
        : LiveKitParticipant(std::move(identity)), _link(std::move(link)) {}

    // Publishes a microphone track; OK when the announcement went out. UNAVAILABLE when the room is
    // not connected, ALREADY_EXISTS when the track is published already.
    Error publish_track(const std::shared_ptr<LiveKitLocalAudioTrack>& track,
                        const PublishOptions& options = {});
    Error unpublish_track(const std::shared_ptr<LiveKitLocalAudioTrack>& track);
    // Sends one data packet to everyone (empty list) or to the named identities. Reliable packets
    // arrive in order; lossy ones may be dropped under load. UNAVAILABLE when not connected,
    // INVALID_PARAMETER when the packet or a name is too large for the relay.
    Error publish_data(const std::string& bytes, bool reliable,
                       const std::vector<std::string>& destinations = {}, const std::string& topic = "");

private:
    std::weak_ptr<livekit_detail::RoomLink> _link;
};

}  // namespace vq
