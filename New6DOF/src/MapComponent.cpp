// Map components: window queries, keyframe insertion and selection, pruning
// and the keyframe limits, old-component handling, the consistency check,
// re-anchoring and erasure of map features.
#include "New6DOF/MapComponent.h"

#include "New6DOF/ExportMap.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/IMUConstraint.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OrnelTypePool.h"
#include "Common/VIO/Debugging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace New6DOF {

namespace {

using AR::Common::Logger;

bool levelAtLeast(int level) { return Logger::getInstance().getLevel() >= level; }

double seconds(TimeStamp t) { return double(t) * 1e-9; }

// Less-than ordering makes a priority queue deliver the largest score first.
bool largerScore(const std::pair<float, KeyframeWeakPtr>& a, const std::pair<float, KeyframeWeakPtr>& b) {
    return a.first < b.first;
}

// An observation is unusable when its pixel is the marker (-1, -1) or its information matrix is
// entirely zero, which would give it no weight. The comparisons are exact, so a merely small
// weight still counts as usable.
bool unusableObservation(const PointWithSqrtInfo& m) {
    const bool zero = m.sqrtInfo(0, 0) == 0.0f && m.sqrtInfo(0, 1) == 0.0f && m.sqrtInfo(1, 0) == 0.0f &&
                      m.sqrtInfo(1, 1) == 0.0f;
    return (m.pix(0) == -1.0f && m.pix(1) == -1.0f) || zero;
}

} // namespace

// Angle in radians from 0 to pi. The cosine comes from the trace and the sine from the
// antisymmetric part. Near 0 and 180 degrees the cosine is flat and acos loses precision, so
// within 45 degrees of either end the sine is used. At 170 degrees c is about -0.985 and s about
// 0.174, giving pi - 0.175 = 2.967. The clamps keep rounding errors from producing NaN.
float rotationAngle(const AR::Math::Matrix<float, 3, 3>& R) {
    const float c = (R(0, 0) + R(1, 1) + R(2, 2) - 1.0f) / 2.0f;
    const float wx = (R(2, 1) - R(1, 2)) / 2.0f, wy = (R(0, 2) - R(2, 0)) / 2.0f, wz = (R(1, 0) - R(0, 1)) / 2.0f;
    const float s = std::min(1.0f, std::sqrt(wx * wx + wy * wy + wz * wz));
    if (c > 0.70710677f)
        return s == 0.0f ? 0.0f : std::asin(s);
    if (c < -0.70710677f)
        return float(M_PI) - std::asin(s);
    return std::acos(std::max(-1.0f, std::min(1.0f, c)));
}

namespace {

AR::Common::SmartTypePool<NCCDescriptor>& reanchorDescriptorPool() {
    // Allocated on first use and never deleted, so the pool stays usable while other static
    // objects are being destroyed.
    static auto* pool = new AR::Common::SmartTypePool<NCCDescriptor>("NCCDescriptor-reanchor");
    return *pool;
}

} // namespace

MapComponent::MapComponent(int componentId, const IMUParams<SFType>& initParams, const New6DOFParams& p)
    : id(componentId), imuParams(initParams), params(p), randomEngine() {}

MapComponent::~MapComponent() {
    // Emptying the lists releases the component's ownership of the features even where something
    // else still holds a keyframe.
    for (auto& entry : keyframes)
        entry.second->anchoredMapFeatures.clear();
}

