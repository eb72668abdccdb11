/*
 * Images with known pixels are written through ImageIO into a scratch folder, and the results are
 * checked byte by byte, through the external convert and file programs, or by reading them back.
 * The write tests pin exact headers, row padding, colour conversion and failed writes. The read
 * tests pin which layouts each reader accepts, what happens to the target image on success and on
 * refusal, how often a reader waits, and which readers see files registered in memory. Pixel
 * patterns come from small functions of x and y, so expected values can be recomputed at any
 * position. Each test makes its own ScratchDir, but the FileSystem instance is shared, so memory
 * files registered there are taken out again.
 */
#include "AR/CV/Image/ImageIO.h"

#include "AR/CV/Image/ImageIOUtil.h"

#include "AR/Common/FileSystem.h"

#include "../../../Common/test/LogCapture.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace AR::CV;
using namespace ImageFileTest;
using AR::Common::Logger;
using AR::Common::Path;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;

namespace {

// The ASSERT inside ends only this helper, not the calling test, and it needs a void return type.
// Pixels are set through atInternal, so the pattern is right whatever the stride.
template <typename T>
void fill(Image<T>& image, int w, int h, T (*value)(int x, int y)) {
    ASSERT_TRUE(image.allocPixels(Vec2I(w, h)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.atInternal(x, y) = value(x, y);
}

// The three channels follow different formulas, so swapped channels or swapped axes change the
// result. For example (3, 2) gives 120, 125, 15.
Pixel24 rgbAt(int x, int y) {
    return Pixel24{{static_cast<unsigned char>(x * 40), static_cast<unsigned char>(y * 60 + 5),
                    static_cast<unsigned char>(x * y + 9)}};
}

// The sum wraps modulo 256 on large images: (319, 239) gives 4147 + 7409 = 11556, stored as 36.
// Small images stay below the wrap, such as (4, 2) giving 114.
unsigned char greyAt(int x, int y) {
    return static_cast<unsigned char>(x * 13 + y * 31);
}

// An 8-bit image whose rows are wider than the image (stride > width).
void paddedGrey(Image8& image, int w, int h) {
    // Allocating wide first and narrow second relies on allocPixels keeping the larger buffer. The
    // 0xEE fill covers both image and padding, so the caller must set the visible pixels
    // afterwards; a padding byte that leaks into a file then shows up as 0xEE.
    ASSERT_TRUE(image.allocPixels(Vec2I(w + 5, h)));
    std::memset(image.pixels(), 0xEE, size_t(w + 5) * h);
    ASSERT_TRUE(image.allocPixels(Vec2I(w, h)));
}

} // namespace

// ---- writing ----

TEST(TypedImageWrite, PgmHeaderAndRowsWithoutPadding) {
    ScratchDir dir;
    Image8 image(Vec2I(8, 2), 0);
    ASSERT_TRUE(image.allocPixels(Vec2I(3, 2)));
    // Guards the setup: if the second allocation had shrunk the rows to 3 bytes, the test would no
    // longer prove that padding is left out.
    ASSERT_GT(image.bufferSize()(0), 3);
    const unsigned char px[2][3] = {{1, 2, 3}, {250, 0, 128}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.atInternal(x, y) = px[y][x];
    // Both values of the last argument must give the same bytes here.
    for (bool flag : {false, true}) {
        ASSERT_TRUE(ImageIO::writePGM(Path(dir.file("a.pgm")), image, flag));
        const std::string header = "P5\n# Created by Brevant\n3 2\n255\n";
        // The colour test below skips the same 32 bytes, since its size text "5 1" is as long as
        // "3 2".
        ASSERT_EQ(header.size(), 32u);
        // The explicit length 6 is needed because the pixel data holds a zero byte, where a plain
        // C string would end.
        EXPECT_EQ(text(readFile(dir.file("a.pgm"))), header + std::string("\x01\x02\x03\xfa\x00\x80", 6));
    }
    // An image without rows is a valid write: the result is the header alone.
    Image8 noRows;
    ASSERT_TRUE(noRows.allocPixels(Vec2I(7, 0)));
    ASSERT_TRUE(ImageIO::writePGM(Path(dir.file("e.pgm")), noRows, false));
    EXPECT_EQ(text(readFile(dir.file("e.pgm"))), "P5\n# Created by Brevant\n7 0\n255\n");
}

// The expected values fit (2r + 5g + b) / 8, truncated once after summing. Pure red gives 510 / 8
// = 63 and pure green 1275 / 8 = 159. Truncating each channel on its own would turn white into 63
// + 159 + 31 = 253 instead of 255, and (1, 1, 1) into 0 instead of 1.
TEST(TypedImageWrite, ColourToGreyWeights) {
    ScratchDir dir;
    const struct {
        Pixel24 rgb;
        unsigned char grey;
    } cases[] = {{{{255, 0, 0}}, 63}, {{{0, 255, 0}}, 159}, {{{0, 0, 255}}, 31}, {{{255, 255, 255}}, 255},
                 {{{1, 1, 1}}, 1}};
    Image<Pixel24> image;
    ASSERT_TRUE(image.allocPixels(Vec2I(5, 1)));
    for (int i = 0; i < 5; ++i)
        image.atInternal(i, 0) = cases[i].rgb;
    ASSERT_TRUE(ImageIO::writePGM(Path(dir.file("g.pgm")), image, false));
    const Bytes file = readFile(dir.file("g.pgm"));
    ASSERT_EQ(file.size(), 32u + 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(file[32 + i], cases[i].grey) << i;
}

TEST(TypedImageWrite, BmpFixturesAndImageMagick) {
    ScratchDir dir;
    Image16 one(Vec2I(1, 1), 0xFFFF);
    ASSERT_TRUE(ImageIO::writeBMP(Path(dir.file("one.bmp")), one, true));
    Bytes b = readFile(dir.file("one.bmp"));
    // 54 header bytes, 3 colour bytes and 1 byte that pads the row to a multiple of four.
    ASSERT_EQ(b.size(), 58u);
    // Fields are little-endian: file size 58, pixel offset 54, info header size 40, width 1,
    // height 1, one plane, 24 bits, no compression, and a pixel data size of 4 that includes the
    // padding byte.
    const Bytes header24 = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                            24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 54), header24);
    // The 5- and 6-bit fields are widened by shifts alone, so full white becomes 31 << 3 = 0xF8
    // and 63 << 2 = 0xFC, not 0xFF.
    EXPECT_EQ(Bytes(b.begin() + 54, b.end()), (Bytes{0xF8, 0xFC, 0xF8, 0}));

    Image16 im(Vec2I(3, 2), 0);
    // The top row holds pure red, green and blue in 565 layout. The bottom row starts with a mixed
    // value whose two bytes differ, which exposes a wrong byte order.
    im.atInternal(0, 0) = 0xF800;
    im.atInternal(1, 0) = 0x07E0;
    im.atInternal(2, 0) = 0x001F;
    im.atInternal(0, 1) = 0x1234;
    ASSERT_TRUE(ImageIO::writeBMP(Path(dir.file("b16.bmp")), im, false));
    b = readFile(dir.file("b16.bmp"));
    // 54 header bytes, 12 bytes of colour masks, and two rows of 6 bytes padded to 8.
    ASSERT_EQ(b.size(), 82u);
    // The pixel offset moves to 66 to make room for the masks, and compression 3 tells a reader
    // that the masks are there.
    EXPECT_EQ(b[10], 66);
    EXPECT_EQ(b[28], 16);
    EXPECT_EQ(b[30], 3);
    // The red, green and blue masks 0xF800, 0x07E0 and 0x001F, each as a little-endian 32-bit
    // value.
    EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + 66), (Bytes{0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0}));
    // Bottom row first, each row three values and two zero bytes.
    EXPECT_EQ(Bytes(b.begin() + 66, b.end()),
              (Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0xE0, 0x07, 0x1F, 0, 0, 0}));

    // ImageMagick reads both files to the same colours.
    ASSERT_TRUE(ImageIO::writeBMP(Path(dir.file("b24.bmp")), im, true));
    const Bytes magick24 = run("convert '" + dir.file("b24.bmp") + "' -depth 8 rgb:-");
    ASSERT_EQ(magick24.size(), 18u);
    // Top row red, green, blue; bottom row 0x1234 = r 2, g 17, b 20 expanded by shifts.
    EXPECT_EQ(Bytes(magick24.begin(), magick24.begin() + 9), (Bytes{0xF8, 0, 0, 0, 0xFC, 0, 0, 0, 0xF8}));
    // Worked through: 2 << 3 = 0x10, 17 << 2 = 0x44, 20 << 3 = 0xA0.
    EXPECT_EQ(Bytes(magick24.begin() + 9, magick24.begin() + 12), (Bytes{0x10, 0x44, 0xA0}));
    const Bytes magick16 = run("convert '" + dir.file("b16.bmp") + "' -depth 8 rgb:-");
    ASSERT_EQ(magick16.size(), 18u);
    EXPECT_EQ(magick16[0], 0xFF); // ImageMagick scales 5-bit fields to full range
    EXPECT_EQ(magick16[4], 0xFF);
    EXPECT_EQ(magick16[8], 0xFF);

    // At width 4 a row is 12 or 8 bytes, already a multiple of four, so a writer that adds padding
    // regardless would fail on the file size.
    Image16 four(Vec2I(4, 1), 0);
    ASSERT_TRUE(ImageIO::writeBMP(Path(dir.file("w4.bmp")), four, true));
    EXPECT_EQ(readFile(dir.file("w4.bmp")).size(), 54u + 12);
    ASSERT_TRUE(ImageIO::writeBMP(Path(dir.file("w4.bmp")), four, false));
    EXPECT_EQ(readFile(dir.file("w4.bmp")).size(), 66u + 8);
}

