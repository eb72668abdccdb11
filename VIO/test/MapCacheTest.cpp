/*
 * Runs a MapCache against a scripted FakeMapper and checks the slices it writes into MapperData,
 * its local map, its keyframe distances and its traffic log. A fixture test usually fills the
 * mapper's script, calls start() to build and init the cache, and then calls frame(), which sets
 * the pose and has the cache pull the script and slice it. The results are read from `out` and
 * from getLocalMap(). The script may change between frames, but a new rig, config or mapper object
 * takes effect only if it is in place before start(). The last test uses the cache's default
 * factory and the real bridge instead of the fake.
 */
#include "MapCacheScene.h"
#include "MapperBridgeScene.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "FileMap/FMapData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace VIO;
using namespace VIO::Testing;
using Ids = std::vector<uint32_t>;

// Single precision is enough here: turns built from it are compared with tolerances or used where
// a tiny angle error changes nothing.
constexpr float kPi = 3.14159265f;

using AR::Common::Testing::InFolder;

// A file that cannot be opened gives an empty vector rather than an error, so callers must check
// the line count before they index.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A configuration tree with the slice thresholds' attributes as given.
std::string slamConfig(const std::string& thresholdAttributes) {
    // The attributes are glued straight onto the element name, so each one must bring its own
    // leading space, as in ` translation="0"`.
    return "<Config><Vesk><SLAM><PopulateSliceFeaturesThresh" + thresholdAttributes +
           "/></SLAM></Vesk></Config>";
}

// Members are destroyed in reverse order of declaration, so the cache goes before the mapper, the
// rig and the folder it writes its log to. Keep `dir` and `in` first when adding members.
struct CacheFixture : ::testing::Test {
    AR::Common::Testing::TempDir dir;
    InFolder in{dir.path()};
    SliceRig rig = makeCacheRig();
    std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();
    AR::Common::ConfigNode config;
    std::unique_ptr<MapCache> cache;
    std::unique_ptr<MapperData> out = std::make_unique<MapperData>();

