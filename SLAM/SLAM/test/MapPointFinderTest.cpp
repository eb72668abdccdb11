/*
 * Checks where MapPointFinder places map points in rendered views of a textured wall, and which
 * status it returns when it refuses one. A test fills a Scene with keyframes and points, renders a
 * searched view and compares the result with a projection computed apart from the finder. The
 * mapper entry works on the source map and the tracker entry on the copy made by buildCopy, so a
 * point edited for both has to be edited before the copy is built. Several tests change s.config
 * while a finder exists, and their expectations hold only because the finder sees those later
 * values. The later sections test reference choice, level and margin arithmetic, ESM setup,
 * rolling shutter and the wider searches directly.
 */
#include "SLAM/MapPointFinder.h"

#include "FinderFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace FinderFixture;
using SLAM::MapPointFinder;
using SLAM::ObservedMapPoint;
using METHOD = SLAM::Config_SLAM::Config_MapPointFinder::METHOD;
using M = SLAM::Config_SLAM::Config_MapPointFinder;

// ------------------------------------------------------------------------- accuracy

struct ViewCase {
    const char* name;
    Vec3F centre, w;
    // The pyramid level that is searched. One pixel of level n spans 2^n pixels of level 0, which
    // is why the tolerance in Errors::check is multiplied by 1 << scale.
    int scale;
    float zoom; // how much larger the point's surroundings look than in the keyframe
};

// Rotation, 0.5 - 2x scale and tilt of the search view against the keyframe at the origin.
const ViewCase kViews[] = {
    {"shift", Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f), 0, 1.f},
    {"roll 20 deg", Vec3F(0.02f, 0.f, 0.f), Vec3F(0.f, 0.f, 0.35f), 0, 1.f},
    {"scale 0.5", Vec3F(0.f, 0.f, -3.f), Vec3F(0.f, 0.f, 0.1f), 0, 0.5f},
    {"scale 2", Vec3F(0.05f, 0.f, 1.5f), Vec3F(0.f, 0.f, -0.1f), 0, 2.f},
    {"tilt", Vec3F(0.75f, 0.f, 0.2f), Vec3F(0.f, -0.25f, 0.f), 0, 1.f},
    {"level 1", Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f), 1, 1.f},
};

// One point of the wall seen by one keyframe at the origin, and its map copy.
void onePoint(Scene& s) {
    // The keyframe comes before the point so that it can observe it, and the copy comes last so
    // that it holds both. A test that changes the point afterwards must call buildCopy again, or
    // the tracker entry still works on the old values.
    s.addKeyframe(Vec3F(0, 0, 0));
    s.addPoint(0.12, -0.07);
    s.buildCopy();
}

// Eight points of the wall seen by one keyframe at the origin, and its map copy.
void eightPoints(Scene& s) {
    s.addKeyframe(Vec3F(0, 0, 0));
    // The points run along a slanted line, from (-0.4, -0.2) to (0.37, 0.15) on the wall, so that
    // neither their columns nor their rows coincide. Tests rely on the copy keeping this order:
    // s.points[i] and s.copy.mapPoints[i] are the same point.
    for (int i = 0; i < 8; ++i) s.addPoint(-0.4 + 0.11 * i, -0.2 + 0.05 * i);
    s.buildCopy();
}

// The errors of one method on one view. The tolerance is 0.25 px of the
// coarser of the two views (the search level, or the keyframe when zoomed in):
// root mean square below it, every error below three times it, and at most
// one point refused (a magnified patch may fall under the variance limit).
struct Errors {
    // Sums over the located points alone. A refused point has no meaningful position, so it is
    // counted apart and cannot distort the root mean square.
    double sumSq = 0, worst = 0;
    int located = 0, refused = 0;
    void add(ObservedMapPoint::STATUS status, const Vec2F& pos, const Vec2F& truth) {
        // Every status other than LOCATED counts as a refusal, whatever its cause. The accuracy
        // tests care about how many points are lost, while the status tests further down pin the
        // causes.
        if (status != ObservedMapPoint::LOCATED) {
            ++refused;
            return;
        }
        const double e = std::hypot(pos[0] - truth[0], pos[1] - truth[1]);
        sumSq += e * e;
        worst = std::max(worst, e);
        ++located;
    }
    void check(const ViewCase& v, const std::string& what) const {
        // For "scale 2" this gives 0.25 * 2 * 1 = 0.5 px, and for "level 1" 0.25 * 1 * 2 = 0.5 px.
        // "scale 0.5" stays at 0.25 px, because the max keeps a shrunken view from tightening the
        // limit.
        const double tolerance = 0.25 * std::max(1.f, v.zoom) * (1 << v.scale);
        EXPECT_LE(refused, 1) << what;
        // The max avoids a division by zero when nothing was located. That case would pass here
        // with an error of 0, but the refusal count above has already failed for the eight points
        // used by the callers.
        EXPECT_LT(std::sqrt(sumSq / std::max(located, 1)), tolerance) << what;
        EXPECT_LT(worst, 3 * tolerance) << what;
    }
};

TEST(MapPointFinderAccuracy, EveryMethodLandsNearTheTruthOnTexturedPlanes) {
    Scene s;
    // Raises the score a match needs before the finder accepts it. The finder is built afterwards
    // from this config.
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 105;
    eightPoints(s);
    MapPointFinder finder(s.config);
    const METHOD methods[] = {M::OLD_METHOD, M::NEW_METHOD, M::NEW_METHOD_CENTRAL_DIFFERENCE, M::NEW_METHOD_RADIAL_DIST};
    for (const ViewCase& vc : kViews) {
        // The view is rendered once per case and shared by all methods and both entries, so
        // differences between their errors come from the search and not from the picture.
        const Scene::View v = s.view(vc.centre, vc.w, vc.scale);
        for (METHOD method : methods) {
            Errors mapper, tracker;
            for (size_t i = 0; i < s.points.size(); ++i) {
                const Vec2F truth = s.truth(v, *s.points[i]);
                Vec2F pos;
                // Starts outside the expected results and is handed to both calls in turn. This
                // test does not check it; the limits below concern positions only.
                float score = -1;
                // The mapper entry takes the source point and the source map, the tracker entry
                // below takes the same point from the copy. Running both against one truth shows
                // that the copy carries everything the search needs.
                mapper.add(finder.locatePointMapper(v.pose, s.camera(), v.image, v.scale, *s.points[i], *s.map, 5, pos,
                                                    nullptr, score, method),
                           pos, truth);
                tracker.add(finder.locatePointTracker(v.pose, s.camera(), v.image, v.scale,
                                                      s.copy.mapPoints[uint32_t(i)], s.copy, nullptr, 5, pos, nullptr,
                                                      score, method, SLAM::MapPointFinder::RSCorrector(),
                                                      SLAM::CameraVelocityF()),
                            pos, truth);
            }
            // The method is printed as its enum number, so a failure names the view, the method
            // and the entry without a separate test for each combination.
            const std::string what = std::string(vc.name) + " method " + std::to_string(int(method));
            mapper.check(vc, what + " (mapper)");
            tracker.check(vc, what + " (tracker)");
        }
    }
}

TEST(MapPointFinderAccuracy, EveryESMVariantLandsNearTheTruth) {
    Scene s;
    eightPoints(s);
    MapPointFinder finder(s.config);
    for (const ViewCase& vc : kViews) {
        const Scene::View v = s.view(vc.centre, vc.w, vc.scale);
        for (uint32_t model : {8u, 4u})
            for (uint32_t appearance : {0u, 1u, 2u}) {
                // Written after the finder was built. The six combinations of model and appearance
                // differ only if the finder reads these values at each call instead of keeping its
                // own copy.
                s.config.SLAM.MapPointFinder.ESMMethod.numModelParameters = model;
                s.config.SLAM.MapPointFinder.ESMMethod.typeApperance = appearance;
                Errors errors;
                for (size_t i = 0; i < s.points.size(); ++i) {
                    Vec2F pos;
                    float score = -1;
                    const auto status = finder.locatePointTracker(
                        v.pose, s.camera(), v.image, v.scale, s.copy.mapPoints[uint32_t(i)], s.copy, nullptr, 5, pos,
                        nullptr, score, M::ESM_METHOD, SLAM::MapPointFinder::RSCorrector(), SLAM::CameraVelocityF());
                    // The ESM path has no correlation score to report, so it returns a fixed one:
                    // 120 for an accepted alignment and 0 otherwise. Code that compares scores
                    // between methods must not read 120 as a measured quality.
                    EXPECT_EQ(score, status == ObservedMapPoint::LOCATED ? 120.f : 0.f);
                    errors.add(status, pos, s.truth(v, *s.points[i]));
                }
                errors.check(vc, std::string(vc.name) + " model " + std::to_string(model) + " appearance " +
                                     std::to_string(appearance));
            }
    }
}

