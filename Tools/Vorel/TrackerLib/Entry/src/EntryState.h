// The process-wide state of the tracker's entry functions.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Mutex.h"
#include "Common/VIO/TrackingStatus.h"
#include "VIO/DataCapturer.h"
#include "VIO/DspDCVS.h"
#include "VIO/SensorFusionCoreImpl.h"

#include "Common/VIO/AnchorPoint.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <vector>

struct tracker_6dof_pose;
struct tracker_6dof_error;

namespace VIO {
namespace Entry {

struct State {
    // Exclusive for device_init and deinit, shared for updates and queries.
    std::shared_mutex deviceLock;
    // Guards the last tracking state; taken inside the device lock.
    AR::Common::Mutex stateLock;
    TrackingStatus::TrackingQuality lastQuality;
    std::vector<AR::CV::CamImageId> trackingCamIds;
    bool defaultNames = false;
    std::atomic<bool> blanking{false};
    AR::Common::ConfigNode deviceTree;
    VoteChangeConfig voteChange;
    DataCapturer capturer;
    std::shared_ptr<SensorFusionCoreImpl> sfCore;

    // A sensor-fusion object whose front has a back-end; call under the device lock.
    bool isTracking() const { return sfCore && sfCore->hasBackEnd(); }
};

State& state();

} // namespace Entry
} // namespace VIO

// The remote pose record of a tracking status. The final check of what the
// entry hands out: a pose with a number that is not finite (or beyond 1e15) is
// not copied; the record then has quality 0 and ENTRY_REFUSED, and the result
// is false. Tiny translation values are reported and copied.
bool update_pose(const VIO::TrackingStatus& status, tracker_6dof_pose* p);
// error_bitset = the failure bits & 0x19f.
void copy_error_state(uint32_t failStatus, tracker_6dof_error* error);

// The map service's anchor-list hash: h = ((h XOR v) * 435) mod 2^32 over each
// entry's four revision bytes and the low words of its two UUID halves, sign-extended.
int64_t mapsvcAnchorListHash(const std::vector<VIO::AnchorPoint>& anchors);
