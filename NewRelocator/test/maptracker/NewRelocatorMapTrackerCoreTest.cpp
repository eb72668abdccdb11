// The benchmark back-end on the rendered data set: which map and vocabulary it
// takes, what it refuses, which frames it relocalises and how well.
#include "NewRelocator/Benchmark/NewRelocatorMapTrackerCore.h"

#include "EstimatorScene.h"
#include "KpiRows.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "RelocData/Dataset.h"

#include "AR/SceneGen/Rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using namespace NewRelocator;
using NewRelocator::Testing::ScopedWorkingDirectory;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

// Folder of the stored test inputs, set by the build: the maps, the vocabularies and the
// precomputed extractor files.
const std::string kVectors = NEWRELOCATOR_TEST_VECTORS;

// The device of the data set's recording.
struct Device {
    // The constructor fills node from XML first, because loadCalibration reads the calibration out
    // of it.
    AR::Common::ConfigNode node;
    VIO::CalibrationResult calibration;
    std::vector<AR::CV::CamImageId> camIds{AR::CV::CamImageId("cam0"), AR::CV::CamImageId("cam1")};

    Device() {
        // The rig starts from an empty calibration, and makeRig then fills it from the data set's
        // description.
        AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
        const RelocData::Dataset d = RelocData::defaultDataset();
        EXPECT_TRUE(AR::SceneGen::makeRig(d.sequence.rig, rig));
        // The calibration takes the route of a real device file, written as XML and parsed again,
        // instead of being set field by field.
        const std::string xml = AR::SceneGen::deviceXml(rig, d.sequence.rig.bodyToCam0);
        EXPECT_TRUE(node.setFromXMLString(xml.c_str()));
        EXPECT_TRUE(calibration.loadCalibration(node));
    }
    // A view that owns nothing: it points into camIds, so the Device has to outlive whatever uses
    // it. The static object in device() does.
    TrackerInterface::CamIdView ids() const { return {camIds.data(), uint32_t(camIds.size())}; }
};

const Device& device() {
    // Built on first use and shared as a constant, so every tracker in these tests gets the same
    // calibration.
    static const Device d;
    return d;
}

// The frames the tests feed, rendered once.
const std::vector<RelocData::Frame>& frames() {
    static const std::vector<RelocData::Frame> f = [] {
        std::vector<RelocData::Frame> out;
        // Keeps frames 0 to 61, which is 62 frames. That is just enough for the longest run below,
        // whose last relocalised frame is 60.
        EXPECT_TRUE(RelocData::renderFrames(RelocData::defaultDataset(), [](int k) { return k <= 61; }, out));
        return out;
    }();
    return f;
}

// Supplies the single root element, so a body may hold several elements side by side, as the Test
// entries below do.
std::string config(const std::string& body) { return "<Config>" + body + "</Config>"; }

// The descriptor name also picks the map file: "QSD4" loads relocset_QSD4.bin. The extra text goes
// inside the MapTracker tag, so it has to be written as attributes. The vocabulary must suit the
// descriptor, and the default is the one for QSD4.
std::string tracker(const std::string& descriptor, const std::string& extra = "",
                    const std::string& vocabulary = "hk_trained_qsd4.bin") {
    return config("<NewRelocator><MapTracker enabled=\"true\" descriptor=\"" + descriptor + "\" loadMap=\"" +
                  kVectors + "/relocset_" + descriptor + ".bin\" " + extra + "/><HKMeans initFile=\"" + kVectors +
                  "/" + vocabulary + "\"/><QZWDetNetHardNetExtractor rootFolder=\"" + kVectors +
                  "/QZWDetNetHardNet\"/></NewRelocator>");
}

// Returns null when the back-end refuses the configuration, which some tests expect, so callers
// check the result before use.
std::unique_ptr<TrackerInterface::HeadTrackerInterface> create(const std::string& xml) {
    AR::Common::ConfigNode root;
    EXPECT_TRUE(root.setFromXMLString(xml.c_str())) << xml;
    return NewRelocatorMapTrackerCore::createMethod(root, device().calibration, device().ids());
}

