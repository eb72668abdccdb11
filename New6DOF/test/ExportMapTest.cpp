// The top-view export: which frames are drawn, the file names, and the
// pixels of keyframes and map features (colours packed with red in the
// lowest byte).
#include "New6DOF/ExportMap.h"

#include "ComponentFixture.h"
#include "ConfigFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

namespace New6DOF {
namespace {

using Testing::ComponentFixture;
using Testing::kMs;
using Testing::poseAt;

TEST(ExportMapCadence, EveryNthNewFrameAndTheChosenOneAgain) {
    const struct {
        int frequency;
        std::vector<int64_t> times;
        std::vector<bool> drawn;
    } table[] = {
        {0, {1, 2, 3}, {false, false, false}},
        {1, {1, 2, 3}, {true, true, true}},
        {-1, {1, 2, 3}, {true, true, true}},
        {2, {1, 2, 3, 4}, {false, true, false, true}},
        // The chosen frame again (its image after the optimisation), a frame
        // seen but not chosen again.
        {2, {1, 1, 2, 2, 3}, {false, false, true, true, false}},
        {3, {1, 2, 3, 3, 4, 5, 6}, {false, false, true, true, false, false, true}},
    };
    for (const auto& row : table) {
        New6DOFParams params;
        params.Logging.logMapFrequency = row.frequency;
        ExportMap::TrackWhenToRender tracker;
        for (size_t i = 0; i < row.times.size(); ++i)
            EXPECT_EQ(tracker.renderThisFrame(row.times[i], params), row.drawn[i])
                << "frequency " << row.frequency << " frame " << i;
    }
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class TopView : public Testing::ScratchDirTest {};

TEST_F(TopView, FilesNamedByTimeCounterAndStageAndPixelsInPlace) {
    ComponentFixture f;
    f.params.Logging.logMapFrequency = 1;
    ExportMap exporter(f.params, f.cameras());
    ASSERT_EQ(exporter.getImage().width(), 1000);
    ASSERT_EQ(exporter.getImage().height(), 1000);
    f.add(1500 * kMs, poseAt(0.0f));
    // 0.4 m right, 0.2 m ahead of the origin: pixel (600, 550).
    f.feature({1500 * kMs}, V3(0.4f, 0.0f, 0.2f));
    exporter.renderMap(f.component, nullptr, "SWOptBefore");
    exporter.renderMap(f.component, nullptr, "SWOptAfter");
    const std::vector<std::string> files = filesIn("Map");
    ASSERT_EQ(files.size(), 2u);
    const std::regex name(R"(1\.500000s-\d{6}-SWOpt(Before|After)\.png)");
    for (const std::string& file : files)
        EXPECT_TRUE(std::regex_match(file, name)) << file;
    // A map feature without an optimiser: grey 0x646464, a 3 x 3 block.
    const AR::CV::Pixel24 grey = exporter.getImage().atInternal(600, 550);
    EXPECT_EQ(grey.c[0], 100);
    EXPECT_EQ(grey.c[1], 100);
    EXPECT_EQ(grey.c[2], 100);
    EXPECT_EQ(exporter.getImage().atInternal(601, 551).c[0], 100);
}

TEST_F(TopView, OptimisedKeyframesAreDrawnWithRedInTheFirstByte) {
    ComponentFixture f;
    f.params.Logging.logMapFrequency = 1;
    ExportMap exporter(f.params, f.cameras());
    // A keyframe 1 m right of the origin: its body at pixel (750, 500).
    exporter.renderKf(poseAt(1.0f).inverse(), RenderStatus::OPTIMIZED);
    const AR::CV::Pixel24 p = exporter.getImage().atInternal(750, 500);
    EXPECT_EQ(p.c[0], 0);
    EXPECT_EQ(p.c[1], 0);
    EXPECT_EQ(p.c[2], 255);
    EXPECT_EQ(keyframeCol(RenderStatus::OPTIMIZED), 0xff0000u);
}

TEST_F(TopView, WithTheExportOffNothingIsMadeOrRecorded) {
    ComponentFixture f;
    ExportMap exporter(f.params, f.cameras());
    f.add(1500 * kMs);
    exporter.addRemovedKeyframe(*f.kf(1500 * kMs));
    exporter.renderMap(f.component, nullptr, "SWOptBefore");
    EXPECT_TRUE(exporter.removedKeyframes().empty());
    EXPECT_TRUE(filesIn("Map").empty());
}

// Keyframes and map features far outside the 4 m square (a diverged pose, a
// point near infinity) lie beyond any pixel an int holds: they are off the
// image, drawn nowhere, rather than converted to an undefined pixel.
TEST_F(TopView, PositionsBeyondAnyPixelAreOffTheImage) {
    ComponentFixture f;
    f.params.Logging.logMapFrequency = 1;
    ExportMap exporter(f.params, f.cameras());
    f.add(1500 * kMs);
    const auto allWhite = [&] {
        const AR::CV::Image<AR::CV::Pixel24>& image = exporter.getImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                for (unsigned char c : image.atInternal(x, y).c)
                    if (c != 255)
                        return false;
        return true;
    };
    const V3 far[] = {V3(2e7f, 0, 0), V3(-2e7f, 0, 0), V3(0, 0, 2e7f), V3(0, 0, -2e7f), V3(1e30f, 0, -1e30f)};
    for (const V3& p : far) {
        const MapFeaturePtr feature = f.feature({1500 * kMs}, p);
        feature->numTracked = 7;
        exporter.renderMapFeat(*feature, RenderStatus::OPTIMIZED);
        const OptimizablePose atP(AR::Math::SO3<float>(), p);
        exporter.renderKf(atP.inverse(), RenderStatus::OPTIMIZED);
        EXPECT_TRUE(allWhite()) << p[0] << ", " << p[2];
    }
}

} // namespace
} // namespace New6DOF
