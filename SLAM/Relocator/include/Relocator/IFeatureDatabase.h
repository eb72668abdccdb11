// Relocator::IFeatureDatabase: the channel through which the SLAM mapper keeps
// the relocaliser's feature database in step with its map. The mapper's
// relocaliser task sends an UpdatePackage after each pass of its synchronous
// tasks that changed the map; the mapping bridge creates the map and hands
// keyframe images over before their keyframes arrive in a package.
//
// Identifiers in the messages: keyframe id = the 16-bit unique part of the
// mapper's keyframe id (65535: none); map point id = the 32-bit unique part of
// the mapper's map-point id (the relocaliser indexes its point storage with
// it); map id = the 16-bit id of the source map (0xFFFF: none).
//
// Poses in keyframe messages map the keyframe's camera into the map (camera to
// map: the translation is the camera centre). The package writer converts the
// mapper's world-to-camera poses.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Relocator {

class IFeatureDatabase : public virtual AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<IFeatureDatabase>;
    using ImageStackPtr = AR::Common::SmartPtr<AR::CV::ImageStackT>;
    using CameraPtr = std::shared_ptr<const AR::CV::Camera<float>>;

    struct MsgKeyframeNew {
        uint16_t keyframeId = 0xFFFF;
        // Finds the keyframe's image in the keyframe-image cache when images is null.
        AR::Common::UUID uuid;
        AR::Math::SE3<float> pose; // camera to map
        ImageStackPtr images;
        int64_t timeStamp = 0; // of the first image; new keyframes are applied in ascending order
        AR::CV::CameraVelocity<float> velocity{};
        // The source keyframe's revision counter (a change sends MsgKeyframeUpdate).
        uint32_t revision = 0;
        // Carried into the relocaliser's keyframe unchanged: the keyframe's map
        // component (extra) and its camera id; the loop detector reads both.
        uint32_t extra = 0;
        CameraPtr camera;
        uint32_t cameraId = 0;
    };

    struct MsgKeyframeUpdate {
        uint16_t keyframeId = 0xFFFF;
        AR::Math::SE3<float> pose; // camera to map
        ImageStackPtr images;      // null keeps the relocaliser's current stack
        AR::CV::CameraVelocity<float> velocity{}; // carried, not applied
        uint32_t revision = 0;
    };

    struct MsgKeyframeRemove {
        uint16_t keyframeId = 0xFFFF;
    };

    struct MsgPointNew {
        uint32_t pointId = 0;
        AR::Math::Vector<float, 3> position;
    };
    using MsgPointUpdate = MsgPointNew;

    struct MsgPointOutlier {
        uint32_t pointId = 0;
    };
    // A point that has left the map: no keyframe of the map will see it again.
    using MsgPointRemove = MsgPointOutlier;

    struct MsgObsNew {
        uint32_t pointId = 0;
        uint16_t keyframeId = 0xFFFF;
        uint16_t inlier = 0; // 1 inlier, 0 outlier
        uint16_t x = 0xFFFF; // pixel column, rounded to nearest; 0xFFFF when not a number
        uint16_t y = 0xFFFF;

        // The writer's rounding: value + 0.5 truncated; 0xFFFF for a value that
        // is not a number or lies outside the 16-bit range.
        static uint16_t roundPixel(float value);
    };
    using MsgObsNewArrayView = AR::Common::ArrayView<const MsgObsNew>;

    struct MsgObsUpdate {
        uint32_t pointId = 0;
        uint16_t keyframeId = 0xFFFF;
        uint16_t inlier = 0;
    };

    // One batch of map changes. An empty package has an empty name, map id
    // 0xFFFF and nine empty vectors; clear restores that, keeping capacity.
    struct UpdatePackage {
        std::string mapName;
        uint16_t mapId = 0xFFFF;
        AR::Common::Vector<MsgKeyframeNew> keyframesNew;
        AR::Common::Vector<MsgKeyframeUpdate> keyframesUpdated;
        AR::Common::Vector<MsgKeyframeRemove> keyframesRemoved;
        AR::Common::Vector<MsgPointNew> pointsNew;
        AR::Common::Vector<MsgPointUpdate> pointsUpdated;
        AR::Common::Vector<MsgPointOutlier> pointsOutlier;
        AR::Common::Vector<MsgPointRemove> pointsRemoved;
        AR::Common::Vector<MsgObsNew> observationsNew;
        AR::Common::Vector<MsgObsUpdate> observationsUpdated;

        void clear();
        bool hasNoMessages() const;
    };

    // Queues the batch and applies it at once.
    virtual void update(const UpdatePackage& package) = 0;
    // Creates (or re-creates) the map of that name and activates it.
    virtual void createMap(const std::string& mapName) = 0;
    // Keeps the keyframe's image for a later MsgKeyframeNew without images.
    virtual void insertKeyframeImage(const AR::CV::Image8& image, const AR::Common::UUID& keyframeUUID) = 0;
    ~IFeatureDatabase() override = default;
};

} // namespace Relocator
