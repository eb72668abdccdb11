// Keyframes, map features and their observation bookkeeping.
#include "New6DOF/Keyframe.h"
#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"

#include "New6DOF/DebugDraw.h"
#include "New6DOF/IMUConstraint.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OrnelTypePool.h"
#include "AR/Common/SmartObjectPool.h"
#include "NewRelocator/Observation.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace New6DOF {

namespace {

using AR::Common::Logger;

// Guards the log calls whose text is costly to build, so the string concatenation is skipped when
// the level is too low.
bool levelAtLeast(int level) { return Logger::getInstance().getLevel() >= level; }

// The pools live until the process ends: a keyframe or feature released by a
// late static destructor still has somewhere to go.
AR::Common::SmartObjectPool<Keyframe>& keyframePool() {
    static auto* pool = new AR::Common::SmartObjectPool<Keyframe>("Keyframe");
    return *pool;
}
AR::Common::SmartObjectPool<MapFeature>& mapFeaturePool() {
    static auto* pool = new AR::Common::SmartObjectPool<MapFeature>("MapFeature");
    return *pool;
}
AR::Common::SmartTypePool<ObservationsOneFrame>& observationsPool() {
    static auto* pool = new AR::Common::SmartTypePool<ObservationsOneFrame>("ObservationsOneFrame");
    return *pool;
}

// An all-zero square-root information matrix marks an entry that is assigned but not measured.
// Exact float comparison works because clearOutlierAssignment writes literal zeros.
bool isPlaceholder(const PointWithSqrtInfo& p) {
    return p.sqrtInfo(0, 0) == 0.0f && p.sqrtInfo(0, 1) == 0.0f && p.sqrtInfo(1, 0) == 0.0f &&
           p.sqrtInfo(1, 1) == 0.0f;
}
// Both coordinates must be exactly -1, so a point such as (-1, 5) still counts as set.
bool isUnset(const V2& p) { return p(0) == -1.0f && p(1) == -1.0f; }

// Holds the next id to hand out: fetch_add returns the value before the increment, so the first
// feature gets 0. Being atomic, it gives no two features the same id even when they are made on
// different threads.
std::atomic<int64_t> gLastFeatureId{0};

} // namespace

PoolUse keyframePoolUse() { return {keyframePool().getNumAllocated(), keyframePool().getNumInPool()}; }
PoolUse mapFeaturePoolUse() { return {mapFeaturePool().getNumAllocated(), mapFeaturePool().getNumInPool()}; }
PoolUse observationsPoolUse() { return {observationsPool().getNumAllocated(), observationsPool().getNumInPool()}; }

// --- Trajectory ---

TimeStamp Trajectory::getLatestTime() const {
    // An empty trajectory yields -1, the value this code also uses for an unset timestamp, so
    // callers must not take the result for a real time.
    if (!AR_CHECK(!this->empty()))
        return -1;
    // Entries are kept in ascending time order, so the last one is the latest.
    return back().first;
}

// First entry not earlier than t, or end(). The binary search relies on the entries being sorted
// by time, so every insertion has to go through the position returned here.
Trajectory::const_iterator Trajectory::lowerBound(TimeStamp t) const {
    return std::lower_bound(begin(), end(), t, [](const value_type& e, TimeStamp v) { return e.first < v; });
}

Trajectory::iterator Trajectory::lowerBound(TimeStamp t) {
    return std::lower_bound(begin(), end(), t, [](const value_type& e, TimeStamp v) { return e.first < v; });
}

// Needs an exact time match; a neighbouring entry is not accepted and gives null. The trajectory
// keeps ownership, so the pointer must not be used after the entry is erased.
ObservationsOneFrame* Trajectory::find(TimeStamp t) const {
    auto it = lowerBound(t);
    return it != end() && it->first == t ? it->second.get() : nullptr;
}

