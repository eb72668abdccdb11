/*
 * Tests centre voting on a synthetic scene whose true centre is known to project to (320, 240). A
 * fixture builds matches whose camera features lie where their points project, so relative scale
 * and rotation are neutral unless a test changes them. The tests go from the geometry of single
 * segments, through the vote peak and the complete voting run, down to the counting rules of the
 * grid.
 */
#include "Relocator/RelocatorHelper.h"

#include "RelocatorFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace {

using Relocator::FeatureCam;
using Relocator::FeatureCorrespondence;
using Relocator::FeatureCorrespondenceVector;
using Relocator::FeatureDB;
using Relocator::FeatureSet;
using Relocator::Keyframe;
using Relocator::RelocatorHelper;
using Relocator::Target;
using Relocator::TargetIdentifier;
using V3 = AR::Math::Vector<float, 3>;

// One keyframe at the origin looking along z through an undistorted camera;
// its map's centre 4 m ahead (the image centre). The frame to vote in is the
// keyframe's own view: each camera feature where its point projects.
struct VotingScene {
    FeatureSet set{Relocator::Config_Vesk::Config_Relocator()};
    Target* target = nullptr;
    Keyframe* keyframe = nullptr;
    Relocator::CameraPtr camera = RelocatorTesting::distortedCamera(450.0f, 0.0f);
    // A deque, because matches keep pointers to these elements and push_back on a deque does not
    // move existing ones.
    std::deque<FeatureCam> cams;

    VotingScene() {
        target = set.addTarget(TargetIdentifier(0, 1), "t");
        target->mCenter = V3(0, 0, 4);
        keyframe = new Keyframe();
        keyframe->keyframeId = 3;
        keyframe->camera = camera;
        // From here on the target owns the keyframe; the raw pointer in the scene is only for
        // access.
        target->addKeyframe(3, keyframe);
    }
    // A database feature of point id at p, seen at its projection.
    FeatureCorrespondence matchOf(uint32_t id, const V3& p, int16_t orientation = 0) {
        // Matches are looked up by map point, so the position must be stored under the same id
        // that the feature carries.
        target->mSourcePoints.setPos(id, p);
        FeatureDB f;
        f.mapPointId = id;
        f.inlier = 1;
        f.scale = 1.0f;
        f.orientation = orientation;
        f.id.keyframeId = 3;
        f.id.featureIndex = uint16_t(keyframe->features.size());
        f.id.targetId = target->getId();
        keyframe->features.push_back(f);
        FeatureCam c{};
        c.x = 450.0f * p[0] / p[2] + 320.0f;
        c.y = 450.0f * p[1] / p[2] + 240.0f;
        c.scale = 1.0f;
        c.orientation = orientation;
        c.index = id;
        cams.push_back(c);
        // The match points into the keyframe's feature array, so that array must not be
        // reallocated while matches are in use.
        return FeatureCorrespondence(&keyframe->features[keyframe->features.size() - 1], &cams.back(),
                                     Relocator::FeatureCorrInfo{0.05f, 0, 1});
    }
};

