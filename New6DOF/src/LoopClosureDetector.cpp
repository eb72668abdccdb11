#include "New6DOF/LoopClosureDetector.h"

#include "AR/CV/EssentialMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"

#include <algorithm>
#include <limits>

namespace New6DOF {

namespace {

bool debugOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG; }

LoopClosureDetector::KeyframeView viewOf(const KeyframePtr& kf) {
    LoopClosureDetector::KeyframeView v;
    v.keyframe = kf;
    v.pose = kf->pose_s.get(false);
    v.extractedFeat = kf->extractedFeat;
    return v;
}

} // namespace

LoopClosureDetector::LoopClosureDetector(const New6DOFParams& p, const Cameras& c, ExportMap& e)
    : params(p), calibration(c), mapExport(e), randomEngine(5489u) {}

bool LoopClosureDetector::setup(Map& m) {
    registeredKF.reset();
    if (m.numComponents() < 2)
        return false;
    currentComponent = m.getActiveMapComp();
    map = &m;
    if (!currentComponent)
        return false;
    const std::weak_ptr<Keyframe> recent = findRecentReloKF();
    const KeyframePtr kf = recent.lock();
    if (!kf)
        return false;
    recentKF = viewOf(kf);
    selectOldReloCandidates();
    return !candidates.empty();
}

std::weak_ptr<Keyframe> LoopClosureDetector::findRecentReloKF() const {
    const KeyframePtr latest = currentComponent->getLatestKeyframe();
    if (!latest)
        return {};
    const TimeStamp latestTime = latest->getTimeStamp();
    KeyframePtr best;
    int bestCount = 2;
    for (const KeyframePtr& kf : currentComponent->inactiveKeyframes()) {
        if (!kf->hasDescriptors())
            continue;
        int shared = 0;
        for (const MapFeatureWeakPtr& w : kf->trackedMapFeatures) {
            const MapFeaturePtr f = w.lock();
            if (f && f->getTrajectory().getLatestTime() == latestTime)
                ++shared;
        }
        if (shared > bestCount) {
            bestCount = shared;
            best = kf;
        }
    }
    return best;
}

void LoopClosureDetector::selectOldReloCandidates() {
    candidates.clear();
    // Oldest component first, whatever ids the process has handed out before.
    for (const auto& entry : AR::Common::entriesInKeyOrder(map->components)) {
        const MapComponentPtr& component = entry.second;
        if (!component || component->id >= currentComponent->id)
            continue;
        if (component->activeWindowSize > 0)
            component->clearActiveKeyframes(calibration, &mapExport);
        for (const KeyframePtr& kf : component->inactiveKeyframes())
            if (kf->hasDescriptors())
                candidates.push_back({component->id, viewOf(kf)});
    }
}

void LoopClosureDetector::runAsync() {
    const size_t n = candidates.size();
    for (size_t i = 0; n >= 2 && i + 1 < n; ++i) {
        std::uniform_int_distribution<int> draw(0, int(n - 1 - i));
        const size_t j = size_t(draw(randomEngine));
        if (j != 0)
            std::swap(candidates[i], candidates[i + j]);
    }
    for (const Candidate& candidate : candidates) {
        if (candidate.view.keyframe.expired() || recentKF.keyframe.expired())
            continue;
        registerKF(candidate.view, candidate.componentId, recentKF, registeredKF);
        if (registeredKF.isInit()) {
            if (debugOn())
                AR_LOG_DEBUG("Found a loop closure from %d to %d", registeredKF.componentId1, registeredKF.componentId2);
            break;
        }
    }
}

void LoopClosureDetector::finish() {
    if (registeredKF.isInit()) {
        if (AR_CHECK(map))
            map->setReloPose(registeredKF);
    }
    candidates.clear();
    recentKF = KeyframeView();
    registeredKF.reset();
    map = nullptr;
}

bool LoopClosureDetector::registerKF(const KeyframeView& oldKF, int32_t componentId, const KeyframeView& recent,
                                     RegisteredComponents& result) const {
    OptimizablePose relative;
    if (!registerDescriptors(oldKF, recent, relative))
        return false;
    result.pose = recent.pose.inverse() * relative * oldKF.pose;
    result.componentId1 = componentId;
    result.componentId2 = currentComponent ? currentComponent->id : -1;
    if (result.componentId1 == result.componentId2)
        AR_REPORT("registeredKF.componentId1 != registeredKF.componentId2");
    return true;
}