// Finds a keyframe by its exact time. A miss is logged with the caller's text and gives null,
// which callers must test; most of them skip that entry and go on.
KeyframePtr MapComponent::lookup(TimeStamp t, const char* what) const {
    auto iter = keyframes.find(t);
    if (iter == keyframes.end()) {
        AR::Common::logError(what, __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
    return iter->second;
}

// --- window queries ---

void MapComponent::assertActiveWindowValid() const { AR_ASSERT(activeWindowSize <= keyframes.size()); }

// The active window is the newest activeWindowSize keyframes, found by stepping back from the end.
// With 10 keyframes and a window of 3 this is the eighth; with a window of 0 it is end(). The size
// is clamped so the walk cannot pass the beginning.
KFOwnerMap::const_iterator MapComponent::getActiveWindowBegin() const {
    auto iter = keyframes.end();
    const size_t n = std::min(activeWindowSize, keyframes.size());
    for (size_t i = 0; i < n; ++i) {
        // Within the window, neighbouring keyframes must be linked by an IMU constraint. The first
        // step starts at end(), which must not be dereferenced, hence the test before it.
        AR_ASSERT(iter == keyframes.end() || iter->second->earlierConstraint);
        --iter;
    }
    return iter;
}

KFOwnerMap::iterator MapComponent::getActiveWindowBegin() {
    assertActiveWindowValid();
    const auto first = static_cast<const MapComponent*>(this)->getActiveWindowBegin();
    return keyframes.erase(first, first); // the same position, writable
}

// Returns shared pointers in time order rather than iterators, so a caller can erase keyframes
// while going through the result.
std::vector<KeyframePtr> MapComponent::activeKeyframes() const {
    assertActiveWindowValid();
    std::vector<KeyframePtr> out;
    for (auto it = getActiveWindowBegin(); it != keyframes.end(); ++it)
        out.push_back(it->second);
    return out;
}

std::vector<KeyframePtr> MapComponent::inactiveKeyframes() const {
    assertActiveWindowValid();
    std::vector<KeyframePtr> out;
    const auto end = getActiveWindowBegin();
    for (auto it = keyframes.begin(); it != end; ++it)
        out.push_back(it->second);
    return out;
}

size_t MapComponent::numInactiveKeyframes() const {
    // The clamp keeps the unsigned subtraction from wrapping if the window size exceeds the number
    // of keyframes.
    return keyframes.size() - std::min(activeWindowSize, keyframes.size());
}

float MapComponent::getActiveWindowDuration() const {
    const auto first = getActiveWindowBegin();
    if (first == keyframes.end())
        return 0.0f;
    return float(seconds(keyframes.rbegin()->first - first->first));
}

// Time of the newest keyframe outside the window, or t when there is none. Callers pass 0 and
// treat later times as active. With keyframes at 10, 20, 30 and 40 and a window of 2 the result is
// 20, so 30 and 40 are active.
TimeStamp MapComponent::maxInactiveTime(TimeStamp t) const {
    const auto first = getActiveWindowBegin();
    if (first == keyframes.begin())
        return t;
    return std::prev(first)->first;
}

KeyframePtr MapComponent::getKeyframe(TimeStamp t) const { return lookup(t, "iter != keyframes.end()"); }

KeyframePtr MapComponent::getLatestKeyframe() const {
    if (!AR_CHECK(!keyframes.empty()))
        return nullptr;
    return keyframes.rbegin()->second;
}

// Counts features where they are anchored, not where they are observed, so a feature seen from
// many keyframes is not counted once for each.
size_t MapComponent::numMapPoints() const {
    size_t n = 0;
    for (const auto& kf : keyframes)
        n += kf.second->anchoredMapFeatures.size();
    return n;
}

void MapComponent::logComponentStats(TrackerCoreStatistics& stats) const {
    Stats& s = stats.performanceStats;
    for (const auto& entry : keyframes) {
        const Keyframe& kf = *entry.second;
        s.addStat("FinalCorrToKF", float(kf.trackedMapFeatures.size()));
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("KF %.3fs: numSupported %d numEnd %d numCorrToMap %zu", seconds(kf.getTimeStamp()),
                         kf.numLinksIfDeleted(*this), kf.numEndSupportedMapFeat(), kf.trackedMapFeatures.size());
        for (const MapFeaturePtr& f : kf.anchoredMapFeatures) {
            s.addStat("MapFeatTrackLength", float(f->numTracked));
            s.addStat("MapFeatTimesVisible", float(f->numInView));
            s.addStat("MapFeatTrackRatio", float(f->numTracked) / float(f->numInView));
            s.addStat("MapFeatOutliers", float(f->numOutlierRemovals));
        }
        // The component's first keyframe can lack an earlier constraint and then adds no duration.
        if (kf.earlierConstraint)
            s.addStat("Duration", float(seconds(kf.earlierConstraint->t2_camTimeStamp - kf.earlierConstraint->t1_camTimeStamp)));
    }
}

// --- insertion and selection ---

KeyframePtr MapComponent::initNewKeyframe(const Prediction& prediction, const ImageDataPtr& imageData,
                                          const IMUConstraintPtr& constraintToEarlierKF) {
    const TimeStamp time = prediction.getTime();
    // A second frame of one time keeps the stored keyframe: overwriting it
    // would drop its features and break the constraint chain.
    auto existing = keyframes.find(time);
    if (existing != keyframes.end()) {
        AR_REPORT("keyframes.find(predictedPose.getTime()) == keyframes.end()");
        return existing->second;
    }
    // Images are kept only in NCC mode. Otherwise the keyframe is made without image data and adds
    // nothing to the byte count.
    ImageDataPtr kept = params.NCC.enabled ? imageData : nullptr;
    if (constraintToEarlierKF) {
        // This link has to be made before the new keyframe is inserted, since afterwards the
        // latest keyframe would be the new one. The same constraint is then held from both sides,
        // as later on the old keyframe and earlier on the new one.
        const KeyframePtr latest = getLatestKeyframe();
        if (latest) {
            if (latest->getTimeStamp() != constraintToEarlierKF->t1_camTimeStamp)
                AR_REPORT("getLatestKeyframe().getTimeStamp() == constraintToEarlierKF->t1_camTimeStamp");
            latest->laterConstraint = constraintToEarlierKF;
        }
    }
    KeyframePtr newKF = Keyframe::make(time, prediction.pose, prediction.velocity, kept, constraintToEarlierKF);
    if (!AR_CHECK(newKF))
        return nullptr;
    keyframes[time] = newKF;

    // Below the minimum length the window grows with each insertion. Beyond that, leaving the size
    // unchanged lets the window slide, and its oldest keyframe becomes inactive.
    if (activeWindowSize < size_t(params.Map.minActiveWindowLength)) {
        ++activeWindowSize;
    } else {
        // The new keyframe is already in the map, so this window has already slid by one. With
        // keyframes at 0, 1 and 2 s, a size of 3 and a new one at 3 s, it starts at 1 s and spans
        // 2 s. If the configured duration is 2.5 s the size becomes 4 and the keyframe at 0 s
        // stays active, so the window may end up longer than the duration.
        const auto first = getActiveWindowBegin();
        const float span = first == keyframes.end() ? 0.0f : float(seconds(time - first->first));
        if (span < params.Map.activeWindowDuration)
            ++activeWindowSize;
    }
    if (imageData) {
        const size_t added = kept ? kept->numBytes() : 0;
        // This running total must be lowered by the same amounts when keyframes are compressed or
        // erased, because the image memory limit is tested against it.
        imageMonitor.numBytes += added;
        if (levelAtLeast(Logger::INFO))
            AR_LOG_INFO("%zu bytes after add. Added %zu", imageMonitor.numBytes, added);
    }
    return newKF;
}

// Compares the keyframe only with older ones that share a tracked feature with it. Distance and
// angle are combined as an ellipse with half axes of 0.1 m and 10 degrees (0.0304617 is 10 degrees
// in radians, squared). For 6 cm and 5 degrees the sum is 0.36 + 0.25 = 0.61, too close; for 8 cm
// and 7 degrees it is 0.64 + 0.49 = 1.13, far enough.
bool MapComponent::tooCloseToExistingKeyframe(const Keyframe& kf) const {
    const OptimizablePose kfInverse = kf.pose_s.get(false).inverse();
    for (const MapFeatureWeakPtr& w : kf.trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (!f)
            continue;
        for (const auto& entry : f->getTrajectory()) {
            // Trajectories run in time order, so nothing after this entry can be older than kf.
            if (entry.first >= kf.getTimeStamp())
                break;
            const KeyframePtr other = lookup(entry.first, "tooCloseToExistingKeyframe: keyframe of a trajectory time");
            if (!other)
                continue;
            const OptimizablePose T = other->pose_s.get(false) * kfInverse;
            const float d = AR::Math::squaredNorm(T.translation()) / 0.01f;
            const float theta = rotationAngle(T.rotation().matrix());
            const float a = theta * theta / 0.0304617f;
            if (d + a < 1.0f)
                return true;
        }
    }
    return false;
}

// Decides whether the keyframe leaving the window stays in the map; false makes the caller erase
// it. The result depends on the feature lists as they are now, so features with a single
// observation should be cleaned up first.
bool MapComponent::keepKF(const Keyframe& kf, const Keyframe& previous, const Keyframe& latest) const {
    const unsigned minMatches = unsigned(params.Map.minMatchesBeforeNewKF);
    switch (params.Map.KFSelectionStrategy) {
    case 0:
        return unsigned(kf.trackedMapFeatures.size()) > minMatches;
    case 1:
        return unsigned(latest.trackedMapFeatures.size()) > minMatches;
    case 2:
        return unsigned(kf.numSupportedMapFeat(3)) > minMatches;
    case 3: {
        // Pose change relative to the previous keyframe. Either more than 0.4 of translation or
        // more than 20 degrees of rotation is enough to keep the keyframe.
        const OptimizablePose T = kf.pose_s.get(false) * previous.pose_s.get(false).inverse();
        return AR::Math::norm(T.translation()) > 0.4f || VIO::degrees(T.rotation()) > 20.0f;
    }
    case 4:
        return unsigned(kf.numEndSupportedMapFeat()) > minMatches;
    case 5: {
        if (tooCloseToExistingKeyframe(kf))
            return false;
        const int links = kf.numLinksIfDeleted(*this);
        const int supported = kf.numEndSupportedMapFeat();
        // Both conditions are needed: the keyframe supports at least one such feature, and the
        // link count for its deletion falls below the configured minimum.
        const bool keep = supported > 0 && links < params.Map.minNumLinks;
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("%s: KF %.3fs Links after deletion %d, supported feat %d. tooClose=%d keep=%d", "Delete",
                         seconds(kf.getTimeStamp()), links, supported, 0, int(keep));
        return keep;
    }
    case 6: {
        // First looks for another keyframe that makes this one redundant, then asks whether enough
        // of its features still have few observations.
        int olderFeatures = 0;
        std::map<TimeStamp, int> tally;
        for (const MapFeatureWeakPtr& w : kf.trackedMapFeatures) {
            const MapFeaturePtr f = w.lock();
            if (!f || f->getTrajectory().empty())
                continue;
            if (f->getTrajectory().front().first < kf.getTimeStamp())
                ++olderFeatures;
            for (const auto& entry : f->getTrajectory())
                if (entry.first != kf.getTimeStamp() && entry.first != latest.getTimeStamp())
                    ++tally[entry.first];
        }
        // With 40 features that were first seen earlier and a fraction of 0.5, another keyframe
        // needs at least 21 shared features to be considered. With no older features the threshold
        // is 0 and one shared feature is enough.
        const int threshold = int(float(olderFeatures) * params.Map.fractionOverlap);
        for (const auto& t : tally) {
            if (t.second <= threshold)
                continue;
            const KeyframePtr other = lookup(t.first, "keepKF: keyframe of a trajectory time");
            if (!other)
                continue;
            const AR::Math::SO3<float> rel(
                other->pose_s.get(false).rotation().matrix() * kf.pose_s.get(false).rotation().matrix().T(),
                AR::Math::detail::NoEnforce());
            // A strongly overlapping keyframe with nearly the same viewing direction makes this
            // one redundant. Only rotation is compared here, so a distance between the two does
            // not matter.
            if (VIO::degrees(rel) < params.Map.minAngleBetweenOverlappingKfDegrees)
                return false;
        }
        // Features at or below the target number of observations would lose one of few if this
        // keyframe went, so enough of them keep it.
        int few = 0;
        for (const MapFeatureWeakPtr& w : kf.trackedMapFeatures) {
            const MapFeaturePtr f = w.lock();
            if (f && int(f->getTrajectory().size()) <= params.Map.targetObsPerFeat)
                ++few;
        }
        return few >= params.Map.minTrackedFeatToKeep;
    }
    default:
        AR_ASSERT(0);
        return false;
    }
}

// --- pruning and erasure ---

void MapComponent::pruneActiveKeyframes(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap) {
    Timer timer(stats.timingStats, "PruneActiveKeyframes");
    AR_ASSERT(activeWindowSize <= keyframes.size());
    AR_ASSERT(activeKeyframes().size() == activeWindowSize);
    if (numInactiveKeyframes() > 0) {
        // This keyframe has left the window, where one observation per feature was acceptable.
        // Outside it the consistency check demands at least two, so single-observation features
        // must go before the check runs.
        const KeyframePtr newestInactive = std::prev(getActiveWindowBegin())->second;
        removeUntrackedMapFeat(*newestInactive);
        checkConsistency();
    }
    if (activeWindowSize < size_t(params.Map.minActiveWindowLength))
        return;
    if (numInactiveKeyframes() == 0)
        return;
    if (getActiveWindowDuration() < params.Map.activeWindowDuration)
        return;
    // Two inactive keyframes ensure that the candidate below has a predecessor and is not the
    // component's first keyframe.
    if (numInactiveKeyframes() < 2)
        return;
    if (params.Map.onlyKeepLocalMap) {
        // A negative length is raised to 0, since converting it to size_t would give a huge limit
        // and stop the erasing.
        while (keyframes.size() > size_t(std::max(params.SWOptimization.slidingWindowLength, 0))) {
            const KeyframePtr oldest = keyframes.begin()->second;
            // Whether the oldest keyframe is active is worked out anew on each pass. It is active
            // once no inactive ones are left, and the window size must then shrink with it.
            eraseKF(*oldest, cameras, numInactiveKeyframes() == 0, exportMap);
        }
    }
    // The candidate is the oldest active keyframe. It is looked up only now because the erasures
    // above may have changed the map, and the test that follows rechecks that a predecessor is
    // left.
    const auto candidateIt = getActiveWindowBegin();
    if (candidateIt == keyframes.end())
        return;
    if (candidateIt->first == keyframes.begin()->first) {
        AR_REPORT("kfToErase->first != keyframes.begin()->first");
        return;
    }
    const KeyframePtr candidate = candidateIt->second;
    const KeyframePtr previous = std::prev(candidateIt)->second;
    const KeyframePtr latest = keyframes.rbegin()->second;
    // Must come before the decision, which counts tracked features; those seen only once would
    // otherwise speak for keeping the keyframe.
    cleanupUntrackedFeat(*candidate);
    if (keepKF(*candidate, *previous, *latest)) {
        if (levelAtLeast(Logger::INFO))
            AR::Common::logMultilineString("PRUNE: Keep kf at " + timeText(candidate->getTimeStamp()) + " total " +
                                               std::to_string(keyframes.size()),
                                           Logger::INFO);
        // A kept keyframe stays in the window, whose size does not change here; it becomes
        // inactive when a later insertion lets the window slide.
        removeUntrackedMapFeat(*candidate);
        const size_t saved = candidate->compress();
        imageMonitor.numBytes -= std::min(saved, imageMonitor.numBytes);
        if (levelAtLeast(Logger::INFO))
            AR_LOG_INFO("%zu bytes after compress. Saved %zu", imageMonitor.numBytes, saved);
        // Only noted here. The re-anchoring itself happens when the old map is managed, after the
        // keyframe limits have been applied.
        keyframesToReanchor.push_back(candidate);
    } else {
        if (levelAtLeast(Logger::INFO))
            AR::Common::logMultilineString("PRUNE: Erase kf at " + timeText(candidate->getTimeStamp()) + " total " +
                                               std::to_string(keyframes.size()),
                                           Logger::INFO);
        eraseKF(*candidate, cameras, true, exportMap);
    }
}

// Takes a keyframe out of the map together with its features, constraints, image bytes and window
// place. The caller must pass isActive correctly: a wrong value leaves the window covering the
// wrong keyframes.
void MapComponent::eraseKF(Keyframe& kf, const Cameras& cameras, bool isActive, ExportMap* exportMap) {
    // The map's reference may be the last one: hold the keyframe until done.
    const KeyframePtr hold = keyframes.count(kf.getTimeStamp()) ? keyframes[kf.getTimeStamp()] : nullptr;
    // The export comes first, while the keyframe still has its features and constraints.
    if (exportMap)
        exportMap->addRemovedKeyframe(kf);
    // The keyframe must still be in the map here, because removing features looks up keyframes by
    // their trajectory times.
    eraseOrReanchorMapFeat(kf, cameras);
    eraseOrJoinIMUConstraints(kf);
    if (kf.hasImageData()) {
        const size_t bytes = kf.imageData->numBytes();
        if (imageMonitor.numBytes < bytes)
            AR_REPORT("imageMonitor.numBytes >= numBytes");
        imageMonitor.numBytes -= std::min(bytes, imageMonitor.numBytes);
        if (levelAtLeast(Logger::INFO))
            AR_LOG_INFO("%zu bytes after, released %zu", imageMonitor.numBytes, bytes);
    }
    if (isActive) {
        AR_ASSERT(activeWindowSize > 0);
        // The size is unsigned; decrementing it at 0 would wrap around.
        if (activeWindowSize > 0)
            --activeWindowSize;
    }
    keyframes.erase(kf.getTimeStamp());
}

// An excess of keyframes takes precedence: 104 with a limit of 100 gives 4. If only the image
// memory is over its limit, a fixed 3 is returned. The result sets how many candidates are drawn,
// not how many are erased. The limit in megabytes is converted in 64 bits so that the product does
// not overflow.
int MapComponent::numToErase() const {
    if (keyframes.size() > size_t(params.Map.maxKeyframes))
        return int(keyframes.size() - size_t(params.Map.maxKeyframes));
    if (uint64_t(imageMonitor.numBytes) > uint64_t(params.Map.maxCachedImageSizeMB) * 1048576ull)
        return 3;
    return 0;
}

void MapComponent::selectKFToErase(EraseQueue& queue) {
    std::vector<KeyframePtr> candidates = inactiveKeyframes();
    if (!candidates.empty())
        candidates.erase(candidates.begin()); // never the component's first keyframe
    const int n = numToErase();
    if (!candidates.empty()) {
        // Draws about five times as many candidates as are needed, and the queue then ranks them
        // by score. With n = 2 and 50 candidates p is 0.2, so about 10 are queued. With n = 3 and
        // 12 candidates p is 1.25 and all of them are taken.
        const float p = 5.0f * float(n) / float(candidates.size());
        for (const KeyframePtr& kf : candidates) {
            // Scales 32 random bits to a value from 0 up to but not including 1, so a p of 1 or
            // more accepts each candidate.
            const double r = double(uint32_t(randomEngine())) * (1.0 / 4294967296.0);
            if (r < double(p))
                queue.push({float(kf->numSupportedMapFeat(3)), kf});
        }
    }
    if (levelAtLeast(Logger::DEBUG))
        AR_LOG_DEBUG("Selected %zu candidates to erase (will erase about %d)", queue.size(), numToErase());
}

void MapComponent::limitTotalKeyframes(const Cameras& cameras, ExportMap* exportMap) {
    if (numToErase() == 0)
        return;
    EraseQueue queue(&largerScore);
    selectKFToErase(queue);
    const uint64_t imageLimit = uint64_t(params.Map.maxCachedImageSizeMB) * 1048576ull;
    // Both limits are tested again after each erasure, so no more keyframes go than necessary. As
    // the candidates are drawn at random, the queue can run empty while a limit is still exceeded;
    // a later call then draws again.
    while (!queue.empty() &&
           (keyframes.size() > size_t(params.Map.maxKeyframes) || uint64_t(imageMonitor.numBytes) > imageLimit)) {
        const KeyframePtr kf = queue.top().second.lock();
        queue.pop();
        if (!kf)
            continue;
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Erase 1 of %zu keyframes (%fs); total image data size %lluMB", keyframes.size(),
                         seconds(kf->getTimeStamp()), (unsigned long long)(imageMonitor.numBytes / 1048576));
        // The queue was filled from inactive keyframes only, so the window size must not be
        // touched.
        eraseKF(*kf, cameras, false, exportMap);
    }
}

void MapComponent::pruneOldKeyframes(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap) {
    Timer timer(stats.timingStats, "PruneOldKeyframes");
    limitTotalKeyframes(cameras, exportMap);
}

void MapComponent::clearActiveKeyframes(const Cameras& cameras, ExportMap* exportMap) {
    // The window is noted in advance because erasing shortens it. Weak pointers let each keyframe
    // be freed as soon as it is erased.
    std::vector<KeyframeWeakPtr> window;
    for (const KeyframePtr& kf : activeKeyframes())
        window.push_back(kf);
    for (const KeyframeWeakPtr& w : window) {
        const KeyframePtr kf = w.lock();
        if (!kf)
            continue;
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Erase active kf %.3f from component %d", seconds(kf->getTimeStamp()), id);
        eraseKF(*kf, cameras, true, exportMap);
    }
    AR_ASSERT(activeKeyframes().size()==0);
}

// --- old map ---

void MapComponent::manageOldMap(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap) {
    // Applying the limits first avoids re-anchoring features to keyframes that are about to be
    // erased.
    pruneOldKeyframes(cameras, stats, exportMap);
    if (params.Reanchoring.enabled)
        for (const KeyframeWeakPtr& w : keyframesToReanchor)
            if (const KeyframePtr kf = w.lock())
                reanchorMapPoints(cameras, *kf);
    // Cleared even with re-anchoring switched off, so the list does not grow from frame to frame.
    keyframesToReanchor.clear();
}

// Verifies the links between features, keyframes and descriptors and returns the number of failed
// checks. It logs each failure and repairs nothing. The helper passes its condition back, so
// checks that would need a missing object are skipped.
int MapComponent::checkConsistency() const {
    int failed = 0;
    const auto check = [&failed](bool ok, const char* text) {
        if (!ok) {
            AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__);
            ++failed;
        }
        return ok;
    };
    const TimeStamp t = maxInactiveTime(0);
    // Each keyframe's tracked features, collected once: the check asks every
    // keyframe about every feature it observes, every frame.
    std::unordered_map<const Keyframe*, std::unordered_set<const MapFeature*>> trackedBy;
    // Builds a keyframe's set at the first question about it. The raw pointers serve only for
    // comparing identity and are not dereferenced.
    const auto tracks = [&trackedBy](const Keyframe& k, const MapFeature* f) {
        auto it = trackedBy.find(&k);
        if (it == trackedBy.end()) {
            it = trackedBy.emplace(&k, std::unordered_set<const MapFeature*>()).first;
            it->second.reserve(k.trackedMapFeatures.size());
            for (const MapFeatureWeakPtr& w : k.trackedMapFeatures)
                if (const MapFeaturePtr tracked = w.lock())
                    it->second.insert(tracked.get());
        }
        return it->second.count(f) != 0;
    };
    for (const auto& kf : keyframes) {
        const bool isActive = kf.first > t;
        for (const MapFeaturePtr& mapFeat : kf.second->anchoredMapFeatures) {
            if (!check(bool(mapFeat), "mapFeat"))
                continue;
            // One observation is enough for a feature anchored in the active window; outside it at
            // least two are required.
            check(mapFeat->getTrajectory().size() > size_t(isActive ? 0 : 1),
                  "mapFeat->getTrajectory().size() > size_t(isActive ? 0 : 1)");
            for (const auto& entry : mapFeat->getTrajectory()) {
                auto iter = keyframes.find(entry.first);
                if (!check(iter != keyframes.end(), "iter != keyframes.end()"))
                    continue;
                const KeyframePtr& otherkf = iter->second;
                if (!check(bool(otherkf), "otherkf"))
                    continue;
                // The link must hold in both directions: a keyframe named in a feature's
                // trajectory has to list that feature as tracked.
                check(tracks(*otherkf, mapFeat.get()),
                      "std::find_if(otherkf->trackedMapFeatures.begin(), otherkf->trackedMapFeatures.end(), "
                      "[&mapFeat](auto & wMapFeat) { return wMapFeat.lock() == mapFeat; }) != "
                      "otherkf->trackedMapFeatures.end()");
            }
            if (!check(bool(mapFeat->getDescriptorPtr()), "mapFeat->getDescriptorPtr()"))
                continue;
            if (params.NCC.enabled) {
                const KeyframePtr descKf = mapFeat->getDescriptorPtr()->getKeyframe();
                if (!check(bool(descKf), "descKf"))
                    continue;
                // In NCC mode the descriptor's keyframe must be the one that owns the feature, and
                // it must still hold its image data.
                check(descKf == kf.second, "descKf == kf.second");
                check(descKf->hasImageData(), "descKf->hasImageData()");
            }
        }
    }
    return failed;
}