// Feeds frames 0 .. n - 1 of the recording.
void feed(TrackerInterface::HeadTrackerInterface& t, size_t n) {
    // Each call starts again at frame 0, and a larger n than there are frames is cut without a
    // failure.
    for (size_t i = 0; i < n && i < frames().size(); ++i) {
        // The second camera's image only completes the pair: the back-end uses the first.
        AR::CV::Image8 image = frames()[i].image, second = frames()[i].image;
        // Both copies carry the same time stamp, which makes them one pair. They are declared
        // before the image map that receives their addresses, and so outlive it.
        image.setCamId(AR::CV::CamImageId("cam0"));
        image.setDataTimestamp(frames()[i].stamp);
        second.setCamId(AR::CV::CamImageId("cam1"));
        second.setDataTimestamp(frames()[i].stamp);
        VIO::CamImageMap images;
        images.addImage(&image);
        images.addImage(&second);
        VIO::TrackingStatus status;
        // A valid flag and the unlikely translation (7, 8, 9) act as markers: a back-end that
        // wrote its own result here would change them.
        status.quality.pose_valid = true;
        status.pose = AR::Math::SE3<float>(AR::Math::SO3<float>(), AR::Math::Vector<float, 3>(7, 8, 9));
        EXPECT_TRUE(t.cameraUpdate(images, status));
        // Never written.
        EXPECT_TRUE(status.quality.pose_valid);
        EXPECT_EQ(status.pose.translation()[0], 7.0f);
    }
}

// The poses of the estimator's rows against the truth of frames 0, 30, 60, ...
// Clean runs stay within 1.5 cm and 0.006 rad; the bounds leave a margin.
void expectNearTruth(const std::vector<Testing::KpiRow>& rows, size_t expected, float metres, float radians) {
    // Stops this helper when the row count is off, so the indexing of frames below stays in range.
    ASSERT_EQ(rows.size(), expected);
    for (size_t r = 0; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].at("ransac_success"), "1") << r;
        AR::Math::SE3<float> pose;
        ASSERT_TRUE(Testing::poseOfText(rows[r].at("pose0"), pose)) << r;
        // Row r stands for frame 30 * r, so rows 0, 1 and 2 are checked against frames 0, 30 and
        // 60. Callers therefore need a subsampling of 30 and a feed that starts at frame 0.
        const auto& truth = frames()[30 * r].cameraFromWorld;
        // The true pose is converted to float element by element, row by row, to match the pose
        // read from the file.
        const Testing::Pose t(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(
                                  float(truth.rotation().matrix()(0, 0)), float(truth.rotation().matrix()(0, 1)),
                                  float(truth.rotation().matrix()(0, 2)), float(truth.rotation().matrix()(1, 0)),
                                  float(truth.rotation().matrix()(1, 1)), float(truth.rotation().matrix()(1, 2)),
                                  float(truth.rotation().matrix()(2, 0)), float(truth.rotation().matrix()(2, 1)),
                                  float(truth.rotation().matrix()(2, 2)))),
                              Testing::Vec3(float(truth.translation()[0]), float(truth.translation()[1]),
                                            float(truth.translation()[2])));
        float angle, distance;
        Testing::poseError(pose, t, angle, distance);
        EXPECT_LT(distance, metres) << "frame " << 30 * r;
        EXPECT_LT(angle, radians) << "frame " << 30 * r;
    }
}

