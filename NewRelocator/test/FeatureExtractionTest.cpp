/*
 * Follows an image through the pyramid, the corner detector, the describers and the extractors
 * that join these stages. An ObservationList carries the data: detection and extraction replace
 * what it held, PatchDescriber adds descriptors to the same objects, and QSD4Describer rebuilds
 * the list with new ones. Units differ by stage: the detector gives orientation in degrees and
 * octave 0 for full resolution, while QSD4 records give 1024 steps per turn and octave 1 for full
 * resolution. Test images are generated, so many tests first check that enough keypoints exist for
 * their loops to mean something.
 */
#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/FeatureExtractor.h"
#include "NewRelocator/ImageProcessor.h"

#include "FASTHarrisTestSupport.h"
#include "LogCapture.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace {

using namespace NewRelocator;
using NewRelocator::Testing::blockImage;
using NewRelocator::Testing::pixel;
using NewRelocator::Testing::rotatedQuarter;
using AR::Common::Testing::LogCapture;

// Makes a hand-placed keypoint with a fresh identity and no descriptor. Tests use it as describer
// input or as a leftover that an extractor must discard.
ObservationUPtr observationAt(float x, float y, int octave) {
    auto o = std::make_unique<Observation>(IDGenerator::gen<Observation>());
    o->setPosPix(Observation::Vec2(x, y));
    o->setOctave(octave);
    return o;
}

// The nearest observation of the same octave within tolerance, or null.
const Observation* nearest(const ObservationList& list, float x, float y, int octave, float tolerance) {
    const Observation* best = nullptr;
    // Starting from the tolerance makes it the cut-off, and the <= below accepts a distance equal
    // to it. On a tie the later observation wins.
    float bestD = tolerance;
    for (const ObservationUPtr& o : list) {
        if (o->getOctave() != octave)
            continue;
        const float d = std::hypot(o->getPosPix()[0] - x, o->getPosPix()[1] - y);
        if (d <= bestD) {
            bestD = d;
            best = o.get();
        }
    }
    // The pointer is borrowed from the list and is valid as long as the list keeps that
    // observation.
    return best;
}

TEST(ImageProcessor, PyramidHalvesEachLevel) {
    const auto pyramid = ImageProcessor::toImagePyramid8(blockImage(320, 240, 1), 4);
    ASSERT_EQ(pyramid->numLevels(), 4);
    for (int l = 0; l < 4; ++l)
        EXPECT_EQ(pyramid->level(l).size(), AR::Math::Vec2I(320 >> l, 240 >> l));
    // Twelve requested levels are cut to 8, although 64 pixels already shrink to 1 at level 6.
    EXPECT_EQ(ImageProcessor::toImagePyramid8(blockImage(64, 64, 1), 12)->numLevels(), 8);
    // The capture has to exist before the call whose message it should hold. An image without
    // pixels is reported in the log, not thrown.
    LogCapture log(AR::Common::Logger::ERROR);
    const auto empty = ImageProcessor::toImagePyramid8(CV::Image8(), 3);
    EXPECT_TRUE(log.contains("image.width() > 0 && image.height() > 0"));
}

TEST(FastHarrisDetector, LevelBudgetsFollowTheFeatureCount) {
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    const FastHarrisDetector detector(cfg);
    ASSERT_EQ(detector.levelConfigs().size(), 3u);
    // Each level takes 0.7 of what is left: 1400 of 2000, then 420 of 600. Exact arithmetic would
    // give 126 of 180 for the last one; 125 comes from truncation, so reordering the arithmetic or
    // changing its precision can move this value.
    const int expected[] = {1400, 420, 125};
    for (int l = 0; l < 3; ++l) {
        const AR::CV::FASTHarris::CONFIG& c = detector.levelConfigs()[size_t(l)];
        EXPECT_EQ(c.maxPoints, expected[l]);
        // Every level's configuration holds the total number of levels, not its own index.
        EXPECT_EQ(c.numLevels, 3);
        EXPECT_EQ(c.fastThresholdLevel2, 17);
        EXPECT_EQ(c.fastThresholdLevel1, 60);
        EXPECT_EQ(c.fastThresholdLevel0, 80);
        EXPECT_EQ(c.harrisThreshold, 2000);
        EXPECT_TRUE(c.dynamicEnabled);
        EXPECT_EQ(c.lowSigma, 5);
        EXPECT_EQ(c.highBarrier, 35);
        EXPECT_TRUE(c.gradientOnLowerLevel);
        EXPECT_FALSE(c.boostSparseCells);
    }
}

