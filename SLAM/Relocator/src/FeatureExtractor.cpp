/*
 * Turns image positions into oriented 36-byte descriptors, for camera frames and for the map's
 * database. Images go down one path: blur, round the scaled position, cut a 25 x 25 region, and
 * let describeRegion() orient, rotate and describe it. Camera keypoints are spread over worker
 * jobs that fill fixed slots, then gathered in order; database features are described on the
 * calling thread and recorded per point and pass. Blurred images, slots and rotation tables are
 * kept between calls, so one extractor must not serve two calls at once. SourcePointStorage keeps
 * point positions and counts features per point.
 */
#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Image/Blur.h"
#include "AR/Common/Logger.h"

#include "rapvis_cv.h"
#include "rapvis_desc.h"
#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Relocator {

using AR::CV::OrientedFeatureExtractor;

namespace {

constexpr unsigned JOBS = 4;
constexpr int BORDER = 12;
// Messages are cut from a per-patch blur, which needs one more pixel.
constexpr int MESSAGE_BORDER = 13;
// More messages than one per this many pixels: smoothing the whole pass image is cheaper.
constexpr int DENSE_PIXELS_PER_MESSAGE = 3125;

} // namespace

const SourcePointStorage::PointData* SourcePointStorage::record(uint32_t id) const {
    const auto it = mPoints.find(id);
    return it == mPoints.end() ? nullptr : &it->second;
}

// Sums in double and averages only records that have a position and are still inliers; when there
// are none it returns false and leaves centroid as it was.
bool SourcePointStorage::inlierCentroid(AR::Math::Vector<float, 3>& centroid) const {
    double sum[3] = {0.0, 0.0, 0.0};
    uint32_t n = 0;
    for (const auto& entry : mPoints) {
        const PointData& p = entry.second;
        if ((p.flags & (POSITION_KNOWN | INLIER)) != (POSITION_KNOWN | INLIER))
            continue;
        for (int i = 0; i < 3; ++i)
            sum[i] += double(p.position[i]);
        ++n;
    }
    if (n == 0)
        return false;
    centroid = AR::Math::Vector<float, 3>(float(sum[0] / n), float(sum[1] / n), float(sum[2] / n));
    return true;
}

// Called again for a known point it replaces the position but leaves the inlier flag, so an
// outlier stays one. mMaxId only grows here and falls back to 0 in clear().
bool SourcePointStorage::setPos(uint32_t id, const AR::Math::Vector<float, 3>& position) {
    // A new record starts as an inlier without position.
    PointData& p = mPoints[id];
    p.position = position;
    p.flags |= POSITION_KNOWN;
    if (id > mMaxId)
        mMaxId = id;
    return true;
}

void SourcePointStorage::setOutlier(uint32_t id) {
    auto it = mPoints.find(id);
    if (it != mPoints.end())
        it->second.flags &= ~uint32_t(INLIER);
}

void SourcePointStorage::addFeature(uint32_t id) { ++mPoints[id].features; }

// A record goes only when its last feature has gone and forget() has marked it; a point still in
// the map keeps its record at count 0. The zero test keeps the count from going below zero.
void SourcePointStorage::removeFeature(uint32_t id) {
    auto it = mPoints.find(id);
    if (it == mPoints.end() || it->second.features == 0)
        return;
    if (--it->second.features == 0 && (it->second.flags & LEFT_MAP))
        mPoints.erase(it);
}

// Erases a point without features at once; otherwise marks it and leaves the erasing to
// removeFeature(). With 2 features left, the second removal erases the record.
void SourcePointStorage::forget(uint32_t id) {
    auto it = mPoints.find(id);
    if (it == mPoints.end())
        return;
    if (it->second.features == 0)
        mPoints.erase(it);
    else
        it->second.flags |= LEFT_MAP;
}

void SourcePointStorage::clear() {
    AR::Common::FlatMap<uint32_t, PointData> none;
    mPoints.swap(none);
    mMaxId = 0;
}

