/*
 * Checks the depth filters and the ICP feature extraction against results worked out separately in
 * the tests. The first half filters small random maps and compares each pixel with a slow
 * double-precision bilateral filter built from the same rounded weights. The second half renders a
 * slanted plane into a depth image, attaches it to an empty keyframe, runs the extractor and
 * compares the attached record (points, cell centres, decimated map) with values computed from the
 * metric map. The extractor tests share a fixture whose config they edit before each run. The
 * extractor object lives through a whole test, so its camera carries over from one run to the
 * next.
 */
#include "SLAM/ICPFeatureExtractor.h"

#include "SLAM/ICPReferenceFromDepthMap.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceKeyframeSet.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Random.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Depth = AR::CV::Image<float>;
using Filter = SLAM::ICPFeatureExtractorHelper::Filter;
using Method = SLAM::ICPReferenceMethod;

// ---- filters against a double-precision reference ----

double round6(double v) {
    // The weight tables hold six decimals, so the reference rounds the same way; unrounded weights
    // would differ from the filter for a reason that has nothing to do with its arithmetic.
    return std::round(v * 1e6) / 1e6;
}

// Weight of the tap at offset (dx, dy). Radius 2 uses the 5x5 binomial kernel; any other radius is
// treated as the 7x7 Gaussian, so only 2 and 3 make sense here.
double spatialWeight(int radius, int dx, int dy) {
    if (radius == 2) {
        // The row sums to 16, so the outer product sums to 256 and the centre tap weighs 6 * 6 /
        // 256 = 36 / 256.
        const int binomial[5] = {1, 4, 6, 4, 1};
        return binomial[dx + 2] * binomial[dy + 2] / 256.0;
    }
    // Sum over all 49 taps of a Gaussian with sigma 3 (2 * 3 * 3 = 18), about 32.56.
    double sum = 0;
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i)
            sum += std::exp(-(i * i + j * j) / 18.0);
    // Normalised first, rounded second: the centre is 1 / 32.56 = 0.030709 and a corner exp(-1)
    // times that, 0.011297. The rounded weights need not sum to exactly 1, which is harmless
    // because the caller divides by the weights it used.
    return round6(std::exp(-(dx * dx + dy * dy) / 18.0) / sum);
}

// One output pixel: taps without depth or beyond the image skipped; the range
// index is the filter's own float quantisation, everything else double.
double referencePixel(const Depth& src, int radius, int x, int y, float range) {
    // Pixels are addressed with the width as row pitch, so the maps passed in must have no row
    // padding.
    const float c = src.pixels()[y * src.width() + x];
    if (c == 0.f)
        return 0.0;
    // The centre tap has range index 0 and a positive weight, so the sum of weights cannot be zero
    // once the centre has depth.
    double sw = 0, swv = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int u = x + dx, v = y + dy;
            if (u < 0 || v < 0 || u >= src.width() || v >= src.height())
                continue;
            const float value = src.pixels()[v * src.width() + u];
            if (value == 0.f)
                continue;
            // Must stay in float and in this order of operations: near a whole number, double
            // could truncate to the neighbouring index and pick another weight. With range 0.3, a
            // difference of 0.05 gives 42.5, hence index 42.
            const float t = std::fabs(value - c) * 255.f / range;
            // The table has 256 entries, so a tap is dropped only from range * 256 / 255 on,
            // slightly beyond the range itself.
            if (t >= 256.f)
                continue;
            // Truncated, not rounded. The weight is a Gaussian with sigma 50 index steps (2 * 50 *
            // 50 = 5000), so index 50 weighs exp(-0.5) = 0.606531.
            const int ti = int(t);
            const double w = spatialWeight(radius, dx, dy) * round6(std::exp(-double(ti * ti) / 5000.0));
            sw += w;
            swv += w * value;
        }
    return swv / sw;
}

// Depths around 1.5 m with steps, ramps and holes.
Depth randomDepth(int w, int h, uint32_t seed) {
    // Seeded, so a failing pixel can be reproduced from the case alone.
    AR::Common::RandEngine32 engine(seed);
    Depth depth(AR::Math::Vec2I(w, h), 0.f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // One draw sets both the jitter (0 to 0.0198 m) and the hole.
            const uint32_t r = engine();
            float z = 1.5f + 0.002f * float(x) + (r % 100) * 0.0002f;
            // Even with the jitter against it, the step leaves at least 0.05 + 0.002 - 0.0198 =
            // 0.0322 m between the two sides, past the 0.0301 m reach of a 0.03 range. With range
            // 0.3 the two sides still mix.
            if (x > w / 2)
                z += 0.05f; // a step larger than the 7x7 range
            if (r % 9 == 0)
                z = 0.f; // a hole
            depth.pixels()[y * w + x] = z;
        }
    return depth;
}

