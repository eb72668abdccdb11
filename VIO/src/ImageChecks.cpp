/*
 * Computes cheap statistics and plausibility checks on camera images from a sparse set of pixels.
 * The functions that take pyramids deal with cameras that have no image and pass single levels on
 * to the functions that take one image. No image is changed and no state is kept: results are
 * returned or logged.
 */
#include "VIO/ImageChecks.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace VIO {

// Adds the first and last pixel of level 0 for each available camera. Two cameras give at most 4 *
// 255 = 1020, so equal sums do not prove equal images.
int imageChecksum(const ImgPyramids& pyramids) {
    int sum = 0;
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        if (!pyramids.isAvailable(int(i)))
            continue;
        const AR::CV::Image8& image = pyramids.mImgPyrVector[i]->level(0);
        if (image.width() <= 0 || image.height() <= 0)
            continue;
        const unsigned char* p = image.pixels();
        sum += p[0];
        // Rows lie stride bytes apart, which can be more than the width, so the last pixel is
        // found through the stride.
        sum += p[size_t(image.height() - 1) * size_t(image.stride()) + size_t(image.width() - 1)];
    }
    return sum;
}

void validateImage(const AR::CV::Image8& image, int cameraIndex, bool log) {
    const int width = image.width();
    const int height = image.height();
    const unsigned char* pixels = image.pixels();
    const size_t stride = size_t(image.stride());
    const int rows = height - 1;
    // Every eighth column is compared, so this is three quarters of the samples: a width of 640
    // gives 80 samples and a threshold of 60, and a row needs 61 jumps to count.
    int threshold = 3 * width / 32;
    int bandingRow = -1;
    long long sum = 0;
    uint64_t squares = 0;
    // The last row has no row below it to compare with, so it also stays out of the sums.
    for (int y = 0; y + 1 < height; ++y) {
        int steps = 0;
        const unsigned char* row = pixels + size_t(y) * stride;
        const unsigned char* next = row + stride;
        for (int x = 0; x < width; x += 8) {
            const int p = row[x];
            const int q = next[x];
            sum += p;
            squares += uint64_t(p) * uint64_t(p);
            if (std::abs(p - q) > 20)
                ++steps;
        }
        if (steps > threshold) {
            bandingRow = y;
            // Raising the threshold leaves the row with the most jumps at the end, and the earlier
            // one on a tie.
            threshold = steps;
        }
    }
    // A 640x480 image gives 479 * 640 / 8 = 38320 samples.
    const long long n = rows > 0 && width > 0 ? (long long)rows * width / 8 : 0;
    // An image too small to sample has no statistics.
    float mean = 0.0f;
    float deviation = 0.0f;
    if (n > 0) {
        mean = float(sum) / float(n);
        // Rounding can push the variance of a flat image slightly below zero, and the square root
        // would then be NaN.
        deviation = std::sqrt(std::max(0.0f, float(squares) / float(n) - mean * mean));
    }
    // The log flag silences only this line. The banding error below is written either way.
    if (log && AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG)
        AR_LOG_DEBUG("%s time %lld size=%d,%d ptr=%p mean=%f std=%f maxStepRow=%d", cameraIndex == 0 ? "LEFT" : "RIGHT",
                     (long long)image.getDataTimestamp(), width, height, static_cast<const void*>(pixels), double(mean),
                     double(deviation), bandingRow);
    if (bandingRow > 0)
        AR_LOG_ERROR("Banding detected in image %lld on row %d", (long long)image.getDataTimestamp(), bandingRow);
}

void validateImages(const ImgPyramids& pyramids) {
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        if (pyramids.isAvailable(int(i)))
            validateImage(pyramids.mImgPyrVector[i]->level(0), int(i), true);
        else
            AR_LOG_DEBUG("VALIDATE_ONLINE: Frame %d unavailable", int(i));
    }
}

int sampledImageMean(const AR::CV::Image8& image) {
    const int width = image.width();
    const int height = image.height();
    if (width <= 0 || height <= 0)
        return 0;
    const unsigned char* data = image.pixels();
    const size_t stride = size_t(image.stride());
    uint64_t sum = 0;
    for (int y = 0; y < height; y += 8)
        for (int x = 0; x < width; x += 8) sum += data[size_t(y) * stride + size_t(x)];
    // Each sample stands for an 8x8 block. At 640x480, 4800 samples of grey 100 sum to 480000, and
    // 480000 * 64 / 307200 gives 100 again.
    return int(sum * 64 / (uint64_t(width) * uint64_t(height)));
}

// A missing camera or level returns 0, which a caller cannot tell from a black image.
int sampledLeftImageMean(const ImgPyramids& pyramids, uint32_t level) {
    if (!pyramids.isAvailable(0)) {
        AR_REPORT("isAvailable(cameraIdx)");
        return 0;
    }
    const ImgPyramid& pyramid = *pyramids.mImgPyrVector[0];
    if (!AR_CHECK(int(level) < pyramid.numLevels()))
        return 0;
    return sampledImageMean(pyramid.level(level));
}

bool matchesCalibrationSize(const AR::CV::Image8& image, const AR::CV::FullCamera<float>& camera) {
    const AR::Math::Vector<float, 2> size = camera.getIntrinsics().getSize();
    // The calibrated size is stored as float and cut to whole pixels before the exact comparison.
    const int width = int(size(0));
    const int height = int(size(1));
    if (image.width() != width || image.height() != height) {
        AR_LOG_ERROR("Input frame size does not match calibration size. Input %d %d, calibration %d %d",
                     image.width(), image.height(), width, height);
        return false;
    }
    return true;
}

} // namespace VIO