// One level's work, shared by all its jobs and living on describeLevel()'s stack. The pointers are
// borrowed, and the jobs write only through slots and valid.
struct FeatureExtractor::LevelJob {
    const AR::CV::Image8* smoothed;
    const OrientedFeatureExtractor::RotationLUT* lut;
    const FeatureExtractor::CameraPtr* camera;
    const KeypointCoordVector* keypoints;
    const std::vector<uint32_t>* order; // positions in keypoints to describe
    float scale;
    uint32_t level;
    bool oriented;
    // Parallel to order, not to keypoints: slots[k] and valid[k] belong to keypoint order[k].
    FeatureCam* slots;
    uint8_t* valid;
    std::atomic<uint32_t> next{0};
    tolvak_worker_pool_synctoken_t token;
};

FeatureExtractor::FeatureExtractor() {
    mImagePool.reserve(16);
    getRotationLut(ROTATION_KEY);
}

// The reference stays good while the pool grows, since the vector holds pointers. A later request
// for the same size returns the same image, so its content lasts only until then.
AR::CV::Image8& FeatureExtractor::getImageFromPool(const AR::Math::Vec2I& size) {
    for (const auto& image : mImagePool)
        if (image->size() == size)
            return *image;
    mImagePool.push_back(std::make_unique<AR::CV::Image8>());
    mImagePool.back()->allocPixels(size);
    return *mImagePool.back();
}

const OrientedFeatureExtractor::RotationLUT& FeatureExtractor::getRotationLut(int key) {
    std::unique_ptr<OrientedFeatureExtractor::RotationLUT>& lut = mRotationLuts[key];
    if (!lut)
        lut = std::make_unique<OrientedFeatureExtractor::RotationLUT>();
    if (!lut->isInit())
        lut->setup(key);
    return *lut;
}

// Solves the distortion by fixed-point iteration: each step takes the tangential shift at the
// present estimate off the distorted point and divides by the radial factor there. With a
// distorted 0.5, no shift and a factor of 1.25 the next estimate is 0.4. normalised is written
// only on success.
bool FeatureExtractor::undistort(const AR::CV::Camera<float>& camera, const AR::Math::Vec2F& pixel,
                                 AR::Math::Vec2F& normalised) {
    const AR::Math::Vec2F d = camera.pixelToDistorted(pixel);
    const AR::Math::Vec2F tangential = camera.getTangentialDistortionCoeffs();
    const bool withTangential = tangential[0] != 0.0f || tangential[1] != 0.0f;
    const auto& model = camera.getCamModel();
    AR::Math::Vec2F x = d;
    for (int step = 0; step < 10; ++step) {
        float k;
        if (!camera.getDistortionTable().evaluate(x[0] * x[0] + x[1] * x[1], k) || !(k != 0.0f))
            return false;
        float vx = d[0], vy = d[1];
        if (withTangential) {
            const std::array<float, 2> t = model.tangentialDistortionCorrection(std::array<float, 2>{x[0], x[1]});
            vx -= t[0];
            vy -= t[1];
        }
        const AR::Math::Vec2F next(vx / k, vy / k);
        const float dx = next[0] - x[0], dy = next[1] - x[1];
        x = next;
        if (dx * dx + dy * dy < 1e-10f) {
            normalised = x;
            return true;
        }
    }
    return false;
}

// On false the outputs may be partly written, so callers reuse or drop the slot. Without oriented
// the angle stays 0 and the patch is taken upright.
bool FeatureExtractor::describeRegion(const OrientedFeatureExtractor::Region& region,
                                      const OrientedFeatureExtractor::RotationLUT& lut, bool oriented,
                                      int8_t descriptor[36], float& invNorm, int16_t& orientation) {
    int angle = 0;
    if (oriented && !OrientedFeatureExtractor::findOrientation(region, angle, ORIENTATION_THRESHOLD))
        return false;
    OrientedFeatureExtractor::Patch patch;
    lut.copyRotated(region, patch, -angle);
    uint32_t nSquLen = 0;
    const int32_t errorCode = rvsDescriptor17x17u8To36s8(patch.pixels(), descriptor, &nSquLen);
    if (!AR_CHECK(errorCode == 0))
        return false;
    // A descriptor without length has no direction to compare: no feature.
    if (!AR_CHECK(nSquLen>=1))
        return false;
    // nSquLen is at least 1 here, so the root cannot be zero; a value of 400 gives 0.05.
    invNorm = 1.0f / std::sqrt(float(nSquLen));
    orientation = int16_t(angle);
    return true;
}

