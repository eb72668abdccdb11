// The stereo matcher on rendered views of a textured plane with known depth.
#include "VIO/Stereo.h"

#include "LogCapture.h"
#include "StereoScene.h"
#include "TempDir.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/ImageOps.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using namespace VIO;
using AR::Common::Testing::LogCapture;
using VIO::Testing::StereoScene;
using Match = Stereo::StereoFeatureMatch;

// Tests change params after init and expect the matcher to follow, so it reads them through the
// pointer. Declaring params first keeps it alive for as long as stereo.
struct Matcher {
    SensorFusionParameters params;
    Stereo stereo;
    Matcher() { stereo.init(&params); }
};

// Builds one unmatched entry per corner, in the same order. The tests rely on this when they
// compare matches[i] with corners[i].
Stereo::StereoFeatureMatchVector keypointMatches(const std::vector<StereoScene::Corner>& corners,
                                                 const SensorFusionParameters& params, int camIdx = 0) {
    Stereo::StereoFeatureMatchVector v;
    for (const auto& c : corners)
        v.push_back(Match(camIdx, c.left, 50, Stereo::DepthRange(params.StereoCfg), ""));
    return v;
}

// A two-camera feature measured at pix in the left view.
void seedLeftFeature(FeatureBase& f, int id, const FrameId& left, const V2& pix) {
    // Track 0 is the left view and track 1 the right. Both must exist before they are indexed. The
    // status and visibility flags are left to the tests, which use them to select features.
    f.mCurrentTrack.mTracks.resize(2);
    f.mId = id;
    f.mFASTHarrisScore = 40;
    PointWithCov meas(left);
    meas.pix = pix;
    f.mCurrentTrack[0].mCurrentMeasurement = meas;
}

// meanStd covers the matched corners and stays zero if there are none.
struct PlaneResult {
    double meanStd = 0.0;
    size_t found = 0;
};

// Matches all corners of a plane at one depth and checks each result against the rendered truth.
// Returns the mean depth deviation, which the calling test compares across depths.
PlaneResult matchPlane(double depth, int patchSize) {
    StereoScene s;
    EXPECT_TRUE(s.build(depth));
    const auto corners = s.corners(20, 120);
    EXPECT_GT(corners.size(), 40u);
    Matcher m;
    m.params.StereoCfg.patchSize = patchSize;
    auto matches = keypointMatches(corners, m.params);
    // The return value counts the points searched, not the matches found, so it equals the number
    // of corners even if some fail.
    EXPECT_EQ(m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, matches), corners.size());
    PlaneResult r;
    for (uint32_t i = 0; i < matches.size(); ++i) {
        if (!matches[i].foundMatch())
            continue;
        ++r.found;
        const PointWithCov& right = matches[i].getKeypointCovRight();
        const DepthEst& d = matches[i].getDepthEst();
        EXPECT_NEAR(right.pix(0), corners[i].right(0), 0.3f) << depth << " #" << i;
        EXPECT_NEAR(right.pix(1), corners[i].right(1), 0.3f) << depth << " #" << i;
        // The stated uncertainty has to be honest as well: the true depth must lie within three
        // reported deviations.
        EXPECT_LE(std::fabs(d.depth - corners[i].depth), 3.0 * d.depthStd) << depth << " #" << i;
        EXPECT_EQ(right.frameId, s.right.getFrameId());
        // The depth belongs to the left camera, index 0, but carries the time of the right frame.
        EXPECT_EQ(d.frameId, FrameId(s.right.getFrameId().getTimestamp(), 0));
        r.meanStd += d.depthStd;
    }
    // Most corners of a well-textured plane match.
    EXPECT_GT(r.found, corners.size() * 7 / 10) << depth;
    // The lower bound of 1 avoids dividing by zero when nothing matched.
    r.meanStd /= double(std::max<size_t>(r.found, 1));
    EXPECT_EQ(m.stereo.debugStats().numPointsTested.load(), int(corners.size()));
    return r;
}

