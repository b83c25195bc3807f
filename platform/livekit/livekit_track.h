// Tracks of a LiveKit room as the stand-in plug-in offers them: the common track object (kind,
// source, mute flag) and the publication record that names a track inside a participant. The
// room creates remote tracks; LiveKitLocalAudioTrack (its own header) is the published microphone.
// Owned through shared_ptr by the room, participants and callers alike. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vq {

namespace livekit_detail {
struct TrackFeed;
}

class LiveKitTrack {
public:
    static constexpr int KIND_AUDIO = 0;
    static constexpr int KIND_VIDEO = 1;
    static constexpr int SOURCE_UNKNOWN = 0;
    static constexpr int SOURCE_CAMERA = 1;
    static constexpr int SOURCE_MICROPHONE = 2;

    LiveKitTrack(std::string sid, std::string name, int kind, int source);
    virtual ~LiveKitTrack();
    LiveKitTrack(const LiveKitTrack&) = delete;
    LiveKitTrack& operator=(const LiveKitTrack&) = delete;

    int get_kind() const { return _kind; }
    int get_source() const { return _source; }
    bool get_muted() const { return _muted; }
    const std::string& get_sid() const { return _sid; }
    const std::string& get_name() const { return _name; }
    virtual bool is_local() const { return false; }

    // Internal: the room sets the mute flag it hears about and feeds received Opus frames.
    void _set_muted(bool muted) { _muted = muted; }
    void _set_sid(std::string sid) { _sid = std::move(sid); }
    const std::shared_ptr<livekit_detail::TrackFeed>& _feed() const { return _feed_state; }

protected:
    std::string _sid, _name;
    int _kind, _source;
    bool _muted = false;
    std::shared_ptr<livekit_detail::TrackFeed> _feed_state;
};

class LiveKitTrackPublication {
public:
    LiveKitTrackPublication(std::shared_ptr<LiveKitTrack> track) : _track(std::move(track)) {}
    const std::string& get_sid() const { return _track->get_sid(); }
    const std::string& get_name() const { return _track->get_name(); }
    int get_kind() const { return _track->get_kind(); }
    int get_source() const { return _track->get_source(); }
    bool get_muted() const { return _track->get_muted(); }
    // The track itself (for remote publications: the subscribed track).
    const std::shared_ptr<LiveKitTrack>& get_track() const { return _track; }

private:
    std::shared_ptr<LiveKitTrack> _track;
};

}  // namespace vq