    // Builds a fresh cache from whatever rig, mapper and config hold now. The factory keeps its
    // own shared pointer, so assigning a new `mapper` afterwards leaves this cache on the old one,
    // while edits to the script of the same object are still seen.
    void start() {
        cache = std::make_unique<MapCache>(rig, factoryOf(mapper));
        // A failed ASSERT returns only from start(), not from the calling test. The arguments 3
        // and 7 are checked again where the tests look at what reached the mapper.
        ASSERT_TRUE(cache->init(3, 7, config));
    }
    // One frame at a camera-to-world pose; the mapper publishes its script.
    void frame(const SE3Pose& cameraToWorld) {
        // retrieveMapperData takes no pose, so the pose for the slice has to be given first
        // through getMapperCondition. The time 42 reappears as FrameTimestamp in the traffic
        // figures.
        cache->getMapperCondition(cameraToWorld, 42);
        cache->retrieveMapperData(out.get());
    }
    // Reads the window that `out` currently points at. When a frame hands nothing over, `out` is
    // unchanged and this returns the ids of the earlier slice.
    Ids sliceIds() const {
        Ids ids;
        for (uint32_t i = 0; i < out->mapPointsDataSize; ++i)
            ids.push_back(out->mapPointsData[uint32_t(out->mapPointsDataOffset) + i].id);
        // Sorted because the order inside the window follows the cache's walk over its id set,
        // which the tests do not fix.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // The reference points into `out`, so it holds only until the next frame writes that window or
    // `out` is replaced.
    const MapPointData& slicePoint(uint32_t id) const {
        for (uint32_t i = 0; i < out->mapPointsDataSize; ++i) {
            const MapPointData& p = out->mapPointsData[uint32_t(out->mapPointsDataOffset) + i];
            if (p.id == id)
                return p;
        }
        // ADD_FAILURE records the failure but does not leave the function, so a reference must
        // still be returned. The static object outlives the call.
        static const MapPointData none;
        ADD_FAILURE() << "point " << id << " not in the slice";
        return none;
    }
};

// --- which points a slice takes

// The current camera sits at (1, 0, 0) looking along world +x. A point is in
// front exactly when its x exceeds 1.
TEST_F(CacheFixture, SliceTakesThePointsInFrontThatHaveAUsableView) {
    // A turn of +90 degrees about y carries the camera's z axis (0, 0, 1) to (sin 90, 0, cos 90) =
    // (1, 0, 0). Depth in this camera is therefore x - 1.
    const SE3Pose current = cameraAt(V3(1.f, 0.f, 0.f), V3(0.f, kPi / 2, 0.f));
    const SLAM::Keyframe near = makeKeyframe(1, cameraAt(V3(1.f, 0.2f, 0.f), V3(0.f, kPi / 2, 0.f)));
    // Looks along -x, 180 degrees from the current camera, so a point whose only view is from here
    // has no usable one.
    const SLAM::Keyframe opposite = makeKeyframe(3, cameraAt(V3(10.f, 0.f, 0.f), V3(0.f, -kPi / 2, 0.f)));

    struct Candidate {
        uint32_t id;
        V3 pos;
        std::vector<SLAM::MapPoint::Observation> views;
        bool inSliceSet;
    };
    // Each rejected candidate breaks one condition and meets the others, so a wrong slice points
    // at the rule that failed. The pairs 8 and 9 in x, and 472 and 471 in y, pin the border: 9
    // pixels in from the edge is still accepted.
    const std::vector<Candidate> candidates = {
        {2, V3(3.f, 0.f, 0.f), {observation(1, 320.f, 240.f)}, true},
        {4, V3(2.f, 0.5f, -0.5f), {observation(1, 200.f, 300.f)}, true},
        {6, V3(0.f, 0.f, 0.f), {observation(1, 320.f, 240.f)}, true},      // behind
        {8, V3(1.f, 5.f, 5.f), {observation(1, 320.f, 240.f)}, true},      // depth 0
        {10, V3(-1.f, 0.f, 0.f), {observation(1, 320.f, 240.f)}, true},    // behind
        {12, V3(3.f, 0.f, 0.f), {observation(1, 8.f, 240.f)}, true},       // view on the border
        {14, V3(3.f, 0.f, 0.f), {observation(1, 320.f, 472.f)}, true},     // view on the border
        {16, V3(3.f, 0.f, 0.f), {observation(99, 320.f, 240.f)}, true},    // unknown keyframe
        {18, V3(3.f, 0.f, 0.f), {}, true},                                 // no view
        {20, V3(3.f, 0.f, 0.f), {observation(3, 320.f, 240.f)}, true},     // seen from the far side
        {22, V3(3.f, 0.f, 0.f), {observation(1, 320.f, 240.f)}, false},    // not in the slice set
        {23, V3(4.f, 0.f, 0.f), {observation(1, 9.f, 471.f)}, true},       // odd, border inclusive
    };
    Ids expected;
    for (const Candidate& c : candidates) {
        mapper->script.points.push_back(makePoint(c.id, c.pos, c.views));
        if (c.inSliceSet)
            mapper->script.sliceIds.push_back(c.id);
        // Restates the rule independently of the cache. Only keyframe 1 is both published and
        // facing the right way, which is why the id test stands for the checks on unknown
        // keyframes and on direction.
        const bool inFront = c.pos[0] - 1.f > 0.f;
        const bool usableView = !c.views.empty() && c.views[0].keyframeId.get() == 1 &&
                                c.views[0].location[0] >= 9.f && c.views[0].location[0] <= 631.f &&
                                c.views[0].location[1] >= 9.f && c.views[0].location[1] <= 471.f;
        if (c.inSliceSet && inFront && usableView)
            expected.push_back(c.id);
    }
    mapper->script.keyframes = {near, opposite};
    start();
    frame(current);

    // The literal list guards the computed one: a mistake in the rule above would show as a
    // difference between these two expectations.
    EXPECT_EQ(sliceIds(), (Ids{2, 4, 23}));
    EXPECT_EQ(sliceIds(), expected);
    EXPECT_EQ(out->mapPointsDataOffset, 0);
    // Id 23 is in the slice and larger, yet the result is 4. The even ids 6 to 22 were published
    // but rejected, and they do not count either.
    EXPECT_EQ(out->maxEvenId, 4u) << "odd ids never count";
    const MapPointData& p = slicePoint(4);
    EXPECT_EQ(p.bestObservation.pixel[0], 200.f);
    EXPECT_EQ(p.bestObservation.frameId, FrameId(1000, 0));
    // Compares pointers, not pixels: the observation must share the keyframe's image instead of
    // holding a copy.
    EXPECT_EQ(p.bestObservation.image.get(), near.cameraImage.get());
    EXPECT_FLOAT_EQ(p.pos3D[1], 0.5f);
}

TEST_F(CacheFixture, BestViewIsTheNearestDepthWithin30DegreesElseTheClosestDirection) {
    // Point at (0, 0, 5); current camera at the origin looking +z.
    const V3 X(0.f, 0.f, 5.f);
    // The centre is X minus distance times (sin angle, 0, cos angle), which is the camera's own
    // viewing direction. X therefore lies on the optical axis at a depth equal to the distance,
    // and the angle is also the angle to the current camera's view.
    auto keyframeSeeing = [&](unsigned short id, float angle, float distance) {
        // Camera centre on a circle around X in the x-z plane, looking at X.
        const V3 centre(-distance * std::sin(angle), 0.f, 5.f - distance * std::cos(angle));
        return makeKeyframe(id, cameraAt(centre, V3(0.f, angle, 0.f)), 1000 + id);
    };
    struct Case {
        const char* what;
        std::vector<std::pair<float, float>> keyframes; // angle, distance
        float expectPixel;                              // x of the chosen view (100 + 10 * keyframe id)
        bool expectTaken;
    };
    // In degrees, the first case has views at about 2.9 and 22.9, both within 30, so depth decides
    // and 5.2 beats 9. The third has 68.8 and 40.1, so direction decides and the second wins in
    // spite of its distance of 20. The last has 97.4 and 114.6, and the point is dropped.
    const Case cases[] = {
        {"within 30 degrees: nearer depth wins over closer direction", {{0.05f, 9.f}, {0.4f, 5.2f}}, 120.f, true},
        {"within 30 degrees: same depth, first one", {{0.1f, 5.f}, {-0.1f, 5.f}}, 110.f, true},
        {"none within 30 degrees: closest direction", {{1.2f, 5.f}, {0.7f, 20.f}}, 120.f, true},
        {"all beyond 90 degrees: none", {{1.7f, 5.f}, {2.0f, 5.f}}, 0.f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mapper = std::make_shared<FakeMapper>();
        std::vector<SLAM::MapPoint::Observation> views;
        unsigned short id = 1;
        for (const auto& k : c.keyframes) {
            mapper->script.keyframes.push_back(keyframeSeeing(id, k.first, k.second));
            // The pixel encodes the keyframe, so the chosen view can be read back from it: 110
            // means keyframe 1 and 120 means keyframe 2.
            views.push_back(observation(id, 100.f + 10.f * id, 240.f, id));
            ++id;
        }
        mapper->script.points = {makePoint(2, X, views)};
        mapper->script.sliceIds = {2};
        start();
        // An empty slice leaves `out` untouched, so without a new one the last case would still
        // see the size of 1 from the case before it.
        out = std::make_unique<MapperData>();
        frame(SE3Pose());
        if (c.expectTaken) {
            ASSERT_EQ(sliceIds(), Ids{2});
            EXPECT_EQ(slicePoint(2).bestObservation.pixel[0], c.expectPixel);
        } else {
            EXPECT_EQ(out->mapPointsDataSize, 0u);
        }
    }
}

// Grid cells computed here from the pinhole model: u = x / z, cell column
// floor(16 (u + 0.25 - xmin) / (xmax + 0.5 - xmin)), with the boundaries the
// image corners (0, 0) and (640, 480) give.
struct GridOracle {
    // With a focal length of 400 the bounds are -0.8 to 0.8 in x and -0.6 to 0.6 in y. A column is
    // then (1.6 + 0.5) / 16 = 0.13125 wide.
    float xmin = -320.f / kFocal, xmax = 320.f / kFocal, ymin = -240.f / kFocal, ymax = 240.f / kFocal;
    // -1: outside
    int cell(const V3& p) const {
        const float u = p[0] / p[2], v = p[1] / p[2];
        // For the point (0.01, 0.01, 5), u and v are 0.002. The column is floor(7.619 * 1.052) = 8
        // and the row is floor(7.059 * 0.852) = 6, giving cell 6 * 16 + 8 = 104.
        const float c = std::floor(16.f / (xmax + 0.5f - xmin) * (u + 0.25f - xmin));
        const float r = std::floor(12.f / (ymax + 0.5f - ymin) * (v + 0.25f - ymin));
        // The two sides differ: a point left of or above the grid is pulled into the first column
        // or row, while one past the right or lower end is outside. So (-10, -10, 5) lands in cell
        // 0, but (10, 0, 5) gives column 23 and -1.
        const int ci = c < 0.f ? 0 : int(c), ri = r < 0.f ? 0 : int(r);
        return ci < 16 && ri < 12 ? ri * 16 + ci : -1;
    }
    // The admission rule run over the ids in the order the cache meets them.
    template <class Order>
    Ids admit(const Order& order, const std::vector<V3>& positions) const {
        // Ids double as indices into `positions`, so the test must number its points from 0
        // without gaps.
        int counters[192] = {};
        Ids taken;
        for (const auto id : order) {
            const int cell = this->cell(positions[size_t(id)]);
            const size_t n = taken.size();
            if (cell >= 0) {
                // The first 1500 are taken wherever they fall, but they already fill the counters.
                // After that a cell accepts more only while it holds fewer than 10, so 1800 points
                // in one cell stop at 1500.
                if (n >= 1500 && counters[cell] >= 10)
                    continue;
                ++counters[cell];
            } else if (n > 1500) {
                continue;
            }
            taken.push_back(uint32_t(id));
            // 2000 is the size of one output window, so the walk ends as soon as it is full.
            if (taken.size() == 2000)
                break;
        }
        std::sort(taken.begin(), taken.end());
        return taken;
    }
};

TEST_F(CacheFixture, SliceSpreadsOverTheViewBeyondTheFirstPoints) {
    struct Case {
        const char* what;
        std::vector<V3> (*positions)();
        size_t expectCount;  // 0: only the oracle decides
    };
    const Case cases[] = {
        {"1800 in one cell", [] { return std::vector<V3>(1800, V3(0.01f, 0.01f, 5.f)); }, 1500},
        {"1600 right of the grid", [] { return std::vector<V3>(1600, V3(10.f, 0.f, 5.f)); }, 1501},
        {"1700 left of and above the grid count in cell 0",
         [] { return std::vector<V3>(1700, V3(-10.f, -10.f, 5.f)); }, 1500},
        {"2500 mixed: one crowded cell, spread points, points outside",
         [] {
             std::vector<V3> p;
             for (int i = 0; i < 1000; ++i)
                 p.push_back(V3(0.01f, 0.01f, 5.f));
             // Spreads 40 columns by 20 rows at depth 5, with x / z from -0.7 to 0.665 and y / z
             // from -0.5 to 0.45. These all project inside the image, so they reach many cells
             // that the crowded one leaves free.
             for (int i = 0; i < 800; ++i)
                 p.push_back(V3(-3.5f + 7.f * float(i % 40) / 40.f, -2.5f + 5.f * float(i / 40) / 20.f, 5.f));
             for (int i = 0; i < 700; ++i)
                 p.push_back(V3(10.f, 0.f, 5.f));
             return p;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<V3> positions = c.positions();
        mapper = std::make_shared<FakeMapper>();
        mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
        // Mapper windows hold 2000 points: publish the rest in a second package.
        std::vector<MapPointData> all;
        for (size_t i = 0; i < positions.size(); ++i) {
            all.push_back(makePoint(uint32_t(i), positions[i], {observation(1, 320.f, 240.f)}));
            mapper->script.sliceIds.push_back(uint32_t(i));
        }
        // FakeMapper copies every scripted point from the window's start, so a script of more than
        // 2000 would run over into the other window or past the end of the 4000 records.
        const size_t firstPart = std::min<size_t>(all.size(), 2000);
        mapper->script.points.assign(all.begin(), all.begin() + long(firstPart));
        start();
        frame(SE3Pose());
        if (all.size() > firstPart) {
            mapper->script.points.assign(all.begin() + long(firstPart), all.end());
            // The second slice is the one checked. It draws on both packages because the local map
            // keeps the points of the first.
            frame(SE3Pose());
        }
        const GridOracle oracle;
        // Which points get in depends on the order they are met, so the oracle walks the cache's
        // own id set instead of an order of its own.
        const Ids expected = oracle.admit(cache->getLocalMap().mIdSet, positions);
        // Checks the oracle against a count worked out by hand, so that it cannot simply agree
        // with the cache on a wrong number.
        if (c.expectCount != 0) {
            EXPECT_EQ(expected.size(), c.expectCount) << "oracle";
        }
        EXPECT_EQ(sliceIds(), expected);
        EXPECT_LE(out->mapPointsDataSize, 2000u);
    }
}

// --- when a slice is made and how it is handed over

TEST_F(CacheFixture, NewSliceOnlyAfterMovingOrTurningPastTheThresholds) {
    struct Case {
        const char* what;
        const char* translationKey; // null: default 0.1
        const char* rotationKey;    // null: default 0.15
        V3 move, turn;
        bool expectSlice;
    };
    // A move equal to the threshold already counts, as the 0.1 case shows. Zero means opposite
    // things for the two keys: for rotation it switches the test off, for translation it makes
    // every call slice.
    const Case cases[] = {
        {"0.05 m and 0.1 rad: below both", nullptr, nullptr, V3(0.05f, 0.f, 0.f), V3(0.f, 0.1f, 0.f), false},
        {"0.1 m", nullptr, nullptr, V3(0.f, 0.1f, 0.f), V3(0.f, 0.f, 0.f), true},
        {"0.15 rad alone", nullptr, nullptr, V3(0.f, 0.f, 0.f), V3(0.f, 0.f, 0.1501f), true},
        {"rotation threshold 0: turning never counts", nullptr, "0", V3(0.f, 0.f, 0.f), V3(0.f, 2.f, 0.f), false},
        {"translation threshold 0: every call", "0", nullptr, V3(0.f, 0.f, 0.f), V3(0.f, 0.f, 0.f), true},
        {"a half turn", nullptr, nullptr, V3(0.f, 0.f, 0.f), V3(0.f, 3.1f, 0.f), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mapper = std::make_shared<FakeMapper>();
        std::string thresholds;
        if (c.translationKey)
            thresholds += std::string(" translation=\"") + c.translationKey + "\"";
        if (c.rotationKey)
            thresholds += std::string(" rotation=\"") + c.rotationKey + "\"";
        // Has to come before start(), because init is where the cache reads the thresholds.
        ASSERT_TRUE(config.setFromXMLString(slamConfig(thresholds).c_str()));
        // Point 4 lies behind the first view and in front of the turned one.
        mapper->script.keyframes = {makeKeyframe(1, SE3Pose()), makeKeyframe(2, cameraAt(V3(0.f, 0.f, 0.f), V3(0.f, kPi, 0.f)))};
        // After the half turn point 2 is behind the camera. Without point 4 that slice would be
        // empty and not handed over, and the case would look as if no slice had been made.
        mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 320.f, 240.f)}),
                                 makePoint(4, V3(0.f, 0.f, -5.f), {observation(2, 320.f, 240.f)})};
        mapper->script.sliceIds = {2, 4};
        start();
        out = std::make_unique<MapperData>();
        frame(SE3Pose());
        ASSERT_EQ(out->mapPointsDataOffset, 0) << "a package always makes a slice";
        // With no new package, movement is the only thing left that can trigger the second slice.
        mapper->script.publish = false;
        // A marker that is neither window offset, so an untouched record can be told from a slice
        // written to window 0.
        out->mapPointsDataOffset = -1;
        frame(SE3Pose(AR::Math::SO3<float>(c.turn), c.move));
        EXPECT_EQ(out->mapPointsDataOffset, c.expectSlice ? 2000 : -1);
    }
}

TEST_F(CacheFixture, SlicesAlternateWindowsAndNothingIsHandedOverWithoutOne) {
    mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
    mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 320.f, 240.f)})};
    mapper->script.sliceIds = {2};
    start();
    frame(SE3Pose());
    EXPECT_EQ(out->mapPointsDataOffset, 0);
    EXPECT_EQ(out->mapPointsDataSize, 1u);
    // The pose has not changed, but the mapper publishes again, and a package alone is enough for
    // a new slice in the other window.
    frame(SE3Pose());
    EXPECT_EQ(out->mapPointsDataOffset, 2000);
    mapper->script.publish = false;
    frame(SE3Pose());
    EXPECT_EQ(out->mapPointsDataOffset, 2000) << "no package, no movement: nothing handed over";
    mapper->script.publish = true;
    mapper->script.sliceIds = {};
    frame(SE3Pose());
    EXPECT_EQ(out->mapPointsDataOffset, 2000) << "an empty slice is not handed over";
    // This is the window the next slice will use. After slices at 0 and 2000 it is back at 0, and
    // the empty slice must not move it on to 2000.
    EXPECT_EQ(cache->getSliceWindowOffset(), 0u);
}

