/*
 * Checks how projected depth features are counted in the cells of a 12 x 16 image grid, and how
 * the finder turns such counts into overlap scores for pairs of keyframes. The first tests drive
 * the coverage grid alone, with points placed through a pinhole camera so that the target cell is
 * known beforehand. The later ones build small source maps, call update() and read scores back by
 * unique id; before update() a pair scores 0. Scores are cached between updates, so some tests
 * swap features and step the map revision to tell a kept score from a fresh one.
 */
#include "SLAM/KeyframeOverlapFinder.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Coverage = SLAM::KeyframeOverlapFinder_Helpers::ICPFeatureCoverage;

// Shared by pinhole() and atPixel(); if the two used different values, the pixels in the case
// tables would no longer be where the points project.
constexpr float kFocal = 500.f;

// A 640 x 480 pinhole camera without distortion.
AR::CV::Camera<float> pinhole() {
    AR::CV::Camera<float> camera;
    camera.init(AR::CV::Camera<float>::makeModel(Vec2F(640.f, 480.f), Vec2F(kFocal, kFocal), Vec2F(320.f, 240.f),
                                                  AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0), Vec2F(0.f, 0.f),
                                                  AR::CV::LINEAR));
    return camera;
}

// The camera-frame point at depth z that projects to pixel (x, y).
Vec3F atPixel(float x, float y, float z = 2.f) {
    // Inverts the projection: for x = 20 and z = 2 it gives (20 - 320) / 500 * 2 = -1.2, and -1.2
    // / 2 * 500 + 320 is 20 again.
    return Vec3F((x - 320.f) / kFocal * z, (y - 240.f) / kFocal * z, z);
}

// A cell covers 40 x 40 pixels (640 / 16 by 480 / 12), so pixel (330, 250) falls into row 6,
// column 8. The cell index is truncated toward zero: x = -3 gives -0.075 and still counts in
// column 0, while x = -40 gives -1 and is dropped.
TEST(ICPFeatureCoverage, CountsProjectedPointsPerCell) {
    const AR::CV::Camera<float> camera = pinhole();
    AR::Common::Vector<Vec3F> points;
    struct Case {
        float x, y;
        int row, column; // -1: not counted
    } const cases[] = {
        {20.f, 20.f, 0, 0},      {639.f, 479.f, 11, 15}, {330.f, 250.f, 6, 8},
        {-3.f, 100.f, 2, 0},     // less than a cell left of the image: column 0
        {100.f, -10.f, 0, 2},    // likewise above it: row 0
        {-40.f, 100.f, -1, -1},  // a whole cell to the left
        {640.5f, 100.f, -1, -1}, // past the right edge
        {100.f, 480.5f, -1, -1}, // past the bottom
    };
    for (const Case& c : cases)
        points.push_back(atPixel(c.x, c.y));
    points.push_back(Vec3F(0.f, 0.f, 0.f));   // an empty grid cell of the keyframe
    points.push_back(Vec3F(0.1f, 0.1f, -1.f)); // behind the camera
    points.push_back(Vec3F(0.f, 0.f, 0.005f)); // nearer than the projection allows

    Coverage coverage;
    coverage.add(points, camera, AR::Math::SE3<float>());
    // Filled from the same table, so cells that no case names are checked to be zero as well.
    int expected[12][16] = {};
    int total = 0;
    for (const Case& c : cases)
        if (c.row >= 0) {
            ++expected[c.row][c.column];
            ++total;
        }
    for (int r = 0; r < 12; ++r)
        for (int col = 0; col < 16; ++col)
            EXPECT_EQ(coverage.cells(r, col), expected[r][col]) << r << " " << col;
    // The coverage is the sum over the cells, here the five counted cases; the three extra points
    // above must add nothing.
    EXPECT_EQ(coverage.getCoverage(), total);
}