TEST(TypedImageWrite, PngAndJpegThroughTheFileLayer) {
    ScratchDir dir;
    Image<Pixel24> rgb;
    fill(rgb, 6, 4, rgbAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("c.png")), rgb));
    Bytes expected;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const Pixel24 p = rgbAt(x, y);
            expected.insert(expected.end(), p.c, p.c + 3);
        }
    // PNG is lossless, so the decoded pixels must match exactly. Forcing the colour type and depth
    // keeps the output at three bytes per pixel.
    EXPECT_EQ(run("convert '" + dir.file("c.png") + "' -define png:color-type=2 -depth 8 rgb:-"), expected);
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("c.jpg")), rgb, 90));
    // JPEG is lossy, so only the file type is checked here, not the pixels.
    EXPECT_NE(text(run("file -b '" + dir.file("c.jpg") + "'")).find("JPEG"), std::string::npos);
    // Quality beyond 100 is the best quality, not its low eight bits.
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("q200.jpg")), rgb, 200));
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("q100.jpg")), rgb, 100));
    EXPECT_EQ(readFile(dir.file("q200.jpg")), readFile(dir.file("q100.jpg")));

    Image8 grey;
    // The rows are wider than the image, so writePNG has to follow the stride; the 0xEE filler
    // must not reach the file.
    paddedGrey(grey, 5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            grey.atInternal(x, y) = greyAt(x, y);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("g.png")), grey));
    Bytes greyBytes;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            greyBytes.push_back(greyAt(x, y));
    EXPECT_EQ(run("convert '" + dir.file("g.png") + "' -depth 8 gray:-"), greyBytes);

    // 16 bits: the LUM16 label gives a 16-bit grey PNG; RGB565 is logged and written as RGB.
    LogCapture log(Logger::ERROR);
    Image16 deep(Vec2I(2, 1), 0x1234);
    deep.setFormat(AR::Common::GRAYSCALE16);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("d.png")), deep));
    EXPECT_EQ(run("convert '" + dir.file("d.png") + "' -depth 16 -endian MSB gray:-"),
              (Bytes{0x12, 0x34, 0x12, 0x34}));
    // Checked before the RGB565 image is written, because that write logs this very name and the
    // capture keeps running.
    EXPECT_FALSE(log.contains("AR_IMAGE_FORMAT_RGB565"));
    // No setFormat call here: an Image16 carries the RGB565 label by default. The PNG write logs
    // an error yet still succeeds, while the JPEG write of the same image fails.
    Image16 rgb565(Vec2I(1, 1), 0xF800);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("565.png")), rgb565));
    EXPECT_TRUE(log.contains("nImage.getImageBuffer().imgInfo.format != AR_IMAGE_FORMAT_RGB565"));
    EXPECT_EQ(run("convert '" + dir.file("565.png") + "' -depth 8 rgb:-"), (Bytes{0xF8, 0, 0}));
    EXPECT_FALSE(ImageIO::writeJPG(Path(dir.file("x.jpg")), rgb565, 90));
    EXPECT_TRUE(log.contains("Image Saving - Could not save the JPEG image"));

    // A common image is written in its own format and stride.
    auto common = AR::Common::Image::create(AR::Common::Image::Size(5, 3), AR::Common::GRAYSCALE);
    ASSERT_TRUE(common);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            common->getData()[y * common->getStride() + x] = greyAt(x, y);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("common.png")), *common));
    EXPECT_EQ(run("convert '" + dir.file("common.png") + "' -depth 8 gray:-"), greyBytes);
}

