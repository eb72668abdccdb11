// The bundle adjuster's choice of variables, constants and measurements, on
// small hand-made maps with slices given explicitly.
#include "SLAM/Mapper/MapOptimizer/BA.h"

#include "../../../Common/test/LogCapture.h"
#include "BAScene.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapOptimizer::BA;

// Keyframes at x = uid (looking along +z) and points at z = 5 that every keyframe sees.
struct Hand : OwnMap {
    CameraVectorPtr rig = stereoRig(400.f, Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(-0.12f, 0.f, 0.f)));
    // Keyed by uid. operator[] on a uid that was never made inserts a null pointer, so kf() has to
    // run before group(), point() or use() names that uid.
    std::map<unsigned, SourceKeyframe::Ptr> kfs;
    BA ba;
    SourceMapSlice slice;

    // The limit of 8 is above the size of the slices used here, so each primary in the slice may
    // move unless a case lowers mMaxMovableKeyframes. A case that needs other settings changes
    // them after construction and before prepare().
    Hand() {
        map->initCameras(rig);
        ba.mMaxKeyframes = 8;
        ba.mMaxMovableKeyframes = 8;
        ba.mSemiConstantNumObs = 100; // no semi-constant points unless a case asks
        ba.mUseOnlyInSliceObservation = true;
        ba.mUseStereoObservations = true;
        ba.mMaxIntegratedTime = 2e9f;
    }
    // A secondary gets no primary flag and camera 1, but is still placed by its uid and not by the
    // rig: uid 1 stands at x = 0.1, not at the rig's 0.12. The returned reference stays good
    // because kfs keeps the pointer.
    SourceKeyframe& kf(unsigned uid, bool primary = true) {
        KeyframeRecipe s;
        s.uid = static_cast<unsigned short>(uid);
        s.flags = primary ? uint32_t(KEYFRAME_PRIMARY_CAMERA) : 0u;
        s.cameraIndex = primary ? 0 : 1;
        s.camera = keyframeCamera(rig, s.cameraIndex);
        s.cameraToWorld = poseAt(0.1f * float(uid), 0.f, 0.f);
        kfs[uid] = addKeyframe(*map, s);
        return *kfs[uid];
    }
    // Both keyframes must exist already. Grouping is what links a secondary's observations to the
    // pose of its primary.
    void group(unsigned primary, unsigned secondary) {
        KeyframeIdStereoVector g;
        g.push_back(kfs[secondary]->getId());
        EXPECT_TRUE(map->addStereoKeyframeGroup(kfs[primary]->getId(), g));
    }
    // Adds one observation per listed uid and remembers the point, so that a later use() puts it
    // into the slice.
    SourceMapPoint& point(std::initializer_list<unsigned> observers, float x = 0.f) {
        auto p = addPoint(*map, AR::Math::Vec3F(x, 0.1f, 5.f));
        for (unsigned uid : observers) observe(*kfs[uid], *p);
        points.push_back(p);
        return *p;
    }
    // Refills the slice from empty. The order of the ids matters, since the first primaries are
    // the ones chosen to move. Points made after this call are not in the slice.
    void use(std::initializer_list<unsigned> keyframeIds) {
        slice.reset(map.get());
        for (unsigned uid : keyframeIds) slice.addKeyframe(kfs[uid]->getId());
        for (const auto& p : points) slice.addMapPoint(p->getId());
    }
    // Without an argument the reference is the invalid id, so no keyframe is singled out to be
    // held as the reference.
    bool prepare(unsigned reference = KeyframeId::INVALID_UNIQUEID.get()) {
        return ba.prepare(slice, KeyframeId(KeyframeId::UniqueId(static_cast<unsigned short>(reference))), false,
                          nullptr, nullptr);
    }
    // 0: no variable, 1: free, 2: held constant.
    int state(const void* object) const {
        // The system keys its variables by the address of the optimised value itself, so callers
        // pass the address of a pose or position field, not of the keyframe or point that owns it.
        const auto it = ba.mSystem.variables.find(const_cast<void*>(object));
        if (it == ba.mSystem.variables.end()) return 0;
        return it->second->isConstant() ? 2 : 1;
    }
    // at() keeps this const and throws for a uid that was never made, where operator[] would
    // insert a null entry.
    int pose(unsigned uid) const { return state(&kfs.at(uid)->pose); }
    // Sums the constraints really stored over all sets. This can be lower than mNumCostFunctions,
    // which also counts measurements that ended up without a constraint.
    size_t constraints() const {
        size_t n = 0;
        for (const auto& e : ba.mSystem.constraintSets) n += e.second->constraintNumbers.size();
        return n;
    }
    std::vector<SourceMapPoint::Ptr> points;
};