TEST_F(CacheFixture, FirstCallWithoutPackageSlicesOnlyAwayFromIdentity) {
    mapper->script.publish = false;
    start();
    frame(SE3Pose());
    // A new MapperData holds -1 here, so the value shows that nothing was written.
    EXPECT_EQ(out->mapPointsDataOffset, -1);
    EXPECT_EQ(cache->getSliceWindowOffset(), 0u) << "an empty slice flips nothing";
}

TEST_F(CacheFixture, MapVersionChangeComposesTheSlicePoseOnce) {
    // A turn of 0.3 about z and a shift of 1 along z, so that rotation and translation each leave
    // a separate trace in the composed pose.
    const SE3Pose transform = cameraAt(V3(0.f, 0.f, 1.f), V3(0.f, 0.f, 0.3f));
    mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
    mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 320.f, 240.f)})};
    mapper->script.sliceIds = {2};
    mapper->script.transform = transform;
    mapper->script.version = 1;
    start();
    const SE3Pose cameraToWorld = cameraAt(V3(0.2f, 0.f, 0.f));
    frame(cameraToWorld);
    // worldToCamera composed with the transform: translation (-0.2, 0, 0) + (0, 0, 1).
    EXPECT_EQ(out->lcRevision, 1u);
    // The camera stands at x = 0.2 without rotation, so its world-to-camera translation is -0.2. A
    // result of +0.2 would mean the pose was composed without being inverted.
    EXPECT_NEAR(out->slicePose.translation()[0], -0.2f, 1e-6f);
    EXPECT_NEAR(out->slicePose.translation()[2], 1.f, 1e-6f);
    EXPECT_NEAR(out->slicePose.rotation().matrix()(1, 0), std::sin(0.3f), 1e-6f);

    frame(cameraAt(V3(0.5f, 0.f, 0.f)));
    // Confirms that a second slice really was handed over. Otherwise the unchanged pose below
    // would prove nothing; recomposing it would have given -0.5.
    EXPECT_EQ(out->mapPointsDataOffset, 2000);
    EXPECT_NEAR(out->slicePose.translation()[0], -0.2f, 1e-6f) << "same version: the earlier slice pose stays";
}