// Runs on several threads at once, each call with its own out. The keypoint is in level 0 pixels
// and scale takes it to this level, so 101 at scale 0.5 gives 51 after rounding.
bool FeatureExtractor::describeKeypoint(const LevelJob& job, uint32_t index, FeatureCam& out) {
    const AR::CV::Image8& image = *job.smoothed;
    const AR::Math::Vec2F& kp = (*job.keypoints)[index];
    // Callers may give any keypoint: the border test runs before the int
    // conversion (for fx >= 0, trunc(fx) > 12 is fx >= 13, trunc(fx) < n is fx < n).
    const float fx = kp[0] * job.scale + 0.5f, fy = kp[1] * job.scale + 0.5f;
    // Written as a negated conjunction so that NaN coordinates fail too. At width 640 the last
    // accepted x is 627, whose region ends at column 639.
    if (!(fx >= float(BORDER + 1) && fy >= float(BORDER + 1) && fx < float(image.width() - BORDER) &&
          fy < float(image.height() - BORDER)))
        return false;
    const int x = int(fx), y = int(fy);
    // The 25 x 25 region around the position lies inside the image (12 < x < w - 12).
    OrientedFeatureExtractor::Region region;
    region.extractFromImage(image, x, y, 0);
    float camX = 0.0f, camY = 0.0f;
    if (*job.camera) {
        AR::Math::Vec2F ideal;
        if (!undistort(**job.camera, kp, ideal))
            return false;
        camX = ideal[0];
        camY = ideal[1];
    }
    if (!describeRegion(region, *job.lut, job.oriented, out.descriptor, out.invNorm, out.orientation))
        return false;
    out.x = kp[0];
    out.y = kp[1];
    out.camX = camX;
    out.camY = camY;
    out.index = index;
    out.level = job.level;
    out.scale = job.scale;
    return true;
}

void FeatureExtractor::runJob(void* argument) {
    LevelJob& job = *static_cast<LevelJob*>(argument);
    const uint32_t n = uint32_t(job.order->size());
    for (;;) {
        // Each fetch hands out a different k, so no two jobs write the same slot, and a quick job
        // simply takes more of them.
        const uint32_t k = job.next.fetch_add(1);
        if (k >= n)
            break;
        job.valid[k] = describeKeypoint(job, (*job.order)[k], job.slots[k]) ? 1 : 0;
    }
    // Has to be the last touch of job: once all jobs have reported, the waiting thread may return
    // and the job's memory is gone.
    tolvak_worker_pool_synctoken_jobdone(&job.token);
}

