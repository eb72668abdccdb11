/*
 * Runs feature extraction on rendered stereo images and checks what reaches the descriptors.
 * Keypoints are detected per camera and stored in the keyframe, descriptors are built from them,
 * and each pixel is then converted to an ideal position with its square root information; a
 * descriptor whose pixel cannot be converted is dropped. The conversion is also tested alone
 * against a numerical derivative. Extraction expects an empty keyframe and an empty result record,
 * and appends to them with an error message otherwise, so tests take fresh ones for each run.
 */
#include "New6DOF/FeatureExtractor.h"

#include "SceneFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using namespace New6DOF;
using namespace New6DOF::Testing;

// sqrtInfo^T sqrtInfo is the inverse of the ideal covariance sigma^2 J J^T,
// J the derivative of the ideal position by the pixel.
TEST(FeatureToIdeal, SquareRootInformationInvertsThePropagatedCovariance) {
    PlaneScene s;
    ASSERT_TRUE(s.build(2.0, 0.03, -0.15));
    const auto& cam = s.cameras[0].getIntrinsics();
    New6DOFParams params;
    params.FeatureMeasurement.localizationErrorStd = 0.85f;
    for (const V2& pix : {V2(320, 240), V2(40, 30), V2(600, 420), V2(500, 100)}) {
        PointWithSqrtInfo loc;
        loc.pix = pix;
        ASSERT_TRUE(featureToIdeal(loc, cam, params));
        V2 ideal;
        ASSERT_TRUE(cam.tryPixel2ideal(pix, ideal));
        EXPECT_NEAR(loc.cam(0), ideal(0), 1e-5f);
        // Central differences over half a pixel in all: column k of J is the change of the ideal
        // position between pix + h and pix - h along axis k, divided by 2h = 0.5.
        const double h = 0.25;
        double J[2][2];
        for (int k = 0; k < 2; ++k) {
            V2 a = pix, b = pix;
            a(k) += float(h);
            b(k) -= float(h);
            V2 ia, ib;
            ASSERT_TRUE(cam.tryPixel2ideal(a, ia));
            ASSERT_TRUE(cam.tryPixel2ideal(b, ib));
            J[0][k] = (double(ia(0)) - ib(0)) / (2 * h);
            J[1][k] = (double(ia(1)) - ib(1)) / (2 * h);
        }
        const double s2 = 0.85 * 0.85;
        const double c00 = s2 * (J[0][0] * J[0][0] + J[0][1] * J[0][1]);
        const double c01 = s2 * (J[0][0] * J[1][0] + J[0][1] * J[1][1]);
        const double c11 = s2 * (J[1][0] * J[1][0] + J[1][1] * J[1][1]);
        const double det = c00 * c11 - c01 * c01;
        const double inv[2][2] = {{c11 / det, -c01 / det}, {-c01 / det, c00 / det}};
        const auto& S = loc.sqrtInfo;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                // The product S^T S is compared and not S itself, because a square root is not
                // unique: a rotation multiplied from the left gives another S with the same
                // product.
                const double info = double(S(0, i)) * S(0, j) + double(S(1, i)) * S(1, j);
                // Dividing by inv[0][0] makes the tolerance relative. The raw entries are large:
                // if a pixel spans 1/500 in ideal units, the information is 500^2 / 0.7225, about
                // 346000.
                EXPECT_NEAR(info / inv[0][0], inv[i][j] / inv[0][0], 2e-3) << pix(0) << " " << i << j;
            }
    }
    // Outside the undistortion range: false, the location untouched.
    PointWithSqrtInfo far;
    far.pix = V2(1e6f, 1e6f);
    EXPECT_FALSE(featureToIdeal(far, cam, params));
    // The unset marker must survive a failed conversion, since callers tell by it whether an ideal
    // position exists.
    EXPECT_TRUE(far.cam == VIO::UNINIT_2D_POINT);
}

struct Pipeline : ::testing::Test {
    PlaneScene s;
    New6DOFParams params;
    TarqSession session;
    // Declared before frame, which is initialised from it; members are built in the order of
    // declaration. In the same way params must come before stats.
    TarqImages tarq;
    FullImageData frame{tarq};
    Masks masks;
    TrackerCoreStatistics stats{params, "", "t"};
    TrackerCoreDebugInfo debug;
    // Members rather than locals of SetUp, because the image map is given their addresses and the
    // single-camera test uses left again.
    AR::CV::Image8 left, right;