// Finds or creates the entry for t. Inserting at the lower bound keeps the order: with entries at
// 10, 20 and 40, at(30) lands before 40.
ObservationsOneFrame& Trajectory::at(TimeStamp t) {
    auto it = lowerBound(t);
    if (it == end() || it->first != t)
        it = insert(it, value_type(t, makeObservationsOneFrame()));
    return *it->second;
}

// The result stores the address of the camera, not a copy, so the calibration passed in must
// outlive the constraint.
PointObsConstraint makePointObsConstraint(const PointWithSqrtInfo& point, const AR::CV::FullCamera<float>& camera) {
    if (!isPlaceholder(point))
        return PointObsConstraint(point, &camera);
    // A placeholder has no measurement to check yet.
    PointObsConstraint c;
    c.meas = point;
    c.camera = &camera;
    return c;
}

ObservationsPtr makeObservationsOneFrame() {
    // The deleter captures the pool by reference. That is valid at any later time because the pool
    // is never destroyed.
    auto& pool = observationsPool();
    return ObservationsPtr(pool.constructNewObject().release(),
                           [&pool](ObservationsOneFrame* o) { pool.returnObjectToPool(o); });
}

// --- MapFeature ---

MapFeature::~MapFeature() {
    logger("deleted");
}

// Features have to be created here: assign calls shared_from_this, which needs an owning shared
// pointer. When the last owner lets go, the deleter clears the feature and hands it back for reuse
// instead of deleting it.
MapFeaturePtr MapFeature::make(const V3& position, DescriptorPtr anchor) {
    auto& pool = mapFeaturePool();
    return MapFeaturePtr(pool.initNewObject(position, std::move(anchor)).release(),
                         [&pool](MapFeature* f) { pool.clearAndReturnObjectToPool(f); });
}

// Runs on recycled objects too, so the counters are reset and a new id is drawn. Without the new
// id, a keyframe comparing ids could mistake this feature for the one that used the object before.
void MapFeature::init(const V3& position, DescriptorPtr anchor) {
    id = gLastFeatureId.fetch_add(1);
    descriptor = std::move(anchor);
    location = position;
    numInView = numTracked = numInViewSinceTracked = numOutlierRemovals = 0;
}

void MapFeature::clear() {
    logger("clear");
    if (location.debugIsLocked())
        AR_REPORT("!debugIsLocked()");
    // The temporary takes over the old entries and destroys them at the end of the statement,
    // which sends their observation records back to the pool.
    Trajectory().swap(trajectory);
    descriptor.reset();
}

void MapFeature::writeBack() {
    logger("writeback");
    location.writeBack();
}

void MapFeature::logger(const std::string& message) const {
    if (Logger::getInstance().getLevel() > Logger::DEBUG)
        AR_LOG_INFO("Map feat %lld, # obs %zu. %s", static_cast<long long>(id), trajectory.size(), message.c_str());
}

// Links feature and keyframe in both directions: the keyframe lists the feature, and the
// trajectory gets the measurement under the keyframe's time and the point's camera. Calling it
// again for the same frame and camera overwrites the measurement.
void MapFeature::assign(Keyframe& kf, const PointWithSqrtInfo& point, const Cameras& calibration) {
    const TimeStamp time = kf.getTimeStamp();
    // A placeholder (assigned, not measured) has no location yet.
    if (!isPlaceholder(point) && isUnset(point.pix))
        AR_REPORT("ImagePoint(location2d).isInit()");
    if (point.frameId.timestamp == -1)
        AR_REPORT("location2d.frameId.getTimestamp().data() != Common::UNINIT_TIMESTAMP");
    if (point.frameId.timestamp != time)
        AR_REPORT("location2d.frameId.getTimestamp() == kf->getTimeStamp()");
    kf.addObservation(shared_from_this());
    auto it = trajectory.lowerBound(time);
    // Counters change once per time, not once per camera. For a stereo pair the first camera
    // inserts the entry and raises numTracked by one; the second finds that entry and only adds
    // its own measurement.
    if (it == trajectory.end() || it->first != time) {
        it = trajectory.insert(it, Trajectory::value_type(time, makeObservationsOneFrame()));
        ++numTracked;
        numInViewSinceTracked = 0;
    }
    (*it->second)[point.frameId.camId] = makePointObsConstraint(point, calibration[point.frameId.camId]);
    if (levelAtLeast(Logger::INFO)) {
        const bool placeholder = isPlaceholder(point);
        logger(std::string(placeholder ? "Add placeholder obs at " : "Add obs at ") + point.frameId.to_string());
    }
}