// Negative, so no weighted mean of depths can produce it: a pixel still holding it was not
// written.
constexpr float kSentinel = -7.f;

// Pins single table entries, since the reference computes its weights itself and never reads the
// tables. Index 12 is the 5x5 centre (2 * 5 + 2), 24 the 7x7 centre (3 * 7 + 3), and 3 the middle
// of the top 7x7 row.
TEST(ICPFilters, WeightTablesHoldTheirRoundedValues) {
    const float* s5 = Filter::spatialWeights5x5();
    EXPECT_FLOAT_EQ(s5[0], 1.f / 256.f);
    EXPECT_FLOAT_EQ(s5[12], 36.f / 256.f);
    const float* s7 = Filter::spatialWeights7x7();
    EXPECT_FLOAT_EQ(s7[24], 0.030709f);
    EXPECT_FLOAT_EQ(s7[0], 0.011297f);
    EXPECT_FLOAT_EQ(s7[3], 0.018626f);
    const float* r = Filter::rangeWeights();
    EXPECT_FLOAT_EQ(r[0], 1.f);
    EXPECT_FLOAT_EQ(r[1], 0.9998f);
    EXPECT_FLOAT_EQ(r[50], 0.606531f);
    EXPECT_FLOAT_EQ(r[255], 0.000002f);
}

// The ways the tests call the two filters: 5x5 on all pixels or around a sparse lattice, 7x7 on
// all pixels or on even coordinates only.
enum class Variant { Dense5, Sparse5, Dense7, EverySecond7 };

// Which pixels a variant writes, and with which window.
bool written(Variant v, int w, int h, int step, int x, int y) {
    switch (v) {
    case Variant::Dense5:
        // The margin equals the window radius, so a dense 5x5 window never leaves the image.
        return x >= 2 && x <= w - 3 && y >= 2 && y <= h - 3;
    case Variant::Sparse5:
        // Each lattice point is written together with its four direct neighbours, a plus shape.
        // With width 36 and step 4 the columns are 5, 9, ... 33; the neighbour at 34 has a window
        // up to column 36, one past the last.
        for (int ly = 1 + step; ly < h - 2; ly += step)
            for (int lx = 1 + step; lx < w - 2; lx += step)
                if ((x == lx && std::abs(y - ly) <= 1) || (y == ly && std::abs(x - lx) <= 1))
                    return true;
        return false;
    case Variant::Dense7:
        // The margin is 4 although the window radius is 3, so the outermost pixels whose window
        // would still fit are left out.
        return x >= 4 && x <= w - 5 && y >= 4 && y <= h - 5;
    case Variant::EverySecond7:
        return x >= 4 && x <= w - 5 && y >= 4 && y <= h - 5 && x % 2 == 0 && y % 2 == 0;
    }
    return false;
}

// Checks two things for each pixel: the written ones match the reference, and the others keep
// exactly what they held, so a filter that writes too much or too little fails as well.
TEST(ICPFilters, MatchADoublePrecisionReferenceOnMapsWithHoles) {
    const struct Case {
        Variant variant;
        int w, h, step;
        float range;
    } cases[] = {
        {Variant::Dense5, 31, 23, 1, 0.3f},
        {Variant::Dense5, 31, 23, 1, 0.01f},
        {Variant::Sparse5, 36, 28, 4, 0.3f}, // lattice points at W - 3 and H - 3: windows reach past the image
        {Variant::Sparse5, 37, 30, 6, 0.3f},
        {Variant::Dense7, 31, 23, 1, 0.03f},
        {Variant::EverySecond7, 31, 24, 1, 0.03f},
    };
    for (const Case& c : cases) {
        const Depth src = randomDepth(c.w, c.h, uint32_t(c.w * 100 + c.step));
        Depth dst(AR::Math::Vec2I(c.w, c.h), kSentinel);
        bool ran = false;
        const int radius = c.variant == Variant::Dense7 || c.variant == Variant::EverySecond7 ? 3 : 2;
        switch (c.variant) {
        case Variant::Dense5: ran = Filter::bilateral5x5(src, dst, c.range); break;
        case Variant::Sparse5: ran = Filter::bilateral5x5(src, dst, c.range, c.step); break;
        case Variant::Dense7: ran = Filter::bilateral7x7(src, dst, c.range, false); break;
        case Variant::EverySecond7: ran = Filter::bilateral7x7(src, dst, c.range, true); break;
        }
        ASSERT_TRUE(ran);
        const float untouched = radius == 3 ? 0.f : kSentinel; // the 7x7 filter clears its output first
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const float got = dst.pixels()[y * c.w + x];
                if (!written(c.variant, c.w, c.h, c.step, x, y)) {
                    ASSERT_EQ(got, untouched) << int(c.variant) << " at " << x << "," << y;
                    continue;
                }
                // The tolerance leaves room for float rounding over up to 49 taps at depths near
                // 1.5, where neighbouring floats are about 1.2e-7 apart.
                ASSERT_NEAR(got, referencePixel(src, radius, x, y, c.range), 2e-6)
                    << int(c.variant) << " at " << x << "," << y;
            }
    }
}