TEST(NewRelocatorMapTrackerCore, MapFileNames) {
    struct Case {
        const char* body;
        const char* file;
    };
    // A loadMap value wins over everything else. Otherwise the name is mapPath, the last part of
    // the data path, an underscore, the descriptor and ".bin". The parts are joined as they stand,
    // so "maps" without its slash gives "mapsrun7_QSD4UR.bin".
    const std::vector<Case> cases = {
        {"<NewRelocator><MapTracker loadMap=\"/x/y.bin\" mapPath=\"m/\" descriptor=\"QSD4\"/></NewRelocator>",
         "/x/y.bin"},
        {"<NewRelocator><MapTracker mapPath=\"maps/\" descriptor=\"QSD4UR\"/></NewRelocator><Test data=\"/sets/run7\"/>",
         "maps/run7_QSD4UR.bin"},
        {"<NewRelocator><MapTracker mapPath=\"maps\" descriptor=\"QSD4UR\"/></NewRelocator><Test data=\"/sets/run7\"/>",
         "mapsrun7_QSD4UR.bin"},
        {"<NewRelocator><MapTracker descriptor=\"QSD4\"/></NewRelocator>", "_QSD4.bin"}, // absent keys are empty
        {"<NewRelocator><MapTracker/></NewRelocator><Test data=\"set\"/>", "set_.bin"},
    };
    for (const Case& c : cases) {
        AR::Common::ConfigNode root;
        ASSERT_TRUE(root.setFromXMLString(config(c.body).c_str()));
        EXPECT_EQ(NewRelocatorMapTrackerCore::mapFileName(root), c.file) << c.body;
    }
}

