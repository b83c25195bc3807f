// XRAnchorManager: spatial anchors of the XR runtime, which pin a pose to a physical spot and can
// be stored on the device and loaded again in a later run. The home space uses one for the user's
// home. The XR interface owns the manager (XRInterface::anchor_manager(), nullptr when the runtime
// has none); requests are answered by events raised from the interface's process() on a later
// frame. Main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/math/transform.h"

namespace vq {

class XRAnchorManager {
public:
    static constexpr int STORAGE_LOCAL = 0;  // anchors kept on the device

    virtual ~XRAnchorManager() = default;

    // `raw_pose` is in raw tracking space; `custom_data` is JSON text kept with the anchor.
    virtual void create_anchor(const Transform& raw_pose, const std::string& custom_data) = 0;
    virtual void load_anchor(const std::string& uuid, int storage_location,
                             const std::string& custom_data) = 0;
    virtual void untrack_anchor(const std::string& uuid) = 0;
    // Every anchor the manager currently knows (tracked or not).
    virtual std::vector<std::string> anchor_uuids() const = 0;
    // The anchor's pose in the recentred play space (like the head pose) while it has tracking
    // data; none otherwise or for an unknown anchor.
    virtual std::optional<Transform> anchor_pose(const std::string& uuid) const = 0;

    // The anchor is known and tracked; is_new for one just created.
    Signal<const std::string& /*uuid*/, bool /*is_new*/> anchor_tracked;
    Signal<const std::string& /*uuid*/, const std::string& /*custom_data*/, int /*location*/> load_failed;
    Signal<const Transform& /*raw_pose*/, const std::string& /*custom_data*/> create_failed;
    Signal<const std::string& /*uuid*/> track_failed;
    Signal<const std::string& /*uuid*/> untracked;

protected:
    XRAnchorManager() = default;
};

}  // namespace vq