// --- the local map

TEST_F(CacheFixture, PackagesAreAppliedToTheLocalMap) {
    mapper->script.keyframes = {makeKeyframe(1, SE3Pose(), 1000, 0, 1)};
    mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {}), makePoint(4, V3(1.f, 0.f, 5.f), {})};
    mapper->script.version = 3;
    start();
    frame(SE3Pose());
    // The reference follows the live map, so the checks after the second frame see the update
    // without fetching it again.
    const Map& map = cache->getLocalMap();
    EXPECT_EQ(map.mUpdateCount, 1u);
    EXPECT_EQ(map.mAlignmentGeneration, 3u);
    ASSERT_NE(map.getMapPointData(4), nullptr);

    mapper->script.keyframes = {makeKeyframe(1, cameraAt(V3(0.3f, 0.f, 0.f)), 1000, 0, 2)};
    // Only the position changes, and the point's revision numbers stay at 1. The new value must
    // reach the local map all the same.
    mapper->script.points[1].pos3D[0] = 1.5f;
    frame(SE3Pose());
    EXPECT_EQ(map.mUpdateCount, 2u);
    ASSERT_NE(map.getMapPointData(4), nullptr);
    EXPECT_EQ(map.getMapPointData(4)->pos3D[0], 1.5f);
    ASSERT_NE(map.getKeyframe(SLAM::KeyframeId::UniqueId(1)), nullptr);
    EXPECT_FLOAT_EQ(map.getKeyframe(SLAM::KeyframeId::UniqueId(1))->inversePose.translation()[0], 0.3f);
    // Points with known ids are updated in place: two packages of two points still make two.
    EXPECT_EQ(map.mMapPoints.size(), 2u);
}

