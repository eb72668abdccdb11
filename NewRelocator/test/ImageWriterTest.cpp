// The result-image writer: canvas layout, drawn matches, file names and
// formats, and the keyframe image storage it is fed from.
#include "NewRelocator/DebugHelper.h"
#include "NewRelocator/ImageStorage.h"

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
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using AR::CV::Image8;
using AR::CV::Pixel24;
using NewRelocator::ImageWriter;
using Vec2 = ImageWriter::Vec2;

// Pixel (x, y) of image k holds (x + 3 y + 101 k) mod 256.
Image8 pattern(int w, int h, int k) {
    Image8 im(AR::Math::Vec2I(w, h), 0);
    // Rows are stepped by the buffer width, which may exceed w, so the code does not assume
    // tightly packed rows. The 101 k term keeps the images apart: pixel (0, 0) is 0 in image 0 and
    // 101 in image 1.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.pixels()[size_t(y) * im.bufferSize()(0) + size_t(x)] = static_cast<unsigned char>(x + 3 * y + 101 * k);
    return im;
}

AR::CV::Image<Pixel24> readBack(const std::string& path) { return NewRelocator::Testing::readColour(path); }
Pixel24 at(const AR::CV::Image<Pixel24>& im, int x, int y) { return NewRelocator::Testing::colourAt(im, x, y); }
bool is(const Pixel24& p, int r, int g, int b) { return NewRelocator::Testing::isColour(p, r, g, b); }

// Writes as PNG (the name asks for it) so pixels can be checked exactly.
TEST(ImageWriter, TwoImagesSideBySideTwiceOnDarkGrey) {
    TempDir dir;
    const Image8 a = pattern(640, 480, 0), b = pattern(640, 480, 1);
    const std::string file = dir.file("pair.png");
    {
        // No call saves the file explicitly. It is written when the writer goes out of scope, so
        // this block has to close before readBack.
        ImageWriter w;
        w.init({&a, &b}, file, -1);
        ASSERT_TRUE(w.initialised);
        EXPECT_EQ(w.canvas.width(), 1280);
        EXPECT_EQ(w.canvas.height(), 960);
        // Image 1 starts one image width to the right in both rows, and the lower row lies one
        // image height down.
        EXPECT_EQ(w.topOffsets[1], AR::Math::Vec2I(640, 0));
        EXPECT_EQ(w.bottomOffsets[1], AR::Math::Vec2I(640, 480));
    }
    const auto im = readBack(file);
    ASSERT_EQ(im.width(), 1280);
    ASSERT_EQ(im.height(), 960);
    // First pixel, last pixel and one inside. For (639, 479) the sum is 639 + 1437 = 2076, which
    // wraps to 28 in image 0 and, with 101 added, to 129 in image 1.
    for (const auto& probe : std::vector<std::array<int, 3>>{{0, 0, 0}, {639, 479, 0}, {17, 33, 0}})
        for (int k = 0; k < 2; ++k)
            for (int row = 0; row < 2; ++row) {
                const int x = probe[0], y = probe[1];
                const int v = (x + 3 * y + 101 * k) & 255;
                EXPECT_TRUE(is(at(im, x + 640 * k, y + 480 * row), v, v, v)) << x << "," << y << " k " << k;
            }
}

TEST(ImageWriter, SmallerImageLeavesBackgroundAndIsReported) {
    TempDir dir;
    // The capture has to exist before init, which is where the size mismatch is reported.
    LogCapture log(AR::Common::Logger::ERROR);
    // The first image sets the cell size, 64 x 48 here. The second covers only the top left
    // quarter of its own cells.
    const Image8 a = pattern(64, 48, 0), b = pattern(32, 24, 1);
    const std::string file = dir.file("small.png");
    {
        ImageWriter w;
        w.init({&a, &b}, file, -1);
    }
    EXPECT_TRUE(log.contains("img->size() == imageSize"));
    const auto im = readBack(file);
    // Column 40 of image 1's cell is past its width of 32, so the background shows.
    EXPECT_TRUE(is(at(im, 64 + 40, 10), 55, 55, 55));
    // The same in the lower row: column 10 is inside the image, but row 30 is past its height of
    // 24.
    EXPECT_TRUE(is(at(im, 64 + 10, 48 + 30), 55, 55, 55));
    EXPECT_TRUE(is(at(im, 64 + 1, 1), (1 + 3 + 101) & 255, (1 + 3 + 101) & 255, (1 + 3 + 101) & 255));
}

