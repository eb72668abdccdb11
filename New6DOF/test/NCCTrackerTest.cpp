/*
 * Checks the coarse-to-fine patch search and the tracker built on it against synthetic images
 * whose true feature positions follow from a formula. The Search fixture renders a texture and a
 * warped copy, cuts templates from the first, and runs trackOnLevel from the coarsest level down
 * to 0 on the second, so location and result carry over from level to level. The Tracker fixture
 * puts keyframe pixels onto a plane in space, projects them into a moved frame and compares the
 * observations written to the map features. The current image has to be in place before any
 * search, and the fixtures keep images and map features alive meanwhile.
 */
#include "New6DOF/NCCTracker.h"

#include "New6DOF/MapFeature.h"
#include "SceneFixture.h"

#include "LogCapture.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using PM = AR::CV::PatchMatch8x8;
using namespace New6DOF;
using namespace New6DOF::Testing;

// The matcher runs on the host's vector units.
struct VectorUnits : ::testing::Environment {
    void SetUp() override { nubo_test_set_kpe_units(2); }
};
// The pointer exists so that registration runs as a namespace-scope initialiser, before main
// starts the tests. GoogleTest takes ownership of the environment and calls its SetUp ahead of the
// first test.
const auto* const kUnits = ::testing::AddGlobalTestEnvironment(new VectorUnits);

// Smooth value noise on a grid of 10 pixels: no repeating structure to lock onto.
double coarse(double x, double y) {
    // Hashes a lattice node to a grey value from 0 to 255. The arithmetic is unsigned so that
    // overflow wraps in a defined way, and the same node gives the same value in each of the four
    // cells that share it.
    const auto grid = [](int i, int j) {
        uint32_t h = uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u;
        h = (h ^ (h >> 13)) * 1274126177u;
        return double((h >> 8) & 255);
    };
    // One lattice cell is 10 pixels. The offset of 50 cells keeps the lattice indices positive for
    // coordinates down to -500, far beyond the shifts used here.
    const double gx = x / 10.0 + 50, gy = y / 10.0 + 50;
    const int i = int(std::floor(gx)), j = int(std::floor(gy));
    // The weight has zero slope at 0 and at 1, so the texture's gradient stays continuous across
    // cell borders and the grid lines do not show up as edges.
    const auto smoothstep = [](double t) { return t * t * (3 - 2 * t); };
    const double u = smoothstep(gx - i), v = smoothstep(gy - j);
    const double top = grid(i, j) * (1 - u) + grid(i + 1, j) * u;
    const double bottom = grid(i, j + 1) * (1 - u) + grid(i + 1, j + 1) * u;
    return top * (1 - v) + bottom * v;
}

// The two terms add at most 45 and 40 to the mean of 128, so values stay between 43 and 213 and
// the clamp in image() does not flatten any of this texture.
double smooth(double x, double y) {
    return 128 + 45 * std::sin(0.55 * x + 0.8 * std::sin(0.09 * y)) * std::cos(0.47 * y + 0.2 * std::sin(0.1 * x)) +
           40 * std::tanh(2.0 * std::sin(0.23 * x - 0.17 * y) * std::sin(0.31 * y + 0.05 * x));
}

// f(A (x, y) + t): an affine change of the texture (A = I: a shift by -t).
AR::CV::Image8 image(double a00, double a01, double a10, double a11, double tx, double ty,
                     double (*f)(double, double) = smooth) {
    AR::CV::Image8 im(AR::Math::Vec2I(320, 240), 0);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // 4 x 4 supersampling against aliasing.
            double sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    // The four offsets are -0.375, -0.125, 0.125 and 0.375, symmetric about the
                    // pixel. Integer coordinates are therefore pixel centres, which the true
                    // positions computed in the tests rely on.
                    const double u = x + (i + 0.5) / 4 - 0.5, v = y + (j + 0.5) / 4 - 0.5;
                    sum += f(a00 * u + a01 * v + tx, a10 * u + a11 * v + ty);
                }
            // Rows are bufferSize()(0) apart, which need not equal the width of 320. The clamp
            // comes before the cast because converting an out-of-range double to uint8_t is
            // undefined.
            im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(std::max(0.0, std::min(255.0, sum / 16)));
        }
    return im;
}

