/*
 * Decides whether reference keyframes of a map see a place that the map already holds under other
 * map points. testKeyframe drives one test: it looks up the keyframes, matches their features
 * through the shared tree into candidatesMap, verifies the candidates with a three-point pose per
 * map component or with a single similarity, asks for enough image coverage and writes the report.
 * Candidates point at features held by keyframes and extraFeatures, and later stages point into
 * candidatesMap and tppPointCorrespondences, so these containers must stay unchanged until the
 * report is written. The coverage of a failed check is remembered for a later test.
 */
#include "Relocator/LoopDetector.h"

#include "AR/CV/Orthtree.h"
#include "AR/CV/PolygonUtil.h"
#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace Relocator {

namespace {

constexpr float MATCH_THRESHOLD = 0.1f;
constexpr uint32_t CANDIDATES_RESERVED = 2000;
constexpr uint32_t MAX_EXTRA_FEATURE_ID = 1999;
constexpr float EXTRA_FEATURE_SPACING = 2.0f;

// A function-local static is initialised on first use, thread-safely, and shared by every
// LoopDetector in the process. guidedValue, where 0 means not chosen yet, may be touched only
// while this mutex is held.
std::mutex& guidedMutex() {
    static std::mutex m;
    return m;
}
uint32_t& guidedValue() {
    static uint32_t value = 0;
    return value;
}

// Folds the low bytes of word into a running 32-bit FNV-1a hash, lowest byte first: xor the byte
// in, then multiply by the FNV prime. The product is meant to wrap modulo 2^32.
uint32_t fnv(uint32_t h, uint32_t word, int bytes) {
    for (int b = 0; b < bytes; ++b)
        h = (h ^ ((word >> (8 * b)) & 0xFFu)) * 16777619u;
    return h;
}

} // namespace

// Starts from the FNV offset basis and feeds the key field by field, each with its width in bytes,
// 11 in total, so padding inside the struct cannot influence the hash.
uint32_t LoopDetector::CandidateKeyHash::operator()(const CandidateKey& k) const {
    uint32_t h = 2166136261u;
    h = fnv(h, k.keyframeId, 2);
    h = fnv(h, k.extra, 1);
    h = fnv(h, k.referenceId, 4);
    return fnv(h, k.databaseId, 4);
}

struct LoopDetector::SearchBuffers {
    UnivKMeansTree::BlockVector blocks;
    UnivKMeansTree::CountVector counts;
};

LoopDetector::LoopDetector() {
    // Candidates keep pointers to elements of extraFeatures while later reference keyframes still
    // append to it. Room for 2000 elements is reserved up front so that appending does not move
    // the ones already pointed at.
    reserveAtLeast(extraFeatures, MAX_EXTRA_FEATURE_ID + 1);
    // The three-point verification runs four jobs side by side, each on its own solver. These
    // settings hold for every test; threshold, id limits and the stereo flag depend on the input
    // and are set just before the solve.
    for (PoseSolver& solver : poseSolvers) {
        solver.confidence = 0.99f;
        solver.initialOutlierRatio = 0.9f;
        solver.minIterations = 100;
        solver.maxIterations = 1000;
        solver.minInliers = 25;
        solver.uniqueCorrespondences = true;
    }
    mSearchParams.mode = 1;
    mSearchParams.maxDistance = 0.3f;
    mSearchParams.stdDevWeight = 0.0f;
    mSearchParams.maxLeaves = 20;
    mSearchParams.ratio = 0.15f;
}

// Picks the count on the first call and returns that same value until resetGuidedSampleCount puts
// it back to zero. A first call with 2 keyframes fixes 120, and a later call with 1 keyframe still
// gets 120. A keyframe count of 0 is treated as 1, since a product of 0 would read as not chosen.
uint32_t LoopDetector::guidedSampleCount(uint32_t keyframeIds) {
    std::lock_guard<std::mutex> lock(guidedMutex());
    if (guidedValue() == 0)
        guidedValue() = 60 * std::max<uint32_t>(keyframeIds, 1);
    return guidedValue();
}

void LoopDetector::resetGuidedSampleCount() {
    std::lock_guard<std::mutex> lock(guidedMutex());
    guidedValue() = 0;
}

const Keyframe* LoopDetector::firstReferenceKeyframe() const {
    for (const auto& entry : referenceKeyframes)
        return entry.second;
    return nullptr;
}