// Drops the observations of all cameras at the keyframe's time and unlinks the feature from the
// keyframe. The entry must exist, as the size assertion demands.
void MapFeature::removeOutlierAssignment(Keyframe& kf) {
    const size_t sizeBefore = trajectory.size();
    auto it = trajectory.lowerBound(kf.getTimeStamp());
    if (it != trajectory.end() && it->first == kf.getTimeStamp())
        trajectory.erase(it);
    AR_ASSERT(sizeBefore == trajectory.size()+1);
    if (levelAtLeast(Logger::INFO))
        logger("Remove untracked assignment at " + timeText(kf.getTimeStamp()));
    kf.removeObservation(*this);
    ++numOutlierRemovals;
}

// Turns the measurements at this time into placeholders but keeps the trajectory entry and the
// keyframe link. The trajectory length therefore stays the same, unlike in
// removeOutlierAssignment.
void MapFeature::clearOutlierAssignment(TimeStamp time) {
    ObservationsOneFrame* entry = trajectory.find(time);
    if (!AR_CHECK(entry))
        return;
    for (auto& cam : *entry) {
        PointWithSqrtInfo& m = cam.second.meas;
        m.cam = VIO::UNINIT_2D_POINT;
        m.pix = VIO::UNINIT_2D_POINT;
        m.frameId = AR::CV::FrameId();
        m.sqrtInfo = AR::Math::Matrix22F(0.0f, 0.0f, 0.0f, 0.0f);
    }
    if (levelAtLeast(Logger::INFO))
        logger("Clear obs at " + timeText(time));
}

// Returns true when the removal leaves at most one observation: going from 2 to 1 gives true, from
// 3 to 2 false. False also means that nothing was stored at that time. The keyframe's own list is
// left alone because Keyframe::clear calls this while iterating over it.
bool MapFeature::removeObsFromMapFeatTrajectory(TimeStamp time) {
    auto it = trajectory.lowerBound(time);
    if (it == trajectory.end() || it->first != time)
        return false;
    --numTracked;
    if (levelAtLeast(Logger::INFO))
        logger("Remove obs at time " + timeText(time));
    trajectory.erase(it);
    return trajectory.size() <= 1;
}

bool MapFeature::hasObservation(const AR::CV::FrameId& frame) const {
    const ObservationsOneFrame* entry = trajectory.find(frame.timestamp);
    if (!entry)
        return false;
    auto it = entry->find(frame.camId);
    // An entry whose pixel is unset is a placeholder and does not count as an observation.
    return it != entry->end() && !isUnset(it->second.meas.pix);
}

// Unlike hasObservation, this also returns placeholders, so callers that need a real measurement
// must check for one. The pointer refers into the trajectory entry and dies with it.
const PointObsConstraint* MapFeature::getObservation(const AR::CV::FrameId& frame) const {
    const ObservationsOneFrame* entry = trajectory.find(frame.timestamp);
    if (!entry) {
        AR_REPORT("iter != trajectory.end()");
        return nullptr;
    }
    auto it = entry->find(frame.camId);
    if (!AR_CHECK(it != entry->end()))
        return nullptr;
    return &it->second;
}