TEST(NewRelocatorMapTrackerCore, RefusesWhatItCannotRun) {
    TempDir dir;
    // Output files go by relative names, so working in the temporary folder keeps them out of the
    // source tree and lets the test look for them.
    ScopedWorkingDirectory cwd(dir.path());
    // A damaged copy of the map.
    {
        std::ifstream in(kVectors + "/relocset_QSD4.bin", std::ios::binary);
        // Stream buffer iterators copy every byte, including those that formatted reading would
        // skip as white space.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream out(dir.file("cut_QSD4.bin"), std::ios::binary);
        // Half the file keeps a valid beginning, so the damage shows up while reading and not when
        // opening. The block closes the stream, which puts the bytes on disk before the map is
        // loaded.
        out.write(bytes.data(), std::streamsize(bytes.size() / 2));
    }
    // Each case gives a configuration and a part of the error line it must cause, so a refusal for
    // another reason does not pass.
    struct Case {
        const char* what;
        std::string xml;
        const char* line;
    };
    const std::string cut = dir.file("cut_QSD4.bin");
    // "many" cannot be read as a number, while 0 can but gives no usable frame interval, hence two
    // different messages. A vocabulary that is missing and one of another kind end in the same
    // report, type 0 where QSD4 needs 2. The last three cases name a map that exists, so a missing
    // file cannot explain their refusal.
    const std::vector<Case> cases = {
        {"no descriptor", config("<NewRelocator><MapTracker enabled=\"true\"/></NewRelocator>"),
         "descriptor type not provided"},
        {"unknown descriptor", tracker("ORB"), "descriptor type not provided"},
        {"missing map", config("<NewRelocator><MapTracker descriptor=\"QSD4\" loadMap=\"" + dir.file("none.bin") +
                               "\"/></NewRelocator>"),
         "NewRelocatorMapTrackerCore::init - loading map failed - file not existing? : "},
        {"damaged map", config("<NewRelocator><MapTracker descriptor=\"QSD4\" loadMap=\"" + cut + "\"/></NewRelocator>"),
         "loading map failed - damaged map file"},
        {"map of another kind",
         config("<NewRelocator><MapTracker descriptor=\"QSD4\" loadMap=\"" + kVectors +
                "/relocset_HCDPATCH.bin\"/><HKMeans initFile=\"" + kVectors + "/hk_trained_qsd4.bin\"/></NewRelocator>"),
         "descriptors of another type than 2"},
        {"bad configuration", tracker("QSD4", "subsampleFrames=\"many\""),
         "NewRelocatorMapTrackerCore::init - Load config failed"},
        {"subsample 0", tracker("QSD4", "subsampleFrames=\"0\""), "MapTracker.subsampleFrames 0"},
        {"missing vocabulary", tracker("QSD4", "", "none.bin"), "holds descriptors of type 0, not 2"},
        {"vocabulary of another kind", tracker("QSD4", "", "hk_trained_patch.bin"), "holds descriptors of type 0, not 2"},
        {"no OpenCV", config("<NewRelocator><MapTracker descriptor=\"SIFT\" loadMap=\"" + kVectors +
                             "/relocset_QSD4.bin\"/></NewRelocator>"),
         "OpenCV is required for the extractor SIFT"},
        {"no Ilmo", config("<NewRelocator><MapTracker descriptor=\"BQMDOHFREAK\" loadMap=\"" + kVectors +
                           "/relocset_QSD4.bin\"/></NewRelocator>"),
         "Ilmo4 is required for the extractor BQMDOHFREAK"},
        {"no vlfeat", config("<NewRelocator><MapTracker descriptor=\"VLSIFT\" loadMap=\"" + kVectors +
                             "/relocset_QSD4.bin\"/></NewRelocator>"),
         "vlfeat is required for the extractor VLSIFT"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so a line logged by an earlier one cannot satisfy this
        // check.
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(create(c.xml), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
    }
    // A successful run fills this file, as a later test checks; here no refused configuration got
    // that far.
    EXPECT_TRUE(AR::Common::Testing::readFile(dir.file("hk_with_map.bin")).empty());
}

TEST(NewRelocatorMapTrackerCore, InitAgainStartsFromScratch) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    struct Case {
        const char* what;
        std::string xml;
        bool initialised;
    };
    // The list is built before the loop because a local variable there hides the tracker()
    // function.
    const std::vector<Case> cases = {
        {"missing map", config("<NewRelocator><MapTracker descriptor=\"QSD4\" loadMap=\"" + dir.file("none.bin") +
                               "\"/></NewRelocator>"),
         false},
        {"subsample 0", tracker("QSD4", "subsampleFrames=\"0\""), false},
        {"good", tracker("QSD4", "subsampleFrames=\"30\""), true},
    };
    for (const Case& c : cases) {
        // Every case begins with a working tracker, so a failing second init has to undo a good
        // state and not just fail to reach one.
        auto t = create(tracker("QSD4", "subsampleFrames=\"30\""));
        ASSERT_NE(t, nullptr) << c.what;
        auto& tracker = static_cast<NewRelocatorMapTrackerCore&>(*t);
        // Two frames move the frame counter on, which gives the zero expected after init a
        // meaning.
        feed(*t, 2);
        AR::Common::ConfigNode root;
        ASSERT_TRUE(root.setFromXMLString(c.xml.c_str())) << c.what;
        EXPECT_EQ(t->init(root, device().calibration, device().ids(), nullptr), c.initialised) << c.what;
        ASSERT_EQ(tracker.isInitialised(), c.initialised) << c.what;
        // The first frame after init is relocalised; without a working init none is.
        EXPECT_EQ(tracker.getFrameCounter(), 0u) << c.what;
        // Capturing starts after init, so the lines checked below come from the one frame fed
        // next.
        LogCapture log(AR::Common::Logger::DEBUG);
        feed(*t, 1);
        // feed also expects cameraUpdate to return true here: a tracker without a working init
        // reports the frame and carries on.
        EXPECT_EQ(log.contains("NewRelocatorMapTrackerCore::cameraUpdate - not initialized"), !c.initialised) << c.what;
        // Both values are accepted, since the test asks whether this step was reached and not how
        // it ended.
        EXPECT_EQ(log.contains("relocate 1") || log.contains("relocate 0"), c.initialised) << c.what;
    }
}

TEST(NewRelocatorMapTrackerCore, RelocalisesEveryNthFrameNearTheTruth) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    LogCapture log(AR::Common::Logger::WARNING);
    {
        // No subsampleFrames is given, so the check of 30 below tests the default, on which the
        // three expected rows depend.
        auto t = create(tracker("QSD4"));
        ASSERT_NE(t, nullptr);
        const auto& core = *static_cast<NewRelocatorMapTrackerCore&>(*t).getCore();
        EXPECT_EQ(core.getParameters().mapTracker.subsampleFrames, 30u);
        // The IMU is not looked at.
        VIO::HRpose pose;
        pose.Tsb = AR::Math::Vector<float, 3>(1, 2, 3);
        EXPECT_TRUE(t->imuUpdate({}, {}, pose));
        EXPECT_EQ(pose.Tsb[0], 1.0f);
        feed(*t, 62); // frames 0, 30 and 60
    }
    // The tracker was destroyed at the end of the block above, so its files are read after it has
    // finished with them.
    EXPECT_FALSE(AR::Common::Testing::readFile(dir.file("hk_with_map.bin")).empty());
    expectNearTruth(Testing::readKpiRows(dir.file("relposeest_Frames.csv")), 3, 0.05f, 0.02f);
}