TEST(CenterPointVoting, PiecesCoverTheScaleRangeAlongTheOffset) {
    VotingScene s;
    // Set before the first match is made, as matches point into this array; this test adds only
    // two features.
    s.keyframe->features.adjustBlock(16);
    const FeatureCorrespondence m = s.matchOf(1, V3(0.8f, 0.0f, 4.0f));
    RelocatorHelper::VotingLineVector lines;
    ASSERT_TRUE(RelocatorHelper::getLineSegments(m, V3(0.8f, 0.0f, 4.0f), s.target->mCenter, *s.keyframe, s.camera, 4,
                                                 -1, lines));
    ASSERT_EQ(lines.size(), 4u);
    // The point 90 pixels right of the centre: the centre is predicted left of the feature.
    const float L = 90.0f;
    // Factor ranges of the four slices. The last is (0.5 + 1.5 * 0.75) * 0.9 = 1.4625 to 2 * 1.1 =
    // 2.2. The feature lies at x = 410, so the true centre at 320 corresponds to factor 1, which
    // only slice 1 contains.
    const float ranges[4][2] = {{0.45f, 0.9625f}, {0.7875f, 1.375f}, {1.125f, 1.7875f}, {1.4625f, 2.2f}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[uint32_t(i)].scaleIndex, i);
        EXPECT_NEAR(m.img()->x - lines[uint32_t(i)].nearX, ranges[i][0] * L, 1e-2f);
        EXPECT_NEAR(m.img()->x - lines[uint32_t(i)].farX, ranges[i][1] * L, 1e-2f);
        EXPECT_NEAR(lines[uint32_t(i)].nearY, 240.0f, 1e-3f);
    }
    // One slice alone; a slice beyond the count; a point too near the centre.
    lines.clear();
    EXPECT_TRUE(RelocatorHelper::getLineSegments(m, V3(0.8f, 0, 4), s.target->mCenter, *s.keyframe, s.camera, 4, 2,
                                                 lines));
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(RelocatorHelper::getLineSegments(m, V3(0.8f, 0, 4), s.target->mCenter, *s.keyframe, s.camera, 4, 4,
                                                  lines));
    // 450 * 0.035 / 4 is about 3.9, below the 5 pixel minimum.
    const FeatureCorrespondence near = s.matchOf(2, V3(0.035f, 0.0f, 4.0f)); // 3.9 pixels off
    lines.clear();
    EXPECT_FALSE(RelocatorHelper::getLineSegments(near, V3(0.035f, 0, 4), s.target->mCenter, *s.keyframe, s.camera,
                                                  4, -1, lines));
    EXPECT_EQ(lines.size(), 0u);
    // A turned camera feature turns the prediction with it.
    FeatureCam turned = *m.img();
    turned.orientation = 256; // a quarter turn
    FeatureCorrespondence t(m.obj(), &turned, m.meta());
    lines.clear();
    ASSERT_TRUE(RelocatorHelper::getLineSegments(t, V3(0.8f, 0, 4), s.target->mCenter, *s.keyframe, s.camera, 4, 1,
                                                 lines));
    // The offset now points straight down: x stays at the feature, and y moves by the near factor
    // of slice 1, 0.7875 * 90, or about 71 pixels.
    EXPECT_NEAR(lines[0].nearX, turned.x, 1e-2f);
    EXPECT_GT(lines[0].nearY, turned.y + 60.0f) << "offset turned towards the bottom of the image";
}

TEST(CenterPointVoting, ThePeakIsTheCellOfTheTrueCentre) {
    VotingScene s;
    s.keyframe->features.adjustBlock(64);
    RelocatorHelper::TargetCorrespondencesMap map;
    FeatureCorrespondenceVector& list = map[TargetIdentifier(0, 1)];
    uint32_t id = 1;
    // Points on an ellipse around the centre, 15 degrees apart. Their offsets run from about 50 to
    // 90 pixels, well above the minimum length, and their differing directions make the segments
    // cross near the centre.
    for (int a = 0; a < 24; ++a) {
        const float angle = float(a) * 0.2618f + 0.1f;
        const float r = 0.6f + 0.05f * float(a % 5);
        list.push_back(s.matchOf(id++, V3(r * std::cos(angle), 0.75f * r * std::sin(angle), 4.0f)));
    }
    AR::CV::Image8 frame(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(0));
    RelocatorHelper::ImagePyramid pyramid = RelocatorTesting::pyramidOf(frame, 2);
    // A discarded match that agrees with the centre, and one that does not.
    FeatureCorrespondenceVector discarded;
    discarded.push_back(s.matchOf(id++, V3(-0.5f, 0.3f, 4.0f)));
    FeatureCorrespondence wrong = s.matchOf(id++, V3(0.5f, 0.5f, 4.0f));
    // The match holds a pointer to this feature, so the change reaches it after creation. The
    // prediction shifts by the same 150 pixels, 3.75 cells of 40 pixels, which is beyond the
    // tolerance of one cell.
    s.cams.back().x += 150.0f; // its feature lies elsewhere in the frame
    discarded.push_back(wrong);
    // Repeats the voting pass of analyseAndVoteForCenter on a separate volume, so that the peak
    // cell itself can be checked.
    RelocatorHelper::Voting voting(1, 640, 480, 16, 12, 4);
    RelocatorHelper::VotingLineVector lines;
    for (uint32_t j = 0; j < list.size(); ++j) {
        lines.clear();
        RelocatorHelper::getLineSegments(list[j], s.target->mSourcePoints.find(list[j].obj()->mapPointId)->position,
                                         s.target->mCenter, *s.keyframe, s.camera, 4, -1, lines);
        for (const auto& l : lines) {
            const int rowF = voting.row(l.farY), colF = voting.column(l.farX);
            const int rowN = voting.row(l.nearY), colN = voting.column(l.nearX);
            if (rowF != rowN)
                voting.incLineSegment(0, rowF, colF, rowN, colN, l.scaleIndex, int(j), 1.0f);
        }
    }
    int r = -1, c = -1, k = -1;
    ASSERT_GT(voting.findMaxForTarget(0, r, c, k), 0.0f);
    // Cells are 40 pixels wide and high, and the centre falls exactly on a multiple of 40 in both
    // directions, so a neighbouring cell is accepted too.
    EXPECT_NEAR(r, 6, 1) << "the centre (320, 240) is cell row 6";
    EXPECT_NEAR(c, 8, 1) << "and column 8";
    EXPECT_TRUE(RelocatorHelper::doesCorrespondenceFitHypothesis(voting, AR::Math::Vector<int, 3>(r, c, k), *s.target,
                                                                 discarded[0]));
    EXPECT_FALSE(RelocatorHelper::doesCorrespondenceFitHypothesis(voting, AR::Math::Vector<int, 3>(r, c, k),
                                                                  *s.target, discarded[1]));

    Relocator::Config_Vesk::Config_Relocator config;
    const uint32_t before = list.size();
    ASSERT_TRUE(RelocatorHelper::analyseAndVoteForCenter(s.set, map, discarded, pyramid, config, 11));
    // Nothing is lost to duplicate filtering, because each match has its own map point and camera
    // index, and 24 matches clear the minimum of 11.
    EXPECT_EQ(map[TargetIdentifier(0, 1)].size(), before + 1) << "the agreeing discarded match is added";
    EXPECT_EQ(map[TargetIdentifier(0, 1)][0].meta().numMatches, 1u);
    RelocatorHelper::TargetCorrespondencesMap empty;
    EXPECT_FALSE(RelocatorHelper::analyseAndVoteForCenter(s.set, empty, discarded, pyramid, config, 11));
}