// Runs the level search directly, without keyframes or poses. A test calls setCurrent(), builds
// its features with feature() and then calls track() or trackOnLevel().
struct Search : ::testing::Test {
    Cameras rig{AR::CV::CalibrationInfo()};
    New6DOFParams params;
    TarqSession session;
    TarqImages tarq;
    // Built from tarq, so it has to be declared after it: members are initialised in declaration
    // order.
    FullImageData frame{tarq};
    // A member and not a local, because setCurrent() hands its address to the image map.
    AR::CV::Image8 current;
    // Owns the map features. A visible feature holds just a weak link, so without this list the
    // features would be gone as soon as feature() returns.
    std::vector<MapFeaturePtr> keep;

    void SetUp() override {
        rig.setupEmptyCalibrationWithDefaultIds(1);
        params.NCC.enabled = true;
        // With this flag on, the search returns NO_RESULTS, as IlmoSearchesNothing shows, so the
        // matching tests need it off.
        params.NCC.useIlmo = false;
    }
    void setCurrent(const AR::CV::Image8& im) {
        current = im;
        // The id must be the one later passed to trackOnLevel(), since the image is looked up by
        // camera.
        current.setCamId(rig[0].getCamId());
        current.setDataTimestamp(1);
        VIO::CamImageMap images;
        images.addImage(&current);
        // Rebuilt for each new current image. A test that swaps the image calls setCurrent() again
        // before it searches.
        frame.imageData = ImageData::make(rig, params, images);
    }
    // A feature whose templates are the reference image's patches around ref
    // (warp M from current pixels to reference pixels), predicted at pos.
    TrackableFeature feature(const AR::CV::Image8& reference, const V2& ref, const V2& pos, float radius,
                             const AR::Math::Matrix22F& M = AR::Math::Matrix22F(1, 0, 0, 1)) {
        // Ids count up from 1. The position is a placeholder and the descriptor null: this search
        // works from the templates stored in the feature, not from the map.
        keep.push_back(std::make_shared<MapFeature>(int64_t(keep.size()) + 1, V3(0, 0, 1), nullptr));
        TrackableFeature f;
        f.visibleFeature = VisibleFeature::make(keep.back(), pos, rig[0].getCamId(), radius);
        // One template per level, pushed in order from level 0. params.NCC.levels must therefore
        // have its final value before feature() is called, and the tests that use a single level
        // lower it first.
        for (int L = 0; L < params.NCC.levels; ++L) EXPECT_TRUE(extractPatch(ref, reference, M, L, f.patches));
        // The search starts from location and replaces it on success, so it begins as the
        // prediction, in level-0 pixels.
        f.location = pos;
        return f;
    }
    // Goes from the coarsest level to the finest. Each level starts from the location the one
    // before it left in the feature, so a large offset is reduced at low resolution before level 0
    // refines it to a fraction of a pixel.
    void track(std::vector<TrackableFeature>& features) {
        TrackingInputs inputs(params, session);
        for (int L = params.NCC.levels - 1; L >= 0; --L)
            inputs.trackOnLevel(frame, L, rig[0].getCamId(), features, nullptr);
    }
};

