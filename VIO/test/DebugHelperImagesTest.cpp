/*
 * Tests the debug image helpers by pushing hand-made features and flat grey camera images through
 * them and checking the files, the kept tracks and the captured log. Inputs go in through add or
 * draw, and an image is written by saveStitch or when a writer or heat map leaves its scope, so
 * the tests close an inner block before reading a file back. Output number and stitched layout are
 * shared concerns: overlay numbers carry on from one writer to the next, so tests read the number
 * from getFilename rather than assume it, and camera 1 is found at x plus the width of one camera.
 */
#include "VIO/DebugHelper.h"

#include "DebugImagesFixture.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "AR/CV/Image/ImageIO.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using AR::CV::Pixel24;
using AR::CV::PixelPos;
using VIO::DebugHelper;
using VIO::FeatureBasePtrVector;
using VIO::FrameId;
using VIO::V2;
using VIO::Testing::flatPyramids;
using VIO::Testing::HandFeature;
using Writer = DebugHelper::DebugImageWriterSFC;
using Tracks = DebugHelper::FeatureTracks;
using Ptrs = std::vector<VIO::FeatureBase*>;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Rows are stepped by the width of the pixel buffer, which need not equal the image width. There
// is no bounds check, so callers must keep x and y inside the image.
Pixel24 rgbAt(const AR::CV::Image<Pixel24>& image, int x, int y) {
    return image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
}
bool same(const Pixel24& a, const Pixel24& b) { return a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2]; }
unsigned char greyAt(const AR::CV::Image8& image, int x, int y) {
    return image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
}

// Pixels of one colour inside the rectangle [x0, x1] x [y0, y1].
int countColour(const AR::CV::Image<Pixel24>& image, const Pixel24& c, int x0, int y0, int x1, int y1) {
    // The rectangle is inclusive on both sides and is clipped to the image first, so a window may
    // hang over an edge. One that misses the image entirely gives 0.
    int n = 0;
    for (int y = std::max(y0, 0); y <= std::min(y1, image.height() - 1); ++y)
        for (int x = std::max(x0, 0); x <= std::min(x1, image.width() - 1); ++x)
            n += same(rgbAt(image, x, y), c);
    return n;
}

AR::CV::Image<Pixel24> readColour(const std::string& path) {
    AR::CV::Image<Pixel24> image;
    // A non-fatal EXPECT is needed because gtest's ASSERT macros can only return from void
    // functions. After a failed read the test carries on with whatever image is left, so later
    // failures may just follow from this one.
    EXPECT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(path), image, 1)) << path;
    return image;
}

// The 3 x 5 glyphs, top row first, as printed in the font's documentation.
const char* const GLYPHS[10][5] = {
    {"111", "101", "101", "101", "111"}, {"010", "010", "010", "010", "010"}, {"111", "001", "111", "100", "111"},
    {"111", "001", "011", "001", "111"}, {"101", "101", "111", "001", "001"}, {"111", "100", "111", "001", "111"},
    {"111", "100", "111", "101", "111"}, {"111", "001", "001", "001", "001"}, {"111", "101", "111", "101", "111"},
    {"111", "101", "111", "001", "111"}};

// Whether digit d is drawn in colour c with its left column at x and top row at y.
bool hasGlyph(const AR::CV::Image<Pixel24>& image, int d, int x, int y, const Pixel24& c) {
    // Both directions are compared: set pixels must have colour c and unset pixels must not. A
    // digit on a background of its own colour therefore fails, as does a different digit that
    // merely covers this one. The 3 x 5 box is not clipped and has to lie inside the image.
    for (int r = 0; r < 5; ++r)
        for (int k = 0; k < 3; ++k)
            if ((GLYPHS[d][r][k] == '1') != same(rgbAt(image, x + k, y + r), c))
                return false;
    return true;
}

// Colours are compared exactly, which works because PNG is lossless.
const Pixel24 RED{{255, 0, 0}}, GREEN{{0, 255, 0}}, BLUE{{0, 0, 255}}, BLACK{{0, 0, 0}};
// The number colour differs from RED, so a feature's digits and its circle can be counted
// separately within the same window.
const Pixel24 IS_NUMBER{{255, 127, 0}}, HIGHLIGHT{{255, 200, 255}};