// Runs one complete loop test. A single reference keyframe that fails its check ends the test at
// once: the report keeps the status set by checkReferenceKeyframe and createReport is not reached.
// Otherwise the candidates of all reference keyframes are pooled for one common verification, and
// createReport runs whether or not that succeeds.
void LoopDetector::testKeyframe(const std::string& mapName, const Input& input, FeatureSet& featureSet,
                                const AR::CV::RollingShutterCorrector<float>& corrector, Report& report) {
    timer.beginSection(true);
    candidatesMap.clear();
    candidatesMap.reserve(CANDIDATES_RESERVED);
    const Target* target = featureSet.getTarget(mapName);
    referenceKeyframes.clear();
    nextExtraFeatureId = 0;
    extraFeatures.clear();
    report.primaryKeyframeId = input.primaryKeyframeId;
    for (uint32_t i = 0; i < input.keyframeIds.size(); ++i) {
        const uint16_t id = input.keyframeIds[i];
        const Keyframe* keyframe = checkReferenceKeyframe(target, id, report);
        if (!keyframe)
            return;
        report.referenceKeyframeIds.push_back(id);
        referenceKeyframes[id] = keyframe;
        matchKeyframeFeatures(keyframe, input.ignoredKeyframes, featureSet);
    }
    bool ok;
    if (cfg.verifyWithThreePointPose) {
        ok = verifyCorrespondencesUsingThreePointPose(target, input, report);
        if (ok)
            ok = checkProjectedArea(corrector);
    } else {
        const Keyframe* k = firstReferenceKeyframe();
        const CameraPtr camera = k ? k->camera : CameraPtr();
        ok = verifyCorrespondencesUsingAbsoluteOrientiation(target, k, camera, report);
        if (ok)
            ok = checkProjectedAreaLegacy(k, camera, corrector);
    }
    createReport(ok, report);
}

// Returns the keyframe only if the map exists, holds that id and the keyframe has features; each
// failure leaves its own status in the report. On success the status is left for createReport to
// fill.
const Keyframe* LoopDetector::checkReferenceKeyframe(const Target* target, SourceKeyframeId id, Report& report) {
    AR_LOG_DEBUG("Loop closure : Check Reference kf %d", int(id));
    if (!target) {
        AR_LOG_INFO("LoopDetector::checkIncomingKeyframe(): Cannot find target for the map");
        report.status = ILoopDetector::NoTarget;
        return nullptr;
    }
    const Keyframe* keyframe = target->getKeyframe(id);
    if (!keyframe) {
        AR_LOG_INFO("LoopDetector::checkIncomingKeyframe(): Cannot find keyframe %d in map with id '%s'", int(id),
                    target->mSourceTargetId.c_str());
        report.status = ILoopDetector::KeyframeNotFound;
        return nullptr;
    }
    if (keyframe->features.size() == 0) {
        AR_LOG_INFO("LoopDetector::checkIncomingKeyframe(): Found keyframe %d in map with id '%s', but it is empty",
                    int(id), target->mSourceTargetId.c_str());
        report.status = ILoopDetector::KeyframeEmpty;
        return nullptr;
    }
    AR_LOG_INFO("LoopDetector::testKeyframe(): Found keyframe %d with %zu features in map with id '%s'", int(id),
                size_t(keyframe->features.size()), target->mSourceTargetId.c_str());
    return keyframe;
}

// Searches the tree for one query feature and folds the surviving matches into candidatesMap. New
// candidates store the address of query, so it must be an element of a container that lives until
// the report is written, not a temporary. passed counts matches before merging and can exceed the
// number of candidates.
void LoopDetector::matchOne(const FeatureDB& query, bool extra, const Keyframe& keyframe,
                            const AR::Common::FlatSet<uint16_t>& ignored, FeatureSet& featureSet,
                            SearchBuffers& buffers, uint64_t& passed) {
    buffers.blocks.clear();
    buffers.counts.clear();
    // match appends to its output, which Relocator uses to collect many features in one list, so
    // leftovers of the previous query would be counted again here.
    matchOutput.clear();
    if (!extra)
        mapFeaturePositions.push_back(V2(float(query.x), float(query.y)));
    const UnivKMeansTree& tree = featureSet.getTree();
    if (tree.empty())
        return;
    if (mSearchParams.mode == 1 && tree.hasEmbeddedChildData())
        tree.findRatioFast(tree.root(), query, buffers.blocks, buffers.counts, mSearchParams);
    else
        tree.findGeneric(tree.root(), query, buffers.blocks, buffers.counts, mSearchParams);
    featureSet.match(&query, buffers.blocks, buffers.counts, MATCH_THRESHOLD, matchScratch, matchOutput, nullptr);
    for (const DBFeatureCorrespondence& m : matchOutput) {
        const FeatureDB* d = m.obj();
        // The same map point on both sides is no loop; extra features have
        // their own id space and never name a map point.
        if (!extra && d->mapPointId == query.mapPointId)
            continue;
        if (d->id.keyframeId == keyframe.keyframeId || ignored.count(d->id.keyframeId))
            continue;
        ++passed;
        // One candidate stands for a pair of points seen from one reference keyframe, however many
        // database features support it. The extra flag is part of the key because extra feature 4
        // and map point 4 share a number but are different things.
        const CandidateKey key{keyframe.keyframeId, uint8_t(extra ? 1 : 0), query.mapPointId, d->mapPointId};
        auto it = candidatesMap.find(key);
        if (it != candidatesMap.end()) {
            LoopDetectCorrInfo& info = it->second.meta();
            info.referenceKeyframeId = keyframe.keyframeId;
            info.matchCount += 1;
            info.isExtraFeature = extra ? 1 : 0;
            // Distances are summed here and divided by matchCount during verification. Three
            // matches at 0.02, 0.04 and 0.06 sum to 0.12, which later becomes a mean of 0.04 and a
            // score of sqrt(3) * 0.96, about 1.66.
            info.distance += m.meta().distance;
            continue;
        }
        candidatesMap.insert(std::make_pair(
            key, Candidate(d, &query,
                           LoopDetectCorrInfo{m.meta().distance, 1, 0.0f, uint8_t(extra ? 1 : 0), keyframe.keyframeId})));
    }
}

