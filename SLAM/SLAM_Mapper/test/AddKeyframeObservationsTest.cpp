// The observation steps shared by the add-keyframe commands: the stereo test of
// the map-point matches and the model correspondences.
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"

#include "AddKeyframeScene.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Stereo/StereoRigUtils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace AddKeyframeScene;
using M::MapCommandAddKeyframeBase;

// The keyframe pose maps world to camera, so the third component is the depth along the viewing
// axis, negative behind the camera.
float depthIn(const SLAM::SourceKeyframe& k, const Vec3F& x) { return (k.getPose() * x)[2]; }

// A stored keyframe at the origin and two points on the plane; the new stereo
// frame 0.3 m to the right. Camera 0's tracker located point 0 a few pixels
// below its true place; camera 1 searches both points itself.
struct StereoMatches : Scene {
    std::unique_ptr<M::MapCommandAddKeyframe> cmd;
    MapCommandAddKeyframeBase::ObservedMapPointVectorOfVectors matches;
    MapCommandAddKeyframeBase::UntestedVisibleMapPointIdsVectorOfVectors matchedIds;

    StereoMatches() {
        addStored(cameraAt(Vec3F(0, 0, 0)));
        addPoint(Vec3F(-0.3f, 0.1f, 3.f), {0});
        addPoint(Vec3F(0.4f, -0.2f, 3.f), {0});
        newFrame(cameraAt(Vec3F(0.3f, 0, 0)));
    }

    // Camera 0's list with point 0 offset by dy pixels, then camera 1's search.
    void run(float threshold, float dy) {
        // The threshold goes into config before the command is built, so it applies whether config
        // is read at construction or during matching.
        config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = threshold;
        cmd = command();
        // Each run starts from empty lists with one slot per camera; otherwise records of an
        // earlier threshold case would remain and falsify the lookups and counts.
        matches.clear();
        matchedIds.clear();
        for (int c = 0; c < 2; ++c) {
            matches.push_back(SLAM::ObservedMapPointVector());
            matchedIds.push_back(AR::Common::Vector<int>());
        }
        SLAM::ObservedMapPointVector observed0;
        SLAM::ObservedMapPoint record = located(*points[0], 0);
        // Only pixel is shifted. The record's ideal coordinates still hold the exact projection,
        // so the two no longer describe the same ray.
        record.pixel[1] += dy;
        observed0.push_back(record);
        const SLAM::MapPointUniqueIdVector none;
        const SLAM::Vec2FVector noPixels;
        // Camera 0 must come first: the stereo test of camera 1 pairs its finds with the records
        // already in matches[0]. Camera 0 gets no untested ids, so it searches for nothing.
        cmd->populateMapPointMatches(observed0, none, 0, noPixels, map, matches, matchedIds);

        SLAM::MapPointUniqueIdVector untested;
        SLAM::Vec2FVector predicted;
        for (const SLAM::SourceMapPoint::Ptr& p : points) {
            untested.push_back(p->getId().getUniqueId());
            // Entry i of predicted belongs to entry i of untested, so both are filled in the same
            // loop. For point 0, camera 1 stands at x = 0.4, giving 200 * (-0.7 / 3) + 160 = 113.3
            // and 200 * (0.1 / 3) + 120 = 126.7.
            predicted.push_back(pixelIn(*frame[1], p->getPosition()));
        }
        const SLAM::ObservedMapPointVector observed1;
        cmd->populateMapPointMatches(observed1, untested, 1, predicted, map, matches, matchedIds);
    }
    // Returns null when camera c has no record of the point. The pointer leads into matches, so it
    // must not be used after the next run(), which clears the lists.
    const SLAM::ObservedMapPoint* inList(int c, const SLAM::SourceMapPoint& p) const {
        for (const SLAM::ObservedMapPoint& m : matches[c])
            if (m.id == p.getId().getUniqueId())
                return &m;
        return nullptr;
    }
};