// --- re-anchoring ---

MapComponent::MapFeatScore MapComponent::score(const AR::CV::FrameId& frame, const MapFeature& feature,
                                               const Cameras& cameras) const {
    // Lower scores are better. Infinity marks a frame that cannot serve as anchor, so it loses to
    // any finite score.
    const MapFeatScore unusable{std::numeric_limits<float>::infinity(), AR::CV::FrameId()};
    const ObservationsOneFrame* entry = feature.getTrajectory().find(frame.timestamp);
    if (!entry) {
        AR_LOG_WARNING("Map feature is not observed in the frame in which it may be anchored. Probably the "
                       "measurement was removed as an outlier.");
        return unusable;
    }
    auto obs = entry->find(frame.camId);
    if (obs == entry->end() || unusableObservation(obs->second.meas))
        return unusable;
    const AR::CV::FullCamera<float>& camera = cameras[frame.camId];
    const AR::Math::Vector<float, 2> f = camera.getIntrinsics().getOriginalFocalLength();
    const AR::Math::Vector<float, 2> c = camera.getIntrinsics().getPrincipalPoint();
    const V2& p = obs->second.meas.pix;
    const float du = p(0) - c[0], dv = p(1) - c[1];
    // Distance from the principal point relative to the focal length, which favours the image
    // centre. With both focal lengths 500 and an offset of 100 pixels, r is about 0.14.
    const float r = std::sqrt((du * du + dv * dv) / (f[0] * f[0] + f[1] * f[1]));
    const KeyframePtr kf = lookup(frame.timestamp, "kfiter != keyframes.end()");
    if (!kf)
        return unusable;
    const V3 inCamera = camera.getCamReferenceToLocal() * (kf->pose_s.get(false) * feature.getLocation_s(false));
    const float target = params.Reanchoring.targetDepth;
    // Relative departure from the wanted depth: a target of 2 and a depth of 3 give 0.5. Frames of
    // cameras other than the first pay an additional penalty.
    const float d = std::fabs(target - inCamera[2]) / target;
    const float cameraTerm = frame.camId == cameras[0].getCamId() ? 0.0f : params.Reanchoring.cameraPenalty;
    return MapFeatScore{r + d + cameraTerm, frame};
}