TEST(FastHarrisDetector, RoomIsReservedForNoMoreObservationsThanPixels) {
    // A feature count of billions from the configuration is a cap, not a size.
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    cfg.nfeatures = std::numeric_limits<int>::max();
    FastHarrisDetector detector(cfg);
    ObservationList list;
    detector.detect(blockImage(64, 48, 3), list);
    EXPECT_FALSE(list.empty());
    // 64 * 48 is 3072 pixels. The factor 2 leaves slack for vector growth and still rules out a
    // reservation of the configured size.
    EXPECT_LE(list.capacity(), size_t(2 * 64 * 48));
}

TEST(FastHarrisDetector, UnusableCountsAreRefusedAtConstruction) {
    // One level above the maximum of 8, a negative level count and a negative feature count, each
    // combined with an otherwise usable value.
    const struct {
        int levels, features;
    } cases[] = {{9, 2000}, {-1, 2000}, {3, -1}};
    for (const auto& c : cases) {
        // A new capture per case, so that each refusal must log its own message. It precedes the
        // detector because the message comes from the constructor.
        LogCapture log(AR::Common::Logger::ERROR);
        NewRelocatorParams::FastHarrisDetectorConfig cfg;
        cfg.numLevels = c.levels;
        cfg.nfeatures = c.features;
        FastHarrisDetector detector(cfg);
        EXPECT_FALSE(detector.isValid());
        EXPECT_TRUE(log.contains("FastHarrisDetector refused"));
        ObservationList list;
        // A leftover entry shows that a refused detector still empties the list instead of
        // returning early with old content.
        list.push_back(observationAt(1, 1, 0));
        detector.detect(blockImage(160, 120, 2), list);
        EXPECT_TRUE(list.empty());
    }
    NewRelocatorParams::FastHarrisDetectorConfig none;
    // Zero levels is a valid setting that finds nothing, unlike the refused values above.
    none.numLevels = 0;
    FastHarrisDetector empty(none);
    EXPECT_TRUE(empty.isValid());
    ObservationList list;
    empty.detect(blockImage(160, 120, 2), list);
    EXPECT_TRUE(list.empty());
}

TEST(FastHarrisDetector, ObservationsCarryLevelScaledPositionsSizesAndOctaves) {
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    FastHarrisDetector detector(cfg);
    const CV::Image8 image = blockImage(320, 240, 3);
    ObservationList list;
    detector.detect(image, list);
    // Without this guard an empty list would pass all the loops below.
    ASSERT_GT(list.size(), 30u);
    std::set<UUID> ids;
    // Starts at the coarsest octave of three levels, so the first comparison also limits octaves
    // to 2.
    int previousOctave = 2;
    std::set<int> octaves;
    for (const ObservationUPtr& o : list) {
        const int L = o->getOctave();
        octaves.insert(L);
        EXPECT_LE(L, previousOctave) << "coarsest level first";
        previousOctave = L;
        // Sizes are 8, 16 and 24 for octaves 0, 1 and 2.
        EXPECT_EQ(o->getSize(), 8.0f * float(L + 1));
        // Level pixels are whole numbers: full-resolution positions are multiples of 2^L.
        const float scale = float(1 << L);
        // For example, level pixel 13 at octave 2 is stored as 13 * 4 = 52, and 52 mod 4 is 0.
        EXPECT_EQ(std::fmod(o->getPosPix()[0], scale), 0.0f);
        EXPECT_EQ(std::fmod(o->getPosPix()[1], scale), 0.0f);
        // findOrientation needs 4 pixels of room on the level.
        EXPECT_GE(o->getPosPix()[0] / scale, 4.0f);
        // At octave 2 the level is 320 >> 2 = 80 pixels wide, so columns must stay below 76.
        EXPECT_LT(o->getPosPix()[0] / scale, float(320 >> L) - 4.0f);
        EXPECT_GE(o->getOrientation(), 0.0f);
        EXPECT_LT(o->getOrientation(), 360.0f);
        EXPECT_FALSE(o->getDescriptor());
        ids.insert(o->getID());
    }
    // Duplicate identities would collapse in the set and make it smaller than the list.
    EXPECT_EQ(ids.size(), list.size());
    EXPECT_EQ(octaves.size(), 3u) << "every level of the 4-level pyramid is searched";
    // Orientation steps of 360/1024 degrees.
    for (const ObservationUPtr& o : list) {
        // One step is 0.3515625 degrees, so 90 degrees is step 256. The tolerance absorbs the
        // rounding of the division.
        const float steps = o->getOrientation() / 360.0f * 1024.0f;
        EXPECT_NEAR(steps, std::round(steps), 1e-3f);
    }
}