// The error is below the threshold or the pair fails: camera 0's record turns
// to status 11 and camera 1's is dropped. A point camera 0 does not hold passes.
TEST(MapCommandAddKeyframeStereo, ErrorBelowTheThresholdPassesAndEqualFails) {
    StereoMatches s;
    // A very wide threshold lets the pair through, so both pixels are available to measure the
    // actual error; the cases below are then placed around that value.
    s.run(1000.f, 5.f);
    const SLAM::ObservedMapPoint* found = s.inList(1, *s.points[0]);
    ASSERT_TRUE(found) << "the search finds point 0 in camera 1";
    // The pixels are copied by value because later runs clear the lists that found points into.
    const Vec2F locatedPixel = found->pixel;
    const Vec2F leftPixel = s.inList(0, *s.points[0])->pixel;
    const Vec3F x = s.points[0]->getPosition();
    float error = 0.f;
    ASSERT_TRUE(AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
        leftPixel, locatedPixel, s.intrinsics(0), s.intrinsics(1), s.frame[0]->getPose(), s.frame[1]->getPose(),
        depthIn(*s.frame[0], x), depthIn(*s.frame[1], x), error, nullptr, nullptr, nullptr, nullptr));
    ASSERT_GT(error, 1.f) << "the 5 px offset shows";

    // nextafter yields the next representable float above error, so the first two cases differ by
    // a single step. Passing there and failing at error itself pins a strict less-than comparison.
    struct Case {
        float threshold;
        bool passes;
    } cases[] = {{std::nextafter(error, 1e9f), true}, {error, false}, {0.5f * error, false}};
    for (const Case& c : cases) {
        s.run(c.threshold, 5.f);
        const SLAM::ObservedMapPoint* left = s.inList(0, *s.points[0]);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->status, c.passes ? SLAM::ObservedMapPoint::LOCATED : SLAM::ObservedMapPoint::STEREO_REJECTED)
            << c.threshold;
        const SLAM::ObservedMapPoint* right = s.inList(1, *s.points[0]);
        EXPECT_EQ(right != nullptr, c.passes) << c.threshold;
        if (right) {
            // The threshold only decides whether the match is kept; it must not move the pixel
            // that the search found.
            EXPECT_EQ(right->pixel, locatedPixel);
        }
        // Point 1 is not in camera 0's list: no test, always kept.
        const SLAM::ObservedMapPoint* other = s.inList(1, *s.points[1]);
        ASSERT_TRUE(other) << c.threshold;
        EXPECT_EQ(other->status, SLAM::ObservedMapPoint::LOCATED);
        // The id list has to follow the match list: two ids when the pair passes, only that of
        // point 1 when it fails.
        EXPECT_EQ(s.matchedIds[1].size(), c.passes ? 2u : 1u);
    }
}

TEST(MapCommandAddKeyframeStereo, StereoKeysOffMeanNoTest) {
    StereoMatches s;
    s.config.SLAM.Mapper.KeyframeCreator.epipolarConstraintEnabled = false;
    // The same offset gives an error above 1 in the previous test, so a threshold of 0.001 would
    // reject the pair if the check still ran.
    s.run(0.001f, 5.f);
    EXPECT_EQ(s.inList(0, *s.points[0])->status, SLAM::ObservedMapPoint::LOCATED);
    EXPECT_TRUE(s.inList(1, *s.points[0]));
}

// Model correspondences of one camera at the origin.
struct Correspondences : Scene {
    SLAM::CorrespondenceVectorOfVectors lists;
    std::unique_ptr<M::MapCommandAddKeyframe> cmd;

    Correspondences() : Scene(1) {
        newFrame(cameraAt(Vec3F(0, 0, 0)));
        lists.push_back(SLAM::CorrespondenceVector());
        cmd = command();
    }
    // Model point x measured dx pixels to the right of its projection.
    void add(const Vec3F& x, float dx, int id) {
        // Image coordinates here are normalized, so a pixel offset is divided by the focal length:
        // 3 px becomes 3 / 200 = 0.015. x[2] must not be zero.
        lists[0].push_back(SLAM::Correspondence(x, Vec2F(x[0] / x[2] + dx / kFocal, x[1] / x[2]), id));
    }
    void apply(bool hold) { cmd->addCorrespondences(lists, cmd->newKeyframes, map, hold); }
    // Looks a point up by its correspondence id, which the command uses as the unique id of the
    // map point it creates. Null means that none was added.
    SLAM::SourceMapPoint* point(int id) {
        return map->getMapPointSet().getMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(uint32_t(id))));
    }
};