// gtest builds a new fixture object for each test, so every test using it starts with its own
// directory. The tests that count directory entries depend on this.
class DebugImages : public ::testing::Test {
protected:
    void SetUp() override {
        AR::Common::Testing::resetLogger();
        Logger::getInstance().setLevel(Logger::INFO);
    }
    TempDir dir;
};

// ---------------------------------------------------------------- file names

TEST(DebugFilenamePattern, OnlyOneConversionOfTheExpectedKindIsFormatted) {
    LogCapture log(Logger::INFO);
    struct Case {
        const char* pattern;
        bool ok;
        const char* name;
    };
    // A pattern must hold exactly one conversion that takes the given int; %% is literal text and
    // does not count. With 42, %.5d pads to 00042 and %x gives 2a. The refused ones would make
    // printf read arguments that were not passed (%d_%d, %*d), read the wrong type (%s, %ld) or
    // write through a pointer (%n).
    const Case ints[] = {{"/d/frame%.5d.png", true, "/d/frame00042.png"},
                         {"f_%03d.png", true, "f_042.png"},
                         {"100%%_%x.pgm", true, "100%_2a.pgm"},
                         {"%-4d|", true, "42  |"}, {"%o.png", false, ""},
                         {"f.png", false, ""},
                         {"", false, ""},
                         {"%d_%d.png", false, ""},
                         {"%s.png", false, ""},
                         {"%ld.png", false, ""},
                         {"%*d.png", false, ""},
                         {"%n%d", false, ""},
                         {"frame%", false, ""}};
    for (const Case& c : ints) {
        std::string name;
        EXPECT_EQ(DebugHelper::formatFilename(c.pattern, 42, name), c.ok) << c.pattern;
        EXPECT_EQ(name, c.name) << c.pattern;
    }
    // With a text argument the rule turns round: %s is the accepted conversion and %d is refused.
    const Case texts[] = {{"/d/_heat%s.png", true, "/d/_heatIS.png"},
                          {"%%%s", true, "%IS"},
                          {"_heat%d.png", false, ""},
                          {"%s%s", false, ""},
                          {"heat.png", false, ""}};
    for (const Case& c : texts) {
        std::string name;
        EXPECT_EQ(DebugHelper::formatFilename(c.pattern, "IS", name), c.ok) << c.pattern;
        EXPECT_EQ(name, c.name) << c.pattern;
    }
    EXPECT_TRUE(log.contains("Debug file name pattern \"%d_%d.png\" refused"));
    // The same pattern refused frame after frame: one line.
    std::string name;
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_FALSE(DebugHelper::formatFilename("again%d%d", frame, name));
    // This pattern occurs nowhere else in the file, so the count covers just the three calls
    // above.
    EXPECT_EQ(log.count("Debug file name pattern \"again%d%d\" refused"), 1u);
}

// ---------------------------------------------------------------- feature tracks

TEST(FeatureTracks, KeepsTheLastEightObservationsAndAnEmptyTrackForUnknownFeatures) {
    Tracks tracks;
    // Nine observations go into a track that holds eight. Frame 1 drops out and frames 2 to 9
    // remain, oldest first, so index i holds frame i + 2.
    for (int frame = 1; frame <= 9; ++frame)
        tracks.addFeatureObservation(5, frame, 1, PixelPos(frame, 10 * frame), true);
    const Tracks::Track& t = tracks.getFeatureTrack(5, 1);
    ASSERT_EQ(t.count, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.observations[i].frameIdx, i + 2);
        EXPECT_EQ(t.observations[i].pos, PixelPos(i + 2, 10 * (i + 2)));
    }
    // Three ways to miss: a known feature in the other camera, an unknown feature, and a camera
    // index beyond the two in use. Each must give a readable empty track whose slots all carry
    // frame -1.
    for (const auto& unknown : {std::array<int, 2>{5, 0}, std::array<int, 2>{6, 1}, std::array<int, 2>{5, 7}}) {
        const Tracks::Track& e = tracks.getFeatureTrack(unknown[0], unknown[1]);
        EXPECT_EQ(e.count, 0);
        for (const auto& o : e.observations)
            EXPECT_EQ(o.frameIdx, -1);
    }
}

