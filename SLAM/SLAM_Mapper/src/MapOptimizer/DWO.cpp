#include "SLAM/Mapper/MapOptimizer/DWO.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

namespace {

// True for the identity transform, exactly.
bool isIdentity(const Pose& p) {
    const Pose identity;
    for (int i = 0; i < 3; ++i) {
        if (p.translation()[i] != 0.f) return false;
        for (int j = 0; j < 3; ++j)
            if (p.rotation().matrix()(i, j) != identity.rotation().matrix()(i, j)) return false;
    }
    return true;
}

} // namespace

DWO::DWO() = default;
DWO::~DWO() = default;

bool DWO::prepare(SourceMapSlice& slice) {
    mPrepareTiming.beginSection(true);
    mProjectionCosts.resize(0);
    mADProjectionCosts.resize(0);
    mTransformCosts.resize(0);
    mActiveMeasurements.resize(0);
    mPoseToPoseMeasurements.resize(0);
    mSystem.clear();
    const KeyframeIdVector& keyframeIds = slice.getKeyframeIds();
    if (keyframeIds.size() < 2 || !slice.getMap()) {
        mPrepareTiming.endSection();
        return false;
    }
    SourceMap& map = *const_cast<SourceMap*>(slice.getMap());
    SourceKeyframeSet& keyframes = map.getKeyframeSet();
    SourceMapPointSet& points = map.getMapPointSet();

    // The projection window: every inlier observation, by keyframes of the slice or not.
    const uint32_t perPoint = std::min<uint32_t>(keyframeIds.size(), 10u);
    const uint32_t expected = slice.getMapPointIds().size() * perPoint;
    if (mActiveMeasurements.capacity() < expected) mActiveMeasurements.adjustBlock(expected);
    for (const MapPointId& pointId : slice.getMapPointIds()) {
        SourceMapPoint* point = points.getMapPoint(pointId);
        if (!point || !point->getIsValid()) continue;
        for (SourceMapPoint::Observation* observation : point->getObservations()) {
            if (!observation || !observation->isInlier()) continue;
            SourceKeyframe* keyframe = keyframes.getKeyframe(observation->getKeyframeId());
            if (!AR_CHECK(keyframe != nullptr)) continue;
            mActiveMeasurements.push_back(ActiveMeasurement{observation, point, keyframe, false});
        }
    }

    const uint32_t n = mActiveMeasurements.size();
    mProjectionCosts.resize(n);
    for (uint32_t i = 0; i < n; ++i) mProjectionCosts[i] = DerivedCosts::ProjectionToInvSqrtCovImage<float>();
    if (mUseADProjection) mADProjectionCosts.resize(n);
    const AR::Math::Matrix<float, 2, 2> pixelCov(1.f, 0.f, 0.f, 1.f);
    for (uint32_t i = 0; i < n; ++i) {
        const ActiveMeasurement& m = mActiveMeasurements[i];
        if (mUseADProjection) {
            mADProjectionCosts[i].mObservation = m.observation->undistortedLocation;
            ++m.keyframe->revision;
            ++m.mapPoint->positionRevision;
            mSystem.addAD<2>(mADProjectionCosts[i], m.keyframe->pose, m.mapPoint->position, &mTukeyWeight);
            continue;
        }
        const SourceKeyframe* found = map.getKeyframeForPrimaryCamera(*m.keyframe);
        if (!found) {
            AR_REPORT("primaryKeyframePtr");
            continue;
        }
        SourceKeyframe* primary = const_cast<SourceKeyframe*>(found);
        if (!mUseStereoObservations && primary != m.keyframe) continue;
        if (!AR_CHECK(m.keyframe->getCamera() != nullptr)) continue;
        const Pose& toLocal = m.keyframe->getCamera()->getCamReferenceToLocal();
        const Pose* reference = isIdentity(toLocal) ? nullptr : &toLocal;
        if (!mProjectionCosts[i].setConstraint(m.observation->location, pixelCov,
                                               m.keyframe->getCamera()->getIntrinsics(), reference))
            continue;
        ++primary->revision;
        ++m.mapPoint->positionRevision;
        mSystem.add<2>(mProjectionCosts[i], primary->pose, m.mapPoint->position, &mTukeyWeight);
    }

    // The translation scale: the mean world z of the slice's points, outliers included.
    double zSum = 0.0;
    uint32_t zCount = 0;
    for (const MapPointId& pointId : slice.getMapPointIds()) {
        const SourceMapPoint* point = points.getMapPoint(pointId);
        if (!point) continue;
        zSum += point->getPosition()[2];
        ++zCount;
    }
    mScale = zCount ? float(zSum / zCount) : 0.f;
    // Without points, or with a mean depth of about 0, the translation residuals would
    // not be finite: then the pose window stays empty.
    const bool scaleUsable = std::isfinite(mScale) && std::fabs(mScale) > 1e-6f;

    // The pose window.
    MapGraph::NeighborsList neighbours;
    for (uint32_t k = mMaxNumInnerKeyframes; scaleUsable && k < keyframeIds.size(); ++k) {
        SourceKeyframe* outer = keyframes.getKeyframe(keyframeIds[k]);
        if (!outer) continue;
        const unsigned short outerUid = outer->getId().getUniqueId().get();
        map.getMapGraph().getConnectivityMap(outerUid, int32_t(mMaxNumNeighbours), mMinSharedObservations,
                                             mMinObservationsRatio, neighbours);
        for (const auto& entry : neighbours) {
            if (entry.first == outerUid) continue;
            SourceKeyframe* sibling = keyframes.getKeyframe(KeyframeId(KeyframeId::UniqueId(entry.first)));
            if (!AR_CHECK(sibling != NULL)) continue;
            mPoseToPoseMeasurements.push_back(PoseToPoseMeasurement{outer, sibling});
        }
    }
    mTransformCosts.resize(mPoseToPoseMeasurements.size());
    for (uint32_t i = 0; i < mPoseToPoseMeasurements.size(); ++i) {
        const PoseToPoseMeasurement& m = mPoseToPoseMeasurements[i];
        ++m.sibling->revision;
        mTransformCosts[i].mTransform = m.sibling->getPose() * m.outer->getInversePose();
        mTransformCosts[i].s = mScale;
        ++m.outer->revision;
        mSystem.addAD<6>(mTransformCosts[i], m.outer->pose, m.sibling->pose);
    }

    // The windows are the slice. The keyframes outside it (observers of its
    // points, neighbours of its outer keyframes) hold the rest of the map
    // where it is, and so does the map's first keyframe when the slice takes
    // it in, as in the local bundle adjustment: otherwise nothing fixes the
    // problem's frame and every run moves (and with free secondaries
    // rescales) the map under the tracker.
    const auto holdsStill = [&](const SourceKeyframe& k) {
        if (k.getId().getUniqueId().get() == 0) return true;
        for (const KeyframeId& id : keyframeIds)
            if (id.getUniqueId() == k.getId().getUniqueId()) return false;
        return true;
    };
    const auto hold = [&](SourceKeyframe& k) {
        if (mSystem.variables.count(static_cast<void*>(&k.pose)) && holdsStill(k)) mSystem.setConstant(k.pose);
    };
    for (const ActiveMeasurement& m : mActiveMeasurements) hold(*m.keyframe);
    for (const PoseToPoseMeasurement& m : mPoseToPoseMeasurements) {
        hold(*m.outer);
        hold(*m.sibling);
    }
    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("[BundleAdjusterSyncTask] DWO : inner: %zu, outer: %zu ", size_t(n),
                    size_t(mPoseToPoseMeasurements.size()));
    mPrepareTiming.endSection();
    return true;
}

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