TEST(ICPFilters, APixelFarFromItsNeighboursKeepsItsValueAndAHoleStaysEmpty) {
    Depth src(AR::Math::Vec2I(9, 9), 1.f);
    // The difference maps to 256 + 0.085, just past the last table index, so all neighbours drop
    // out and the pixel is averaged with itself alone.
    src.pixels()[4 * 9 + 4] = 1.f + 0.3f * 256.f / 255.f + 1e-4f;
    src.pixels()[4 * 9 + 5] = 0.f;
    for (int k = 0; k < 2; ++k) {
        Depth dst(AR::Math::Vec2I(9, 9), kSentinel);
        ASSERT_TRUE(k == 0 ? Filter::bilateral5x5(src, dst, 0.3f) : Filter::bilateral7x7(src, dst, 0.3f, false));
        EXPECT_FLOAT_EQ(dst.pixels()[4 * 9 + 4], src.pixels()[4 * 9 + 4]);
        // On a 9x9 map the 7x7 filter writes only pixel (4, 4), so the hole at (5, 4) says
        // something about the 5x5 filter only.
        if (k == 0) {
            EXPECT_EQ(dst.pixels()[4 * 9 + 5], 0.f);
        }
    }
}

// Differences between the range and range * 256 / 255 still weigh R[255].
TEST(ICPFilters, TheLastRangeStepStillCounts) {
    // The difference maps to 255.5, hence index 255 with weight 0.000002, the smallest the table
    // gives.
    Depth src(AR::Math::Vec2I(9, 9), 1.f + 0.3f * 255.5f / 255.f);
    src.pixels()[4 * 9 + 4] = 1.f;
    Depth dst(AR::Math::Vec2I(9, 9), kSentinel);
    ASSERT_TRUE(Filter::bilateral5x5(src, dst, 0.3f));
    const double expected = referencePixel(src, 2, 4, 4, 0.3f);
    // Guards the test itself: the 24 neighbours lift the result by about 3.7e-6. If that were lost
    // in rounding, a filter that ignored index 255 would pass too.
    EXPECT_GT(expected, 1.0 + 1e-6);
    EXPECT_NEAR(dst.pixels()[4 * 9 + 4], expected, 1e-7);
}

TEST(ICPFilters, RefuseBadInputAndLeaveTheOutputAlone) {
    const Depth src = randomDepth(12, 12, 3);
    const Depth none;
    const Depth smaller = randomDepth(11, 12, 3);
    // Zero and negative range, an empty source, and a source narrower than the output in both
    // ways: 11 against 12 and 12 against 13.
    const struct {
        const Depth* source;
        int dstW;
        float range;
    } cases[] = {{&src, 12, 0.f}, {&src, 12, -0.1f}, {&none, 12, 0.3f}, {&smaller, 12, 0.3f}, {&src, 13, 0.3f}};
    for (const auto& c : cases) {
        for (int form = 0; form < 3; ++form) {
            Depth dst(AR::Math::Vec2I(c.dstW, 12), kSentinel);
            const bool ran = form == 0   ? Filter::bilateral5x5(*c.source, dst, c.range)
                             : form == 1 ? Filter::bilateral5x5(*c.source, dst, c.range, 4)
                                         : Filter::bilateral7x7(*c.source, dst, c.range, false);
            EXPECT_FALSE(ran) << form;
            // For the 7x7 form this also shows that the checks come before the clearing of the
            // output.
            for (int i = 0; i < c.dstW * 12; ++i)
                ASSERT_EQ(dst.pixels()[i], kSentinel);
        }
    }
}