TEST(FeatureTracks, RecordsMeasuredAndOutlierFeaturesOfBothCamerasTruncated) {
    const VIO::ImgPyramids pyrs = flatPyramids(64, 48, {10, 20});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    std::vector<HandFeature> features{HandFeature(1), HandFeature(2), HandFeature(3)};
    // Positions are cut, not rounded: (3.9, 7.2) is stored as pixel (3, 7), and the outlier's
    // (12.5, 1.9) below as (12, 1). Rounding would give (4, 7) and (13, 2).
    features[0].set(0, V2(0, 0), HandFeature::TRACKED, V2(3.9f, 7.2f), f0);
    features[0].set(1, V2(0, 0), HandFeature::NONE, V2(), f1);
    features[1].set(0, V2(0, 0), HandFeature::NONE, V2(), f0);
    features[1].set(1, V2(0, 0), HandFeature::OUTLIER, V2(12.5f, 1.9f), f1);
    features[2].set(0, V2(0, 0), HandFeature::NONE, V2(), f0).set(1, V2(0, 0), HandFeature::NONE, V2(), f1);
    // The list holds pointers into the features vector, so that vector must not grow from here on.
    FeatureBasePtrVector list;
    for (auto& f : features)
        list.push_back(&f);

    Tracks tracks;
    tracks.add(pyrs, 4, list);
    EXPECT_EQ(tracks.getFeatureTrack(1, 0).count, 1);
    EXPECT_EQ(tracks.getFeatureTrack(1, 0).observations[0].pos, PixelPos(3, 7));
    EXPECT_EQ(tracks.getFeatureTrack(1, 0).observations[0].frameIdx, 4);
    EXPECT_TRUE(tracks.getFeatureTrack(1, 0).observations[0].flag);
    // An entry with status NONE leaves no observation, even when the same feature is measured in
    // the other camera.
    EXPECT_EQ(tracks.getFeatureTrack(1, 1).count, 0);
    EXPECT_EQ(tracks.getFeatureTrack(2, 1).observations[0].pos, PixelPos(12, 1));
    EXPECT_EQ(tracks.getFeatureTrack(2, 0).count, 0);
    EXPECT_EQ(tracks.getFeatureTrack(3, 0).count + tracks.getFeatureTrack(3, 1).count, 0);
}

TEST(FeatureTracks, DropsTracksTooOldToBeDrawn) {
    const VIO::ImgPyramids pyrs = flatPyramids(64, 48, {10, 20});
    const std::vector<HandFeature> none;
    // The track's last observation is in frame 10. Adding frame 18 with no features leaves it in
    // place at an age of 8; adding frame 19 makes it 9 frames old and drops it.
    for (const int gap : {8, 9}) {
        Tracks tracks;
        tracks.addFeatureObservation(7, 10, 0, PixelPos(1, 1), true);
        tracks.add(pyrs, 10 + gap, none);
        EXPECT_EQ(tracks.getFeatureTrack(7, 0).count, gap <= 8 ? 1 : 0) << gap;
        // The entry itself has to go, not just its observations, or the container would keep
        // growing with features that are no longer seen.
        EXPECT_EQ(tracks.tracks[0].size(), gap <= 8 ? 1u : 0u);
    }
}

// ---------------------------------------------------------------- heat maps

TEST_F(DebugImages, HeatMapMapsCountsAndStitchesCamerasLeftToRight) {
    DebugHelper::HeatMap heat;
    heat.init(AR::Math::Vec2I(640, 480), 2);
    struct Count {
        int cam, x, y, n;
        unsigned char grey;
    };
    // A count n maps to 55 + n / 30 * 200, cut to an integer and capped at 255: 1 gives 61, 29
    // gives 248, 30 and 31 both give 255. The positions include the last pixel of camera 0 and the
    // first of camera 1, where a wrong offset would show.
    const Count counts[] = {{0, 10, 20, 1, 61}, {0, 639, 479, 29, 248}, {1, 0, 0, 30, 255}, {1, 5, 6, 31, 255}};
    for (const Count& c : counts)
        for (int i = 0; i < c.n; ++i)
            heat.add(c.cam, PixelPos(c.x, c.y));
    heat.add(0, PixelPos(640, 0));  // outside: not counted, nothing written
    heat.add(1, PixelPos(-1, 3));
    // The upper-case extension must select PNG just as the lower-case one does.
    const std::string png = dir.file("heat.PNG");
    heat.saveStitch(png);
    AR::CV::Image8 out;
    ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(png), out, 1));
    ASSERT_EQ(out.width(), 1280);
    ASSERT_EQ(out.height(), 480);
    int nonZero = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1280; ++x)
            nonZero += greyAt(out, x, y) != 0;
    // Four pixels were counted, and untouched pixels stay 0 instead of taking the base grey of 55.
    // An out-of-range add that spilled into another pixel would raise this number.
    EXPECT_EQ(nonZero, 4);
    for (const Count& c : counts)
        EXPECT_EQ(greyAt(out, c.cam * 640 + c.x, c.y), c.grey) << c.n;
}

