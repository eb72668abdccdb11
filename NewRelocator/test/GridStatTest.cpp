// Grid statistics: where samples land, how frames add up, and the two
// labelled images read back from their files.
#include "NewRelocator/DebugHelper.h"

#include "LogCapture.h"
#include "TestImages.h"
#include "TempDir.h"

#include "AR/CV/Image/ImageIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using AR::CV::Pixel24;
using Grid = NewRelocator::GridStat<float>;
using V2 = AR::Math::Vector<float, 2>;

// Cells are stored row by row: with 64 columns, cell (63, 47) is at 63 + 64 * 47 = 3071. The index
// is not checked, so the cell must lie inside the grid.
int cellCount(const Grid& g, int cx, int cy) {
    const auto& c = g.getCurrentFrame();
    return c.count[size_t(cx + c.cellsX * cy)];
}

// A sample is rounded to a whole pixel before its cell is chosen: 9.5 becomes pixel 10 and so
// column 1, while 479.6 becomes row 480, one past the last.
TEST(GridStat, SamplesRoundToTheirCellAndOutsidersAreDropped) {
    struct Case {
        const char* what;
        V2 p;
        int cx, cy; // -1: dropped
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"-0.4 rounds to 0", V2(-0.4f, 10.0f), 0, 1},
        {"-0.6 rounds to -1", V2(-0.6f, 10.0f), -1, -1},
        {"9.4 stays in column 0", V2(9.4f, 0.0f), 0, 0},
        {"9.5 rounds into column 1", V2(9.5f, 0.0f), 1, 0},
        {"bottom edge rounds out", V2(639.4f, 479.6f), -1, -1},
        {"last pixel", V2(639.0f, 479.0f), 63, 47},
        {"NaN", V2(nan, 3.0f), -1, -1},
        {"huge", V2(3.0f, 1e30f), -1, -1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Grid g;
        g.init(640, 480, 10, dir.file("s"));
        g.add(c.p, 2.5f);
        // The total over the whole grid also catches a sample that lands in a wrong cell.
        int total = 0;
        for (int n : g.getCurrentFrame().count)
            total += n;
        if (c.cx < 0) {
            EXPECT_EQ(total, 0) << c.what;
        } else {
            EXPECT_EQ(total, 1) << c.what;
            EXPECT_EQ(cellCount(g, c.cx, c.cy), 1) << c.what;
        }
    }
}

TEST(GridStat, PartialCellsAreLeftOut) {
    TempDir dir;
    Grid g;
    // 645 / 10 and 485 / 10 truncate to 64 x 48 cells, so columns 640 to 644 and rows 480 to 484
    // have no cell. If it were not dropped, (642, 10) would get index 64 + 64 * 1 = 128, which is
    // cell (0, 2) at the left edge.
    g.init(645, 485, 10, dir.file("p"));
    EXPECT_EQ(g.getCurrentFrame().cellsX, 64);
    EXPECT_EQ(g.getCurrentFrame().cellsY, 48);
    g.add(V2(642.0f, 10.0f), 1.0f);  // right remainder
    g.add(V2(10.0f, 482.0f), 1.0f);  // bottom remainder
    g.add(V2(644.0f, 484.0f), 1.0f); // the last pixel of both
    g.add(V2(639.0f, 479.0f), 1.0f);
    int total = 0;
    for (int n : g.getCurrentFrame().count)
        total += n;
    EXPECT_EQ(total, 1);
    EXPECT_EQ(cellCount(g, 63, 47), 1);
}