TEST_F(Search, SubPixelShiftsAndAffineChangesAtLevelZero) {
    const AR::CV::Image8 reference = image(1, 0, 0, 1, 0, 0);
    struct Case {
        // A shift below one pixel, a shift of several pixels, and an affine change with a small
        // shift. The first two have the identity as their warp.
        double a00, a01, a10, a11, dx, dy;
    } cases[] = {{1, 0, 0, 1, 0.3, -0.45}, {1, 0, 0, 1, -2.7, 1.2}, {1.05, 0.08, -0.06, 0.97, 0.4, 0.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dx);
        // The current image shows the reference content moved: reference point
        // q appears at p with q = A p - t, t = (dx, dy) after A.
        setCurrent(image(c.a00, c.a01, c.a10, c.a11, -c.dx, -c.dy));
        // For the third case 1.05 * 0.97 + 0.08 * 0.06 = 1.0233, the divisor in the inverse below.
        const double det = c.a00 * c.a11 - c.a01 * c.a10;
        std::vector<TrackableFeature> features;
        std::vector<V2> truth;
        for (const V2& q : {V2(100, 80), V2(200, 150), V2(160, 110), V2(240, 90)}) {
            // p = A^-1 (q + t)
            const double qx = q(0) + c.dx, qy = q(1) + c.dy;
            // In the third case q = (100, 80) gives q + t = (100.4, 80.2) and p = (90.972, 90.234)
            // / 1.0233, about (88.90, 88.18).
            const V2 p(float((c.a11 * qx - c.a01 * qy) / det), float((-c.a10 * qx + c.a00 * qy) / det));
            truth.push_back(p);
            // The prediction is the true position rounded and moved by (2, -1), so it is wrong by
            // up to 2.5 pixels in x and 1.5 in y, well inside the radius of 10. For p = (100.3,
            // 79.55) it is (102, 79). The warp passed is A itself, as it takes current pixels to
            // reference pixels.
            features.push_back(feature(reference, q, V2(std::round(p(0)) + 2, std::round(p(1)) - 1), 10,
                                       AR::Math::Matrix22F(float(c.a00), float(c.a01), float(c.a10), float(c.a11))));
        }
        track(features);
        for (size_t i = 0; i < features.size(); ++i) {
            // ASSERT and not EXPECT: after a failed search the location says nothing about the
            // match, so comparing it would only add noise.
            ASSERT_EQ(features[i].result, SUCCESS) << trackResultToString(features[i].result) << " " << i;
            EXPECT_NEAR(features[i].location(0), truth[i](0), 0.15f) << i; // the matcher's refinement
            EXPECT_NEAR(features[i].location(1), truth[i](1), 0.15f) << i;
        }
    }
}

TEST_F(Search, ThirtyPixelsFoundThroughTilesAndBorders) {
    // Coarse levels sample the keyframe image with steps of 4 unsmoothed: a
    // texture without fine detail there.
    const AR::CV::Image8 reference = image(1, 0, 0, 1, 0, 0, coarse);
    // Content 30 pixels right and 8 down: inside a tile at level 2 (the
    // tiles' edge rows hold no interior maximum).
    setCurrent(image(1, 0, 0, 1, -30.0, -8.0, coarse));
    std::vector<TrackableFeature> features;
    // Template and prediction share the point (120, 120), so the whole shift of (30, 8) is left to
    // the search. It fits the radius of 40, and at level 2 it shrinks to 7.5 by 2 pixels.
    features.push_back(feature(reference, V2(120, 120), V2(120, 120), 40));
    track(features);
    EXPECT_EQ(features[0].result, SUCCESS);
    EXPECT_NEAR(features[0].location(0), 150.0f, 0.2f);
    EXPECT_NEAR(features[0].location(1), 128.0f, 0.2f);
    // Level-2 x = 7: no item there, still pending, searched one level finer.
    setCurrent(image(1, 0, 0, 1, -1.0, 0.0, coarse));
    std::vector<TrackableFeature> near;
    // The content moved 1 pixel right, so the point at x = 29 now shows at 30. At level 2 the
    // prediction is 29 / 4 = 7.25, which lies too close to the border.
    near.push_back(feature(reference, V2(29, 100), V2(29, 100), 10));
    TrackingInputs inputs2(params, session);
    inputs2.trackOnLevel(frame, 2, rig[0].getCamId(), near, nullptr);
    // CLIPPING is not final here. The feature is taken up again at level 1, where x is about 14.5,
    // and the later result overwrites this one.
    EXPECT_EQ(near[0].result, CLIPPING);
    inputs2.trackOnLevel(frame, 1, rig[0].getCamId(), near, nullptr);
    inputs2.trackOnLevel(frame, 0, rig[0].getCamId(), near, nullptr);
    EXPECT_EQ(near[0].result, SUCCESS);
    EXPECT_NEAR(near[0].location(0), 30.0f, 0.25f);
    // Searched too close to the border: the matcher clips, the feature stays pending.
    params.NCC.levels = 1;
    // One level is left, so a clipped search has no finer level to recover on.
    std::vector<TrackableFeature> edge;
    edge.push_back(feature(reference, V2(10, 100), V2(8, 100), 6)); // x 8: inside the test, box too wide
    TrackingInputs inputs(params, session);
    inputs.trackOnLevel(frame, 0, rig[0].getCamId(), edge, nullptr);
    EXPECT_EQ(edge[0].result, CLIPPING);
}