TEST(ICPFeatureCoverage, TransformMovesPointsIntoTheTargetCamera) {
    const AR::CV::Camera<float> camera = pinhole();
    AR::Common::Vector<Vec3F> points;
    // x becomes -0.4 at depth 2, which projects to -0.4 / 2 * 500 + 320 = 220, column 5. A count
    // there would mean that the transform was ignored.
    points.push_back(atPixel(320.f, 240.f, 2.f) - Vec3F(0.4f, 0.f, 0.f)); // at pixel 220 before the move
    AR::Math::SE3<float> shift;
    shift.translation() = Vec3F(0.4f, 0.f, 0.f); // brings it to the image centre
    Coverage coverage;
    coverage.add(points, camera, shift);
    // Pixel (320, 240) divided by 40 gives column 8 and row 6.
    EXPECT_EQ(coverage.cells(6, 8), 1);
    EXPECT_EQ(coverage.getCoverage(), 1);
}

// The points are stored one unit too near and the transform adds that unit back, so they reach the
// pixels named in the table only if they are moved before being projected. Unlike add(), this path
// takes a point at the origin as a real one.
TEST(ICPFeatureCoverage, UsedFeaturesLeaveOutThePointsTheConstraintDidNotUse) {
    using Observed = AR::CV::ICPDepthMapPoseConstraint<float>::ObservedICPPoint;
    const AR::CV::Camera<float> camera = pinhole();
    AR::Common::Vector<Observed> points;
    struct Case {
        Vec3F point;
        bool outlier;
        int row, column; // -1: not counted
    } const cases[] = {
        {atPixel(20.f, 20.f) - Vec3F(0.f, 0.f, 1.f), false, 0, 0},
        {atPixel(20.f, 20.f) - Vec3F(0.f, 0.f, 1.f), true, -1, -1},    // not used
        {atPixel(-3.f, 100.f) - Vec3F(0.f, 0.f, 1.f), false, 2, 0},    // truncated into column 0
        {atPixel(-40.f, 100.f) - Vec3F(0.f, 0.f, 1.f), false, -1, -1}, // a whole cell off the image
        {Vec3F(0.f, 0.f, 0.f), false, 6, 8},                           // no empty-cell test: moved to the image centre
        {Vec3F(0.f, 0.f, -3.f), false, -1, -1},                        // behind the camera once moved
    };
    for (const Case& c : cases) {
        Observed o;
        o.point = c.point;
        o.outlier = c.outlier;
        points.push_back(o);
    }
    AR::Math::SE3<float> forward;
    // Turns the origin into (0, 0, 1), which projects to the image centre, and the point at depth
    // -3 into -2, still behind the camera.
    forward.translation() = Vec3F(0.f, 0.f, 1.f);
    Coverage coverage;
    coverage.addUsedFeatures(points, camera, forward);
    int expected[12][16] = {};
    for (const Case& c : cases)
        if (c.row >= 0)
            ++expected[c.row][c.column];
    for (int r = 0; r < 12; ++r)
        for (int col = 0; col < 16; ++col)
            EXPECT_EQ(coverage.cells(r, col), expected[r][col]) << r << " " << col;
}

// The difference is directional: it sums the other grid's counts, at full weight where this grid
// is empty and at 0.3 where it is occupied.
TEST(ICPFeatureCoverage, DiffWeighsCellsThatAreEmptyHereWhole) {
    Coverage here, other;
    EXPECT_FLOAT_EQ(here.computeDiff(other), 0.f);
    here.cells(3, 4) = 2;
    other.cells(3, 4) = 10; // shares an occupied cell: 10 x 0.3
    other.cells(5, 6) = 10; // empty here: 10
    EXPECT_FLOAT_EQ(here.computeDiff(other), 13.f);
    // The other way round only the 2 counts in cell (3, 4) are summed, and that cell is occupied:
    // 2 x 0.3. Cell (5, 6) holds nothing to add.
    EXPECT_FLOAT_EQ(other.computeDiff(here), 0.6f);
}