// newFrame turns the current frame into the last one and starts an empty one. accumulate adds the
// current frame to the totals, so it has to run before the next newFrame. Cell 0 ends with 2 + 1
// samples and a sum of 1 + 3 + 2.
TEST(GridStat, FramesAccumulateAndTheLastFrameIsKept) {
    TempDir dir;
    Grid g;
    g.init(100, 50, 10, dir.file("f"));
    g.newFrame();
    g.add(V2(5, 5), 1.0f);
    g.add(V2(6, 6), 3.0f);
    g.accumulate();
    g.newFrame();
    EXPECT_EQ(g.getLastFrame().count[0], 2);
    EXPECT_EQ(g.getCurrentFrame().count[0], 0);
    g.add(V2(5, 5), 2.0f);
    g.accumulate();
    EXPECT_EQ(g.getAccumulated().count[0], 3);
    EXPECT_EQ(g.getAccumulated().sum[0], 6.0f);
}

TEST(GridStat, InitOnceAndRefusedSizes) {
    LogCapture log(AR::Common::Logger::ERROR);
    {
        Grid g;
        // A refused size leaves the grid uninitialised, so the call with -3 still counts as a
        // first init and not as a repeated one.
        g.init(100, 50, 0, "x");
        EXPECT_FALSE(g.isInitialized());
        g.init(100, 50, -3, "x");
        EXPECT_FALSE(g.isInitialized());
        g.add(V2(5, 5), 1.0f);
        EXPECT_TRUE(log.contains("gridSize_ > 0"));
    }
    log.clear();
    TempDir dir;
    {
        Grid g;
        g.init(20, 20, 10, dir.file("a"));
        g.add(V2(5, 5), 1.0f);
        // 30 x 30 pixels give 9 cells where 20 x 20 gave 4, so the vector's size shows the new
        // layout and the zero in cell 0 shows that the old sample is gone.
        g.init(30, 30, 10, dir.file("b")); // again: reported, set up from scratch
        EXPECT_TRUE(log.contains("gridSize == 0"));
        EXPECT_EQ(g.getCurrentFrame().count.size(), 9u);
        EXPECT_EQ(g.getCurrentFrame().count[0], 0);
    }
    // A grid writes its images when it is destroyed, hence the block above. The second init
    // discards the first setup without writing files under its name.
    EXPECT_TRUE(AR::Common::Testing::readFile(dir.file("a_Avg.png")).empty());
    EXPECT_FALSE(AR::Common::Testing::readFile(dir.file("b_Avg.png")).empty());
}

AR::CV::Image<Pixel24> readBack(const std::string& path) { return NewRelocator::Testing::readColour(path); }
Pixel24 at(const AR::CV::Image<Pixel24>& im, int x, int y) { return NewRelocator::Testing::colourAt(im, x, y); }
bool is(const Pixel24& p, int r, int g, int b) { return NewRelocator::Testing::isColour(p, r, g, b); }
bool grey(const Pixel24& p, int v) { return is(p, v, v, v); }

// The 3 x 5 glyph of a digit at centre column c, row y: "1" pixels in the colour.
const char* const kGlyphs[5] = {"111001001110111010101110111011101110111", "101001000010001010101000100000101010101",
                                "101001001110011011101110111000101110111", "101001001000001000100010101000101010001",
                                "111001001110111000101110111000101110111"};
// A digit takes four columns of the table, three for the glyph and one gap, so digit 3 starts at
// column 12. Unset pixels are compared too, so the area under the glyph must have one grey shade.
void expectGlyph(const AR::CV::Image<Pixel24>& im, int digit, int c, int y, int r, int g, int b, int background) {
    for (int row = 0; row < 5; ++row)
        for (int k = 0; k < 3; ++k) {
            const Pixel24 p = at(im, c - 1 + k, y - 2 + row);
            if (kGlyphs[row][4 * digit + k] == '1')
                EXPECT_TRUE(is(p, r, g, b)) << "digit " << digit << " at " << c - 1 + k << "," << y - 2 + row;
            else
                EXPECT_TRUE(grey(p, background)) << "digit " << digit << " at " << c - 1 + k << "," << y - 2 + row;
        }
}