TEST(MapCommandAddKeyframeCorrespondences, ReprojectionAndDepthDecide) {
    // An offset of 3 px is still accepted and 3.01 px is not. The points at depth 0.005 and -1
    // have no reprojection error at all, so only their depth can reject them.
    struct Case {
        Vec3F x;
        float dx;
        bool added;
    } cases[] = {
        {Vec3F(0.15f, 0.075f, 3.f), 0.f, true},   {Vec3F(0.15f, 0.075f, 3.f), 3.0f, true},
        {Vec3F(0.15f, 0.075f, 3.f), 3.01f, false}, {Vec3F(0.f, 0.f, 0.005f), 0.f, false},
        {Vec3F(0.f, 0.f, -1.f), 0.f, false},      {Vec3F(-0.2f, 0.1f, 2.f), -2.99f, true},
    };
    for (bool hold : {false, true}) {
        Correspondences s;
        // Ids run from 500 in case order. The checking loop restarts at 500 and advances for
        // rejected cases too, which keeps ids and cases aligned.
        int id = 500;
        for (const Case& c : cases) s.add(c.x, c.dx, id++);
        s.apply(hold);
        id = 500;
        for (const Case& c : cases) {
            SLAM::SourceMapPoint* p = s.point(id++);
            EXPECT_EQ(p != nullptr, c.added) << c.dx << " at z " << c.x[2];
            if (!p)
                continue;
            EXPECT_EQ(p->getPosition(), c.x);
            EXPECT_EQ(p->originKind, 2);
            EXPECT_EQ(p->holdConstant, hold);
            EXPECT_TRUE(p->hasKnownPosition);
            // Scene sets both the first camera's frame number and its tracking result's auxIndex
            // to 40.
            EXPECT_EQ(p->getCreationFrameIndex(), 40);
            ASSERT_EQ(p->getObservations().size(), 1u);
            const SLAM::SourceKeyframe::Observation* side = s.frame[0]->findObservation(p->getId().getUniqueId());
            ASSERT_TRUE(side);
            // An observation is stored on both sides: the keyframe's entry is found by point id,
            // and its observationId leads to the matching entry in the point.
            const SLAM::SourceMapPoint::Observation* o = p->getObservation(side->observationId);
            ASSERT_TRUE(o);
            // The inverse depth stays 0 although the model depth is known; for z = 3 it would
            // otherwise be 1 / 3.
            EXPECT_EQ(o->inverseDepth, 0.f);
        }
    }
}

TEST(MapCommandAddKeyframeCorrespondences, AnExistingIdKeepsItsPointAndGainsAnObservation) {
    Correspondences s;
    SLAM::SourceMapPoint::Ptr existing = SLAM::Testing::addPoint(*s.map, Vec3F(0.1f, 0.1f, 2.f));
    existing->originKind = 3;
    const int id = int(existing->getId().getUniqueId().get());
    // From the origin this projects to (0.05, 0.0490) and the stored point to (0.05, 0.05), about
    // 0.2 px apart, so the measurement fits either position within the 3 px limit. The unchanged
    // position below therefore shows that the stored point wins.
    s.add(Vec3F(0.102f, 0.1f, 2.04f), 0.f, id); // the model's slightly other place
    s.apply(true);
    EXPECT_EQ(s.point(id), existing.get());
    EXPECT_EQ(existing->getPosition(), Vec3F(0.1f, 0.1f, 2.f));
    EXPECT_EQ(existing->originKind, 3);
    EXPECT_EQ(existing->getObservations().size(), 1u);
    EXPECT_TRUE(s.frame[0]->findObservation(existing->getId().getUniqueId()));
}

TEST(MapCommandAddKeyframeCorrespondences, NoCorrespondencesChangeNothing) {
    Correspondences s;
    const uint32_t before = s.map->getNumMapPoints();
    // Here the outer vector has its one camera entry, but that list is empty.
    s.apply(false);
    // This outer vector has no entry even for the one keyframe; the call must still report
    // success.
    SLAM::CorrespondenceVectorOfVectors none;
    EXPECT_TRUE(s.cmd->addCorrespondences(none, s.cmd->newKeyframes, s.map, false));
    EXPECT_EQ(s.map->getNumMapPoints(), before);
    EXPECT_TRUE(s.frame[0]->getObservations().empty());
}

} // namespace
