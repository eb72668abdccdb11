/*
 * Turns a camera calibration into pictures and log lines that a person can judge by eye. The
 * rig-wide distortion test runs its pass once per process and hands level 0 of each available
 * pyramid to the single-camera overload, which draws the undistorted image, marks trouble spots in
 * a colour copy and ends by calling showPixelsInView. The stereo test walks a pixel grid of the
 * first camera and logs where each point lands in the second. Nothing is returned to the caller:
 * the results are PNG files named after the frame id and debug log lines.
 */
#include "VIO/CameraSelfTests.h"

#include "VIO/DebugHelper.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace VIO {

using AR::CV::Pixel24;

namespace {

// A macro rather than a function, so that the function name and line passed on are those of the
// place that reports.
#define SELFTEST_REPORT(text) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

const Pixel24 RED{{255, 0, 0}}, GREEN{{0, 255, 0}}, BLUE{{0, 0, 255}}, WHITE{{255, 255, 255}};

// Nearest integer, or false for values no int may hold.
bool roundToInt(float v, int& out) {
    // Written as a negated in-range test so that NaN, which fails both comparisons, is rejected as
    // well. The bound of 2^30 lies well inside int, so callers can add small offsets to the
    // result.
    if (!(v > -float(1 << 30) && v < float(1 << 30)))
        return false;
    out = int(std::lround(v));
    return true;
}

// Integer square root rounded down, for n of zero or more. The double result can be off by
// rounding for large n, so the two loops correct it with exact integer products; 120 gives 10.
int64_t isqrt(int64_t n) {
    int64_t r = int64_t(std::sqrt(double(n)));
    while (r * r > n)
        --r;
    while ((r + 1) * (r + 1) <= n)
        ++r;
    return r;
}

template <class T>
T& at(AR::CV::Image<T>& image, int x, int y) {
    // Rows are bufferSize()(0) apart, which need not equal the image width. There is no bounds
    // check, so x and y must lie inside the image.
    return image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
}

} // namespace

void testCameraDistortion(const AR::CV::FullStereoCameraCalibration<float>& cameras, const ImgPyramids& pyramids) {
    static bool done = false;
    if (done)
        return;
    for (uint32_t i = 0; i < cameras.size(); ++i) {
        // Cameras and pyramids are paired by index. The count is tested first, so isAvailable is
        // asked only about an index that exists.
        if (i >= pyramids.numImgPyramids() || !pyramids.isAvailable(int(i))) {
            SELFTEST_REPORT("Pyrs.isAvailable(cameraIdx)");
            continue;
        }
        const ImgPyramid8UWithIdx& pyramid = *pyramids.mImgPyrVector[i];
        testCameraDistortion(pyramid.getFrameId(), cameras[i].getIntrinsics(), pyramid.level(0));
    }
    // Set after the whole loop, even if cameras were skipped, so later calls return at once and
    // write no more files.
    done = true;
}

void testCameraDistortion(const FrameId& frameId, const AR::CV::Camera<float>& camera, const AR::CV::Image8& image) {
    const int W = image.width(), H = image.height();
    if (W <= 0 || H <= 0 || !image.pixels()) {
        AR_LOG_ERROR("testCameraDistortion: empty image");
        return;
    }
    // Five times the image size leaves two image widths and heights of room on each side for
    // pixels that undistortion pushes outwards. The zero fill doubles as the mark for a cell not
    // yet written.
    AR::CV::Image8 rectified(AR::Math::Vec2I(5 * W, 5 * H), 0);
    AR::CV::Image<Pixel24> original;
    if (!rectified.pixels() || !DebugHelper::makeColourCanvas(image, original)) {
        AR_LOG_ERROR("testCameraDistortion: could not allocate the images of %d x %d pixels", W, H);
        return;
    }
    const V2 f = camera.getOriginalFocalLength(), c = camera.getPrincipalPoint();
    const int RW = rectified.width(), RH = rectified.height();
    int px = -1, py = -1;  // previous mapped position; (-1, -1) is none
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned char g = image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
            Pixel24& o = at(original, x, y);
            V2 ideal;
            // X and Y are canvas positions, shifted by two image sizes. With W = 640, a pixel that
            // undistortion leaves at x = 100 lands at 1380 of 3200 columns.
            int X = 0, Y = 0;
            // A point mapped beyond any int range fails like the undistortion itself.
            if (!camera.tryPixel2ideal(V2(float(x), float(y)), ideal) ||
                !roundToInt(f(0) * ideal(0) + c(0) + 2.0f * float(W), X) ||
                !roundToInt(f(1) * ideal(1) + c(1) + 2.0f * float(H), Y)) {
                o = RED;
                continue;
            }
            // Each pixel is spread over 3 x 3 cells to close the gaps where undistortion stretches
            // the image. Only cells still zero are filled, so earlier pixels win, and the bounds
            // test is needed because X and Y may lie far off the canvas.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int rx = X + dx, ry = Y + dy;
                    if (rx >= 0 && ry >= 0 && rx < RW && ry < RH && at(rectified, rx, ry) == 0)
                        at(rectified, rx, ry) = g;
                }
            if (x > 0 && !(px == -1 && py == -1)) {
                // Taken in 64 bits, because coordinates close to 2^30 in size would overflow an
                // int when squared.
                const int64_t ex = int64_t(X) - px, ey = int64_t(Y) - py;
                const int64_t d = isqrt(ex * ex + ey * ey);
                // The distance is rounded down before the test: a step of 6 by 8 gives exactly 10
                // and is marked blue, a step of 11 is green, and 5 or less keeps the grey value.
                if (d > 10)
                    o = GREEN;
                else if (d > 5)
                    o = BLUE;
            }
            px = X;
            py = Y;
        }
    const std::string frame = frameId.to_string();
    AR::CV::ImageIO::writePNG(AR::Common::Path("Rectified-" + frame + ".png"), rectified);
    AR::CV::ImageIO::writePNG(AR::Common::Path("Original-" + frame + ".png"), original);
    showPixelsInView(frameId, camera, image);
}