TEST(ICPFeatureCoverage, SumsClearsAndCountsCellsBelowAThreshold) {
    Coverage a, b;
    a.cells(0, 0) = 3;
    b.cells(0, 0) = 4;
    b.cells(11, 15) = 1;
    a.add(b);
    EXPECT_EQ(a.cells(0, 0), 7);
    EXPECT_EQ(a.cells(11, 15), 1);
    EXPECT_EQ(a.getCoverage(), 8);
    // A cell needs filling when its count is strictly below the threshold. Of the 192 cells, those
    // holding 7 and 1 pass threshold 1; threshold 2 also catches the 1, and threshold 8 the 7.
    // Nothing lies below 0.
    EXPECT_EQ(a.getNumCellsToFill(1), 190);
    EXPECT_EQ(a.getNumCellsToFill(2), 191);
    EXPECT_EQ(a.getNumCellsToFill(8), 192);
    EXPECT_EQ(a.getNumCellsToFill(0), 0);
    a.clear();
    EXPECT_EQ(a.getCoverage(), 0);
    EXPECT_EQ(Coverage().getCoverage(), 0);
}

// ---- scores of a source map's keyframe pairs

using namespace SLAM::Testing;

// The first `valid` of 192 feature centres at depth 2 over the fixture
// pinhole's image (f 400, 640 x 480), the rest empty.
SLAM::ICPFeatures::Ptr features(int valid) {
    SLAM::ICPFeatures::Ptr f(new SLAM::ICPFeatures());
    // The order is row-major, so `valid` = 60 fills rows 0 to 2 and the first 12 cells of row 3.
    // The list has 192 entries in any case, with zero vectors as place holders.
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 16; ++c) {
            // Cell middles lie 20 pixels from the nearest cell border, so rounding in the
            // projection cannot push a centre into a neighbouring cell.
            const float px = (float(c) + 0.5f) * 40.f, py = (float(r) + 0.5f) * 40.f;
            f->mFeatureCenters.push_back(r * 16 + c < valid
                                             ? Vec3F((px - 320.f) / 400.f * 2.f, (py - 240.f) / 400.f * 2.f, 2.f)
                                             : Vec3F(0.f, 0.f, 0.f));
        }
    return f;
}

// A map with its own rig and finder. Keyframes take slots in the order in which they are added and
// keep the recipe's default pose, so a pair's raw count equals the number of valid centres of the
// earlier one.
struct OverlapMap {
    MapPtr map = newMap();
    SLAM::CameraVectorPtr rig = stereoRig();
    SLAM::KeyframeOverlapFinder finder;

    SLAM::SourceKeyframe::Ptr keyframe(unsigned short uid, int valid) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.camera = keyframeCamera(rig, 0);
        SLAM::SourceKeyframe::Ptr k = addKeyframe(*map, recipe);
        // A negative `valid` leaves the features unset, which differs from 0, where a feature set
        // exists but all its centres are empty.
        if (valid >= 0)
            k->icpFeatures = features(valid);
        return k;
    }
};

TEST(KeyframeOverlapFinder, OneKeyframeOverlapsItselfWhole) {
    OverlapMap m;
    m.keyframe(4, 192);
    // Asking before any update is allowed and yields 0, as does asking for a unique id that is not
    // in the map.
    EXPECT_EQ(m.finder.getOverlapScore(4, 4), 0);
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(4, 4), 192);
    EXPECT_EQ(m.finder.getOverlapScore(4, 5), 0);
}

// One score is kept per unordered pair, made by projecting the features of the keyframe in the
// earlier slot into the other. Slots decide this, not ids: 9 comes before 2 here.
TEST(KeyframeOverlapFinder, EachPairIsScoredInSlotOrderAndAnsweredEitherWay) {
    OverlapMap m;
    m.keyframe(9, 192); // slot 0
    m.keyframe(2, 60);  // slot 1: its own 60 centres do not count, the first's do
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(9, 2), 192);
    EXPECT_EQ(m.finder.getOverlapScore(2, 9), 192);
    // Scored against itself, this keyframe reaches only 60, which is too low a count to be kept as
    // a score.
    EXPECT_EQ(m.finder.getOverlapScore(2, 2), 0);
    EXPECT_EQ(m.finder.getOverlapScore(9, 9), 192);
}