// Adds queries at image places where the map has no feature: features are extracted afresh from
// the keyframe's level 0 image and kept when no map feature lies on or near them.
// mapFeaturePositions must already hold this keyframe's positions, so matchOne has to run over its
// map features first.
void LoopDetector::makeExtraFeatures(const Keyframe& keyframe, FeatureSet& featureSet) {
    if (!keyframe.camera || !keyframe.images || keyframe.images->numLevels() < 1 ||
        keyframe.images->level(0).width() == 0) {
        AR_LOG_WARNING("LoopDetector::matchKeyframeFeatures(): keyframe %d has no image or camera: no extra features",
                       int(keyframe.keyframeId));
        return;
    }
    const float w = keyframe.camera->getSize()[0], h = keyframe.camera->getSize()[1];
    using Tree = AR::CV::Orthtree<V2>;
    Tree tree(V2(w / 2, h / 2), V2(w, h), 262144, "LoopDetector");
    // The tree leaves out a neighbour at the query's own position: those are
    // caught by their exact position.
    AR::Common::FlatSet<uint32_t> exact;
    // The tree receives addresses of elements of mapFeaturePositions, so that vector must not
    // change while the tree is in use. Positions outside the bounds stay out of the tree but still
    // count for the exact test.
    for (const V2& p : mapFeaturePositions) {
        if (p[0] > 0 && p[0] <= w && p[1] > 0 && p[1] <= h)
            tree.addPoint(&p);
        // Packs a whole-pixel position with x in the upper and y in the lower 16 bits: (100, 50)
        // becomes 100 * 65536 + 50 = 6553650.
        exact.insert((uint32_t(p[0]) << 16) | uint32_t(p[1]));
    }
    AR::CV::ImagePyramid<unsigned char, 8> pyramid;
    pyramid.setup(3, 0.5f, false, AR::CV::CamImageId());
    pyramid.setImage(keyframe.images->level(0), false, AR::Common::MEMORY_ALIGNMENT_16);
    extractedFeatures.clear();
    featureSet.getFeaturesCam(pyramid, keyframe.camera, false, extractedFeatures);
    for (const FeatureCam& f : extractedFeatures) {
        const V2 position(f.x, f.y);
        const auto& nearest = tree.getKNearestNeighboursWithDistanceNR(&position, 1);
        // Map positions are whole pixels, so only a feature with whole coordinates can equal one.
        // The sign tests come before the casts because converting a negative float to unsigned is
        // undefined.
        const bool onAMapFeature = f.x == std::floor(f.x) && f.y == std::floor(f.y) && f.x >= 0 && f.y >= 0 &&
                                   exact.count((uint32_t(f.x) << 16) | uint32_t(f.y));
        // With a map feature at (100, 50), an extracted feature at (100, 50) is stopped by the
        // exact test and one at (101, 50) by the spacing, while one at (103, 50) is kept if
        // nothing else is near.
        if (!onAMapFeature && (nearest.size() == 0 || nearest[0].distance > EXTRA_FEATURE_SPACING)) {
            FeatureDB e;
            std::memcpy(e.descriptor, f.descriptor, 36);
            e.invNorm = f.invNorm;
            e.x = uint16_t(std::max(0.0f, f.x));
            e.y = uint16_t(std::max(0.0f, f.y));
            e.camX = f.camX;
            e.camY = f.camY;
            e.orientation = f.orientation;
            e.id.keyframeId = keyframe.keyframeId;
            e.id.featureIndex = 0xFFFF;
            e.id.targetId = TargetContainerId();
            e.leafIndex = 0xFFFFFFFFu;
            e.inlier = 1;
            e.valid = true;
            // Holds an extra-feature id, not a map point, so code that looks mapPointId up among
            // the source points must test isExtraFeature first. Steps of two give 0, 2, 4 and so
            // on.
            e.mapPointId = nextExtraFeatureId;
            e.scale = f.scale;
            extraFeatures.push_back(e);
            nextExtraFeatureId += 2;
        }
        if (nextExtraFeatureId > MAX_EXTRA_FEATURE_ID)
            break;
    }
}