// ------------------------------------------------------------------------- statuses

// The status of the old and new templates (mapper entry) and of ESM (tracker
// entry) on one small fixture per status.
struct StatusCase {
    // Printed when an expectation fails; it has no influence on the run.
    const char* name;
    // Expected results in the order of the path numbers of runPath: 0 for the old template, 1 for
    // the new one and 2 for ESM. The rows below initialise them by position, so reordering these
    // fields would silently swap expectations.
    ObservedMapPoint::STATUS oldT, newT, esm;
};

// Holds one scene together with the view that is searched in it. The build functions fill in the
// view, and runPath reads the first point from both the source map and the copy, so at least one
// point and a built copy are required before it is called.
struct StatusFixture {
    Scene s;
    Scene::View view;
    bool valid = true;
};

ObservedMapPoint::STATUS runPath(StatusFixture& f, int path, Vec3F* cam) {
    // A new finder for each call keeps the paths independent: no statistics or buffers of one path
    // can reach the next.
    MapPointFinder finder(f.s.config);
    // A position off the image, so that a value left unwritten by a refused search cannot be taken
    // for a match.
    Vec2F pos(-7, -7);
    float score = 0;
    // Paths 0 and 1 use the mapper entry with the source point, path 2 falls through to the
    // tracker entry with the copied point. Callers that change the source point must rebuild the
    // copy, or path 2 tests something else than the first two.
    if (path < 2)
        return finder.locatePointMapper(f.view.pose, f.s.camera(), f.view.image, f.view.scale, *f.s.points[0], *f.s.map,
                                        5, pos, cam, score, path == 0 ? M::OLD_METHOD : M::NEW_METHOD_RADIAL_DIST);
    return finder.locatePointTracker(f.view.pose, f.s.camera(), f.view.image, f.view.scale, f.s.copy.mapPoints[0],
                                     f.s.copy, nullptr, 5, pos, cam, score, M::ESM_METHOD,
                                     SLAM::MapPointFinder::RSCorrector(), SLAM::CameraVelocityF());
}

TEST(MapPointFinderStatus, OneFixturePerStatusOnEveryPath) {
    using S = ObservedMapPoint;
    // The build functions are captureless lambdas, which convert to plain function pointers. They
    // run after onePoint, so each one has only the view left to set. With the wall at z = 3, a
    // camera at z = 2.995 gives depth 0.005 and one at z = 4 gives depth -1, where the old
    // template reports NOT_VISIBLE and the other paths BEHIND_CAMERA. At z = 6 the camera is
    // turned by half a revolution, so the point is in front of it again, at depth 3, but seen from
    // the wall's back.
    struct Row {
        StatusCase expect;
        void (*build)(StatusFixture&);
    };
    const Row rows[] = {
        {{"located", S::LOCATED, S::LOCATED, S::LOCATED},
         [](StatusFixture& f) { f.view = f.s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f)); }},
        {{"depth 0.005", S::NOT_VISIBLE, S::NOT_VISIBLE, S::NOT_VISIBLE},
         [](StatusFixture& f) { f.view = f.s.view(Vec3F(0.12f, -0.07f, 2.995f), Vec3F(0, 0, 0)); }},
        {{"depth -1", S::NOT_VISIBLE, S::BEHIND_CAMERA, S::BEHIND_CAMERA},
         [](StatusFixture& f) { f.view = f.s.view(Vec3F(0.12f, -0.07f, 4.f), Vec3F(0, 0, 0)); }},
        {{"seen from behind the wall", S::VIEW_ANGLE_TOO_LARGE, S::VIEW_ANGLE_TOO_LARGE, S::VIEW_ANGLE_TOO_LARGE},
         [](StatusFixture& f) { f.view = f.s.view(Vec3F(0.12f, -0.07f, 6.f), Vec3F(0, float(M_PI), 0)); }},
        {{"far away", S::WARP_FAILED, S::WARP_FAILED, S::WARP_FAILED},
         [](StatusFixture& f) { f.view = f.s.view(Vec3F(0.12f, -0.07f, -100.f), Vec3F(0, 0, 0)); }},
        {{"other texture", S::LOW_SCORE, S::LOW_SCORE, S::LOW_SCORE},
         [](StatusFixture& f) {
             // The geometry is that of the "located" row, and only the picture is replaced by
             // another wall seen from the same pose. Visibility, reference choice and warp
             // therefore succeed, and the low score can come only from the comparison of the
             // pixels.
             f.view = f.s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
             const Plane other = wall(99);
             f.view.image = render(other, f.view.pose, f.s.camera(), kWidth, kHeight);
         }},
    };
    for (const Row& r : rows) {
        // Each row starts from a fresh scene, because the build functions change it and those
        // changes must not reach the next row.
        StatusFixture f;
        f.s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 105;
        onePoint(f.s);
        r.build(f);
        const ObservedMapPoint::STATUS expected[3] = {r.expect.oldT, r.expect.newT, r.expect.esm};
        for (int path = 0; path < 3; ++path) {
            // Starts at a depth that no row produces, so a path that skipped the write would be
            // noticed. The nearest expected depth is 3, in the row seen from behind.
            Vec3F cam(9, 9, 9);
            EXPECT_EQ(int(runPath(f, path, &cam)), int(expected[path])) << r.expect.name << " path " << path;
            // The camera-frame point is written on every path, before any failure.
            const Vec3F expectCam = f.view.pose * f.s.points[0]->position;
            // Only the depth is compared. It is the component that differs most between the rows:
            // 0.005, -1, 3 and 103 are among the expected values.
            EXPECT_NEAR(cam[2], expectCam[2], 1e-5f) << r.expect.name << " path " << path;
            // Runs the same path without a place for the camera-frame point, which is optional for
            // both entries. The comparison value is not in the tables of this test; what matters
            // is that the call returns normally.
            EXPECT_NE(runPath(f, path, nullptr), ObservedMapPoint::STATUS(255));
        }
    }
}