TEST_F(CacheFixture, WhatTheManagerForgetsLeavesTheLocalMap) {
    start();
    // Five full windows bring ids 0 to 9999, since one package can carry only 2000 points. That is
    // exactly the number the local map keeps, so the next single point pushes one out.
    for (uint32_t block = 0; block < 5; ++block) {
        mapper->script.points.clear();
        for (uint32_t i = 0; i < 2000; ++i)
            mapper->script.points.push_back(makePoint(block * 2000 + i, V3(0.f, 0.f, 1.f), {}));
        frame(SE3Pose());
    }
    mapper->script.points = {makePoint(10000, V3(0.f, 0.f, 1.f), {})};
    // Time stamps rise with the ids, so keyframe 1 is the oldest. With 201 sent and 200 kept, it
    // is the one that must go.
    for (unsigned short id = 1; id <= 201; ++id)
        mapper->script.keyframes.push_back(makeKeyframe(id, SE3Pose(), id));
    frame(SE3Pose());
    const Map& map = cache->getLocalMap();
    EXPECT_EQ(map.mMapPoints.size(), 10000u);
    EXPECT_EQ(map.getMapPointData(0), nullptr);
    EXPECT_NE(map.getMapPointData(10000), nullptr);
    EXPECT_EQ(map.mKeyframes.size(), 200u);
    EXPECT_EQ(map.getKeyframe(SLAM::KeyframeId::UniqueId(1)), nullptr);
    EXPECT_NE(map.getKeyframe(SLAM::KeyframeId::UniqueId(201)), nullptr);
}