// The level budgets (0.7 of what is left, per level) keep the total below the
// feature count, so each level is cut by its own budget.
TEST(FastHarrisDetector, LevelBudgetsCapEachLevel) {
    const CV::Image8 image = blockImage(320, 240, 4);
    const struct {
        int count;
        // For 100 features: 70, then 0.7 * 30 = 21, then 0.7 * 9 = 6.3 cut to 6. For 5 features
        // level 0 gets 3.5 cut to 3, and the coarser levels must stay empty.
        int perOctave[3];
    } cases[] = {{100, {70, 21, 6}}, {5, {3, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        NewRelocatorParams::FastHarrisDetectorConfig cfg;
        cfg.nfeatures = c.count;
        FastHarrisDetector detector(cfg);
        ObservationList list;
        detector.detect(image, list);
        int perOctave[3] = {0, 0, 0};
        for (const ObservationUPtr& o : list)
            ++perOctave[o->getOctave()];
        for (int l = 0; l < 3; ++l) {
            EXPECT_LE(perOctave[l], c.perOctave[l]) << l;
            if (c.perOctave[l] > 0) {
                // The lower bound proves that the budget is what limits the level; at 70 more than
                // 35 must be found.
                EXPECT_GT(perOctave[l], c.perOctave[l] / 2) << l << ": the test image has corners enough";
            }
        }
        // The budgets sum to 97 of 100 and 3 of 5, so the total stays strictly below the count.
        EXPECT_LT(int(list.size()), c.count);
    }
    // Two runs: the same observations, new identities.
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    FastHarrisDetector detector(cfg);
    ObservationList first, second;
    detector.detect(image, first);
    detector.detect(image, second);
    // Equal sizes are required before the two lists are compared index by index.
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]->getPosPix(), second[i]->getPosPix());
        EXPECT_EQ(first[i]->getOrientation(), second[i]->getOrientation());
        EXPECT_EQ(first[i]->getOctave(), second[i]->getOctave());
        EXPECT_NE(first[i]->getID(), second[i]->getID());
    }
}

// Bright squares on a dark ground: every observation sits on a true corner
// (level pixels scaled by 2^L, within the detector's 5 x 5 refinement).
TEST(FastHarrisDetector, FindsTheCornersOfSquares) {
    const fastharris_test::SquareScene scene(320, 240, 16, 40);
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    FastHarrisDetector detector(cfg);
    ObservationList list;
    detector.detect(scene.image, list);
    ASSERT_GT(list.size(), scene.corners.size() / 2);
    std::set<int> octaves;
    for (const ObservationUPtr& o : list) {
        const float s = float(1 << o->getOctave());
        octaves.insert(o->getOctave());
        float best = 1e9f;
        for (const AR::Math::Vec2I& c : scene.corners)
            best = std::min(best, std::hypot(o->getPosPix()[0] - float(c[0]), o->getPosPix()[1] - float(c[1])));
        // The allowance of 2.5 level pixels grows with the octave: 2.5 pixels at octave 0, 10 at
        // octave 2.
        EXPECT_LE(best, 2.5f * s) << o->getPosPix()[0] << "," << o->getPosPix()[1] << " octave " << o->getOctave();
    }
    EXPECT_GE(octaves.size(), 2u);
}

TEST(FastHarrisDetector, AQuarterTurnTurnsTheOrientationByNinetyDegrees) {
    NewRelocatorParams::FastHarrisDetectorConfig cfg;
    // Large enough that no budget cuts: level 0 may keep 70000 points but has 65536 pixels, and
    // the coarser levels have room to spare too. Otherwise the two images could lose different
    // corners.
    cfg.nfeatures = 100000;
    FastHarrisDetector detector(cfg);
    const CV::Image8 image = blockImage(256, 256, 5);
    ObservationList a, b;
    detector.detect(image, a);
    detector.detect(rotatedQuarter(image), b);
    int matched = 0;
    for (const ObservationUPtr& o : a) {
        const int L = o->getOctave();
        const float s = float(1 << L);
        // The turn maps level pixel (x, y) to (y, W - 1 - x). Scaled by s = 2^L, the new row is
        // 256 - s - x: at octave 1, x = 10 goes to 244, not 245.
        const Observation* m = nearest(b, o->getPosPix()[1], 256.0f - s - o->getPosPix()[0], L, 0.1f);
        if (!m)
            continue;
        ++matched;
        // Adding 720 keeps the fmod argument positive: from 350 to 80 degrees gives 450, which
        // wraps to 90.
        const float turn = std::fmod(m->getOrientation() - o->getOrientation() + 720.0f, 360.0f);
        EXPECT_NEAR(turn, 90.0f, 1.5f) << o->getPosPix()[0] << "," << o->getPosPix()[1] << " octave " << L;
    }
    // Keypoints without a partner are skipped above, so a minimum number of matches is needed for
    // the test to count.
    EXPECT_GT(matched, 20);
}