// Names for the results of state(), in the same numbering.
enum { NONE = 0, FREE = 1, HELD = 2 };

TEST(BAPrepare, ASliceOfOneKeyframeIsNotEnough) {
    Hand h;
    h.kf(0);
    h.point({0});
    h.use({0});
    // The capture has to exist before prepare() runs, or the message would be missed.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    EXPECT_FALSE(h.prepare());
    EXPECT_EQ(log.count("MapOptimizer::BA::prepare: Not enough neighbors (1)"), 1u);
    EXPECT_EQ(h.ba.mSystem.numVariables(), 0u);
}

TEST(BAPrepare, TheFirstPrimariesInSliceOrderMove) {
    Hand h;
    for (unsigned uid : {1u, 3u}) h.kf(uid, false);
    for (unsigned uid : {2u, 4u, 6u}) h.kf(uid);
    h.group(2, 1);
    h.group(4, 3);
    h.point({1, 2, 3, 4, 6});
    h.point({2, 4, 6}, 0.3f);
    // With three primaries in the slice and room for two, 2 and 4 move and 6 is left over.
    h.ba.mMaxMovableKeyframes = 2;
    // The secondaries come first in the slice: they are fixed, and so is the third primary.
    h.use({1, 2, 3, 4, 6});
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.pose(2), FREE);
    EXPECT_EQ(h.pose(4), FREE);
    EXPECT_EQ(h.pose(6), HELD);
    // Secondary-camera keyframes are never variables: their observations constrain their primaries.
    EXPECT_EQ(h.pose(1), NONE);
    EXPECT_EQ(h.pose(3), NONE);
    // Five observations of the first point and three of the second give 5 + 3 = 8. The two made by
    // secondaries are among them.
    EXPECT_EQ(h.ba.mNumCostFunctions, 8u);
    EXPECT_EQ(h.constraints(), 8u);
    // Only primary 6 counts as constant; the secondaries 1 and 3 are fixed too but have no
    // variable to hold.
    EXPECT_EQ(h.ba.mNumConstantKeyframes, 1u);
}

// One row of the table: how the point and its observer are set up, then the number of active
// measurements expected for the point and the expected state() of its position.
struct SemiCase {
    const char* what;
    bool semiConstant;       // selected by the slice count
    bool ownConstantFlag;    // the point's own flag
    bool observerIsConstant; // the movable observer's isConstant
    bool seenByMovable;
    size_t measurements;
    int position;
};