TEST_F(DebugImages, HeatMapFileTypeFollowsTheExtension) {
    DebugHelper::HeatMap heat;
    heat.init(AR::Math::Vec2I(8, 4), 2);
    heat.add(1, PixelPos(2, 3));
    heat.saveStitch(dir.file("h.pgm"));
    heat.saveStitch(dir.file("h.jpg"));
    // The width of 16 is two cameras of 8 pixels side by side. Camera 1's pixel (2, 3) is
    // therefore read at x = 8 + 2 = 10 below.
    const std::string header = "P5\n# Created by Brevant\n16 4\n255\n";
    EXPECT_EQ(AR::Common::Testing::readFile(dir.file("h.pgm")).substr(0, header.size()), header);
    AR::CV::Image8 pgm;
    ASSERT_TRUE(AR::CV::ImageIO::readPGM(AR::Common::Path(dir.file("h.pgm")), pgm, 1));
    EXPECT_EQ(greyAt(pgm, 10, 3), 61);
    EXPECT_FALSE(exists(dir.file("h.jpg")));
}

TEST_F(DebugImages, HeatMapOfUnequalCamerasIsRefused) {
    LogCapture log(Logger::INFO);
    DebugHelper::HeatMap heat;
    heat.init(AR::Math::Vec2I(8, 4), 2);
    // init gives every camera the same size, so the mismatch is made by hand, on the counters and
    // the heat map alike.
    heat.counters[1].allocPixels(AR::Math::Vec2I(6, 4));
    heat.heatMaps[1].allocPixels(AR::Math::Vec2I(6, 4));
    heat.saveStitch(dir.file("h.png"));
    EXPECT_FALSE(exists(dir.file("h.png")));
    EXPECT_TRUE(log.contains("HeatMap: cameras of different or empty sizes"));
    // A heat map that was never initialised has no cameras to stitch; saving it must return
    // without creating a file.
    DebugHelper::HeatMap never;
    never.saveStitch(dir.file("n.png"));
    EXPECT_FALSE(exists(dir.file("n.png")));
}

TEST_F(DebugImages, HeatMapCountsTheFramesFeaturesAndSavesOnExit) {
    const VIO::ImgPyramids pyrs = flatPyramids(16, 8, {0, 0});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    std::vector<HandFeature> features{HandFeature(1), HandFeature(2)};
    // The outlier at (4, 5) and the second feature's (4.5, 5.5) fall into the same pixel of camera
    // 1, giving a count of 2. The NONE entry at (9, 1) has a position but must not be counted.
    features[0].set(0, V2(), HandFeature::TRACKED, V2(3.7f, 2.2f), f0).set(1, V2(), HandFeature::OUTLIER, V2(4, 5), f1);
    features[1].set(0, V2(), HandFeature::NONE, V2(9, 1), f0).set(1, V2(), HandFeature::TRACKED, V2(4.5f, 5.5f), f1);
    {
        // The heat map lives in its own block because its destructor writes the file, which has to
        // exist before the read below.
        DebugHelper::HeatMap heat;
        heat.init(AR::Math::Vec2I(16, 8), 2);
        heat.setSaveOnExit(true, dir.file("exit.png"));
        heat.add(pyrs, features);
    }
    AR::CV::Image8 out;
    ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(dir.file("exit.png")), out, 1));
    EXPECT_EQ(greyAt(out, 3, 2), 61);
    EXPECT_EQ(greyAt(out, 9, 1), 0);
    // Two counts give 55 + int(13.33) = 68, at x = 16 + 4 because camera 1 starts after the 16
    // columns of camera 0.
    EXPECT_EQ(greyAt(out, 16 + 4, 5), 55 + int(2.0f / 30.0f * 200.0f));
}

