#include "New6DOF/LoopClosureDetector.h"

#include "AR/CV/EssentialMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "NewRelocator/Observation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace New6DOF {

namespace {

bool debugOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG; }

// A descriptor and the observation of a map feature at the same corner
// (the descriptor task extracts at its own keypoints): about 2.5 px.
constexpr float kSamePlace = 0.005f;

LoopClosureDetector::KeyframeView viewOf(const KeyframePtr& kf) {
    LoopClosureDetector::KeyframeView v;
    v.keyframe = kf;
    v.pose = kf->pose_s.get(false);
    v.extractedFeat = kf->extractedFeat;
    // The map as it is now, for the mapper thread to read while the tracker
    // goes on moving the features.
    for (const MapFeatureWeakPtr& w : kf->trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (!f)
            continue;
        const ObservationsOneFrame* obs = f->getTrajectory().find(kf->getTimeStamp());
        if (!obs)
            continue;
        const V3 inRig = v.pose * f->getLocation_s(false);
        for (const auto& cam : *obs)
            if (cam.second.usable())
                v.points.push_back({cam.first, cam.second.meas.cam, inRig});
    }
    return v;
}

using M3 = AR::Math::Matrix<float, 3, 3>;
using M3D = AR::Math::Matrix<double, 3, 3>;
using V3D = AR::Math::Vector<double, 3>;

V3D toDouble(const V3& v) { return V3D(double(v[0]), double(v[1]), double(v[2])); }

// The pair's constraint cross(ray, A + B t) = 0 on the translation t.
struct RayConstraint {
    V3D ray, A;
    M3D B;
};

RayConstraint constraintOf(const LoopClosureDetector::PointAndRay& p, const M3& R, const Cameras& calibration) {
    const AR::Math::SE3<float>& toCam = calibration[p.camera].getCamReferenceToLocal();
    const M3 Rk = toCam.rotation().matrix();
    RayConstraint c;
    c.ray = toDouble(p.ray) * (1.0 / AR::Math::norm(toDouble(p.ray)));
    if (p.pointInOld) {
        // Seen from the recent view: Rk (R X + t) + tk.
        c.A = toDouble(Rk * (R * p.inRig) + toCam.translation());
        c.B = M3D(Rk);
    } else {
        // Seen from the old view: Rk R^T (X - t) + tk.
        const M3 RkRt = Rk * R.T();
        c.A = toDouble(RkRt * p.inRig + toCam.translation());
        c.B = M3D(RkRt) * -1.0;
    }
    return c;
}

// The angle between the ray and the point moved by t.
double angularResidual(const RayConstraint& c, const V3D& t) {
    const V3D p = c.A + c.B * t;
    const double n = AR::Math::norm(p);
    if (!(n > 0.0))
        return 1.0;
    return AR::Math::norm(AR::Math::cross(c.ray, p)) / n;
}

// Least squares of the kept constraints, each row scaled by the point's
// distance so that the residual is an angle.
bool solveTranslation(const std::vector<RayConstraint>& all, const std::vector<char>& kept, V3D& t) {
    M3D N(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    V3D b(0.0, 0.0, 0.0);
    for (size_t i = 0; i < all.size(); ++i) {
        if (!kept[i])
            continue;
        const RayConstraint& c = all[i];
        const double w = 1.0 / std::max(AR::Math::norm(c.A), 1e-6);
        M3D M;
        for (int j = 0; j < 3; ++j) {
            const V3D column = AR::Math::cross(c.ray, V3D(c.B(0, j), c.B(1, j), c.B(2, j))) * w;
            for (int r = 0; r < 3; ++r)
                M(r, j) = column[r];
        }
        const V3D rhs = AR::Math::cross(c.ray, c.A) * -w;
        N = N + M.T() * M;
        b = b + M.T() * rhs;
    }
    const double det = AR::Math::determinant(N);
    if (!(std::fabs(det) > 1e-12))
        return false;
    t = AR::Math::inverse(N) * b;
    return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
}

} // namespace

const V3* LoopClosureDetector::KeyframeView::pointAt(const AR::CV::CamImageId& cam, const V2& ideal,
                                                     float radius) const {
    const V3* best = nullptr;
    float bestDistance = radius * radius;
    for (const Point& p : points) {
        if (!(p.cam == cam))
            continue;
        const V2 d = p.ideal - ideal;
        const float distance = d[0] * d[0] + d[1] * d[1];
        if (distance <= bestDistance) {
            bestDistance = distance;
            best = &p.inRig;
        }
    }
    return best;
}

bool LoopClosureDetector::metricTranslation(const std::vector<PointAndRay>& pairs, const AR::Math::SO3<float>& R,
                                            const Cameras& calibration, V3& t) {
    if (pairs.size() < kMinMetricPairs)
        return false;
    std::vector<RayConstraint> constraints;
    constraints.reserve(pairs.size());
    for (const PointAndRay& p : pairs)
        constraints.push_back(constraintOf(p, R.matrix(), calibration));
    std::vector<char> kept(constraints.size(), 1);
    std::vector<double> residuals(constraints.size());
    V3D solution(0.0, 0.0, 0.0);
    double median = 0.0;
    size_t numKept = constraints.size();
    for (int round = 0; round < 5; ++round) {
        if (!solveTranslation(constraints, kept, solution))
            return false;
        for (size_t i = 0; i < constraints.size(); ++i)
            residuals[i] = angularResidual(constraints[i], solution);
        std::vector<double> sorted;
        for (size_t i = 0; i < constraints.size(); ++i)
            if (kept[i])
                sorted.push_back(residuals[i]);
        std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
        median = sorted[sorted.size() / 2];
        const double limit = std::max(2.5 * median, 0.003);
        size_t n = 0;
        for (size_t i = 0; i < constraints.size(); ++i) {
            kept[i] = residuals[i] <= limit ? 1 : 0;
            n += size_t(kept[i]);
        }
        if (n < kMinMetricPairs)
            return false;
        if (n == numKept && round > 0)
            break;
        numKept = n;
    }
    if (!solveTranslation(constraints, kept, solution))
        return false;
    if (numKept * 2 < constraints.size() || !(median <= 0.01))
        return false;
    t = V3(float(solution[0]), float(solution[1]), float(solution[2]));
    return true;
}