TEST(KeyframeOverlapFinder, CountsUpToTheLimitScoreZero) {
    struct Case {
        int valid, score;
    } const cases[] = {{76, 0}, {77, 77}, {0, 0}, {150, 150}};
    for (const Case& c : cases) {
        OverlapMap m;
        m.keyframe(1, c.valid);
        m.finder.update(*m.map);
        EXPECT_EQ(m.finder.getOverlapScore(1, 1), c.score) << c.valid;
    }
}

TEST(KeyframeOverlapFinder, ScoresAreKeptUntilTheMapChanges) {
    OverlapMap m;
    const SLAM::SourceKeyframe::Ptr k = m.keyframe(1, 192);
    m.map->incMapRev("test", false);
    // Revision 1 makes update() drop all scores, so the map must be past it before caching can be
    // observed.
    m.map->incMapRev("test", false); // revision 2
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 192);

    // The new features would score 100, so a result of 192 further down proves that the cached
    // value was used.
    k->icpFeatures = features(100);
    m.map->incMapRev("test", false);
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 192); // kept: computed once

    m.map->incMapRev("test", true); // a global bundle adjustment
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 100);

    k->icpFeatures = features(90);
    m.map->incMapRev("test", false);
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 100);
    // clear() forces a new computation although neither the map nor its revision has changed since
    // the last update.
    m.finder.clear();
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 90);
}

TEST(KeyframeOverlapFinder, RevisionOneAndANewMapDropTheScores) {
    OverlapMap m;
    const SLAM::SourceKeyframe::Ptr k = m.keyframe(1, 192);
    m.map->incMapRev("test", false); // revision 1
    m.finder.update(*m.map);
    k->icpFeatures = features(100);
    // No revision step lies between the two updates: at revision 1 every update starts over.
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 100); // rescored at revision 1

    OverlapMap other; // another map, same unique ids
    other.keyframe(1, 80);
    other.map->incMapRev("test", false);
    // The second step takes this map past revision 1, so that the change of map is what drops the
    // old score of 100.
    other.map->incMapRev("test", false);
    m.finder.update(*other.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 80);
}

// A missing feature set reads as 0 but must not be cached as a score. The revision stays at 2
// between both updates, so nothing else would trigger the later computation.
TEST(KeyframeOverlapFinder, KeyframeWithoutFeaturesIsScoredOnceItHasThem) {
    OverlapMap m;
    const SLAM::SourceKeyframe::Ptr k = m.keyframe(1, -1);
    m.map->incMapRev("test", false);
    m.map->incMapRev("test", false);
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 0);
    k->icpFeatures = features(120);
    m.finder.update(*m.map);
    EXPECT_EQ(m.finder.getOverlapScore(1, 1), 120);
}

// The score of a pair against a count of its own: every centre of the first
// keyframe moved into the second camera in double precision and projected
// through the fixture pinhole (f 400, 640 x 480, valid to its corners), cells
// by truncation.
int pinholeCount(const SLAM::ICPFeatures& f, const SLAM::Pose& firstCameraToWorld,
                 const SLAM::Pose& secondCameraToWorld) {
    // Mirrors the finder's rules independently: empty centres are skipped, and points nearer than
    // 0.01 or beyond the image corners' radius are rejected. That radius squared is (320 / 400)^2
    // + (240 / 400)^2 = 0.64 + 0.36 = 1.
    int n = 0;
    for (const Vec3F& c : f.mFeatureCenters) {
        if (c == Vec3F(0.f, 0.f, 0.f))
            continue;
        double w[3], q[3];
        const auto& r1 = firstCameraToWorld.rotation().matrix();
        const auto& r2 = secondCameraToWorld.rotation().matrix();
        // First camera to world: w = R1 c + t1.
        for (int i = 0; i < 3; ++i)
            w[i] = double(r1(i, 0)) * c[0] + double(r1(i, 1)) * c[1] + double(r1(i, 2)) * c[2] +
                   firstCameraToWorld.translation()[i];
        for (int i = 0; i < 3; ++i) // R2^T (w - t2)
            q[i] = double(r2(0, i)) * (w[0] - secondCameraToWorld.translation()[0]) +
                   double(r2(1, i)) * (w[1] - secondCameraToWorld.translation()[1]) +
                   double(r2(2, i)) * (w[2] - secondCameraToWorld.translation()[2]);
        // The camera projects only within the radius of its image corners.
        if (q[2] < 0.01 || (q[0] * q[0] + q[1] * q[1]) / (q[2] * q[2]) > 1.0)
            continue;
        const double px = 400.0 * q[0] / q[2] + 320.0, py = 400.0 * q[1] / q[2] + 240.0;
        // int() truncates toward zero, so a point less than one cell left of or above the image
        // still counts in column or row 0, as in the coverage grid.
        const int column = int(px * 16.0 / 640.0), row = int(py * 12.0 / 480.0);
        n += column >= 0 && column < 16 && row >= 0 && row < 12 ? 1 : 0;
    }
    return n > 76 ? n : 0;
}