TEST(MapPointFinderStatus, ReferenceFailuresOnEveryPath) {
    using S = ObservedMapPoint;
    // The kind selects the branch in the loop below that damages the reference. The searched view
    // itself is good in these rows, so the status has to come from the keyframe side.
    struct Row {
        StatusCase expect;
        int kind;
    };
    const Row rows[] = {
        {{"no observation", S::NO_USABLE_OBSERVATION, S::NO_REFERENCE, S::NO_REFERENCE}, 0},
        {{"observed at the border", S::NO_USABLE_OBSERVATION, S::NO_USABLE_OBSERVATION, S::NO_USABLE_OBSERVATION}, 1},
        {{"back-facing normal", S::WARP_FAILED, S::WARP_FAILED, S::LOCATED}, 2},
        {{"patch leaves the only level", S::PATCH_EXTRACTION_FAILED, S::PATCH_EXTRACTION_FAILED, S::NOT_VISIBLE}, 3},
    };
    for (const Row& r : rows) {
        StatusFixture f;
        f.s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 105;
        // Kind 3 builds the keyframe with 1 in place of 4, which leaves it a single pyramid level.
        // A view at half the size would normally take its template from level 1, so here level 0
        // has to serve and the patch covers twice as many pixels in each direction.
        f.s.addKeyframe(Vec3F(0, 0, 0), Vec3F(0, 0, 0), r.kind == 3 ? 1 : 4);
        f.view = f.s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
        if (r.kind == 0) {
            f.s.addPoint(0.12, -0.07, {});
            // Removes the observation from the source point before buildCopy runs below, so the
            // copied point has none either and all three paths meet the same gap.
            f.s.points[0]->removeObservation(f.s.points[0]->getObservations().begin().operator*()->getId());
        } else if (r.kind == 1) {
            // The keyframe sees (3, 100): within 6 px of its border.
            const Vec3F X((3 - 160) / kFocal * 3, (100 - 120) / kFocal * 3, 3);
            // Added without the scene's own addPoint, because the observation must lie at a chosen
            // pixel. The point still has to be pushed into s.points, since runPath takes its point
            // from there.
            SLAM::SourceMapPoint& p = *SLAM::Testing::addPoint(*f.s.map, X);
            f.s.points.push_back(SLAM::SourceMapPoint::Ptr(&p));
            f.s.observeAt(0, p, Vec2F(3, 100));
            // A view that sees it in the middle.
            f.view.pose = lookAt(Vec3F(0, 0, 0.2f), X).inverse();
            // The pose was replaced, so the image has to be rendered again. With the old image the
            // search would compare the template with pixels of another view.
            f.view.image = render(f.s.plane, f.view.pose, f.s.camera(), kWidth, kHeight);
        } else if (r.kind == 2) {
            f.s.addPoint(0.12, -0.07);
            // The keyframe at the origin looks along +z, so a normal of +z points away from it.
            // The two template paths use the normal for their warp and fail, while ESM still
            // locates the point.
            f.s.points[0]->patchNormal = Vec3F(0, 0, 1);
            f.s.points[0]->normalEstimationStatus = 5; // a given normal, not the histogram's
        } else {
            // Seen 7 px from the keyframe's left border, searched at half the size.
            f.s.addPoint((7 - 160) / kFocal * 3, 0.0);
            f.view = f.s.view(Vec3F(0.f, 0.f, -3.f), Vec3F(0, 0, 0));
        }
        // Built only now, after the branches have finished with the source point. An earlier copy
        // would hide the removed observation or the changed normal from the ESM path.
        f.s.buildCopy();
        const ObservedMapPoint::STATUS expected[3] = {r.expect.oldT, r.expect.newT, r.expect.esm};
        // Opened after the scene is complete, so that only messages of the three searches are
        // captured.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        for (int path = 0; path < 3; ++path)
            EXPECT_EQ(int(runPath(f, path, nullptr)), int(expected[path])) << r.expect.name << " path " << path;
        // An unobserved point is also reported in the log, with the text of the failed condition.
        // The other kinds are not checked for messages.
        if (r.kind == 0) {
            EXPECT_TRUE(log.contains("mp.getObservations().size() > 0"));
        }
    }
}

// A position that is not a number (a degenerate triangulation, a caller's
// prediction) lies in no image: nothing is searched around it.
TEST(MapPointFinderStatus, NonFinitePositionsAreNotVisible) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    StatusFixture f;
    onePoint(f.s);
    f.view = f.s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    // One bad component is enough: it spreads through the pose into the camera-frame point.
    // Comparisons with NaN are false, so a border test written as "outside if smaller than the
    // margin" would let such a point through.
    f.s.points[0]->position = Vec3F(nan, 0.f, 3.f);
    // onePoint has already built a copy with the finite position. It must be rebuilt, or the
    // tracker calls below would search a valid point.
    f.s.buildCopy();
    for (int path = 0; path < 2; ++path)
        EXPECT_EQ(int(runPath(f, path, nullptr)), int(ObservedMapPoint::NOT_VISIBLE)) << "path " << path;
    MapPointFinder finder(f.s.config);
    for (METHOD method : {M::OLD_METHOD, M::NEW_METHOD, M::NEW_METHOD_RADIAL_DIST}) {
        Vec2F pos(-7, -7);
        float score = 0;
        EXPECT_EQ(int(finder.locatePointTracker(f.view.pose, f.s.camera(), f.view.image, 0, f.s.copy.mapPoints[0],
                                                f.s.copy, nullptr, 5, pos, nullptr, score, method,
                                                SLAM::MapPointFinder::RSCorrector(), SLAM::CameraVelocityF())),
                  int(ObservedMapPoint::NOT_VISIBLE))
            << int(method);
    }

    // The multi-candidate search searches the caller's prediction.
    Scene s;
    onePoint(s);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    const SLAM::MapPoint& mp = s.copy.mapPoints[0];
    const Vec3F Pc = v.pose * mp.position;
    Vec2F positions[3];
    float scores[3];
    // A leftover value that no search here can produce. It shows that the count is reset to 0 on
    // refusal and not merely left alone.
    size_t count = 9;
    // NaN is placed in each coordinate in turn, because a test on x alone would miss a bad y. Both
    // candidate limits are run, since a single candidate and several are searched in different
    // ways.
    for (const Vec2F& predicted : {Vec2F(nan, 100.f), Vec2F(100.f, nan)}) {
        for (size_t maxCount : {size_t(1), size_t(3)}) {
            EXPECT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, nullptr, 3, positions,
                                                     Vec2F(Pc[0] / Pc[2], Pc[1] / Pc[2]), predicted, nullptr, scores,
                                                     maxCount, count, M::NEW_METHOD_RADIAL_DIST),
                      ObservedMapPoint::NOT_VISIBLE);
            EXPECT_EQ(count, 0u);
        }
    }
}

// A searched camera in the point's plane sees the plane edge-on: the warp
// into it is singular (one row exactly zero) and gives no patch to sample.
TEST(MapPointFinderStatus, SingularWarpFails) {
    Scene s;
    s.addKeyframe(Vec3F(0, 0, 0));
    s.addPoint(0.0, 0.0);
    s.buildCopy();
    // The camera stands at (-1, 0, 3) and looks along the wall plane z = 3 at the point, which is
    // 1 in front of it. Depth and border tests pass, so the search gets as far as the warp.
    const Pose pose = lookAt(Vec3F(-1, 0, 3), Vec3F(0, 0, 3)).inverse();
    // The row of the warp is exactly zero only if the point lies exactly on the optical axis. With
    // a rounding error here the warp could become nearly singular instead, and the test would no
    // longer reach the intended case.
    ASSERT_EQ((pose * s.points[0]->position)[0], 0.f);
    // An edge-on wall gives no useful picture, so the keyframe's own image is passed. The expected
    // status comes from the geometry and not from these pixels.
    const AR::CV::Image8& image = s.keyframes[0]->getCameraImage()->level(0);
    MapPointFinder finder(s.config);
    for (METHOD method : {M::OLD_METHOD, M::NEW_METHOD, M::NEW_METHOD_CENTRAL_DIFFERENCE, M::NEW_METHOD_RADIAL_DIST}) {
        Vec2F pos(-7, -7);
        float score = 0;
        EXPECT_EQ(int(finder.locatePointMapper(pose, s.camera(), image, 0, *s.points[0], *s.map, 5, pos, nullptr, score,
                                               method)),
                  int(ObservedMapPoint::WARP_FAILED))
            << int(method);
        EXPECT_EQ(int(finder.locatePointTracker(pose, s.camera(), image, 0, s.copy.mapPoints[0], s.copy, nullptr, 5, pos,
                                                nullptr, score, method, SLAM::MapPointFinder::RSCorrector(),
                                                SLAM::CameraVelocityF())),
                  int(ObservedMapPoint::WARP_FAILED))
            << int(method);
    }
    Vec2F pos(-7, -7);
    // The ellipse overload prepares its template too and must refuse the same warp.
    EXPECT_EQ(int(finder.locatePointMapper(pose, s.camera(), image, 0, *s.points[0], *s.map, Vec2F(4, 4),
                                           AR::Math::Matrix22F(1, 0, 0, 1), 2, pos, nullptr)),
              int(ObservedMapPoint::WARP_FAILED));
}

// ------------------------------------------------------------------------- reference choice