// Holding a point leaves only its observations by movable, non-constant keyframes. If none remain,
// the point gets no variable at all. The point's own constant flag alone does not bring this
// about.
TEST(BAPrepare, HeldConstantPointsKeepOnlyObservationsByMovableKeyframes) {
    const SemiCase cases[] = {
        {"semi-constant, seen by fixed keyframes only", true, false, false, false, 0, NONE},
        {"semi-constant, seen by one movable keyframe", true, false, false, true, 1, HELD},
        {"own constant flag: moves all the same", false, true, false, true, 1, FREE},
        {"a constant movable keyframe loses held points", true, false, true, true, 0, NONE},
        {"a free point keeps every observation of the slice", false, false, true, true, 2, FREE},
    };
    for (const SemiCase& c : cases) {
        Hand h;
        h.kf(0);
        h.kf(2);
        h.kf(4);
        h.kf(6); // outside the slice
        // The anchor point keeps every keyframe of the slice constrained.
        h.point({0, 2, 4});
        // Either way two of the three observers lie in the slice {0, 2, 4}, and keyframe 6 does
        // not. With 8, 10 and 12 added below, the point has six observations, two of them in the
        // slice.
        SourceMapPoint& p = c.seenByMovable ? h.point({0, 2, 6}, 0.2f) : h.point({2, 4, 6}, 0.2f);
        // Observations outside the slice make it semi-constant: 3 of them, 1 or 2 in the slice.
        for (unsigned uid : {8u, 10u, 12u}) {
            h.kf(uid);
            observe(*h.kfs[uid], p);
        }
        p.holdConstant = c.ownConstantFlag;
        h.kfs[0]->constant = c.observerIsConstant;
        // Only keyframe 0, the first in the slice, may move; 2 and 4 are fixed. Whether 0 sees the
        // point therefore decides the outcome for a held point.
        h.ba.mMaxMovableKeyframes = 1;
        // Six observations exceed 5 but not 100, so this one number switches the selection on or
        // off. With the ratio 0.6 the bound is trunc(3.6) = 3, and two observations in the slice
        // are below it.
        h.ba.mSemiConstantNumObs = c.semiConstant ? 5 : 100;
        h.ba.mSemiConstantRatio = 0.6f;
        h.use({0, 2, 4});
        ASSERT_TRUE(h.prepare()) << c.what;
        size_t ofPoint = 0;
        // Measurements are matched by the address of their point, which leaves out those of the
        // anchor point.
        for (const auto& m : h.ba.mActiveMeasurements) ofPoint += m.mapPoint == &p ? 1 : 0;
        EXPECT_EQ(ofPoint, c.measurements) << c.what;
        EXPECT_EQ(h.state(&p.position), c.position) << c.what;
        EXPECT_EQ(p.getNumBundleAdjustedObservations(), c.measurements) << c.what;
        // The movable pose moves even when the keyframe is marked constant.
        EXPECT_EQ(h.pose(0), FREE) << c.what;
    }
}

TEST(BAPrepare, ObservationsOutsideTheSliceWhenAsked) {
    for (bool onlyInSlice : {true, false}) {
        Hand h;
        h.kf(0);
        h.kf(2);
        h.kf(4); // outside
        h.point({0, 2, 4});
        h.ba.mMaxMovableKeyframes = 1;
        h.ba.mUseOnlyInSliceObservation = onlyInSlice;
        h.use({0, 2});
        ASSERT_TRUE(h.prepare());
        // Keyframes 0 and 2 give two cost functions; the third comes from keyframe 4, which is not
        // in the slice.
        EXPECT_EQ(h.ba.mNumCostFunctions, onlyInSlice ? 2u : 3u);
        // A primary outside the slice that received a constraint is held.
        EXPECT_EQ(h.pose(4), onlyInSlice ? NONE : HELD);
        EXPECT_EQ(h.ba.mNumConstantKeyframes, onlyInSlice ? 1u : 2u);
    }
}

TEST(BAPrepare, APrimaryConstrainedOnlyThroughItsSecondaryIsHeld) {
    // Primary 4 lies outside the slice; only its secondary 5 sees the point.
    Hand h;
    h.kf(0);
    h.kf(2);
    h.kf(4);
    h.kf(5, false);
    // Through this group the observation by 5 constrains the pose of 4, so 4 becomes a variable
    // although neither keyframe is in the slice.
    h.group(4, 5);
    h.point({0, 2, 5});
    h.ba.mMaxMovableKeyframes = 1;
    h.ba.mUseOnlyInSliceObservation = false;
    h.use({0, 2});
    ASSERT_TRUE(h.prepare());
    EXPECT_EQ(h.ba.mNumCostFunctions, 3u);
    EXPECT_EQ(h.pose(4), HELD);
    EXPECT_EQ(h.pose(0), FREE);
}

