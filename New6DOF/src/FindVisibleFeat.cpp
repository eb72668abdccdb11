/*
 * Finds the map points that should be seen from a predicted pose, by projecting them into each
 * camera. The keyframes are divided among a fixed number of jobs, and each job writes to its own
 * feature sets and masks, so the search needs no locks. The results are then appended to the
 * output in job order, which gives the same order with or without threads. The output must already
 * hold an entry for each calibrated camera, which VisibleFeatureSetAllCams::clear() provides. If
 * debug images are present, the merged sets are drawn into them.
 */
#include "New6DOF/FindVisibleFeat.h"

#include "New6DOF/PatchWarp.h"
#include "New6DOF/SharedPool.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmartObjectPool.h"

namespace New6DOF {

namespace {

// Never destroyed: a tracker left running at exit still takes and gives back sets.
AR::Common::SmartObjectPool<SimpleVisibleFeatureSet>& setPool() {
    static auto* pool = new AR::Common::SmartObjectPool<SimpleVisibleFeatureSet>("SimpleVisibleFeatureSet");
    return *pool;
}

// Tested before the per-feature messages, so that their text is built only when the level is above
// DEBUG.
bool logInfo() { return AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG; }

// Grows to twice what it needs when it is short, then moves from's entries
// over (the job lists are emptied at the start of the next search anyway).
template <typename T>
void appendGrowing(AR::Common::Vector<T>& to, AR::Common::Vector<T>& from) {
    // With 100 entries present, 60 to add and room for 120, it asks for room for 320.
    if (to.capacity() < to.size() + from.size())
        to.adjustBlock(2 * (to.size() + from.size()));
    for (T& x : from) {
        to.push_back(T()); // an empty entry, then a swap: no count traffic
        std::swap(to.back(), x);
    }
    // After the swaps this list holds nothing but the empty entries put in above.
    from.clear();
}

} // namespace

VisibleFeaturePtr VisibleFeature::make(const MapFeatureWeakPtr& feature, const V2& position,
                                       const AR::CV::CamImageId& cam, float radius) {
    // Thousands per frame from four jobs at once: pooled storage with
    // per-thread caches, the object and its count in one block.
    return makePooledShared<VisibleFeature>(feature, position, cam, radius);
}

std::shared_ptr<VisibleFeatureSet> VisibleFeatureSet::makeVisibleFeatureSet() {
    return std::shared_ptr<VisibleFeatureSet>(setPool().initNewObject());
}

// Appends each feature whose own uncertainty radius covers p, without clearing out first. Squares
// are compared to avoid a square root, and the limit is strict: a radius of 5 does not reach a
// feature at offset (3, 4).
void SimpleVisibleFeatureSet::getNearbyFeat(const V2& p, VisibleFeatureVec& out) {
    for (const VisibleFeaturePtr& feat : features) {
        // The radius is squared below, which would make a negative one look like a valid positive
        // one.
        AR_ASSERT(feat->uncertainty>0);
        const float dx = p(0) - feat->pos(0), dy = p(1) - feat->pos(1);
        if (feat->uncertainty * feat->uncertainty > dx * dx + dy * dy)
            out.push_back(feat);
    }
}

void SimpleVisibleFeatureSet::render(TrackerCoreDebugInfo& debugInfo, const AR::CV::CamImageId& cam) const {
    if (!debugInfo.trackingImages || features.empty())
        return;
    AR::CV::Image<AR::CV::Pixel24>& image = (*debugInfo.trackingImages)[cam];
    const AR::CV::Pixel24 colour{{0, 0, 128}};
    for (const VisibleFeaturePtr& f : features) {
        const MapFeaturePtr mapFeat = f->mapFeat.lock();
        if (!AR_CHECK(mapFeat))
            continue;
        const PointObsConstraint* latest = nullptr;
        // Scans the whole trajectory and keeps the last entry with an initialised measurement from
        // this camera, since the newest entries may come from other cameras only.
        for (const auto& entry : mapFeat->getTrajectory()) {
            auto it = entry.second->find(cam);
            if (it != entry.second->end() && it->second.meas.isInit())
                latest = &it->second;
        }
        const AR::Math::Vec2I P(int(f->pos(0)), int(f->pos(1)));
        // Joins the last measured position to the predicted one, which shows how far the feature
        // is expected to have moved.
        if (latest)
            AR::CV::Draw::drawLine(image, AR::Math::Vec2I(int(latest->meas.pix(0)), int(latest->meas.pix(1))), P, colour,
                                   true);
        // The small circle has radius 2, so its centre must lie at least 3 pixels from the left
        // and top edges and the same from the others.
        if (2 < P(0) && P(0) < image.width() - 3 && 2 < P(1) && P(1) < image.height() - 3)
            AR::CV::Draw::drawCircle(image, P, 2, colour);
        AR::CV::Draw::drawCircle(image, P, int(f->uncertainty), colour);
    }
}

void VisibleFeatureSetAllCams::clear(const Cameras& calibration) {
    for (uint32_t i = 0; i < calibration.size(); ++i) {
        auto& set = (*this)[calibration[i].getCamId()];
        if (!set)
            set = VisibleFeatureSet::makeVisibleFeatureSet();
    }
    // Goes over all entries, so sets of cameras outside this calibration are emptied too.
    for (auto& entry : *this)
        if (entry.second)
            entry.second->clear();
}

size_t VisibleFeatureSetAllCams::totalSize() const {
    size_t n = 0;
    for (const auto& entry : *this)
        n += entry.second ? entry.second->numVisibleFeat() : 0;
    return n;
}

// Counts visible features whose map feature still exists and has a first trajectory entry no later
// than time. A map feature visible in two cameras counts twice.
size_t VisibleFeatureSetAllCams::totalMapFeat(TimeStamp time) const {
    size_t n = 0;
    for (const auto& entry : *this) {
        if (!entry.second)
            continue;
        for (const VisibleFeaturePtr& f : entry.second->features) {
            const MapFeaturePtr m = f->mapFeat.lock();
            n += m && !m->getTrajectory().empty() && m->getTrajectory().front().first <= time ? 1 : 0;
        }
    }
    return n;
}

void SimpleFindVisibleFeat::findVisibleMapPoints(const Prediction& prediction, MapComponent& component,
                                                 VisibleFeatureSetAllCams& out, Masks& masks,
                                                 TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats,
                                                 PllForWorkerpool& pool) {
    Timer timer(stats.timingStats, "FindVisFeat");
    // The job sets and masks persist between calls. Besides emptying them, this creates their
    // per-camera entries before the jobs start.
    for (int k = 0; k < NUM_JOBS; ++k) {
        jobSets[k].clear(calibration);
        for (uint32_t c = 0; c < calibration.size(); ++c)
            jobMasks[k][calibration[c].getCamId()].clear();
    }
    // The prediction gives the rig's pose in the component, while projecting needs the opposite
    // direction.
    const OptimizablePose componentToRig = prediction.pose.inverse();
    // The jobs pick keyframes by index, so the pointers are copied from the container into a flat
    // list.
    keyframeList.clear();
    for (const auto& kf : component.keyframes)
        keyframeList.push_back(kf.second);
    pool.dispatch(
        [&](unsigned j) {
            // Striding deals the keyframes out evenly: with four jobs and ten keyframes, job 1
            // takes 1, 5 and 9.
            for (size_t i = j; i < keyframeList.size(); i += NUM_JOBS)
                findVisibleMapPointsFromKF(*keyframeList[i], componentToRig, jobSets[j], jobMasks[j]);
        },
        NUM_JOBS, params.multithreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED);
    // Emptied again so that no keyframe pointer is kept between searches.
    keyframeList.clear();

    for (int k = 0; k < NUM_JOBS; ++k)
        for (uint32_t c = 0; c < calibration.size(); ++c) {
            const AR::CV::CamImageId& cam = calibration[c].getCamId();
            std::shared_ptr<VisibleFeatureSet>& set = out.at(cam);
            std::shared_ptr<VisibleFeatureSet>& jobSet = jobSets[k].at(cam);
            if (set && jobSet)
                appendGrowing(set->features, jobSet->features);
            // Points are added behind those already in masks; nothing here clears the caller's
            // lists.
            appendGrowing(masks[cam], jobMasks[k][cam]);
        }

    const size_t mapSize = component.numMapPoints();
    for (uint32_t c = 0; c < calibration.size(); ++c) {
        const AR::CV::CamImageId& cam = calibration[c].getCamId();
        const std::shared_ptr<VisibleFeatureSet>& set = out.at(cam);
        const size_t count = set ? set->numVisibleFeat() : 0;
        if (logInfo())
            AR_LOG_INFO("%zu/%zu map points are visible in frame %s", count, mapSize,
                        std::string(cam.getName()).c_str());
        stats.performanceStats.addStat("MapSize", float(mapSize));
        stats.performanceStats.addStat("VisMapFeat", float(count));
        if (set)
            set->render(debugInfo, cam);
    }
}

// Const, and writes only to the set and masks it is given, so several jobs can run it at the same
// time.
void SimpleFindVisibleFeat::findVisibleMapPointsFromKF(const Keyframe& keyframe, const OptimizablePose& componentToRig,
                                                       VisibleFeatureSetAllCams& jobSet, Masks& jobMasks) const {
    for (uint32_t c = 0; c < calibration.size(); ++c) {
        const AR::CV::FullCamera<float>& camera = calibration[c];
        const std::shared_ptr<VisibleFeatureSet>& set = jobSet.at(camera.getCamId());
        const int W = int(camera.getIntrinsics().getSize()(0)), H = int(camera.getIntrinsics().getSize()(1));
        for (const MapFeaturePtr& mapFeat : keyframe.anchoredMapFeatures) {
            if (params.NormalEstimation.enabled) {
                // The normal faces the anchoring keyframe's camera, not this view.
                const auto* ncc = dynamic_cast<const NCCDescriptor*>(mapFeat->getDescriptorPtr().get());
                // A normal of all zeros switches the angle test off for this feature, as does a
                // descriptor of another type.
                if (ncc && !(ncc->normal(0) == 0.0f && ncc->normal(1) == 0.0f && ncc->normal(2) == 0.0f)) {
                    const V3 v = computeNormal(*mapFeat, keyframe, calibration[ncc->getFrameId().camId]);
                    // Compares a cosine: with unit vectors and a cosAngle of 0.5, features whose
                    // angle is above 60 degrees are skipped.
                    if (params.NormalEstimation.cosAngle > AR::Math::dot(v, ncc->normal))
                        continue;
                }
            }
            const V3 q = componentToRig * mapFeat->getLocation_s(false);
            V2 pix;
            // The projection is tested first because pix means nothing when it fails. For a width
            // of 640, x must lie from 8 up to but not including 632.
            const bool inView = camera.projectCameraToDevicePix(q, pix) && 8.0f <= pix(0) && pix(0) < float(W - 8) &&
                                8.0f <= pix(1) && pix(1) < float(H - 8);
            if (!inView) {
                if (logInfo())
                    mapFeat->logger("out of view");
                continue;
            }
            if (set)
                set->addFeature(VisibleFeature::make(mapFeat, pix, camera.getCamId()));
            // The predicted positions serve as masks for keypoint detection and are collected only
            // with NCC on.
            if (params.NCC.enabled)
                jobMasks[camera.getCamId()].push_back(pix);
            if (logInfo())
                mapFeat->logger("Predicted at " + AR::Math::to_string(pix));
            mapFeat->debugLogInView();
        }
    }
}

} // namespace New6DOF