// Matches map features before extra features, because makeExtraFeatures needs the positions that
// the first pass records. Returns the number of single matches that passed the filters; a null
// keyframe gives 0.
uint64_t LoopDetector::matchKeyframeFeatures(const Keyframe* keyframe, const AR::Common::FlatSet<uint16_t>& ignored,
                                             FeatureSet& featureSet) {
    uint64_t passed = 0;
    if (!keyframe)
        return passed;
    mapFeaturePositions.clear();
    SearchBuffers buffers;
    for (const FeatureDB& f : keyframe->features)
        matchOne(f, false, *keyframe, ignored, featureSet, buffers, passed);
    if (!cfg.useExtraFeatures)
        return passed;
    makeExtraFeatures(*keyframe, featureSet);
    // extraFeatures also holds those of reference keyframes handled earlier in the same test. The
    // id picks out the current ones; matching the others again would count them under the wrong
    // keyframe.
    for (const FeatureDB& e : extraFeatures)
        if (e.id.keyframeId == keyframe->keyframeId)
            matchOne(e, true, *keyframe, ignored, featureSet, buffers, passed);
    return passed;
}

// Turns candidates into 2D-3D correspondences, groups them by the map component of the database
// keyframe and solves one guided RANSAC pose per component. The component with the most inliers
// supplies the transform. checkProjectedArea and createReport then read bestComponent and
// bestInliers.
bool LoopDetector::verifyCorrespondencesUsingThreePointPose(const Target* target, const Input& input,
                                                            Report& report) {
    // Reset before the first return, so a test that fails early cannot hand createReport the
    // inliers of the test before.
    bestComponent = AR::Common::ArrayView<TPPCorrespondence>();
    bestComponentPose = AR::Math::SE3<float>();
    bestInliers.clear();
    compRanges.clear();
    if (candidatesMap.size() < cfg.minMatches) {
        AR_LOG_INFO("LoopDetector::verifyCorrespondencesUsingThreePointPose(): Found too few (%zu) matches (in %.3fs)",
                    size_t(candidatesMap.size()), seconds());
        return false;
    }
    const Keyframe* first = firstReferenceKeyframe();
    if (!target || !first || !first->camera)
        return false;
    tppPointCorrespondences.clear();
    candidatesVector.clear();
    reserveAtLeast(tppPointCorrespondences, candidatesMap.size());
    reserveAtLeast(candidatesVector, candidatesMap.size());
    uint32_t largestDatabaseId = 0, largestReferenceId = 0, index = 0;
    float bestScore = 0.0f;
    // Reference identities in a dense range, so that extra-feature ids and
    // map-point ids never collide in the solver's uniqueness marks.
    AR::Common::FlatMap<uint64_t, uint32_t> referenceIndex;
    for (auto& entry : candidatesMap) {
        Candidate& candidate = entry.second;
        const FeatureDB* d = candidate.obj();
        const FeatureDB* q = candidate.img();
        LoopDetectCorrInfo& info = candidate.meta();
        const auto r = referenceKeyframes.find(info.referenceKeyframeId);
        if (r == referenceKeyframes.end())
            continue;
        const Keyframe* R = r->second;
        if (!R->images || R->images->numLevels() == 0) {
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingThreePointPose(): reference keyframe %d has no image",
                         int(R->keyframeId));
            continue;
        }
        // Another target's feature, reached through the shared tree, has no
        // component or position in this map.
        if (d->id.targetId.getUniqueId() != target->getId().getUniqueId()) {
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingThreePointPose(): keyframe %d belongs to another map",
                         int(d->id.keyframeId));
            continue;
        }
        const Keyframe* dKeyframe = target->getKeyframe(d->id.keyframeId);
        // When the level 0 image has timestamp -1, pairs whose two keyframes lie in the same
        // component are skipped; links between different components still count.
        if (R->images->level(0).getDataTimestamp() == -1) {
            const Keyframe* qKeyframe = target->getKeyframe(q->id.keyframeId);
            if (dKeyframe && qKeyframe && dKeyframe->mapComponent == qKeyframe->mapComponent)
                continue;
        }
        largestDatabaseId = std::max(largestDatabaseId, d->mapPointId);
        largestReferenceId = std::max(largestReferenceId, q->mapPointId);
        // Turns the sum into a mean in place, so it may run only once per candidate. Through the
        // square root, 4 matches score twice as much as 1 at equal mean distance.
        info.distance = info.distance / float(info.matchCount);
        info.score = std::sqrt(float(info.matchCount)) * (1.0f - info.distance);
        bestScore = std::max(bestScore, info.score);
        const SourcePointStorage::PointData* dPoint = target->mSourcePoints.find(d->mapPointId);
        if (!dPoint) {
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingThreePointPose(): Could not find point with %d",
                         int(d->mapPointId));
            continue;
        }
        TPPCorrespondence c;
        if (info.isExtraFeature) {
            c.img() = V2(q->camX, q->camY);
        } else {
            const SourcePointStorage::PointData* qPoint = target->mSourcePoints.find(q->mapPointId);
            if (!qPoint) {
                AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingThreePointPose(): Could not find point with %d",
                             int(q->mapPointId));
                continue;
            }
            // R's pose is camera to map: p_c = R^T (p - t).
            const V3 pc = R->pose.inverse() * qPoint->position;
            if (pc[2] <= 0.01f)
                continue;
            c.img() = V2(pc[0] / pc[2], pc[1] / pc[2]);
            c.meta().referencePosition = qPoint->position;
        }
        const auto extrinsic = input.cameraToReference.find(info.referenceKeyframeId);
        if (extrinsic == input.cameraToReference.end()) {
            AR_REPORT("el != end()");
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingThreePointPose(): no camera transform for keyframe %d",
                         int(info.referenceKeyframeId));
            continue;
        }
        c.obj() = dPoint->position;
        CorrespondenceMetadata& meta = c.meta();
        meta.pointId = d->mapPointId;
        meta.referenceId = q->mapPointId;
        // Bit 32 separates the two id spaces: map point 4 gives 4, extra feature 4 gives 2^32 + 4.
        // Each new identity is numbered with the current map size, so camId runs 0, 1, 2 without
        // gaps and the final size serves as maxCamId. A map point seen from two reference
        // keyframes shares one number.
        const uint64_t identity = (uint64_t(info.isExtraFeature) << 32) | q->mapPointId;
        auto known = referenceIndex.find(identity);
        if (known == referenceIndex.end())
            known = referenceIndex.insert(std::make_pair(identity, uint32_t(referenceIndex.size()))).first;
        meta.camId = known->second;
        meta.cameraId = R->cameraId;
        meta.componentId = dKeyframe ? dKeyframe->mapComponent : 0;
        meta.index = index++;
        meta.relPose = &extrinsic->second;
        meta.candidate = &candidate;
        candidatesVector.push_back(&candidate);
        tppPointCorrespondences.push_back(c);
    }
    AR_ASSERT(candidatesVector.size() == tppPointCorrespondences.size());
    const uint32_t n = tppPointCorrespondences.size();
    const float D = bestScore > 0.0f ? bestScore : 1.0f;
    // Scales the scores so that the best maps to about 4095: with bestScore 2.0, a score of 1.0
    // gives 2047. This has to come before the sort, after which equal indices in the two vectors
    // no longer belong together.
    for (uint32_t i = 0; i < n; ++i)
        tppPointCorrespondences[i].meta().strength = uint32_t((candidatesVector[i]->meta().score * 4095.0f) / D);
    const float F = first->camera->getCorrectedFocalLength();
    const uint32_t guided = guidedSampleCount(input.keyframeIds.size());
    std::sort(tppPointCorrespondences.begin(), tppPointCorrespondences.end(),
              [](const TPPCorrespondence& a, const TPPCorrespondence& b) {
                  return a.meta().componentId < b.meta().componentId;
              });
    // After the sort each component is one contiguous run. Component ids 0, 0, 0, 2, 2 give a
    // range of 3 items at index 0 and one of 2 items at index 3. The ranges point into
    // tppPointCorrespondences, which must not grow from here on.
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i;
        while (j < n && tppPointCorrespondences[j].meta().componentId == tppPointCorrespondences[i].meta().componentId)
            ++j;
        compRange range;
        range.first = tppPointCorrespondences.data() + i;
        range.numItems = j - i;
        compRanges.push_back(range);
        i = j;
    }
    for (PoseSolver& solver : poseSolvers) {
        // Five pixels expressed in normalised image coordinates; with F = 500 that is 0.01.
        solver.inlierThreshold = 5.0f / F;
        solver.maxPointId = largestDatabaseId;
        solver.maxCamId = std::max<uint32_t>(referenceIndex.size(), 1);
        solver.stereo = input.keyframeIds.size() > 1;
    }
    (void)largestReferenceId;
    AR_LOG_INFO("verifyCorrespondencesUsingThreePointPose:: number of component ranges = %d", int(compRanges.size()));
    AR_LOG_INFO("verifyCorrespondencesUsingThreePointPose:: number of correspondences = %d", int(n));
    for (const compRange& range : compRanges)
        AR_LOG_INFO("verifyCorrespondencesUsingThreePointPose:: compRange numItems = %d,  ", int(range.numItems));
    std::atomic<uint32_t> successes{0};
    // Job k takes ranges k, k + 4, k + 8 and so on; with 6 ranges, job 0 handles 0 and 4. The
    // stride, the job count and the solvers must agree. Each job writes only its own solver and
    // ranges, so of the shared data only the success counter has to be atomic.
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned k) {
            PoseSolver& solver = poseSolvers[k];
            for (uint32_t r = k; r < compRanges.size(); r += 4) {
                compRange& range = compRanges[r];
                const size_t pool = guidedPool(range.numItems, guided);
                if (solver.ransacGuided(range.first, range.numItems, pool, range.pose, 4096, 20)) {
                    ++successes;
                    // Copied because the same solver overwrites bestInliers on its next range.
                    range.inliers = solver.bestInliers;
                }
            }
        },
        4, AR::Common::WORKERPOOL_MULTI_THREADED);
    if (successes == 0)
        return false;
    AR_LOG_DEBUG("RANSAC is successfull w.r.t %zu number of components ", size_t(successes.load()));
    const compRange* best = nullptr;
    for (const compRange& range : compRanges)
        if (!best || range.inliers.size() > best->inliers.size())
            best = &range;
    if (!best || best->inliers.size() == 0)
        return false;
    // A view, not a copy. The indices in bestInliers count from the start of this range, not from
    // the start of tppPointCorrespondences.
    bestComponent = AR::Common::ArrayView<TPPCorrespondence>(best->first, best->numItems);
    bestComponentPose = best->pose;
    bestInliers = best->inliers;
    report.loopTransform = input.pose.inverse() * best->pose;
    report.scale = 1.0f;
    return true;
}