TEST(BAPrepare, WithoutStereoObservationsSecondariesAddNoConstraint) {
    Hand h;
    h.kf(0);
    h.kf(1, false);
    h.kf(2);
    h.group(0, 1);
    h.point({0, 1, 2});
    h.ba.mUseStereoObservations = false;
    h.use({0, 1, 2});
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    // Called directly because h.prepare() passes no prefix, and the line looked for below starts
    // with "P: ".
    ASSERT_TRUE(h.ba.prepare(h.slice, KeyframeId(), true, "P: ", nullptr));
    EXPECT_EQ(h.ba.mActiveMeasurements.size(), 3u);
    EXPECT_EQ(h.ba.mNumCostFunctions, 3u);
    // The observation by secondary 1 is still an active measurement and still counted as a cost
    // function, but only those by 0 and 2 become constraints.
    EXPECT_EQ(h.constraints(), 2u);
    EXPECT_EQ(log.count("P: Slice [1 MapPoints (0 constant), 3 Keyframes (0 constant)] SourceMap [1 MapPoints, 3 "
                        "Keyframes] CostFunctions [3]"),
              1u);
}

TEST(BAPrepare, AFixedKeyframeWhoseMeasurementsAllFailIsNotCounted) {
    Hand h;
    h.kf(0);
    h.kf(2);
    h.kf(4);
    h.point({0, 2, 4});
    // Keyframe 4's only observation lies where the calibration is not valid.
    SourceMapPoint& p = *h.points[0];
    // Entries of the observation list may be null, hence the check. Only the observation by
    // keyframe 4 is moved, far outside the 640 x 480 image.
    for (SourceMapPoint::Observation* o : p.getObservations())
        if (o && o->getKeyframeId().getUniqueId().get() == 4) o->location = AR::Math::Vec2F(-5000.f, 9000.f);
    h.ba.mMaxMovableKeyframes = 2;
    h.use({0, 2, 4});
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    ASSERT_TRUE(h.prepare());
    // The failed measurement is still counted here, while the stored constraints drop to two.
    // Keyframe 4 then has none, so it gets no variable and does not add to the constant keyframes.
    EXPECT_EQ(h.ba.mNumCostFunctions, 3u);
    EXPECT_EQ(h.constraints(), 2u);
    EXPECT_EQ(h.pose(4), NONE);
    EXPECT_EQ(h.ba.mNumConstantKeyframes, 0u);
    EXPECT_EQ(log.count("BA Constraint Validity Check: Perturbed map point observation"), 1u);
}

// Being the reference is not enough to get a variable: keyframe 0 needs a constraint as well. When
// it is held, it stays out of mNumConstantKeyframes.
TEST(BAPrepare, TheReferenceKeyframeIsHeldWhenObservedAndNotCounted) {
    for (bool observed : {true, false}) {
        Hand h;
        h.kf(0);
        h.kf(2);
        h.kf(4);
        h.point(observed ? std::initializer_list<unsigned>{0, 2, 4} : std::initializer_list<unsigned>{2, 4});
        h.use({0, 2, 4});
        // Read after the scene is complete, so that the difference checked below comes from
        // prepare() alone.
        const uint32_t revision = h.kfs[0]->revision;
        ASSERT_TRUE(h.prepare(0));
        EXPECT_EQ(h.pose(0), observed ? HELD : NONE);
        EXPECT_EQ(h.pose(2), FREE);
        EXPECT_EQ(h.ba.mNumConstantKeyframes, 0u);
        EXPECT_EQ(h.kfs[0]->revision, revision + (observed ? 2u : 0u)); // its constraint and its holding
    }
}