// Periodic across (period 4), aperiodic down: equal peaks 4 pixels apart.
double stripes(double x, double y) {
    // A patch moved by 4 pixels in x is identical to the original, while the modulated sine in y
    // leaves no second match in that direction.
    return 128 + 60 * std::sin(2 * M_PI * x / 4.0) + 40 * std::sin(0.5 * y + 0.3 * std::sin(0.2 * y));
}
double noise(double x, double y) {
    // Cells are 1/7 pixel wide and not interpolated, so neighbouring pixels are unrelated. The 16
    // samples of a pixel lie 1.75 cells apart and average different hash values.
    const uint32_t h = uint32_t(int(x * 7)) * 73856093u ^ uint32_t(int(y * 7)) * 19349663u;
    return double((h * 2654435761u) >> 24);
}
// The same hash read far away from the area noise() covers, so the two images share no content
// that could match.
double noise2(double x, double y) { return noise(x + 1000, y - 777); }

TEST_F(Search, StripesAreAmbiguousAndNoiseIsTooWeak) {
    params.NCC.levels = 1;
    const AR::CV::Image8 striped = image(1, 0, 0, 1, 0, 0, stripes);
    setCurrent(striped);
    std::vector<TrackableFeature> f1;
    // A radius of 6 reaches past the period of 4, so equally strong peaks near x = 96 and x = 104
    // compete with the true one at 100.
    f1.push_back(feature(striped, V2(100, 100), V2(100, 100), 6));
    track(f1);
    EXPECT_EQ(f1[0].result, AMBIGUOUS);
    params.NCC.adaptive = false;
    setCurrent(image(1, 0, 0, 1, 0, 0, noise2));
    std::vector<TrackableFeature> f2;
    // The template comes from one noise image and the search runs in the other. A peak found there
    // is chance and must not be accepted.
    f2.push_back(feature(image(1, 0, 0, 1, 0, 0, noise), V2(100, 100), V2(100, 100), 4));
    track(f2);
    EXPECT_EQ(f2[0].result, TOO_WEAK);
}