bool LoopClosureDetector::registerDescriptors(const KeyframeView& oldKF, const KeyframeView& recent,
                                              OptimizablePose& relativePose) const {
    using Corr = AR::CV::EssentialCorrespondence;
    AR::Common::SmallVector<Corr, 1000> correspondences;
    // Keyframe descriptors are signatures in both tracking modes (NCC's
    // patches stay with the frame): their own limit, not the stereo patch one.
    const float threshold = params.vectorMatchThreshold();
    for (size_t c = 0; c < calibration.size(); ++c) {
        const AR::CV::FullCamera<float>& camera = calibration[c];
        const AR::CV::CamImageId cam = camera.getCamId();
        auto a = oldKF.extractedFeat.featuresAllFrames.find(cam), b = recent.extractedFeat.featuresAllFrames.find(cam);
        if (a == oldKF.extractedFeat.featuresAllFrames.end() || b == recent.extractedFeat.featuresAllFrames.end())
            continue;
        const auto& list1 = a->second.descriptors;
        const auto& list2 = b->second.descriptors;
        // The strengths of descriptor matching: the signature distance
        // weighted by how far the orientations disagree with the ones the two
        // keyframe poses (as setup took them) predict. Both lists are of one
        // camera, so the rotation from the recent view into the old one is
        // worked out once; a ray it turns behind the old view is no match.
        const OptimizablePose oldCamera = oldKF.pose.inverse() * camera.getLocalToCamReference();
        const OptimizablePose recentCamera = recent.pose.inverse() * camera.getLocalToCamReference();
        const AR::Math::SO3<float> recentToOld = (oldCamera.inverse() * recentCamera).rotation();
        const auto strength = [&](const Descriptor& d1, const Descriptor& d2) {
            const float s = d1.matchVectors(d2);
            if (!(s <= threshold) || !d1.hasOrientation())
                return s;
            return Descriptor::weighByOrientation(s, d1, d2, orientationUnderRotation(recentToOld, d2.getLocation().cam),
                                                  params);
        };
        // Mutual best strengths within the match limit.
        std::vector<int> best2(list2.size(), -1);
        std::vector<float> score2(list2.size(), std::numeric_limits<float>::infinity());
        std::vector<int> best1(list1.size(), -1);
        for (uint32_t i = 0; i < list1.size(); ++i) {
            float s1 = std::numeric_limits<float>::infinity();
            for (uint32_t j = 0; j < list2.size(); ++j) {
                if (!list1[i] || !list2[j] || list1[i]->type() != list2[j]->type())
                    continue;
                const float s = strength(*list1[i], *list2[j]);
                if (s < s1) {
                    s1 = s;
                    best1[i] = int(j);
                }
                if (s < score2[j]) {
                    score2[j] = s;
                    best2[j] = int(i);
                }
            }
        }
        for (uint32_t i = 0; i < list1.size(); ++i) {
            const int j = best1[i];
            if (j < 0 || best2[size_t(j)] != int(i) || !(score2[size_t(j)] <= threshold))
                continue;
            // The array holds 1000: the first ones are kept.
            if (correspondences.size() >= correspondences.capacity())
                break;
            correspondences.push_back(Corr(list1[i]->getLocation().cam, list2[uint32_t(j)]->getLocation().cam,
                                           int32_t(correspondences.size())));
        }
    }
    if (debugOn())
        AR_LOG_DEBUG("%zu correspondences", size_t(correspondences.size()));
    if (correspondences.size() <= 9)
        return false;
    AR::CV::RobustEightPoint estimator;
    if (!estimator.ransac(correspondences.data(), uint32_t(correspondences.size())))
        return false;
    estimator.decomposeSE3();
    OptimizablePose cameraMotion;
    if (!decideMotion(estimator, correspondences.data(), uint32_t(correspondences.size()), cameraMotion))
        return false;
    // The motion of the first camera, conjugated into the rig's reference frame.
    const AR::CV::FullCamera<float>& first = calibration[0];
    relativePose = first.getLocalToCamReference() * cameraMotion * first.getCamReferenceToLocal();
    return true;
}

bool LoopClosureDetector::decideMotion(AR::CV::RobustEightPoint& estimator,
                                       const AR::CV::EssentialCorrespondence* correspondences, uint32_t count,
                                       OptimizablePose& motion) {
    const float minAngle = AR::CV::RobustEightPoint::kMinRayAngle;
    uint32_t votes[5] = {0, 0, 0, 0, 0};
    for (const uint32_t i : estimator.bestInliers)
        if (i < count)
            ++votes[estimator.pickRTwithCheirality(correspondences[i].obj(), correspondences[i].img(), minAngle)];
    const uint32_t total = votes[1] + votes[2] + votes[3] + votes[4];
    const uint32_t best = std::max(std::max(votes[1], votes[2]), std::max(votes[3], votes[4]));
    if (total > 0 && !(double(votes[0]) > 0.3 * double(total)) && !(double(best) < 0.7 * double(total))) {
        motion = estimator.voteToMotion(votes);
        return true;
    }
    // Rays that meet at under the triangulation angle leave the direction of
    // travel open, not the rotation: of the two the essential matrix allows,
    // the one under which the inliers' rays of both views agree, with no
    // translation. The identity the vote gives here would be a relation the
    // views never showed.
    uint32_t agree[2] = {0, 0};
    const AR::CV::RobustEightPoint::Mat3* rotations[2] = {&estimator.R1, &estimator.R2};
    const float minCos = std::cos(minAngle);
    for (const uint32_t i : estimator.bestInliers) {
        if (i >= count)
            continue;
        const AR::Math::Vector<float, 2>& x1 = correspondences[i].obj();
        const AR::Math::Vector<float, 2>& x2 = correspondences[i].img();
        const V3 ray2 = V3(x2[0], x2[1], 1.0f) * (1.0f / AR::Math::norm(V3(x2[0], x2[1], 1.0f)));
        for (int k = 0; k < 2; ++k) {
            const V3 ray1 = *rotations[k] * V3(x1[0], x1[1], 1.0f);
            if (AR::Math::dot(ray1, ray2) > minCos * AR::Math::norm(ray1))
                ++agree[k];
        }
    }
    const int k = agree[1] > agree[0] ? 1 : 0;
    if (double(agree[k]) < 0.7 * double(estimator.bestInliers.size()))
        return false;
    motion = OptimizablePose(AR::Math::SO3<float>(*rotations[k], AR::Math::detail::NoEnforce()), V3(0.0f, 0.0f, 0.0f));
    return true;
}

} // namespace New6DOF