TEST(MapPointFinderReference, ChoiceTable) {
    // The point at (0, 0, 3), the searched camera 2 away on the -z side
    // (depth 2): a keyframe at angle acos(c) and distance r has ratio r / 2.
    struct Kf {
        // The cosine is measured at the point, between the directions to the keyframe and to the
        // searched camera.
        float cosine, distance;
    };
    struct Case {
        const char* name;
        std::vector<Kf> keyframes;
        int expected; // index of the observation, or -1
        ObservedMapPoint::STATUS status;
    };
    // Ratios count by their distance from 1 in either direction: 2.6 / 2 = 1.3 loses to 2.2 / 2 =
    // 1.1, while 1 / 2 and 4 / 2 are equal. The 30 degree cone has a cosine of about 0.866, so
    // 0.99 wins with ratio 3 over 0.80 with ratio 1. Inside the cone a tie goes to the later
    // observation, but in the fallback by direction it goes to the first. Changing a strict
    // comparison to a non-strict one flips these rows.
    const Case cases[] = {
        {"smaller depth ratio wins", {{0.90f, 2.6f}, {0.95f, 2.2f}}, 1, ObservedMapPoint::LOCATED},
        {"equal ratios: the later", {{0.95f, 2.2f}, {0.90f, 2.2f}}, 1, ObservedMapPoint::LOCATED},
        {"0.5 and 2.0 count as equal", {{0.95f, 1.f}, {0.90f, 4.f}}, 1, ObservedMapPoint::LOCATED},
        {"within 30 degrees first", {{0.99f, 6.f}, {0.80f, 2.f}}, 0, ObservedMapPoint::LOCATED},
        {"fallback: the closest direction", {{0.766f, 2.f}}, 0, ObservedMapPoint::LOCATED},
        {"fallback: first of equal maxima", {{0.7f, 2.f}, {0.7f, 3.f}}, 0, ObservedMapPoint::LOCATED},
        {"more than 90 degrees off", {{-0.2f, 2.f}, {-0.5f, 2.f}}, -1, ObservedMapPoint::VIEW_ANGLE_TOO_LARGE},
    };
    const Vec3F P(0, 0, 3);
    for (const Case& c : cases) {
        Scene s;
        SLAM::SourceMapPoint& p = *SLAM::Testing::addPoint(*s.map, P);
        for (const Kf& k : c.keyframes) {
            const float sine = std::sqrt(std::max(0.f, 1 - k.cosine * k.cosine));
            // The direction from the point to the keyframe is (sine, 0, -cosine), a unit vector,
            // so the keyframe is exactly the given distance away and the angle to the -z direction
            // has the given cosine. The max above guards the root against a rounding error at a
            // cosine near 1.
            const Vec3F centre(P[0] + k.distance * sine, P[1], P[2] - k.distance * k.cosine);
            s.addKeyframeAt(lookAt(centre, P), false);
            // The observation is placed in the middle of the image, so the border rule cannot
            // remove a candidate and only angle and distance decide.
            s.observeAt(int(s.keyframes.size()) - 1, p, Vec2F(kWidth / 2.f, kHeight / 2.f));
        }
        MapPointFinder finder(s.config);
        // Set to LOCATED beforehand because a successful choice leaves the status alone. Callers
        // cannot rely on the function to write a success value.
        ObservedMapPoint::STATUS status = ObservedMapPoint::LOCATED;
        const Pose current = lookAt(Vec3F(0, 0, 1), P).inverse();
        const SLAM::SourceMapPoint::Observation* o = finder.getBestObservation(p, *s.map, current, 0, s.camera(), status);
        if (c.expected < 0) {
            EXPECT_EQ(o, nullptr) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
        } else {
            ASSERT_NE(o, nullptr) << c.name;
            // Compares ids and not pointers or indices, since the function returns an observation
            // of the point and the table names the keyframe by the order in which it was added.
            EXPECT_EQ(o->keyframeId.getUniqueId(), s.keyframes[size_t(c.expected)]->getId().getUniqueId()) << c.name;
            EXPECT_EQ(status, ObservedMapPoint::LOCATED) << c.name; // untouched
        }
    }
}

TEST(MapPointFinderReference, UnusableObservations) {
    const Vec3F P(0, 0, 3);
    const Pose current = lookAt(Vec3F(0, 0, 1), P).inverse();
    struct Case {
        const char* name;
        Vec2F pixel;
        bool lookAway;
        int scale;
        ObservedMapPoint::STATUS status;
    };
    // The border is 6 px at the searched scale 0 and doubles with each level: at scale 1 it is 12
    // px, so 11.9 is too near. The limit itself is allowed, as 6.0 shows. The last row has a pixel
    // well inside the image, so its refusal comes from the pose alone.
    const Case cases[] = {
        {"within 6 px of the border", Vec2F(5.9f, 100), false, 0, ObservedMapPoint::NO_USABLE_OBSERVATION},
        {"6 px is usable", Vec2F(6.f, 100), false, 0, ObservedMapPoint::LOCATED},
        {"12 px at scale 1", Vec2F(11.9f, 100), false, 1, ObservedMapPoint::NO_USABLE_OBSERVATION},
        {"only observation behind its keyframe", Vec2F(100, 100), true, 0, ObservedMapPoint::VIEW_ANGLE_TOO_LARGE},
    };
    for (const Case& c : cases) {
        Scene s;
        SLAM::SourceMapPoint& p = *SLAM::Testing::addPoint(*s.map, P);
        const Vec3F centre(0.3f, 0, 1);
        // Looking away means the direction (0.3, 0, -2), exactly opposite to the point, which then
        // has a negative depth in the keyframe. The keyframe's centre is still only about 8.5
        // degrees off the searched direction, so the angle between the centres would not have
        // excluded it.
        s.addKeyframeAt(lookAt(centre, c.lookAway ? Vec3F(0.6f, 0, -1) : P), false);
        s.observeAt(0, p, c.pixel);
        MapPointFinder finder(s.config);
        ObservedMapPoint::STATUS status = ObservedMapPoint::LOCATED;
        const auto* o = finder.getBestObservation(p, *s.map, current, c.scale, s.camera(), status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(o != nullptr, c.status == ObservedMapPoint::LOCATED) << c.name;
    }
}

TEST(MapPointFinderReference, PrecomputedHints) {
    Scene s;
    onePoint(s);
    const SLAM::MapPoint& mp = s.copy.mapPoints[0];
    // A pointer that is neither null nor a real observation, and is never followed. It proves that
    // the function writes null when there is no hint, where a null start would hide a missing
    // write.
    const SLAM::MapPoint::Observation* o = reinterpret_cast<const SLAM::MapPoint::Observation*>(1);
    EXPECT_TRUE(SLAM::getPrecomputedBestObservation(mp, s.copy, nullptr, o));
    EXPECT_EQ(o, nullptr);
    // A present but invalid id means the same as no hint at all: the result is true with a null
    // observation, and nothing is counted as lost.
    const SLAM::ObservationId::UniqueId invalid = SLAM::ObservationId::INVALID_UNIQUEID;
    EXPECT_TRUE(SLAM::getPrecomputedBestObservation(mp, s.copy, &invalid, o));
    EXPECT_EQ(o, nullptr);
    const SLAM::ObservationId::UniqueId known = mp.observations.begin()->observationId;
    EXPECT_TRUE(SLAM::getPrecomputedBestObservation(mp, s.copy, &known, o));
    EXPECT_EQ(o, mp.observations.begin());
    // An id the point does not have is lost: counted, logged above DEBUG, and the search goes on.
    const SLAM::ObservationId::UniqueId lost(uint16_t(4321));
    // The counter belongs to the class and not to a finder, so other tests may have raised it.
    // Only the difference is compared, and it is taken before the searches below, which pass the
    // lost id as well.
    const uint32_t before = MapPointFinder::getLostObservationCount();
    {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
        // False marks a hint that was given but not found, which differs from the true returned
        // without a hint. The search has to choose a reference itself in both cases.
        EXPECT_FALSE(SLAM::getPrecomputedBestObservation(mp, s.copy, &lost, o));
        EXPECT_TRUE(log.contains("MapPoint Observation lost: MapPtId:"));
    }
    {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(SLAM::getPrecomputedBestObservation(mp, s.copy, &lost, o));
        EXPECT_FALSE(log.contains("MapPoint Observation lost"));
    }
    EXPECT_EQ(MapPointFinder::getLostObservationCount(), before + 2);
    MapPointFinder finder(s.config);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    for (METHOD m : {M::OLD_METHOD, M::NEW_METHOD_RADIAL_DIST, M::ESM_METHOD}) {
        Vec2F pos;
        float score;
        // A lost hint costs only the shortcut. Each method must fall back to its own choice of
        // reference and still locate the point.
        EXPECT_EQ(finder.locatePointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, &lost, 5, pos, nullptr, score, m,
                                            SLAM::MapPointFinder::RSCorrector(), SLAM::CameraVelocityF()),
                  ObservedMapPoint::LOCATED)
            << int(m);
    }
    // Source-map points carry no hints.
    const SLAM::SourceMapPoint::Observation* so = reinterpret_cast<const SLAM::SourceMapPoint::Observation*>(1);
    // The id is one that the copied point does have, yet the source-map overload returns no
    // observation for it. It answers true, so this does not count as a loss.
    EXPECT_TRUE(SLAM::getPrecomputedBestObservation(*s.points[0], *s.map, &known, so));
    EXPECT_EQ(so, nullptr);
}