TEST(TypedImageWrite, MissingFolderWritesNothing) {
    ScratchDir dir;
    const Path path(dir.file("no/such/x"));
    Image8 grey(Vec2I(2, 2), 1);
    Image<Pixel24> rgb(Vec2I(2, 2), Pixel24{{1, 2, 3}});
    Image16 wide(Vec2I(2, 2), 7);
    EXPECT_FALSE(ImageIO::writePGM(path, grey, false));
    EXPECT_FALSE(ImageIO::writePGM(path, rgb, false));
    EXPECT_FALSE(ImageIO::writePNG(path, grey));
    EXPECT_FALSE(ImageIO::writePNG(path, rgb));
    EXPECT_FALSE(ImageIO::writeJPG(path, grey, 90));
    EXPECT_FALSE(ImageIO::writeJPG(path, rgb, 90));
    EXPECT_FALSE(ImageIO::writeBMP(path, wide, true));
    // The writers must not create the missing folders on the way to failing.
    EXPECT_FALSE(fileExists(dir.file("no")));
}

// A file that opens but takes no bytes: the image is not written, so the
// writers must not report it as written.
TEST(TypedImageWrite, LostBytesAreAFailedWrite) {
    // /dev/full opens normally but refuses data with a "no space" error. Platforms without it skip
    // the test. Files this small can sit in a stream buffer, so such an error may surface only at
    // flush or close, and a writer that checks just the individual writes could miss it.
    if (std::FILE* probe = std::fopen("/dev/full", "wb"))
        std::fclose(probe);
    else
        GTEST_SKIP() << "no /dev/full";
    const Path full("/dev/full");
    Image8 grey(Vec2I(4, 3), 9);
    Image<Pixel24> rgb(Vec2I(4, 3), Pixel24{{1, 2, 3}});
    Image16 wide(Vec2I(4, 3), 7);
    EXPECT_FALSE(ImageIO::writePGM(full, grey, false));
    EXPECT_FALSE(ImageIO::writePGM(full, rgb, false));
    EXPECT_FALSE(ImageIO::writeBMP(full, wide, true));
    EXPECT_FALSE(ImageIO::writeBMP(full, wide, false));
}