// A configured step beyond the image has no lattice point: the output stays as it was.
TEST(ICPFilters, ASparseStepBeyondTheImageFiltersNothing) {
    const Depth src = randomDepth(12, 12, 3);
    // Step 12 puts the first lattice point at 13, outside the map. For the largest int, 1 + step
    // does not fit an int, so the filter must not compute it that way. Filtering nothing still
    // counts as success.
    for (int step : {12, 1 << 30, 2147483647}) {
        Depth dst(AR::Math::Vec2I(12, 12), kSentinel);
        EXPECT_TRUE(Filter::bilateral5x5(src, dst, 0.3f, step)) << step;
        for (int i = 0; i < 144; ++i)
            ASSERT_EQ(dst.pixels()[i], kSentinel) << step;
    }
}

TEST(ICPFilters, SubsampleTakesTheTopLeftPixelOfEveryBlock) {
    // Sizes are divided rounding down, so leftover columns and rows are dropped: 321 / 8 = 40 and
    // 241 / 8 = 30. A map smaller than one block gives an empty result.
    const struct {
        int w, h, factor, dw, dh;
    } cases[] = {{100, 100, 4, 25, 25}, {321, 241, 8, 40, 30}, {7, 7, 8, 0, 0}};
    for (const auto& c : cases) {
        Depth src(AR::Math::Vec2I(c.w, c.h), 0.f);
        // Each pixel holds its own index, so a value tells where it came from: output (1, 1) of
        // the 321 wide map must be 8 * 321 + 8 = 2576. The indices stay below 2^24 and are exact
        // in float.
        for (int i = 0; i < c.w * c.h; ++i)
            src.pixels()[i] = float(i);
        Depth dst;
        SLAM::ICPFeatureExtractorHelper::subsampleImage(src, dst, c.factor);
        ASSERT_EQ(dst.width(), c.dw);
        ASSERT_EQ(dst.height(), c.dh);
        for (int j = 0; j < c.dh; ++j)
            for (int i = 0; i < c.dw; ++i)
                EXPECT_EQ(dst.pixels()[j * dst.bufferSize()(0) + i], float((j * c.factor) * c.w + i * c.factor));
    }
    // A factor of 0 must be refused with one error before anything is divided by it.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    Depth src(AR::Math::Vec2I(8, 8), 1.f), dst;
    SLAM::ICPFeatureExtractorHelper::subsampleImage(src, dst, 0);
    EXPECT_EQ(dst.width(), 0);
    EXPECT_EQ(log.count("is below 1"), 1u);
}

TEST(ICPFilters, DepthMapPgmSpansLowestTo255) {
    AR::Common::Testing::TempDir dir;
    Depth depth(AR::Math::Vec2I(5, 1), 0.f);
    const float values[5] = {0.5f, 4.5f, 0.005f, 2.5f, 9.f};
    for (int i = 0; i < 5; ++i)
        depth.pixels()[i] = values[i];
    const std::string file = dir.file("depth.pgm");
    SLAM::ICPFeatureExtractorHelper::writeDepthmap(file.c_str(), depth, 0.5f, 4.5f, 1);
    AR::CV::Image8 read;
    ASSERT_TRUE(AR::CV::ImageIO::readPGM(AR::Common::Path(file), read, 1));
    ASSERT_EQ(read.width(), 5);
    // The range 0.5 to 4.5 maps linearly to 1 to 255, so 2.5 becomes 1 + 0.5 * 254 = 128. Depths
    // above it clamp to 255, and grey 0 is kept for the near-zero depth, apart from the lowest
    // real one.
    const int expected[5] = {1, 255, 0, 128, 255};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(int(read.pixels()[i]), expected[i]) << values[i];
}

// ---- extract ----

constexpr float kFocal = 300.f;

// Undistorted, with the principal point at the image centre, so the tests can project points with
// plain pinhole formulas. A failed init is reported by EXPECT because ASSERT needs a function
// returning void.
std::shared_ptr<const AR::CV::Camera<float>> camera(float w, float h, float f = kFocal) {
    auto c = std::make_shared<AR::CV::Camera<float>>();
    EXPECT_TRUE(c->init(AR::CV::Camera<float>::makeModel(Vec2F(w, h), Vec2F(f, f), Vec2F(0.5f * w, 0.5f * h),
                                                          AR::Math::Vector<float, 6>(), Vec2F(0.f, 0.f),
                                                          AR::CV::LINEAR)));
    return c;
}