TEST_F(CacheFixture, KeyframeDistanceComesFromTheLocalMap) {
    start();
    // With no keyframe known, both distances are reported as 0 although the camera is away from
    // the origin.
    MapperCondition c = cache->getMapperCondition(cameraAt(V3(1.f, 0.f, 0.f)), 1);
    EXPECT_TRUE(c.isMapperIdle);
    EXPECT_EQ(c.keyframeDistance.distance, 0.f);
    EXPECT_EQ(c.keyframeDistance.angle, 0.f);

    mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
    frame(SE3Pose());
    c = cache->getMapperCondition(cameraAt(V3(3.f, 4.f, 0.f), V3(0.f, 0.5f, 0.f)), 2);
    EXPECT_TRUE(c.isMapperIdle);
    // The only keyframe is at the origin, so an offset of (3, 4, 0) gives 5, and the turn of 0.5
    // is the whole angle.
    EXPECT_NEAR(c.keyframeDistance.distance, 5.f, 1e-5f);
    EXPECT_NEAR(c.keyframeDistance.angle, 0.5f, 1e-4f);
}

// A frame the tracker selected counts at once, before the mapper's copy of it
// arrives; a frame it did not select does not count.
TEST_F(CacheFixture, SelectedFramesCountAsKeyframesBeforeTheMapperHasThem) {
    struct Case {
        const char* name;
        bool selected;
        bool viaPackagePath; // entered by retrieveMapperData rather than getMapperCondition
        float expectedDistance;
        float expectedAngle;
    };
    const SE3Pose selectedAt = cameraAt(V3(3.f, 0.f, 0.f), V3(0.f, 0.3f, 0.f));
    // Stands 0.5 from the selected pose with the same rotation, but sqrt(3 * 3 + 0.5 * 0.5) =
    // sqrt(9.25), about 3.04, and 0.3 rad from keyframe 1. The result tells which of the two was
    // used.
    const SE3Pose query = cameraAt(V3(3.f, 0.5f, 0.f), V3(0.f, 0.3f, 0.f));
    const Case cases[] = {
        {"selected", true, false, 0.5f, 0.f},
        {"selected, next call retrieves data", true, true, 0.5f, 0.f},
        {"not selected", false, false, std::sqrt(9.25f), 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mapper = std::make_shared<FakeMapper>();
        start();
        mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
        frame(SE3Pose());
        // Keeps the mapper's own copy of the selected frame from arriving, so a short distance can
        // only come from what postTrack was given.
        mapper->script.publish = false;

        StereoKeyframeFrame f(500);
        f.results.isKeyframe = c.selected;
        // Results carry the pose as world to camera, the inverse of what cameraAt returns.
        f.results.keyframePose = selectedAt.inverse();
        cache->postTrack(c.selected, f.pyramids, f.results, f.features, f.frames, 0, rig);
        if (c.viaPackagePath)
            cache->retrieveMapperData(out.get());

        const MapperCondition m = cache->getMapperCondition(query, 600);
        EXPECT_TRUE(m.isMapperIdle);
        EXPECT_NEAR(m.keyframeDistance.distance, c.expectedDistance, 1e-4f);
        EXPECT_NEAR(m.keyframeDistance.angle, c.expectedAngle, 1e-3f);
        // One entry for each camera of the stereo frame, hence 2 for a single selected frame.
        EXPECT_EQ(cache->getLocalMap().mTrackerKeyframes.size(), c.selected ? 2u : 0u);
        EXPECT_EQ(mapper->postTrackCalls, 1);
    }
}

// --- observations corrected for rolling shutter

TEST_F(CacheFixture, RollingShutterMovesTheViewPoseToItsRow) {
    struct Case {
        bool enabled;
        float row;
    };
    const Case cases[] = {{false, 400.f}, {true, 400.f}, {true, 240.f}, {true, 30.f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("enabled ") + (c.enabled ? "yes" : "no") + " row " + std::to_string(c.row));
        // The corrector settings live in the rig, so each case starts from a new one and changes
        // it before start() passes it to the cache.
        rig = makeCacheRig();
        rig[0u].getRSCorrector().rsCorrectionEnable = c.enabled;
        rig[0u].getRSCorrector().setReferenceRow(240.f);
        mapper = std::make_shared<FakeMapper>();
        const SE3Pose kfPose = cameraAt(V3(0.1f, 0.f, 0.f), V3(0.f, 0.f, 0.05f));
        SLAM::Keyframe k = makeKeyframe(1, kfPose);
        // Velocities are per image row. Row 400 is 160 rows past the reference row, which gives a
        // turn of 0.016 and a shift of 0.032; row 30 gives -0.021 and -0.042. At row 240 the
        // correction is on but amounts to nothing.
        k.velocity.angular = V3(0.f, 1e-4f, 0.f);
        k.velocity.linear = V3(2e-4f, 0.f, 0.f);
        mapper->script.keyframes = {k};
        mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 320.f, c.row)})};
        mapper->script.sliceIds = {2};
        start();
        frame(SE3Pose());
        ASSERT_EQ(sliceIds(), Ids{2});
        const MapObservation& o = slicePoint(2).bestObservation;

        // Closed form: rotation about y by d * 1e-4, translation (d * 2e-4, 0, 0).
        const float d = c.enabled ? c.row - 240.f : 0.f;
        const float th = d * 1e-4f;
        const AR::Math::Matrix<float, 3, 3> Ry(std::cos(th), 0.f, std::sin(th), 0.f, 1.f, 0.f, -std::sin(th), 0.f,
                                               std::cos(th));
        // The motion is applied on the right, in the keyframe camera's own axes. Because the
        // keyframe is turned by 0.05 about z, the opposite order would shift it along a different
        // direction.
        const SE3Pose expected = kfPose * SE3Pose(AR::Math::SO3<float>(Ry), V3(d * 2e-4f, 0.f, 0.f));
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(o.cameraToWorld.translation()[r], expected.translation()[r], 1e-6f);
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(o.cameraToWorld.rotation().matrix()(r, col), expected.rotation().matrix()(r, col), 1e-6f);
        }
        const SE3Pose roundTrip = o.worldToCamera * o.cameraToWorld;
        EXPECT_NEAR(roundTrip.translation()[0], 0.f, 1e-6f);
        EXPECT_NEAR(roundTrip.rotation().matrix()(0, 0), 1.f, 1e-6f);
        EXPECT_EQ(o.pixel[1], c.row);
    }
}