// ---- reading ----

TEST(TypedImageRead, ExtensionsDecideTheFileType) {
    ScratchDir dir;
    Image<Pixel24> rgb;
    fill(rgb, 4, 3, rgbAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("a.png")), rgb));
    for (const char* name : {"A.PNG", "b.Png", "c.dat", "d.pgm.bak", "nodot"})
        run("cp '" + dir.file("a.png") + "' '" + dir.file(name) + "'");
    struct Case {
        const char* name;
        bool readable;
    } cases[] = {{"A.PNG", true}, {"b.Png", true}, {"c.dat", false}, {"d.pgm.bak", false}, {"nodot", false}};
    for (const Case& c : cases) {
        Image<Pixel24> out;
        EXPECT_EQ(ImageIO::readRGB24Image(Path(dir.file(c.name)), out, 1), c.readable) << c.name;
        if (c.readable) {
            EXPECT_EQ(out.atInternal(3, 2).c[1], rgbAt(3, 2).c[1]);
        }
    }
    // The PNG readers ignore the extension.
    Image8 grey;
    fill(grey, 3, 3, greyAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("g.png")), grey));
    run("cp '" + dir.file("g.png") + "' '" + dir.file("g.dat") + "'");
    Image8 back;
    ASSERT_TRUE(ImageIO::readPNG(Path(dir.file("g.dat")), back, 1));
    EXPECT_EQ(back.atInternal(2, 2), greyAt(2, 2));
}