// ---------------------------------------------------------------- overlay writer

TEST_F(DebugImages, OverlayPutsCamera1OnTheRightAndNumbersOnlyEnabledWriters) {
    const VIO::ImgPyramids pyrs = flatPyramids(640, 480, {40, 200});
    const std::string pattern = dir.file("f_%03d.png");
    int first;
    {
        Writer w(true, pyrs, pattern);
        ASSERT_TRUE(w.isEnabled());
        // The last seven characters are three digits and ".png", so the digits start at size - 7.
        // The number is read back because writers in earlier tests may already have advanced it.
        first = std::stoi(w.getFilename().substr(w.getFilename().size() - 7, 3));
    }
    { Writer off(false, pyrs, pattern); }
    { Writer refused(true, pyrs, dir.file("f_%d_%d.png")); EXPECT_FALSE(refused.isEnabled()); }
    {
        Writer w(true, pyrs, pattern);
        char expected[32];
        // Expecting first + 1 shows that the disabled writer and the one with the refused pattern
        // in between used up no number.
        std::snprintf(expected, sizeof expected, "f_%03d.png", first + 1);
        EXPECT_EQ(w.getFilename(), dir.file(expected));
    }
    const AR::CV::Image<Pixel24> out = readColour(AR::Common::StringTool::format_string(pattern.c_str(), first));
    ASSERT_EQ(out.width(), 1280);
    ASSERT_EQ(out.height(), 480);
    // The two probes sit on either side of the seam: the last pixel of camera 0 and the first of
    // camera 1.
    EXPECT_TRUE(same(rgbAt(out, 639, 479), (Pixel24{{40, 40, 40}})));
    EXPECT_TRUE(same(rgbAt(out, 640, 0), (Pixel24{{200, 200, 200}})));
    // Two files for four writers: the disabled and the refused one leave nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST_F(DebugImages, OverlayRefusesUnusableFramesWithoutUsingANumber) {
    struct Case {
        VIO::ImgPyramids pyrs;
        const char* message;
    };
    Case cases[] = {{flatPyramids(32, 16, {5}), "DebugImageWriterSFC requires 2 input pyramids - given 1"},
                    {flatPyramids(32, 16, {5, 5}),
                     "DebugImageWriterSFC requires same size of pyramids - given (32,16) and (16,16)"}};
    // Replacing camera 1's image turns two equal 32 x 16 pyramids into the unequal pair named in
    // the message.
    cases[1].pyrs.mImgPyrVector[1]->setImage(AR::CV::Image8(AR::Math::Vec2I(16, 16), 5));
    const VIO::ImgPyramids good = flatPyramids(32, 16, {5, 5});
    // Skips the directory, the slash and the letter n; std::stoi then stops at the dot, leaving
    // the number alone.
    int before;
    { Writer w(true, good, dir.file("n%d.png")); before = std::stoi(w.getFilename().substr(dir.path().size() + 2)); }
    for (Case& c : cases) {
        LogCapture log(Logger::INFO);
        {
            Writer w(true, c.pyrs, dir.file("bad%d.png"));
            EXPECT_FALSE(w.isEnabled());
            // Drawing on a writer that refused its frames must be harmless, so calling code need
            // not test isEnabled first.
            w.draw(c.pyrs, std::vector<HandFeature>{});
        }
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        EXPECT_FALSE(log.contains("saved"));
    }
    Writer w(true, good, dir.file("n%d.png"));
    // The number follows straight on from the one taken before the loop, so neither refused writer
    // consumed one.
    EXPECT_EQ(w.getFilename(), dir.file("n" + std::to_string(before + 1) + ".png"));
}

