/*
 * Detects corners in a camera image and thins them to a limited set of keypoints. detectKeypoints
 * prepares the filter, a subclass's detectKeypoints_int feeds corners into it through addNewPoint,
 * and the filter then reduces them with the already known points in view. The filter is a member
 * that is reset for each image, so one detector cannot work on two images at once. The two Rvs
 * detectors also carry a threshold from call to call: the corner count of one image sets the
 * threshold for the next.
 */
#include "New6DOF/KeypointDetector.h"

#include "AR/Common/Logger.h"
#include "NewRelocator/Observation.h"
#include "rapvis_harris.h"

#include <algorithm>
#include <climits>

namespace New6DOF {

namespace {

// Sizes the stack buffers of both Rvs detectors; with two 4-byte values per corner, each buffer
// takes 32 KB.
constexpr uint32_t MAX_LIBRARY_CORNERS = 4096;

const AR::CV::Pixel24 kDetectorMark{{128, 0, 0}};

// Orders by x, then by y. filterNRDetections sorts both of its lists with this and merges them, so
// they must share the one ordering.
bool before(const AR::Math::Vec2F& a, const AR::Math::Vec2F& b) {
    return a(0) < b(0) || (a(0) == b(0) && a(1) < b(1));
}

} // namespace

AllKeypoints::AllKeypoints() = default;
AllKeypoints::AllKeypoints(AllKeypoints&&) noexcept = default;
AllKeypoints& AllKeypoints::operator=(AllKeypoints&&) noexcept = default;
AllKeypoints::~AllKeypoints() = default;
// Copies nothing: the new object starts out default-initialised and an error is logged. Move these
// objects instead.
AllKeypoints::AllKeypoints(const AllKeypoints&) {
    AR::Common::logError("0 && \"Workaround for nrDetections being non-copyable\"", __FILE__, __PRETTY_FUNCTION__,
                         __LINE__);
}
// Leaves the target's contents as they were; only self-assignment passes without an error.
AllKeypoints& AllKeypoints::operator=(const AllKeypoints& other) {
    if (this != &other)
        AR::Common::logError("0 && \"Workaround for nrDetections being non-copyable\"", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    return *this;
}

void drawCross(AR::CV::Image<AR::CV::Pixel24>& image, const AR::Math::Vec2F& p, const AR::CV::Pixel24& colour) {
    const int x = int(p(0)), y = int(p(1));
    // The cross reaches one pixel in each direction, so the border is excluded to keep all five
    // writes inside the image. At a width of 640, x may run from 1 to 638.
    if (!(0 < x && x < image.width() - 1 && 0 < y && y < image.height() - 1))
        return;
    const int stride = image.bufferSize()(0);
    AR::CV::Pixel24* c = image.pixels() + size_t(y) * size_t(stride) + size_t(x);
    c[0] = c[-1] = c[1] = c[-stride] = c[stride] = colour;
}

// The filter is null for an unsupported maskShift. The detector can still be built, and
// addNewPoint and detectKeypoints then do nothing.
KeypointDetector::KeypointDetector(const New6DOFParams& p, int m)
    : params(p), margin(m), interestPointFilter(InterestPointFilterWrapper::makeInterestPointFilter(p)) {}

KeypointDetectorPtr KeypointDetector::makeKeypointDetector(
    const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& /*nrParams*/,
    TarqSession& /*session*/, int margin) {
    switch (params.KeypointDetector.kpDetector) {
    case 0:
        return std::make_shared<RvsHarrisKeypointDetector>(params, margin);
    case 1:
        return std::make_shared<CvHarrisKeypointDetector>(params, margin, 100);
    case 3:
        return std::make_shared<RvsAdaptiveHarrisKeypointDetector>(params, margin);
    default:
        AR::Common::logError("0 && \"Unhandled enum\"", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
}

bool KeypointDetector::addNewPoint(const AR::Math::Vec2F& point, unsigned int score) {
    return interestPointFilter && interestPointFilter->addNewPoint(point, score);
}

// The steps depend on their order: the filter is sized and cleared, filled with new corners, given
// the old points, and only then run. If there is no filter, keypoints is left untouched.
void KeypointDetector::detectKeypoints(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                                       const Points2& oldPoints, AllKeypoints& keypoints,
                                       FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) {
    if (!interestPointFilter)
        return;
    const AR::CV::Image8& image = getImage(camId, imageData);
    const AR::Math::Vec2I size(image.width(), image.height());
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE)
        AR::Common::logMultilineString("Entered detectKeypoints with im size " + AR::Math::to_string(size),
                                       AR::Common::Logger::VERBOSE);
    InterestPointFilterWrapper& filter = *interestPointFilter;
    filter.setSize(size);
    filter.clear();
    const auto& kd = params.KeypointDetector;
    // Upper limit on the filtered points; a fraction of 0.5 with a target of 300 allows 150.
    const int maxPoints = int(kd.fractionToReturn * float(kd.adaptiveTarget));
    detectKeypoints_int(camId, imageData, debugImage, statistics, keypoints.nrDetections);
    statistics.performanceStats.addStat("UnfilteredKeypoints", float(filter.getUnfilteredPoints().size()));
    // Copied before the old points go in, so rawPoints is taken from this image's detections.
    keypoints.rawPoints.assign(filter.getUnfilteredPoints().begin(), filter.getUnfilteredPoints().end());
    for (const AR::Math::Vec2F& p : oldPoints)
        filter.addOldPoint(p, kd.InterestPointFilter.maxPointsPerCell);
    filter.filter(kd.InterestPointFilter.maxPointsPerCell, maxPoints);
    keypoints.maskedFilteredPoints.assign(filter.getFilteredPoints().begin(), filter.getFilteredPoints().end());
    statistics.performanceStats.addStat("MaskedFilteredKeypoints", float(keypoints.maskedFilteredPoints.size()));

    if (debugImage && debugImage->pixels()) {
        const AR::CV::Image8& mask = filter.getMask();
        const int stride = debugImage->bufferSize()(0);
        const int shift = filter.getMaskShift();
        // One mask cell covers 2^shift pixels in each direction: with a shift of 3, pixel (17, 9)
        // reads cell (2, 1). The mask is painted before the crosses so that it doesn't cover them.
        for (int y = 0; y < debugImage->height() && (y >> shift) < mask.height(); ++y)
            for (int x = 0; x < debugImage->width() && (x >> shift) < mask.width(); ++x)
                if (mask.pixels()[size_t(y >> shift) * size_t(mask.bufferSize()(0)) + size_t(x >> shift)])
                    debugImage->pixels()[size_t(y) * size_t(stride) + size_t(x)] = AR::CV::Pixel24{{255, 255, 0}};
        for (const auto& p : keypoints.rawPoints) drawCross(*debugImage, p, AR::CV::Pixel24{{0, 255, 255}});
        for (const auto& p : keypoints.maskedFilteredPoints) drawCross(*debugImage, p, AR::CV::Pixel24{{255, 0, 0}});
        for (const auto& p : oldPoints) drawCross(*debugImage, p, AR::CV::Pixel24{{255, 0, 255}});
    }
    if (kd.filterNRDetections && !keypoints.nrDetections.empty())
        filterNRDetections(keypoints);
}

// Reduces nrDetections to those that go with the filtered keypoints, by walking both sorted lists
// once. With detections at x = 1, 2, 3, 4 and keypoints at 2 and 4, detections 1 and 3 are
// skipped, 2 and 4 move to the front, and the list is cut to two. As a side effect,
// maskedFilteredPoints ends up sorted.
void KeypointDetector::filterNRDetections(AllKeypoints& keypoints) const {
    Points2& kps = keypoints.maskedFilteredPoints;
    std::sort(kps.begin(), kps.end(), before);
    auto& obs = keypoints.nrDetections;
    // Null entries sort to the end, so no position is read from them.
    std::sort(obs.begin(), obs.end(), [](const ObservationUPtr& a, const ObservationUPtr& b) {
        if (!a || !b)
            return bool(a) && !b;
        return before(a->getPosPix(), b->getPosPix());
    });
    size_t out = 0, j = 0;
    for (const AR::Math::Vec2F& kp : kps) {
        while (j < obs.size() && obs[j] && before(obs[j]->getPosPix(), kp))
            ++j;
        if (j >= obs.size())
            break;
        // Swapping keeps the unique pointers intact. Skipped detections drift behind out, where
        // they are not read again because j only moves forward.
        std::swap(obs[out], obs[j]);
        ++out;
        ++j;
    }
    const size_t cut = std::min(obs.size(), size_t(kps.size()));
    obs.resize(cut);
    if (out != cut)
        AR::Common::logError("iterNrKeypointsOut == filteredPoints.nrDetections.end()", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
}

// The threshold may move between the configured value times minThreshold and the same value
// divided by it: 1000 with 0.5 gives 500 to 2000. The lower bound is at least 1.
AdaptiveThreshold::AdaptiveThreshold(const New6DOFParams::Config_KeypointDetector& config)
    : keypointConfig(config), currentThreshold(config.harrisThreshold),
      lowestThreshold(std::max(int(config.minThreshold * float(config.harrisThreshold)), 1)) {
    // In single precision, clamped to the int range.
    const float highest = std::min(float(config.harrisThreshold) / config.minThreshold, 2147483648.0f);
    // The float 2147483648 is one more than an int can hold, so it is replaced by INT_MAX instead
    // of being converted.
    highestThreshold = highest >= 2147483648.0f ? INT_MAX : int(highest);
}

// Moves the threshold one step towards the target count: up when there are too many corners,
// otherwise down, even on an exact hit. At 1000 with a rate of 0.25, the next value is 1250 or
// 750, within the bounds. The step is at least 1, so small thresholds still move, and the 64-bit
// sums cannot overflow.
void AdaptiveThreshold::adapt(int count) {
    if (!keypointConfig.adaptiveKeypointDetect)
        return;
    const int step = int(std::max(keypointConfig.changeRate * float(currentThreshold), 1.0f));
    if (count > keypointConfig.adaptiveTarget)
        currentThreshold = int(std::min<int64_t>(int64_t(currentThreshold) + step, highestThreshold));
    else
        currentThreshold = int(std::max<int64_t>(int64_t(currentThreshold) - step, lowestThreshold));
}

void RvsHarrisKeypointDetector::detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                                                    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics,
                                                    std::vector<ObservationUPtr>& /*nrDetections*/) {
    const AR::CV::Image8& image = getImage(camId, imageData);
    uint32_t xy[2 * MAX_LIBRARY_CORNERS];
    // Stays 0 for an image without pixels, which adapt then treats as too few corners.
    uint32_t count = 0;
    if (image.pixels())
        rvsCornerHarrisu8(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                          uint32_t(image.bufferSize()(0)), uint32_t(margin), xy, MAX_LIBRARY_CORNERS, &count,
                          currentThreshold);
    if (count > MAX_LIBRARY_CORNERS) {
        AR::Common::logError("new_size<=MAX_SIZE", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        count = MAX_LIBRARY_CORNERS;
    }
    adapt(int(count));
    // Reported after adapt, so this is the threshold for the next image.
    statistics.performanceStats.addStat("AdaptiveThreshold", float(currentThreshold));
    for (uint32_t i = 0; i < count; ++i) {
        const AR::Math::Vec2F p{float(xy[2 * i]), float(xy[2 * i + 1])};
        if (debugImage)
            drawCross(*debugImage, p, kDetectorMark);
        addNewPoint(p, 1);
    }
}

void RvsAdaptiveHarrisKeypointDetector::detectKeypoints_int(const AR::CV::CamImageId& camId,
                                                            const FullImageData& imageData,
                                                            FrameDebugInfoPtr debugImage,
                                                            TrackerCoreStatistics& statistics,
                                                            std::vector<ObservationUPtr>& /*nrDetections*/) {
    const AR::CV::Image8& image = getImage(camId, imageData);
    float xy[2 * MAX_LIBRARY_CORNERS];
    uint32_t count = 0;
    if (image.pixels())
        rvsCornerHarrisAdaptiveu8(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                                  uint32_t(image.bufferSize()(0)), uint32_t(margin), xy, MAX_LIBRARY_CORNERS, &count,
                                  currentThreshold);
    if (count > MAX_LIBRARY_CORNERS) {
        AR::Common::logError("new_size<=MAX_SIZE", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        count = MAX_LIBRARY_CORNERS;
    }
    // Reported before takeCorners adapts it, so this is the threshold used on the current image.
    statistics.performanceStats.addStat("AdaptiveThreshold", float(currentThreshold));
    takeCorners(xy, count, image.width(), image.height(), debugImage);
}

// Corners here have fractional positions and are checked against the margin again. At a width of
// 640 and a margin of 8, x must be at least 8 and below 632. Rejected corners are still drawn for
// debugging, but only the kept ones count towards the adaptation.
void RvsAdaptiveHarrisKeypointDetector::takeCorners(const float* xy, uint32_t count, int width, int height,
                                                    FrameDebugInfoPtr debugImage) {
    const float lo = float(margin), hiX = float(width - margin), hiY = float(height - margin);
    int kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const AR::Math::Vec2F p{xy[2 * i], xy[2 * i + 1]};
        if (debugImage)
            drawCross(*debugImage, p, kDetectorMark);
        if (p(0) < lo || p(0) >= hiX || p(1) < lo || p(1) >= hiY)
            continue;
        ++kept;
        addNewPoint(p, 1);
    }
    adapt(kept);
}

// Has no adaptive threshold, so each image is handled without regard to the count in the one
// before.
void CvHarrisKeypointDetector::detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                                                   FrameDebugInfoPtr debugImage, TrackerCoreStatistics& /*statistics*/,
                                                   std::vector<ObservationUPtr>& /*nrDetections*/) {
    harrisCorner.update(getImage(camId, imageData), true);
    for (const auto& c : harrisCorner.corners) {
        const AR::Math::Vec2F p{float(c(0)), float(c(1))};
        if (debugImage)
            drawCross(*debugImage, p, kDetectorMark);
        addNewPoint(p, 1);
    }
}

} // namespace New6DOF