// Aligns two sets of map points instead of solving for a camera pose, and can return a scale other
// than 1. dbPoints, referencePoints and candidatesVector are filled in step, so an index in
// mInliers means the same pair in all three.
bool LoopDetector::verifyCorrespondencesUsingAbsoluteOrientiation(const Target* target, const Keyframe* keyframe,
                                                                  const CameraPtr& camera, Report& report) {
    candidatesVector.clear();
    absoluteOrientation.mInliers.clear();
    if (candidatesMap.size() < cfg.minMatches) {
        AR_LOG_INFO(
            "LoopDetector::verifyCorrespondencesUsingAbsoluteOrientiation(): Found too few (%zu) matches (in %.3fs)",
            size_t(candidatesMap.size()), seconds());
        return false;
    }
    dbPoints.clear();
    referencePoints.clear();
    if (!target || !keyframe || !camera)
        return false;
    for (auto& entry : candidatesMap) {
        Candidate& candidate = entry.second;
        LoopDetectCorrInfo& info = candidate.meta();
        info.distance = info.distance / float(info.matchCount);
        info.score = std::sqrt(float(info.matchCount)) * (1.0f - info.distance);
        // An extra feature has no map point: its id would name another point.
        if (info.isExtraFeature)
            continue;
        const FeatureDB* d = candidate.obj();
        const FeatureDB* q = candidate.img();
        const SourcePointStorage::PointData* dPoint = target->mSourcePoints.find(d->mapPointId);
        if (!dPoint) {
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingAbsoluteOrientiation(): Could not find point with %d",
                         int(d->mapPointId));
            continue;
        }
        const SourcePointStorage::PointData* qPoint = target->mSourcePoints.find(q->mapPointId);
        if (!qPoint) {
            AR_LOG_ERROR("LoopDetector::verifyCorrespondencesUsingAbsoluteOrientiation(): Could not find point with %d",
                         int(q->mapPointId));
            continue;
        }
        dbPoints.push_back(dPoint->position);
        referencePoints.push_back(qPoint->position);
        candidatesVector.push_back(&candidate);
        report.matches.push_back(ILoopDetector::ReportCorrespondence(d->mapPointId, q->mapPointId, {}));
    }
    absoluteOrientation.inlierThreshold = 5.0f * camera->getInvFocalLength();
    absoluteOrientation.confidence = 0.99f;
    absoluteOrientation.initialOutlierRatio = 0.9f;
    report.scale = 1.0f;
    const AR::Math::SE3<float> cameraPose = keyframe->pose.inverse();
    AR::Math::SE3<float> similarity;
    float scale = 1.0f;
    if (!absoluteOrientation.getSimilarityRansac2D(dbPoints.data(), referencePoints.data(), nullptr, dbPoints.size(),
                                                   cameraPose, similarity, scale, 30))
        return false;
    report.loopTransform = similarity;
    report.scale = scale;
    return true;
}