// Moves a feature's anchor to another frame that observes it. With reanchor false the present
// anchor is about to disappear and any usable frame will do; with true the new frame must be
// clearly better. On success the feature is also in the new keyframe's list, but removing it from
// the old list is left to the caller.
bool MapComponent::tryReanchorMapFeature(MapFeaturePtr& feature, const Cameras& cameras, bool reanchor) {
    if (!feature || !feature->getDescriptorPtr())
        return false;
    const Trajectory& traj = feature->getTrajectory();
    // The observation in the departing keyframe will be removed, so two observations would leave
    // just one, too few to be worth transferring.
    if (!reanchor && traj.size() <= 2)
        return false;
    const AR::CV::FrameId a = feature->getDescriptorPtr()->getFrameId();
    const TimeStamp inactiveTime = maxInactiveTime(0);
    // Infinity as the present score lets any finite candidate win in the hand-over case.
    const float s0 = reanchor ? score(a, *feature, cameras).score : std::numeric_limits<float>::infinity();
    MapFeatScore best{std::numeric_limits<float>::infinity(), AR::CV::FrameId()};
    for (const auto& entry : traj) {
        if (entry.first == a.timestamp)
            continue;
        for (const auto& obs : *entry.second) {
            if (unusableObservation(obs.second.meas))
                continue;
            // Frames in the active window are a last resort. They are never used when improving an
            // anchor, nor when an inactive anchor meets an enabled background optimizer. In a
            // hand-over they count only while no usable frame has been found, and inactive frames
            // are tried first because trajectories run in time order.
            if (entry.first > inactiveTime &&
                (best.score < s0 || reanchor ||
                 (a.timestamp <= inactiveTime && params.BackgroundMapOptimizer.enabled)))
                continue;
            auto kfIt = keyframes.find(entry.first);
            if (kfIt == keyframes.end()) {
                AR::Common::logError("tryReanchorMapFeature: keyframe of a trajectory time", __FILE__,
                                     __PRETTY_FUNCTION__, __LINE__);
                continue;
            }
            const ImageDataPtr& images = kfIt->second->imageData;
            // The new anchor needs the image of this very camera, so keyframes made without image
            // data offer no candidates.
            if (!images || !images->isAvailable(obs.first))
                continue;
            AR::CV::FrameId frame;
            frame.timestamp = entry.first;
            frame.camId = obs.first;
            const MapFeatScore c = score(frame, *feature, cameras);
            if (c.score < best.score)
                best = c;
        }
    }
    // With a fraction of 0.8 and a present score of 1.0, the new one must be below 0.8, which
    // prevents moves for tiny gains. If nothing usable was found, best is still infinite and the
    // test fails.
    if (!(best.score < params.Reanchoring.improvementFraction * s0))
        return false;
    const KeyframePtr kf = lookup(best.frame.timestamp, "kfiter != keyframes.end()");
    const PointObsConstraint* obs = feature->getObservation(best.frame);
    if (!kf || !obs)
        return false;
    auto& pool = reanchorDescriptorPool();
    DescriptorPtr descriptor(pool.constructNewObject(obs->meas, kf));
    const TimeStamp oldTime = a.timestamp;
    feature->updateDescriptorPtr(descriptor);
    // From here until the caller acts, both the old and the new keyframe list the feature as
    // anchored.
    kf->anchoredMapFeatures.push_back(feature);
    if (levelAtLeast(Logger::INFO))
        feature->logger(std::string(reanchor ? "Reanchor" : "Erase") + ": Transfer ownership from " +
                        timeText(oldTime) + " to " + best.frame.to_string());
    return true;
}