TEST(ImageWriter, LinesAndCirclesOfOneMatch) {
    TempDir dir;
    // Black images, so that every coloured pixel comes from the drawing.
    const Image8 a(AR::Math::Vec2I(640, 480), 0), b(AR::Math::Vec2I(640, 480), 0);
    const std::string file = dir.file("lines.png");
    {
        ImageWriter w;
        w.init({&a, &b}, file, -1);
        // Fractions are cut off, not rounded: 30.9 becomes 30 and 40.5 becomes 40. Image 1 then
        // adds 640 to x, which puts the upper end at (670, 40).
        w.drawLine(Vec2(10.7f, 20.2f), 0, Vec2(30.9f, 40.5f), 1, Pixel24{{0, 0, 255}});
    }
    const auto im = readBack(file);
    // Upper row (10, 20) - (670, 40), lower row (650, 500) - (670, 520) over image 1.
    for (const auto& p : std::vector<std::array<int, 2>>{{10, 20}, {670, 40}, {650, 500}, {660, 510}, {670, 520}})
        EXPECT_TRUE(is(at(im, p[0], p[1]), 0, 0, 255)) << p[0] << "," << p[1];
    // The midpoint of the upper line, halfway between (10, 20) and (670, 40), so the line is
    // continuous across the border between the images.
    EXPECT_TRUE(is(at(im, 340, 30), 0, 0, 255));
    // Radius-4 circles at (10, 500) and (670, 520): the ring, not the centre.
    for (const auto& c : std::vector<std::array<int, 2>>{{10, 500}, {670, 520}}) {
        // The ring is probed 3 pixels from the centre, to the right, above and to the left.
        EXPECT_TRUE(is(at(im, c[0] + 3, c[1]), 0, 0, 255));
        EXPECT_TRUE(is(at(im, c[0], c[1] - 3), 0, 0, 255));
        EXPECT_TRUE(is(at(im, c[0] - 3, c[1]), 0, 0, 255));
    }
    // Only this centre can be checked for black, because the other one, (670, 520), is also the
    // end of the lower line.
    EXPECT_TRUE(is(at(im, 10, 500), 0, 0, 0));
    EXPECT_TRUE(is(at(im, 100, 100), 0, 0, 0));
}

TEST(ImageWriter, NoCircleCloserThanItsRadiusToTheEdge) {
    TempDir dir;
    const Image8 a(AR::Math::Vec2I(64, 48), 0);
    const std::string file = dir.file("edge.png");
    {
        ImageWriter w;
        w.init({&a}, file, -1);
        // Centres x = 3 and x = W - 4 = 60 get no circle; x = 4 and W - 5 do.
        w.drawLine(Vec2(3.0f, 10.0f), 0, Vec2(60.0f, 10.0f), 0, Pixel24{{255, 0, 0}});
        // Both ends are one pixel further in than those of the red line, just far enough for a
        // circle.
        w.drawLine(Vec2(4.0f, 30.0f), 0, Vec2(59.0f, 30.0f), 0, Pixel24{{0, 255, 0}});
        w.drawMarker(Vec2(64.0f, 20.0f), 0, 4, Pixel24{{0, 0, 255}}); // outside the image: nothing
    }
    const auto im = readBack(file);
    // Lower row: y + 48.
    EXPECT_FALSE(is(at(im, 3, 48 + 10 - 3), 255, 0, 0));
    // A circle would colour the pixel 3 above its centre, and the horizontal line itself never
    // reaches that row.
    EXPECT_FALSE(is(at(im, 60, 48 + 10 - 3), 255, 0, 0));
    EXPECT_TRUE(is(at(im, 3, 48 + 10), 255, 0, 0)); // the line itself
    EXPECT_TRUE(is(at(im, 4, 48 + 30 - 3), 0, 255, 0));
    EXPECT_TRUE(is(at(im, 59, 48 + 30 - 3), 0, 255, 0));
    // The lines are red and green, so a blue pixel anywhere could only come from the marker at x =
    // 64, one past the last column.
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x)
            EXPECT_FALSE(is(at(im, x, y), 0, 0, 255)) << x << "," << y;
}