// A point is selected when it has more than numObs observations and fewer of them in the slice
// than trunc(ratio * observations). In the first case 6 > 5 and 2 < trunc(3.6) = 3. Both
// comparisons are strict, as the cases on the boundary show.
TEST(SemiConstantSelection, CountsAndRatio) {
    struct Case {
        const char* what;
        int inSlice, outside;
        unsigned numObs;
        float ratio;
        bool selected;
    } cases[] = {
        {"six observations, two in the slice", 2, 4, 5, 0.6f, true},
        {"six observations, three in the slice: trunc(3.6) = 3", 3, 3, 5, 0.6f, false},
        {"exactly numObs observations", 1, 4, 5, 0.6f, false},
        {"ratio 0 selects nothing", 0, 8, 5, 0.f, false},
        {"none in the slice", 0, 6, 5, 0.6f, true},
    };
    for (const Case& c : cases) {
        Hand h;
        std::vector<unsigned> in, out;
        for (int i = 0; i < c.inSlice; ++i) in.push_back(unsigned(2 * i));
        for (int i = 0; i < c.outside; ++i) out.push_back(unsigned(100 + 2 * i));
        // Keyframe 90 never sees the point. It keeps the slice from being empty of keyframes when
        // no observer is in it.
        h.kf(90);
        for (unsigned uid : in) h.kf(uid);
        for (unsigned uid : out) h.kf(uid);
        auto p = addPoint(*h.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
        for (unsigned uid : in) observe(*h.kfs[uid], *p);
        for (unsigned uid : out) observe(*h.kfs[uid], *p);
        // The slice is filled by hand because the point was made with addPoint() and is not in
        // h.points, from which use() takes its points.
        h.slice.reset(h.map.get());
        h.slice.addKeyframe(h.kfs[90]->getId());
        for (unsigned uid : in) h.slice.addKeyframe(h.kfs[uid]->getId());
        h.slice.addMapPoint(p->getId());
        AR::Common::FlatSet<SourceMapPoint*> selected;
        SLAM::Mapper::MapOptimizer::Utils::selectSemiConstantMapPoints(&h.slice, c.numObs, c.ratio, selected);
        EXPECT_EQ(selected.size(), c.selected ? 1u : 0u) << c.what;
    }
}

// Preintegrators with a chosen motion and a usable (or singular) covariance.
IMUPreintegrator::Ptr preintegrator(const KeyframeId& previous, const Pose& body, double seconds,
                                    bool usable = true) {
    // The start pose is the identity, so the rotation and position stored are the whole body
    // motion. The time stamps differ by exactly the wanted interval, and mKeyframeId names the
    // keyframe at which the interval begins.
    IMUPreintegrator::Ptr p = newPreintegrator();
    p->mStartPose = Pose();
    p->mRotation = body.rotation().matrix();
    p->mPosition = body.translation();
    p->mFirstSensorTimeStamp = 10.0;
    p->mLastSensorTimeStamp = 10.0 + seconds;
    p->mKeyframeId = previous;
    p->mCovariance = IMUPreintegrator::M9x9();
    // A zero diagonal makes the covariance singular, so it cannot be inverted into a weight.
    for (int i = 0; i < 9; ++i) p->mCovariance(i, i) = usable ? 1e-4f : 0.f;
    return p;
}

TEST(BAPrepare, InertialPairsAndTheirLimits) {
    // A turn of 0.1 rad about y, well under the rotation bound of 0.5 set below, and a shift of
    // 0.1 along x, which is the value the trimming cases compare with their bound.
    const Pose small(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.f, 0.1f, 0.f)), AR::Math::Vec3F(0.1f, 0.f, 0.f));
    struct Case {
        const char* what;
        double seconds;
        float maxTime;
        bool trim;
        float trimTranslation;
        bool previousInSlice;
        bool usable;
        // A pair becomes a candidate when its previous keyframe is in the slice and its
        // preintegrator is valid. The time limit and the trimming act afterwards, so they lower
        // only the number of constraints.
        uint32_t candidates, constraints;
    } cases[] = {
        {"a plain pair", 0.5, 2e9f, false, 0.5f, true, true, 1, 1},
        {"an interval equal to the limit is used", 2.0, 2.0f, false, 0.5f, true, true, 1, 1},
        {"a longer interval is not", 2.5, 2.0f, false, 0.5f, true, true, 1, 0},
        {"trimming: translation equal to its bound passes", 0.5, 2e9f, true, 0.1f, true, true, 1, 1},
        {"trimming: translation above its bound", 0.5, 2e9f, true, 0.0999f, true, true, 1, 0},
        {"the previous keyframe outside the slice", 0.5, 2e9f, false, 0.5f, false, true, 0, 0},
        {"a covariance without weight: invalid after finalising", 0.5, 2e9f, false, 0.5f, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        Hand h;
        h.kf(0);
        SourceKeyframe& b = h.kf(2);
        h.kf(4);
        h.point({0, 2, 4});
        // Keyframe 4 exists in the map but not in the slice {0, 2}, so naming it as the previous
        // keyframe leaves no pair.
        b.imuPreintegrator = preintegrator(h.kfs[c.previousInSlice ? 0 : 4]->getId(), small, c.seconds, c.usable);
        h.ba.mUseInertial = true;
        h.ba.mMaxIntegratedTime = c.maxTime;
        h.ba.mTrimInertialConstraints = c.trim;
        // The two trimming cases share these bounds and differ only in the translation bound. As
        // the first of them passes, the second is trimmed by its translation alone.
        h.ba.mTrimMaxLastResidualNorm = 100.1f;
        h.ba.mTrimMaxFirstResidualNorm = 100.25f;
        h.ba.mTrimMaxBodyTranslation = c.trimTranslation;
        h.ba.mTrimMaxBodyRotation = 0.5f;
        h.use({0, 2});
        const uint32_t before = h.kfs[0]->revision;
        AR::Common::Testing::LogCapture quiet(AR::Common::Logger::OFF);
        ASSERT_TRUE(h.prepare()) << c.what;
        EXPECT_EQ(h.ba.mNumInertialCandidates, c.candidates) << c.what;
        EXPECT_EQ(h.ba.mNumInertialConstraints, c.constraints) << c.what;
        // The point gives two visual constraints, from keyframes 0 and 2; the inertial one comes
        // on top.
        EXPECT_EQ(h.constraints(), 2u + c.constraints) << c.what;
        // Trimming raises both counters also when it trims.
        if (c.trim) {
            EXPECT_GE(h.kfs[0]->revision, before + 2) << c.what;
        }
        EXPECT_EQ(b.getIMUPreintegrator()->mIsValid, c.usable) << c.what;
    }
}