// Works in two passes. The first moves the anchored features elsewhere or erases them, and the
// second removes this keyframe's observations from those that remain. In this order the second
// pass no longer meets features that were just erased.
void MapComponent::eraseOrReanchorMapFeat(Keyframe& kf, const Cameras& cameras) {
    // The member list is a scratch buffer shared by several methods, so it is emptied both before
    // and after use.
    mapFeaturesToErase.clear();
    for (MapFeaturePtr feature : std::vector<MapFeaturePtr>(kf.anchoredMapFeatures)) {
        const bool ok = tryReanchorMapFeature(feature, cameras, false);
        if (levelAtLeast(Logger::INFO))
            feature->logger(std::string("reanchored=") + (ok ? "1" : "0"));
        if (!ok)
            mapFeaturesToErase.push_back(feature);
    }
    eraseMapFeatures(mapFeaturesToErase);
    mapFeaturesToErase.clear();
    for (const MapFeatureWeakPtr& w : std::vector<MapFeatureWeakPtr>(kf.trackedMapFeatures)) {
        const MapFeaturePtr feature = w.lock();
        if (!feature)
            continue;
        const bool insufficientObservations = feature->removeObsFromMapFeatTrajectory(kf.getTimeStamp());
        if (levelAtLeast(Logger::INFO))
            feature->logger(std::string("insufficientObservations=") + (insufficientObservations ? "1" : "0"));
        const DescriptorPtr& d = feature->getDescriptorPtr();
        // Features left with too few observations are erased through their owner, unless their
        // descriptor still belongs to this keyframe's time.
        if (insufficientObservations && d && d->getFrameId().timestamp != kf.getTimeStamp())
            mapFeaturesToErase.push_back(feature);
    }
    eraseMapFeatures(mapFeaturesToErase);
    mapFeaturesToErase.clear();
}