TEST(GridStat, ImagesShadeAndLabelTheExtremes) {
    TempDir dir;
    const std::string name = dir.file("g");
    // The extremes are logged when the grid is destroyed, so the capture has to begin before the
    // block and the checks follow it.
    LogCapture log;
    {
        Grid g;
        g.init(200, 100, 10, name);
        g.newFrame();
        // Cell (5, 1): 123 samples of 1.0 (max count, min average 1).
        for (int i = 0; i < 123; ++i)
            g.add(V2(55, 15), 1.0f);
        // Cell (8, 4): one sample of 3.0 (min count, max average 3).
        g.add(V2(85, 45), 3.0f);
        // Cell (0, 2): 4 samples averaging 2 (in between).
        for (float v : {1.0f, 3.0f, 2.0f, 2.0f})
            g.add(V2(3, 25), v);
        g.accumulate();
    }
    EXPECT_TRUE(log.contains("min count 1"));
    EXPECT_TRUE(log.contains("max count 123"));
    EXPECT_TRUE(log.contains("min avg   1.0000"));
    EXPECT_TRUE(log.contains("max avg   3.0000"));
    const auto avg = readBack(name + "_Avg.png");
    const auto count = readBack(name + "_Count.png");
    ASSERT_EQ(avg.width(), 200);
    ASSERT_EQ(count.height(), 100);
    // Empty cells stay black; the 11 x 11 block of a cell covers its first row and column beyond.
    EXPECT_TRUE(grey(at(avg, 150, 80), 0));
    // Cell (8, 4) is painted over x 80 to 90 and y 40 to 50, so (90, 50) carries its shade
    // although it belongs to the empty cell (9, 5). The maximum may be 254, as float scaling can
    // fall just short of 255 before truncation.
    EXPECT_TRUE(grey(at(avg, 89, 49), 255) || grey(at(avg, 89, 49), 254));
    EXPECT_TRUE(grey(at(avg, 90, 50), 255) || grey(at(avg, 90, 50), 254));
    EXPECT_TRUE(grey(at(avg, 91, 50), 0));
    EXPECT_TRUE(grey(at(avg, 1, 21), 127));  // (2 - 1) * 255 / 2, truncated
    EXPECT_TRUE(grey(at(count, 51, 11), 255) || grey(at(count, 51, 11), 254));
    EXPECT_TRUE(grey(at(count, 81, 41), 0)); // minimum count: black
    // Count 4 lies 3 above the minimum in a range of 123 - 1: 765 / 122 = 6.27, truncated to 6.
    EXPECT_TRUE(grey(at(count, 1, 21), int((3 * 255) / 122.0f)));
    // Count labels: 123 (max, green) ends three columns left of the centre (55, 15).
    const int maxShade = at(count, 51, 11).c[0];
    // Characters are 4 pixels apart, so 3, 2 and 1 are centred at 51, 47 and 43. Only the 3, on
    // columns 50 to 52, lies on the bright cell.
    expectGlyph(count, 3, 55 - 4, 15, 0, 255, 0, maxShade);
    expectGlyph(count, 2, 55 - 8, 15, 0, 255, 0, 0); // over the empty cell to the left
    expectGlyph(count, 1, 55 - 12, 15, 0, 255, 0, 0);
    // 1 (min, blue) at (85, 45).
    expectGlyph(count, 1, 85 - 4, 45, 0, 0, 255, 0);
    // Average labels: "1" (min, green) at (55, 15), "3" (max, blue) at (85, 45).
    expectGlyph(avg, 1, 55 - 4, 15, 0, 255, 0, 0);
    // Read from the image because the top shade can be 254 or 255; row 49 is clear of the label on
    // rows 43 to 47.
    const int maxAvgShade = at(avg, 89, 49).c[0];
    expectGlyph(avg, 3, 85 - 4, 45, 0, 0, 255, maxAvgShade);
}