TEST(StereoMatch, PlanesAtKnownDepths) {
    for (int patch : {8, 16}) {
        const PlaneResult near = matchPlane(0.5, patch), mid = matchPlane(2.0, patch), far = matchPlane(10.0, patch);
        // The depth deviation grows with depth squared over the baseline.
        const double f = 448.0, b = 0.1;
        // Depth is f * b / disparity, so a disparity error e gives a depth error of e * z^2 / (f *
        // b). The ratio is thus the disparity deviation in pixels, about 2 at every depth. At 2 m
        // that is 2 * 4 / 44.8, or roughly 0.18 m.
        for (auto [r, z] : {std::pair<PlaneResult, double>{near, 0.5}, {mid, 2.0}, {far, 10.0}})
            EXPECT_NEAR(r.meanStd / (z * z / (f * b)), 2.0, 0.3) << z << " patch " << patch;
    }
}

TEST(StereoMatch, OnlyLeftCameraMatchesAreSearched) {
    StereoScene s;
    ASSERT_TRUE(s.build(2.0));
    const auto corners = s.corners(20, 8);
    Matcher m;
    // Camera index 1 marks these keypoints as belonging to the right view. They are skipped, and
    // the statistics must not count them as tested.
    auto matches = keypointMatches(corners, m.params, 1);
    Stereo::StereoFeatureMatchVector empty;
    EXPECT_EQ(m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, empty), 0u);
    EXPECT_EQ(m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, matches), 0u);
    for (const Match& match : matches) EXPECT_FALSE(match.foundMatch());
    EXPECT_EQ(m.stereo.debugStats().numPointsTested.load(), 0);
}

TEST(StereoMatch, UnsupportedPatchSizeMatchesNothing) {
    StereoScene s;
    ASSERT_TRUE(s.build(2.0));
    const auto corners = s.corners(20, 3);
    Matcher m;
    // An odd size is refused separately for each point, hence one message per corner. The matches
    // simply stay unset.
    m.params.StereoCfg.patchSize = 9;
    auto matches = keypointMatches(corners, m.params);
    LogCapture log(AR::Common::Logger::ERROR);
    m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, matches);
    EXPECT_EQ(log.count("Stereo patch size 9 outside supported range (even numbers from 8 to 16)"), corners.size());
    for (const Match& match : matches) EXPECT_FALSE(match.foundMatch());
}

TEST(StereoMatch, OccludedPointsAreNotMatched) {
    // Corners whose right view falls off the image cannot be matched.
    StereoScene s;
    ASSERT_TRUE(s.build(0.5));
    // The narrow range keeps the whole search outside. Depths from 0.45 to 0.55 m mean disparities
    // of about 100 down to 81 px, so x = 30 lands between -70 and -51.
    Matcher m;
    Stereo::StereoFeatureMatchVector matches;
    // Disparity at 0.5 m is about 90 px: the left image's first columns are not in the right one.
    for (float y : {100.0f, 200.0f, 300.0f}) matches.push_back(Match(0, V2(30.0f, y), 50, Stereo::DepthRange(0.45f, 0.55f, 0.5f), ""));
    m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, matches);
    for (const Match& match : matches) EXPECT_FALSE(match.foundMatch());
    EXPECT_GT(m.stereo.debugStats().numSitesOutsideIm.load(), 0);
    EXPECT_EQ(m.stereo.debugStats().numMatched.load(), 0);
}