TEST(TypedImageRead, ConvertingReaders) {
    ScratchDir dir;
    // RGBA made by ImageMagick, alpha varied: grey ignores it.
    const std::string rgba = dir.file("rgba.png");
    // Five pixels appended side by side, with the same colours as in the grey weight test, so the
    // same grey values are expected. If alpha were multiplied in, red at 0.5 would come out near
    // half of 63.
    run("convert -size 1x1 'xc:rgba(255,0,0,0.5)' 'xc:rgba(0,255,0,1)' 'xc:rgba(0,0,255,0.2)' "
        "'xc:rgba(255,255,255,1)' 'xc:rgba(1,1,1,0.9)' +append -define png:color-type=6 '" + rgba + "'");
    Image8 grey;
    ASSERT_TRUE(ImageIO::readImageConvertToLuminance(Path(rgba), grey, 1));
    ASSERT_EQ(grey.width(), 5);
    const unsigned char expected[5] = {63, 159, 31, 255, 1};
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(grey.atInternal(x, 0), expected[x]) << x;

    // The same from RGB, into an image that keeps a larger buffer.
    const std::string rgb = dir.file("rgb.png");
    run("convert '" + rgba + "' -alpha off -define png:color-type=2 '" + rgb + "'");
    // The target starts larger and filled with 9, so both a size that is not updated and stale
    // pixels would be noticed.
    Image8 big(Vec2I(40, 30), 9);
    ASSERT_TRUE(ImageIO::readImageConvertToLuminance(Path(rgb), big, 1));
    EXPECT_EQ(big.size(), Vec2I(5, 1));
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(big.atInternal(x, 0), expected[x]) << x;

    // RGBA -> RGB drops alpha and keeps the image's stamps; grey -> RGB resets them.
    Image<Pixel24> colour;
    // The timestamp is set once and checked after both reads. The RGBA read has to come first,
    // because the grey read resets the stamp to -1.
    colour.setDataTimestamp(77);
    // A default-constructed id, used below as the expected value after the reset.
    AR::CV::CamImageId id;
    ASSERT_TRUE(ImageIO::readImageConvertToRGB24(Path(rgba), colour, 1));
    EXPECT_EQ(colour.atInternal(0, 0).c[0], 255);
    EXPECT_EQ(colour.atInternal(0, 0).c[1], 0);
    EXPECT_EQ(colour.getDataTimestamp(), 77);
    Image8 g(Vec2I(2, 1), 200);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("g.png")), g));
    ASSERT_TRUE(ImageIO::readImageConvertToRGB24(Path(dir.file("g.png")), colour, 1));
    EXPECT_EQ(colour.atInternal(1, 0).c[0], 200);
    EXPECT_EQ(colour.atInternal(1, 0).c[2], 200);
    EXPECT_EQ(colour.getDataTimestamp(), -1);
    EXPECT_EQ(colour.getCamId(), id);
}