TEST_F(DebugImages, OverlayOfAnotherExtensionWritesNothingButLogsIt) {
    const VIO::ImgPyramids pyrs = flatPyramids(32, 16, {5, 5});
    LogCapture log(Logger::INFO);
    { Writer w(true, pyrs, dir.file("x%d.jpg")); }
    // Only the directory part is matched, since the number in the file name depends on the writers
    // that ran earlier.
    EXPECT_TRUE(log.contains("saved " + dir.path()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 0);
}

// Black frames: each kind's mark colour as PGM grey (2r + 5g + b) >> 3.
TEST_F(DebugImages, OverlayAsPgmWritesTheGreyOfEachMark) {
    VIO::ImgPyramids pyrs = flatPyramids(100, 60, {0, 0});
    // One white pixel in camera 1's image.
    pyrs.mImgPyrVector[1]->level(0).pixels()[size_t(50) * pyrs.mImgPyrVector[1]->level(0).bufferSize()(0) + 90] = 255;
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    HandFeature is(1), oos(2), map(3);
    // Points at (-100, -100) lie outside camera 1's image, which keeps marks out of the right
    // half.
    is.set(0, V2(30, 30), HandFeature::NONE, V2(), f0).set(1, V2(-100, -100), HandFeature::NONE, V2(), f1);
    oos.set(0, V2(60, 30), HandFeature::NONE, V2(), f0).set(1, V2(-100, -100), HandFeature::NONE, V2(), f1);
    map.set(0, V2(80, 40), HandFeature::NONE, V2(), f0).set(1, V2(-100, -100), HandFeature::NONE, V2(), f1);
    std::string name;
    {
        Writer w(true, pyrs, dir.file("frame%d.PGM"));
        name = w.getFilename();
        // The draw overload decides the kind of mark: a feature vector is drawn as in-state (red),
        // two pointer lists as map features (green), and a pointer list with an id set as
        // out-of-state (blue). The empty id set means nothing is highlighted.
        w.draw(pyrs, std::vector<HandFeature>{is});
        w.draw(pyrs, Ptrs{&map}, Ptrs{});
        w.draw(pyrs, Ptrs{&oos}, AR::Common::FlatSet<int>());
    }
    const std::string file = AR::Common::Testing::readFile(name);
    const std::string header = "P5\n# Created by Brevant\n200 60\n255\n";
    ASSERT_EQ(file.substr(0, header.size()), header);
    // One byte per pixel and nothing after the last row, so pixel (x, y) is at header size + 200 *
    // y + x.
    ASSERT_EQ(file.size(), header.size() + 200u * 60u);
    auto grey = [&](int x, int y) {
        return int(static_cast<unsigned char>(file[header.size() + size_t(y) * 200 + size_t(x)]));
    };
    // White stays white: (510 + 1275 + 255) >> 3 = 255. In the same way red gives 510 >> 3 = 63,
    // blue 255 >> 3 = 31 and green 1275 >> 3 = 159. The circles are probed one pixel less than
    // their radius to the left of the centre.
    EXPECT_EQ(grey(100 + 90, 50), 255);
    EXPECT_EQ(grey(30 - 3, 30), 63);  // radius-4 circle, red
    EXPECT_EQ(grey(60 - 2, 30), 31);  // radius-3 circle, blue
    EXPECT_EQ(grey(80 - 1, 40), 159); // radius-2 circle, green
}

TEST_F(DebugImages, InStateMarksNeedRoomAtTheBorder) {
    const VIO::ImgPyramids pyrs = flatPyramids(64, 40, {0, 0});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    struct Case {
        float x;
        bool circle, number;
    };
    // A radius-4 circle needs x of at least 4, so 3.9 draws nothing. The digit's left column is at
    // x - 5, so at x = 4 it would start at -1 and is left out, while at x = 5 it just fits at
    // column 0.
    for (const Case c : {Case{3.9f, false, false}, Case{4, true, false}, Case{5, true, true}}) {
        HandFeature f(7);
        f.set(0, V2(c.x, 20), HandFeature::NONE, V2(), f0).set(1, V2(-50, -50), HandFeature::NONE, V2(), f1);
        const std::string name = dir.file("b%d.png");
        std::string file;
        {
            Writer w(true, pyrs, name);
            file = w.getFilename();
            w.draw(pyrs, std::vector<HandFeature>{f});
        }
        const AR::CV::Image<Pixel24> out = readColour(file);
        // The window starts at row 16 to stay clear of the red feature counts at the top left,
        // whose lower digit covers rows 11 to 15.
        EXPECT_EQ(countColour(out, RED, 0, 16, 12, 25) > 0, c.circle) << c.x;
        EXPECT_EQ(countColour(out, IS_NUMBER, 0, 16, 12, 25) > 0, c.number) << c.x;
        if (c.number) {
            EXPECT_TRUE(hasGlyph(out, 7, 0, 18, IS_NUMBER));
        }
    }
}

TEST_F(DebugImages, NumbersRunningPastTheLeftEdgeKeepTheirLastDigits) {
    const VIO::ImgPyramids pyrs = flatPyramids(64, 40, {0, 0});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    HandFeature f(1234);
    // Digits are laid out from right to left, 4 pixels apart: 4 starts at x = 5, 3 at x = 1, and 2
    // would start at -3, so it and the 1 are left out.
    f.set(0, V2(10, 25), HandFeature::NONE, V2(), f0).set(1, V2(-50, -50), HandFeature::NONE, V2(), f1);
    std::string file;
    {
        Writer w(true, pyrs, dir.file("n%d.png"));
        file = w.getFilename();
        w.draw(pyrs, std::vector<HandFeature>{f});
    }
    const AR::CV::Image<Pixel24> out = readColour(file);
    EXPECT_TRUE(hasGlyph(out, 4, 5, 23, IS_NUMBER));
    EXPECT_TRUE(hasGlyph(out, 3, 1, 23, IS_NUMBER));
    // The glyph for 3 has 10 set pixels and the one for 4 has 9. An exact total rules out stray
    // parts of the digits that did not fit.
    EXPECT_EQ(countColour(out, IS_NUMBER, 0, 23, 63, 27), 10 + 9);
    // The count of in-state features (1) at (12, 5) and of outliers (0) at (12, 13).
    EXPECT_TRUE(hasGlyph(out, 1, 7, 3, RED));
    EXPECT_TRUE(hasGlyph(out, 0, 7, 11, RED));
}

TEST_F(DebugImages, TrackedOutlierAndUntrackedInStateFeatures) {
    const VIO::ImgPyramids pyrs = flatPyramids(120, 80, {0, 0});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    HandFeature tracked(1), outlier(2);
    // The measurement lies 12 pixels straight below the point, which leaves a stretch of the
    // joining line clear of the circles for the probe at y = 46.
    tracked.set(0, V2(30, 40), HandFeature::TRACKED, V2(30, 52), f0).set(1, V2(-50, -50), HandFeature::NONE, V2(), f1);
    outlier.set(0, V2(-50, -50), HandFeature::NONE, V2(), f0).set(1, V2(80, 40), HandFeature::OUTLIER, V2(80, 52), f1);
    std::string file;
    {
        Writer w(true, pyrs, dir.file("t%d.png"));
        file = w.getFilename();
        w.draw(pyrs, std::vector<HandFeature>{tracked, outlier});
    }
    const AR::CV::Image<Pixel24> out = readColour(file);
    // Tracked: the radius-8 circle around the measurement and the line P -> M.
    EXPECT_TRUE(same(rgbAt(out, 30 - 7, 52), RED));
    EXPECT_TRUE(same(rgbAt(out, 30, 46), RED));
    // Outlier in camera 1: cross of size 8 (16 pixels each way), line, no circle.
    const int x = 120 + 80, y = 52;
    for (int d = -8; d < 8; ++d) {
        EXPECT_TRUE(same(rgbAt(out, x + d, y), RED)) << d;
        EXPECT_TRUE(same(rgbAt(out, x, y + d), RED)) << d;
    }
    // The cross covers offsets -8 to 7, so +8 is already outside it.
    EXPECT_TRUE(same(rgbAt(out, x + 8, y), BLACK));
    EXPECT_TRUE(same(rgbAt(out, x + 5, y + 6), BLACK));  // where a radius-8 circle would pass
    // Outliers are counted in camera 0 only (0 at (12, 13)); two features at (12, 5).
    EXPECT_TRUE(hasGlyph(out, 0, 7, 11, RED));
    // The count is that of the features handed to draw, not of those visible: the outlier's point
    // in camera 0 is at (-50, -50) and it still counts.
    EXPECT_TRUE(hasGlyph(out, 2, 7, 3, RED));
}

TEST_F(DebugImages, HighlightedOutOfStateFeaturesAndSelectedMapFeatures) {
    const VIO::ImgPyramids pyrs = flatPyramids(120, 80, {0, 0});
    const FrameId f0 = pyrs.mImgPyrVector[0]->getFrameId(), f1 = pyrs.mImgPyrVector[1]->getFrameId();
    HandFeature fresh(4), old(5), map(6);
    fresh.set(0, V2(60, 40), HandFeature::NONE, V2(), f0).set(1, V2(60, 40), HandFeature::NONE, V2(), f1);
    old.set(0, V2(90, 40), HandFeature::NONE, V2(), f0).set(1, V2(90, 40), HandFeature::NONE, V2(), f1);
    map.set(0, V2(30, 30), HandFeature::NONE, V2(), f0).set(1, V2(40, 50), HandFeature::NONE, V2(), f1);
    AR::Common::FlatSet<int> highlighted;
    // Only feature 4 is in the set, so 4 takes the highlight colour and 5 stays blue within the
    // same draw call.
    highlighted.insert(4);
    std::string file;
    {
        Writer w(true, pyrs, dir.file("h%d.png"));
        file = w.getFilename();
        w.draw(pyrs, Ptrs{&fresh, &old}, highlighted);
        // The second list names the selected features; having the same pointer in both lists gives
        // this one its large circle.
        w.draw(pyrs, Ptrs{&map}, Ptrs{&map});
    }
    const AR::CV::Image<Pixel24> out = readColour(file);
    EXPECT_TRUE(same(rgbAt(out, 60 - 2, 40), HIGHLIGHT));
    EXPECT_TRUE(same(rgbAt(out, 90 - 2, 40), BLUE));
    EXPECT_TRUE(hasGlyph(out, 2, 31, 3, HIGHLIGHT));  // visited in both cameras
    EXPECT_TRUE(hasGlyph(out, 2, 19, 3, BLUE));
    // Radius-20 circles of the selected map feature on both halves.
    EXPECT_GT(countColour(out, GREEN, 30 - 20, 30 - 20, 30 + 20, 30 - 15), 5);
    // Just the top six rows of the circle are searched. The small radius-2 mark around (160, 50)
    // lies below them and cannot satisfy the test.
    EXPECT_GT(countColour(out, GREEN, 120 + 40 - 20, 50 - 20, 120 + 40 + 20, 50 - 15), 5);
}

TEST_F(DebugImages, TrackSegmentsOfTheLastEightFrames) {
    const VIO::ImgPyramids pyrs = flatPyramids(120, 80, {0, 0});
    HandFeature is(1), oos(2);
    Tracks tracks;
    // Frame 100: a segment starting 9 frames ago (not drawn) and 8 frames ago (drawn).
    tracks.addFeatureObservation(1, 91, 0, PixelPos(10, 10), true);
    tracks.addFeatureObservation(1, 92, 0, PixelPos(10, 30), true);
    // Together with frame 92 this makes the one segment of feature 1 that is drawn, from (10, 30)
    // to (40, 30).
    tracks.addFeatureObservation(1, 93, 0, PixelPos(40, 30), false);
    tracks.addFeatureObservation(2, 99, 1, PixelPos(50, 60), true);
    tracks.addFeatureObservation(2, 100, 1, PixelPos(70, 60), true);
    std::string file;
    {
        Writer w(true, pyrs, dir.file("s%d.png"));
        file = w.getFilename();
        w.draw(tracks, 100, std::vector<HandFeature>{is}, Ptrs{&oos}, Ptrs{});
    }
    const AR::CV::Image<Pixel24> out = readColour(file);
    EXPECT_EQ(countColour(out, RED, 0, 0, 119, 79), 0);
    // Both end points are drawn: x = 10 to 40 is 31 pixels, all in the darker red, and x = 50 to
    // 70 in camera 1 is 21 pixels of blue. Exact totals would also reveal the older segment from
    // (10, 10) if it were drawn in that colour.
    EXPECT_EQ(countColour(out, Pixel24{{80, 0, 0}}, 0, 0, 119, 79), 31);
    EXPECT_EQ(countColour(out, BLUE, 120, 0, 239, 79), 21);
    EXPECT_EQ(countColour(out, BLUE, 0, 0, 119, 79), 0);
}

} // namespace