void MapFeature::updateDescriptorPtr(const DescriptorPtr& newDescriptor) {
    if (!AR_CHECK(newDescriptor))
        return;
    if (descriptor) {
        const AR::CV::FrameId& a = newDescriptor->getLocation().frameId;
        const AR::CV::FrameId& b = descriptor->getLocation().frameId;
        // The replacement is expected to come from a different frame or camera. A match is logged,
        // and the descriptor is still replaced below.
        if (a.timestamp == b.timestamp && a.camId == b.camId)
            AR::Common::logError("newDescriptor->getLocation().frameId != descriptor->getLocation().frameId",
                                 __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    descriptor = newDescriptor;
}

// The descriptor must still be unassigned. Its status and feature id are set only after assign has
// linked the feature, so a descriptor without a keyframe stays unassigned.
void MapFeature::assignDescriptor(const DescriptorPtr& desc, const Cameras& calibration) {
    AR_ASSERT(desc->getAssignmentStatus() == AssignmentStatus::UNASSIGNED);
    const KeyframePtr kf = desc->getKeyframe();
    if (!AR_CHECK(kf))
        return;
    assign(*kf, desc->getLocation(), calibration);
    desc->setAssignmentStatus(AssignmentStatus::ASSIGNED);
    desc->setAssignedMapFeatureId(id);
}

// --- Keyframe ---

Keyframe::~Keyframe() {
    // clear sets the timestamp to -1, so a keyframe that was already cleared is not cleared a
    // second time here.
    if (timestamp != -1)
        clear();
}

KeyframePtr Keyframe::make(TimeStamp time, const OptimizablePose& cameraPose, const V3& velocity,
                           ImageDataPtr data, IMUConstraintPtr earlier) {
    auto& pool = keyframePool();
    Keyframe* kf = pool.initNewObject(time, cameraPose, velocity, std::move(data), std::move(earlier)).release();
    if (!AR_CHECK(kf))
        return nullptr;
    return KeyframePtr(kf, [&pool](Keyframe* k) { pool.clearAndReturnObjectToPool(k); });
}

// A timestamp of -1 is the sign that the object is free, as clear leaves it. An earlier
// constraint, if given, must end exactly at this keyframe's time.
void Keyframe::init(TimeStamp time, const OptimizablePose& cameraPose, const V3& velocity, ImageDataPtr data,
                    IMUConstraintPtr earlier) {
    if (timestamp != -1)
        AR_REPORT("time == Common::UNINIT_TIMESTAMP");
    timestamp = time;
    // The stored pose is the inverse of the argument; initNewMapPoints inverts it again to get
    // from the rig to the component.
    pose_s = cameraPose.inverse();
    velocity_s = velocity;
    imageData = std::move(data);
    earlierConstraint = std::move(earlier);
    if (earlierConstraint)
        AR_ASSERT(time == earlierConstraint->t2_camTimeStamp);
}

void Keyframe::clear() {
    int removed = 0;
    // Must run before the timestamp is reset below, since that time is the key under which each
    // feature stored its observation. The count covers features left with at most one observation;
    // expired ones are skipped.
    for (const MapFeatureWeakPtr& w : trackedMapFeatures)
        if (const MapFeaturePtr f = w.lock())
            removed += f->removeObsFromMapFeatTrajectory(timestamp) ? 1 : 0;
    if (removed > 0 && timestamp != -1 && levelAtLeast(Logger::DEBUG))
        AR::Common::logMultilineString(
            "Erase keyframe " + timeText(timestamp) + ". Map points removed: " + std::to_string(removed),
            Logger::DEBUG);
    imageData.reset();
    anchoredMapFeatures.clear();
    trackedMapFeatures.clear();
    earlierConstraint.reset();
    laterConstraint.reset();
    timestamp = -1;
    clearDescription();
}

// A missing image is logged but the null pointer is still returned, so callers have to test it.
const ImageDataPtr& Keyframe::getImageData() const {
    if (!imageData)
        AR::Common::logError("imData", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return imageData;
}

// Pass false only when the velocity is not locked, which the assertion checks.
void Keyframe::writeBack(bool velocity) {
    pose_s.writeBack();
    if (velocity)
        velocity_s.writeBack();
    else
        AR_ASSERT(!velocity_s.debugIsLocked());
}

// Reduces the image memory and returns a byte count, 0 if there are no images. Without anchored
// features no image is needed and all are dropped; otherwise the cameras that hold an anchor
// descriptor are passed on as the ones to keep.
size_t Keyframe::compress() {
    if (!imageData)
        return 0;
    if (anchoredMapFeatures.empty()) {
        const size_t bytes = imageData->numBytes();
        imageData.reset();
        return bytes;
    }
    AR::Common::SmallVector<AR::CV::CamImageId, 2> keep;
    for (const MapFeaturePtr& f : anchoredMapFeatures) {
        if (!f || !f->getDescriptorPtr())
            continue;
        const AR::CV::CamImageId& cam = f->getDescriptorPtr()->getFrameId().camId;
        if (std::find(keep.begin(), keep.end(), cam) != keep.end())
            continue;
        // The list has room for two cameras. A third distinct one is reported and ends the search,
        // so its images are not on the keep list.
        if (keep.size() == keep.capacity()) {
            AR_REPORT("current_size<MAX_SIZE");
            break;
        }
        keep.push_back(cam);
    }
    CamIdList list;
    for (const AR::CV::CamImageId& cam : keep)
        list.push_back(cam);
    return imageData->compress(list, 1);
}

int Keyframe::numSupportedMapFeat(int minObs) const {
    int count = 0;
    for (const MapFeatureWeakPtr& w : trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (!f)
            continue;
        const Trajectory& traj = f->getTrajectory();
        if (!traj.find(timestamp))
            AR::Common::logError("obs.find(time) != obs.end()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        const int n = int(traj.size());
        // Counts features with exactly minObs observations, or with fewer if the last is later
        // than this keyframe. With minObs 3, a feature seen 3 times counts, one seen twice counts
        // only if seen again after this keyframe, and one seen 4 times does not. The n > 0 test
        // protects back() on an empty trajectory.
        if (n == minObs || (n < minObs && n > 0 && traj.back().first > timestamp))
            ++count;
    }
    if (levelAtLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("Keyframe %.3fs supports %d mapped points.", double(timestamp) * 1e-9, count);
    return count;
}

int Keyframe::numEndSupportedMapFeat() const {
    int count = 0;
    for (const MapFeatureWeakPtr& w : trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (!f)
            continue;
        const Trajectory& traj = f->getTrajectory();
        // A single observation would be first and last at once, so such features are left out.
        if (traj.size() <= 1)
            continue;
        if (!traj.find(timestamp)) {
            AR::Common::logError("obs.find(time) != obs.end()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            continue;
        }
        // For observations at 10, 20 and 30, the keyframes at 10 and 30 count this feature and the
        // one at 20 does not.
        if (traj.front().first == timestamp || traj.back().first == timestamp)
            ++count;
    }
    if (levelAtLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("Keyframe %.3fs end-supports %d mapped points.", double(timestamp) * 1e-9, count);
    return count;
}

// Counts anchored features, from all keyframes of the component, whose observations lie strictly
// on both sides of this time. The feature need not be seen here: observations at 10 and 30 make a
// link for a keyframe at 20.
int Keyframe::numLinksIfDeleted(const MapComponent& component) const {
    int links = 0;
    for (const auto& entry : component.keyframes)
        for (const MapFeaturePtr& f : entry.second->anchoredMapFeatures) {
            const Trajectory& traj = f->getTrajectory();
            if (traj.size() > 1 && traj.front().first < timestamp && traj.back().first > timestamp)
                ++links;
        }
    return links;
}

bool Keyframe::hasDescriptors(const AR::CV::CamImageId& cam) const {
    auto it = extractedFeat.featuresAllFrames.find(cam);
    // A camera can be present with an empty list, since clearDescription empties the lists but
    // keeps the camera entries.
    return it != extractedFeat.featuresAllFrames.end() && !it->second.descriptors.empty();
}

bool Keyframe::hasDescriptors() const {
    for (const auto& cam : extractedFeat.featuresAllFrames)
        if (!cam.second.descriptors.empty())
            return true;
    return false;
}

// Safe to call repeatedly, as happens for the second camera of a frame: a feature with the same id
// is not added twice. Expired entries are passed over and stay in the list.
void Keyframe::addObservation(const MapFeaturePtr& feature) {
    const int64_t id = feature->getId();
    for (const MapFeatureWeakPtr& w : trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (f && f->getId() == id)
            return;
    }
    trackedMapFeatures.push_back(feature);
}

// Matches by id, and an expired entry never matches. If the feature is not listed, the check fails
// and the list stays unchanged.
void Keyframe::removeObservation(const MapFeature& feature) {
    const int64_t id = feature.getId();
    auto iter = std::find_if(trackedMapFeatures.begin(), trackedMapFeatures.end(), [id](const MapFeatureWeakPtr& w) {
        const MapFeaturePtr f = w.lock();
        return f && f->getId() == id;
    });
    if (!AR_CHECK(iter != trackedMapFeatures.end()))
        return;
    trackedMapFeatures.erase(iter);
}

void Keyframe::clearDescription() {
    for (auto& cam : keypoints) {
        cam.second.rawPoints.clear();
        cam.second.filteredPoints.clear();
        cam.second.maskedFilteredPoints.clear();
        cam.second.nrDetections.clear();
    }
    for (auto& cam : extractedFeat.featuresAllFrames)
        cam.second.descriptors.clear();
}

void Keyframe::initNewMapPoints(const Cameras& calibration, const New6DOFParams& /*params*/,
                                const NewMapPointCandidates& candidates, int maxNew, TrackerCoreDebugInfo& debugInfo,
                                TrackerCoreStatistics& stats) {
    Timer timer(stats.timingStats, "initNewMapPoints");
    if (candidates.candidates.empty())
        return;
    // Candidate positions are relative to this keyframe's rig, and one transform, computed once,
    // moves them all into the component's frame.
    const OptimizablePose rigToComponent = pose_s.get(false).inverse();
    int made = 0;
    for (const NewMapPointCandidate& newMapPointCandidate : candidates.candidates) {
        AR_ASSERT(newMapPointCandidate.descriptors.size()==1 || (bool)newMapPointCandidate.descriptors[1]);
        if (!newMapPointCandidate.descriptors.empty() && !newMapPointCandidate.descriptors[0])
            AR_REPORT("(bool)newMapPointCandidate.descriptors[0]");
        // Candidates without a usable reference are skipped and do not use up the maxNew
        // allowance.
        const DescriptorPtr reference = newMapPointCandidate.bestMapFeatDescriptor();
        if (!reference)
            continue;
        const MapFeaturePtr feature = MapFeature::make(rigToComponent * newMapPointCandidate.position, reference);
        const bool stereo = newMapPointCandidate.descriptors.size() == 2;
        for (const DescriptorPtr& d : newMapPointCandidate.descriptors) {
            if (!d)
                continue;
            // Links the feature to the keyframe the descriptor itself belongs to, taken from the
            // descriptor and not from this object.
            feature->assignDescriptor(d, calibration);
            circleFeature(debugInfo.stereoImages, *d, 5,
                          stereo ? AR::CV::Pixel24{{0, 0, 255}} : AR::CV::Pixel24{{0, 255, 255}});
        }
        // This list holds the owning pointer. The tracked lists hold weak ones, so without it the
        // new feature would be released at the end of the iteration.
        anchoredMapFeatures.push_back(feature);
        if (++made >= maxNew)
            break;
    }
}

} // namespace New6DOF