TEST(TypedImageRead, DirectReadersRefuseOtherLayoutsUntouched) {
    ScratchDir dir;
    Image8 grey;
    fill(grey, 4, 4, greyAt);
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("g.jpg")), grey, 90));
    ASSERT_TRUE(ImageIO::writePGM(Path(dir.file("g.pgm")), grey, false));
    Image<Pixel24> rgbFile;
    fill(rgbFile, 4, 4, rgbAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("c.png")), rgbFile));
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("c.jpg")), rgbFile, 90));

    Image<Pixel24> rgb(Vec2I(2, 2), Pixel24{{1, 2, 3}});
    // Remembering the buffer address shows that a refused read does not even reallocate; the size
    // alone would not reveal that.
    const Pixel24* before = rgb.pixels();
    EXPECT_FALSE(ImageIO::readRGB24Image(Path(dir.file("g.jpg")), rgb, 1));
    EXPECT_FALSE(ImageIO::readRGB24Image(Path(dir.file("g.pgm")), rgb, 1));
    EXPECT_EQ(rgb.pixels(), before);
    EXPECT_EQ(rgb.size(), Vec2I(2, 2));
    Image<Pixel32> rgba(Vec2I(2, 2), Pixel32{{1, 2, 3, 4}});
    // The RGBA reader does not add an alpha channel to a three-channel file; it refuses it.
    EXPECT_FALSE(ImageIO::readRGBA32Image(Path(dir.file("c.jpg")), rgba, 1));
    Image8 eight(Vec2I(2, 2), 5);
    EXPECT_FALSE(ImageIO::readPNG(Path(dir.file("c.png")), eight, 1));
    EXPECT_EQ(eight.atInternal(1, 1), 5);
    Image16 sixteen(Vec2I(2, 2), 5);
    EXPECT_FALSE(ImageIO::readPNG(Path(dir.file("c.png")), sixteen, 1));

    // A 16-bit grey PNG into an unlabelled Image16: pixels read, label kept.
    Image16 deep(Vec2I(3, 1), 0x1234);
    deep.setFormat(AR::Common::GRAYSCALE16);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("d.png")), deep));
    ASSERT_TRUE(ImageIO::readPNG(Path(dir.file("d.png")), sixteen, 1));
    EXPECT_EQ(sixteen.atInternal(2, 0), 0x1234);
    // The reader copies 16-bit grey values but leaves the label at RGB565, so a caller that relies
    // on the format must set it.
    EXPECT_EQ(sixteen.getImageBuffer().imgInfo.format, AR_IMAGE_FORMAT_RGB565);

    // A smaller file into a larger image: the file's size and a dense stride.
    Image8 large(Vec2I(640, 480), 1);
    Image8 small;
    fill(small, 320, 240, greyAt);
    ASSERT_TRUE(ImageIO::writePGM(Path(dir.file("s.pgm")), small, false));
    ASSERT_TRUE(ImageIO::readPGM(Path(dir.file("s.pgm")), large, 1));
    EXPECT_EQ(large.size(), Vec2I(320, 240));
    // Unlike a plain allocPixels to a smaller size, the read does not keep the old wide rows: the
    // stride becomes 320, not 640.
    EXPECT_EQ(large.stride(), 320);
    EXPECT_EQ(large.atInternal(319, 239), greyAt(319, 239));
    Image8 lum;
    ASSERT_TRUE(ImageIO::readLuminanceImage(Path(dir.file("g.jpg")), lum, 1));
    EXPECT_EQ(lum.size(), Vec2I(4, 4));
    EXPECT_TRUE(ImageIO::readLuminanceImage(Path(dir.file("g.pgm")), lum, 1));
    // This reader takes only files that are already grey. Colour files need
    // readImageConvertToLuminance.
    EXPECT_FALSE(ImageIO::readLuminanceImage(Path(dir.file("c.png")), lum, 1));

    // An image that views memory it does not own is reported; that memory is
    // left as it was and the image gets a buffer of its own.
    unsigned char outside[16];
    // A known fill makes any write into the foreign memory visible in the last check of this test.
    std::memset(outside, 0x5A, sizeof outside);
    Image8 view;
    view.setView(outside, Vec2I(4, 4), 4, 4);
    LogCapture log(Logger::ERROR);
    ASSERT_TRUE(ImageIO::readPGM(Path(dir.file("g.pgm")), view, 1));
    EXPECT_TRUE(log.contains("mOwner"));
    EXPECT_NE(view.pixels(), outside);
    EXPECT_EQ(view.atInternal(3, 3), greyAt(3, 3));
    EXPECT_EQ(Bytes(outside, outside + 16), Bytes(16, 0x5A));
}

TEST(TypedImageRead, MissingFilesAndAttempts) {
    ScratchDir dir;
    SleepRecorder sleeps;
    Image8 grey;
    EXPECT_FALSE(ImageIO::readPGM(Path(dir.file("none.pgm")), grey, 5));
    // readPGM gives up on a missing file without waiting, even with five attempts allowed.
    EXPECT_TRUE(sleeps.sleeps.empty());
    Image<Pixel24> rgb;
    EXPECT_FALSE(ImageIO::readRGB24Image(Path(dir.file("none.png")), rgb, 3));
    // One wait per attempt, the last one included. The recorder accumulates, so the unchanged
    // count of 3 after the next call means that readLuminanceImage did not wait at all.
    EXPECT_EQ(sleeps.sleeps.size(), 3u);
    EXPECT_FALSE(ImageIO::readLuminanceImage(Path(dir.file("none.png")), grey, 3));
    EXPECT_EQ(sleeps.sleeps.size(), 3u);

    Image8 g(Vec2I(2, 2), 3);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("g.png")), g));
    LogCapture log(Logger::ERROR);
    // The file exists and is valid, so the failure comes only from the attempt count, which must
    // be at least 1.
    EXPECT_FALSE(ImageIO::readPNG(Path(dir.file("g.png")), grey, 0));
    EXPECT_TRUE(log.contains("maxReadAttempts>0"));
}