TEST(KeyframeOverlapFinder, PairScoresAgreeWithAPinholeCountInBothOrders) {
    // The odd offsets keep centres off cell borders, where float and double could disagree. At
    // depth 2 a shift of 0.53 is 106 pixels, taking the first column from 20 to -86; 0.5 would
    // give -80, exactly two cells. The shift of 3.03, 606 pixels, leaves at most the last two
    // columns, 24 centres, so that pair scores 0.
    const struct {
        SLAM::Pose second;
    } cases[] = {
        {poseAt(0.f, 0.f, 0.f)},
        {poseAt(0.53f, 0.f, 0.f)},
        {poseAt(1.13f, 0.31f, 0.f)},
        {poseAt(0.03f, 0.02f, -1.f)},
        {poseAt(0.2f, -0.1f, 0.3f, Vec3F(0.f, 0.25f, 0.f))},
        {poseAt(0.f, 0.f, 0.f, Vec3F(0.1f, -0.6f, 0.05f))},
        {poseAt(3.03f, 0.f, 0.f)},
    };
    // Counts how often the score changes from one pose to the next, so that the agreement cannot
    // come from one constant value. Starting at -1 makes the first pose count too.
    int distinct = 0, lastScore = -1;
    for (const auto& c : cases) {
        OverlapMap m;
        KeyframeRecipe first, second;
        first.uid = 7;
        first.camera = second.camera = keyframeCamera(m.rig, 0);
        second.uid = 3;
        second.cameraToWorld = c.second;
        const SLAM::SourceKeyframe::Ptr k1 = addKeyframe(*m.map, first); // earlier slot: its features are projected
        const SLAM::SourceKeyframe::Ptr k2 = addKeyframe(*m.map, second);
        k1->icpFeatures = features(192);
        k2->icpFeatures = features(192);
        m.finder.update(*m.map);
        const int expected = pinholeCount(*k1->getICPFeatures(), first.cameraToWorld, c.second);
        EXPECT_EQ(m.finder.getOverlapScore(7, 3), expected);
        EXPECT_EQ(m.finder.getOverlapScore(3, 7), expected);
        distinct += expected != lastScore ? 1 : 0;
        lastScore = expected;
    }
    EXPECT_GE(distinct, 4) << "the poses should give different scores";
}

// Three keyframes give 3 + 2 + 1 = 6 pairs, since each one is also paired with itself. The second
// update finds them all cached and still reports 6.
TEST(KeyframeOverlapFinder, UpdateLineCountsThePairsVisited) {
    OverlapMap m;
    for (unsigned short i = 0; i < 3; ++i)
        m.keyframe(i, 192);
    // Created before the updates, since it must be in place when their INFO lines are written.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    m.finder.update(*m.map);
    m.finder.update(*m.map); // found pairs count too
    EXPECT_EQ(log.count("KeyframeOverlapFinder::update(),overall,"), 2u);
    EXPECT_EQ(log.count("ms,6,find,"), 2u);
}

} // namespace