// getPatch predicts how the surroundings of a left pixel look in the right camera at a given
// depth. With the true depth, the prediction must resemble the rendered right view.
TEST(StereoPatch, TemplateShowsTheRightView) {
    StereoScene s;
    ASSERT_TRUE(s.build(1.0));
    Matcher m;
    const auto corners = s.corners(30, 20);
    ASSERT_FALSE(corners.empty());
    for (const auto& c : corners) {
        AR::CV::SmallImage<unsigned char, 16, 16> patch;
        ASSERT_TRUE(m.stereo.getPatch(s.left, s.frig[0], c.left, s.frig[1], float(c.depth), patch));
        // Against the right view around the true pixel, resampled the same way.
        const AR::CV::Image8& r = s.right.levels[0];
        double sum = 0;
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i) {
                // Element (8, 8) of the 16x16 template corresponds to the keypoint, so the offsets
                // run from -8 to 7. The conversion to int rounds down because the coordinates are
                // positive here.
                const float x = c.right(0) + float(i - 8), y = c.right(1) + float(j - 8);
                const int x0 = int(x), y0 = int(y);
                const float fx = x - float(x0), fy = y - float(y0);
                // Steps by the buffer width, which may exceed the image width.
                auto px = [&](int xx, int yy) { return float(r.pixels()[yy * r.bufferSize()(0) + xx]); };
                const float v = (1 - fy) * ((1 - fx) * px(x0, y0) + fx * px(x0 + 1, y0)) +
                                fy * ((1 - fx) * px(x0, y0 + 1) + fx * px(x0 + 1, y0 + 1));
                sum += std::fabs(v - float(patch.at(i, j)));
            }
        // Mean absolute difference in grey levels. It is not zero, because the template was
        // resampled from the other view.
        EXPECT_LT(sum / 256.0, 6.0);
    }
    AR::CV::SmallImage<unsigned char, 16, 16> patch;
    // Corners leaving the left image, and a point too close to the cameras.
    EXPECT_FALSE(m.stereo.getPatch(s.left, s.frig[0], V2(5.0f, 100.0f), s.frig[1], 1.0f, patch));
    // Eight rows below 472 is row 480, the first one past a 480-row image.
    EXPECT_FALSE(m.stereo.getPatch(s.left, s.frig[0], V2(400.0f, 472.0f), s.frig[1], 1.0f, patch));
    EXPECT_FALSE(m.stereo.getPatch(s.left, s.frig[0], V2(300.0f, 200.0f), s.frig[1], 0.005f, patch));
}