// Sends each position of an area three images wide and high through undistortion and back. Red
// cannot be undistorted, blue cannot be projected back, green returns inside the image and black
// returns outside it. Green beyond the white frame therefore shows off-image positions that the
// camera model folds into the picture. Only the size of the image is used.
void showPixelsInView(const FrameId& frameId, const AR::CV::Camera<float>& camera, const AR::CV::Image8& image) {
    const int W = image.width(), H = image.height();
    if (W <= 0 || H <= 0) {
        AR_LOG_ERROR("showPixelsInView: empty image");
        return;
    }
    AR::CV::Image<Pixel24> view(AR::Math::Vec2I(3 * W, 3 * H), Pixel24{{0, 0, 0}});
    if (!view.pixels()) {
        AR_LOG_ERROR("showPixelsInView: could not allocate %d x %d pixels", 3 * W, 3 * H);
        return;
    }
    for (int y = -H; y < 2 * H; ++y)
        for (int x = -W; x < 2 * W; ++x) {
            V2 ideal, pixel;
            // The shift makes indices start at zero: with W = 640, x = -640 is column 0 and x =
            // 1279 is column 1919, the last one.
            Pixel24& v = at(view, x + W, y + H);
            if (!camera.tryPixel2ideal(V2(float(x), float(y)), ideal))
                v = RED;
            else if (!camera.tryIdeal2pixel(ideal, pixel))
                v = BLUE;
            else if (pixel(0) >= 0.0f && pixel(0) < float(W) && pixel(1) >= 0.0f && pixel(1) < float(H))
                v = GREEN;
        }
    // The frame around the real image is drawn last, so the colours cannot cover it.
    for (int y = H; y < 2 * H; ++y) {
        AR::CV::Draw::set(view, W, y, WHITE);
        AR::CV::Draw::set(view, 2 * W, y, WHITE);
    }
    for (int x = W + 1; x < 2 * W; ++x) {
        AR::CV::Draw::set(view, x, H, WHITE);
        AR::CV::Draw::set(view, x, 2 * H, WHITE);
    }
    AR::CV::ImageIO::writePNG(AR::Common::Path("InViewPx-" + frameId.to_string() + ".png"), view);
}

void testStereoDiff(const AR::CV::FullStereoCameraCalibration<float>& cameras) {
    // Every line needs the second camera: without it there is nothing to compare.
    if (cameras.size() < 2) {
        SELFTEST_REPORT("cameras.size() >= 2");
        return;
    }
    const V2 size = cameras[0].getIntrinsics().getSize();
    const SFType depths[3] = {0.5f, 1.0f, 1.5f};
    // The grid keeps 50 pixels clear of the borders. For 640 x 480 that is 8 rows of 11 columns,
    // with three depths each: 264 calls.
    for (float y = 50.0f; y <= size(1) - 50.0f; y += 50.0f)
        for (float x = 50.0f; x < size(0) - 50.0f; x += 50.0f)
            for (const SFType depth : depths)
                printStereoReproj(cameras, V2(x, y), depth);
}

void printStereoReproj(const AR::CV::FullStereoCameraCalibration<float>& cameras, const V2& left, const SFType depth) {
    if (cameras.size() < 2) {
        SELFTEST_REPORT("cameras.size() >= 2");
        return;
    }
    V2 ideal, right;
    if (!cameras[0].getIntrinsics().tryPixel2ideal(left, ideal))
        return;
    // The ideal point is scaled so that its z equals depth: (0.2, -0.1) at depth 1.5 becomes (0.3,
    // -0.15, 1.5). A point that either camera cannot map is left out without a log line.
    if (!cameras[1].projectCameraToDevicePix(V3(depth * ideal(0), depth * ideal(1), depth), right))
        return;
    AR_LOG_DEBUG("STEREO_COMP left %f %f depth %f right %f %f", double(left(0)), double(left(1)), double(depth),
                 double(right(0)), double(right(1)));
}

} // namespace VIO