// Maps a point in camera coordinates to a pixel and returns false when there is none. With
// rolling-shutter correction enabled the corrector does the whole job, using the keyframe's
// velocity; otherwise the depth is checked before it is divided by.
bool LoopDetector::projectInto(const V3& pc, const Keyframe& keyframe, const AR::CV::Camera<float>& camera,
                               const AR::CV::RollingShutterCorrector<float>& corrector, V2& pixel) {
    if (corrector.rsCorrectionEnable)
        return corrector.distort(pixel, pc, camera, keyframe.velocity);
    if (pc[2] < 0.01f)
        return false;
    AR::CV::Camera<float>::Vec2 p;
    if (!camera.tryIdeal2pixel(AR::CV::Camera<float>::Vec2(pc[0] / pc[2], pc[1] / pc[2]), p))
        return false;
    pixel = V2(p[0], p[1]);
    return true;
}

// Compares, per reference keyframe, the convex hull of the inlier pixels with the image area.
// Passes if one coverage exceeds minCoverage, if two keyframes exceed minPairCoverage, or if one
// does and the remembered coverage did too. Suppose the limits are 0.2 and 0.05: a hull of 30720
// pixels in a 640 x 480 image covers 0.1, which fails alone but is remembered, and 0.08 in the
// next check then passes.
bool LoopDetector::checkProjectedArea(const AR::CV::RollingShutterCorrector<float>& corrector) {
    AR_ASSERT(cfg.verifyWithThreePointPose);
    bool pass = false;
    uint32_t above = 0;
    float best = 0.0f;
    AR::Common::Vector<V2> pixels;
    for (const auto& entry : referenceKeyframes) {
        const Keyframe& K = *entry.second;
        if (!K.camera)
            continue;
        pixels.clear();
        for (uint32_t i : bestInliers) {
            if (i >= bestComponent.size())
                continue;
            const TPPCorrespondence& c = bestComponent[i];
            const LoopDetectCorrInfo& info = c.meta().candidate->meta();
            if (info.referenceKeyframeId != K.keyframeId)
                continue;
            if (info.isExtraFeature) {
                const FeatureDB* q = c.meta().candidate->img();
                pixels.push_back(V2(float(q->x), float(q->y)));
                continue;
            }
            V2 pixel;
            if (projectInto(K.pose.inverse() * c.meta().referencePosition, K, *K.camera, corrector, pixel))
                pixels.push_back(pixel);
        }
        const double imageArea = double(K.camera->getSize()[0]) * double(K.camera->getSize()[1]);
        float coverage = 0.0f;
        if (pixels.size() >= 4) {
            const auto hull = AR::CV::PolygonUtil::computeConvexHull(pixels.data(), pixels.size());
            const double polygonArea = AR::CV::PolygonUtil::polygonArea(pixels.data(), hull);
            coverage = float(polygonArea / imageArea);
            AR_LOG_DEBUG("LoopDetector::checkProjectedArea(): kfID, coverage, imageArea, polygonArea, %d, %f, %f, %f",
                         int(K.keyframeId), double(coverage), imageArea, polygonArea);
        }
        if (coverage > cfg.minCoverage)
            pass = true;
        if (coverage > cfg.minPairCoverage) {
            ++above;
            best = std::max(best, coverage);
            if (previousKeyframeCoverage > cfg.minPairCoverage)
                pass = true;
        }
    }
    pass = pass || above > 1;
    // A pass uses up the remembered coverage; a failure keeps the best value above
    // minPairCoverage, or 0. testKeyframe skips this check when the pose verification fails, so
    // the value survives such tests and may come from further back than the last one.
    previousKeyframeCoverage = pass ? 0.0f : best;
    return pass;
}

