// The default back-end with its SLAM mapper and relocaliser going round one
// room (the generator's loop lap, a closed lap every 8 s): once the keyframe
// remover holds the keyframes at their budget, a point that loses its last
// keyframe leaves the map with what the mapper kept for it, so the map's
// points and the memory the library holds level off. The mapper and the
// relocaliser run in step with the frames, so the counts follow the frames,
// not the machine's load. A long run: the plain build runs it.
#include "EndToEnd.h"
#include "Sanitizers.h"

#include "TempDir.h"
#include "dsp_sdk_test.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A keyframe budget of 60 (200 by default) is reached within 10 s of the
// lap; from 20 s on the map is in its steady state, and the samples from
// there on are compared with the one at 20 s.
constexpr double kLapSeconds = 61.0;
constexpr int kMaxKeyframes = 60;
constexpr double kSampleSeconds = 10.0;
constexpr size_t kSteadyFrom = 1; // the sample at 20 s

struct Sample {
    double seconds = 0.0;
    size_t keyframes = 0, points = 0;
    size_t largeBlocks = 0; // bytes in the blocks with mappings of their own
    size_t heapInUse = 0;   // those and the C library's blocks in use
};

// The map's figures of each sample: the last mapper record at or before its time.
void readMapCounts(const std::string& mapperLog, int64_t startNs, std::vector<Sample>& samples) {
    std::ifstream in(mapperLog);
    int keyframes = -1, points = -1;
    size_t next = 0;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
        if (!r.is_object())
            continue;
        const auto names = r.find("CountingKPIsVIOMappingnames");
        if (names != r.end() && names->is_array()) {
            for (size_t i = 0; i < names->size(); ++i) {
                if ((*names)[i] == "keyframes in Source Map")
                    keyframes = int(i);
                if ((*names)[i] == "Map Points in Source Map")
                    points = int(i);
            }
            continue;
        }
        const auto counts = r.find("CountingKPIsVIOMapping");
        const auto t = r.find("t");
        if (keyframes < 0 || points < 0 || counts == r.end() || !counts->is_array() || t == r.end() ||
            !t->is_number_integer() || size_t(std::max(keyframes, points)) >= counts->size())
            continue;
        const double seconds = double(t->get<int64_t>() - startNs) * 1e-9;
        while (next < samples.size() && samples[next].seconds < seconds)
            ++next;
        for (size_t i = next; i < samples.size(); ++i) {
            samples[i].keyframes = (*counts)[size_t(keyframes)].get<size_t>();
            samples[i].points = (*counts)[size_t(points)].get<size_t>();
        }
    }
}

// The observation finder and the densifier are off: in step they give the
// kept keyframes observations of the points of every new keyframe (points
// that stay, being seen), and that growth of the live map would hide the one
// measured here. Clean, from 20 s to 60 s: points 493 -> 478 (at most 493),
// heap in use +2.3 MB, large blocks +0.8 MB; with points that lose their last
// keyframe kept, points 1,213 -> 3,785 and heap in use +8.2 MB.
TEST(MapMemoryEndToEnd, GoingRoundOneRoomThePointsAndTheMemoryHeldLevelOff) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "a minute's lap with the mapper in step: the plain build runs it";
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(kLapSeconds);
    c.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    AR::Common::Testing::TempDir dir;
    const std::string xml =
        "<Config><Vesk><SLAM><Mapper synchronousMode=\"true\"><AsynchronousMapperTaskManager>"
        "<OutlierDetector maxTimeBasedRun=\"false\"/><MapPointObservationFinder enabled=\"false\"/>"
        "<MapPointsDensifier enabled=\"false\"/></AsynchronousMapperTaskManager><SynchronousTasks>"
        "<BundleAdjusterSyncTask timeOut=\"0\" multithreading=\"false\"/><KeyframeRemoverSyncTask maxKeyframes=\"" +
        std::to_string(kMaxKeyframes) +
        "\"/></SynchronousTasks></Mapper></SLAM></Vesk><SFConfig><SliceMapping enabled=\"true\"/>"
        "<Relocator enabled=\"true\" asynchronousMode=\"false\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>"
        "<Logging logToJSON=\"true\" JSONfilename=\"" +
        dir.file("lap.json") + "\" level=\"1\"/></SFConfig></Config>";
    AR::Common::ConfigNode config;
    ASSERT_TRUE(config.setFromXMLString(xml.c_str())) << xml;
    AR::Common::Logger& logger = AR::Common::Logger::getInstance();
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    VIO::EndToEnd::VectorUnits units;
    VIO::EndToEnd::Run run;
    std::vector<Sample> samples;
    {
        auto tracker = TrackerInterface::HeadTrackerFactory::create(config, device.calibration, device.camIdView(),
                                                                    nullptr);
        ASSERT_NE(tracker, nullptr);
        VIO::EndToEnd::Feeder feeder(*tracker, device, run);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            const double seconds = double(f.tNs - c.startNs) * 1e-9;
            if (seconds < kSampleSeconds * double(samples.size() + 1))
                return;
            Sample s;
            s.seconds = seconds;
            s.largeBlocks = dsp_sdk_test::ownMappedBytes();
            s.heapInUse = s.largeBlocks + mallinfo2().uordblks;
            samples.push_back(s);
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, true);
    dsp_sdk_test::setMinLevel(0);
    readMapCounts(dir.file("lapMapper.json"), c.startNs, samples);
    const VIO::EndToEnd::Figures figures = VIO::EndToEnd::evaluate(run, 0);
    std::printf("lap of %.0f s, keyframe budget %d: %zu of %zu frames with a pose\n", kLapSeconds, kMaxKeyframes,
                figures.validFrames, run.frames.size());
    for (const Sample& s : samples)
        std::printf("  %5.1f s: %3zu keyframes, %6zu points, large blocks %6.1f MB, heap in use %6.1f MB\n", s.seconds,
                    s.keyframes, s.points, double(s.largeBlocks) / 1048576.0, double(s.heapInUse) / 1048576.0);
    EXPECT_EQ(figures.validFrames + 1, run.frames.size()) << "every frame after the first has a pose";
    ASSERT_EQ(samples.size(), 6u);
    const Sample& steady = samples[kSteadyFrom];
    ASSERT_GE(steady.keyframes, size_t(kMaxKeyframes)) << "the budget is not reached by 20 s";
    ASSERT_GT(steady.points, 0u) << "no mapper record";
    // A sanitizer's allocator serves every block and keeps its own figures:
    // there only the counts are compared.
    const bool heapFigures = dsp_sdk_test::largeBlocksHaveOwnMappings();
    const double MB = 1048576.0;
    for (size_t i = kSteadyFrom + 1; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        EXPECT_LE(s.keyframes, size_t(kMaxKeyframes) + 2) << s.seconds << " s";
        EXPECT_LE(double(s.points), 1.3 * double(steady.points)) << s.seconds << " s: the map's points grow";
        if (!heapFigures)
            continue;
        EXPECT_LE(double(s.heapInUse), double(steady.heapInUse) + 5.0 * MB) << s.seconds << " s: the heap grows";
        EXPECT_LE(double(s.largeBlocks), double(steady.largeBlocks) + 2.0 * MB)
            << s.seconds << " s: the large blocks held grow";
    }
}

} // namespace