TEST_F(Search, ThresholdMergeAndEvaluationTables) {
    TrackingInputs inputs(params, session);
    // Replaces the match lists by one single-match list per score, the form in which the threshold
    // sees the features of a level. Clearing first keeps the cases independent.
    const auto lists = [&](std::initializer_list<float> first) {
        inputs.matchLists.clear();
        for (float s : first) {
            PM::MatchSmallVector l;
            PM::Match m{Vec2F(0, 0), s, AR::Math::Matrix22F(0, 0, 0, 0)};
            l.push_back(m);
            inputs.matchLists.push_back(l);
        }
    };
    // 80 is the default NCC.minMatchStrength. The middle of these scores is 75 and 0.9 of it would
    // be 67.5, yet the fixed threshold is expected to stay.
    lists({100, 90, 60, 30});
    EXPECT_EQ(inputs.computeMatchStrengthThresh(0), 80.0f);
    // Here the threshold drops to 0.9 * 60 = 54, the scaled middle score, but at level 0 only: the
    // same lists at level 1 keep 80.
    lists({70, 60, 50});
    EXPECT_FLOAT_EQ(inputs.computeMatchStrengthThresh(0), 54.0f);
    EXPECT_EQ(inputs.computeMatchStrengthThresh(1), 80.0f);
    // With an even number of scores the middle is the mean of the two central ones: (60 + 50) / 2
    // = 55, giving 49.5.
    lists({70, 60, 50, 44});
    EXPECT_FLOAT_EQ(inputs.computeMatchStrengthThresh(0), 0.9f * 55.0f);
    // Without matches there is no middle score, and the fixed threshold has to come back.
    lists({});
    EXPECT_EQ(inputs.computeMatchStrengthThresh(0), 80.0f);

    // Two tiles on one peak 0.4 pixels apart; a third copy behind a distinct match stays.
    inputs.matchLists.clear();
    const auto match = [](float x, float s) { return PM::Match{Vec2F(x, 10), s, AR::Math::Matrix22F(0, 0, 0, 0)}; };
    PM::MatchSmallVector t0, t1, t2, t3;
    t0.push_back(match(20.0f, 90));
    t0.push_back(match(30.0f, 50));
    t1.push_back(match(20.4f, 89));
    t2.push_back(match(20.2f, 40));
    t3.push_back(match(5.0f, -1002)); // a failed tile does not count
    for (auto* t : {&t0, &t1, &t2, &t3}) inputs.matchLists.push_back(*t);
    PM::MatchSmallVector merged;
    // By falling score the candidates are 90 at x 20.0, 89 at 20.4, 50 at 30.0 and 40 at 20.2. The
    // 89 is dropped as a copy of the 90 just before it. The 40 is just as near to that peak but
    // follows the 50, so it survives. The negative entry is an error code and not a score, and it
    // disappears.
    inputs.mergeResults(0, 3, merged);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].score, 90.0f);
    EXPECT_EQ(merged[1].score, 50.0f);
    EXPECT_EQ(merged[2].score, 40.0f);

    const AR::CV::Image8 plain = image(1, 0, 0, 1, 0, 0);
    setCurrent(plain);
    auto f = feature(plain, V2(100, 100), V2(100, 100), 10);
    // All cases run with a threshold of 80. A lead of 2 over the second match is ambiguous and a
    // lead of 4 is not. At level 0 a best score below 80 is TOO_WEAK, while levels 1 and 2 let 60
    // or 70 pass, as a finer level still follows. A negative score is a matcher error code, and a
    // position that is not a number is an error however good its score.
    const struct {
        std::vector<std::pair<float, float>> matches; // (x, score)
        int level;
        TrackResult expected;
    } cases[] = {{{{10, 70}, {20, 68}}, 1, AMBIGUOUS},
                 {{{10, 70}, {20, 66}}, 0, TOO_WEAK},
                 {{{10, 70}, {20, 66}}, 2, SUCCESS},
                 {{{10, 60}}, 0, TOO_WEAK},
                 {{{10, 60}}, 1, SUCCESS},
                 {{{10, -1002}}, 0, CLIPPING},
                 {{}, 0, NO_RESULTS},
                 {{{std::numeric_limits<float>::quiet_NaN(), 99}}, 0, KPE_ERROR}};
    for (const auto& c : cases) {
        PM::MatchSmallVector m;
        for (const auto& p : c.matches) m.push_back(match(p.first, p.second));
        // A marker value that no successful case produces, so the checks below can tell whether
        // the location was written.
        f.location = Vec2F(7, 7);
        LogCapture log(Logger::ERROR);
        inputs.evalResults(c.level, m, *frame.imageData, f, 80.0f, nullptr);
        EXPECT_EQ(f.result, c.expected) << c.level;
        if (c.expected == SUCCESS) {
            // Matches are in pixels of their level and the location is in level-0 pixels: x = 10
            // becomes 20 at level 1 and 40 at level 2.
            EXPECT_EQ(f.location(0), 10.0f * float(1 << c.level));
        } else {
            // A failure must leave the prediction alone, because a finer level may still start
            // from it.
            EXPECT_EQ(f.location(0), 7.0f);
        }
    }
    EXPECT_EQ(trackResultToString(CLIPPING), "CLIPPING");
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(trackResultToString(TrackResult(17)), "ERROR!");
    // The codes -999 and -1011 have no result of their own and fall back to KPE_ERROR, whereas
    // -1003 is translated.
    EXPECT_EQ(patchMatchResultToTrackResult(PM::RESULT(-1003)), NO_GOOD_MATCH);
    EXPECT_EQ(patchMatchResultToTrackResult(PM::RESULT(-999)), KPE_ERROR);
    EXPECT_EQ(patchMatchResultToTrackResult(PM::RESULT(-1011)), KPE_ERROR);
    EXPECT_EQ(log.count("0 && \"Unhandled enum\""), 2u);
}

TEST_F(Search, TileOffsetsStayInsideTheImage) {
    TrackingInputs inputs(params, session);
    AR::Math::Vec2I o[4];
    // In the middle of the image the four tiles sit 5 pixels off the centre on each diagonal,
    // listed as (-,-), (-,+), (+,+), (+,-).
    inputs.setupOffsets(AR::Math::Vec2I(80, 60), AR::Math::Vec2I(40, 30), o);
    EXPECT_EQ(o[0], AR::Math::Vec2I(-5, -5));
    EXPECT_EQ(o[1], AR::Math::Vec2I(-5, 5));
    EXPECT_EQ(o[2], AR::Math::Vec2I(5, 5));
    EXPECT_EQ(o[3], AR::Math::Vec2I(5, -5));
    inputs.setupOffsets(AR::Math::Vec2I(80, 60), AR::Math::Vec2I(8, 52), o);
    // Near a border the offset is cut so that the tile centre stays 5 pixels inside: x becomes 8 -
    // 3 = 5, and y becomes 52 + 2 = 54, which is 5 short of the last row, 59.
    EXPECT_EQ(o[0], AR::Math::Vec2I(-3, -5));
    EXPECT_EQ(o[2], AR::Math::Vec2I(5, 2));
}

