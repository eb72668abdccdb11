/*
 * Checks the writer of annotated debug images: how its files are numbered, what format they have
 * and which circles it draws for features. Most tests put a writer on a flat black pyramid, so any
 * coloured pixel in its image comes from the drawing. Circles are checked by colour and by their
 * distance from the expected centre. The files themselves are looked at once the writer's scope
 * has ended, and the file number is a static counter shared by the writers.
 */
#include "VIO/DebugImageWriter.h"

#include "DebugImagesFixture.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "AR/CV/Image/ImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::CV::Pixel24;
using VIO::DebugImageWriter;
using VIO::FeatureBasePtrVector;
using VIO::FrameId;
using VIO::V2;
using VIO::Testing::flatPyramids;
using VIO::Testing::HandFeature;

bool same(const Pixel24& a, const Pixel24& b) { return a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2]; }

// Largest distance from (cx, cy) of a pixel of colour c within 12 pixels, -1 when none.
float farthest(const AR::CV::Image<Pixel24>& image, int cx, int cy, const Pixel24& c) {
    // The start value is below any real distance, so it survives when no pixel matches. The window
    // is clipped to the image, and rows are addressed by the buffer width, which need not equal
    // the image width.
    float best = -1.0f;
    for (int y = std::max(cy - 12, 0); y <= std::min(cy + 12, image.height() - 1); ++y)
        for (int x = std::max(cx - 12, 0); x <= std::min(cx + 12, image.width() - 1); ++x)
            if (same(image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)], c))
                best = std::max(best, std::sqrt(float((x - cx) * (x - cx) + (y - cy) * (y - cy))));
    return best;
}

// Counts over the whole image, so it also notices drawing outside the window that farthest
// searches.
int colourCount(const AR::CV::Image<Pixel24>& image, const Pixel24& c) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += same(image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)], c);
    return n;
}

// The expected colours: green for features in the state, yellow for selected map features and teal
// for the other ones.
const Pixel24 GREEN{{0, 255, 0}}, YELLOW{{255, 255, 0}}, TEAL{{110, 155, 155}};

class MapDebugImage : public ::testing::Test {
protected:
    void SetUp() override { AR::Common::Testing::resetLogger(); }
    TempDir dir;
    VIO::ImgPyramids pyrs = flatPyramids(64, 40, {0});
    // Taken from the pyramid, so it must be declared after it: members are initialised in the
    // order of their declaration.
    FrameId frame = pyrs.mImgPyrVector[0]->getFrameId();

    // The feature is neither tracked nor an outlier, so the predicted position is the one that
    // matters for where the circle goes.
    HandFeature at(int id, float x, float y) {
        HandFeature f(id, 1);
        f.set(0, V2(x, y), HandFeature::NONE, V2(), frame);
        return f;
    }
};

TEST_F(MapDebugImage, NumbersConsecutiveEnabledWritersOnly) {
    const std::string pattern = dir.file("dbg_%04d.jpg");
    // The counter is static and other tests may have advanced it, so numbers are compared relative
    // to its current value.
    const int first = DebugImageWriter::frameIdx;
    { DebugImageWriter off(false, *pyrs.mImgPyrVector[0], pattern); EXPECT_TRUE(off.getImage().width() == 0); }
    EXPECT_EQ(DebugImageWriter::frameIdx, first);
    // Each pass creates and destroys one writer, so the names must use first and first + 1, and
    // two files must be in the directory afterwards.
    for (int i = 0; i < 2; ++i) {
        DebugImageWriter w(true, *pyrs.mImgPyrVector[0], pattern);
        char name[32];
        std::snprintf(name, sizeof name, "dbg_%04d.jpg", first + i);
        EXPECT_EQ(w.getFilename(), dir.file(name));
    }
    EXPECT_EQ(DebugImageWriter::frameIdx, first + 2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
    // A pattern without its one integer conversion (the empty default too) switches the writer off.
    for (const char* bad : {"", "dbg.jpg", "dbg_%s.jpg"}) {
        DebugImageWriter w(true, *pyrs.mImgPyrVector[0], bad);
        EXPECT_FALSE(w.isEnabled()) << bad;
    }
    // Writers that switched themselves off have not used up a number.
    EXPECT_EQ(DebugImageWriter::frameIdx, first + 2);
}

TEST_F(MapDebugImage, WritesJpegWhateverTheExtension) {
    std::string name;
    {
        VIO::ImgPyramids grey = flatPyramids(32, 24, {90});
        DebugImageWriter w(true, *grey.mImgPyrVector[0], dir.file("m%d.png"));
        name = w.getFilename();
        EXPECT_EQ(w.getImage().getDataTimestamp(), grey.mImgPyrVector[0]->level(0).getDataTimestamp());
    }
    // Read after the block above has ended, when the writer is destroyed.
    const std::string bytes = AR::Common::Testing::readFile(name);
    ASSERT_GE(bytes.size(), 3u);
    // These three bytes open a JPEG file, although the name ends in .png.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));
    // The reader goes by the extension.
    std::filesystem::copy_file(name, name + ".jpg");
    AR::CV::Image<Pixel24> back;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(name + ".jpg"), back, 1));
    ASSERT_EQ(back.width(), 32);
    ASSERT_EQ(back.height(), 24);
    // The tolerance of 2 grey levels allows for lossy compression.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(back.pixels()[size_t(12) * size_t(back.bufferSize()(0)) + 16].c[c], 90, 2);
}