TEST(PatchDescriber, BlockIsTheRoundedPositionMinusFourToPlusThree) {
    CV::Image8 image(AR::Math::Vec2I(40, 32), static_cast<unsigned char>(0));
    // Steps of 7 per row and 13 per column make a shifted or transposed block give other values.
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 40; ++c)
            NewRelocator::Testing::setPixel(image, c, r, static_cast<unsigned char>((7 * r + 13 * c) % 256));
    const NewRelocatorParams params;
    PatchDescriber describer(params);
    ObservationList list;
    // 10.4 rounds to 10 and 20.6 to 21, so the block starts at column 6 and row 17, the offsets
    // expected below.
    list.push_back(observationAt(10.4f, 20.6f, 0));
    Observation* kept = list[0].get();
    // An observation that already has a descriptor of another kind must get it replaced; the cast
    // to PATCHDescriptor below throws if it does not.
    auto old = std::make_unique<QSD4Descriptor>();
    kept->setDescriptor(IDescriptorUPtr(std::move(old)));
    // Octaves 2 and 1 have no effect on the block: the expected pixels are read from the input
    // image at unscaled positions.
    list.push_back(observationAt(0.0f, 0.0f, 2));
    list.push_back(observationAt(39.0f, 31.0f, 1));
    describer.describe(image, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].get(), kept);
    const auto& patch = dynamic_cast<const PATCHDescriptor&>(*list[0]->getDescriptor());
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(patch.data[8 * r + c], (7 * (17 + r) + 13 * (6 + c)) % 256) << r << "," << c;
    // Blocks leaving the image take the nearest edge pixel.
    const auto& corner = dynamic_cast<const PATCHDescriptor&>(*list[1]->getDescriptor());
    // At (0, 0) the block starts at trunc(-3.5) = -3: columns and rows -3 .. 4.
    EXPECT_EQ(corner.data[0], pixel(image, 0, 0));
    // Element 27 is column 3, row 3 of the block, which is image pixel (0, 0); columns and rows
    // before it repeat the edge.
    EXPECT_EQ(corner.data[8 * 3 + 3], pixel(image, 0, 0));
    EXPECT_EQ(corner.data[8 * 4 + 4], pixel(image, 1, 1));
    EXPECT_EQ(corner.data[63], pixel(image, 4, 4));
    const auto& far = dynamic_cast<const PATCHDescriptor&>(*list[2]->getDescriptor());
    // 39 - 3.5 = 35.5 is cut to 35 and 31 - 3.5 = 27.5 to 27. The block would end at (42, 34), so
    // its last element is clamped to (39, 31).
    EXPECT_EQ(far.data[0], pixel(image, 35, 27));
    EXPECT_EQ(far.data[63], pixel(image, 39, 31));
}

TEST(PatchDescriber, PositionsBeyondAnyPixelTakeTheNearestCorner) {
    CV::Image8 image(AR::Math::Vec2I(12, 10), static_cast<unsigned char>(0));
    // The four corners hold 1, 12, 91 and 102, so the value tells which corner was taken.
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 12; ++c)
            NewRelocator::Testing::setPixel(image, c, r, static_cast<unsigned char>(1 + 10 * r + c));
    struct Case {
        float x, y;
        int column, row; // of every element of the block
    };
    // Converting a float outside the int range, or NaN, to int is undefined in C++, so such
    // positions need limiting while still float. The expected results send NaN to column or row 0,
    // and 2147483520 is the largest float that fits an int.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {3e9f, 5e9f, 11, 9},   {-3e9f, -5e9f, 0, 0}, {inf, -inf, 11, 0},
        {-inf, inf, 0, 9},     {nan, 1e30f, 0, 9},   {2147483520.0f, nan, 11, 0},
    };
    const NewRelocatorParams params;
    PatchDescriber describer(params);
    for (const Case& c : cases) {
        ObservationList list;
        list.push_back(observationAt(c.x, c.y, 0));
        describer.describe(image, list);
        const auto& patch = dynamic_cast<const PATCHDescriptor&>(*list[0]->getDescriptor());
        for (int e = 0; e < 64; ++e)
            EXPECT_EQ(patch.data[e], pixel(image, c.column, c.row)) << c.x << "," << c.y << " element " << e;
    }
}

