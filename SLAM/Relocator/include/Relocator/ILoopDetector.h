// Relocator::ILoopDetector: the mapper's loop closer asks whether a keyframe
// group closes a loop with the map, and gets the answer in a Report. The
// caller resets the report before each test (resetForTest).
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <string>

namespace Relocator {

class ILoopDetector : public virtual AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<ILoopDetector>;

    // The keyframe group to test.
    struct LoopDetectorTestKeyframeInput {
        LoopDetectorTestKeyframeInput();
        LoopDetectorTestKeyframeInput(const LoopDetectorTestKeyframeInput&) = default;
        LoopDetectorTestKeyframeInput& operator=(const LoopDetectorTestKeyframeInput&) = default;
        // Takes over both containers; the source is left empty.
        LoopDetectorTestKeyframeInput(LoopDetectorTestKeyframeInput&& other) noexcept;
        LoopDetectorTestKeyframeInput& operator=(LoopDetectorTestKeyframeInput&& other) noexcept;

        // The primary keyframe, then the second camera's keyframe of the same frame.
        AR::Common::SmallVector<uint16_t, 2> keyframeIds;
        uint16_t primaryKeyframeId = 0xFFFF;
        // Per keyframe of the group: its camera's rig-reference-to-local transform.
        AR::Common::FlatMap<uint16_t, AR::Math::SE3<float>> cameraToReference;
        // The primary keyframe's pose in the map (camera to map).
        AR::Math::SE3<float> pose;
        // Keyframes that must not be loop partners (the group's graph neighbours).
        AR::Common::FlatSet<uint16_t> ignoredKeyframes;
        // Set by the loop closer; not read by the detector.
        uint32_t allowedCount = 0;
    };

    enum Status : uint8_t {
        NoTarget = 1,
        KeyframeNotFound = 2,
        KeyframeEmpty = 4,
        NoLoop = 5,
        LoopFound = 6,
    };

    struct CorresMeta {
        float pixelX = 0.0f; // a matched extra feature's column in the reference image, else 0
        float pixelY = 0.0f;
        uint16_t keyframeId = 0; // the reference keyframe of the match
    };
    // (database map point id, reference id, metadata).
    using ReportCorrespondence = AR::CV::Correspondence<uint32_t, uint32_t, CorresMeta>;

    struct Report {
        uint8_t status = 0;
        // Reference keyframes that passed their check, in input order.
        AR::Common::SmallVector<unsigned short, 2> referenceKeyframeIds;
        uint16_t primaryKeyframeId = 0xFFFF;
        AR::Math::SE3<float> loopTransform;
        float scale = -1.0f;
        uint32_t numInliers = 0xFFFFFFFFu;
        uint32_t numMatches = 0xFFFFFFFFu;
        AR::Common::Vector<ReportCorrespondence> inliers;
        AR::Common::Vector<ReportCorrespondence> matches;

        // The loop closer's reset before every test: status 0, no ids, primary
        // 0xFFFF, identity, scale -1, counts all ones, both lists empty.
        void resetForTest();
    };

    virtual void testKeyframe(const std::string& mapName, const LoopDetectorTestKeyframeInput& input,
                              Report& report) = 0;
    virtual void setDbgNumpyDump(bool enabled) = 0;
    virtual bool getDbgNumpyDump() const = 0;
    ~ILoopDetector() override = default;
};

} // namespace Relocator