TEST(CenterPointVoting, CellsCountEachContributorOnceAndSegmentsSkipTheirLastColumn) {
    RelocatorHelper::Voting voting(2, 640, 480, 16, 12, 4);
    voting.mTargetVotes[1].identifier = TargetIdentifier(0, 9);
    // Both ends are in column 3, so the walk over columns has no steps.
    voting.incLineSegment(1, 2, 3, 8, 3, 0, 7, 1.0f);
    EXPECT_EQ(voting.findMaxsWithScore(0, 0.0f)[0].second, 0.0f) << "one column: no vote";
    // Slope 1 from row 2, column 3 votes in cells (2,3), (3,4), (4,5) and (5,6), but not in the
    // end cell (6,7).
    voting.incLineSegment(1, 2, 3, 2 + 4, 3 + 4, 0, 7, 1.0f);
    voting.incLineSegment(1, 2, 3, 2 + 4, 3 + 4, 0, 7, 1.0f);
    voting.incLineSegment(1, 2, 3, 2 + 4, 3 + 4, 0, 8, 1.0f);
    int r = 0, c = 0, k = 0;
    EXPECT_EQ(voting.findMaxForTarget(1, r, c, k), 2.0f) << "contributor 7 once, 8 once";
    EXPECT_EQ(voting.mTargetVotes[1].getScore(2 + 3, 3 + 3, 0), 2.0f);
    EXPECT_EQ(voting.mTargetVotes[1].getScore(2 + 4, 3 + 4, 0), 0.0f) << "the column of the larger end";
    const auto maxs = voting.findMaxsWithScore(1, 0.0f);
    ASSERT_EQ(maxs.size(), 1u);
    EXPECT_EQ(maxs[0].first, TargetIdentifier(0, 9));
    // The best score is 2, so a threshold of 3 leaves no target.
    EXPECT_EQ(voting.findMaxsWithScore(0, 3.0f).size(), 0u);
    // Out of range cells are skipped; an empty volume peaks at 0 and writes nothing.
    voting.inc(0, 12, 0, 0, 1, 1.0f);
    voting.inc(0, -1, 0, 0, 1, 1.0f);
    // Preset to a value no cell can have, to show that an empty volume leaves the outputs alone.
    r = c = k = -7;
    EXPECT_EQ(voting.findMaxForTarget(0, r, c, k), 0.0f);
    EXPECT_EQ(r, -7);
    // The expected value is integer arithmetic: -16 / 640 truncates to 0, so a NaN coordinate
    // lands in column 0.
    EXPECT_EQ(voting.column(std::nanf("")), -1 * 16 / 640);
}

} // namespace