// A keyframe with nothing but an identifier; the tests add the depth image. The identifier appears
// in the error texts they check.
SLAM::SourceKeyframe::Ptr keyframe(unsigned short uid) {
    return SLAM::SourceKeyframe::createEmpty(SLAM::Pose(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                             SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uid)), AR::Common::UUID(),
                                             SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
}

// A slanted plane in front of a camera of the depth map's size, as 16-bit
// millimetres or float metres; depth 0 in a corner block.
AR::Common::Image::Ptr planeImage(int w, int h, bool millimetres) {
    auto image = AR::Common::Image::create(AR::Math::Vec2I(w, h),
                                           millimetres ? AR::Common::DEPTH_USHORT : AR::Common::DEPTH_FLOAT);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The depth below solves Z + 0.3 X - 0.2 Y = 2 along each pixel's ray, a true plane
            // with depth 2 at the image centre.
            const float xn = (x - 0.5f * w) / kFocal, yn = (y - 0.5f * h) / kFocal;
            float z = 2.f / (1.f + 0.3f * xn - 0.2f * yn);
            if (x < w / 8 && y < h / 8)
                z = 0.f;
            // Rows are found by the stride in bytes, since an image may pad them; the typed
            // pointer is formed only after that step.
            unsigned char* row = image->getData() + size_t(y) * image->getStride();
            if (millimetres)
                reinterpret_cast<uint16_t*>(row)[x] = uint16_t(std::lround(z * 1000.f));
            else
                reinterpret_cast<float*>(row)[x] = z;
        }
    return image;
}

// The metric depth the extractor works from.
Depth metricOf(const AR::Common::Image& image) {
    // The result has no row padding. The factor 0.001f is applied in float because later checks
    // compare these depths for exact equality.
    Depth depth(AR::Math::Vec2I(image.getWidth(), image.getHeight()), 0.f);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x) {
            const unsigned char* row = image.getData() + size_t(y) * image.getStride();
            depth.pixels()[y * image.getWidth() + x] =
                image.getFormat() == AR::Common::DEPTH_USHORT ? float(reinterpret_cast<const uint16_t*>(row)[x]) * 0.001f
                                                              : reinterpret_cast<const float*>(row)[x];
        }
    return depth;
}

// The section is a reference into the config, and tests change it after the extractor is built, so
// they depend on the extractor reading the config at each extraction. The members must stay in
// this order, as each is initialised from the one before.
struct ExtractorTest : ::testing::Test {
    SLAM::Config_Vesk config;
    SLAM::Config_Mapper::Config_ICPFeatureExtractor& section = config.SLAM.Mapper.ICPFeatureExtractor;
    SLAM::ICPFeatureExtractor::Ptr extractor{new SLAM::ICPFeatureExtractor(config)};

    // Uses a fresh keyframe per call, because a keyframe that already has features is refused. The
    // keyframe goes away on return, and the returned pointer keeps the record for the caller.
    SLAM::ICPFeatures::ConstPtr run(const AR::Common::Image::Ptr& depth, const SLAM::CameraPtr& cam, int* count = nullptr,
                                    unsigned short uid = 1) {
        SLAM::SourceKeyframe::Ptr k = keyframe(uid);
        k->setDepthImage(depth.get());
        const int n = extractor->extract(k.get(), cam);
        if (count)
            *count = n;
        return k->getICPFeatures();
    }
};

// Takes one keyframe through the refusals in turn: no depth map, then no camera, then a success,
// then a second extraction. Refusals return -1, while 0 is a valid count.
TEST_F(ExtractorTest, RefusesWithItsErrorTexts) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(extractor->extract(nullptr, camera(64, 48)), -1);
    EXPECT_EQ(log.count("ICPFeatureExtractor::execute(): keyframe is null"), 1u);

    SLAM::SourceKeyframe::Ptr k = keyframe(42);
    EXPECT_EQ(extractor->extract(k.get(), camera(64, 48)), -1);
    EXPECT_EQ(log.count("ICPFeatureExtractor::execute(): keyframe 42 doesn't have the depth map"), 1u);
    EXPECT_FALSE(k->getICPFeatures());

    const auto depth = planeImage(64, 48, false);
    k->setDepthImage(depth.get());
    EXPECT_EQ(extractor->extract(k.get(), SLAM::CameraPtr()), -1);
    EXPECT_EQ(log.count("keyframe 42 comes without a camera"), 1u);
    // The config is left at its defaults here, so only success is checked, not a number of points.
    EXPECT_GE(extractor->extract(k.get(), camera(64, 48)), 0);
    const SLAM::ICPFeatures* first = k->getICPFeatures().get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(extractor->extract(k.get(), camera(64, 48)), -1);
    EXPECT_EQ(log.count("ICPFeatureExtractor::execute(): keyframe 42 already has ICP features"), 1u);
    // The refused second call must leave the first record in place, not replace it.
    EXPECT_EQ(k->getICPFeatures().get(), first);

    // Rows narrower than the pixels they claim are no depth map.
    SLAM::SourceKeyframe::Ptr grey = keyframe(43);
    auto eightBit = AR::Common::Image::create(AR::Math::Vec2I(64, 48), AR::Common::GRAYSCALE);
    grey->setDepthImage(eightBit.get());
    EXPECT_EQ(extractor->extract(grey.get(), camera(64, 48)), -1);
    EXPECT_EQ(log.count("which is not a depth map"), 1u);
}