bool FeatureExtractor::getFeaturesCam(const AR::CV::Image8& image, const CameraPtr& camera,
                                      const KeypointCoordVector& keypoints, float scale, uint32_t level,
                                      bool oriented, FeatureCamVector& features) {
    std::vector<uint32_t> order(keypoints.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    describeLevel(image, camera, keypoints, order, scale, level, oriented, features);
    return true;
}

// Blurs once, describes in parallel and appends the successes in the sequence given by order,
// whichever thread made them. An image without pixels or an empty order adds nothing.
void FeatureExtractor::describeLevel(const AR::CV::Image8& image, const CameraPtr& camera,
                                     const KeypointCoordVector& keypoints, const std::vector<uint32_t>& order,
                                     float scale, uint32_t level, bool oriented, FeatureCamVector& features) {
    if (!image.pixels() || image.width() < 1 || image.height() < 1 || order.empty())
        return;
    AR::CV::Image8& smoothed = getImageFromPool(image.size());
    rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                              uint32_t(image.stride()), smoothed.pixels(), uint32_t(smoothed.stride()), 0);
    // Sized before the job takes the data pointers; a resize after that could move the storage
    // under the jobs.
    mSlots.resize(order.size());
    mValid.assign(order.size(), 0);
    LevelJob job;
    job.smoothed = &smoothed;
    job.lut = &getRotationLut(ROTATION_KEY);
    job.camera = &camera;
    job.keypoints = &keypoints;
    job.order = &order;
    job.scale = scale;
    job.level = level;
    job.oriented = oriented;
    job.slots = mSlots.data();
    job.valid = mValid.data();
    // The wait below needs JOBS completions, and runJob() reports one each time, also when it runs
    // on this thread after a refusal.
    tolvak_worker_pool_synctoken_init(&job.token, JOBS);
    for (unsigned j = 0; j < JOBS; ++j)
        if (tolvak_worker_pool_submit(tolvak_worker_pool_job_t{&FeatureExtractor::runJob, &job}) != 0)
            runJob(&job); // the pool refused: this thread does that job's share
    tolvak_worker_pool_synctoken_wait(&job.token);
    for (size_t k = 0; k < order.size(); ++k)
        if (mValid[k])
            features.push_back(mSlots[k]);
}

// Detects once on the pyramid and describes the same keypoints at each level used, coarse levels
// first, so one keypoint can give up to three features. A pyramid of fewer than two levels is
// refused.
bool FeatureExtractor::getFeaturesCam(const ImagePyramid& pyramid, const CameraPtr& camera,
                                      AR::CV::FASTHarris& detector, bool extractLevel2, bool oriented,
                                      FeatureCamVector& features) {
    if (pyramid.numLevels() < 2)
        return false;
    AR::CV::FASTHarris::STATS stats{};
    detector.detect(pyramid, stats, false);
    KeypointCoordVector keypoints = detector.getKeypoints();
    // Sorts by row, then column, so the output order depends on the positions and not on the
    // detector's order.
    std::sort(keypoints.begin(), keypoints.end(), [](const AR::Math::Vec2F& a, const AR::Math::Vec2F& b) {
        return a[1] < b[1] || (a[1] == b[1] && a[0] < b[0]);
    });
    if (extractLevel2 && pyramid.numLevels() >= 3)
        getFeaturesCam(pyramid.level(2), camera, keypoints, 0.25f, 2, oriented, features);
    getFeaturesCam(pyramid.level(1), camera, keypoints, 0.5f, 1, oriented, features);
    getFeaturesCam(pyramid.level(0), camera, keypoints, 1.0f, 0, oriented, features);
    return true;
}

// Describes each keypoint at its own level only, level 1 before level 0; keypoints of other levels
// are left out. Levels {0, 1, 1} give the orders {1, 2} and then {0}, and a feature's index still
// counts in the full list.
bool FeatureExtractor::getFeaturesCamFromKeypoints(const ImagePyramid& pyramid, const CameraPtr& camera,
                                                   const KeypointCoordVector& keypoints,
                                                   const std::vector<int>& levels, FeatureCamVector& features) {
    AR_ASSERT(keypoints.size() == levels.size());
    const size_t n = std::min<size_t>(keypoints.size(), levels.size());
    for (const int level : {1, 0}) {
        if (pyramid.numLevels() <= level)
            continue;
        std::vector<uint32_t> order;
        for (size_t i = 0; i < n; ++i)
            if (levels[i] == level)
                order.push_back(uint32_t(i));
        describeLevel(pyramid.level(level), camera, keypoints, order, level == 1 ? 0.5f : 1.0f, uint32_t(level),
                      true, features);
    }
    return true;
}