// The first result is planted by hand, so just the narrowing is tested. The new range is the first
// depth plus or minus three deviations: 1.5 and 0.1 give 1.2 to 1.8. For 0.25 the lower end would
// be -0.05 and comes out as 0.25. A newMax of zero marks the case where no second search is
// expected.
TEST(StereoMatch, SecondPassNarrowsTheRange) {
    StereoScene s;
    ASSERT_TRUE(s.build(1.5));
    const auto corners = s.corners(30, 1);
    ASSERT_EQ(corners.size(), 1u);
    Matcher m;
    m.params.StereoCfg.use2ndPassRefinement = true;
    struct Case {
        float firstDepth, std, predicted, newMin, newMax;
    } cases[] = {{1.5f, 0.1f, 1.0f, 1.2f, 1.8f}, {0.25f, 0.1f, 1.0f, 0.25f, 0.55f}, {1.05f, 0.1f, 1.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        Match match(0, corners[0].left, 50, Stereo::DepthRange(0.3f, 1000.0f, c.predicted), "");
        // Stands for the outcome of the first pass, whose depth and deviation set the new range.
        match.setMatchFound(PointWithCov(s.right.getFrameId()),
                            DepthEst(c.firstDepth, c.std, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
        V2 ideal;
        // The search takes the point in both ideal and pixel coordinates, so the ideal ones are
        // computed from the keypoint first.
        ASSERT_TRUE(s.frig[0].getIntrinsics().tryPixel2ideal(match.mKeypoint, ideal));
        const ImagePoint p{ideal, match.mKeypoint, s.left.getFrameId()};
        EXPECT_TRUE(m.stereo.findRightPointInDepthRange_2ndPassRefinement(p, s.frig, s.left, s.right, match,
                                                                          m.stereo.mThreadWorkspaces[0]));
        if (c.newMax == 0.0f) {
            // Close enough to the prediction: the first result stays.
            EXPECT_EQ(match.getDepthEst().depth, c.firstDepth);
            continue;
        }
        EXPECT_NEAR(match.mDepthRange.getMinDepth(), c.newMin, 1e-5f);
        EXPECT_NEAR(match.mDepthRange.getMaxDepth(), c.newMax, 1e-5f);
        // The first result also replaces the old prediction as the expected depth.
        EXPECT_EQ(match.mDepthRange.getPredictedDepth(), c.firstDepth);
        if (c.firstDepth == 1.5f) {
            ASSERT_TRUE(match.foundMatch());
            EXPECT_NEAR(match.getDepthEst().depth, 1.5f, 3 * match.getDepthEst().depthStd);
        } else {
            // The true depth lies outside the new range: the first result is gone.
            EXPECT_FALSE(match.foundMatch());
        }
    }
}

// A feature kind that records what the matcher applies to it.
struct RecordingFeature : FeatureBase {
    int applied = 0;
    // Starts as a non-null marker that is never dereferenced. Finding nullptr later therefore
    // proves that the matcher passed a null pose, and not that the field was left alone.
    const SE3Pose* pose = reinterpret_cast<const SE3Pose*>(1);
    // Records the call and then passes it on, so the track is updated as it would be for an
    // ordinary feature.
    void applyNewMeasurement(const PointWithCov& m, bool status, bool clipped, float, const SE3Pose* p) override {
        ++applied;
        pose = p;
        applyNewMeasurementInternal(m, status, clipped);
    }
};

TEST(StereoMatch, MapFeaturesGetDepthAndRightMeasurement) {
    StereoScene s;
    ASSERT_TRUE(s.build(2.0));
    const auto corners = s.corners(30, 3);
    ASSERT_EQ(corners.size(), 3u);
    Matcher m;
    m.params.StereoCfg.useDepthPrior = false;
    // Created at full size, because ptrs keeps addresses into this vector and growth would
    // invalidate them.
    std::vector<RecordingFeature> feats(3);
    FeatureBasePtrVector ptrs;
    const FrameId lid = s.left.getFrameId(), rid = s.right.getFrameId();
    for (int i = 0; i < 3; ++i) {
        RecordingFeature& f = feats[size_t(i)];
        seedLeftFeature(f, i, lid, corners[size_t(i)].left);
        f.mCurrentTrack[0].mTrackStatus = i != 1;  // feature 1 is not tracked on the left
        f.mCurrentTrack[1].mInView = true;
        f.mCurrentTrack[1].mTrackStatus = true;   // stale flag from the last frame
        ptrs.push_back(&f);
    }
    // Feature 1 has no current left measurement to start from, so two of the three are searched.
    EXPECT_EQ(m.stereo.stereoMatchMapFeatures(s.left, s.right, s.frig, ptrs), 2u);
    EXPECT_EQ(m.stereo.mFeaturesToMatch.size(), 2u);
    for (int i : {0, 2}) {
        const RecordingFeature& f = feats[size_t(i)];
        EXPECT_EQ(f.applied, 1);
        EXPECT_EQ(f.pose, nullptr);
        ASSERT_TRUE(f.mCurrentTrack[1].mTrackStatus);
        EXPECT_NEAR(f.mCurrentTrack[1].mCurrentMeasurement.pix(0), corners[size_t(i)].right(0), 0.3f);
        EXPECT_NEAR(f.mCurrentTrack[0].mDepthEstimate.depth, 2.0f, 3 * f.mCurrentTrack[0].mDepthEstimate.depthStd);
        // The depth is stored with the left track, while its frame id combines the right frame's
        // time with camera 0.
        EXPECT_EQ(f.mCurrentTrack[0].mDepthEstimate.frameId, FrameId(rid.getTimestamp(), 0));
    }
    EXPECT_EQ(feats[1].applied, 0);
    EXPECT_FALSE(feats[1].mCurrentTrack[1].mTrackStatus);  // cleared although not matched
}

TEST(StereoMatch, InStateFeaturesTrackedOnTheLeft) {
    StereoScene s;
    ASSERT_TRUE(s.build(2.0));
    const auto corners = s.corners(30, 4);
    ASSERT_EQ(corners.size(), 4u);
    Matcher m;
    m.params.StereoCfg.useDepthPrior = false;
    InStateFeatureVector feats;
    const FrameId lid = s.left.getFrameId();
    for (int i = 0; i < 4; ++i) {
        InStateFeature f;
        seedLeftFeature(f, i, lid, corners[size_t(i)].left);
        f.mCurrentTrack[0].mTrackStatus = true;
        // Being tracked on the left is not enough: a feature not expected in the right view is
        // left out, so three of four are matched.
        f.mCurrentTrack[1].mInView = i != 3;  // not expected in the right view
        // The vector holds copies, so the results have to be read from feats and not from f.
        feats.push_back(f);
    }
    EXPECT_EQ(m.stereo.stereoMatchInstateFeatures(s.left, s.right, s.frig, feats), 3u);
    for (int i = 0; i < 3; ++i) {
        const InStateFeature& f = feats[uint32_t(i)];
        ASSERT_TRUE(f.mCurrentTrack[1].mTrackStatus) << i;
        EXPECT_NEAR(f.mCurrentTrack[1].mCurrentMeasurement.pix(0), corners[size_t(i)].right(0), 0.3f);
        EXPECT_NEAR(f.mCurrentTrack[0].mDepthEstimate.depth, 2.0f, 3 * f.mCurrentTrack[0].mDepthEstimate.depthStd);
    }
    EXPECT_FALSE(feats[3].mCurrentTrack[1].mTrackStatus);
}

// ------------------------------------------------------------------ debug output

TEST(StereoDebug, InitMatchSummary) {
    // The summary needs 20 features, warns below a matched fraction of 0.45 and prints a median if
    // enough matches exist. So 8 of 20 (0.4) gives both a warning and a median, 5 of 20 just the
    // warning, and 15 of 21 just the median.
    Matcher m;
    // The first found entries get depths 1, 2, 3 and so on, which makes the median easy to
    // predict: 4.5 for eight matches and 8 for fifteen.
    auto make = [](int total, int found) {
        Stereo::StereoFeatureMatchVector v;
        for (int i = 0; i < total; ++i) {
            Match match(0, V2(float(i), 0), 1, Stereo::DepthRange(), "");
            if (i < found)
                match.setMatchFound(PointWithCov(FrameId(1, 1)),
                                    DepthEst(float(i + 1), 0.1f, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
            v.push_back(match);
        }
        return v;
    };
    struct Case {
        int total, found;
        bool count, warning, median;
        const char* medianText;
    } cases[] = {
        {19, 19, false, false, false, ""},
        {20, 8, true, true, true, "STEREO_DEPTH: Median depth 4.500000"},
        {20, 5, true, true, false, ""},
        {21, 15, true, false, true, "STEREO_DEPTH: Median depth 8.000000"},
    };
    for (const Case& c : cases) {
        LogCapture log(AR::Common::Logger::DEBUG);
        m.stereo.printInitMatchInfo(make(c.total, c.found));
        EXPECT_EQ(log.count("Too few features detected"), c.count ? 0u : 1u) << c.total;
        EXPECT_EQ(log.count("features have a stereo match"), c.count ? 1u : 0u) << c.total;
        // Eight of 20 is the one case whose fraction begins with 0.4; the others that print one
        // give 0.25 and 0.71.
        EXPECT_EQ(log.count("(fraction 0.4"), c.found == 8 ? 1u : 0u);
        EXPECT_EQ(log.count("< 0.45); possibly the calibration is bad"), c.warning ? 1u : 0u) << c.found;
        EXPECT_EQ(log.count("Median depth"), c.median ? 1u : 0u) << c.found;
        if (c.median) {
            EXPECT_EQ(log.count(c.medianText), 1u);
        }
    }
    LogCapture log(AR::Common::Logger::DEBUG);
    m.stereo.printMatchInfo("New", make(5, 2));
    EXPECT_EQ(log.count("VALIDATE_ONLINE: New: Stereo matched 2/5 features."), 1u);
}

TEST(StereoDebug, StatisticsOnDestruction) {
    {
        // The report is written by the destructor, so the inner braces end the object while the
        // capture is still open. With no points tested nothing is printed, which also avoids
        // dividing by zero.
        LogCapture log(AR::Common::Logger::DEBUG);
        { Stereo::StereoDebugStats stats; }
        EXPECT_EQ(log.count("Stereo num"), 0u);
    }
    LogCapture log(AR::Common::Logger::DEBUG);
    {
        // The counters are chosen so that each ratio comes out round. Sites tested are 100 - 20 =
        // 80, or 20 for each of the 4 points. The projected success rate is 80 / 160, the
        // redundant share 40 / 160 and the share outside 20 / 100.
        Stereo::StereoDebugStats stats;
        stats.numPointsTested = 4;
        stats.numMatched = 3;
        stats.numFailBecauseTooWeak = 1;
        stats.numSitesTotal = 100;
        stats.numSitesOutsideIm = 20;
        stats.numEpipolarLineSitesProjected = 160;
        stats.numSitesRedundent = 40;
    }
    EXPECT_EQ(log.count("Stereo numPointsTested=4"), 1u);
    EXPECT_EQ(log.count("Stereo numMatched (should be 60-90 percent)=3 (75.00 percent)"), 1u);
    EXPECT_EQ(log.count("Stereo numFailBecauseTooWeak=1 (25.00 percent)"), 1u);
    EXPECT_EQ(log.count("Stereo numFailBecausePatchExtractFailed=0 (0.00 percent)"), 1u);
    EXPECT_EQ(log.count("Stereo numSitesTested=80 Average=20.000000"), 1u);
    EXPECT_EQ(log.count("Stereo numSitesTotal=100 Average=25.000000"), 1u);
    EXPECT_EQ(log.count("Stereo numEpipolarLineSitesProjected=160 Success rate (percent of total epipolar line "
                        "pixels)=50.00 percent"),
              1u);
    EXPECT_EQ(log.count("Stereo numSitesRedundent=40 Prop of tested rate=25.00 percent"), 1u);
    EXPECT_EQ(log.count("Stereo numSitesOutsideIm=20 Prop of epipolar line outside image=20.00 percent"), 1u);
}

} // namespace

namespace {

using Image24 = AR::CV::Image<AR::CV::Pixel24>;

// Each strength becomes a bar one pixel wide, rising from the bottom row of the 140-row image. A
// bar of 117 covers rows 23 to 139, so row 22 must keep the background value 9.
TEST(StereoDebug, ProfileBarsAndMarkers) {
    Matcher m;
    Image24 image(AR::Math::Vec2I(20, 140), AR::CV::Pixel24{{9, 9, 9}});
    MatchStrengthVector p;
    for (float v : {50.0f, 120.0f, 60.0f, 117.0f, 30.0f, -130.0f}) p.push_back(v);
    m.stereo.drawResponses(image, p, 120.0f, false);
    auto at = [&](int x, int y) { return image.pixels()[y * image.bufferSize()(0) + x]; };
    // Peaks within the margin of the best are red (0xff0000: low byte first).
    EXPECT_EQ(at(1, 139).c[2], 255);
    EXPECT_EQ(at(3, 139).c[2], 255);
    EXPECT_EQ(at(3, 140 - 117).c[2], 255);
    EXPECT_EQ(at(3, 140 - 118).c[0], 9) << "above the bar";
    // Other bars 0x0000ff; a negative strength still shows 2 rows.
    EXPECT_EQ(at(0, 139).c[0], 255);
    EXPECT_EQ(at(5, 138).c[0], 255);
    // Column 6 is the first one after the six bars, so near the bottom it still shows the
    // background.
    EXPECT_EQ(at(6, 137).c[0], 9);
    // Acceptance band 127 .. 105 beside the profile, and the best-minus-margin band.
    EXPECT_EQ(at(6, 140 - 127).c[2], 255);
    EXPECT_EQ(at(7, 140 - 105).c[2], 255);
    EXPECT_EQ(at(6, 140 - 104).c[2], 9);
    // Columns 8 and 9 carry the band below the best strength: both 120 and 114 are inside it. The
    // 117 peak falls within it, which is why that bar is drawn like the best one.
    EXPECT_EQ(at(8, 140 - 120).c[2], 255);
    EXPECT_EQ(at(9, 140 - 114).c[2], 255);
}

TEST(StereoDebug, StrengthCsvEveryTenthCall) {
    AR::Common::Testing::TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The CSV is opened by a relative name, so the working directory is moved to a temporary one.
    // It is restored further down, before the temporary directory goes away.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    MatchStrengthVector p;
    for (float v : {0.0f, 10.0f, 50.0f, 20.0f, 30.0f, 90.0f, 40.0f, 60.0f, 5.0f}) p.push_back(v);
    MatchStrengthVector few;
    for (float v : {0.0f, 10.0f, -5.0f}) few.push_back(v);
    // Align with the process-wide counter: the call after a multiple of ten is number 1.
    std::string before;
    // Profiles with a single positive strength must leave no line of their own, since the final
    // comparison allows for exactly three.
    for (int i = 0; i < 10; ++i) logResponsesForFindingThresholds(few);
    for (int i = 1; i <= 30; ++i) {
        logResponsesForFindingThresholds(p);
        const std::string now = AR::Common::Testing::readFile(dir.file("StereoMatchStrength.csv"));
        // The file may change on calls 10, 20 and 30 and must stay as it was on all the others.
        EXPECT_EQ(now != before, i % 10 == 0) << i;
        before = now;
    }
    EXPECT_EQ(chdir(cwd), 0);
    // Appended: three lines of positive count, best and second maxima, their distance.
    const std::string line = "7,90.000000,60.000000,2\n";
    EXPECT_EQ(before, line + line + line);
}

TEST(StereoDebug, PicturesAreWritten) {
    StereoScene s;
    ASSERT_TRUE(s.build(2.0));
    Matcher m;
    // Matching runs first so that the pictures are drawn from real results, including any corners
    // that stayed unmatched.
    auto matches = keypointMatches(s.corners(30, 12), m.params);
    m.stereo.matchStereoKeypointsNew(s.left, s.right, s.frig, nullptr, matches);
    AR::Common::Testing::TempDir dir;
    // The size from the PNG header (width and height, big-endian, at byte 16).
    auto pngSize = [](const std::string& bytes) {
        // Each byte goes through uint8_t first. A plain char may be signed, and a value above 127
        // would then spread ones into the higher bytes.
        auto be = [&](size_t o) {
            return (uint32_t(uint8_t(bytes[o])) << 24) | (uint32_t(uint8_t(bytes[o + 1])) << 16) |
                   (uint32_t(uint8_t(bytes[o + 2])) << 8) | uint32_t(uint8_t(bytes[o + 3]));
        };
        // Longer than 24 bytes guarantees that bytes 16 to 23 exist. Anything shorter or without
        // the signature gives 0 x 0, which no expected size equals.
        return bytes.size() > 24 && bytes.compare(1, 3, "PNG") == 0 ? std::make_pair(be(16), be(20))
                                                                    : std::make_pair(0u, 0u);
    };
    // The last argument selects the arrangement: false puts the two 640x480 views side by side,
    // true puts one above the other. Both are drawn at twice the size.
    m.stereo.writeStereoMatchImageNew(dir.file("pair.png"), s.left, s.right, matches, false);
    EXPECT_EQ(pngSize(AR::Common::Testing::readFile(dir.file("pair.png"))), std::make_pair(2u * 1280u, 2u * 480u));
    m.stereo.writeStereoMatchImageNew(dir.file("stacked.png"), s.left, s.right, matches, true);
    EXPECT_EQ(pngSize(AR::Common::Testing::readFile(dir.file("stacked.png"))), std::make_pair(2u * 640u, 2u * 960u));
    LogCapture log(AR::Common::Logger::INFO);
    // A single view is saved at its original size, without the doubling used for pairs.
    saveFeatureInImage(s.left, V2(100.0f, 100.0f), dir.file("feature.png"));
    EXPECT_EQ(log.count("Saved " + dir.file("feature.png")), 1u);
    EXPECT_EQ(pngSize(AR::Common::Testing::readFile(dir.file("feature.png"))), std::make_pair(640u, 480u));
}

TEST(StereoDebug, NearestScalingMapsCornersOntoCorners) {
    AR::CV::Image16 src(AR::Math::Vec2I(3, 2), 0);
    // The value encodes its own source position: 12 means column 2 of row 1.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) src.pixels()[y * src.bufferSize()(0) + x] = (unsigned short)(10 * y + x);
    AR::CV::Image16 dst(AR::Math::Vec2I(6, 4), 0);
    AR::CV::ImageOps::scale(src, dst, true);
    auto at = [&](int x, int y) { return dst.pixels()[y * dst.bufferSize()(0) + x]; };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(5, 3), 12);  // the corner copies the corner
    EXPECT_EQ(at(5, 0), 1);   // the last column truncates to the one before
    // Row 3 takes row 0 here: a copy of source row 1 would read 10.
    EXPECT_EQ(at(0, 3), 0);
    // The other mode has to meet the corners too, so the first and last pixels are checked again.
    AR::CV::ImageOps::scale(src, dst, false);
    EXPECT_EQ(at(5, 3), 12);
    EXPECT_EQ(at(0, 0), 0);
}

} // namespace