// 16-bit and float maps 320, 321 and 640 wide, GRID without a filter: the
// points are GRID's on the metric map, the centres the means of the points of
// each cell by a pinhole projection of their own, the decimated map the
// metric map's top-left pixels.
TEST_F(ExtractorTest, BuildsPointsCentresAndTheDecimatedMap) {
    section.referenceMethod = Method::GRID;
    section.sampleGrid = 6;
    section.bilateralFilterWidth = 0;
    // 320 and 321 lie on the two sides of the width at which the decimation factor changes.
    for (const auto& [w, h, millimetres] : {std::tuple<int, int, bool>{320, 240, true}, {320, 240, false},
                                            {321, 240, true}, {640, 480, false}, {640, 480, true}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << (millimetres ? " mm" : " m"));
        const auto image = planeImage(w, h, millimetres);
        const auto cam = camera(float(w), float(h));
        int count = 0;
        const SLAM::ICPFeatures::ConstPtr f = run(image, cam, &count);
        ASSERT_TRUE(f);
        const Depth metric = metricOf(*image);
        // The same library function supplies the expected points, so this checks what the
        // extractor feeds it and stores, not the function itself. Same input and same code allow
        // exact comparison, order included.
        const auto expected = AR::CV::setICPReferenceFromDepthMap<float>(metric, AR::Math::SE3<float>(), *cam, 6);
        ASSERT_EQ(f->mReferencePoints.size(), expected.size());
        EXPECT_EQ(count, int(expected.size()));
        for (uint32_t i = 0; i < expected.size(); ++i)
            for (int k = 0; k < 6; ++k)
                ASSERT_EQ(f->mReferencePoints[i][k], expected[i][k]) << i;

        double sums[192][3] = {};
        int counts[192] = {};
        for (const auto& p : expected) {
            const double u = kFocal * p[0] / p[2] + 0.5 * w, v = kFocal * p[1] / p[2] + 0.5 * h;
            // Cells form 16 columns by 12 rows, stored row by row: in a 320x240 map, pixel (160,
            // 120) falls in row 6, column 8, cell 6 * 16 + 8 = 104.
            const int cell = int(v * 12.0 / h) * 16 + int(u * 16.0 / w);
            for (int k = 0; k < 3; ++k)
                sums[cell][k] += p[k];
            ++counts[cell];
        }
        ASSERT_EQ(f->mFeatureCenters.size(), 192u);
        // At 320x240 a cell is 20x20 pixels and the hole 40x30, so cell 0 gets no points and must
        // report a zero centre.
        EXPECT_EQ(counts[0], 0) << "the corner hole";
        for (int cell = 0; cell < 192; ++cell)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(f->mFeatureCenters[uint32_t(cell)][k], counts[cell] ? sums[cell][k] / counts[cell] : 0.0,
                            1e-5)
                    << cell;

        // 320 wide gives 80 columns, 321 gives 40 and 640 gives 80.
        const int factor = w > 320 ? 8 : 4;
        ASSERT_EQ(f->mSubsampledDepth.width(), w / factor);
        ASSERT_EQ(f->mSubsampledDepth.height(), h / factor);
        for (int j = 0; j < h / factor; ++j)
            for (int i = 0; i < w / factor; ++i)
                ASSERT_EQ(f->mSubsampledDepth.pixels()[j * f->mSubsampledDepth.bufferSize()(0) + i],
                          metric.pixels()[j * factor * w + i * factor]);
    }
}