    void SetUp() override {
        ASSERT_TRUE(s.build(2.0, 0.03, -0.05));
        params.KeypointDetector.kpDetector = 1;
        params.Descriptor.useNewRelocatorDescriptor = false;
        left = s.render(PoseD(), 0, 7000);
        right = s.render(PoseD(), 1, 7000);
        VIO::CamImageMap images;
        images.addImage(&left);
        images.addImage(&right);
        frame.imageData = ImageData::make(s.cameras, params, images);
        // Indexing alone creates the entry, so each camera has a mask in its default state.
        for (uint32_t c = 0; c < s.cameras.size(); ++c) masks[s.cameras[c].getCamId()];
    }
    // Builds a new extractor from the current params, so a test changes params first and then
    // calls this. The keypoints go into kf, while the statistics add up over all runs of a test.
    ExtractedFeat run(const KeyframePtr& kf) {
        auto extractor = FeatureDetectorExtracter::makeFeatureExtracter(params, nullptr, s.cameras, session);
        EXPECT_TRUE(extractor->usable());
        ExtractedFeat feat;
        extractor->extractDescriptors(frame, kf, masks, s.cameras, params, feat, debug, stats);
        return feat;
    }
};

TEST_F(Pipeline, EveryCameraGetsConvertedDescriptors) {
    for (bool ncc : {false, true}) {
        params.NCC.enabled = ncc;
        auto kf = std::make_shared<Keyframe>(7000);
        const ExtractedFeat feat = run(kf);
        ASSERT_EQ(feat.featuresAllFrames.size(), 2u);
        for (uint32_t c = 0; c < 2; ++c) {
            const auto& descs = feat.featuresAllFrames.at(s.cameras[c].getCamId()).descriptors;
            EXPECT_GT(descs.size(), 30u) << ncc;
            // NCC descriptors keep every keypoint; vectors lose those near the border.
            const size_t kps = kf->keypoints.at(s.cameras[c].getCamId()).maskedFilteredPoints.size();
            if (ncc) {
                EXPECT_EQ(descs.size(), kps);
            } else {
                EXPECT_LE(descs.size(), kps);
            }
            for (const DescriptorPtr& d : descs) {
                EXPECT_TRUE(d->getLocation().isInit());
                // A set ideal position shows that the conversion has run on this descriptor, as
                // the descriptor starts from a pixel alone.
                EXPECT_FALSE(d->getLocation().cam == VIO::UNINIT_2D_POINT);
                EXPECT_EQ(d->getFrameId().timestamp, 7000);
                EXPECT_EQ(d->type(), ncc ? 1 : 0);
            }
        }
    }
    // Two runs over two cameras make four measurements of each stage.
    EXPECT_EQ(size_t(stats.timingStats.getTotal("KPDetect").count), 4u);
    EXPECT_EQ(size_t(stats.timingStats.getTotal("FeatExtract").count), 4u);
}

TEST_F(Pipeline, SameResultsWithoutWorkers) {
    const ExtractedFeat a = run(std::make_shared<Keyframe>(7000));
    params.multithreaded = false;
    const ExtractedFeat b = run(std::make_shared<Keyframe>(7000));
    for (uint32_t c = 0; c < 2; ++c) {
        const auto& da = a.featuresAllFrames.at(s.cameras[c].getCamId()).descriptors;
        const auto& db = b.featuresAllFrames.at(s.cameras[c].getCamId()).descriptors;
        ASSERT_EQ(da.size(), db.size());
        // Compared index by index, so the order of the descriptors must not depend on the workers
        // either.
        for (uint32_t i = 0; i < da.size(); ++i) {
            EXPECT_TRUE(da[i]->getLocation().pix == db[i]->getLocation().pix);
            EXPECT_EQ(da[i]->matchVectors(*db[i]), 0.0f);
        }
    }
}