// Tries to find a better anchor for the features this keyframe tracks, whichever keyframe owns
// them at present.
void MapComponent::reanchorMapPoints(const Cameras& cameras, Keyframe& kf) {
    for (const MapFeatureWeakPtr& w : std::vector<MapFeatureWeakPtr>(kf.trackedMapFeatures)) {
        MapFeaturePtr feature = w.lock();
        if (!feature || !feature->getDescriptorPtr())
            continue;
        // The hand-over changes the descriptor: remember where it was anchored.
        const TimeStamp oldAnchor = feature->getDescriptorPtr()->getFrameId().timestamp;
        if (!tryReanchorMapFeature(feature, cameras, true))
            continue;
        auto kfIt = keyframes.find(oldAnchor);
        if (kfIt == keyframes.end())
            continue;
        // Completes the move by removing the feature from its former owner; otherwise two
        // keyframes would own it and it would be counted twice.
        auto& owned = kfIt->second->anchoredMapFeatures;
        auto pos = std::find(owned.begin(), owned.end(), feature);
        if (AR_CHECK(pos != owned.end()))
            owned.erase(pos);
    }
}

// --- map-feature erasure ---

void MapComponent::eraseMapFeatures(const std::vector<MapFeatureWeakPtr>& list) {
    // Detaches a feature from both sides, its owner's anchored list and the tracked lists of the
    // keyframes in its trajectory. Expired entries are skipped, so duplicates in the list do no
    // harm once the feature is gone.
    for (const MapFeatureWeakPtr& w : list) {
        // Held here: the owner's list may hold the last reference.
        const MapFeaturePtr feature = w.lock();
        if (!feature)
            continue;
        const DescriptorPtr& d = feature->getDescriptorPtr();
        const KeyframePtr owner = d ? d->getKeyframe() : nullptr;
        if (owner) {
            auto& owned = owner->anchoredMapFeatures;
            auto pos = std::find(owned.begin(), owned.end(), feature);
            if (pos != owned.end())
                owned.erase(pos);
            else
                AR_REPORT("pos != owner.end()");
        } else {
            AR_REPORT("pos != owner.end()");
        }
        // Without this step the observing keyframes would keep entries for a feature that no
        // longer has an owner.
        for (const auto& entry : feature->getTrajectory()) {
            const KeyframePtr other = lookup(entry.first, "eraseMapFeatures: keyframe of a trajectory time");
            if (!other)
                continue;
            auto& trackedFeat = other->trackedMapFeatures;
            auto obsPos = std::find_if(trackedFeat.begin(), trackedFeat.end(),
                                       [&feature](const MapFeatureWeakPtr& t) { return t.lock() == feature; });
            if (AR_CHECK(obsPos != trackedFeat.end()))
                trackedFeat.erase(obsPos);
        }
    }
}