TEST(QSD4Describer, RebuildsTheListFromTheDescribedKeypoints) {
    const CV::Image8 image = blockImage(320, 240, 6);
    NewRelocatorParams params;
    params.fastHarrisDetector.nfeatures = 200;
    FastHarrisDetector detector(params.fastHarrisDetector);
    ObservationList detected;
    detector.detect(image, detected);
    // Every keypoint offered once at each level 0, 1 and 2.
    ObservationList list;
    // Keeps the identities of all offered keypoints, to show that none of them survives the
    // describer.
    std::set<UUID> given;
    for (const ObservationUPtr& o : detected)
        for (const int level : {0, 1, 2}) {
            list.push_back(observationAt(o->getPosPix()[0], o->getPosPix()[1], level));
            given.insert(list.back()->getID());
        }
    QSD4Describer describer(params);
    describer.describe(image, list);
    ASSERT_GT(list.size(), 10u);
    bool seenFull = false;
    for (const ObservationUPtr& o : list) {
        EXPECT_EQ(given.count(o->getID()), 0u) << "new identities";
        ASSERT_TRUE(o->getDescriptor());
        EXPECT_EQ(o->getDescriptor()->getType(), DescriptorType::QSD4);
        // The numbering flips: input level 0 returns as octave 1 with size 16, input level 1 as
        // octave 0 with size 12.
        if (o->getOctave() == 1) {
            EXPECT_EQ(o->getSize(), 16.0f) << "level 0 comes back as octave 1";
            seenFull = true;
        } else {
            EXPECT_EQ(o->getOctave(), 0);
            EXPECT_EQ(o->getSize(), 12.0f);
            // Once a full-resolution record has been seen, no half-resolution one may follow.
            EXPECT_FALSE(seenFull) << "half-resolution records first";
        }
        EXPECT_GE(o->getOrientation(), 0.0f);
        // Steps of 1024 per turn here, not the degrees that the detector stores.
        EXPECT_LT(o->getOrientation(), 1024.0f);
        EXPECT_EQ(o->getResponse(), 0.0f);
    }
    EXPECT_TRUE(seenFull);
    // Three entries were offered per keypoint, so twice the detected count is the most that two
    // levels can return.
    EXPECT_LE(list.size(), 2 * detected.size()) << "level 2 gives nothing";
}

TEST(QSD4Describer, BorderOfTwelvePixels) {
    const CV::Image8 image = blockImage(120, 100, 7);
    const NewRelocatorParams params;
    QSD4Describer describer(params);
    // Unoriented corners are dropped, so look for a column where a kept one exists.
    int keptAt13 = 0;
    // Rows 20 to 79 of 100 keep well clear of the top and bottom borders, so the column alone
    // decides.
    for (int y = 20; y < 80; ++y) {
        ObservationList list;
        list.push_back(observationAt(12.4f, float(y), 0));
        list.push_back(observationAt(13.0f, float(y), 0));
        describer.describe(image, list);
        for (const ObservationUPtr& o : list) {
            // Column 12 falls inside the border and 13 is the first one kept, so a surviving
            // record must come from the second keypoint.
            EXPECT_EQ(o->getPosPix()[0], 13.0f) << "12.4 rounds to 12 and is dropped";
            ++keptAt13;
        }
    }
    EXPECT_GT(keptAt13, 0);
}

TEST(QSD4Describer, EmptyListStaysEmpty) {
    // Debug level is needed for these messages, and the capture must precede the describers
    // because one message comes from a constructor.
    LogCapture log(AR::Common::Logger::DEBUG);
    const NewRelocatorParams params;
    QSD4Describer qsd4(params);
    PatchDescriber patch(params);
    ObservationList list;
    qsd4.describe(blockImage(64, 64, 8), list);
    patch.describe(blockImage(64, 64, 8), list);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.contains("QSD4Describer returning 0"));
    EXPECT_TRUE(log.contains("PatchDescriber returning 0"));
    EXPECT_TRUE(log.contains("QSD4Describer(param)"));
}