bool LoopDetector::checkProjectedAreaLegacy(const Keyframe* keyframe, const CameraPtr& camera,
                                            const AR::CV::RollingShutterCorrector<float>& corrector) {
    if (!keyframe || !camera)
        return false;
    AR::Common::Vector<V2> pixels;
    const AR::Math::SE3<float> toCamera = keyframe->pose.inverse();
    if (cfg.verifyWithThreePointPose) {
        for (uint32_t i : bestInliers) {
            if (i >= bestComponent.size())
                continue;
            const TPPCorrespondence& c = bestComponent[i];
            V2 pixel;
            if (c.meta().candidate->meta().isExtraFeature)
                pixels.push_back(V2(float(c.meta().candidate->img()->x), float(c.meta().candidate->img()->y)));
            else if (projectInto(toCamera * c.meta().referencePosition, *keyframe, *camera, corrector, pixel))
                pixels.push_back(pixel);
        }
    } else {
        for (uint32_t i : absoluteOrientation.mInliers) {
            V2 pixel;
            if (i < referencePoints.size() &&
                projectInto(toCamera * referencePoints[i], *keyframe, *camera, corrector, pixel))
                pixels.push_back(pixel);
        }
    }
    const double imageArea = double(camera->getSize()[0]) * double(camera->getSize()[1]);
    double polygonArea = 0.0;
    if (pixels.size() >= 2)
        polygonArea =
            AR::CV::PolygonUtil::polygonArea(pixels.data(), AR::CV::PolygonUtil::computeConvexHull(pixels.data(), pixels.size()));
    const float coverage = float(polygonArea / imageArea);
    AR_LOG_DEBUG("LoopDetector::checkProjectedArea(): coverage, previousKeyframeCoverage, imageArea, polygonArea, %f, "
                 "%f, %f, %f",
                 double(coverage), double(previousKeyframeCoverage), imageArea, polygonArea);
    if (coverage > cfg.minCoverage) {
        previousKeyframeCoverage = 0.0f;
        return true;
    }
    if (coverage > cfg.minPairCoverage && previousKeyframeCoverage > cfg.minPairCoverage) {
        previousKeyframeCoverage = 0.0f;
        return true;
    }
    previousKeyframeCoverage = coverage < cfg.minPairCoverage ? 0.0f : coverage;
    return false;
}