TEST_F(ExtractorTest, MillimetresBecomeMetres) {
    section.referenceMethod = Method::GRID;
    section.bilateralFilterWidth = 0;
    auto image = AR::Common::Image::create(AR::Math::Vec2I(16, 8), AR::Common::DEPTH_USHORT);
    // Column 0 has no depth and the rest is 2 m. Width 16 is decimated by 4, so output pixel 0
    // comes from column 0 and pixel 1 from column 4.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            reinterpret_cast<uint16_t*>(image->getData() + y * image->getStride())[x] = x == 0 ? 0 : 2000;
    const auto f = run(image, camera(16, 8));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->mSubsampledDepth.width(), 4);
    EXPECT_EQ(f->mSubsampledDepth.pixels()[0], 0.f);
    EXPECT_EQ(f->mSubsampledDepth.pixels()[1], 2000.f * 0.001f);
}

// The filter width picks the filter and its range; under NORMAL the 5x5
// filter takes the sampling step, under GRID the grid step. NORMAL with room
// for every candidate returns all of them, so both are compared as sets.
TEST_F(ExtractorTest, TheFilterWidthChoosesTheFilter) {
    const int w = 96, h = 72;
    const auto image = planeImage(w, h, true);
    const auto cam = camera(float(w), float(h));
    const Depth metric = metricOf(*image);
    const struct {
        // Widths 1 and 2 select the 5x5 filter with range 0.3, 3 and above the 7x7 filter with
        // range 0.03, and 0 leaves the map unfiltered.
        Method method;
        int width;
    } cases[] = {{Method::GRID, 0}, {Method::GRID, 2}, {Method::GRID, 3},
                 {Method::NORMAL, 0}, {Method::NORMAL, 1}, {Method::NORMAL, 5}};
    unsigned short uid = 1;
    for (const auto& c : cases) {
        section.referenceMethod = c.method;
        section.bilateralFilterWidth = c.width;
        section.sampleGrid = 4;
        section.samplingStep = 3;
        // More than the 96 * 72 = 6912 pixels, so the limit never cuts the candidates.
        section.maxPoints = 100000;
        // Starts at zero, so pixels the sparse filter does not write count as having no depth.
        Depth filtered(AR::Math::Vec2I(w, h), 0.f);
        const Depth* view = &metric;
        if (c.width > 2) {
            Filter::bilateral7x7(metric, filtered, 0.03f, false);
            view = &filtered;
        } else if (c.width > 0) {
            Filter::bilateral5x5(metric, filtered, 0.3f, c.method == Method::NORMAL ? 3 : 4);
            view = &filtered;
        }
        const auto expected =
            c.method == Method::GRID
                ? AR::CV::setICPReferenceFromDepthMap<float>(*view, AR::Math::SE3<float>(), *cam, 4)
                : AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(*view, AR::Math::SE3<float>(), *cam,
                                                                            100000, 3);
        const auto f = run(image, cam, nullptr, uid++);
        ASSERT_TRUE(f);
        std::set<std::vector<float>> got, want;
        for (const auto& e : f->mReferencePoints)
            got.insert({e[0], e[1], e[2], e[3], e[4], e[5]});
        for (const auto& e : expected)
            want.insert({e[0], e[1], e[2], e[3], e[4], e[5]});
        // Keeps the comparison below from passing on two empty sets.
        EXPECT_GT(want.size(), 20u);
        EXPECT_EQ(got, want) << int(c.method) << " width " << c.width;
    }
}

// Runs one extractor through a series of cameras and depth sizes, so the order of the runs
// matters: each checks whether the camera held from the run before is kept or replaced.
TEST_F(ExtractorTest, TheCameraFollowsTheDepthSizeAndTheIntrinsics) {
    section.referenceMethod = Method::GRID;
    const auto big = camera(640, 480, 500.f);
    ASSERT_TRUE(run(planeImage(320, 240, true), big));
    ASSERT_TRUE(extractor->getCamera());
    EXPECT_EQ(extractor->getCamera()->getSize(), Vec2F(320.f, 240.f));
    // The focal length scales with the width: 500 * 320 / 640 = 250. Below, 520 gives 260, and 480
    // at width 160 gives 120.
    EXPECT_FLOAT_EQ(extractor->getCamera()->getOriginalFocalLength()[0], 250.f);

    // Another camera object with the same intrinsics: the held camera stays.
    const AR::CV::Camera<float>* held = extractor->getCamera().get();
    ASSERT_TRUE(run(planeImage(320, 240, true), camera(640, 480, 500.f), nullptr, 2));
    // Comparing addresses shows that the camera was not rebuilt, which equal values alone would
    // not.
    EXPECT_EQ(extractor->getCamera().get(), held);

    // The online calibration moved the focal length: the camera is made again.
    ASSERT_TRUE(run(planeImage(320, 240, true), camera(640, 480, 520.f), nullptr, 3));
    EXPECT_FLOAT_EQ(extractor->getCamera()->getOriginalFocalLength()[0], 260.f);

    // A depth map of a new size rescales the argument camera.
    ASSERT_TRUE(run(planeImage(160, 120, false), camera(640, 480, 480.f), nullptr, 4));
    EXPECT_EQ(extractor->getCamera()->getSize(), Vec2F(160.f, 120.f));
    EXPECT_FLOAT_EQ(extractor->getCamera()->getOriginalFocalLength()[0], 120.f);

    // A camera of the depth size is taken as it is.
    const auto exact = camera(160, 120, 100.f);
    ASSERT_TRUE(run(planeImage(160, 120, false), exact, nullptr, 5));
    // Pointer equality again: the caller's own object is held, not a scaled copy.
    EXPECT_EQ(extractor->getCamera(), exact);
}

