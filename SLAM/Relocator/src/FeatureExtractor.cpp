#include "Relocator/FeatureExtractor.h"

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
constexpr int ORIENTATION_THRESHOLD = 3000;

} // namespace

struct FeatureExtractor::LevelJob {
    const AR::CV::Image8* smoothed;
    const OrientedFeatureExtractor::RotationLUT* lut;
    const FeatureExtractor::CameraPtr* camera;
    const KeypointCoordVector* keypoints;
    const std::vector<uint32_t>* order; // positions in keypoints to describe
    float scale;
    uint32_t level;
    bool oriented;
    FeatureCam* slots;
    uint8_t* valid;
    std::atomic<uint32_t> next{0};
    tolvak_worker_pool_synctoken_t token;
};

FeatureExtractor::FeatureExtractor() {
    mImagePool.reserve(16);
    getRotationLut(ROTATION_KEY);
}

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
    lut->setup(key);
    return *lut;
}

bool FeatureExtractor::describeKeypoint(const LevelJob& job, uint32_t index, FeatureCam& out) {
    const AR::CV::Image8& image = *job.smoothed;
    const AR::Math::Vec2F& kp = (*job.keypoints)[index];
    const int x = int(kp[0] * job.scale + 0.5f), y = int(kp[1] * job.scale + 0.5f);
    if (x <= BORDER || y <= BORDER || x >= image.width() - BORDER || y >= image.height() - BORDER)
        return false;
    int angle = 0;
    if (job.oriented && !OrientedFeatureExtractor::findOrientation(image, AR::Math::Vec2I(x, y), angle,
                                                                   ORIENTATION_THRESHOLD))
        return false;
    // The 25 x 25 region around the position lies inside the image (12 < x < w - 12).
    OrientedFeatureExtractor::Region region;
    region.extractFromImage(image, x, y, 0);
    OrientedFeatureExtractor::Patch patch;
    job.lut->copyRotated(region, patch, -angle);
    float camX = 0.0f, camY = 0.0f;
    if (*job.camera) {
        AR::CV::Camera<float>::Vec2 ideal;
        if (!(*job.camera)->tryPixel2ideal(AR::CV::Camera<float>::Vec2(kp[0], kp[1]), ideal))
            return false;
        camX = ideal[0];
        camY = ideal[1];
    }
    uint32_t nSquLen = 0;
    const int32_t errorCode = rvsDescriptor17x17u8To36s8(patch.pixels(), out.descriptor, &nSquLen);
    AR_ASSERT(errorCode == 0);
    AR_ASSERT(nSquLen>=1);
    out.invNorm = nSquLen ? 1.0f / std::sqrt(float(nSquLen)) : 0.0f;
    out.x = kp[0];
    out.y = kp[1];
    out.camX = camX;
    out.camY = camY;
    out.orientation = int16_t(angle);
    out.index = index;
    out.level = job.level;
    out.scale = job.scale;
    return true;
}

void FeatureExtractor::runJob(void* argument) {
    LevelJob& job = *static_cast<LevelJob*>(argument);
    const uint32_t n = uint32_t(job.order->size());
    for (;;) {
        const uint32_t k = job.next.fetch_add(1);
        if (k >= n)
            break;
        job.valid[k] = describeKeypoint(job, (*job.order)[k], job.slots[k]) ? 1 : 0;
    }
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

void FeatureExtractor::describeLevel(const AR::CV::Image8& image, const CameraPtr& camera,
                                     const KeypointCoordVector& keypoints, const std::vector<uint32_t>& order,
                                     float scale, uint32_t level, bool oriented, FeatureCamVector& features) {
    if (!image.pixels() || image.width() < 1 || image.height() < 1 || order.empty())
        return;
    AR::CV::Image8& smoothed = getImageFromPool(image.size());
    rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                              uint32_t(image.stride()), smoothed.pixels(), uint32_t(smoothed.stride()), 0);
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
    tolvak_worker_pool_synctoken_init(&job.token, JOBS);
    for (unsigned j = 0; j < JOBS; ++j)
        if (tolvak_worker_pool_submit(tolvak_worker_pool_job_t{&FeatureExtractor::runJob, &job}) != 0)
            runJob(&job); // the pool refused: this thread does that job's share
    tolvak_worker_pool_synctoken_wait(&job.token);
    for (size_t k = 0; k < order.size(); ++k)
        if (mValid[k])
            features.push_back(mSlots[k]);
}

bool FeatureExtractor::getFeaturesCam(const ImagePyramid& pyramid, const CameraPtr& camera,
                                      AR::CV::FASTHarris& detector, bool extractLevel2, bool oriented,
                                      FeatureCamVector& features) {
    if (pyramid.numLevels() < 2)
        return false;
    AR::CV::FASTHarris::STATS stats{};
    detector.detect(pyramid, stats, false);
    KeypointCoordVector keypoints = detector.getKeypoints();
    std::sort(keypoints.begin(), keypoints.end(), [](const AR::Math::Vec2F& a, const AR::Math::Vec2F& b) {
        return a[1] < b[1] || (a[1] == b[1] && a[0] < b[0]);
    });
    if (extractLevel2 && pyramid.numLevels() >= 3)
        getFeaturesCam(pyramid.level(2), camera, keypoints, 0.25f, 2, oriented, features);
    getFeaturesCam(pyramid.level(1), camera, keypoints, 0.5f, 1, oriented, features);
    getFeaturesCam(pyramid.level(0), camera, keypoints, 1.0f, 0, oriented, features);
    return true;
}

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

} // namespace Relocator