TEST_F(Search, IlmoSearchesNothing) {
    params.NCC.useIlmo = true;
    LogCapture log(Logger::WARNING);
    const AR::CV::Image8 reference = image(1, 0, 0, 1, 0, 0);
    setCurrent(reference);
    std::vector<TrackableFeature> f;
    f.push_back(feature(reference, V2(100, 100), V2(100, 100), 10));
    track(f);
    EXPECT_EQ(f[0].result, NO_RESULTS);
    // track() goes through all the levels, yet the warning must appear once and not once per
    // level.
    EXPECT_EQ(log.count("NCC.useIlmo is set"), 1u);
}

// Each feature of a level is marked with a plus of arm 2 at its location:
// blue when it got search items, dark blue when not. (No search runs here,
// so nothing else is drawn.)
TEST_F(Search, LevelMarksArePlusSignsOfArmTwo) {
    params.NCC.useIlmo = true;
    params.NCC.levels = 1;
    LogCapture log(Logger::WARNING);
    const AR::CV::Image8 reference = image(1, 0, 0, 1, 0, 0);
    setCurrent(reference);
    std::vector<TrackableFeature> f;
    // The mark is expected at (100, 60), so the location is cut to whole pixels: rounding 100.7
    // would put it at 101.
    f.push_back(feature(reference, V2(100, 100), V2(100.7f, 60.2f), 3));
    f.push_back(feature(reference, V2(100, 100), V2(200, 150), 3));
    f[1].result = NO_RESULTS; // not searched again
    // An arm of 2 around x = 1 would start at -1, outside the image, so the whole mark is left out
    // and not just the part that does not fit.
    f.push_back(feature(reference, V2(100, 100), V2(1.5f, 150), 3)); // too close to the border to mark
    auto debug = std::make_shared<DebugImages>();
    (*debug)[rig[0].getCamId()] = AR::CV::Image<AR::CV::Pixel24>(AR::Math::Vec2I(320, 240), AR::CV::Pixel24{{0, 0, 0}});
    TrackingInputs inputs(params, session);
    inputs.trackOnLevel(frame, 0, rig[0].getCamId(), f, debug);
    const AR::CV::Image<AR::CV::Pixel24>& im = (*debug)[rig[0].getCamId()];
    const auto colourAt = [&](int x, int y) {
        const AR::CV::Pixel24 p = im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)];
        return std::vector<int>{p.c[0], p.c[1], p.c[2]};
    };
    const struct {
        int x, y;
        // The ends of the arms are checked together with pixels just past them and on the
        // diagonals, so a longer arm, a filled square or a shifted centre would each fail.
        std::vector<int> rgb;
    } cases[] = {
        {100, 60, {0, 0, 255}}, {98, 60, {0, 0, 255}},  {102, 60, {0, 0, 255}}, {100, 58, {0, 0, 255}},
        {100, 62, {0, 0, 255}}, {101, 61, {0, 0, 0}},   {103, 60, {0, 0, 0}},   {200, 150, {0, 0, 128}},
        {198, 150, {0, 0, 128}}, {200, 152, {0, 0, 128}}, {199, 149, {0, 0, 0}}, {1, 150, {0, 0, 0}},
        {3, 150, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(colourAt(c.x, c.y), c.rgb) << c.x << "," << c.y;
}

// The whole tracker on the textured plane seen from a keyframe and a moved frame.
struct Tracker : ::testing::Test {
    PlaneScene s;
    New6DOFParams params;
    TarqSession session;
    TarqImages tarq;
    FullImageData frame{tarq};
    KeyframePtr keyframe, current;
    PoseD kfPose, curPose; // rig to world
    AR::CV::Image8 left;
    // Takes params, which therefore has to be declared earlier.
    TrackerCoreStatistics stats{params, "", "t"};
    TrackerCoreDebugInfo debug;
    // Owns the map features, while visible links to them weakly. Removing an entry here makes the
    // feature vanish for the tracker.
    std::vector<MapFeaturePtr> features;
    SimpleVisibleFeatureSet visible;

    void SetUp() override {
        ASSERT_TRUE(s.build(2.0));
        params.NCC.enabled = true;
        params.NCC.useIlmo = false;
        kfPose = PoseD(axisAngle(0, 1, 0, 0.02), AR::Math::Vector<double, 3>(0, 0, 0));
        curPose = PoseD(axisAngle(1, 0.2, 0, 0.04), AR::Math::Vector<double, 3>(0.06, -0.02, 0.05));
        keyframe = s.keyframe(kfPose, 1000, params, true);
        left = s.renderSmooth(curPose, 0, 2000);
        VIO::CamImageMap images;
        images.addImage(&left);
        frame.imageData = ImageData::make(s.cameras, params, images);
        // Same timestamp as the image in left. Observations are stored under it, which is why the
        // test looks them up with 2000.
        current = std::make_shared<Keyframe>(2000);
        // pose_s goes from world to rig, the inverse of the poses this fixture keeps.
        current->pose_s = toFloat(curPose.inverse());
    }
    V2 project(const PoseD& rigToWorld, const V3& X) const {
        // Moves the point from world to rig and divides by depth. No offset between camera and rig
        // is applied, so the result holds for a camera placed at the rig's origin.
        const AR::Math::Vector<double, 3> q = rigToWorld.inverse() * AR::Math::Vector<double, 3>(X(0), X(1), X(2));
        AR::Math::Vector<double, 2> pix;
        EXPECT_TRUE(s.rig[0].getIntrinsics().tryIdeal2pixel(AR::Math::Vector<double, 2>(q(0) / q(2), q(1) / q(2)), pix));
        return V2(float(pix(0)), float(pix(1)));
    }
    // A map feature on the plane seen by the keyframe at pixel u.
    MapFeaturePtr add(const V2& u, const V2& predictionError) {
        AR::Math::Vector<float, 2> ideal;
        EXPECT_TRUE(s.cameras[0].getIntrinsics().tryPixel2ideal(u, ideal));
        const AR::Math::Vector<double, 3> d = kfPose.rotation().matrix() * AR::Math::Vector<double, 3>(ideal(0), ideal(1), 1);
        // Follows the viewing ray from the keyframe's centre to the plane z = s.depth. The factor
        // is the remaining distance in z divided by the ray's z, so X lands exactly on the plane.
        const AR::Math::Vector<double, 3> X = kfPose.translation() + d * ((s.depth - kfPose.translation()(2)) / d(2));
        PointWithSqrtInfo loc;
        loc.pix = u;
        loc.cam = ideal;
        loc.frameId.timestamp = 1000;
        loc.frameId.camId = s.cameras[0].getCamId();
        loc.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
        auto desc = std::make_shared<NCCDescriptor>(loc, keyframe);
        desc->normal = V3(0, 0, -1); // the plane's, facing the cameras
        auto f = std::make_shared<MapFeature>(int64_t(features.size()) + 1, V3(float(X(0)), float(X(1)), float(X(2))), desc);
        f->assign(*keyframe, loc, s.cameras);
        features.push_back(f);
        // The prediction is the true projection plus the given error, for which a radius of 20
        // pixels leaves ample room.
        visible.addFeature(VisibleFeature::make(f, project(curPose, f->getLocation_s(false)) + predictionError,
                                                s.cameras[0].getCamId(), 20.0f));
        return f;
    }
};

TEST_F(Tracker, ObservationsLandOnTheTruePositions) {
    for (const V2& u : {V2(200, 150), V2(320, 240), V2(450, 300), V2(260, 330), V2(400, 140)}) add(u, V2(3.0f, -2.0f));
    auto tracker = NCCTracker::makeNCCTracker(params, s.cameras, s.cameras[0].getCamId(), session);
    tracker->doNCCTracking(frame, visible, toFloat(curPose), debug, stats);
    // Comes after doNCCTracking(), whose results it writes to the map features. It returns how
    // many observations were added.
    EXPECT_EQ(tracker->assignMeasurementsToMapPoints(current, stats), features.size());
    for (const MapFeaturePtr& f : features) {
        ObservationsOneFrame* obs = f->getTrajectory().find(2000);
        ASSERT_NE(obs, nullptr);
        const V2 seen = obs->at(s.cameras[0].getCamId()).meas.pix;
        const V2 truth = project(curPose, f->getLocation_s(false));
        // The matcher's parabola refinement leaves up to about 0.2 pixels.
        EXPECT_NEAR(seen(0), truth(0), 0.25f);
        EXPECT_NEAR(seen(1), truth(1), 0.25f);
        EXPECT_TRUE(obs->at(s.cameras[0].getCamId()).meas.isInit());
    }
    EXPECT_EQ(stats.performanceStats.getTotal("CombinedMapFeatTrackSuccess").last, float(features.size()));
    EXPECT_EQ(stats.performanceStats.getTotal("CombinedMapFeatTrackFail").last, 0.0f);
    // Timed once for the whole call, not once for each of the five features.
    EXPECT_EQ(size_t(stats.timingStats.getTotal("ExtractPatches").count), 1u);
}

TEST_F(Tracker, ExtractionFailuresAndGoneFeatures) {
    add(V2(320, 240), V2(1, 1));
    add(V2(14, 240), V2(0, 0)); // level 2 steps 4 pixels: its template leaves the keyframe image
    add(V2(300, 200), V2(0, 0));
    std::weak_ptr<MapFeature> gone = features.back();
    features.pop_back(); // the map drops it; the visible feature keeps a weak link
    // Uses the implementation class directly because the test has to read allPatches, the result
    // kept for each feature.
    auto impl = std::make_unique<NCCTrackerImpl>(params, s.cameras, s.cameras[0].getCamId(), session);
    LogCapture log(Logger::ERROR);
    impl->doNCCTracking(frame, visible, toFloat(curPose), debug, stats);
    // The feature that is gone still has its entry, with a failure as its result, so entries and
    // visible features correspond in number.
    ASSERT_EQ(impl->allPatches.size(), 3u);
    int warpFailed = 0, extractFailed = 0, success = 0;
    for (const TrackableFeature& f : impl->allPatches) {
        warpFailed += f.result == COMPUTE_WARP_FAILED;
        success += f.result == SUCCESS;
        if (f.result == PATCH_EXTRACT_FAILED) {
            ++extractFailed;
            // Levels 0 and 1 fitted into the keyframe image and were stored before level 2 failed.
            EXPECT_EQ(f.patches.size(), 2u);
        }
    }
    EXPECT_EQ(warpFailed, 1);
    EXPECT_EQ(extractFailed, 1);
    EXPECT_EQ(success, 1);
    EXPECT_TRUE(log.contains("mapFeat"));
    EXPECT_EQ(impl->assignMeasurementsToMapPoints(current, stats), 1u);
    // Nothing to track: no observations, six zero statistics.
    SimpleVisibleFeatureSet none;
    // Runs on the same tracker, so it also shows that the previous frame's results are discarded:
    // a leftover success would make the next count 1.
    impl->doNCCTracking(frame, none, toFloat(curPose), debug, stats);
    EXPECT_EQ(impl->assignMeasurementsToMapPoints(current, stats), 0u);
    // An empty frame must record its zeros too, otherwise last would go on showing the previous
    // frame's numbers.
    for (const char* name : {"CombinedMapFeatTrackSuccess", "CombinedMapFeatTrackAmbig", "CombinedMapFeatTrackFail",
                             "CombinedOldMapFeatTrackSuccess", "CombinedOldMapFeatTrackAmbig",
                             "CombinedOldMapFeatTrackFail"})
        EXPECT_EQ(stats.performanceStats.getTotal(name).last, 0.0f) << name;
}

TEST_F(Search, ALevelForAnUnnamedCameraIsReported) {
    const AR::CV::Image8 reference = image(1, 0, 0, 1, 0, 0);
    setCurrent(reference);
    std::vector<TrackableFeature> f;
    f.push_back(feature(reference, V2(100, 100), V2(100, 100), 3));
    TrackingInputs inputs(params, session);
    LogCapture log(Logger::ERROR);
    // A default-constructed id names no camera. The call has to report this and return without
    // crashing.
    inputs.trackOnLevel(frame, 0, AR::CV::CamImageId(), f, nullptr);
    EXPECT_TRUE(log.contains("camIdx.isInit()"));
}

} // namespace
