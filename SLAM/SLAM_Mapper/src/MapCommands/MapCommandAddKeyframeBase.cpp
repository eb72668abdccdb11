/*
 * Links map points with the keyframes that see them and gathers what new points are made from, for
 * mapper commands that insert keyframes. Candidates listed per new keyframe are first merged by
 * createNewMapPointCandidateList into a table keyed by tracker id, which addNewMapPoints then
 * turns into points, so newKeyframes and candidates must be filled before the merge. An
 * observation has two sides, one on the point and one on the keyframe, tied by the id the point
 * hands out. The camera and frame lookups report a bad index and return null or -1 instead of
 * reading past the end.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Image.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

namespace SLAM {
namespace Mapper {

// The first observation of a keyframe wins: a second call with the same keyframeId changes
// nothing, so a list built through here holds at most one entry per keyframe.
void MapCommandAddKeyframeBase::NewMapPointCandidate::addObservation(uint16_t keyframeId,
                                                                     const AR::Math::Vec2F& pixel,
                                                                     const AR::Math::Vec2F& ideal) {
    if (findObservation(keyframeId))
        return;
    Observation o;
    o.keyframeId = keyframeId;
    o.pixel = pixel;
    o.ideal = ideal;
    observations.push_back(o);
}

// Gives null when the keyframe has no entry. The result points into observations, so a later
// addObservation may leave it dangling.
const MapCommandAddKeyframeBase::Observation*
MapCommandAddKeyframeBase::NewMapPointCandidate::findObservation(uint16_t keyframeId) const {
    for (const Observation& o : observations)
        if (o.keyframeId == keyframeId)
            return &o;
    return nullptr;
}

MapCommandAddKeyframeBase::MapCommandAddKeyframeBase(Config_Vesk& config, const FrameInfoVector& frameInfos,
                                                     const CameraVectorPtr& cameras)
    : mapPointFinder(config), config(config), cameras(cameras), frameInfos(frameInfos) {}

MapCommandAddKeyframeBase::~MapCommandAddKeyframeBase() = default;

void MapCommandAddKeyframeBase::convertPoints(const MapPointCandidateFromOneKeyframeVector& points,
                                              MapPointCandidateVector& candidates) {
    candidates.resize(points.size());
    for (uint32_t i = 0; i < points.size(); ++i) {
        const MapPointCandidateFromOneKeyframe& p = points[i];
        MapPointCandidate& c = candidates[i];
        c.pixel = p.pixel;
        c.ideal = p.ideal;
        c.position = p.position;
        c.normal = p.normal;
        c.inverseDepth = p.inverseDepth;
        c.refPixel = AR::Math::Vec2F(-1.f, -1.f);
        c.refIdeal = AR::Math::Vec2F(-1.f, -1.f);
        c.refInverseDepth = 1.f;
        // The invalid id is what counts: createNewMapPointCandidateList and addMapPoints test it
        // before they touch the filler values in refPixel, refIdeal and refInverseDepth.
        c.refKeyframeId = KeyframeId::INVALID_UNIQUEID;
        c.hasPosition = 1;
    }
}

// Candidates that share a VIOid become one entry that collects their observations. With id 7 seen
// in new keyframes 20 and 21, both naming reference 15, the entry ends with observations for 20,
// 15 and 21, as the second 15 is dropped. Once mpc holds id 7, later candidates no longer replace
// it.
void MapCommandAddKeyframeBase::createNewMapPointCandidateList() {
    newMapPointCandidates.clear();
    if (newKeyframes.empty())
        return;
    for (uint32_t i = 0; i < newKeyframes.size(); ++i) {
        // candidates runs parallel to newKeyframes, one list per slot; a slot without a keyframe
        // or a list is skipped.
        if (i >= candidates.size() || !newKeyframes[i])
            continue;
        const uint16_t keyframeId = newKeyframes[i]->getId().getUniqueId().get();
        for (const MapPointCandidate& c : candidates[i]) {
            auto found = newMapPointCandidates.find(c.VIOid);
            if (found == newMapPointCandidates.end())
                found = newMapPointCandidates.insert(std::make_pair(c.VIOid, NewMapPointCandidate())).first;
            NewMapPointCandidate& entry = found->second;
            // An entry still without a tracker id takes every candidate anew.
            if (entry.mpc.VIOid == -1) {
                entry.observations.clear();
                entry.mpc = c;
            }
            entry.addObservation(keyframeId, c.pixel, c.ideal);
            if (c.refKeyframeId != KeyframeId::INVALID_UNIQUEID)
                entry.addObservation(c.refKeyframeId.get(), c.refPixel, c.refIdeal);
        }
    }
}

// Writes the point's side first because the keyframe's record needs the id it returns. When that
// id is not valid the keyframe is left untouched, so no record refers to an observation that was
// refused.
bool MapCommandAddKeyframeBase::addObservationPair(SourceMapPoint& point, SourceKeyframe& keyframe,
                                                   const AR::Math::Vec2F& pixel, const AR::Math::Vec2F& ideal,
                                                   float inverseDepth) {
    const ObservationId observation = point.addObservation(&keyframe, pixel, ideal, inverseDepth);
    if (!observation.isUniqueIdValid())
        return false;
    SourceKeyframe::Observation record;
    record.mapPointId = point.getId();
    record.observationId = observation;
    record.inlier = true;
    keyframe.addObservation(record);
    return true;
}

// Samples the depth image at a pixel given in level 0 coordinates of the grey image; a result of 0
// means no depth. With grey 640x480 and depth 320x240, pixel (101, 51) scales to (50.5, 25.5) and
// reads column 50, row 25, without interpolation.
float MapCommandAddKeyframeBase::inverseDepthAt(const SourceKeyframe& keyframe, const AR::Math::Vec2F& pixel) {
    const SourceKeyframe::ImageConstPtr depth = keyframe.getDepthImage(); // held for the read
    if (!depth || !keyframe.getCameraImage() || keyframe.isCamerImageEmpty())
        return 0.f;
    const AR::Common::PIXEL_FORMAT format = depth->getFormat();
    if (format != AR::Common::DEPTH_USHORT && format != AR::Common::DEPTH_FLOAT)
        return 0.f;
    const AR::CV::Image8& grey = keyframe.getCameraImage()->level(0);
    const float sx = float(depth->getWidth()) / float(grey.width());
    const float sy = float(depth->getHeight()) / float(grey.height());
    const float fx = pixel[0] * sx, fy = pixel[1] * sy;
    // Pixels on the far border of a grey image that the depth image does not
    // cover in proportion, and positions that are not numbers, read nothing.
    if (!(fx >= 0.f) || !(fy >= 0.f) || !(fx < float(depth->getWidth())) || !(fy < float(depth->getHeight())))
        return 0.f;
    // The bounds test has to precede this truncation, since int(-0.5f) is 0 and would pass as a
    // valid index. The stride counts bytes, so the row is found before the cast to the sample
    // type.
    const unsigned char* row = depth->getData() + size_t(int(fy)) * depth->getStride();
    if (format == AR::Common::DEPTH_USHORT) {
        const uint16_t d = reinterpret_cast<const uint16_t*>(row)[int(fx)];
        // Both formats end in the same unit: a stored 2000 gives 1000 / 2000 = 0.5, just as a
        // float sample of 2.0 does.
        return d != 0 ? 1000.f / float(d) : 0.f;
    }
    const float d = reinterpret_cast<const float*>(row)[int(fx)];
    return d > 0.f ? 1.f / d : 0.f; // missing, negative and not-a-number samples alike
}

const AR::CV::FullCamera<float>* MapCommandAddKeyframeBase::rigCamera(int cameraIndex) const {
    // The negative test must come before the cast, which would turn -1 into a huge unsigned index.
    if (!cameras || cameraIndex < 0 || uint32_t(cameraIndex) >= cameras->size()) {
        AR_REPORT("index<current_size");
        return nullptr;
    }
    return &(*cameras)[uint32_t(cameraIndex)];
}

// worldPoint matters only with rolling shutter correction, which needs the point's depth in the
// keyframe; otherwise the pixel and the intrinsics alone give ideal. Callers must check the result
// before they use ideal.
bool MapCommandAddKeyframeBase::pixelToIdeal(int cameraIndex, const SourceKeyframe& keyframe,
                                             const AR::Math::Vec3F& worldPoint, const AR::Math::Vec2F& pixel,
                                             AR::Math::Vec2F& ideal) const {
    const AR::CV::FullCamera<float>* camera = rigCamera(cameraIndex);
    if (!camera)
        return false;
    const AR::CV::RollingShutterCorrector<float>& rs = camera->getRSCorrector();
    if (rs.rsCorrectionEnable) {
        const float depth = (keyframe.getPose() * worldPoint)[2];
        AR::Math::Vec3F pointGS;
        AR::Math::Vec2F pixelGS;
        // pointGS and pixelGS are outputs that the call demands but nothing here reads; only ideal
        // leaves the function.
        return rs.correct(pointGS, pixelGS, ideal, pixel, depth, camera->getIntrinsics(), keyframe.velocity);
    }
    return camera->getIntrinsics().tryPixel2ideal(pixel, ideal);
}

int32_t MapCommandAddKeyframeBase::frameNumber(int cameraIndex) const {
    if (cameraIndex < 0 || uint32_t(cameraIndex) >= frameInfos.size()) {
        AR_REPORT("index<current_size");
        return -1;
    }
    return frameInfos[uint32_t(cameraIndex)].frameNumber;
}

void MapCommandAddKeyframeBase::logMapStatus(const SourceMap* map) {
    if (!map)
        return;
    const SourceMapPointSet::Stats& points = map->getMapPointSet().getStats();
    const SourceKeyframeSet::Stats& keyframes = map->getKeyframeSet().getStats();
    // The casts make each counter match its %d, since variadic arguments are not converted to the
    // type the format names.
    AR_LOG_INFO("MapCommandAddKeyframe [%3f] MAPPOINTS current: %d ever-added: %d ever-removed: %d | KEYFRAMES current: "
                "%d ever-added: %d ever-removed: %d",
                AR::Common::Time::getTime() - AR::Common::Time::getStartupTime(), int(map->getNumMapPoints()),
                int(points.numEverAdded), int(points.numEverRemoved), int(map->getNumKeyframes()),
                int(keyframes.numEverAdded), int(keyframes.numEverRemoved));
}

} // namespace Mapper
} // namespace SLAM