// --- the traffic log

std::string member(const std::string& line, const std::string& key) {
    const std::regex re("\"" + key + "\" : ([-0-9.e]+)");
    std::smatch m;
    return std::regex_search(line, m, re) ? m[1].str() : std::string("<absent>");
}

TEST_F(CacheFixture, TrafficLogHasTheInitLineThenOneLinePerPostTrack) {
    start();
    // Three observations over two points: 3 * 22 = 66 bytes of observations and 2 * 36 + 66 = 138
    // for the points including them.
    mapper->script.points = {
        makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 1.f, 1.f, 1), observation(1, 2.f, 2.f, 2)}),
        makePoint(4, V3(0.f, 0.f, 5.f), {observation(1, 1.f, 1.f, 1)})};
    frame(SE3Pose());
    const MapCache::TrafficStats received = cache->getTrafficStats();
    EXPECT_EQ(received.ObservationsSize, 3u * 22u);
    EXPECT_EQ(received.MapPointsSize, 2u * 36u + 3u * 22u);
    EXPECT_EQ(received.TotalMapPoints, 2u);
    // 65 + 384 + 138 = 587. The size of the points already includes their observations, so those
    // are not added a second time.
    EXPECT_EQ(received.DataReceived, 65u + 2u * 192u + received.MapPointsSize);
    EXPECT_EQ(received.DataSentOut, 48u);
    EXPECT_EQ(received.FrameTimestamp, 42);

    StereoKeyframeFrame f(42);
    // Three and two features make the 5 in the expected sizes: 72 * 5 = 360 over both cameras
    // together.
    f.features[0].resize(3);
    f.features[1].resize(2);
    cache->postTrack(true, f.pyramids, f.results, f.features, f.frames, 5, rig);
    EXPECT_EQ(mapper->postTrackCalls, 1);
    EXPECT_EQ(mapper->lastValue, 5u);

    f.results.isKeyframe = false;
    cache->postTrack(false, f.pyramids, f.results, f.features, f.frames, 5, rig);
    // Destroying the cache closes its log, so the file is complete when it is read.
    cache.reset();

    const std::vector<std::string> lines = readLines(dir.file("map_cache.json"));
    // Must be an ASSERT, because the checks below index the lines directly.
    ASSERT_EQ(lines.size(), 3u);
    // The adjacent raw strings join into one pattern, and regex_match has to cover the whole line.
    // It fixes the order of the members, the spacing and the eight decimals of the duration.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(
        R"(\{"TrafficStats" : \{"INIT" : \{ "Duration" : [0-9]+\.[0-9]{8}, "DataSentOut" : 0, "DataReceived" : 0, )"
        R"("FrameTimestamp" : 0, "TotalMapPoints" : 0, "TotalKeyframes" : 0, "KeyframeSize" : 0, )"
        R"("MapPointsSize" : 0, "ObservationsSize" : 0\}\}\})")))
        << lines[0];
    // rfind with position 0 can only match at the start, so this is a prefix test. The duration
    // that follows varies from run to run and is left out.
    EXPECT_EQ(lines[1].rfind("{\"TrafficStats\" : {\"postTrack\" : { \"Duration\" : ", 0), 0u) << lines[1];
    // 4113 + 80 + 360 + 512000 = 516553. The 512000 belongs to the keyframe alone: the next line,
    // for a frame that is not one, expects 4553.
    EXPECT_EQ(member(lines[1], "DataSentOut"), std::to_string(4113 + 80 + 72 * 5 + 512000));
    EXPECT_EQ(member(lines[1], "DataReceived"), "0");
    EXPECT_EQ(member(lines[1], "FrameTimestamp"), "42");
    EXPECT_EQ(member(lines[1], "TotalKeyframes"), "2");
    EXPECT_EQ(member(lines[1], "TotalMapPoints"), "0");
    EXPECT_EQ(member(lines[1], "KeyframeSize"), std::to_string(2 * 640 * 480));
    EXPECT_EQ(member(lines[1], "MapPointsSize"), std::to_string(2 * 36 + 3 * 22)) << "received figures carried";
    EXPECT_EQ(member(lines[2], "DataSentOut"), std::to_string(4113 + 80 + 72 * 5));
    EXPECT_EQ(member(lines[2], "KeyframeSize"), "0") << "the figures are reset after each line";
    EXPECT_EQ(member(lines[2], "FrameTimestamp"), "42");
}