// Runs a newly built extractor on a list that already holds a stray entry. Repeated calls
// therefore share no extractor state, and the exact counts checked by callers also show that the
// entry was discarded.
template <typename EXTRACTOR>
ObservationList extractWith(const NewRelocatorParams::QSD4ExtractorConfig& cfg, const CV::Image8& image) {
    EXTRACTOR extractor(cfg);
    ObservationList list;
    list.push_back(observationAt(1, 1, 0));
    extractor.extract(image, list);
    return list;
}

TEST(QSD4Extractor, DetectorTakesOnlyTheFeatureCountOfItsGroup) {
    NewRelocatorParams params;
    // These values belong to the other parameter group and must not reach the extractor, whose
    // thresholds stay at 2000 and 80 below.
    params.fastHarrisDetector.harrisThreshold = 5;
    params.fastHarrisDetector.fastThreshold0 = 3;
    params.qsd4Extractor.nfeatures = 123;
    const QSD4Extractor extractor(params.qsd4Extractor);
    const AR::CV::FASTHarris::CONFIG& c = extractor.detectorConfig();
    EXPECT_EQ(c.numLevels, 1);
    // With a single level the whole feature count goes to it; the 0.7 split of the multi-level
    // detector would leave 86.
    EXPECT_EQ(c.maxPoints, 123);
    EXPECT_EQ(c.harrisThreshold, 2000);
    EXPECT_EQ(c.fastThresholdLevel2, 17);
    EXPECT_EQ(c.fastThresholdLevel1, 60);
    EXPECT_EQ(c.fastThresholdLevel0, 80);
    EXPECT_EQ(c.maxPointsPerCell, -1);
    EXPECT_TRUE(c.staticMaskFileName.empty());
    EXPECT_FALSE(c.useStaticMask);
}

TEST(QSD4Extractor, UprightOrientationsAreZeroAndOrientedOnesAreSteps) {
    const CV::Image8 image = blockImage(320, 240, 9);
    const NewRelocatorParams::QSD4ExtractorConfig cfg;
    const ObservationList upright = extractWith<QSD4ExtractorUR>(cfg, image);
    const ObservationList oriented = extractWith<QSD4Extractor>(cfg, image);
    ASSERT_GT(upright.size(), 20u);
    ASSERT_GT(oriented.size(), 20u);
    for (const ObservationUPtr& o : upright)
        EXPECT_EQ(o->getOrientation(), 0.0f);
    // The largest value must exceed 360, since a list of degrees would also pass the range check
    // in the loop.
    float largest = 0.0f;
    for (const ObservationUPtr& o : oriented) {
        EXPECT_GE(o->getOrientation(), 0.0f);
        EXPECT_LE(o->getOrientation(), 1023.0f);
        EXPECT_EQ(o->getOrientation(), std::round(o->getOrientation()));
        largest = std::max(largest, o->getOrientation());
    }
    EXPECT_GT(largest, 360.0f) << "steps, not degrees";
}

TEST(QSD4Extractor, HalfResolutionFirstThenFullResolution) {
    const CV::Image8 image = blockImage(320, 240, 10);
    const ObservationList list = extractWith<QSD4ExtractorUR>(NewRelocatorParams::QSD4ExtractorConfig(), image);
    // The list size stands for "none found yet"; the first full-resolution record lowers it to its
    // index.
    size_t firstFull = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        const Observation& o = *list[i];
        if (o.getOctave() == 1) {
            EXPECT_EQ(o.getSize(), 16.0f);
            firstFull = std::min(firstFull, i);
        } else {
            EXPECT_EQ(o.getOctave(), 0);
            EXPECT_EQ(o.getSize(), 12.0f);
            // Fails for a half-resolution record that comes after any full-resolution one, because
            // firstFull is then already smaller than i.
            EXPECT_LT(i, firstFull);
        }
    }
    ASSERT_LT(firstFull, list.size());
    // A keypoint on both levels: the same position, level 1 first.
    int both = 0;
    // Pairs each half-resolution record with the full-resolution ones. Equal positions are
    // possible because both kinds store full-resolution coordinates.
    for (size_t i = 0; i < firstFull; ++i)
        for (size_t j = firstFull; j < list.size(); ++j)
            if (list[i]->getPosPix() == list[j]->getPosPix())
                ++both;
    EXPECT_GT(both, 10);
}