// ------------------------------------------------------------------------- geometry tables

TEST(MapPointFinderGeometry, LevelForArea) {
    struct Case {
        float area;
        uint32_t levels;
        int level;
    };
    // A level divides the area by 4, and a coarser one is taken while the area is at least 2. So 8
    // becomes 2 and then 0.5 at level 2, and 600 passes 150, 37.5, 9.4 and 2.3 to reach 0.6 at
    // level 5. The second number limits the result to the last existing level: 100 would need
    // level 3, but with 3 levels it gets 2. Tiny areas stay at level 0.
    const Case cases[] = {{1.9f, 8, 0}, {2.f, 8, 1},  {8.f, 8, 2},   {100.f, 3, 2},
                          {600.f, 8, 5}, {500.f, 1, 0}, {0.001f, 8, 0}, {1000.f, 8, 5}};
    for (const Case& c : cases) EXPECT_EQ(MapPointFinder::levelForArea(c.area, c.levels), c.level) << c.area;
}

TEST(MapPointFinderGeometry, LevelZeroConversion) {
    // Pixel centres are at whole numbers, so half a pixel is added before scaling and removed
    // after it: (10 + 0.5) * 4 - 0.5 = 41.5. Plain multiplication would give 40 and shift every
    // level 2 result by 1.5 px.
    EXPECT_EQ(MapPointFinder::toLevel0(Vec2F(10, 20), 2), Vec2F(41.5f, 81.5f));
    EXPECT_EQ(MapPointFinder::toLevel0(Vec2F(10, 20), 1), Vec2F(20.5f, 40.5f));
    EXPECT_EQ(MapPointFinder::toLevel0(Vec2F(10, 20), 0), Vec2F(10, 20));
}

TEST(MapPointFinderGeometry, MarginsOfTheTemplates) {
    // The searched camera's principal point puts a point straight ahead at u = cx exactly.
    Scene s;
    s.addKeyframe(Vec3F(0, 0, 0));
    s.addPoint(0.0, 0.0);
    s.buildCopy();
    const Scene::View v = s.view(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    struct Case {
        float width, cx;
        METHOD method;
        bool visible;
    };
    // The old template keeps 8 px and drops the fraction of the width: with 640.6 the limit is 640
    // - 8 = 632, which is itself excluded. The new template keeps 9 px and uses the full width, so
    // its limit is 640.6 - 9 = 631.6. In both, the lower limit is allowed and the upper one is
    // not.
    const Case cases[] = {
        {320.f, 8.f, M::OLD_METHOD, true},      {320.f, 7.99f, M::OLD_METHOD, false},
        {640.6f, 631.99f, M::OLD_METHOD, true}, {640.6f, 632.f, M::OLD_METHOD, false},
        {320.f, 9.f, M::NEW_METHOD_RADIAL_DIST, true}, {320.f, 8.99f, M::NEW_METHOD_RADIAL_DIST, false},
        {640.6f, 631.59f, M::NEW_METHOD_RADIAL_DIST, true}, {640.6f, 631.6f, M::NEW_METHOD_RADIAL_DIST, false},
    };
    MapPointFinder finder(s.config);
    for (const Case& c : cases) {
        AR::CV::Camera<float> cam;
        // Catches what the camera prints while it is initialised, so that it does not clutter the
        // test output. The text is fetched below only to end the capture.
        testing::internal::CaptureStdout();
        cam.init(Vec2F(c.width, 240), Vec2F(kFocal, kFocal), Vec2F(c.cx, 120), AR::Math::Vector<float, 6>(), Vec2F(0, 0),
                 AR::CV::LINEAR);
        testing::internal::GetCapturedStdout();
        // A position that no visible case can produce, used below to tell whether the prediction
        // was written.
        Vec2F pos(-1, -1);
        float score;
        const auto status =
            finder.locatePointMapper(v.pose, cam, v.image, 0, *s.points[0], *s.map, 5, pos, nullptr, score, c.method);
        // Any status other than NOT_VISIBLE counts as passing the border test. What the search
        // finds afterwards does not matter for the margins.
        EXPECT_EQ(status != ObservedMapPoint::NOT_VISIBLE, c.visible) << c.width << " " << c.cx << " " << int(c.method);
        // The old template writes the prediction before its border test, the new one after.
        if (c.method == M::OLD_METHOD || c.visible) {
            // A located point holds the refined match, which may differ from the prediction, so it
            // is compared with itself. The check has force when the search stops after writing the
            // prediction, and then the column must be exactly cx.
            EXPECT_FLOAT_EQ(pos[0], status == ObservedMapPoint::LOCATED ? pos[0] : c.cx) << c.cx;
        } else {
            EXPECT_EQ(pos, Vec2F(-1, -1)) << c.cx;
        }
    }
}

TEST(MapPointFinderGeometry, StatsOfTheOldTemplate) {
    Scene s;
    MapPointFinder finder(s.config);
    float mn = -1, mx = -1, mean = -1, var = -1;
    // The outputs start at -1 to show that a finder without any search writes zeros and does not
    // divide by an empty count.
    finder.getStats(mn, mx, mean, var);
    EXPECT_EQ(mn, 0.f);
    EXPECT_EQ(mx, 0.f);
    EXPECT_EQ(mean, 0.f);
    EXPECT_EQ(var, 0.f);
    eightPoints(s);
    // These three views cover the cases of the level choice. At zoom 0.5 the footprint is 4
    // keyframe pixels, level 1 is chosen and 0.5 * 2 = 1 is left. At zoom 2 there is no finer
    // level than 0, so 2 is left. The first view leaves about 1.
    for (const ViewCase& vc : {kViews[0], kViews[2], kViews[3]}) {
        const Scene::View v = s.view(vc.centre, vc.w, vc.scale);
        for (auto& p : s.points) {
            Vec2F pos;
            float score;
            // The result is ignored, since the call is made for the statistics it adds. They
            // belong to this finder and grow over all 24 searches.
            finder.locatePointMapper(v.pose, s.camera(), v.image, 0, *p, *s.map, 5, pos, nullptr, score, M::OLD_METHOD);
        }
    }
    finder.getStats(mn, mx, mean, var);
    // Scale left over after the level choice: near 1 once a coarser level
    // fits, the whole zoom (2) when the view is closer than the keyframe.
    EXPECT_GT(mn, 0.6f);
    EXPECT_LT(mx, 2.1f);
    EXPECT_GT(mx, 1.9f);
    EXPECT_LE(mn, mean);
    EXPECT_LE(mean, mx);
    // The views leave clearly different scales, so a variance of 0 would mean that only one kind
    // of value was collected.
    EXPECT_GT(var, 0.f);
}

// ------------------------------------------------------------------------- ESM details

TEST(MapPointFinderESM, AcceptanceTable) {
    struct Case {
        int pixels;
        double rmse;
        bool accepted;
    };
    // All limits are strict. More than 6 * 6 = 36 pixels are needed, so 36 fails and 37 passes,
    // and the error must lie between 0 and 20 with both ends excluded. An error of exactly 0 is
    // therefore refused as well, and so is a huge one such as 1e100.
    const Case cases[] = {{36, 5, false}, {37, 5, true}, {37, 0, false}, {37, 20, false}, {37, 19.99, true}, {37, 1e100, false}};
    for (const Case& c : cases) EXPECT_EQ(MapPointFinder::acceptESM(c.pixels, c.rmse, 6, 20.0), c.accepted) << c.pixels << " " << c.rmse;
    const AR::Math::Matrix33F H(1, 0, 10, 0, 1, 20, 0, 0, 1);
    for (bool eight : {true, false}) {
        EXPECT_EQ(MapPointFinder::esmFoundPosition(H, Vec2F(0, 0), eight), Vec2F(10, 20));
        EXPECT_EQ(MapPointFinder::toLevel0(MapPointFinder::esmFoundPosition(H, Vec2F(0, 0), eight), 2), Vec2F(41.5f, 81.5f));
    }
    // After a scale step h22 is no longer 1: the full model divides all of H by
    // it, the library's affine warp only the centre.
    const AR::Math::Matrix33F scaled(2, 0, 10, 0, 2, 20, 0, 0, 2);
    // H maps (1, -1) to (12, 18) with a third coordinate of 2. The full model divides everything
    // and gets (6, 9). The affine form divides only the centre, (10, 20) to (5, 10), and adds the
    // undivided (2, -2), which gives (7, 8). Using one form for the other model would shift the
    // result as soon as the scale changes.
    EXPECT_EQ(MapPointFinder::esmFoundPosition(scaled, Vec2F(1, -1), true), Vec2F(6, 9));
    EXPECT_EQ(MapPointFinder::esmFoundPosition(scaled, Vec2F(1, -1), false), Vec2F(7, 8));
}

TEST(MapPointFinderESM, TemplateAroundTheReference) {
    Scene s;
    s.addKeyframe(Vec3F(0, 0, 0));
    // Computed backwards from the pixel, so that the wall point really projects to the observed
    // (101.3, 50.6). The fractions matter: they show how the template is placed when the reference
    // is not on a whole pixel.
    SLAM::SourceMapPoint& p = *SLAM::Testing::addPoint(*s.map, Vec3F((101.3f - 160) / kFocal * 3, (50.6f - 120) / kFocal * 3, 3));
    s.points.push_back(SLAM::SourceMapPoint::Ptr(&p));
    s.observeAt(0, p, Vec2F(101.3f, 50.6f));
    s.buildCopy();
    const Scene::View v = s.view(Vec3F(0.01f, 0, 0), Vec3F(0, 0, 0));
    MapPointFinder finder(s.config);
    for (uint32_t model : {8u, 4u}) {
        s.config.SLAM.MapPointFinder.ESMMethod.numModelParameters = model;
        MapPointFinder::ESMSetup setup;
        ASSERT_EQ(finder.prepareESM(v.pose, s.camera(), 0, s.copy.mapPoints[0], s.copy, nullptr, nullptr, setup),
                  ObservedMapPoint::LOCATED);
        EXPECT_EQ(setup.level, 0);
        // Top-left (95, 45): the reference 101.3 - 95 and 50.6 - 45 from it, less the model's centre.
        const float centre = model == 8 ? 6.5f : 6.f;
        EXPECT_NEAR(setup.reference[0], 6.3f - centre, 1e-4f) << model;
        EXPECT_NEAR(setup.reference[1], 5.6f - centre, 1e-4f) << model;
        // Interior pixels are the 1-2-1 smoothing of the keyframe's (96 + x, 46 + y).
        const AR::CV::Image8& level = s.keyframes[0]->getCameraImage()->level(0);
        // Rows are addressed by the buffer width and not by the image width, because the two may
        // differ when rows are padded.
        auto L = [&](int x, int y) { return int(level.pixels()[y * level.bufferSize()(0) + x]); };
        // The outermost ring of the 12 by 12 template is left out, so the comparison covers the
        // pixels from 1 to 10.
        for (int y = 1; y < 11; ++y)
            for (int x = 1; x < 11; ++x) {
                int sum = 0;
                const int k[3] = {1, 2, 1};
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) sum += k[i + 1] * k[j + 1] * L(95 + x + i, 45 + y + j);
                // The nine weights add up to 16, so the shift by 4 is the division and the added 8
                // rounds to the nearest value instead of down. The comparison is exact, which
                // means the finder has to use the same integer rounding.
                EXPECT_EQ(int(setup.templ.pixels()[y * setup.templ.bufferSize()(0) + x]), (sum + 8) >> 4) << x << "," << y;
            }
    }
}