TEST(WriteBack, SecondariesFollowTheirPrimaryUnlessItIsGone) {
    for (bool primaryGone : {false, true}) {
        Hand h;
        SourceKeyframe& primary = h.kf(0);
        SourceKeyframe& secondary = h.kf(1, false);
        h.group(0, 1);
        // Moves the primary alone, so the secondary's pose is out of step until
        // updateSecondaryKeyframes() runs.
        primary.setPose(Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.1f, 0.f, 0.f)), AR::Math::Vec3F(1, 2, 3)));
        const Pose before = secondary.getPose();
        h.use({0, 1});
        if (primaryGone) {
            // Removed after use(), so the slice still lists the id of a keyframe that the map no
            // longer has.
            ASSERT_TRUE(h.map->getKeyframeSet().removeKeyframe(primary.getId()));
        }
        SLAM::Mapper::MapOptimizer::Utils::updateSecondaryKeyframes(h.slice);
        if (primaryGone) {
            // Compared bit for bit: the pose must be left alone, not recomputed to nearly the same
            // value.
            EXPECT_TRUE(bitIdentical(secondary.getPose(), before));
        } else {
            // Poses map world to camera, so the rig's reference-to-local transform is applied on
            // the left of the primary's pose.
            EXPECT_LT(poseDifference(secondary.getPose(), (*h.rig)[1].getCamReferenceToLocal() * primary.getPose()),
                      1e-6f);
            // The inverse pose must have followed as well; a stale one would not give the identity
            // here.
            EXPECT_LT(poseDifference(secondary.getPose() * secondary.getInversePose(), Pose()), 1e-6f);
        }
    }
}

} // namespace