TEST(QSD4Extractor, BudgetTakesTheFirstRecordsAndRepeats) {
    const CV::Image8 image = blockImage(320, 240, 11);
    NewRelocatorParams::QSD4ExtractorConfig cfg;
    cfg.nfeatures = 10;
    const ObservationList first = extractWith<QSD4Extractor>(cfg, image);
    ASSERT_EQ(first.size(), 10u);
    // Half-resolution records come first, so a budget of 10 is used up before any octave 1 record
    // is reached.
    for (const ObservationUPtr& o : first)
        EXPECT_EQ(o->getOctave(), 0);
    for (int run = 0; run < 10; ++run) {
        const ObservationList again = extractWith<QSD4Extractor>(cfg, image);
        ASSERT_EQ(again.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            // Comparing by index demands the same order on each run, not just the same set of
            // keypoints.
            EXPECT_EQ(again[i]->getPosPix(), first[i]->getPosPix());
            EXPECT_EQ(again[i]->getOrientation(), first[i]->getOrientation());
            EXPECT_EQ(again[i]->getDescriptor()->getDistance(*first[i]->getDescriptor()), 0.0f);
            EXPECT_NE(again[i]->getID(), first[i]->getID());
        }
    }
}

TEST(QSD4Extractor, DescriptorBytesAreTheSignedValuesBitForBit) {
    const CV::Image8 image = blockImage(320, 240, 12);
    NewRelocatorParams::QSD4ExtractorConfig cfg;
    const ObservationList list = extractWith<QSD4Extractor>(cfg, image);
    // The same records straight from the first relocaliser's extractor.
    AR::CV::FASTHarris::CONFIG config = FastHarrisDetector::makeConfig(cfg, 1, cfg.nfeatures);
    AR::CV::FASTHarris detector(config);
    Relocator::FeatureExtractor extractor;
    Relocator::FeatureExtractor::FeatureCamVector records;
    extractor.getFeaturesCam(*ImageProcessor::toImagePyramid8(image, 3), nullptr, detector, false, true, records);
    // Must hold before records[i] is read for each list entry.
    ASSERT_EQ(records.size(), list.size());
    int negatives = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& d = dynamic_cast<const QSD4Descriptor&>(*list[i]->getDescriptor());
        for (int k = 0; k < 36; ++k) {
            // The cast keeps the bit pattern by adding 256 to negative values: -1 becomes 255 and
            // -36 becomes 220.
            EXPECT_EQ(d.data[k], static_cast<unsigned char>(records[i].descriptor[k]));
            if (records[i].descriptor[k] == -1) {
                EXPECT_EQ(d.data[k], 255);
                ++negatives;
            }
        }
    }
    // Proves that the negative case really occurred in this image.
    EXPECT_GT(negatives, 0);
}

TEST(QSD4Extractor, AQuarterTurnAddsTwoHundredFiftySixSteps) {
    const CV::Image8 image = blockImage(256, 256, 13);
    NewRelocatorParams::QSD4ExtractorConfig cfg;
    const ObservationList a = extractWith<QSD4Extractor>(cfg, image);
    const ObservationList b = extractWith<QSD4Extractor>(cfg, rotatedQuarter(image));
    // Full-resolution records only: on the half-resolution level the rounded
    // position of a turned keypoint can be one pixel off the turned position.
    int matched = 0;
    for (const ObservationUPtr& o : a) {
        if (o->getOctave() != 1)
            continue;
        // Octave 1 is full resolution in these records, so the turned row is 255 - x, without the
        // level scale used in the detector test.
        const Observation* m = nearest(b, o->getPosPix()[1], 255.0f - o->getPosPix()[0], 1, 0.1f);
        if (!m)
            continue;
        ++matched;
        // In C++ the remainder of a negative number is negative, so two full turns are added
        // first: 56 - 824 + 2048 = 1280, which leaves 256.
        const int turn = (int(m->getOrientation()) - int(o->getOrientation()) + 2048) % 1024;
        // Six steps are about 2.1 degrees.
        EXPECT_NEAR(turn, 256, 6);
    }
    EXPECT_GT(matched, 20);
}