TEST_F(ExtractorTest, EmptyResultsStillAttachARecord) {
    auto empty = AR::Common::Image::create(AR::Math::Vec2I(64, 48), AR::Common::DEPTH_FLOAT);
    // Clears whole strides, padding included, so no pixel has depth.
    std::memset(empty->getData(), 0, size_t(empty->getStride()) * 48);
    const struct {
        Method method;
        int maxPoints, samplingStep;
        const char* error;
        size_t centres;
    } cases[] = {
        {Method::NORMAL, 10, 1, nullptr, 192},
        {Method::GRID, 10, 1, nullptr, 192},
        {Method::NORMAL, -1, 1, "must not be negative and at least 1", 192},
        {Method::NORMAL, 10, 0, "must not be negative and at least 1", 192},
        {Method(7), 10, 1, "AR_ASSERT false", 0},
    };
    unsigned short uid = 10;
    for (const auto& c : cases) {
        section.referenceMethod = c.method;
        section.maxPoints = c.maxPoints;
        section.samplingStep = c.samplingStep;
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        int count = -2;
        // The negative point limit runs on a map full of depth, so its empty result comes from the
        // parameter and not from the map.
        const auto f = run(c.error && c.maxPoints < 0 ? planeImage(64, 48, false) : empty, camera(64, 48), &count,
                           uid++);
        ASSERT_TRUE(f);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(f->mReferencePoints.size(), 0u);
        EXPECT_EQ(f->mFeatureCenters.size(), c.centres);
        for (const Vec3F& centre : f->mFeatureCenters)
            EXPECT_EQ(centre, Vec3F(0.f, 0.f, 0.f));
        if (c.error) {
            EXPECT_EQ(log.count(c.error), 1u) << c.error;
        } else {
            EXPECT_EQ(log.lines().size(), 0u);
        }
    }
}

// Calls the centre computation directly on a hand-made record, with no keyframe or extraction
// involved.
TEST(ICPFeatureCentres, AllPointsInOneCellGiveTheirMean) {
    SLAM::ICPFeatures record;
    const Vec3F points[3] = {Vec3F(0.01f, 0.02f, 2.f), Vec3F(0.02f, 0.01f, 2.2f), Vec3F(0.f, 0.f, 1.8f)};
    for (const Vec3F& p : points)
        record.mReferencePoints.push_back(AR::Math::Vector<float, 6>(p[0], p[1], p[2], 0.f, 0.f, 1.f));
    // A point behind the camera cannot be projected: it must log one failed assertion and stay out
    // of the mean, without stopping the others.
    record.mReferencePoints.push_back(AR::Math::Vector<float, 6>(0.f, 0.f, -1.f, 0.f, 0.f, 1.f)); // behind
    const Depth depth(AR::Math::Vec2I(160, 120), 1.f);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    SLAM::ICPFeatureExtractor::computeFeatureCenters(depth, AR::Math::SE3<float>(), camera(160, 120), &record);
    EXPECT_EQ(log.count("AR_ASSERT success"), 1u);
    ASSERT_EQ(record.mFeatureCenters.size(), 192u);
    // Pixel (80 + ~3, 60 + ~3): column 8, row 6.
    const Vec3F mean = (points[0] + points[1] + points[2]) * (1.f / 3.f);
    for (uint32_t cell = 0; cell < 192; ++cell) {
        const Vec3F expected = cell == 6 * 16 + 8 ? mean : Vec3F(0.f, 0.f, 0.f);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(record.mFeatureCenters[cell][k], expected[k], 1e-6f) << cell;
    }
}

} // namespace
