#include "New6DOF/Keyframe.h"
#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"

#include "New6DOF/DebugDraw.h"
#include "New6DOF/SharedPool.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <atomic>

namespace New6DOF {

TimeStamp Trajectory::getLatestTime() const {
    if (!AR_CHECK(!this->empty()))
        return -1;
    return back().first;
}

ObservationsOneFrame* Trajectory::find(TimeStamp t) const {
    auto it = std::lower_bound(begin(), end(), t, [](const value_type& e, TimeStamp v) { return e.first < v; });
    return it != end() && it->first == t ? it->second.get() : nullptr;
}

ObservationsOneFrame& Trajectory::at(TimeStamp t) {
    auto it = std::lower_bound(begin(), end(), t, [](const value_type& e, TimeStamp v) { return e.first < v; });
    if (it == end() || it->first != t)
        it = insert(it, value_type(t, std::make_shared<ObservationsOneFrame>()));
    return *it->second;
}

MapFeature::MapFeature(int64_t featureId, const V3& position, DescriptorPtr referenceDescriptor)
    : location(position), id(featureId), descriptor(std::move(referenceDescriptor)) {}

MapFeaturePtr MapFeature::make(const V3& position, DescriptorPtr referenceDescriptor) {
    static std::atomic<int64_t> lastId{0};
    return makePooledShared<MapFeature>(lastId.fetch_add(1) + 1, position, std::move(referenceDescriptor));
}

void MapFeature::assign(const Keyframe& keyframe, const PointWithSqrtInfo& meas, const Cameras& calibration) {
    trajectory.at(keyframe.timestamp)[meas.frameId.camId] = PointObsConstraint(meas, &calibration[meas.frameId.camId]);
    ++trackLength;
    visibleSinceLastAssignment = 0;
}

void MapFeature::assignDescriptor(const DescriptorPtr& desc, const Cameras& calibration) {
    AR_ASSERT(desc->getAssignmentStatus() == AssignmentStatus::UNASSIGNED);
    const KeyframePtr kf = desc->getKeyframe();
    if (!kf)
        return;
    assign(*kf, desc->getLocation(), calibration);
    desc->setAssignmentStatus(AssignmentStatus::ASSIGNED);
}

void MapFeature::removeOutlierAssignment(Keyframe& keyframe) {
    auto it = std::find_if(trajectory.begin(), trajectory.end(),
                           [&](const Trajectory::value_type& e) { return e.first == keyframe.timestamp; });
    if (it == trajectory.end())
        return;
    logger("Remove untracked assignment at " + std::to_string(double(keyframe.timestamp) / 1e9));
    trajectory.erase(it);
    ++outlierCount;
    const auto listed = std::find_if(keyframe.trackedMapFeatures.begin(), keyframe.trackedMapFeatures.end(),
                                     [&](const MapFeatureWeakPtr& w) {
                                         const MapFeaturePtr f = w.lock();
                                         return f && f->getId() == id;
                                     });
    if (listed != keyframe.trackedMapFeatures.end())
        keyframe.trackedMapFeatures.erase(listed);
}

void MapFeature::clearOutlierAssignment(TimeStamp t) {
    ObservationsOneFrame* obs = trajectory.find(t);
    if (!obs)
        return;
    for (auto& entry : *obs) {
        entry.second.meas.cam = VIO::UNINIT_2D_POINT;
        entry.second.meas.pix = VIO::UNINIT_2D_POINT;
        entry.second.meas.sqrtInfo = AR::Math::Matrix22F(0.0f, 0.0f, 0.0f, 0.0f);
        entry.second.meas.frameId.camId = AR::CV::CamImageId();
    }
    logger("Clear obs at " + std::to_string(double(t) / 1e9));
}

void MapFeature::writeBack() {
    logger("writeback");
    location.writeBack();
}

void MapFeature::logger(const std::string& message) const {
    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("Map feat %lld, # obs %zu. %s", static_cast<long long>(id), trajectory.size(), message.c_str());
}

const std::shared_ptr<ImageData>& Keyframe::getImageData() const {
    AR_ASSERT(imData);
    return imData;
}

bool Keyframe::hasDescriptors(const AR::CV::CamImageId& cam) const {
    auto it = extractedFeat.featuresAllFrames.find(cam);
    return it != extractedFeat.featuresAllFrames.end() && !it->second.descriptors.empty();
}

size_t Keyframe::compress() {
    if (!imData)
        return 0;
    CamIdList keep;
    for (const MapFeaturePtr& f : features) {
        if (!f || !f->getDescriptor())
            continue;
        const AR::CV::CamImageId& cam = f->getDescriptor()->getFrameId().camId;
        if (std::find(keep.begin(), keep.end(), cam) == keep.end() && keep.size() < keep.capacity())
            keep.push_back(cam);
    }
    if (keep.empty()) {
        const size_t bytes = imData->numBytes();
        imData.reset();
        return bytes;
    }
    return imData->compress(keep, 1);
}

void Keyframe::initNewMapPoints(const Cameras& calibration, const New6DOFParams& /*params*/,
                                const NewMapPointCandidates& candidates, int maxNew, TrackerCoreDebugInfo& debugInfo,
                                TrackerCoreStatistics& stats) {
    Timer timer(stats, "initNewMapPoints");
    const OptimizablePose rigToComponent = pose.inverse();
    int made = 0;
    for (const NewMapPointCandidate& newMapPointCandidate : candidates.candidates) {
        if (made >= maxNew)
            break;
        AR_ASSERT(newMapPointCandidate.descriptors.size()==1 || (bool)newMapPointCandidate.descriptors[1]);
        const DescriptorPtr reference = newMapPointCandidate.bestMapFeatDescriptor();
        if (!reference)
            continue;
        const MapFeaturePtr feature = MapFeature::make(rigToComponent * newMapPointCandidate.position, reference);
        const bool stereo = newMapPointCandidate.descriptors.size() == 2;
        for (const DescriptorPtr& d : newMapPointCandidate.descriptors) {
            if (!d)
                continue;
            feature->assignDescriptor(d, calibration);
            circleFeature(debugInfo.debugImages, *d, 5,
                          stereo ? AR::CV::Pixel24{{0, 0, 255}} : AR::CV::Pixel24{{0, 255, 255}});
        }
        features.push_back(feature);
        ++made;
    }
}

void Keyframe::addObservation(const MapFeaturePtr& feature) {
    for (const MapFeatureWeakPtr& w : trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (f && f->getId() == feature->getId())
            return;
    }
    trackedMapFeatures.push_back(feature);
}

void Keyframe::removeObservation(const MapFeature& feature) {
    auto iter = std::find_if(trackedMapFeatures.begin(), trackedMapFeatures.end(), [&](const MapFeatureWeakPtr& w) {
        const MapFeaturePtr f = w.lock();
        return f && f->getId() == feature.getId();
    });
    if (!AR_CHECK(iter != trackedMapFeatures.end()))
        return;
    trackedMapFeatures.erase(iter);
}

void Keyframe::writeBack(bool withVelocity) {
    pose.writeBack();
    if (withVelocity)
        velocity_s.writeBack();
    else
        AR_ASSERT(!velocity_s.debugIsLocked());
}

KeyframePtr MapComponent::getLatestKeyframe() const {
    if (!AR_CHECK(!keyframes.empty()))
        return nullptr;
    return keyframes.rbegin()->second;
}

std::vector<KeyframePtr> MapComponent::activeKeyframes() const {
    std::vector<KeyframePtr> out;
    const size_t n = std::min(activeWindowSize, keyframes.size());
    auto it = keyframes.end();
    std::advance(it, -long(n));
    for (; it != keyframes.end(); ++it)
        out.push_back(it->second);
    return out;
}

void MapComponent::assertActiveWindowValid() const { AR_ASSERT(activeWindowSize <= keyframes.size()); }

size_t MapComponent::numMapPoints() const {
    size_t n = 0;
    for (const auto& kf : keyframes)
        n += kf.second->features.size();
    return n;
}

std::vector<KeyframePtr> MapComponent::inactiveKeyframes() const {
    std::vector<KeyframePtr> out;
    AR_ASSERT(activeWindowSize <= keyframes.size());
    const size_t n = keyframes.size() > activeWindowSize ? keyframes.size() - activeWindowSize : 0;
    for (auto it = keyframes.begin(); out.size() < n; ++it)
        out.push_back(it->second);
    return out;
}

TimeStamp MapComponent::maxInactiveTime(TimeStamp fallback) const {
    const std::vector<KeyframePtr> inactive = inactiveKeyframes();
    return inactive.empty() ? fallback : inactive.back()->timestamp;
}

KeyframePtr MapComponent::getKeyframe(TimeStamp t) const {
    auto iter = keyframes.find(t);
    if (!AR_CHECK(iter != keyframes.end()))
        return nullptr;
    return iter->second;
}

} // namespace New6DOF