// Translates inlier indices into pairs of point ids. The indices refer to bestComponent in one
// mode and to candidatesVector in the other. LoopFound needs both a verified result and at least
// minInliers inliers; the two counts at the end are filled either way.
void LoopDetector::createReport(bool verified, Report& report) {
    const AR::Common::Vector<uint32_t>& I = cfg.verifyWithThreePointPose ? bestInliers : absoluteOrientation.mInliers;
    const size_t M = cfg.verifyWithThreePointPose ? tppPointCorrespondences.size() : referencePoints.size();
    const unsigned firstId = report.referenceKeyframeIds.size() ? unsigned(report.referenceKeyframeIds[0]) : 0xFFFFu;
    AR_LOG_DEBUG("LoopDetector::createReport(): refKfid %u, candiatesMapSize, inliersSize, %zu,  %zu", firstId,
                 size_t(candidatesMap.size()), size_t(I.size()));
    if (verified && I.size() >= cfg.minInliers) {
        report.inliers.clear();
        for (uint32_t i : I) {
            if (cfg.verifyWithThreePointPose) {
                if (i >= bestComponent.size())
                    continue;
                const TPPCorrespondence& c = bestComponent[i];
                const Candidate& candidate = *c.meta().candidate;
                ILoopDetector::CorresMeta meta;
                meta.keyframeId = candidate.meta().referenceKeyframeId;
                if (candidate.meta().isExtraFeature) {
                    meta.pixelX = float(candidate.img()->x);
                    meta.pixelY = float(candidate.img()->y);
                    // An extra feature has no reference map point, so the database id fills both
                    // places and the pixel in meta tells where the reference side is.
                    report.inliers.push_back(ILoopDetector::ReportCorrespondence(c.meta().pointId, c.meta().pointId, meta));
                } else {
                    report.inliers.push_back(
                        ILoopDetector::ReportCorrespondence(c.meta().pointId, c.meta().referenceId, meta));
                }
            } else if (i < candidatesVector.size()) {
                const Candidate& candidate = *candidatesVector[i];
                report.inliers.push_back(
                    ILoopDetector::ReportCorrespondence(candidate.obj()->mapPointId, candidate.img()->mapPointId, {}));
            }
        }
        report.status = ILoopDetector::LoopFound;
        AR_LOG_INFO("LoopDetector::testKeyframe(): Found a loop with %zu inliers (out of %zu matches) in %.3fs",
                    size_t(I.size()), M, seconds());
    } else {
        report.status = ILoopDetector::NoLoop;
        AR_LOG_INFO("LoopDetector::testKeyframe(): Found %zu matches, but could not find a loop (in %.3fs)", M,
                    seconds());
    }
    report.numInliers = I.size();
    report.numMatches = candidatesMap.size();
}

} // namespace Relocator