TEST(NewRelocatorMapTrackerCore, EveryExtractorKindRelocalises) {
    struct Case {
        const char* descriptor;
        const char* vocabulary;
    };
    // QSD4UR and PFHQSD4 use the QSD4 vocabulary, while the other two kinds each need one of their
    // own.
    for (const Case& c : std::vector<Case>{{"QSD4UR", "hk_trained_qsd4.bin"},
                                           {"PFHQSD4", "hk_trained_qsd4.bin"},
                                           {"HCDPATCH", "hk_trained_patch.bin"},
                                           {"DLNET", "hk_trained_dlnet.bin"}}) {
        // A new folder for each kind keeps the rows of one run from being counted in the next.
        TempDir dir;
        ScopedWorkingDirectory cwd(dir.path());
        LogCapture log(AR::Common::Logger::WARNING);
        {
            auto t = create(tracker(c.descriptor, "subsampleFrames=\"30\"", c.vocabulary));
            ASSERT_NE(t, nullptr) << c.descriptor;
            // Frames 0 to 30 include two multiples of 30, which gives the two rows expected below.
            feed(*t, 31);
        }
        expectNearTruth(Testing::readKpiRows(dir.file("relposeest_Frames.csv")), 2, 0.05f, 0.02f);
    }
}

TEST(NewRelocatorMapTrackerCore, FeatureCloudCoreKeepsThePoses) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    LogCapture log(AR::Common::Logger::WARNING);
    {
        // With keyframes off, another core is used, and it writes its own vocabulary file,
        // hk_with_map_cloud.bin. An interval of 1 relocalises the single frame fed.
        auto t = create(tracker("QSD4", "useKeyframe=\"false\" subsampleFrames=\"1\""));
        ASSERT_NE(t, nullptr);
        feed(*t, 1);
        const auto& core = *static_cast<NewRelocatorMapTrackerCore&>(*t).getCore();
        // The core belongs to the tracker, so the poses are fetched before the block ends and
        // destroys both.
        const auto poses = core.getRelocatedPoses();
        ASSERT_EQ(poses.size(), 1u);
    }
    EXPECT_FALSE(AR::Common::Testing::readFile(dir.file("hk_with_map_cloud.bin")).empty());
    const auto rows = Testing::readKpiRows(dir.file("relposeest_Frames.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("relocated_targets"), "1");
}

TEST(NewRelocatorMapTrackerCore, MissingPrecomputedFilesDropTheFrame) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    // The folders exist but are empty, so it is opening a frame's file that fails and not finding
    // the folder.
    std::filesystem::create_directories(dir.file("pre/kps"));
    std::filesystem::create_directories(dir.file("pre/desc"));
    // Written out in full because tracker() always points the extractor at the stored files.
    const std::string xml = config("<NewRelocator><MapTracker descriptor=\"DLNET\" loadMap=\"" + kVectors +
                                   "/relocset_DLNET.bin\"/><HKMeans initFile=\"" + kVectors +
                                   "/hk_trained_dlnet.bin\"/><QZWDetNetHardNetExtractor rootFolder=\"" +
                                   dir.file("pre") + "\"/></NewRelocator>");
    LogCapture log(AR::Common::Logger::ERROR);
    auto t = create(xml);
    ASSERT_NE(t, nullptr);
    // Creation succeeded without the files, as they are first needed for a frame. The frame is
    // then dropped with an error line, while cameraUpdate still returns true.
    feed(*t, 1);
    EXPECT_TRUE(log.contains("NewRelocatorMapTrackerCore::cameraUpdate - frame left out: Could not open file: " +
                             dir.file("pre") + "/kps/"));
}

} // namespace
