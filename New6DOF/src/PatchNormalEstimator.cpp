/*
 * Estimates surface normals for map features by trying candidate directions and comparing image
 * patches. setup gathers the features with enough new observations and stores their poses, views
 * and level 0 images in inputs; runAsync then works through inputs, storing each result there;
 * finish writes the results back to the descriptors. The three share inputs and estimationTime and
 * must run in that order. Features are held weakly, so one that disappears in between is skipped.
 * In the search, a few spread-out views score the candidates, and the best average wins if it is
 * high enough.
 */
#include "New6DOF/PatchNormalEstimator.h"

#include "New6DOF/PatchWarp.h"

#include "AR/CV/LloydsKMeans.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "VIO/PatchScores.h"
#include "rapvis_stereo.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace New6DOF {

namespace {

bool isZero(const V3& v) { return v(0) == 0.0f && v(1) == 0.0f && v(2) == 0.0f; }
PatchNormalEstimator::Location toLocation(const V3& v) { return {v(0), v(1), v(2)}; }
V3 toV3(const PatchNormalEstimator::Location& l) { return V3(l.x, l.y, l.z); }

bool levelAbove(AR::Common::Logger::LEVEL level) { return AR::Common::Logger::getInstance().getLevel() > level; }

} // namespace

void makeZero(PatchNormalEstimator::Location& l) { l = PatchNormalEstimator::Location(); }
float ssd(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}
// ssd leaves out the root: (1, 2, 2) against the origin gives 9 there and 3 here.
float euclidean(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b) {
    return std::sqrt(ssd(a, b));
}
bool operator==(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
void normalize(PatchNormalEstimator::Location& l) {
    const float inv = 1.0f / std::sqrt(l.x * l.x + l.y * l.y + l.z * l.z);
    l = l * inv;
}

// The fixed seed makes runs repeatable. rng carries on from one feature to the next, so the
// candidates of a feature depend on those processed before it.
PatchNormalEstimator::PatchNormalEstimator(const New6DOFParams& p, const Cameras& c)
    : params(p), calibration(c), rng(5489u) {}

bool PatchNormalEstimator::setup(MapComponent& component) {
    if (!params.NCC.enabled) {
        // Normals live on NCC descriptors only: nothing to queue.
        AR::Common::logError("params.NCC.enabled", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    const std::vector<KeyframePtr> inactive = component.inactiveKeyframes();
    if (inactive.empty())
        return false;
    inputs.clear();
    // Cut-off for this round: observations later than T are neither counted nor used, and finish
    // stamps T on the descriptors.
    const TimeStamp T = component.maxInactiveTime(0);
    estimationTime = T;
    // One copy of each keyframe camera's level 0, shared by the views that use it.
    std::map<std::pair<TimeStamp, uint32_t>, std::shared_ptr<const AR::CV::Image8>> images;
    // Fills the map slot on first use. The result stays null if the keyframe has no image for that
    // camera; scoring checks for this. The shared pointers in the inputs keep the images alive
    // after the map is gone.
    const auto imageOf = [&](const Keyframe& kf, const AR::CV::CamImageId& cam) {
        std::shared_ptr<const AR::CV::Image8>& slot = images[{kf.getTimeStamp(), cam.getHash()}];
        if (!slot && kf.imageData && kf.imageData->isAvailable(cam))
            slot = std::make_shared<const AR::CV::Image8>(kf.imageData->getImgPyramid(cam).level(0));
        return slot;
    };
    for (const KeyframePtr& kf : inactive)
        for (const MapFeaturePtr& feature : kf->anchoredMapFeatures) {
            const auto* desc = dynamic_cast<const NCCDescriptor*>(feature->getDescriptorPtr().get());
            if (!desc)
                continue;
            int count = 0;
            // Counts observations newer than the last estimate, up to T. With normalTime 10 and T
            // 20, observations at 10, 15, 20 and 25 count as 2.
            for (const auto& entry : feature->getTrajectory())
                count += desc->normalTime < entry.first && entry.first <= T ? 1 : 0;
            if (count < params.NormalEstimation.numNewObs)
                continue;
            PatchNormalInput in;
            in.feature = feature;
            // Once the feature qualifies, its whole history up to T is used, not just the new
            // part.
            for (const auto& entry : feature->getTrajectory())
                if (entry.first <= T)
                    in.observations.push_back({entry.second, component.getKeyframe(entry.first)});
            const KeyframePtr reference = desc->getKeyframe();
            // Without a reference keyframe the feature is still queued, but with no reference
            // image, so computeNormal passes over it.
            if (reference) {
                in.point = feature->getLocation_s(false);
                in.reference = desc->getLocation();
                in.referenceNormal = desc->normal;
                in.referencePose = reference->pose_s.get(false);
                in.referenceImage = imageOf(*reference, in.reference.frameId.camId);
                for (const auto& pair : in.observations) {
                    const ObservationsPtr obs = pair.first.lock();
                    const KeyframePtr viewKf = pair.second.lock();
                    // Timestamps are compared, so all cameras of the reference keyframe are left
                    // out; the reference patch compared with itself would tell nothing about the
                    // normal.
                    if (!obs || !viewKf || viewKf->getTimeStamp() == reference->getTimeStamp())
                        continue;
                    for (const auto& o : *obs) {
                        const PointWithSqrtInfo& m = o.second.meas;
                        // A pixel of (-1, -1) or an all-zero information matrix marks a
                        // measurement that cannot be used.
                        const bool unset = m.pix(0) == -1.0f && m.pix(1) == -1.0f;
                        const bool noInfo = m.sqrtInfo(0, 0) == 0.0f && m.sqrtInfo(0, 1) == 0.0f &&
                                            m.sqrtInfo(1, 0) == 0.0f && m.sqrtInfo(1, 1) == 0.0f;
                        if (unset || noInfo)
                            continue;
                        ObsKFLocation view;
                        V3 centre;
                        view.direction =
                            toLocation(computeNormalWithLocation(*feature, *viewKf, calibration[o.first], centre));
                        view.position = toLocation(centre);
                        view.observation = o.second;
                        view.keyframe = viewKf;
                        view.keyframePose = viewKf->pose_s.get(false);
                        view.image = imageOf(*viewKf, o.first);
                        in.views.push_back(view);
                    }
                }
            }
            inputs.push_back(std::move(in));
        }
    return !inputs.empty();
}

void PatchNormalEstimator::runAsync() {
    size_t processed = 0;
    for (PatchNormalInput& input : inputs) {
        computeNormal(input);
        ++processed;
    }
    if (levelAbove(AR::Common::Logger::WARNING))
        AR_LOG_DEBUG("Normals for %zu/%zu features estimated", processed, inputs.size());
}

bool PatchNormalEstimator::computeNormal(PatchNormalInput& input) {
    if (input.feature.expired() || !input.referenceImage)
        return true;
    refineNormalNCC(input, input.views);
    return true;
}

// The comparison is strict and must hold for each view: for unit vectors and a cosAngle of 0.5,
// the normal must lie less than 60 degrees from each direction. With no views the result is true.
bool PatchNormalEstimator::isInFront(const std::vector<ObsKFLocation>& views, const V3& normal) const {
    for (const ObsKFLocation& v : views)
        if (AR::Math::dot(normal, toV3(v.direction)) <= params.NormalEstimation.cosAngle)
            return false;
    return true;
}

// Rejection sampling: draws unit vectors around mean and keeps those in front of the given views.
// It appends to the vector, so entries already in it count towards the target.
void PatchNormalEstimator::findNormalCandidates(const V3& mean, const std::vector<ObsKFLocation>& views,
                                                std::vector<V3>& newNormalCandidates) {
    const int M = params.NormalEstimation.numNormalsToSearch;
    if (M <= 0)
        return;
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (long attempts = 0;;) {
        // Drawn into variables one after another; as constructor arguments their order would be up
        // to the compiler, and with it the candidates.
        const float g1 = gauss(rng), g2 = gauss(rng), g3 = gauss(rng);
        V3 c = mean + V3(g1, g2, g3);
        c = c * (1.0f / std::sqrt(AR::Math::dot(c, c)));
        ++attempts;
        if (isInFront(views, c)) {
            newNormalCandidates.push_back(c);
            if (int(newNormalCandidates.size()) >= M)
                break;
        }
        // Ends the loop if the views leave little or no common room: with M at 50, after 5000
        // draws. What was found until then is still used.
        if (attempts >= 100L * M)
            break;
    }
    if (!((int)newNormalCandidates.size() >= params.NormalEstimation.numNormalsToSearch))
        AR::Common::logError("(int)newNormalCandidates.size() >= params.NormalEstimation.numNormalsToSearch", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
}

// Mean NCC score of one normal over the views that could be compared. With no such view it returns
// minus infinity, which can never exceed the starting score in refineNormalNCC.
SFType PatchNormalEstimator::evaluateNormal(const PatchNormalInput& input, const std::vector<ObsKFLocation>& views,
                                            const V3& n) const {
    if (!input.referenceImage)
        return -std::numeric_limits<float>::infinity();
    const OptimizablePose referenceToWorld = input.referencePose.inverse();
    const auto& refCam = calibration[input.reference.frameId.camId];
    float sum = 0.0f;
    int count = 0;
    for (const ObsKFLocation& view : views) {
        const AR::CV::CamImageId& cam = view.observation.meas.frameId.camId;
        AR::Math::Matrix22F W;
        // A view left by one of the continue statements is not counted, so it does not pull down
        // the mean.
        if (!computeWarpMat(n, referenceToWorld, view.keyframePose.inverse(), refCam, calibration[cam], input.point, W))
            continue;
        ExtractedPatches patches;
        if (!extractPatch(input.reference.pix, *input.referenceImage, W, 0, patches))
            continue;
        if (!view.image || !view.image->pixels())
            continue;
        alignas(16) unsigned char observed[64];
        // Only the reference patch is warped by W; the observed one is sampled unwarped at its
        // measured position.
        const float identity[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        const AR::CV::Image8& src = *view.image;
        if (rvsTransformAffineu8_v2(src.pixels(), uint32_t(src.width()), uint32_t(src.height()),
                                    uint32_t(src.bufferSize()(0)), view.observation.meas.pix(0),
                                    view.observation.meas.pix(1), identity, observed, 8, 8, 8) != 0) {
            // Unlike the skips above, this view stays in the mean: scores of 90 and 0 average 45.
            AR::Common::logError("status == 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            std::memset(observed, 0, sizeof(observed)); // defined, scoring 0
        }
        AR::CV::Image8 wrapped;
        wrapped.setView(observed, AR::Math::Vec2I(8, 8), 8, 8);
        const float s = VIO::getNCC(patches[0], AR::Math::Vec2I(0, 0), wrapped);
        if (levelAbove(AR::Common::Logger::DEBUG))
            AR::Common::logMultilineString("Normal " + AR::Math::to_string(n) + " has NCC score " + std::to_string(s) +
                                               " in frame " + view.observation.meas.frameId.to_string(),
                                           AR::Common::Logger::INFO);
        sum += s;
        ++count;
    }
    if (levelAbove(AR::Common::Logger::WARNING))
        AR::Common::logMultilineString("Normal " + AR::Math::to_string(n) + " has total NCC score " +
                                           std::to_string(count ? sum / float(count) : 0.0f) + " from " +
                                           std::to_string(count) + " measurements",
                                       AR::Common::Logger::DEBUG);
    return count ? sum / float(count) : -std::numeric_limits<float>::infinity();
}

// Groups the camera positions into at most k clusters and takes the first member of each non-empty
// one, which keeps near-duplicate viewpoints from dominating the score.
bool PatchNormalEstimator::selectLocationSubset(const std::vector<ObsKFLocation>& views,
                                                std::vector<ObsKFLocation>& subset) const {
    const size_t N = views.size();
    // Nothing to cluster is no clustering failure: simply no subset.
    if (N == 0)
        return false;
    AR::Common::Vector<unsigned> indices;
    for (size_t i = 0; i < N; ++i) indices.push_back(unsigned(i));
    // Clamped to 0 before the cast, as a negative int would turn into a huge size_t. No more
    // clusters than views are asked for: 3 views and a setting of 5 give a k of 3.
    const size_t k = std::min(N, size_t(std::max(params.NormalEstimation.numKeyframesToSearch, 0)));
    // Seeded anew on each call, so the same views give the same subset and rng is not advanced.
    AR::Common::RandEngine32 engine(0);
    std::vector<Location> centres;
    std::vector<std::vector<unsigned>> members;
    // Camera positions against mean centres: unit-length centres would be
    // compared with positions in metres.
    if (!AR::CV::LloydsKMeans<ObsKFLocation, Location, LocGetter>::cluster(2, 5, views, indices, k, centres, members,
                                                                          false, engine))
        return false;
    for (const auto& m : members)
        if (!m.empty())
            subset.push_back(views[m.front()]);
    return subset.size() > 1;
}

bool PatchNormalEstimator::refineNormalNCC(PatchNormalInput& input, std::vector<ObsKFLocation>& views) {
    std::vector<ObsKFLocation> subset;
    if (!selectLocationSubset(views, subset))
        return false;
    // Averaging takes the directions of all views; the subset only decides whether there are
    // enough distinct viewpoints to go on. Directions (1, 0, 0) and (0, 1, 0) give about (0.71,
    // 0.71, 0).
    if (params.NormalEstimation.average) {
        V3 sum(0.0f, 0.0f, 0.0f);
        for (const ObsKFLocation& v : views) sum = sum + toV3(v.direction);
        input.normal = sum * (1.0f / AR::Math::norm(sum));
        return true;
    }
    std::vector<V3> candidates;
    // Candidates must lie in front of all views, while scoring uses only the subset.
    findNormalCandidates(input.referenceNormal, views, candidates);
    V3 best(0.0f, 0.0f, 0.0f);
    // A candidate has to score above 50 to be accepted; on a tie the earlier one stays.
    float bestScore = 50.0f;
    for (const V3& c : candidates) {
        const float s = evaluateNormal(input, subset, c);
        if (s > bestScore) {
            bestScore = s;
            best = c;
        }
    }
    if (levelAbove(AR::Common::Logger::WARNING))
        AR::Common::logMultilineString("Best normal " + AR::Math::to_string(best) + " has total NCC score " +
                                           std::to_string(bestScore) + ". Previous normal " +
                                           AR::Math::to_string(input.referenceNormal),
                                       AR::Common::Logger::DEBUG);
    // best is still zero when no candidate passed, and input.normal then keeps its value.
    if (!isZero(best))
        input.normal = best;
    return true;
}

void PatchNormalEstimator::finish() {
    for (const PatchNormalInput& input : inputs) {
        const MapFeaturePtr feature = input.feature.lock();
        if (!feature)
            continue;
        auto* desc = dynamic_cast<NCCDescriptor*>(feature->getDescriptorPtr().get());
        if (!desc)
            continue;
        desc->normal = input.normal;
        // Time of the cut-off, not of this call: observations after T count as new in the next
        // setup.
        desc->normalTime = estimationTime;
    }
}

} // namespace New6DOF