// The patch is taken as it comes, without a blur here. level goes into mapPointId, so that field
// names no map point on such a feature.
bool FeatureExtractor::getDescriptor(const Patch25& patch, uint32_t level, const uint16_t position[2], float scale,
                                     FeatureDB& feature) {
    const OrientedFeatureExtractor::RotationLUT& lut = getRotationLut(ROTATION_KEY);
    if (!describeRegion(patch, lut, true, feature.descriptor, feature.invNorm, feature.orientation))
        return false;
    feature.x = position[0];
    feature.y = position[1];
    feature.mapPointId = level;
    feature.scale = scale;
    feature.valid = true;
    return true;
}

namespace {

// Leaves the identifier, leaf index and inlier flag alone; FeatureSet::fileNewFeatures() sets
// those.
void placeFeature(FeatureDB& feature, uint32_t mapPointId, uint16_t x, uint16_t y, float scale) {
    feature.x = x;
    feature.y = y;
    feature.mapPointId = mapPointId;
    feature.scale = scale;
    feature.valid = true;
}

} // namespace

// index counts within the whole feature list, not within the pass. A second feature of the same
// point in the same pass takes over the entry.
void FeatureExtractor::recordFeature(FeatureDB& feature, uint32_t mapPointId, uint16_t x, uint16_t y, float scale,
                                     int pass, uint32_t index, MapPtIdIndicesMap& indices) {
    placeFeature(feature, mapPointId, x, y, scale);
    // operator[] makes the entry with all four passes empty.
    indices[mapPointId][pass] = index;
}

// Only notes what the map entry would be, so it can be entered later, once the keyframe's first
// free index is known. The records have to be entered in this order to give the same map.
void FeatureExtractor::recordFeature(FeatureDB& feature, uint32_t mapPointId, uint16_t x, uint16_t y, float scale,
                                     int pass, uint32_t index, IndexRecordVector& indices) {
    placeFeature(feature, mapPointId, x, y, scale);
    indices.push_back(IndexRecord{mapPointId, index, pass});
}

// Describes the map's own observations, kept only when the point is valid and the observation an
// inlier. Slots are filled from base on and n moves only on success, so the new features have no
// gaps and the earlier ones are untouched.
bool FeatureExtractor::getFeaturesDB(const AR::CV::Image8& image, const ObservationVector& observations,
                                     const MapPointSet& points, const SLAM::KeyframeId& keyframeId, float scale,
                                     int pass, MapPtIdIndicesMap& indices, FeatureDBVector& features,
                                     SourcePointStorage& storage) {
    if (!AR_CHECK(pass >= 0 && pass < 4))
        return true;
    const OrientedFeatureExtractor::RotationLUT& lut = getRotationLut(ROTATION_KEY);
    const uint32_t base = features.size();
    if (observations.empty() || !image.pixels())
        return true;
    AR::CV::Image8& smoothed = getImageFromPool(image.size());
    rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                              uint32_t(image.stride()), smoothed.pixels(), uint32_t(smoothed.stride()), 0);
    features.resize(base + observations.size());
    if (features.size() != base + observations.size())
        return true; // the vector reported the failed growth
    uint32_t n = base;
    const int w = image.width(), h = image.height();
    for (const SLAM::SourceKeyframe::Observation& observation : observations) {
        // The lookup refreshes the observation's slot hint in place.
        const SLAM::SourceMapPoint* point = points[observation.mapPointId].get();
        if (!point || !point->getIsValid())
            continue;
        const SLAM::SourceMapPoint::Observation* record = point->getObservation(observation.observationId);
        if (!record)
            record = point->getObservationForKeyframe(keyframeId);
        if (!record || record->inlier == 0)
            continue;
        const float lx = record->location[0], ly = record->location[1];
        // Tested before the conversion: a map file may hold positions no int
        // can take. For fx >= 0, trunc(fx) > 12 is fx >= 13 and trunc(fx) < n is fx < n.
        const float fx = lx * scale + 0.5f, fy = ly * scale + 0.5f;
        if (!(fx >= float(BORDER + 1) && fx < float(w - BORDER) && fy >= float(BORDER + 1) && fy < float(h - BORDER)))
            continue;
        const int x = int(fx), y = int(fy);
        OrientedFeatureExtractor::Region region;
        region.extractFromImage(smoothed, x, y, 0);
        FeatureDB& feature = features[n];
        // n stays, so the next observation overwrites this slot or the final resize cuts it off.
        if (!describeRegion(region, lut, true, feature.descriptor, feature.invNorm, feature.orientation))
            continue;
        const uint32_t id = point->getId().getUniqueId().get();
        // The stored position is in level 0 pixels, so 100.6 is kept as 101 whatever the pass;
        // scale says where it was described.
        recordFeature(feature, id, uint16_t(lx + 0.5f), uint16_t(ly + 0.5f), scale, pass, n, indices);
        storage.setPos(id, point->getPosition());
        ++n;
    }
    features.resize(n);
    return true;
}