void MapComponent::cleanupUntrackedFeat(Keyframe& kf) {
    mapFeaturesToErase.clear();
    // Candidates are collected first because erasing changes the very list being walked.
    for (const MapFeaturePtr& f : kf.anchoredMapFeatures)
        if (f->getTrajectory().size() <= 1)
            mapFeaturesToErase.push_back(f);
    eraseMapFeatures(mapFeaturesToErase);
    mapFeaturesToErase.clear();
}

void MapComponent::removeUntrackedMapFeat(Keyframe& kf) {
    mapFeaturesToErase.clear();
    for (const MapFeaturePtr& f : kf.anchoredMapFeatures) {
        if (levelAtLeast(Logger::INFO))
            f->logger("Consider for cleanup. Owner " + timeText(kf.getTimeStamp()));
        if (f->getTrajectory().size() <= 1)
            mapFeaturesToErase.push_back(f);
    }
    // Erasing also removes the matching tracked entries, so the keyframe's tracked count drops
    // along with its anchored one.
    eraseMapFeatures(mapFeaturesToErase);
    mapFeaturesToErase.clear();
}

void MapComponent::removeBadMapFeat(Keyframe& /*current*/, const VisibleFeatureSetAllCams& /*visible*/,
                                    const Cameras& /*cameras*/, TrackerCoreStatistics& stats) {
    stats.performanceStats.addStat("ErasedUntrackedFeat", 0.0f);
}

} // namespace New6DOF