float LoopClosureDetector::distinctStrengthRatio(const Descriptor& d) {
    bool squared = false;
    if (dynamic_cast<const VectorDescriptor*>(&d)) {
        squared = true; // a sum of squared differences
    } else if (const auto* r = dynamic_cast<const NewReloDescriptor*>(&d)) {
        squared = r->observation && r->observation->getDescriptor() &&
                  r->observation->getDescriptor()->getDistanceType() == NewRelocator::SSD;
    }
    return squared ? kDistinctDistanceRatio * kDistinctDistanceRatio : kDistinctDistanceRatio;
}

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
    bool metric = false;
    if (!registerDescriptors(oldKF, recent, relative, metric))
        return false;
    result.pose = recent.pose.inverse() * relative * oldKF.pose;
    result.metricTranslation = metric;
    result.componentId1 = componentId;
    result.componentId2 = currentComponent ? currentComponent->id : -1;
    if (result.componentId1 == result.componentId2)
        AR_REPORT("registeredKF.componentId1 != registeredKF.componentId2");
    return true;
}

bool LoopClosureDetector::registerDescriptors(const KeyframeView& oldKF, const KeyframeView& recent,
                                              OptimizablePose& relativePose, bool& metric) const {
    using Corr = AR::CV::EssentialCorrespondence;
    metric = false;
    AR::Common::SmallVector<Corr, 1000> correspondences;
    std::vector<size_t> cameraOf; // per correspondence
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
        // The predicted orientation depends on the recent descriptor alone:
        // once per descriptor, not once per pair.
        std::vector<std::optional<float>> predicted(list2.size());
        for (uint32_t j = 0; j < list2.size(); ++j)
            if (list2[j])
                predicted[j] = orientationUnderRotation(recentToOld, list2[j]->getLocation().cam);
        // Every pair is compared: the kinds are worked out once per
        // descriptor, and two signature vectors compared directly.
        const auto kindsOf = [](const auto& list, std::vector<int>& types,
                                std::vector<const VectorDescriptor*>& vectors) {
            types.assign(list.size(), -1);
            vectors.assign(list.size(), nullptr);
            for (size_t k = 0; k < list.size(); ++k)
                if (list[k]) {
                    types[k] = list[k]->type();
                    vectors[k] = dynamic_cast<const VectorDescriptor*>(list[k].get());
                }
        };
        std::vector<int> type1, type2;
        std::vector<const VectorDescriptor*> vector1, vector2;
        kindsOf(list1, type1, vector1);
        kindsOf(list2, type2, vector2);
        const auto strength = [&](uint32_t i, uint32_t j) {
            if (!list1[i] || !list2[j] || type1[i] != type2[j])
                return std::numeric_limits<float>::infinity();
            const Descriptor& d1 = *list1[i];
            const Descriptor& d2 = *list2[j];
            const float s =
                vector1[i] && vector2[j] ? VectorDescriptor::distance(*vector1[i], *vector2[j]) : d1.matchVectors(d2);
            if (!(s <= threshold) || !d1.hasOrientation())
                return s;
            return Descriptor::weighByOrientation(s, d1, d2, predicted[j], params);
        };
        float distinct = kDistinctDistanceRatio;
        for (const DescriptorPtr& d : list1)
            if (d) {
                distinct = distinctStrengthRatio(*d);
                break;
            }
        for (const auto& pair :
             mutualBestPairs(uint32_t(list1.size()), uint32_t(list2.size()), threshold, distinct, strength)) {
            // The array holds 1000: the first ones are kept.
            if (correspondences.size() >= correspondences.capacity())
                break;
            correspondences.push_back(Corr(list1[pair.first]->getLocation().cam,
                                           list2[pair.second]->getLocation().cam, int32_t(correspondences.size())));
            cameraOf.push_back(c);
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
    // The essential matrix leaves the length of the translation open (and on
    // short baselines its direction): the inliers where either keyframe
    // holds a map feature give it in metres.
    std::vector<PointAndRay> pairs;
    for (const uint32_t i : estimator.bestInliers) {
        if (i >= correspondences.size())
            continue;
        const Corr& corr = correspondences[i];
        const size_t c = cameraOf[i];
        const AR::CV::CamImageId cam = calibration[c].getCamId();
        if (const V3* X = oldKF.pointAt(cam, corr.obj(), kSamePlace))
            pairs.push_back({*X, V3(corr.img()[0], corr.img()[1], 1.0f), c, true});
        if (const V3* X = recent.pointAt(cam, corr.img(), kSamePlace))
            pairs.push_back({*X, V3(corr.obj()[0], corr.obj()[1], 1.0f), c, false});
    }
    V3 t;
    if (metricTranslation(pairs, relativePose.rotation(), calibration, t)) {
        relativePose = OptimizablePose(relativePose.rotation(), t);
        metric = true;
    }
    if (debugOn())
        AR_LOG_DEBUG("%zu inliers with depth, translation %s", pairs.size(), metric ? "in metres" : "a direction");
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