TEST(GridStat, LeftmostLabelsAndExponentText) {
    TempDir dir;
    const std::string name = dir.file("e");
    {
        Grid g;
        g.init(100, 40, 10, name);
        g.newFrame();
        // A label of n characters starts 4 * n left of the cell centre. For "0.5" at centre 5 the
        // characters fall at -7, -3 and 1, so the first two lie outside the image.
        g.add(V2(2, 5), 0.5f);         // cell (0, 0): min average 0.5, "0.5" shows only the 5
        g.add(V2(55, 25), 0.000012f); // cell (5, 2): min average 1.2e-05, two samples
        g.add(V2(55, 25), 0.000012f);
        g.accumulate();
    }
    const auto avg = readBack(name + "_Avg.png");
    // Min average 1.2e-05 at (55, 25) in green: characters centred at 55 - 28 + 4 i.
    expectGlyph(avg, 1, 27, 25, 0, 255, 0, 0);
    EXPECT_TRUE(is(at(avg, 31, 25), 0, 255, 0));        // '.'
    expectGlyph(avg, 2, 35, 25, 0, 255, 0, 0);
    // The fourth character is centred at 27 + 4 * 3 = 39; its eight outer pixels are set and the
    // middle one stays open.
    for (const auto& d : std::vector<std::array<int, 2>>{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}})
        EXPECT_TRUE(is(at(avg, 39 + d[0], 25 + d[1]), 0, 255, 0)) << "ring"; // 'e'
    EXPECT_TRUE(grey(at(avg, 39, 25), 0));
    for (int x = 42; x <= 44; ++x)
        EXPECT_TRUE(is(at(avg, x, 25), 0, 255, 0)) << "dash"; // '-'
    expectGlyph(avg, 0, 47, 25, 0, 255, 0, 0);
    expectGlyph(avg, 5, 51, 25, 0, 255, 0, 0);
    // Max average 0.5 at the leftmost cell (centre 5, 5), blue: only its "5" on columns 0..2.
    const int shade = at(avg, 8, 8).c[0];
    expectGlyph(avg, 5, 1, 5, 0, 0, 255, shade);
    const auto count = readBack(name + "_Count.png");
    // Counts 1 (min, blue) and 2 (max, green).
    expectGlyph(count, 1, 1, 5, 0, 0, 255, 0);
}

TEST(GridStat, EmptyGridWritesBlackImagesAndZeros) {
    TempDir dir;
    const std::string name = dir.file("z");
    LogCapture log;
    {
        Grid g;
        g.init(40, 30, 10, name);
    }
    // With no samples the extremes are reported as 0, not as the start values of a search, and no
    // label may colour a pixel.
    EXPECT_TRUE(log.contains("min count 0"));
    EXPECT_TRUE(log.contains("max avg   0.0000"));
    for (const char* suffix : {"_Avg.png", "_Count.png"}) {
        const auto im = readBack(name + suffix);
        ASSERT_EQ(im.width(), 40);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_TRUE(grey(at(im, x, y), 0));
    }
}

// Minimum and maximum are both 2, so the usual scaling would divide 0 by 0; such cells get 255
// instead. The probes at rows 11 and 19 avoid the label on rows 13 to 17.
TEST(GridStat, OneSharedValueIsWhite) {
    TempDir dir;
    const std::string name = dir.file("w");
    {
        Grid g;
        g.init(40, 30, 10, name);
        g.newFrame();
        g.add(V2(15, 15), 2.0f);
        g.add(V2(25, 15), 2.0f);
        g.accumulate();
    }
    const auto im = readBack(name + "_Avg.png");
    EXPECT_TRUE(grey(at(im, 11, 11), 255));
    EXPECT_TRUE(grey(at(im, 29, 19), 255));
}

TEST(GridStat, UninitialisedWritesNothing) {
    TempDir dir;
    {
        // Without init, add has no cell to count in and writeImage leaves no image, even when it
        // is given a name directly.
        Grid g;
        g.add(V2(1, 1), 1.0f);
        g.writeImage(dir.file("u"));
    }
    EXPECT_TRUE(AR::Common::Testing::readFile(dir.file("u_Avg.png")).empty());
}

} // namespace
