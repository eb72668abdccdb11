/*
 * Checks float images written to and read from ZT and PFM files, depth images rendered to PGM and
 * PNG, and the number conversions involved. The expected files are put together byte by byte by
 * small helpers, which fixes byte order, row order and header fields independently of the code
 * under test. Some results are also decoded with ImageMagick's convert command, which must be
 * installed. Malformed, oversized or shortened input has to be refused, and a refused write must
 * leave no file behind.
 */
#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/ImageOps.h"
#include "AR/Common/FileSystem.h"

#include "../../../Common/test/LogCapture.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

using namespace AR::CV;
using namespace ImageFileTest;
using AR::Common::Logger;
using AR::Common::Path;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;

namespace {

// Copies the bytes because reading a float through an integer pointer is undefined in C++. floatOf
// is the inverse, and together they let tests name exact bit patterns.
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Shifting gives the highest byte first on hosts of either byte order: 1.0f is 0x3F800000 and
// becomes 3F 80 00 00.
Bytes bigEndian(uint32_t u) {
    return {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
            static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

// Builds an 8-byte header with width and height as big-endian 16-bit numbers, then appends the
// floats in the order given, which for this format means bottom row first. The number of floats is
// not checked against w * h, and the tests use that to make files that are too short.
Bytes ztFile(int w, int h, const std::vector<float>& storedOrder) {
    Bytes b = {8, 0, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w),
               static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h), 0, 0};
    for (float f : storedOrder) {
        const Bytes v = bigEndian(bitsOf(f));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

} // namespace

TEST(UnsignedConversion, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    // Fractions are cut off, negative values give 0, and values from 2^32 up, infinity and NaN
    // give 4294967295; a plain cast would be undefined for these. 4294967040 is 2^32 - 256, the
    // largest float below 2^32, and must pass unchanged.
    const struct {
        float x;
        uint32_t u;
    } cases[] = {{2.9f, 2},     {0.5f, 0},         {-1.0f, 0},         {-inf, 0},
                 {inf, 4294967295u}, {std::nanf(""), 4294967295u}, {4294967296.0f, 4294967295u},
                 {4294967040.0f, 4294967040u}, {70000.0f, 70000}};
    for (const auto& c : cases)
        EXPECT_EQ(ImageOps::toUnsigned32(c.x), c.u) << c.x;
}

TEST(ZTFiles, FixtureBytesAndRowOrder) {
    ScratchDir dir;
    Image<float> row(Vec2I(2, 1), 0.0f);
    row.atInternal(0, 0) = 1.0f;
    row.atInternal(1, 0) = -2.0f;
    ASSERT_TRUE(ImageIO::writeZT(Path(dir.file("a.zt")), row));
    EXPECT_EQ(readFile(dir.file("a.zt")),
              (Bytes{0x08, 0, 0, 2, 0, 1, 0, 0, 0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}));

    Image<float> column(Vec2I(1, 2), 0.0f);
    column.atInternal(0, 0) = 1.0f;
    column.atInternal(0, 1) = 2.0f;
    ASSERT_TRUE(ImageIO::writeZT(Path(dir.file("c.zt")), column));
    // The file holds the bottom row first, so the 2 of row 1 precedes the 1 of row 0. Reading has
    // to turn the rows back.
    EXPECT_EQ(readFile(dir.file("c.zt")), ztFile(1, 2, {2.0f, 1.0f}));
    // Starts with another size and content, so the checks below also show that reading resizes the
    // image.
    Image<float> back(Vec2I(9, 9), 5.0f);
    ASSERT_TRUE(ImageIO::readZT(Path(dir.file("c.zt")), back));
    EXPECT_EQ(back.size(), Vec2I(1, 2));
    EXPECT_EQ(back.atInternal(0, 0), 1.0f);
    EXPECT_EQ(back.atInternal(0, 1), 2.0f);
}

TEST(ZTFiles, SixteenBitValuesThroughTheScale) {
    ScratchDir dir;
    Image16 image(Vec2I(2, 1), 0);
    image.atInternal(0, 0) = 1000;
    image.atInternal(1, 0) = 1500;
    ASSERT_TRUE(ImageIO::writeZT(Path(dir.file("s.zt")), image));
    const Bytes b = readFile(dir.file("s.zt"));
    ASSERT_EQ(b.size(), 16u);
    // 1500 times 0.001f rounds to one step above 1.5, hence the final 0x01. Dividing by 1000 would
    // give exactly 1.5 and different bytes.
    EXPECT_EQ(Bytes(b.begin() + 8, b.end()), (Bytes{0x3F, 0x80, 0, 0, 0x3F, 0xC0, 0, 0x01}));

    // Stored floats read back through times 1000.
    writeFile(dir.file("v.zt"), ztFile(4, 1, {1.5f, 70.0f, -1.0f, floatOf(0x3FC00001)}));
    Image16 values;
    ASSERT_TRUE(ImageIO::readZT(Path(dir.file("v.zt")), values));
    EXPECT_EQ(values.atInternal(0, 0), 1500);
    // 70.0 becomes 70000, of which the low 16 bits remain: 70000 - 65536 = 4464. The negative
    // value below gives 0 instead of wrapping.
    EXPECT_EQ(values.atInternal(1, 0), 4464);
    EXPECT_EQ(values.atInternal(2, 0), 0);
    EXPECT_EQ(values.atInternal(3, 0), 1500);

    // Every 16-bit value survives the trip.
    Image16 all(Vec2I(256, 256), 0);
    // Each value is scaled down, rounded to a float and scaled up again. A product that ended just
    // below its integer would be cut to one less, so all 65536 values are tried.
    for (int i = 0; i < 65536; ++i)
        all.atInternal(i % 256, i / 256) = static_cast<unsigned short>(i);
    ASSERT_TRUE(ImageIO::writeZT(Path(dir.file("all.zt")), all));
    Image16 allBack;
    ASSERT_TRUE(ImageIO::readZT(Path(dir.file("all.zt")), allBack));
    int wrong = 0;
    for (int i = 0; i < 65536; ++i)
        wrong += allBack.atInternal(i % 256, i / 256) != i;
    EXPECT_EQ(wrong, 0);
}

TEST(ZTFiles, RefusedHeadersAndShortFiles) {
    ScratchDir dir;
    // A width of 4096 is still accepted, while 4097 is refused on either axis. The other refusals
    // are a 2 by 2 file with three floats, a zero size, a header cut after 4 bytes, a first byte
    // of 7 instead of 8, and an empty file.
    struct Case {
        Bytes file;
        bool ok;
    } cases[] = {
        {ztFile(4096, 1, std::vector<float>(4096, 1.0f)), true},
        {ztFile(4097, 1, std::vector<float>(4097, 1.0f)), false},
        {ztFile(1, 4097, {}), false},
        {ztFile(2, 2, {1.0f, 2.0f, 3.0f}), false},
        {ztFile(0, 0, {}), false},
        {Bytes{8, 0, 0, 1}, false},
        {Bytes{7, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, false},
        {Bytes{}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        writeFile(dir.file("z.zt"), cases[i].file);
        Image<float> f(Vec2I(1, 1), 3.0f);
        EXPECT_EQ(ImageIO::readZT(Path(dir.file("z.zt")), f), cases[i].ok) << i;
    }
    // 65536 columns cannot be stored in the header: refused, nothing written.
    Image<float> wide(Vec2I(65536, 1), 0.0f);
    EXPECT_FALSE(ImageIO::writeZT(Path(dir.file("wide.zt")), wide));
    EXPECT_FALSE(fileExists(dir.file("wide.zt")));
    Image<float> none;
    EXPECT_FALSE(ImageIO::readZT(Path(dir.file("missing.zt")), none));

    // Without a platform file, a memory-backed file of that path is read.
    const Path memoryPath(dir.file("memory.zt"));
    NamedMemoryFile memory(blockOf(ztFile(1, 2, {2.0f, 1.0f})), memoryPath);
    AR::Common::FileSystem::getInstance().registerMemoryInFile(&memory);
    Image<float> fromMemory;
    EXPECT_TRUE(ImageIO::readZT(memoryPath, fromMemory));
    // Comes before the ASSERT below, since a failed ASSERT leaves the function and the file system
    // would keep a pointer to the destroyed local object.
    AR::Common::FileSystem::getInstance().unregisterMemoryInFile(&memory);
    ASSERT_EQ(fromMemory.size(), Vec2I(1, 2));
    EXPECT_EQ(fromMemory.atInternal(0, 0), 1.0f);
    EXPECT_EQ(fromMemory.atInternal(0, 1), 2.0f);
}

TEST(PfmFiles, FixtureBytesAndImageMagick) {
    ScratchDir dir;
    Image<float> image(Vec2I(2, 2), 0.0f);
    image.atInternal(0, 0) = 0.25f;
    image.atInternal(1, 0) = 0.5f;
    image.atInternal(0, 1) = 0.75f;
    image.atInternal(1, 1) = 1.0f;
    auto le = [](float f) {
        Bytes b(4);
        std::memcpy(b.data(), &f, 4);
        return b;
    };
    // PFM stores the bottom row first, hence y runs from 1 to 0. extra appends that many zero
    // floats to each row.
    auto rowsOf = [&](int extra) {
        Bytes b;
        for (int y : {1, 0}) {
            for (int x = 0; x < 2; ++x) {
                const Bytes v = le(image.atInternal(x, y));
                b.insert(b.end(), v.begin(), v.end());
            }
            b.insert(b.end(), size_t(4 * extra), 0);
        }
        return b;
    };
    ASSERT_TRUE(ImageIO::writePFM(Path(dir.file("a.pfm")), image, 1.0f, 0));
    Bytes expected = {'P', 'f', '\n', '2', ' ', '2', '\n', '-', '1', '.', '0', '0', '0', '0', '0', '0', '\n'};
    Bytes rows = rowsOf(0);
    expected.insert(expected.end(), rows.begin(), rows.end());
    EXPECT_EQ(readFile(dir.file("a.pfm")), expected);
    // ImageMagick reads our floats, top row first.
    const Bytes magick = run("convert '" + dir.file("a.pfm") +
                             "' -define quantum:format=floating-point -depth 32 -endian LSB gray:-");
    ASSERT_EQ(magick.size(), 16u);
    float top[4];
    std::memcpy(top, magick.data(), 16);
    // ImageMagick keeps 16-bit quanta.
    EXPECT_NEAR(top[0], 0.25f, 1e-4);
    EXPECT_NEAR(top[1], 0.5f, 1e-4);
    EXPECT_NEAR(top[3], 1.0f, 1e-4);

    ASSERT_TRUE(ImageIO::writePFM(Path(dir.file("b.pfm")), image, 1.0f, 1));
    const Bytes b = readFile(dir.file("b.pfm"));
    // The header counts the padding: 2 columns plus 1 extra give a width of 3, and each row takes
    // 12 bytes.
    const std::string header = "Pf\n3 2\n-1.000000\n";
    EXPECT_EQ(text(Bytes(b.begin(), b.begin() + long(header.size()))), header);
    rows = rowsOf(1);
    EXPECT_EQ(Bytes(b.begin() + long(header.size()), b.end()), rows);

    ASSERT_TRUE(ImageIO::writePFM(Path(dir.file("z.pfm")), image, 0.0f, 0));
    EXPECT_EQ(text(readFile(dir.file("z.pfm"))).substr(0, 17), "Pf\n2 2\n-0.000000\n");
    // The middle value makes rows of 536870912 floats, and 4 bytes for each is 2^31, one more than
    // an int holds. With INT32_MAX the column count itself overflows.
    for (int extra : {-1, INT32_MAX / 4 - 1, INT32_MAX})
        EXPECT_FALSE(ImageIO::writePFM(Path(dir.file("n.pfm")), image, 1.0f, extra)) << extra;
    EXPECT_FALSE(fileExists(dir.file("n.pfm")));

    Image<float> back;
    float scale = 7;
    ASSERT_TRUE(ImageIO::readPFM(Path(dir.file("a.pfm")), back, scale));
    // The file says -1.000000: the sign carries the byte order, and the caller gets the magnitude.
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(back.atInternal(1, 0), 0.5f);
    EXPECT_EQ(back.atInternal(0, 1), 0.75f);
    // Negative zero is not negative: big-endian.
    ASSERT_TRUE(ImageIO::readPFM(Path(dir.file("z.pfm")), back, scale));
    // The floats were written in little-endian order but are read as big-endian, so 0.25f, which
    // is 0x3E800000, comes back with its bytes reversed.
    EXPECT_EQ(bitsOf(back.atInternal(0, 0)), __builtin_bswap32(bitsOf(0.25f)));
}

TEST(PfmFiles, ScaleDecidesByteOrderAndHeadersAreChecked) {
    ScratchDir dir;
    auto pfm = [](const std::string& header, const Bytes& data) {
        Bytes b(header.begin(), header.end());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    const Bytes be = bigEndian(bitsOf(3.0f));
    Bytes leBytes(4);
    const float three = 3.0f;
    std::memcpy(leBytes.data(), &three, 4);
    // A positive scale means big-endian data and a negative one little-endian, and -0.5 is
    // returned as 0.5. Refused are the colour tag PF, a space or carriage return after the tag, a
    // zero width, a missing height, a scale that is no number, sizes that are too large, and less
    // data than the header announces.
    struct Case {
        Bytes file;
        bool ok;
        float scale;
    } cases[] = {
        {pfm("Pf\n1 1\n1.0\n", be), true, 1.0f},
        {pfm("Pf\n1 1\n-0.5\n", leBytes), true, 0.5f},
        {pfm("PF\n1 1\n-1.0\n", leBytes), false, 0},
        {pfm("Pf \n1 1\n-1.0\n", leBytes), false, 0},
        {pfm("Pf\r\n1 1\n-1.0\n", leBytes), false, 0},
        {pfm("Pf\n0 1\n-1.0\n", {}), false, 0},
        {pfm("Pf\n1\n-1.0\n", leBytes), false, 0},
        {pfm("Pf\n1 1\nscale\n", leBytes), false, 0},
        {pfm("Pf\n4097 4097\n-1.0\n", leBytes), false, 0},
        {pfm("Pf\n99999999999 1\n-1.0\n", leBytes), false, 0},
        {pfm("Pf\n2 1\n-1.0\n", leBytes), false, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        writeFile(dir.file("p.pfm"), cases[i].file);
        Image<float> image;
        // Starts at a value that no case expects, so a scale left unset by the reader would be
        // noticed.
        float scale = 9;
        EXPECT_EQ(ImageIO::readPFM(Path(dir.file("p.pfm")), image, scale), cases[i].ok) << i;
        if (cases[i].ok) {
            EXPECT_EQ(scale, cases[i].scale) << i;
            EXPECT_EQ(image.atInternal(0, 0), 3.0f) << i;
        }
    }
}

TEST(DepthImages, RenderedValues) {
    ScratchDir dir;
    Image<float> depth(Vec2I(4, 1), 0.0f);
    const float values[4] = {2.55f, 30.0f, -1.0f, std::nanf("")};
    for (int x = 0; x < 4; ++x)
        depth.atInternal(x, 0) = values[x];
    ASSERT_TRUE(ImageIO::writeDepthImageToPGM(depth, 10.0f, Path(dir.file("d.pgm"))));
    const Bytes d = readFile(dir.file("d.pgm"));
    ASSERT_EQ(d.size(), 32u + 4);
    // Scaled by 10, the values are 25.5, cut to 25; 300, of which the low byte 300 - 256 = 44
    // remains; -10, raised to 0; and NaN, which gives 255. The header takes the first 32 bytes.
    EXPECT_EQ(Bytes(d.begin() + 32, d.end()), (Bytes{25, 44, 0, 255}));

    Image<float> inv(Vec2I(3, 1), 0.0f);
    inv.atInternal(0, 0) = -0.5f;
    inv.atInternal(1, 0) = 0.5f;
    inv.atInternal(2, 0) = -0.0f;
    ASSERT_TRUE(ImageIO::writeNegInvDepthImageToPGM(inv, 100.0f, Path(dir.file("i.pgm"))));
    const Bytes i = readFile(dir.file("i.pgm"));
    ASSERT_EQ(i.size(), 32u + 3);
    // Each value v is turned into -100 / v: -0.5 gives 200, 0.5 gives -200 and so 0, and -0.0
    // gives positive infinity, which ends as 255.
    EXPECT_EQ(Bytes(i.begin() + 32, i.end()), (Bytes{200, 0, 255}));

    Image<float> mm(Vec2I(1, 1), 1.2345f);
    ASSERT_TRUE(ImageIO::writeDepthImageToPNG16(mm, 1000.0f, Path(dir.file("m.png"))));
    // 1.2345 * 1000 is cut to 1234, which is 4 * 256 + 210, so the high byte 4 comes first.
    EXPECT_EQ(run("convert '" + dir.file("m.png") + "' -depth 16 -endian MSB gray:-"), (Bytes{1234 >> 8, 1234 & 255}));

    LogCapture log(Logger::ERROR);
    Image<float> empty;
    EXPECT_FALSE(ImageIO::writeDepthImageToPGM(empty, 1.0f, Path(dir.file("e.pgm"))));
    EXPECT_FALSE(ImageIO::writeNegInvDepthImageToPGM(empty, 1.0f, Path(dir.file("e.pgm"))));
    EXPECT_FALSE(fileExists(dir.file("e.pgm")));
    EXPECT_FALSE(ImageIO::writeDepthImageToPNG16(empty, 1.0f, Path(dir.file("e.png"))));
    EXPECT_TRUE(log.contains("inputImage.pixels() != nullptr"));
    EXPECT_TRUE(log.contains("outputImage.pixels() != nullptr"));
}

TEST(DepthImages, ConversionSkipsMismatchedImages) {
    LogCapture log(Logger::ERROR);
    Image<float> in(Vec2I(2, 2), 1.0f);
    Image16 out(Vec2I(3, 2), 7);
    ImageOps::convertDepthImage(in, 5.0f, out);
    EXPECT_TRUE(log.contains("inputImage.size() == outputImage.size()"));
    // Images of different sizes are logged and skipped, so the output keeps its old content.
    EXPECT_EQ(out.atInternal(0, 0), 7);
    Image16 same(Vec2I(2, 2), 7);
    in.atInternal(1, 1) = 14000.0f;
    ImageOps::convertDepthImage(in, 5.0f, same);
    EXPECT_EQ(same.atInternal(0, 0), 5);
    // 14000 * 5 = 70000 does not fit 16 bits and wraps to 4464; it is not held at 65535.
    EXPECT_EQ(same.atInternal(1, 1), 70000 - 65536);
}