bool FeatureExtractor::getFeaturesDB(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale, int pass,
                                     MapPtIdIndicesMap& indices, FeatureDBVector& features) {
    return describeMessages(image, messages, scale, pass, indices, features);
}

bool FeatureExtractor::getFeaturesDB(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale, int pass,
                                     IndexRecordVector& indices, FeatureDBVector& features) {
    return describeMessages(image, messages, scale, pass, indices, features);
}

// Both message overloads end here and differ only in the recordFeature() overload that INDICES
// picks. Point positions are not stored on this path.
template <class INDICES>
bool FeatureExtractor::describeMessages(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale,
                                        int pass, INDICES& indices, FeatureDBVector& features) {
    if (!AR_CHECK(pass >= 0 && pass < 4))
        return true;
    const OrientedFeatureExtractor::RotationLUT& lut = getRotationLut(ROTATION_KEY);
    const uint32_t base = features.size();
    if (messages.empty() || !image.pixels())
        return true;
    const int w = image.width(), h = image.height();
    // At 640 x 480 the quotient is 98, so 99 messages blur the whole image and 98 are blurred
    // patch by patch.
    const bool dense = int64_t(messages.size()) > int64_t(w) * int64_t(h) / DENSE_PIXELS_PER_MESSAGE;
    AR::CV::Image8* smoothed = nullptr;
    if (dense) {
        smoothed = &getImageFromPool(image.size());
        rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(w), uint32_t(h), uint32_t(image.stride()),
                                  smoothed->pixels(), uint32_t(smoothed->stride()), 0);
    }
    features.resize(base + messages.size());
    if (features.size() != base + messages.size())
        return true;
    uint32_t n = base;
    for (const IFeatureDatabase::MsgObsNew& message : messages) {
        const int x = int(float(message.x) * scale + 0.5f), y = int(float(message.y) * scale + 0.5f);
        // Accepts 14 to w - 14: the region reaches 12 pixels out and its blur one more, which
        // stays inside the image.
        if (!(x > MESSAGE_BORDER && x < w - MESSAGE_BORDER && y > MESSAGE_BORDER && y < h - MESSAGE_BORDER))
            continue;
        OrientedFeatureExtractor::Region region;
        if (dense) {
            if (x - BORDER < 0 || y - BORDER < 0 || x + BORDER >= w || y + BORDER >= h) {
                AR_LOG_ERROR("FeatureExtractor::getFeaturesDB(): Invalid cropping region even though we checked before!");
                continue;
            }
            region.extractFromImage(*smoothed, x, y, 0);
        } else if (!AR::CV::Blur::fast3x3(image, region, AR::Math::Vec2I(x - BORDER, y - BORDER))) {
            AR_LOG_ERROR("FeatureExtractor::getFeaturesDB(): Invalid blurring region even though we checked before!");
            continue;
        }
        FeatureDB& feature = features[n];
        if (!describeRegion(region, lut, true, feature.descriptor, feature.invNorm, feature.orientation))
            continue;
        recordFeature(feature, message.pointId, message.x, message.y, scale, pass, n, indices);
        ++n;
    }
    features.resize(n);
    return true;
}

} // namespace Relocator
