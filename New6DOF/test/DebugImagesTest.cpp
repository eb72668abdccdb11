// The frame's debug image sets: none with the defaults, one per switch, a
// colour copy of every camera image, written on release under a name made
// from the frame time, a harmless camera name and the set.
#include "New6DOF/DebugDraw.h"
#include "New6DOF/TrackerCoreDebugInfo.h"

#include "ConfigFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>
#include <string>

namespace New6DOF {
namespace {

// A stereo frame of two flat images. The grey values 40 and 90 differ so that a copy can be traced
// to its camera, and the images live beside the map that is given their addresses, so both last
// equally long.
struct Frame {
    AR::CV::Image8 left{AR::Math::Vec2I(32, 24), 40}, right{AR::Math::Vec2I(32, 24), 90};
    VIO::CamImageMap images;
    Frame(const char* leftName, const char* rightName, int64_t t) {
        left.setCamId(AR::CV::CamImageId(leftName));
        right.setCamId(AR::CV::CamImageId(rightName));
        left.setDataTimestamp(t);
        right.setDataTimestamp(t);
        images.addImage(&left);
        images.addImage(&right);
    }
};

// The tests write to ".", so they need the scratch directory to keep image files out of the real
// working directory.
class DebugImageFiles : public Testing::ScratchDirTest {};

TEST_F(DebugImageFiles, NothingWithTheDefaultsAndOneSetPerSwitch) {
    New6DOFParams params;
    Frame frame("cam0", "cam1", 1500000000);
    const TrackerCoreDebugInfo none(params, frame.images);
    EXPECT_FALSE(none.stereoImages || none.trackingImages || none.fullTracksImages || none.keypointImages);
    params.Logging.debugOutput = ".";
    params.Logging.logTrackingImages = true;
    // This set is released at the end of the test body, before TearDown leaves the scratch
    // directory, so its relative output path still points there.
    const TrackerCoreDebugInfo one(params, frame.images);
    ASSERT_TRUE(one.trackingImages);
    EXPECT_FALSE(one.stereoImages || one.fullTracksImages || one.keypointImages);
    EXPECT_EQ(one.trackingImages->name, "Tracking");
    ASSERT_EQ(one.trackingImages->size(), 2u);
    const auto& colour = one.trackingImages->at(AR::CV::CamImageId("cam1"));
    EXPECT_EQ(colour.width(), 32);
    // The grey value 90 of cam1 appears in the first and last colour channel, which shows that the
    // copy is neutral grey and comes from the right camera.
    EXPECT_EQ(colour.pixels()[0].c[0], 90);
    EXPECT_EQ(colour.pixels()[0].c[2], 90);
}

TEST(DebugImages, FileNamesFromTimeCameraAndSet) {
    New6DOFParams params;
    params.Logging.debugOutput = "out";
    // Times are nanoseconds printed as seconds with three decimals, so 2000000 gives 0.002. A
    // negative time has no printable value and becomes "Time?". In camera names each dot, slash
    // and backslash turns into one underscore, so "../up" gives "___up" and cannot lead out of the
    // directory.
    const struct {
        const char* camera;
        int64_t time;
        const char* expected;
    } table[] = {
        {"cam0", 1500000000, "out/Time=1.500s-cam0-Keypoints.png"},
        {"cam0", -1, "out/Time?-cam0-Keypoints.png"},
        {"../up", 1500000000, "out/Time=1.500s-___up-Keypoints.png"},
        {"a/b\\c", 2000000, "out/Time=0.002s-a_b_c-Keypoints.png"},
    };
    // Without a directory the files go into the working directory.
    New6DOFParams none;
    none.Logging.debugOutput.clear();
    DebugImages plain;
    plain.params = &none;
    plain.timestamp = 1500000000;
    plain.name = "Stereo";
    EXPECT_EQ(plain.fileName(AR::CV::CamImageId("cam0")), "Time=1.500s-cam0-Stereo.png");
    for (const auto& row : table) {
        // The set holds no images, so only the naming is exercised.
        DebugImages set;
        set.params = &params;
        set.timestamp = row.time;
        set.name = "Keypoints";
        EXPECT_EQ(set.fileName(AR::CV::CamImageId(row.camera)), row.expected) << row.camera;
    }
}

TEST_F(DebugImageFiles, ASetIsWrittenWhenItsLastReferenceGoes) {
    New6DOFParams params;
    params.Logging.debugOutput = ".";
    params.Logging.logStereoMatchingImages = true;
    {
        Frame frame("cam0", "cam1", 1500000000);
        // The only holder of the stereo set. It is declared after frame and so destroyed before
        // it, which triggers the writing at the closing brace; the files are looked for only after
        // that.
        const TrackerCoreDebugInfo info(params, frame.images);
    }
    struct stat st;
    EXPECT_EQ(stat("./Time=1.500s-cam0-Stereo.png", &st), 0);
    EXPECT_EQ(stat("./Time=1.500s-cam1-Stereo.png", &st), 0);
}

TEST(DebugDraw, APlusSignOnlyWhereItFitsAndNoneForPositionsNoIntHolds) {
    AR::CV::Image<AR::CV::Pixel24> image;
    ASSERT_TRUE(image.allocPixels(AR::Math::Vec2I(16, 12), AR::Common::MEMORY_ALIGNMENT_16));
    const AR::CV::Pixel24 black{{0, 0, 0}}, red{{255, 0, 0}};
    // Counts marked pixels by their red channel, which is 0 in the background. Rows are addressed
    // through the buffer width because an aligned allocation may pad them beyond the image width.
    const auto count = [&] {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)].c[0] == 255;
        return n;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A full sign has 9 pixels: the centre and two in each of four directions. In a 16 x 12 image
    // the centre (13, 9) just fits, reaching column 15 and row 11, while x = 1, x = 14 and y = 10
    // would each cross a border. The remaining rows are values whose conversion to int is
    // undefined, such as 3e9, above the largest 32-bit int, so they must be refused before
    // converting.
    const struct {
        float u, v;
        int marked;
    } table[] = {{8.5f, 6.5f, 9}, {13.0f, 9.0f, 9}, {1.0f, 6.0f, 0}, {14.0f, 6.0f, 0}, {8.0f, 10.0f, 0},
                 {std::nanf(""), 6.0f, 0}, {inf, 6.0f, 0}, {-inf, 6.0f, 0}, {8.0f, 3e9f, 0}, {-1e30f, 1e30f, 0}};
    for (const auto& row : table) {
        // Cleared for every row, or the marks of an earlier row would be counted again.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] = black;
        drawPlus(image, AR::Math::Vec2F(row.u, row.v), red);
        EXPECT_EQ(count(), row.marked) << row.u << ", " << row.v;
    }
}

} // namespace
} // namespace New6DOF

namespace New6DOF {
namespace {

// A camera of the stereo set that the extracted features lack is reported
// and the others are still marked.
TEST_F(DebugImageFiles, AssignedFeaturesOfAMissingCameraAreReported) {
    New6DOFParams params;
    params.Logging.debugOutput = ".";
    params.Logging.logStereoMatchingImages = true;
    Frame frame("cam0", "cam1", 1500000000);
    TrackerCoreDebugInfo info(params, frame.images);
    ExtractedFeat extracted;
    // Creates an entry for cam1 only, so the lookup for cam0, which the stereo set does contain,
    // must fail.
    extracted.featuresAllFrames[AR::CV::CamImageId("cam1")];
    // Starts after the setup, so the expected message can only come from marking the features.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    markAssignedFeatures(extracted, info);
    EXPECT_TRUE(log.contains("AR_ASSERT el != end() "));
}

} // namespace
} // namespace New6DOF