TEST(ImageWriter, BadIndicesAndNonFinitePointsDrawNothing) {
    const Image8 a(AR::Math::Vec2I(32, 32), 0);
    ImageWriter w;
    w.init({&a}, "unused.jpg", -1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With one image only index 0 is valid: this call is one too high, the next one too low.
    w.drawLine(Vec2(1, 1), 0, Vec2(5, 5), 1, Pixel24{{9, 9, 9}});
    w.drawLine(Vec2(1, 1), -1, Vec2(5, 5), 0, Pixel24{{9, 9, 9}});
    // NaN has no pixel position, and 1e30 is finite but far beyond the range of an int.
    w.drawLine(Vec2(nan, 1), 0, Vec2(1e30f, 5), 0, Pixel24{{9, 9, 9}});
    w.drawMarker(Vec2(nan, nan), 0, 2, Pixel24{{9, 9, 9}});
    // The canvas is inspected in memory, so no file is needed.
    for (int y = 0; y < w.canvas.height(); ++y)
        for (int x = 0; x < w.canvas.width(); ++x)
            ASSERT_FALSE(is(at(w.canvas, x, y), 9, 9, 9));
    w.initialised = false; // nothing to write
}

TEST(ImageWriter, FileNames) {
    struct Case {
        const char* name;
        int index;
        const char* file;
    };
    // The index is padded to five digits but never cut, so 123456 keeps six. In the last case the
    // given name wins over index 12.
    const std::vector<Case> cases = {
        {"", 7, "00007.jpg"}, {"", 123456, "123456.jpg"}, {"", 0, "00000.jpg"}, {"given.jpg", 12, "given.jpg"}};
    const Image8 a(AR::Math::Vec2I(8, 8), 0);
    for (const Case& c : cases) {
        ImageWriter w;
        w.init({&a}, c.name, c.index);
        EXPECT_EQ(w.fileName, c.file) << c.name << " " << c.index;
        // Clearing the flag stops the writer from saving a file under this name when it goes out
        // of scope.
        w.initialised = false;
    }
    // The counter: consecutive, and untouched by explicit indices.
    ImageWriter w1, w2, w3;
    w1.init({&a}, "", -1);
    w2.init({&a}, "", 7);
    w3.init({&a}, "", -1);
    // std::stoi stops at the dot, so 00012.jpg reads as 12. Only differences are compared, because
    // the counter's start depends on what ran before.
    const int n1 = std::stoi(w1.fileName), n3 = std::stoi(w3.fileName);
    EXPECT_EQ(n3, n1 + 1);
    // Five digits and .jpg, which holds while the counter stays below 100000.
    EXPECT_EQ(w1.fileName.size(), 9u);
    w1.initialised = w2.initialised = w3.initialised = false;
    EXPECT_EQ(ImageWriter::getIndex(), n3 + 1);
}

TEST(ImageWriter, MarkFailed) {
    struct Case {
        const char* before;
        const char* suffix;
        const char* after;
    };
    // The mark and its suffix go in front of the first .jpg, even when that is part of a directory
    // name. A name without .jpg gets them at the end.
    const std::vector<Case> cases = {{"00003.jpg", "", "00003_fail.jpg"},
                                     {"00012.jpg", "_kf3", "00012_fail_kf3.jpg"},
                                     {"a.jpg.jpg", "", "a_fail.jpg.jpg"},
                                     {"a.jpgdir/x00007_id.jpg", "2", "a_fail2.jpgdir/x00007_id.jpg"},
                                     {"pic.png", "1", "pic.png_fail1"}};
    for (const Case& c : cases) {
        ImageWriter w;
        // The name is set directly, without init, since markFailed only needs the string.
        w.fileName = c.before;
        w.markFailed(c.suffix);
        EXPECT_EQ(w.fileName, c.after) << c.before;
    }
}

TEST(ImageWriter, FormatFollowsTheName) {
    TempDir dir;
    const Image8 a = pattern(16, 16, 0);
    struct Case {
        const char* name;
        bool png;
    };
    // PNG is recognised in upper case and before another extension, so x.PNG.jpg is a PNG file.
    // Names that do not ask for it become JPEG, including one with no extension.
    const std::vector<Case> cases = {{"x.png", true},  {"x.PNG.jpg", true}, {"y.jpeg", false},
                                     {"noext", false}, {"z.jpg", false}};
    for (const Case& c : cases) {
        const std::string file = dir.file(c.name);
        {
            ImageWriter w;
            w.init({&a}, file, -1);
        }
        const std::string bytes = readFile(file);
        // Both signature checks need the first bytes, and substr(1, 3) would throw on an empty
        // file.
        ASSERT_GE(bytes.size(), 4u) << c.name;
        if (c.png)
            EXPECT_EQ(bytes.substr(1, 3), "PNG") << c.name;
        else
            EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF", 3)) << c.name;
    }
}

TEST(ImageWriter, IdleWritersDrawAndWriteNothing) {
    TempDir dir;
    LogCapture log(AR::Common::Logger::ERROR);
    const std::string file = dir.file("never.jpg");
    {
        ImageWriter w;
        w.drawLine(Vec2(1, 1), 0, Vec2(2, 2), 0, Pixel24{{1, 1, 1}}); // before init
        // An empty image list is refused with a logged check, and the writer stays idle.
        w.init({}, file, -1);
        EXPECT_FALSE(w.initialised);
        EXPECT_TRUE(log.contains("images.size() > 0"));
    }
    {
        const Image8 a(AR::Math::Vec2I(8, 8), 0);
        ImageWriter w;
        w.init({&a}, file, -1);
        // This writer was ready to save; clearing the flag alone must prevent it.
        w.initialised = false;
    }
    // Both writers were given the same path, so one check covers them. readFile yields an empty
    // string for a file that was not created.
    EXPECT_TRUE(readFile(file).empty());
}

TEST(ImageStorage, UnloadedStorageGivesTheSharedEmptyPointer) {
    NewRelocator::ImageStorage storage;
    const auto& a = storage.getImage(NewRelocator::UUID(std::make_pair(uint64_t(1), uint64_t(2))));
    const auto& b = storage.getImage(NewRelocator::UUID());
    EXPECT_FALSE(a);
    // Comparing addresses shows that both lookups return a reference to one lasting null pointer,
    // not to separate objects.
    EXPECT_EQ(&a, &b);
    LogCapture log(AR::Common::Logger::ERROR);
    // The map is filled by hand, so the flag that marks the storage as loaded must be set too.
    storage.imagesStored = true;
    storage.images[NewRelocator::UUID()] = std::make_unique<Image8>(AR::Math::Vec2I(4, 4), 1);
    EXPECT_TRUE(storage.getImage(NewRelocator::UUID()));
    // Once loaded, an unknown id still gives a null pointer, but now it is also logged.
    EXPECT_FALSE(storage.getImage(NewRelocator::UUID(std::make_pair(uint64_t(9), uint64_t(9)))));
    EXPECT_TRUE(log.contains("images.count(id) > 0"));
}

} // namespace