TEST_F(Pipeline, ConversionDropsWhatCannotBeUndistortedAndKeepsTheOrder) {
    ExtractedFeatOneFrame f;
    auto kf = std::make_shared<Keyframe>(1);
    for (const V2& p : {V2(100, 100), V2(1e6f, 5), V2(200, 120), V2(-1e6f, 5), V2(300, 140)}) {
        PointWithSqrtInfo loc;
        loc.pix = p;
        // A patch descriptor can be made from a location alone, which is enough here because the
        // conversion works on locations.
        f.descriptors.push_back(std::make_shared<NCCDescriptor>(loc, kf));
    }
    allFeaturesToIdeal(f, s.cameras[0].getIntrinsics(), params);
    ASSERT_EQ(f.descriptors.size(), 3u);
    EXPECT_EQ(f.descriptors[0]->getLocation().pix(0), 100.0f);
    EXPECT_EQ(f.descriptors[1]->getLocation().pix(0), 200.0f);
    EXPECT_EQ(f.descriptors[2]->getLocation().pix(0), 300.0f);
    // A second conversion reports the set ideal position and converts again.
    LogCapture log(Logger::ERROR);
    allFeaturesToIdeal(f, s.cameras[0].getIntrinsics(), params);
    // One message for each of the three survivors; the two dropped descriptors are no longer in
    // the list.
    EXPECT_EQ(log.count("loc.cam == VIO::UNINIT_2D_POINT"), 3u);
    EXPECT_EQ(f.descriptors.size(), 3u);
}

TEST_F(Pipeline, ReusedRecordsAreReportedAndAppended) {
    auto kf = std::make_shared<Keyframe>(7000);
    auto extractor = FeatureDetectorExtracter::makeFeatureExtracter(params, nullptr, s.cameras, session);
    ExtractedFeat feat;
    extractor->extractDescriptors(frame, kf, masks, s.cameras, params, feat, debug, stats);
    const size_t first = feat.featuresAllFrames.at(s.cameras[0].getCamId()).descriptors.size();
    LogCapture log(Logger::ERROR);
    extractor->extractDescriptors(frame, kf, masks, s.cameras, params, feat, debug, stats);
    EXPECT_TRUE(log.contains("return feat.second.descriptors.empty(); })"));
    EXPECT_TRUE(log.contains("kp.second.maskedFilteredPoints.empty(); })"));
    // The second pass over the same images adds the same number again and leaves the first ones in
    // place.
    EXPECT_EQ(feat.featuresAllFrames.at(s.cameras[0].getCamId()).descriptors.size(), 2 * first);
}

TEST_F(Pipeline, ARigOfOneCameraAndUnusableDetectors) {
    Cameras one = s.cameras.selectCameras(s.cameras[0].getCamId());
    VIO::CamImageMap images;
    images.addImage(&left);
    // The image data is rebuilt for the single camera so that images and rig match; the masks
    // still hold both cameras.
    frame.imageData = ImageData::make(one, params, images);
    auto extractor = FeatureDetectorExtracter::makeFeatureExtracter(params, nullptr, one, session);
    ExtractedFeat feat;
    auto kf = std::make_shared<Keyframe>(7000);
    extractor->extractDescriptors(frame, kf, masks, one, params, feat, debug, stats);
    EXPECT_EQ(feat.featuresAllFrames.size(), 1u);
    EXPECT_GT(feat.featuresAllFrames.at(one[0].getCamId()).descriptors.size(), 30u);

    for (int kind : {2, 4}) {
        params.KeypointDetector.kpDetector = uint8_t(kind);
        // Created anew for each kind, so the count of one message is not mixed with that of the
        // kind before.
        LogCapture log(Logger::ERROR);
        auto none = FeatureDetectorExtracter::makeFeatureExtracter(params, nullptr, s.cameras, session);
        EXPECT_FALSE(none->usable());
        EXPECT_EQ(log.count("KeypointDetector.kpDetector=" + std::to_string(kind) + " builds no keypoint detector"),
                  1u);
        ExtractedFeat empty;
        // An extractor without a detector can still be called: it makes the camera's record, which
        // at() below relies on, and leaves it empty.
        none->extractDescriptors(frame, std::make_shared<Keyframe>(7000), masks, one, params, empty, debug, stats);
        EXPECT_TRUE(empty.featuresAllFrames.at(one[0].getCamId()).descriptors.empty());
    }
}

} // namespace