TEST(FeatureExtractorCoupler, TimesItsStagesInOneRecord) {
    NewRelocatorParams params;
    params.fastHarrisDetector.nfeatures = 300;
    FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer> qsd4(params);
    FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber> patch(params);
    const CV::Image8 image = blockImage(320, 240, 14);
    ObservationList list;
    // Extraction has to work before any timing record is set.
    qsd4.extract(image, list);
    EXPECT_FALSE(list.empty()) << "no timing record: extraction as usual";
    for (FeatureExtractor* extractor : {static_cast<FeatureExtractor*>(&qsd4), static_cast<FeatureExtractor*>(&patch)}) {
        // The test keeps its own shared pointer, so the statistics can still be read after the
        // extractor has let go of the record.
        auto kpi = std::make_shared<TimingKPI>();
        kpi->init(false);
        extractor->setTimingKPI(kpi);
        extractor->extract(image, list);
        EXPECT_FALSE(list.empty());
        EXPECT_EQ(kpi->getStats().count("FeatureExtractorCoupler::extract"), 1u);
        EXPECT_EQ(kpi->getStats().count("FastHarrisDetector::detect"), 1u);
        // The QSD4 stage is recorded under a FastHarrisDetector key, so a lookup must use this
        // exact string.
        const char* describer = extractor == &qsd4 ? "FastHarrisDetector::describe" : "PatchDescriber::describe";
        EXPECT_EQ(kpi->getStats().count(describer), 1u);
        // With the record detached, another extraction must leave its counts at 1.
        extractor->setTimingKPI(nullptr);
        extractor->extract(image, list);
        EXPECT_EQ(kpi->getStats().at("FeatureExtractorCoupler::extract").count, 1u);
        EXPECT_EQ(kpi->getStats().at("FastHarrisDetector::detect").count, 1u);
    }
    // The list was reused for all runs, and the last extraction came from the patch coupler; a
    // QSD4 entry here would be left from an earlier run.
    for (const ObservationUPtr& o : list)
        EXPECT_EQ(o->getDescriptor()->getType(), DescriptorType::PATCH);
}

TEST(FeatureExtractorCoupler, BlankFrameGivesAnEmptyList) {
    LogCapture log(AR::Common::Logger::DEBUG);
    const NewRelocatorParams params;
    {
        // The inner scope ends the coupler's life before the destructor message is looked up
        // below.
        FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber> coupler(params);
        ObservationList list;
        list.push_back(observationAt(5, 5, 0));
        // A uniform image has no corners, so the result is empty without any error.
        coupler.extract(CV::Image8(AR::Math::Vec2I(160, 120), static_cast<unsigned char>(90)), list);
        EXPECT_TRUE(list.empty()) << "the caller's observations are discarded";
        EXPECT_TRUE(log.contains("FeatureExtraorCoupler::extract number of features: 0"));
    }
    EXPECT_TRUE(log.contains("~FeatureExtractorCoupler"));
}

TEST(FeatureExtractors, DegenerateImagesGiveEmptyLists) {
    NewRelocatorParams params;
    params.fastHarrisDetector.numLevels = 8; // every pyramid level, down to single pixels
    FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer> qsd4Coupler(params);
    FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber> patchCoupler(params);
    QSD4Extractor qsd4(params.qsd4Extractor);
    QSD4ExtractorUR upright(params.qsd4Extractor);
    const std::vector<std::pair<const char*, FeatureExtractor*>> extractors = {
        {"FastHarris+QSD4", &qsd4Coupler}, {"FastHarris+patch", &patchCoupler}, {"QSD4", &qsd4}, {"QSD4UR", &upright}};
    // Besides no pixels and one pixel, the narrow sizes matter because halving soon leaves nothing
    // of their short side.
    const std::vector<AR::Math::Vec2I> sizes = {{0, 0}, {1, 1}, {3, 2}, {1, 200}, {200, 1}, {25, 25}};
    LogCapture log(AR::Common::Logger::ERROR);
    for (const AR::Math::Vec2I& size : sizes) {
        // The zero size uses a default-constructed image; the others are uniform, so no corner can
        // appear in them.
        const CV::Image8 image = size(0) > 0 ? CV::Image8(size, static_cast<unsigned char>(200)) : CV::Image8();
        for (const auto& e : extractors) {
            ObservationList list;
            // The stray entry must vanish even when there is nothing to detect.
            list.push_back(observationAt(1.0f, 1.0f, 0));
            e.second->extract(image, list);
            EXPECT_TRUE(list.empty()) << e.first << " on " << size(0) << "x" << size(1);
        }
    }
}

} // namespace