TEST_F(CacheFixture, UnopenableTrafficLogLeavesTheCacheWorking) {
    // A directory already holding the log's name makes opening it as a file fail.
    std::filesystem::create_directory(dir.file("map_cache.json"));
    AR::Common::Testing::LogCapture log;
    mapper->script.keyframes = {makeKeyframe(1, SE3Pose())};
    mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {observation(1, 320.f, 240.f)})};
    mapper->script.sliceIds = {2};
    start();
    frame(SE3Pose());
    EXPECT_EQ(sliceIds(), Ids{2});
    ImgPyramids pyramids;
    // Goes through the logging path with empty arguments and no open log; the call must still
    // reach the mapper.
    cache->postTrack(false, pyramids, Results(), FeaturesDataVIOtoSLAMVector(), FrameIdSmallVector(), 0, rig);
    EXPECT_EQ(mapper->postTrackCalls, 1);
}

// --- what the cache does not serve

TEST_F(CacheFixture, MapFilesAnchorsAndPointCloudAreRefused) {
    start();
    FileMap::FMapData map;
    EXPECT_FALSE(cache->saveMap(map));
    EXPECT_FALSE(cache->loadMap(map, 0));
    EXPECT_FALSE(cache->saveAnchor(AR::Common::UUID(), map));
    // A refused save must also leave the caller's data as it was, not just return false.
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(cache->addAnchor(SE3Pose()), AR::Common::UUID());
    EXPECT_FALSE(cache->removeAnchor(AR::Common::UUID()));
    EXPECT_TRUE(cache->getAnchorData().empty());
    EXPECT_TRUE(cache->isMapperStereo());
    // The two arguments start() gives to init must arrive at the mapper unchanged and in the same
    // order.
    EXPECT_EQ(mapper->initArgs, (std::vector<uint32_t>{3, 7}));
}

TEST_F(CacheFixture, MalformedSlamValueFailsInit) {
    ASSERT_TRUE(config.setFromXMLString(slamConfig(" translation=\"far\"").c_str()));
    // Built by hand because start() asserts that init succeeds.
    cache = std::make_unique<MapCache>(rig, factoryOf(mapper));
    AR::Common::Testing::LogCapture log;
    EXPECT_FALSE(cache->init(1, 1, config));
    // FakeMapper fills initArgs on any call to init, so an empty list proves it was never called.
    // The cache therefore has to check its configuration first.
    EXPECT_TRUE(mapper->initArgs.empty()) << "the mapper is not started on a bad configuration";
}

// --- the default factory

// The cache's own mapper is the real bridge: its first keyframe starts the
// bridge's map, and the map reaches the local map as one package.
TEST(MapCacheWithTheBridge, TheDefaultFactoryStartsTheBridgeAndItsMapReachesTheLocalMap) {
    AR::Common::Testing::TempDir dir;
    InFolder in{dir.path()};
    const Rig rig = makeRig();
    const std::unique_ptr<AR::Common::ConfigNode> node = configFrom(kSyncMono);
    // Constructed without a factory, which selects the default one. Declared after the folder
    // guards, so it is destroyed before them.
    MapCache cache(rig);
    ASSERT_TRUE(cache.init(4, 10, *node));

    const std::vector<V3> points = scenePoints();
    // Indices of the scene points the first frame sees. The same 48 come back as the size of the
    // local map at the end.
    std::vector<size_t> first;
    for (size_t i = 0; i < 48; ++i)
        first.push_back(i);
    const SE3Pose start;  // world to camera at the origin
    const int64_t t = 1000000000;
    auto out = std::make_unique<MapperData>();
    // As every frame: the frame thread's retrieval, then the post-track.
    cache.getMapperCondition(start.inverse(), t);
    cache.retrieveMapperData(out.get());
    EXPECT_EQ(cache.getLocalMap().mUpdateCount, 0u) << "nothing before a map exists";
    postTrackFrame(cache, rig, 1, t, start, true, sceneFeatures(rig, 1, points, start, first, {}), 0);
    // The bridge's map comes into being in postTrack, after this frame's retrieval, so it takes
    // the retrieval of the following frame to bring it over.
    cache.getMapperCondition(start.inverse(), t + 33000000);
    cache.retrieveMapperData(out.get());

    const Map& map = cache.getLocalMap();
    EXPECT_EQ(map.mKeyframes.size(), 1u);
    EXPECT_EQ(map.mMapPoints.size(), 48u);
    // The earlier retrieval found no map and must not have counted, so the whole map arrives as
    // update number one.
    EXPECT_EQ(map.mUpdateCount, 1u);
}

} // namespace