// A radius-7 outline stays within 7 pixels of its centre; radius 8 reaches past 7.5.
TEST_F(MapDebugImage, CirclesAreDrawnOnlyWhereTheyFit) {
    struct Case {
        float x;
        bool selected;
        float minFarthest, maxFarthest;
    };
    // Centres at different distances from the left border. A selected feature at x = 7 gets a
    // circle reaching 6 to 7 pixels, at 6.9 none, and at 8 one of about 8. An unselected one still
    // fits at 4 but not at 3. The pair -1, -1 means nothing is drawn, matching the result of
    // farthest when it finds no pixel.
    const Case cases[] = {{7, true, 6, 7},      {6.9f, true, -1, -1}, {8, true, 7.5f, 8},
                          {4, false, 3, 4},     {3, false, -1, -1}};
    for (const Case& c : cases) {
        DebugImageWriter w(true, *pyrs.mImgPyrVector[0], dir.file("c%d.jpg"));
        HandFeature f = at(1, c.x, 20);
        FeatureBasePtrVector list;
        list.push_back(&f);
        w.drawMapFeatures(0, list, c.selected);
        const Pixel24 colour = c.selected ? YELLOW : TEAL;
        const float d = farthest(w.getImage(), int(c.x), 20, colour);
        EXPECT_GE(d, c.minFarthest) << c.x;
        EXPECT_LE(d, c.maxFarthest) << c.x;
        EXPECT_EQ(colourCount(w.getImage(), colour) == 0, c.maxFarthest < 0) << c.x;
    }
}

TEST_F(MapDebugImage, InStateFeaturesAndScoredCandidates) {
    DebugImageWriter w(true, *pyrs.mImgPyrVector[0], dir.file("s%d.jpg"));
    VIO::InStateFeatureVector inState;
    inState.resize(1);
    inState[0].mId = 3;
    inState[0].mCurrentTrack.mTracks.resize(1);
    // The centre is expected near pixel (30, 20), and reaching past 7.5 pixels shows the large
    // radius.
    inState[0].mCurrentTrack[0].mPredictedLocationPix = V2(30.8f, 20.2f);
    w.drawInstateFeatures(0, inState);
    EXPECT_GT(farthest(w.getImage(), 30, 20, GREEN), 7.5f);

    HandFeature a = at(4, 12, 12), b = at(5, 50, 30);
    // This overload takes features paired with a score. Both are drawn in teal whatever their
    // score, and none in yellow.
    AR::Common::Vector<std::pair<float, HandFeature*>> scored;
    scored.push_back(std::make_pair(0.5f, &a));
    scored.push_back(std::make_pair(0.1f, &b));
    w.drawMapFeatures(0, scored);
    EXPECT_GT(farthest(w.getImage(), 12, 12, TEAL), 3.0f);
    EXPECT_GT(farthest(w.getImage(), 50, 30, TEAL), 3.0f);
    EXPECT_EQ(colourCount(w.getImage(), YELLOW), 0);
}

} // namespace