TEST(TypedImageRead, CommonImageFromPng) {
    ScratchDir dir;
    Image<Pixel24> rgb;
    fill(rgb, 5, 2, rgbAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("c.png")), rgb));
    AR::Common::SmartPtr<AR::Common::Image> image;
    ASSERT_TRUE(ImageIO::readPNG(Path(dir.file("c.png")), image, 1));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->getFormat(), AR::Common::RGB888);
    EXPECT_EQ(image->getStride(), 15u);
    // Byte 15 + 12 + 2 = 29 is the last of the 30 bytes: the blue value of pixel (4, 1), which is
    // 4 * 1 + 9 = 13.
    EXPECT_EQ(image->getData()[1 * 15 + 4 * 3 + 2], rgbAt(4, 1).c[2]);

    // A failed pixel load leaves the new image in the pointer.
    AR::Common::SmartPtr<AR::Common::Image> old = image;
    Bytes png = readFile(dir.file("c.png"));
    // The closing PNG chunk takes 12 bytes, so cutting 20 also damages the chunk before it. The
    // start of the file stays intact, so the size and format can still be read and an image
    // created before the pixels fail.
    png.resize(png.size() - 20);
    writeFile(dir.file("cut.png"), png);
    EXPECT_FALSE(ImageIO::readPNG(Path(dir.file("cut.png")), image, 1));
    EXPECT_TRUE(image);
    EXPECT_NE(image.get(), old.get());
}

TEST(TypedImageRead, OnlyTheLuminanceReaderSeesMemoryBackedFiles) {
    ScratchDir dir;
    SleepRecorder sleeps;
    Image8 grey;
    fill(grey, 5, 3, greyAt);
    ASSERT_TRUE(ImageIO::writePNG(Path(dir.file("g.png")), grey));
    ASSERT_TRUE(ImageIO::writeJPG(Path(dir.file("g.jpg")), grey, 90));
    auto& fileSystem = AR::Common::FileSystem::getInstance();
    for (const char* name : {"g.png", "g.jpg"}) {
        // The pixels the platform file gives.
        Image8 fromDisk;
        // The disk file serves as the reference instead of greyAt, because JPEG does not preserve
        // the pixels exactly.
        ASSERT_TRUE(ImageIO::readLuminanceImage(Path(dir.file(name)), fromDisk, 1)) << name;
        // The prefix goes in front so that the extension survives; the reader picks the file type
        // from it.
        const Path memoryPath(dir.file(std::string("memory-") + name)); // no platform file of this name
        NamedMemoryFile file(blockOf(readFile(dir.file(name))), memoryPath);
        fileSystem.registerMemoryInFile(&file);
        Image8 lum(Vec2I(2, 2), 1);
        EXPECT_TRUE(ImageIO::readLuminanceImage(memoryPath, lum, 1)) << name;
        ASSERT_EQ(lum.size(), Vec2I(5, 3)) << name;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(lum.atInternal(x, y), fromDisk.atInternal(x, y)) << name << " " << x << "," << y;
        Image8 other(Vec2I(2, 2), 1);
        // The other readers look only at the platform's files, so they fail while the memory file
        // is still registered, and they leave the target at 2 x 2.
        EXPECT_FALSE(ImageIO::readImageConvertToLuminance(memoryPath, other, 1)) << name;
        EXPECT_FALSE(ImageIO::readPNG(memoryPath, other, 1)) << name;
        EXPECT_EQ(other.size(), Vec2I(2, 2));
        // The file system was given a pointer to a local object, so it must be unregistered before
        // the loop body ends. The read that follows shows that the earlier success came from the
        // registration alone.
        fileSystem.unregisterMemoryInFile(&file);
        EXPECT_FALSE(ImageIO::readLuminanceImage(memoryPath, lum, 1)) << name;
    }
    // A file under the memory files' own name carries no extension: no type.
    AR::Common::MemoryInFile unnamed(blockOf(readFile(dir.file("g.png"))));
    fileSystem.registerMemoryInFile(&unnamed);
    Image8 lum;
    EXPECT_FALSE(ImageIO::readLuminanceImage(unnamed.getPath(), lum, 1));
    fileSystem.unregisterMemoryInFile(&unnamed);
}
