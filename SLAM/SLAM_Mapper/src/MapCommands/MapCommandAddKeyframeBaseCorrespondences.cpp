// A tracker's model correspondences of the new keyframes: those whose model
// point reprojects within 3 pixels of its measurement become observations of
// the map point of their id, made at the model point when the map has none.
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

constexpr float MAX_SQUARED_REPROJECTION_ERROR = 9.f; // 3 pixels

// Per camera, the measurement as a pixel and whether the correspondence
// passed; kept per thread so that a warm mapper thread allocates nothing.
struct CorrespondenceScratch {
    AR::Common::SmallVector<Vec2FVector, MAX_NUM_CAMERAS> corrPixPosVector;
    AR::Common::SmallVector<AR::Common::Vector<uint8_t>, MAX_NUM_CAMERAS> newModelCorrsToAddVector;
};

// The model point's pixel and the measurement's pixel (at the model point's
// depth with a rolling shutter); false when either cannot be had.
bool projectBoth(const AR::CV::FullCamera<float>& camera, const SourceKeyframe& keyframe, const Correspondence& corr,
                 AR::Math::Vec2F& model, AR::Math::Vec2F& measured) {
    const AR::Math::Vec3F pc = keyframe.getPose() * corr.obj();
    const AR::Math::Vec2F& q = corr.img();
    const AR::CV::RollingShutterCorrector<float>& rs = camera.getRSCorrector();
    if (rs.rsCorrectionEnable)
        return rs.distort(model, pc, camera.getIntrinsics(), keyframe.velocity) &&
               rs.distort(measured, AR::Math::Vec3F(q[0] * pc[2], q[1] * pc[2], pc[2]), camera.getIntrinsics(),
                          keyframe.velocity);
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    if (!intrinsics.tryIdeal2pixel(q, measured))
        return false;
    if (!(pc[2] >= AR::CV::Camera<float>::MIN_DEPTH))
        return false;
    return intrinsics.tryIdeal2pixel(AR::Math::Vec2F(pc[0] / pc[2], pc[1] / pc[2]), model);
}

} // namespace

bool MapCommandAddKeyframeBase::addCorrespondences(const CorrespondenceVectorOfVectors& newModelCorrsVector,
                                                   const KeyframeVector& keyframes, SourceMap* map,
                                                   bool holdModelCorrsConstant) {
    bool any = false;
    for (const CorrespondenceVector& list : newModelCorrsVector)
        any = any || !list.empty();
    if (!any || !map)
        return true;
    static thread_local CorrespondenceScratch scratch;
    const uint32_t numCameras = newModelCorrsVector.size();
    scratch.corrPixPosVector.resize(numCameras);
    scratch.newModelCorrsToAddVector.resize(numCameras);

    for (uint32_t c = 0; c < numCameras; ++c) {
        const CorrespondenceVector& corrs = newModelCorrsVector[c];
        Vec2FVector& pixels = scratch.corrPixPosVector[c];
        AR::Common::Vector<uint8_t>& pass = scratch.newModelCorrsToAddVector[c];
        pixels.resize(corrs.size());
        pass.assign(corrs.size(), uint8_t(0));
        if (corrs.empty())
            continue;
        const AR::CV::FullCamera<float>* camera = rigCamera(int(c));
        if (!camera || !AR_CHECK(c < keyframes.size() && keyframes[c]))
            continue;
        for (uint32_t i = 0; i < corrs.size(); ++i) {
            AR::Math::Vec2F model;
            if (!projectBoth(*camera, *keyframes[c], corrs[i], model, pixels[i]))
                continue;
            const float dx = model[0] - pixels[i][0], dy = model[1] - pixels[i][1];
            if (dx * dx + dy * dy > MAX_SQUARED_REPROJECTION_ERROR)
                continue;
            pass[i] = 1;
        }
    }

    SourceMapPointSet& pointSet = map->getMapPointSet();
    for (uint32_t c = 0; c < numCameras; ++c) {
        const CorrespondenceVector& corrs = newModelCorrsVector[c];
        AR_ASSERT(scratch.corrPixPosVector[c].size() == newModelCorrsVector[c].size());
        AR_ASSERT(scratch.corrPixPosVector[c].size() == scratch.newModelCorrsToAddVector[c].size());
        for (uint32_t i = 0; i < corrs.size(); ++i) {
            if (!scratch.newModelCorrsToAddVector[c][i])
                continue;
            const Correspondence& corr = corrs[i];
            SourceMapPoint::Ptr point = pointSet.getMapPoint(MapPointId(MapPointId::UniqueId(uint32_t(corr.meta()))));
            if (!point) {
                point = pointSet.createMapPoint(frameNumber(int(c)), corr.meta(), holdModelCorrsConstant, true);
                if (!point) {
                    AR_LOG_ERROR("MapCommandAddKeyframeBase::addCorrespondences(): can't create a map point");
                    continue;
                }
                ++point->positionRevision;
                point->position = corr.obj();
                point->hasKnownPosition = true;
                point->normalEstimationStatus = SourceMapPoint::NULL_ESTIMATE;
                point->originKind = 2;
                // A point the set refuses gets no observation: nothing would hold it.
                if (!pointSet.addMapPoint(point))
                    continue;
            }
            addObservationPair(*point, *keyframes[c], scratch.corrPixPosVector[c][i], corr.img(), 0.f);
        }
    }
    return true;
}

} // namespace Mapper
} // namespace SLAM