TEST(MapPointFinderESM, TemplateMustFitWithAOnePixelMargin) {
    struct Case {
        float x;
        bool fits;
    };
    // Patch 12 (half 6) on a 320-wide level: 7 .. 313.
    const Case cases[] = {{7.0f, true}, {6.99f, false}, {313.f, true}, {313.01f, false}};
    for (const Case& c : cases) {
        Scene s;
        s.addKeyframe(Vec3F(0, 0, 0));
        SLAM::SourceMapPoint& p = *SLAM::Testing::addPoint(*s.map, Vec3F((c.x - 160) / kFocal * 3, 0, 3));
        s.points.push_back(SLAM::SourceMapPoint::Ptr(&p));
        // The row 120 is in the middle of the image, so only the column can make the template
        // leave the level.
        s.observeAt(0, p, Vec2F(c.x, 120));
        s.buildCopy();
        const Scene::View v = s.view(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
        MapPointFinder finder(s.config);
        MapPointFinder::ESMSetup setup;
        const auto status = finder.prepareESM(v.pose, s.camera(), 0, s.copy.mapPoints[0], s.copy, nullptr, nullptr, setup);
        EXPECT_EQ(status == ObservedMapPoint::LOCATED, c.fits) << c.x;
        if (!c.fits) {
            EXPECT_EQ(status, ObservedMapPoint::NOT_VISIBLE) << c.x;
        }
    }
}

TEST(MapPointFinderESM, InitialHomographyIsTheTruePlaneHomography) {
    struct Case {
        const char* name;
        Vec3F centre;
        int scale, level;
    };
    // The keyframe level follows from the size in the searched level. At z = -3 the wall looks
    // half as large, so level 1 fits. At z = 1.5 it looks twice as large, but searching level 1
    // halves it again and level 0 fits. In the last row the size is nearly unchanged and the
    // halving alone asks for level 1.
    const Case cases[] = {
        {"scale 0, level 0", Vec3F(0.05f, 0.03f, 0.1f), 0, 0},
        {"scale 0, level 1", Vec3F(0.f, 0.f, -3.f), 0, 1},
        {"scale 1, level 0", Vec3F(0.05f, 0.f, 1.5f), 1, 0},
        {"scale 1, level 1", Vec3F(0.05f, 0.03f, 0.1f), 1, 1},
    };
    for (const Case& c : cases) {
        Scene s;
        s.addKeyframe(Vec3F(0, 0, 0));
        s.addPoint(0.12, -0.07);
        s.buildCopy();
        const Scene::View v = s.view(c.centre, Vec3F(0.01f, -0.02f, 0.03f), c.scale);
        for (uint32_t model : {8u, 4u}) {
            s.config.SLAM.MapPointFinder.ESMMethod.numModelParameters = model;
            MapPointFinder finder(s.config);
            MapPointFinder::ESMSetup setup;
            ASSERT_EQ(finder.prepareESM(v.pose, s.camera(), c.scale, s.copy.mapPoints[0], s.copy, nullptr, nullptr, setup),
                      ObservedMapPoint::LOCATED)
                << c.name;
            EXPECT_EQ(setup.level, c.level) << c.name;
            // Truth: centred template coordinates -> keyframe level pixel -> level 0
            // -> the wall -> the searched view -> its level.
            const SLAM::MapPoint::Observation& o = *s.copy.mapPoints[0].observations.begin();
            const double g = std::ldexp(1.0, -c.level);
            // The observation is stored in level 0 pixels, so it is brought to the chosen level
            // with the half-pixel rule. Leaving out the halves would move it by a quarter pixel at
            // level 1, far more than the tolerance at the reference.
            const double kx = (o.location[0] + 0.5) * g - 0.5, ky = (o.location[1] + 0.5) * g - 0.5;
            for (double tx : {-3.0, 0.0, 2.0})
                for (double ty : {-2.0, 0.0, 3.0}) {
                    // Template coordinates are relative to the model's centre, so the reference is
                    // subtracted first: at t equal to the reference this gives back the observed
                    // pixel itself.
                    const double x0 = (kx + tx - setup.reference[0] + 0.5) / g - 0.5;
                    const double y0 = (ky + ty - setup.reference[1] + 0.5) / g - 0.5;
                    const V3d onWall{(x0 - 160) / kFocal * 3, (y0 - 120) / kFocal * 3, 3};
                    double px, py;
                    ASSERT_TRUE(project(v.pose, s.camera(), onWall, px, py));
                    const double gs = std::ldexp(1.0, -c.scale);
                    const double lx = (px + 0.5) * gs - 0.5, ly = (py + 0.5) * gs - 0.5;
                    // Only the first two rows of H are used, without a division, because the
                    // starting warp is treated as affine. A start with a perspective row would
                    // need the quotient here.
                    const double hx = setup.H(0, 0) * tx + setup.H(0, 1) * ty + setup.H(0, 2);
                    const double hy = setup.H(1, 0) * tx + setup.H(1, 1) * ty + setup.H(1, 2);
                    // Exact at the reference; away from it the warp's linear part
                    // omits the perspective quotient of the homography (a few per
                    // cent here), while a wrong level or scale factor would be 2x.
                    const double tol = 0.02 + 0.1 * std::hypot(tx - setup.reference[0], ty - setup.reference[1]);
                    EXPECT_NEAR(hx, lx, tol) << c.name << " model " << model << " t " << tx << "," << ty;
                    EXPECT_NEAR(hy, ly, tol) << c.name << " model " << model << " t " << tx << "," << ty;
                }
        }
    }
}

TEST(MapPointFinderESM, ConfigurationOutsideItsValuesIsReportedAndRuns) {
    Scene s;
    onePoint(s);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    s.config.SLAM.MapPointFinder.ESMMethod.numModelParameters = 6;
    s.config.SLAM.MapPointFinder.ESMMethod.typeApperance = 3;
    MapPointFinder finder(s.config);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    MapPointFinder::ESMSetup setup;
    EXPECT_EQ(finder.prepareESM(v.pose, s.camera(), 0, s.copy.mapPoints[0], s.copy, nullptr, nullptr, setup),
              ObservedMapPoint::LOCATED);
    EXPECT_TRUE(log.contains("modelType == 4 || modelType == 8"));
    EXPECT_TRUE(log.contains("appearanceType == 0 || appearanceType == 1 || appearanceType == 2"));
    // Values outside the permitted ones do not stop the search. A model of 6 is run as the
    // four-parameter one and an appearance of 3 as 2, each after its own error message.
    EXPECT_FALSE(setup.eightParameters);
    EXPECT_EQ(setup.appearance, 2);
    Vec2F pos;
    float score = 0;
    EXPECT_EQ(finder.locatePointTracker(v.pose, s.camera(), v.image, 0, s.copy.mapPoints[0], s.copy, nullptr, 5, pos,
                                        nullptr, score, M::ESM_METHOD, SLAM::MapPointFinder::RSCorrector(),
                                        SLAM::CameraVelocityF()),
              ObservedMapPoint::LOCATED);
}

// A template side that no image holds (or that is no side) is refused, with
// the camera-frame point still written.
TEST(MapPointFinderESM, PatchSizeOutsideTheTemplateRangeIsRefused) {
    Scene s;
    onePoint(s);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    MapPointFinder finder(s.config);
    // The values lie on both sides of the permitted range: 0 is no side at all and 65536 is the
    // first one too large. The last two become negative when held in a signed 32-bit integer, so
    // the range has to be tested before any such conversion.
    for (uint32_t patchSize : {0u, 65536u, 0x80000001u, 0xFFFFFFFFu}) {
        s.config.SLAM.MapPointFinder.ESMMethod.patchSize = patchSize;
        // A new capture for each size, so that the message of an earlier size cannot satisfy the
        // check for a later one.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        Vec2F pos(-7, -7);
        Vec3F cam(9, 9, 9);
        float score = -3;
        EXPECT_EQ(finder.locatePointTracker(v.pose, s.camera(), v.image, 0, s.copy.mapPoints[0], s.copy, nullptr, 5,
                                            pos, &cam, score, M::ESM_METHOD, SLAM::MapPointFinder::RSCorrector(),
                                            SLAM::CameraVelocityF()),
                  ObservedMapPoint::PATCH_EXTRACTION_FAILED)
            << patchSize;
        EXPECT_TRUE(log.contains("is outside 1..65535")) << patchSize;
        // The refusal comes before position and score are touched, so both keep their starting
        // values. A caller must therefore look at the status and not expect a score of 0, which
        // other ESM failures do return.
        EXPECT_EQ(pos, Vec2F(-7, -7));
        EXPECT_EQ(score, -3.f);
        EXPECT_NEAR(cam[2], (v.pose * s.points[0]->position)[2], 1e-5f);
    }
}

// ------------------------------------------------------------------------- rolling shutter

TEST(MapPointFinderRollingShutter, RowMotionMatchesADoubleRodriguesAroundTheSeriesSwitch) {
    SLAM::MapPointFinder::RSCorrector rs;
    rs.rsCorrectionEnable = true;
    rs.setReferenceRow(100.f);
    // The angles lie just below, at and just above 0.01, plus one far larger, so both ways of
    // computing the rotation are compared with the same formula and a jump between them would
    // show.
    for (double theta : {0.0099, 0.01, 0.0101, 0.3}) {
        SLAM::CameraVelocityF v;
        const double axis[3] = {0.6, -0.8, 0.0};
        // The velocity is given per row. Over the 10 rows from 100 to 110 it adds up to the angle
        // theta about the unit axis (0.6, -0.8, 0), and the linear part adds up to 0.001 * 10 =
        // 0.01.
        v.angular = Vec3F(float(axis[0] * theta / 10), float(axis[1] * theta / 10), 0.f);
        v.linear = Vec3F(0.001f, 0.f, 0.f);
        const Pose D = rs.getRSTransform(110.f, false, v); // 10 rows after the reference
        // Rodrigues in double: R = I + sin t [k]x + (1 - cos t) [k]x^2.
        const double K[3][3] = {{0, -axis[2], axis[1]}, {axis[2], 0, -axis[0]}, {-axis[1], axis[0], 0}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double K2 = 0;
                for (int k = 0; k < 3; ++k) K2 += K[i][k] * K[k][j];
                const double r = (i == j ? 1 : 0) + std::sin(theta) * K[i][j] + (1 - std::cos(theta)) * K2;
                // The tolerance is close to the resolution of a float near 1, so there is no room
                // for an approximation that is merely good enough for tracking.
                EXPECT_NEAR(D.rotation().matrix()(i, j), r, 2e-7) << theta << " " << i << j;
            }
        EXPECT_NEAR(D.translation()[0], 0.01f, 1e-7f);
    }
}

TEST(MapPointFinderRollingShutter, CorrectorBringsARollingShutterViewNearerTheTruth) {
    Scene s;
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 100;
    eightPoints(s);
    SLAM::MapPointFinder::RSCorrector rs;
    rs.rsCorrectionEnable = true;
    rs.setReferenceRow(120.f);
    SLAM::CameraVelocityF velocity;
    velocity.angular = Vec3F(0.f, 0.0004f, 0.f); // turning while the rows are read
    velocity.linear = Vec3F(0.0002f, 0.f, 0.f);
    const Pose pose = SLAM::Testing::poseAt(0.05f, 0.03f, 0.1f, Vec3F(0.01f, -0.02f, 0.03f)).inverse();
    // Each image row gets its own camera pose, made with the same transform that the finder uses
    // for its correction. The test therefore measures how the search applies the correction, while
    // the transform itself is checked in the test above.
    auto poseOfRow = [&](double row) { return rs.getRSTransform(float(row), true, velocity) * pose; };
    const AR::CV::Image8 image = renderRows(s.plane, poseOfRow, s.camera(), kWidth, kHeight);
    MapPointFinder finder(s.config);
    double withSq = 0, withoutSq = 0;
    int n = 0;
    for (auto& p : s.points) {
        // Truth: the row at which the moving camera sees the point.
        double px = 0, py = 120;
        // The row decides the pose and the pose decides the row, so the truth is found by
        // repetition, starting at the middle row. Each pass projects with the pose of the last row
        // found. The motion is small, so the row settles well within 20 passes.
        for (int it = 0; it < 20; ++it) ASSERT_TRUE(project(poseOfRow(py), s.camera(), V3d{p->position[0], p->position[1], p->position[2]}, px, py));
        Vec2F with, without;
        float score;
        const auto a = finder.locatePointMapper(pose, s.camera(), image, 0, *p, *s.map, 5, with, nullptr,
                                                M::NEW_METHOD_RADIAL_DIST, rs, velocity);
        const auto b = finder.locatePointMapper(pose, s.camera(), image, 0, *p, *s.map, 5, without, nullptr, score,
                                                M::NEW_METHOD_RADIAL_DIST);
        // A point counts only if both searches found it, so the two sums are taken over the same
        // points. Otherwise a search could look better by losing its hardest points.
        if (a != ObservedMapPoint::LOCATED || b != ObservedMapPoint::LOCATED) continue;
        withSq += std::pow(with[0] - px, 2) + std::pow(with[1] - py, 2);
        withoutSq += std::pow(without[0] - px, 2) + std::pow(without[1] - py, 2);
        ++n;
    }
    // Guards the averages below against resting on a few points or dividing by zero.
    ASSERT_GE(n, 5);
    EXPECT_LT(std::sqrt(withSq / n), 0.3);
    EXPECT_LT(withSq, withoutSq);
}

// ------------------------------------------------------------------------- ellipse and multi-candidate searches

TEST(MapPointFinderSearches, EllipseSearchLocatesAndRefinesOnTheBestScanMatch) {
    Scene s;
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 105;
    eightPoints(s);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    MapPointFinder finder(s.config);
    int located = 0;
    for (auto& p : s.points) {
        const Vec2F truth = s.truth(v, *p);
        Vec2F pos;
        Vec3F cam;
        const auto status = finder.locatePointMapper(v.pose, s.camera(), v.image, 0, *p, *s.map, Vec2F(4, 3),
                                                     AR::Math::Matrix22F(1, 0, 0, 1), 2, pos, &cam);
        if (status != ObservedMapPoint::LOCATED) continue;
        ++located;
        // The limit is wider than for the root mean square in the accuracy tests and equals their
        // worst-case limit of 3 * 0.25 px. Points that were refused are skipped here and limited
        // by the count after the loop.
        EXPECT_LT(std::hypot(pos[0] - truth[0], pos[1] - truth[1]), 0.75f);
    }
    EXPECT_GE(located, 7);
    // Without observations: reported, then no usable observation.
    SLAM::SourceMapPoint& lone = *SLAM::Testing::addPoint(*s.map, Vec3F(0, 0, 3));
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    Vec2F pos;
    EXPECT_EQ(finder.locatePointMapper(v.pose, s.camera(), v.image, 0, lone, *s.map, Vec2F(4, 3),
                                       AR::Math::Matrix22F(1, 0, 0, 1), 2, pos, nullptr),
              ObservedMapPoint::NO_USABLE_OBSERVATION);
    EXPECT_TRUE(log.contains("mp.getObservations().size() > 0"));
}

TEST(MapPointFinderSearches, MultiCandidateSearch) {
    Scene s;
    onePoint(s);
    const Scene::View v = s.view(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    const Vec2F truth = s.truth(v, *s.points[0]);
    const SLAM::MapPoint& mp = s.copy.mapPoints[0];
    const Vec3F Pc = v.pose * mp.position;
    const Vec2F reference(Pc[0] / Pc[2], Pc[1] / Pc[2]);
    Vec2F positions[3];
    float scores[3];
    size_t count = 9;
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 105;
    MapPointFinder finder(s.config);
    // One candidate: the NCC search from the caller's prediction.
    ASSERT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, nullptr, 3, positions,
                                             reference, Vec2F(truth[0] + 1.4f, truth[1] - 0.6f), nullptr, scores, 1,
                                             count, M::NEW_METHOD_RADIAL_DIST),
              ObservedMapPoint::LOCATED);
    EXPECT_EQ(count, 1u);
    EXPECT_LT(std::hypot(positions[0][0] - truth[0], positions[0][1] - truth[1]), 0.5f);
    EXPECT_GE(scores[0], 105.f);
    // Several: a view repeating every 4 pixels around the point has a match
    // at the centre and at the four neighbours within the radius-5 disc; the
    // best three come back, best first.
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = -100;
    AR::CV::Image8 periodic;
    periodic.allocPixels(v.image.size());
    const int cx = int(std::lround(truth[0])), cy = int(std::lround(truth[1]));
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder to stay within 0 to 3. For d = -1 this gives 3.
    auto wrap = [](int d) { return ((d % 4) + 4) % 4; };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            periodic.pixels()[y * periodic.bufferSize()(0) + x] =
                v.image.pixels()[(cy - 2 + wrap(y - cy + 2)) * v.image.bufferSize()(0) + cx - 2 + wrap(x - cx + 2)];
    ASSERT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), periodic, 0, mp, s.copy, nullptr, 5, positions,
                                             reference, truth, nullptr, scores, 3, count, M::NEW_METHOD),
              ObservedMapPoint::LOCATED);
    EXPECT_EQ(count, 3u);
    EXPECT_GE(scores[0], scores[1]);
    EXPECT_GE(scores[1], scores[2]);
    for (size_t i = 1; i < 3; ++i) {
        // Distinct maxima, a whole period apart.
        const float dx = positions[i][0] - positions[0][0], dy = positions[i][1] - positions[0][1];
        EXPECT_GT(std::hypot(dx, dy), 3.f) << i;
        // Removes the nearest multiple of 4 from each offset, so what remains is the error against
        // the period. An offset of (4.1, -0.1) leaves 0.1 + 0.1 = 0.2.
        EXPECT_LT(std::fabs(dx - 4 * std::round(dx / 4)) + std::fabs(dy - 4 * std::round(dy / 4)), 0.5f) << i;
    }
    // No room for a candidate: nothing written, the caller told.
    {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        // Marks the first output slot, so that a write despite a limit of 0 candidates would be
        // seen. The count still holds 3 from the search before and has to come back as 0.
        positions[0] = Vec2F(-3, -3);
        scores[0] = -3;
        EXPECT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, nullptr, 3, positions,
                                                 reference, truth, nullptr, scores, 0, count, M::NEW_METHOD),
                  ObservedMapPoint::LOW_SCORE);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(positions[0], Vec2F(-3, -3));
        EXPECT_EQ(scores[0], -3.f);
        // Null output arrays are treated like a limit of 0, even though one candidate is asked
        // for: the search returns LOW_SCORE and writes to neither array.
        EXPECT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, nullptr, 3, nullptr,
                                                 reference, truth, nullptr, nullptr, 1, count, M::NEW_METHOD),
                  ObservedMapPoint::LOW_SCORE);
        EXPECT_TRUE(log.contains("no room for a candidate"));
    }
    // A prediction too near the border.
    EXPECT_EQ(finder.locateMultiPointTracker(v.pose, s.camera(), v.image, 0, mp, s.copy, nullptr, 3, positions,
                                             reference, Vec2F(6.9f, 100), nullptr, scores, 1, count, M::NEW_METHOD),
              ObservedMapPoint::NOT_VISIBLE);
    EXPECT_EQ(count, 0u);
}

} // namespace
