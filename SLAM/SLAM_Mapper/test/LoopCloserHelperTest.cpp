// The loop report file and its images, in a temporary working directory.
#include "InScratchDirectory.h"
#include "LogCapture.h"
#include "SourceMapFixtures.h"

#include "SLAM/Mapper/LoopCloserHelper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace SLAM {
namespace Mapper {
namespace {

using Report = Relocator::ILoopDetector::Report;

// Checks the loop report as a text file, the keyframe images written along with it, and the
// accuracy figures sent to the log. The file tests run inside a scratch directory that the fixture
// holds for the length of a test, so their relative paths land there. Most of them start from
// sampleReport, whose known values are written and read back, or must survive a read that fails.
// The accuracy test stands apart and builds its own small map with chosen reprojection errors.
struct InTempDir : ::testing::Test {
    Testing::InScratchDirectory scratch;
    // Returns the whole file as text, or an empty string if it cannot be opened.
    static std::string read(const char* path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// The scale and pixel values are exact in binary, so they can be compared with == after the trip
// through text; the rotation entries are not, and get a tolerance. Ids count up from 7.
Report sampleReport(int ids) {
    Report r;
    r.resetForTest();
    r.status = 6;
    for (int i = 0; i < ids; ++i) r.referenceKeyframeIds.push_back((unsigned short)(7 + i));
    r.loopTransform = Testing::poseAt(0.5f, -0.25f, 1.125f, AR::Math::Vec3F(0.1f, 0.f, 0.2f));
    r.scale = 1.5f;
    Relocator::ILoopDetector::CorresMeta m;
    m.pixelX = 12.5f, m.pixelY = 30.25f, m.keyframeId = 4;
    r.inliers.push_back(Relocator::ILoopDetector::ReportCorrespondence(11, 23, m));
    // 70000 does not fit in 16 bits: an index narrowed on the way would come back as 4464.
    r.inliers.push_back(Relocator::ILoopDetector::ReportCorrespondence(70000, 5, m));
    return r;
}

TEST_F(InTempDir, ReportRoundTripWithNoneOneOrTwoIds) {
    // The number of id lines varies and the file starts with the status, so the reader has to tell
    // where the ids end and the transform begins.
    for (int ids = 0; ids <= 2; ++ids) {
        const Report written = sampleReport(ids);
        ASSERT_TRUE(LoopCloserHelper::writeReport(AR::Common::Path("report.txt"), written, nullptr));
        Report read;
        read.resetForTest();
        ASSERT_TRUE(LoopCloserHelper::readReport(AR::Common::Path("report.txt"), read)) << ids;
        EXPECT_EQ(read.status, 6);
        ASSERT_EQ(read.referenceKeyframeIds.size(), size_t(ids));
        for (int i = 0; i < ids; ++i) EXPECT_EQ(read.referenceKeyframeIds[size_t(i)], 7 + i);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(read.loopTransform.translation()[a], written.loopTransform.translation()[a], 1e-6f);
            for (int b = 0; b < 3; ++b)
                EXPECT_NEAR(read.loopTransform.rotation().matrix()(a, b), written.loopTransform.rotation().matrix()(a, b),
                            1e-6f);
        }
        EXPECT_EQ(read.scale, 1.5f);
        ASSERT_EQ(read.inliers.size(), 2u);
        EXPECT_EQ(read.inliers[1].obj(), 70000u);
        EXPECT_EQ(read.inliers[1].img(), 5u);
        EXPECT_EQ(read.inliers[0].meta().pixelY, 30.25f);
        EXPECT_EQ(read.inliers[0].meta().keyframeId, 4);
    }
    // The format of the file itself.
    Report none = sampleReport(1);
    // With no inliers the file ends right after the count, so its tail can be compared literally:
    // a 0 on its own line, then an empty line.
    none.inliers.clear();
    ASSERT_TRUE(LoopCloserHelper::writeReport(AR::Common::Path("report.txt"), none, nullptr));
    const std::string text = read("report.txt");
    EXPECT_EQ(text.substr(0, 4), "6\n7\n");
    EXPECT_EQ(text.substr(text.size() - 4), "\n0\n\n");
}

TEST_F(InTempDir, MalformedOrMissingFilesLeaveTheReport) {
    // Apart from the empty file, each text breaks one thing in the layout: status, at most two id
    // lines, twelve transform numbers as three rows of four, scale, inlier count, empty line,
    // records.
    const char* files[] = {"",
                           "6\n1\n2\n3\n1 0 0 0 0 1 0 0 0 0 1 0\n1\n0\n\n", // three id lines
                           "6\n1 0 0 0 0 1 0 0 0 0 1 0\n1\n2\n\n1 2 3 4 5\n",  // n promises more records
                           "6\n1 0 0 0 0 1 0 0 0 0 1\n1\n0\n\n",               // eleven numbers
                           "6\nseven\n1 0 0 0 0 1 0 0 0 0 1 0\n1\n0\n\n"};
    for (const char* content : files) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream("bad.txt") << content;
        // Starts filled, with scale 1.5 and two inliers. Some of the bad files carry a readable
        // scale of 1, so a reader that stored values as it went would be caught here.
        Report r = sampleReport(1);
        EXPECT_FALSE(LoopCloserHelper::readReport(AR::Common::Path("bad.txt"), r)) << content;
        EXPECT_EQ(r.inliers.size(), 2u);
        EXPECT_EQ(r.scale, 1.5f);
    }
    Report r = sampleReport(0);
    EXPECT_FALSE(LoopCloserHelper::readReport(AR::Common::Path("missing.txt"), r));
    EXPECT_FALSE(LoopCloserHelper::writeReport(AR::Common::Path("no/such/dir/report.txt"), r, nullptr));
    // Opened but never written: there is no report file to read back.
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        // The open was only a probe that the device exists. On Linux /dev/full opens normally and
        // fails writes with "no space left", so the error shows up only when data is written out.
        std::fclose(full);
        EXPECT_FALSE(LoopCloserHelper::writeReport(AR::Common::Path("/dev/full"), sampleReport(1), nullptr));
    }
}

TEST_F(InTempDir, KeyframeImagesNeedTheTmpFolder) {
    Config_Vesk config;
    Testing::MapPtr map{SourceMap::create(config, nullptr)};
    CameraVectorPtr rig = Testing::stereoRig(400.f);
    map->initCameras(rig);
    AR::CV::Image8 grey(AR::Math::Vec2I(64, 48), 128);
    Testing::KeyframeRecipe s;
    s.uid = 3;
    s.camera = Testing::keyframeCamera(rig, 0);
    auto k = Testing::addKeyframe(*map, s);
    k->cameraImage = AR::CV::ImageStackT::createWithOwnership(grey, 1);
    ASSERT_TRUE(LoopCloserHelper::writeReport(AR::Common::Path("report.txt"), sampleReport(1), map.get()));
    struct stat st;
    EXPECT_NE(stat("tmp/kf_003_0000pts.bmp", &st), 0) << "no tmp folder: no image, still true";
    // Created inside the scratch directory. The same call that left no image before must now write
    // one, so the folder is the only difference.
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    ASSERT_TRUE(LoopCloserHelper::writeReport(AR::Common::Path("report.txt"), sampleReport(1), map.get()));
    ASSERT_EQ(stat("tmp/kf_003_0000pts.bmp", &st), 0);
    // A 24-bit BMP: 54 header bytes, then 48 rows of 64 * 3 = 192 bytes. 192 is a multiple of
    // four, so the rows need no padding, and the total is 9270.
    EXPECT_EQ(st.st_size, 54 + 64 * 3 * 48);
}

// Observations displaced by known pixel offsets: the mean and the unbiased
// deviation of their lengths, over the map and per keyframe; outliers left out.
TEST(CheckMapAccuracy, MeanAndDeviationOverTheMapAndPerKeyframe) {
    using namespace SLAM::Testing;
    Config_Vesk config;
    MapPtr map(SourceMap::create(config, nullptr));
    CameraVectorPtr rig = stereoRig(400.f);
    map->initCameras(rig);
    SourceKeyframe::Ptr k[2];
    for (unsigned short i = 0; i < 2; ++i) {
        KeyframeRecipe s;
        s.uid = i;
        s.cameraToWorld = poseAt(0.2f * i, 0.f, 0.f);
        s.camera = keyframeCamera(rig, 0);
        k[i] = addKeyframe(*map, s);
    }
    // Keyframe 0 sees errors 3 and 5, keyframe 1 errors 5 and 5; the outlier's 40 counts nowhere.
    const AR::Math::Vec2F offsets[2][2] = {{{3.f, 0.f}, {3.f, 4.f}}, {{0.f, 5.f}, {4.f, 3.f}}};
    // Point j is seen by both keyframes, with offsets[i][j] as the error in keyframe i, which
    // gives four samples over the map and two per keyframe.
    for (int j = 0; j < 2; ++j) {
        auto p = addPoint(*map, AR::Math::Vec3F(0.1f * j, 0.05f, 4.f));
        for (int i = 0; i < 2; ++i) observe(*k[i], *p, 400.f, offsets[i][j]);
    }
    auto outlier = addPoint(*map, AR::Math::Vec3F(0.f, -0.2f, 4.f));
    observe(*k[0], *outlier, 400.f, AR::Math::Vec2F(40.f, 0.f));
    // Marked only after it was observed, so keyframe 0 still has the observation. Were it counted,
    // the map's mean would be 58 / 5 = 11.6 instead of 4.5.
    map->makeMapPointOutlier(outlier->getId());

    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    // The deviation divides by n - 1. For the map the squared differences are 2.25 + 3 * 0.25 = 3,
    // over 3 gives 1.00; dividing by 4 would print 0.87. For keyframe 0 they sum to 2, over 1
    // gives 1.41.
    LoopCloserHelper::checkMapAccuracy(map.get(), "STAGE");
    // Map: 3, 5, 5, 5: mean 4.5, sample deviation 1.
    EXPECT_TRUE(log.contains("STAGE - reproj error avg: 4.50 pix, std-dev: 1.00 pix (4 samples in")) << log.lines().size();
    // Keyframe 0: 3 and 5, deviation sqrt(2); keyframe 1: 5 and 5.
    EXPECT_TRUE(log.contains("STAGE for KF " + std::to_string(k[0]->getId().getSlot().get()) +
                             " - reproj error avg: 4.00 pix, std-dev: 1.41 pix (2 samples)"));
    // The log names a keyframe by the slot of its id, so the expected text takes the slot from the
    // map's keyframe and does not assume it equals the uid.
    EXPECT_TRUE(log.contains("STAGE for KF " + std::to_string(k[1]->getId().getSlot().get()) +
                             " - reproj error avg: 5.00 pix, std-dev: 0.00 pix (2 samples)"));

    // At DEBUG nothing is logged.
    AR::Common::Testing::LogCapture quiet(AR::Common::Logger::DEBUG);
    LoopCloserHelper::checkMapAccuracy(map.get(), "QUIET");
    EXPECT_FALSE(quiet.contains("QUIET"));
}

} // namespace
} // namespace Mapper
} // namespace SLAM
