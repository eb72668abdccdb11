/*
 * Tests loading, saving and encoding of PGM, PPM, PNG and JPEG images through the arImage
 * functions and the _ar_image helpers. Tests write an image or hand-made bytes to a scratch
 * folder, load them back and compare pixels, and several use outside tools such as convert,
 * pngcheck and djpeg as an independent judge. Failures are told apart by return value, by the log
 * text held in a LogCapture and by the sleeps a SleepRecorder notes: a file that cannot be read is
 * tried again after a sleep, while damaged contents or a failed allocation end the call at once.
 * The capture and the recorder must exist before the call they watch.
 */
#include "AR/CV/Image/ImageIOUtil.h"

#include "../../../Common/test/LogCapture.h"
#include "ImageFileTestUtil.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace AR::CV;
using namespace ImageFileTest;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;

namespace {

// The values stay between 28 and 228, so nothing is clipped at the ends of the byte range. The
// slow waves have no sharp edges, which lets a JPEG round trip stay close to the original.
Bytes smoothGrey(int w, int h) {
    Bytes px(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[size_t(y) * w + x] = static_cast<unsigned char>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
    return px;
}

// The image as a JPEG in memory; empty when the encoder refuses it.
Bytes jpegOf(const ARImageBuffer& image, int quality) {
    unsigned char* enc = nullptr;
    uint32_t encSize = 0;
    if (arImageEncode(&image, AR_IMAGE_FILETYPE_JPEG, &enc, &encSize, quality) != 0)
        return {};
    // The encoder hands over an array that the caller must release with delete[], so the bytes are
    // copied out first.
    const Bytes bytes(enc, enc + encSize);
    delete[] enc;
    return bytes;
}

// Neighbouring bytes differ strongly, and the i / 7 term keeps the sequence from repeating every
// 256 bytes. Swapped channels or shifted rows therefore show up in a comparison.
Bytes patternRGB(int w, int h) {
    Bytes px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>(i * 37 + i / 7);
    return px;
}

// Peak signal-to-noise ratio in decibels; higher means closer. Both images must have the same
// size, and a must not be empty. A result of 35 stands for a mean squared error of about 20.6,
// because 65025 / 20.6 is roughly 3160 and ten times its logarithm is 35. Equal images give
// infinity, which passes a lower limit.
double psnr(const Bytes& a, const Bytes& b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i)
        se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

// Loads a file with allocation; the pixels (dense rows) and the record.
bool loadAlloc(const std::string& path, ARenum type, ARImageBuffer& out, Bytes& pixels) {
    PathRecord p(path);
    out = ARImageBuffer{};
    if (arImageLoadFromFile(&out, p.get(), type, 1, 16, 0, 1) != 0)
        return false;
    // The pixels are copied before the buffer is freed. After a successful return out.buffer no
    // longer points to live memory, so callers may use only the other fields of the record and the
    // copy in pixels.
    pixels.assign(out.buffer, out.buffer + out.bufferSize);
    arMemoryFreeAligned(out.buffer);
    return true;
}

// The trailing bytes of a tool's raw output: the pixels of an n-byte image.
Bytes tail(const Bytes& b, size_t n) {
    // Cuts off a header of unknown length by counting from the end. Output shorter than n comes
    // back whole, so its size differs and the caller's comparison fails instead of reading before
    // the start.
    return b.size() >= n ? Bytes(b.end() - long(n), b.end()) : b;
}

} // namespace

// The cases fix which signature wins. "JFIF" at offset 6 is enough for JPEG, even in a text that
// begins with "P5", whose seventh byte is the J. The marker FF E1 is accepted after FF D8 without
// any name following, but FF DB is not. A head that matches nothing, such as P3, gives AUTODETECT.
TEST(ImageFileType, DetectionFirstMatchWins) {
    struct Case {
        std::string head;
        ARenum type;
    } cases[] = {
        {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), AR_IMAGE_FILETYPE_JPEG},
        {std::string("\xFF\xD8\xFF\xE1\x00\x10" "Exif", 10), AR_IMAGE_FILETYPE_JPEG},
        {std::string("\xFF\xD8\xFF\xFE\x00\x10Lavc", 10), AR_IMAGE_FILETYPE_JPEG},
        {std::string("\x89PNG\r\n\x1a\n", 8), AR_IMAGE_FILETYPE_PNG},
        {"P2\n", AR_IMAGE_FILETYPE_PGM},
        {"P5\n", AR_IMAGE_FILETYPE_PGM},
        {"P6\n", AR_IMAGE_FILETYPE_PPM},
        {"P3\n", AR_IMAGE_FILETYPE_AUTODETECT},
        {std::string("\xFF\xD8\xFF\xE1", 4), AR_IMAGE_FILETYPE_JPEG},
        {std::string("\xFF\xD8\xFF\xDB", 4), AR_IMAGE_FILETYPE_AUTODETECT},
        {"P5\n#  JFIF", AR_IMAGE_FILETYPE_JPEG},
    };
    for (const Case& c : cases) {
        // The detector gets only a pointer and no length, so each head is placed in a zeroed block
        // of 32 bytes, the amount the file loader needs for detection.
        unsigned char head[32] = {};
        std::memcpy(head, c.head.data(), c.head.size());
        EXPECT_EQ(detectTypeFromBuffer(head), c.type) << c.head;
    }
}

TEST(ImageFileType, FormatTables) {
    struct Case {
        ARenum format;
        int components, bits;
    } cases[] = {
        {AR_IMAGE_FORMAT_NONE, 0, 0},           {AR_IMAGE_FORMAT_LUM8, 1, 8},
        {AR_IMAGE_FORMAT_RGB565, 3, 16},        {AR_IMAGE_FORMAT_RGB888, 3, 24},
        {AR_IMAGE_FORMAT_RGBA8888, 0, 0},       {AR_IMAGE_FORMAT_NV21, 0, 0},
        {AR_IMAGE_FORMAT_LUM16, 1, 16},         {AR_IMAGE_FORMAT_DEPTH_USHORT, 1, 16},
        {AR_IMAGE_FORMAT_DEPTH_FLOAT, 0, 0},    {AR_IMAGE_FORMAT_DEPTH_ANDROID16, 1, 16},
        {0x10001107u, 0, 0},
    };
    // The second number is bits per pixel, not per component: RGB565 has 3 components and 16 bits.
    // Formats the tables do not cover give 0 for both, and that includes RGBA8888 and NV21, the
    // two formats the PNG saver is seen to refuse further down.
    for (const Case& c : cases) {
        EXPECT_EQ(_ar_image_getNumComponentsFromARFormat(c.format), c.components) << std::hex << c.format;
        EXPECT_EQ(_ar_image_getNumBitsFromARFormat(c.format), c.bits) << std::hex << c.format;
    }
}

// With no attempt allowed the call still has to fail and log its closing summary, but must neither
// read nor sleep. The second call adds a null path, which the summary prints as "(null)" together
// with the negative count.
TEST(ImageFileRetries, NonPositiveAttemptsOpenNothing) {
    ScratchDir dir;
    SleepRecorder sleeps;
    LogCapture log(Logger::ERROR);
    PathRecord p(dir.file("a.pgm"));
    ARImageBuffer b{};
    EXPECT_EQ(arImageLoadFromFile(&b, p.get(), AR_IMAGE_FILETYPE_PGM, 1, 16, 0, 0), -1);
    EXPECT_TRUE(log.contains("maxReadAttempts>0"));
    EXPECT_TRUE(log.contains("Reading " + p.text + " failed after 0 attempts"));
    EXPECT_TRUE(sleeps.sleeps.empty());
    log.clear();
    EXPECT_EQ(arImageLoadFromFile(&b, nullptr, AR_IMAGE_FILETYPE_PGM, 1, 16, 0, -2), -1);
    EXPECT_TRUE(log.contains("Reading (null) failed after -2 attempts"));
}

TEST(ImageFileRetries, MissingFileIsTriedWithASleepAfterEachAttempt) {
    ScratchDir dir;
    SleepRecorder sleeps;
    LogCapture log(Logger::ERROR);
    PathRecord p(dir.file("missing.pgm"));
    ARImageBuffer b{};
    EXPECT_EQ(arImageLoadFromFile(&b, p.get(), AR_IMAGE_FILETYPE_PGM, 1, 16, 0, 3), -1);
    EXPECT_EQ(log.count("Image Loading - Could not get the buffer of image " + p.text), 3u);
    EXPECT_EQ(log.count("Reading " + p.text + " failed after 3 attempts"), 1u);
    // Three attempts record three sleeps of 1,000,000 microseconds, so the last failure is
    // followed by a sleep too before the call returns. Without the recorder this test would really
    // wait for three seconds.
    EXPECT_EQ(sleeps.sleeps, std::vector<unsigned long long>(3, 1000000ull));

    // Missing PNG: the whole-file read logs its own line on every attempt.
    log.clear();
    sleeps.sleeps.clear();
    PathRecord png(dir.file("missing.png"));
    EXPECT_EQ(arImageLoadFromFile(&b, png.get(), AR_IMAGE_FILETYPE_PNG, 1, 16, 1, 2), -1);
    EXPECT_EQ(log.count("Image Loading - Unable to open file " + png.text), 2u);
    EXPECT_EQ(sleeps.sleeps.size(), 2u);
}

TEST(ImageFileRetries, FileAppearingAfterTheFirstAttemptIsRead) {
    ScratchDir dir;
    SleepRecorder sleeps;
    const std::string path = dir.file("late.pgm");
    // The first attempt finds no file, and the recorder writes it during the sleep that follows,
    // so the second attempt succeeds and exactly one sleep is noted. The length 13 is 3 + 4 + 4
    // header bytes plus the two pixels.
    sleeps.onSleep = [&] { writeFile(path, std::string("P5\n2 1\n255\n\x07\x09", 13)); };
    PathRecord p(path);
    ARImageBuffer b{};
    ASSERT_EQ(arImageLoadFromFile(&b, p.get(), AR_IMAGE_FILETYPE_PGM, 1, 16, 0, 5), 0);
    EXPECT_EQ(sleeps.sleeps.size(), 1u);
    EXPECT_EQ(b.buffer[0], 7);
    EXPECT_EQ(b.buffer[1], 9);
    arMemoryFreeAligned(b.buffer);
}

TEST(ImageFileRetries, DamagedOrShortFiles) {
    ScratchDir dir;
    SleepRecorder sleeps;
    LogCapture log(Logger::ERROR);
    // A damaged PNG is not retried.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Forty bytes are more than the 32 that detection needs, so the file is recognised as PNG by
    // its signature and fails only later, in the decoder, on the filler behind it.
    png.resize(40, 0x55);
    writeFile(dir.file("bad.png"), png);
    PathRecord bad(dir.file("bad.png"));
    ARImageBuffer b{};
    EXPECT_EQ(arImageLoadFromFile(&b, bad.get(), AR_IMAGE_FILETYPE_AUTODETECT, 1, 16, 0, 3), -1);
    EXPECT_TRUE(sleeps.sleeps.empty());
    EXPECT_TRUE(log.contains("Image Loading - Could not get the buffer of the image"));
    log.clear();
    EXPECT_EQ(arImageLoadFromFile(&b, bad.get(), AR_IMAGE_FILETYPE_PNG, 0, 16, 1, 3), -1);
    EXPECT_EQ(arImageLoadFromBuffer(&b, png.data(), png.size(), AR_IMAGE_FILETYPE_PNG, 0, 16, 1), -1);
    // One line comes from the file call and one from the buffer call. The file call was allowed
    // three attempts, so a count of 2 also shows that it did not try again.
    EXPECT_EQ(log.count("Image Loading - Could not get the header of the image"), 2u);
    EXPECT_TRUE(sleeps.sleeps.empty());
    // A PPM header that is no NV21 one: its line has no prefix.
    writeFile(dir.file("rgb.ppm"), std::string("P6\n1 1\n255\nabc"));
    PathRecord ppm(dir.file("rgb.ppm"));
    log.clear();
    EXPECT_EQ(arImageLoadFromFile(&b, ppm.get(), AR_IMAGE_FILETYPE_PPM, 0, 16, 1, 3), -1);
    EXPECT_TRUE(log.contains("Could not get the header of the image"));
    EXPECT_FALSE(log.contains("Image Loading - Could not get the header of the image"));

    // Fewer than 32 bytes with detection: a read failure on every attempt.
    writeFile(dir.file("short"), Bytes(31, 'P'));
    PathRecord shortFile(dir.file("short"));
    log.clear();
    // Here the type is not given, so 32 bytes must be read first. With 31 that read fails, and it
    // counts as a read failure that is worth a retry, unlike the damaged PNG above.
    EXPECT_EQ(arImageLoadFromFile(&b, shortFile.get(), AR_IMAGE_FILETYPE_AUTODETECT, 1, 16, 0, 2), -1);
    EXPECT_EQ(log.count("Image Loading - Unable to read from file '" + shortFile.text + "'"), 2u);
    EXPECT_EQ(sleeps.sleeps.size(), 2u);
}

TEST(ImageFileArguments, ChecksBeforeAnyAttempt) {
    ScratchDir dir;
    writeFile(dir.file("a.pgm"), std::string("P5\n2 1\n255\nab"));
    PathRecord p(dir.file("a.pgm"));
    LogCapture log(Logger::ERROR);
    ARImageBuffer b{};
    for (ARenum alignment : {3u, 512u}) {
        EXPECT_EQ(arImageLoadFromFile(&b, p.get(), AR_IMAGE_FILETYPE_PGM, 1, alignment, 0, 1), -1);
        // The null data and zero size do not matter here, because the alignment is checked first.
        // Two bad values through two functions give the four log lines counted below.
        EXPECT_EQ(arImageLoadFromBuffer(&b, nullptr, 0, AR_IMAGE_FILETYPE_PNG, 1, alignment, 0), -1);
    }
    EXPECT_EQ(log.count("Image Loading - Invalid alignment value"), 4u);
    // The upper end of the accepted range: 256 still works, while 512 was refused above. The
    // address itself is tested, not just the return value.
    for (ARenum alignment : {128u, 256u}) {
        ARImageBuffer ok{};
        ASSERT_EQ(arImageLoadFromFile(&ok, p.get(), AR_IMAGE_FILETYPE_PGM, 1, alignment, 0, 1), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ok.buffer) % alignment, 0u);
        arMemoryFreeAligned(ok.buffer);
    }
    EXPECT_EQ(arImageLoadFromFile(nullptr, p.get(), AR_IMAGE_FILETYPE_PGM, 1, 16, 0, 1), -1);
    EXPECT_TRUE(log.contains("Invalid image buffer"));
    // The record b is still all zero, so its buffer is null. With allocation switched off there is
    // nowhere to put the pixels, and the call must stop before reading the file.
    EXPECT_EQ(arImageLoadFromFile(&b, p.get(), AR_IMAGE_FILETYPE_PGM, 0, 16, 0, 1), -1);
    EXPECT_TRUE(log.contains("NULL output buffer passed when no allocate requested"));
    EXPECT_EQ(arImageLoadFromBuffer(&b, nullptr, 0, AR_IMAGE_FILETYPE_PNG, 0, 16, 0), -1);
    EXPECT_TRUE(log.contains("Image Loading - null output buffer passed when no allocate requested"));

    EXPECT_EQ(arImageLoadFromFile(&b, nullptr, AR_IMAGE_FILETYPE_PGM, 1, 16, 0, 1), -1);
    EXPECT_TRUE(log.contains("Image Loading - Need a file name to open"));
    EXPECT_EQ(arImageLoadFromBuffer(nullptr, nullptr, 0, AR_IMAGE_FILETYPE_PNG, 1, 16, 0), -1);
    EXPECT_TRUE(log.contains("Image Loading - Invalid imageBuffer"));

    // Header only needs no buffer.
    ARImageBuffer header{};
    // The probe fills in the size, stride and needed byte count, here 2 x 1 = 2, and leaves the
    // buffer pointer null. A caller can then provide memory of that size for the real load.
    ASSERT_EQ(arImageLoadFromFile(&header, p.get(), AR_IMAGE_FILETYPE_PGM, 0, 16, 1, 1), 0);
    EXPECT_EQ(header.imgInfo.size.x, 2);
    EXPECT_EQ(header.imgInfo.size.y, 1);
    EXPECT_EQ(header.bufferSize, 2u);
    EXPECT_EQ(header.stride, 2);
    EXPECT_EQ(header.buffer, nullptr);

    // Saving: no autodetection, and no file made for it.
    unsigned char px[2] = {1, 2};
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 2, 1, px, 2, 2);
    PathRecord out(dir.file("auto.out"));
    // The type has to be rejected before the output is opened, since opening it for writing would
    // leave an empty file behind.
    EXPECT_EQ(arImageSaveToFile(&img, out.get(), AR_IMAGE_FILETYPE_AUTODETECT, 90), -1);
    EXPECT_TRUE(log.contains("Image Saving - Unknown filetype. We cannot autodetect when saving"));
    EXPECT_FALSE(fileExists(out.text));
    EXPECT_EQ(arImageSaveToFile(&img, nullptr, AR_IMAGE_FILETYPE_PGM, 90), -1);
    EXPECT_TRUE(log.contains("Image Saving - Need a file name"));
    EXPECT_EQ(arImageSaveToFile(nullptr, out.get(), AR_IMAGE_FILETYPE_PGM, 90), -1);
    EXPECT_TRUE(log.contains("Image Saving - Need an image to save"));
}

TEST(ImageFileBuffer, PgmAndPpmImagesAreNotReadFromMemory) {
    LogCapture log(Logger::ERROR);
    ARImageBuffer b{};
    std::string pgm = "P5\n2 1\n255\nab";
    // The text is padded to 40 bytes so that detection has its full 32 bytes. The call then fails
    // because of the image type and not because the data is short.
    pgm.resize(40, ' ');
    EXPECT_EQ(arImageLoadFromBuffer(&b, reinterpret_cast<const unsigned char*>(pgm.data()), pgm.size(),
                                    AR_IMAGE_FILETYPE_AUTODETECT, 1, 16, 0),
              -1);
    EXPECT_TRUE(log.contains("Image Loading - Loading PGM from buffer not currently supported"));
    // Changing the second byte turns the same data into a P6 head. It is refused like the PGM one,
    // but through the general message for an unknown type.
    pgm[1] = '6';
    EXPECT_EQ(arImageLoadFromBuffer(&b, reinterpret_cast<const unsigned char*>(pgm.data()), pgm.size(),
                                    AR_IMAGE_FILETYPE_AUTODETECT, 1, 16, 0),
              -1);
    EXPECT_TRUE(log.contains("Image Loading - Unknown filetype"));
}

// ---- PGM and PPM ----

TEST(PnmFiles, WrittenBytesAndTheirReadBack) {
    ScratchDir dir;
    unsigned char nv21[12];
    // NV21 holds a full luma plane followed by interleaved chroma at half resolution, so 4 x 2
    // pixels take 8 + 4 = 12 bytes. The largest value is 11 * 20 = 220, so no two bytes are alike.
    for (int i = 0; i < 12; ++i)
        nv21[i] = static_cast<unsigned char>(i * 20);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_NV21, 4, 2, nv21, 12, 4);
    PathRecord p(dir.file("nv21.pgm"));
    ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_PGM, 0), 0);
    const std::string header = "P5\n# NV21\n# Created by YRD::PL\n4 2\n255\n";
    Bytes expected(header.begin(), header.end());
    expected.insert(expected.end(), nv21, nv21 + 12);
    EXPECT_EQ(readFile(p.text), expected);

    ARImageBuffer back{};
    Bytes px;
    ASSERT_TRUE(loadAlloc(p.text, AR_IMAGE_FILETYPE_AUTODETECT, back, px));
    EXPECT_EQ(back.imgInfo.format, AR_IMAGE_FORMAT_NV21);
    EXPECT_EQ(back.bufferSize, 12u);
    EXPECT_EQ(back.stride, 4);
    EXPECT_EQ(px, Bytes(nv21, nv21 + 12));

    // NV21 through PPM.
    PathRecord pp(dir.file("nv21.ppm"));
    ASSERT_EQ(arImageSaveToFile(&img, pp.get(), AR_IMAGE_FILETYPE_PPM, 0), 0);
    // In the PPM form the word NV21 stands where a standard header has its maximum value. In the
    // PGM form above it is a comment line and the maximum value stays 255.
    const std::string ppmHeader = "P6\n# Created by YRD::PL\n4 2\nNV21\n";
    EXPECT_EQ(text(readFile(pp.text)).substr(0, ppmHeader.size()), ppmHeader);
    ASSERT_TRUE(loadAlloc(pp.text, AR_IMAGE_FILETYPE_PPM, back, px));
    EXPECT_EQ(back.imgInfo.format, AR_IMAGE_FORMAT_NV21);
    EXPECT_EQ(px, Bytes(nv21, nv21 + 12));

    // Rows at their stride, the chroma plane's last row short: 3 x 1 is 4 bytes.
    unsigned char strided[6] = {1, 2, 3, 9, 9, 4};
    // With a stride of 5 the luma row is 1, 2, 3 followed by two padding bytes, and the chroma
    // starts at offset 5 with its single byte 4. The chroma takes 3 / 2 = 1 byte, so the buffer
    // needs 5 + 1 = 6 bytes, and the file gets the four bytes without the padding.
    ARImageBuffer odd = record(AR_IMAGE_FORMAT_NV21, 3, 1, strided, 6, 5);
    PathRecord po(dir.file("odd.pgm"));
    ASSERT_EQ(arImageSaveToFile(&odd, po.get(), AR_IMAGE_FILETYPE_PGM, 0), 0);
    const Bytes oddFile = readFile(po.text);
    EXPECT_EQ(Bytes(oddFile.end() - 4, oddFile.end()), (Bytes{1, 2, 3, 4}));
    // One byte less no longer covers the chroma byte at offset 5, so the save has to be refused.
    odd.bufferSize = 5;
    EXPECT_EQ(arImageSaveToFile(&odd, po.get(), AR_IMAGE_FILETYPE_PGM, 0), -1);
}

TEST(PnmFiles, ReadByImageMagickAndByUs) {
    ScratchDir dir;
    // A grey image in a padded buffer: the file holds the rows only.
    const int w = 5, h = 3, stride = 8;
    // The padding is filled with 0xEE, a value that no pixel takes, since the largest is 2 * 50 +
    // 4 * 7 = 128. If the saver wrote whole strides, the file would hold 24 bytes instead of 15
    // and the comparison would fail.
    Bytes padded(size_t(stride) * h, 0xEE), dense;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            padded[size_t(y) * stride + x] = static_cast<unsigned char>(y * 50 + x * 7);
            dense.push_back(padded[size_t(y) * stride + x]);
        }
    ARImageBuffer grey = record(AR_IMAGE_FORMAT_LUM8, w, h, padded.data(), uint32_t(padded.size()), stride);
    PathRecord pg(dir.file("grey.pgm"));
    ASSERT_EQ(arImageSaveToFile(&grey, pg.get(), AR_IMAGE_FILETYPE_PGM, 0), 0);
    // The pixels are decoded by a separate program first and by our own loader afterwards. A
    // mistake shared by our saver and loader would cancel out in a plain round trip, but not here.
    EXPECT_EQ(run("convert '" + pg.text + "' -depth 8 gray:-"), dense);
    EXPECT_NE(text(run("file -b '" + pg.text + "'")).find("Netpbm"), std::string::npos);
    ARImageBuffer back{};
    Bytes px;
    ASSERT_TRUE(loadAlloc(pg.text, AR_IMAGE_FILETYPE_PGM, back, px));
    EXPECT_EQ(back.imgInfo.format, AR_IMAGE_FORMAT_LUM8);
    EXPECT_EQ(px, dense);

    // RGB888 as a standard P6, which our PPM reader refuses (it reads NV21 only).
    Bytes rgb = patternRGB(4, 3);
    ARImageBuffer colour = record(AR_IMAGE_FORMAT_RGB888, 4, 3, rgb.data(), uint32_t(rgb.size()), 12);
    PathRecord pp(dir.file("rgb.ppm"));
    ASSERT_EQ(arImageSaveToFile(&colour, pp.get(), AR_IMAGE_FILETYPE_PPM, 0), 0);
    EXPECT_EQ(run("convert '" + pp.text + "' -depth 8 rgb:-"), rgb);
    ARImageBuffer ppm{};
    EXPECT_EQ(_ar_image_loadPPM(&ppm, pp.get(), 1, 16), AR_IMAGEIO_FORMAT_ERROR);

    // A PGM made by ImageMagick reads as its pixels.
    const std::string made = dir.file("made.pgm");
    run("convert -size 16x4 gradient:black-white -depth 8 '" + made + "'");
    ASSERT_TRUE(loadAlloc(made, AR_IMAGE_FILETYPE_AUTODETECT, back, px));
    EXPECT_EQ(px, run("convert '" + made + "' -depth 8 gray:-"));
}

TEST(PnmFiles, SaverRefusalsLeaveExistingFilesAlone) {
    ScratchDir dir;
    LogCapture log(Logger::ERROR);
    const std::string path = dir.file("keep.ppm");
    writeFile(path, std::string("precious"));
    unsigned char px[16] = {};
    ARImageBuffer rgba = record(AR_IMAGE_FORMAT_RGBA8888, 2, 2, px, 16, 8);
    PathRecord p(path);
    // The format is checked before the file is opened. Opening with truncation first would already
    // have destroyed the old contents, even though the save then fails.
    EXPECT_EQ(arImageSaveToFile(&rgba, p.get(), AR_IMAGE_FILETYPE_PPM, 0), -1);
    EXPECT_TRUE(log.contains("Can't write to " + path + ", unsupported format"));
    EXPECT_TRUE(log.contains("Image Saving - Could not save the PPM image"));
    EXPECT_EQ(text(readFile(path)), "precious");

    // A buffer that does not hold the rows it announces is refused unwritten.
    ARImageBuffer shortGrey = record(AR_IMAGE_FORMAT_LUM8, 4, 4, px, 15, 4);
    // A dense 4 x 4 grey image needs 16 bytes and the record announces 15. The path is the same as
    // before, so the old text also proves that this refusal came before the file was opened.
    EXPECT_EQ(arImageSaveToFile(&shortGrey, p.get(), AR_IMAGE_FILETYPE_PGM, 0), -1);
    EXPECT_EQ(text(readFile(path)), "precious");

    PathRecord missingDir(dir.file("no/such/dir.pgm"));
    ARImageBuffer grey = record(AR_IMAGE_FORMAT_LUM8, 4, 4, px, 16, 4);
    EXPECT_EQ(arImageSaveToFile(&grey, missingDir.get(), AR_IMAGE_FILETYPE_PGM, 0), -1);
    EXPECT_TRUE(log.contains("Can't write to " + missingDir.text));
    EXPECT_TRUE(log.contains("Image Saving - Could not save the PGM image"));
}

// A device that takes no bytes: every saver must report the lost write,
// whether it shows at a write, at a flush or only when the file is closed.
TEST(ImageFileSaving, WritesThatDoNotReachTheFileAreFailures) {
    if (std::FILE* probe = std::fopen("/dev/full", "wb"))
        std::fclose(probe);
    else
        GTEST_SKIP() << "no /dev/full";
    LogCapture log(Logger::ERROR);
    Bytes grey = smoothGrey(8, 4);
    Bytes rgb = patternRGB(8, 4);
    const struct {
        ARenum type, format;
        unsigned char* pixels;
        int bytesPerPixel;
        const char* summary;
    } cases[] = {
        {AR_IMAGE_FILETYPE_PGM, AR_IMAGE_FORMAT_LUM8, grey.data(), 1, "Image Saving - Could not save the PGM image"},
        {AR_IMAGE_FILETYPE_PPM, AR_IMAGE_FORMAT_RGB888, rgb.data(), 3, "Image Saving - Could not save the PPM image"},
        {AR_IMAGE_FILETYPE_PNG, AR_IMAGE_FORMAT_LUM8, grey.data(), 1, "Image Saving - Could not save the PNG image"},
        {AR_IMAGE_FILETYPE_JPEG, AR_IMAGE_FORMAT_RGB888, rgb.data(), 3, "Image Saving - Could not save the JPEG image"},
    };
    // On Linux this device opens normally, but writes to it fail with "no space left". The images
    // are only 32 or 96 bytes of pixels, little enough to stay in a stdio buffer, so the error may
    // not appear before the data is flushed.
    PathRecord full("/dev/full");
    for (const auto& c : cases) {
        ARImageBuffer img = record(c.format, 8, 4, c.pixels, uint32_t(32 * c.bytesPerPixel), 8 * c.bytesPerPixel);
        EXPECT_EQ(arImageSaveToFile(&img, full.get(), c.type, 90), -1) << c.summary;
        EXPECT_TRUE(log.contains(c.summary)) << c.summary;
    }
}

TEST(PnmFiles, TextValues) {
    ScratchDir dir;
    struct Case {
        std::string file;
        Bytes pixels;
    } cases[] = {
        {"P2\n2 1\n255\n300 7\n", {44, 7}},
        {"P2\n2 1\n255\n\n   300,7", {44, 7}},
        {"P2\n# c\n3 1\n255\n1234567890123456 9", {0, 6, 9}},
    };
    // Sixteen digits: the first fifteen are one value, the last starts the next.
    cases[2].pixels[0] = static_cast<unsigned char>(123456789012345ull % 256);
    // Values above 255 are not clamped but keep their low byte: 300 becomes 300 - 256 = 44. In the
    // third case the first value is 123456789012345, whose remainder by 256 is 121, and the
    // sixteenth digit 6 becomes a pixel of its own. Commas separate values just as blanks do.
    for (const Case& c : cases) {
        writeFile(dir.file("t.pgm"), c.file);
        ARImageBuffer b{};
        Bytes px;
        ASSERT_TRUE(loadAlloc(dir.file("t.pgm"), AR_IMAGE_FILETYPE_PGM, b, px)) << c.file;
        EXPECT_EQ(px, c.pixels) << c.file;
    }
}

// The cases mark the edges of the header parser. A width of 100000 is accepted and 100001 is not,
// a comment between the size and the maximum value is refused, and an image without rows loads
// successfully. A bad header is a format error, while a good header with too little data is a read
// error, in both the binary and the text form.
TEST(PnmFiles, MalformedHeadersAndShortData) {
    ScratchDir dir;
    struct Case {
        std::string file;
        ImageIOResult result;
        const char* line;
    } cases[] = {
        {"P5\n2 2\n65535\nabcdabcd", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\n2 2\n# max\n255\nabcd", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\n100001 1\n255\n", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\n99999999999 1\n255\n", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\n-1 1\n255\n", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\nx y\n255\n", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P3\n1 1\n255\n1", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"", AR_IMAGEIO_FORMAT_ERROR, nullptr},
        {"P5\n4 4\n255\n0123456789", AR_IMAGEIO_READ_ERROR,
         "PGM read failed. Expected 16 bytes (4x4), got 10 bytes"},
        {"P5\n65536 65535\n255\n0123456789", AR_IMAGEIO_READ_ERROR,
         "PGM read failed. Expected 4294901760 bytes (65536x65535), got 10 bytes"},
        {"P2\n3 1\n255\n1 2", AR_IMAGEIO_READ_ERROR, nullptr},
        {"P2\n3 1\n255\n1 2     ", AR_IMAGEIO_READ_ERROR, nullptr},
        {"P5\n100000 0\n255\n", AR_IMAGEIO_SUCCESS, nullptr},
        // A header line keeps 127 characters; the rest of a longer one is the next line.
        {"P5\n#" + std::string(126, 'x') + "\n2 1\n255\nab", AR_IMAGEIO_SUCCESS, nullptr},
        {"P5\n#" + std::string(127, 'x') + "\n2 1\n255\nab", AR_IMAGEIO_FORMAT_ERROR, nullptr},
    };
    // In the 65536 x 65535 case the product is 4294901760, just below 2 to the power of 32, so the
    // expected size in the log must appear without wrapping. With 126 x's only the newline of the
    // comment spills into the next line; with 127 an x spills and is taken as part of the header.
    for (const Case& c : cases) {
        writeFile(dir.file("m.pgm"), c.file);
        LogCapture log(Logger::ERROR);
        ARImageBuffer b{};
        EXPECT_EQ(_ar_image_loadPGM(&b, dir.file("m.pgm").c_str(), 1, 16), c.result) << c.file;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.file;
        }
        if (c.result == AR_IMAGEIO_SUCCESS)
            arMemoryFreeAligned(b.buffer);
    }
    // "# NV21" must be written with its blank; a directory is no image.
    writeFile(dir.file("n.pgm"), std::string("P5\n#NV21\n2 1\n255\nab"));
    ARImageBuffer b{};
    // Without the blank the line is an ordinary comment, so the image is read as plain grey.
    EXPECT_EQ(_ar_image_loadPGMHeaderOnly(&b, dir.file("n.pgm").c_str()), AR_IMAGEIO_SUCCESS);
    EXPECT_EQ(b.imgInfo.format, AR_IMAGE_FORMAT_LUM8);
    EXPECT_EQ(_ar_image_loadPGM(&b, dir.path().c_str(), 1, 16), AR_IMAGEIO_FORMAT_ERROR);
    // A header that announces more pixels than the file holds is refused
    // already by the probe that callers size their buffers from.
    writeFile(dir.file("big.pgm"), std::string("P5\n65536 65535\n255\n0123456789"));
    // Without this check a caller would reserve about 4 GB for a file that holds ten bytes of
    // pixels.
    EXPECT_EQ(_ar_image_loadPGMHeaderOnly(&b, dir.file("big.pgm").c_str()), AR_IMAGEIO_READ_ERROR);
}

TEST(PnmFiles, CallerBufferMustHoldTheImage) {
    ScratchDir dir;
    writeFile(dir.file("a.pgm"), std::string("P5\n3 2\n255\nabcdef"));
    LogCapture log(Logger::ERROR);
    unsigned char dst[6] = {};
    // The record announces 5 bytes for an image of 3 x 2 = 6. The load has to fail before the
    // first byte is stored, which the untouched dst shows.
    ARImageBuffer small = record(AR_IMAGE_FORMAT_LUM8, 3, 2, dst, 5, 3);
    EXPECT_EQ(_ar_image_loadPGM(&small, dir.file("a.pgm").c_str(), 0, 16), AR_IMAGEIO_NO_MEMORY);
    EXPECT_TRUE(log.contains("imageBuffer->bufferSize >= numPixels"));
    EXPECT_EQ(dst[0], 0);
    ARImageBuffer fits = record(AR_IMAGE_FORMAT_LUM8, 3, 2, dst, 6, 3);
    EXPECT_EQ(_ar_image_loadPGM(&fits, dir.file("a.pgm").c_str(), 0, 16), AR_IMAGEIO_SUCCESS);
    EXPECT_EQ(std::string(dst, dst + 6), "abcdef");
    EXPECT_EQ(fits.bufferSize, 6u);
    EXPECT_EQ(fits.stride, 3);
    EXPECT_FALSE(log.contains("allocate || imageBuffer->imgInfo.size.x == imageBuffer->stride"));

    // A caller stride other than the width is reported; the rows still come dense.
    unsigned char wide[8] = {};
    // The stride of 4 is logged but does not stop the load. The second row still starts at offset
    // 3, and the stride in the record is replaced by 3 to match what was written.
    ARImageBuffer strided = record(AR_IMAGE_FORMAT_LUM8, 3, 2, wide, 8, 4);
    EXPECT_EQ(_ar_image_loadPGM(&strided, dir.file("a.pgm").c_str(), 0, 16), AR_IMAGEIO_SUCCESS);
    EXPECT_TRUE(log.contains("allocate || imageBuffer->imgInfo.size.x == imageBuffer->stride"));
    EXPECT_EQ(std::string(wide, wide + 6), "abcdef");
    EXPECT_EQ(strided.stride, 3);
}

// ---- PNG ----

TEST(PngFiles, WrittenFilesCheckAndDecodeWithOutsideTools) {
    ScratchDir dir;
    const int w = 6, h = 4;
    Bytes grey = smoothGrey(w, h), rgb = patternRGB(w, h);
    Bytes grey16(size_t(w) * h * 2), grey16be;
    for (size_t i = 0; i < grey16.size() / 2; ++i) {
        // The step 4099 is 0x1003, so both bytes change from pixel to pixel and a swap cannot go
        // unnoticed. The first value 0x1234 is stored in memory as 34 12 and expected from the
        // tool as 12 34, because the tool is asked for the most significant byte first.
        const unsigned v = unsigned(i * 4099 + 0x1234) & 0xFFFF;
        grey16[2 * i] = static_cast<unsigned char>(v);
        grey16[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        grey16be.push_back(static_cast<unsigned char>(v >> 8));
        grey16be.push_back(static_cast<unsigned char>(v));
    }
    struct Case {
        ARenum format;
        Bytes pixels;
        int bpp;
        std::string toolArgs;
        Bytes expected;
    } cases[] = {
        {AR_IMAGE_FORMAT_LUM8, grey, 1, "-depth 8 gray:-", grey},
        {AR_IMAGE_FORMAT_RGB888, rgb, 3, "-depth 8 rgb:-", rgb},
        {AR_IMAGE_FORMAT_LUM16, grey16, 2, "-depth 16 -endian MSB gray:-", grey16be},
        {AR_IMAGE_FORMAT_DEPTH_USHORT, grey16, 2, "-depth 16 -endian MSB gray:-", grey16be},
    };
    for (const Case& c : cases) {
        Bytes px = c.pixels;
        ARImageBuffer img = record(c.format, w, h, px.data(), uint32_t(px.size()), w * c.bpp);
        PathRecord p(dir.file("out.png"));
        ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
        bool ok = false;
        // Only the exit status counts here. It catches structural faults, such as a wrong
        // checksum, that a tolerant decoder might pass over.
        run("pngcheck -q '" + p.text + "'", &ok);
        EXPECT_TRUE(ok) << std::hex << c.format;
        EXPECT_EQ(run("convert '" + p.text + "' " + c.toolArgs), c.expected) << std::hex << c.format;
        EXPECT_NE(text(run("file -b '" + p.text + "'")).find("PNG image data"), std::string::npos);

        ARImageBuffer back{};
        Bytes got;
        ASSERT_TRUE(loadAlloc(p.text, AR_IMAGE_FILETYPE_AUTODETECT, back, got));
        EXPECT_EQ(got, c.pixels);
        // The file does not keep the difference between depth and grey, so 16-bit depth comes back
        // as LUM16 with the same bytes.
        EXPECT_EQ(back.imgInfo.format, c.format == AR_IMAGE_FORMAT_DEPTH_USHORT ? AR_IMAGE_FORMAT_LUM16 : c.format);
    }
}

TEST(PngFiles, Rgb565IsExpandedAndUnwritableFormatsRefused) {
    ScratchDir dir;
    const uint16_t values[3] = {0xFFFF, 0xF800, 0x07E0};
    unsigned char px[6];
    std::memcpy(px, values, 6);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_RGB565, 3, 1, px, 6, 6);
    PathRecord p(dir.file("565.png"));
    ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
    // The 5- and 6-bit channels are shifted up and the low bits stay zero, so full white becomes
    // 31 * 8 = 0xF8 and 63 * 4 = 0xFC, not 0xFF. The other two values are pure red and pure green
    // and would reveal a swapped channel order.
    EXPECT_EQ(run("convert '" + p.text + "' -depth 8 rgb:-"), (Bytes{0xF8, 0xFC, 0xF8, 0xF8, 0, 0, 0, 0xFC, 0}));

    LogCapture log(Logger::ERROR);
    for (ARenum format : {AR_IMAGE_FORMAT_RGBA8888, AR_IMAGE_FORMAT_NV21}) {
        ARImageBuffer bad = record(format, 1, 1, px, 6, 4);
        PathRecord q(dir.file("bad.png"));
        EXPECT_EQ(arImageSaveToFile(&bad, q.get(), AR_IMAGE_FILETYPE_PNG, 0), -1);
        EXPECT_FALSE(fileExists(q.text));
    }
    EXPECT_EQ(log.count("number_of_channels != 0"), 2u);
    EXPECT_EQ(log.count("Image Saving - Could not save the PNG image"), 2u);
}

TEST(PngFiles, ToolMadeFilesDecodeAsTheirPixels) {
    ScratchDir dir;
    // Palette: the indices come back as grey bytes.
    const std::string pal = dir.file("pal.png");
    run("convert -size 4x1 xc:red -size 4x1 xc:blue -append -define png:color-type=3 -define png:bit-depth=8 '" + pal +
        "'");
    ARImageBuffer b{};
    Bytes px;
    ASSERT_TRUE(loadAlloc(pal, AR_IMAGE_FILETYPE_PNG, b, px));
    EXPECT_EQ(b.imgInfo.format, AR_IMAGE_FORMAT_LUM8);
    ASSERT_EQ(px.size(), 8u);
    // The tool chooses the order of the palette, so no fixed index is expected. The first four
    // bytes belong to the red row and the fifth starts the blue one, which must have a different
    // index.
    EXPECT_EQ(px[0], px[3]);
    EXPECT_NE(px[0], px[4]);

    // 16-bit grey 0x1234 is held least significant byte first.
    const std::string g16 = dir.file("g16.png");
    // The colour is given as a percentage of the 16-bit range: 4660 * 100 / 65535 is about
    // 7.110704. The six decimals of to_string are enough to land on exactly 4660, which is 0x1234.
    run("convert -size 1x1 -depth 16 'xc:gray(" + std::to_string(0x1234 * 100.0 / 65535) + "%)' '" + g16 + "'");
    ASSERT_TRUE(loadAlloc(g16, AR_IMAGE_FILETYPE_PNG, b, px));
    EXPECT_EQ(b.imgInfo.format, AR_IMAGE_FORMAT_LUM16);
    EXPECT_EQ(px, (Bytes{0x34, 0x12}));

    // Interlaced files give the same pixels as plain ones; grey+alpha is kept as NONE.
    Bytes rgb = patternRGB(9, 7);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_RGB888, 9, 7, rgb.data(), uint32_t(rgb.size()), 27);
    PathRecord plain(dir.file("plain.png"));
    ASSERT_EQ(arImageSaveToFile(&img, plain.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
    const std::string inter = dir.file("inter.png");
    // PNG interlacing works on blocks of 8 x 8 pixels. A 9 x 7 image does not fill them evenly, so
    // some passes have partial rows or columns, where mistakes in placing the pixels would show.
    run("convert '" + plain.text + "' -interlace PNG -define png:color-type=2 '" + inter + "'");
    ASSERT_TRUE(loadAlloc(inter, AR_IMAGE_FILETYPE_PNG, b, px));
    EXPECT_EQ(px, rgb);
    const std::string ga = dir.file("ga.png");
    run("convert -size 2x2 xc:gray -alpha on -define png:color-type=4 '" + ga + "'");
    ASSERT_TRUE(loadAlloc(ga, AR_IMAGE_FILETYPE_PNG, b, px));
    EXPECT_EQ(b.imgInfo.format, AR_IMAGE_FORMAT_NONE);
}

TEST(PngFiles, TruncatedFilesFailWithoutReadingPastTheirEnd) {
    ScratchDir dir;
    Bytes grey = smoothGrey(40, 30);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 40, 30, grey.data(), uint32_t(grey.size()), 40);
    PathRecord p(dir.file("whole.png"));
    ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
    const Bytes whole = readFile(p.text);
    ASSERT_GT(whole.size(), 60u);
    // Exact copies so ASan sees any read past the end.
    for (size_t cut : {size_t(0), size_t(7), size_t(8), size_t(33), whole.size() / 2, whole.size() - 12}) {
        // The cuts fall at different parts of the file: nothing at all, inside the 8-byte
        // signature, right after it, after the 25-byte IHDR chunk at offset 33, in the middle, and
        // before the closing 12-byte IEND chunk. The last one shows that an image without its end
        // chunk counts as a failure as well.
        std::vector<unsigned char> copy(whole.begin(), whole.begin() + long(cut));
        ARImageBuffer b{};
        EXPECT_EQ(arImageLoadFromBuffer(&b, copy.data(), copy.size(), AR_IMAGE_FILETYPE_PNG, 1, 16, 0), -1) << cut;
    }
    ARImageBuffer b{};
    ASSERT_EQ(arImageLoadFromBuffer(&b, whole.data(), whole.size(), AR_IMAGE_FILETYPE_PNG, 1, 16, 0), 0);
    EXPECT_EQ(Bytes(b.buffer, b.buffer + b.bufferSize), grey);
    arMemoryFreeAligned(b.buffer);

    // A caller buffer below the image is refused untouched.
    unsigned char dst[10] = {};
    // The buffer has 10 bytes and the image needs 40 * 30 = 1200. The zero size and stride in the
    // record are no obstacle to the test, since the refusal is due to bufferSize.
    ARImageBuffer small = record(AR_IMAGE_FORMAT_LUM8, 0, 0, dst, 10, 0);
    EXPECT_EQ(arImageLoadFromBuffer(&small, whole.data(), whole.size(), AR_IMAGE_FILETYPE_PNG, 0, 16, 0), -1);
    EXPECT_EQ(dst[0], 0);
}

TEST(PngFiles, HeaderClaimingAHugeImageIsRefusedBeforeAllocation) {
    // IHDR of 60000 x 60000 RGBA: 14 GB decoded from 45 bytes.
    ScratchDir dir;
    const std::string path = dir.file("huge.png");
    run("convert -size 1x1 xc:red '" + path + "'");
    Bytes png = readFile(path);
    ASSERT_GT(png.size(), 33u);
    // Width and height are big-endian and start at offset 16, after the signature, the chunk
    // length and the chunk type. The bytes 0xEA 0x60 are 234 * 256 + 96 = 60000.
    const unsigned char dims[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
    std::memcpy(png.data() + 16, dims, 8);
    // Recompute the IHDR CRC so only the size is unusual.
    uint32_t crc = 0xFFFFFFFFu;
    // The checksum covers the chunk type and its 13 data bytes, offsets 12 to 28, but not the
    // length. With the old checksum left in place the decoder would reject the file for that, and
    // the size limit would not be tested.
    for (size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFFu;
    // The checksum is stored at offset 29, most significant byte first, so the shifts run 24, 16,
    // 8, 0.
    for (int k = 0; k < 4; ++k)
        png[29 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
    ARImageBuffer b{};
    // The size is refused even by the header-only call, so a caller cannot be led to reserve
    // memory from these numbers. The second call asks the loader to allocate and must fail too.
    EXPECT_EQ(arImageLoadFromBuffer(&b, png.data(), png.size(), AR_IMAGE_FILETYPE_PNG, 0, 16, 1), -1);
    EXPECT_EQ(arImageLoadFromBuffer(&b, png.data(), png.size(), AR_IMAGE_FILETYPE_PNG, 1, 16, 0), -1);
}

// Peak address-space size of this process, in KiB (0 when unknown).
long peakKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    // The scan stops at the first line that matches. If none does, the result stays 0, and the
    // caller treats that as a failure, so the memory limit is never passed without a measurement.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmPeak: %ld", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// A loader that reserved memory for the announced chunk length would raise the peak size of the
// process by about 1.6 GB. Each chunk is therefore loaded in a child process that exits with 0
// only if the load failed and the peak grew by less than 64 MiB. A chunk type per round is used
// because a decoder may handle each one in its own code.
TEST(PngFiles, ChunkLengthsBeyondTheFileTakeNoMemory) {
    ScratchDir dir;
    Bytes grey = smoothGrey(4, 3);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 4, 3, grey.data(), 12, 4);
    PathRecord p(dir.file("small.png"));
    ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
    const Bytes whole = readFile(p.text);
    ASSERT_GT(whole.size(), 33u);
    // Signature and IHDR, then chunks that claim 0x60000025 bytes (1.6 GB) of
    // which the file holds 16.
    for (const char* name : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf"}) {
        Bytes png(whole.begin(), whole.begin() + 33);
        // The length is written most significant byte first. It is below the PNG limit of 2 to the
        // power of 31 minus 1, so the field is valid by itself and only the file's real size gives
        // it away.
        const unsigned char length[4] = {0x60, 0, 0, 0x25};
        png.insert(png.end(), length, length + 4);
        png.insert(png.end(), name, name + 4);
        // No checksum follows these 16 bytes; the data ends long before the announced length.
        png.insert(png.end(), 16, 'x');
        // In a child: its peak size starts at its size at the fork.
        EXPECT_EXIT(
            {
                const long before = peakKiB();
                ARImageBuffer b{};
                const int r = arImageLoadFromBuffer(&b, png.data(), png.size(), AR_IMAGE_FILETYPE_PNG, 1, 16, 0);
                const long grown = peakKiB() - before;
                std::fprintf(stderr, "result %d, peak grew %ld KiB\n", r, grown);
                std::exit(r == -1 && before > 0 && grown < 64 * 1024 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << name;
    }
}

// ---- JPEG ----

TEST(JpegFiles, OursMatchesDjpegAndStaysClose) {
    ScratchDir dir;
    const int w = 64, h = 48;
    Bytes grey = smoothGrey(w, h);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, w, h, grey.data(), uint32_t(grey.size()), w);
    PathRecord p(dir.file("g.jpg"));
    ASSERT_EQ(arImageSaveToFile(&img, p.get(), AR_IMAGE_FILETYPE_JPEG, 90), 0);
    EXPECT_NE(text(run("file -b '" + p.text + "'")).find("JPEG image data"), std::string::npos);
    ARImageBuffer back{};
    Bytes px;
    ASSERT_TRUE(loadAlloc(p.text, AR_IMAGE_FILETYPE_AUTODETECT, back, px));
    EXPECT_EQ(back.imgInfo.format, AR_IMAGE_FORMAT_LUM8);
    // djpeg writes a text header before the pixels, which tail removes. The comparison is exact,
    // so our loader has to make the same decoding choices as djpeg does by default.
    EXPECT_EQ(px, tail(run("djpeg -pnm '" + p.text + "'"), px.size()));
    // JPEG loses detail, so the distance to the original gets a limit instead of an exact test.
    EXPECT_GE(psnr(px, grey), 35.0);

    // Colour, progressive, made by cjpeg: still the reference decoder's pixels.
    Bytes rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = grey[i / 3];
    const std::string ppm = dir.file("c.ppm"), jpg = dir.file("c.jpg");
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes ppmBytes(header.begin(), header.end());
    ppmBytes.insert(ppmBytes.end(), rgb.begin(), rgb.end());
    writeFile(ppm, ppmBytes);
    run("cjpeg -progressive -quality 85 -outfile '" + jpg + "' '" + ppm + "'");
    // All three channels hold the same grey value, but the file was made from a P6 image and must
    // still load as RGB888, with a stride of 64 * 3 = 192.
    ASSERT_TRUE(loadAlloc(jpg, AR_IMAGE_FILETYPE_JPEG, back, px));
    EXPECT_EQ(back.imgInfo.format, AR_IMAGE_FORMAT_RGB888);
    EXPECT_EQ(back.stride, w * 3);
    EXPECT_EQ(px, tail(run("djpeg -pnm '" + jpg + "'"), px.size()));
}

// The default error handler of libjpeg ends the program, so each refusal here has to come back as
// an ordinary return value. That the later lines of the test run at all is part of the check.
TEST(JpegFiles, WriterRefusalsAndBadSizesFailWithoutEndingTheProcess) {
    ScratchDir dir;
    LogCapture log(Logger::ERROR);
    unsigned char px[64] = {};
    const std::string path = dir.file("keep.jpg");
    PathRecord p(path);
    writeFile(path, std::string("precious"));
    ARImageBuffer rgb565 = record(AR_IMAGE_FORMAT_RGB565, 2, 2, px, 8, 4);
    EXPECT_EQ(arImageSaveToFile(&rgb565, p.get(), AR_IMAGE_FILETYPE_JPEG, 90), -1);
    EXPECT_TRUE(log.contains("Can't write to " + path + "\n, unsupported or invalid color space"));
    ARImageBuffer rgba = record(AR_IMAGE_FORMAT_RGBA8888, 2, 2, px, 16, 8);
    EXPECT_EQ(arImageSaveToFile(&rgba, p.get(), AR_IMAGE_FILETYPE_JPEG, 90), -1);
    EXPECT_TRUE(log.contains("Can't write to " + path + "\n, invalid image format"));
    EXPECT_TRUE(log.contains("Image Saving - Could not save the JPEG image"));
    EXPECT_EQ(text(readFile(path)), "precious");

    ARImageBuffer empty = record(AR_IMAGE_FORMAT_LUM8, 0, 4, px, 64, 0);
    EXPECT_EQ(arImageSaveToFile(&empty, p.get(), AR_IMAGE_FILETYPE_JPEG, 90), -1);
    // JPEG stores its dimensions in 16 bits, so a width of 70000 cannot be expressed. The record
    // also holds only 64 bytes, so reading a full row would run past the pixels.
    ARImageBuffer wide = record(AR_IMAGE_FORMAT_LUM8, 70000, 1, px, 64, 70000);
    EXPECT_EQ(arImageSaveToFile(&wide, p.get(), AR_IMAGE_FILETYPE_JPEG, 90), -1);

    // Quality beyond 100 is clamped, not wrapped.
    Bytes grey = smoothGrey(16, 16);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 16, 16, grey.data(), 256, 16);
    PathRecord q(dir.file("q.jpg"));
    // A quality of 200 squeezed into a signed byte is 200 - 256 = -56, and saving with it merely
    // has to succeed. The next call overwrites the same file at quality 100, and that file is the
    // reference for the in-memory encoding at 200.
    ASSERT_EQ(arImageSaveToFile(&img, q.get(), AR_IMAGE_FILETYPE_JPEG, int8_t(-56)), 0);
    ASSERT_EQ(_ar_image_saveJPEG(&img, q.get(), 100), true);
    const Bytes best = readFile(q.text);
    EXPECT_EQ(jpegOf(img, 200), best);
}

TEST(JpegFiles, TruncatedCorruptAndCmykInputsFail) {
    ScratchDir dir;
    Bytes grey = smoothGrey(64, 64);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 64, 64, grey.data(), uint32_t(grey.size()), 64);
    const Bytes whole = jpegOf(img, 90);
    ASSERT_FALSE(whole.empty());
    size_t sof = 0;
    // Looks for the marker FF C0, which opens the baseline frame header with the image size. The
    // cuts and the damage below are placed relative to it.
    for (size_t i = 0; i + 1 < whole.size(); ++i)
        if (whole[i] == 0xFF && whole[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_GT(sof, 0u);
    // The cuts leave only the start marker, the data up to shortly after the frame header, half of
    // the file, and everything but the end marker. The frame header of a one-component image is 13
    // bytes, so at sof + 19 the size is known but no pixel data is there. libjpeg itself would
    // make up a missing end marker and carry on with a warning, so the loader must treat that as a
    // failure.
    for (size_t cut : {size_t(2), sof + 19, whole.size() / 2, whole.size() - 2}) {
        std::vector<unsigned char> copy(whole.begin(), whole.begin() + long(cut));
        ARImageBuffer b{};
        EXPECT_EQ(arImageLoadFromBuffer(&b, copy.data(), copy.size(), AR_IMAGE_FILETYPE_JPEG, 1, 16, 0), -1) << cut;
    }
    Bytes garbage = whole;
    // The length and the last two bytes, the end marker, are left as they were. The failure must
    // therefore come from the damaged contents and not from a file that is too short.
    for (size_t i = sof + 200; i < garbage.size() - 2; ++i)
        garbage[i] = 0xFF;
    ARImageBuffer b{};
    EXPECT_EQ(arImageLoadFromBuffer(&b, garbage.data(), garbage.size(), AR_IMAGE_FILETYPE_JPEG, 1, 16, 0), -1);

    const std::string cmyk = dir.file("cmyk.jpg");
    run("convert -size 8x8 xc:red -colorspace CMYK '" + cmyk + "'");
    const Bytes c = readFile(cmyk);
    ASSERT_FALSE(c.empty());
    ARImageBuffer h{};
    // The header-only call fails for CMYK but still fills in the size and sets the format to NONE.
    // This differs from the full loads in the next test, which leave the record unchanged.
    EXPECT_EQ(arImageLoadFromBuffer(&h, c.data(), c.size(), AR_IMAGE_FILETYPE_JPEG, 0, 16, 1), -1);
    EXPECT_EQ(h.imgInfo.size.x, 8);
    EXPECT_EQ(h.imgInfo.format, AR_IMAGE_FORMAT_NONE);
    EXPECT_EQ(arImageLoadFromBuffer(&h, c.data(), c.size(), AR_IMAGE_FILETYPE_JPEG, 1, 16, 0), -1);
}

// A refused load leaves the caller's record as it was: its bufferSize still
// tells how large the caller's buffer is, so a second load of the same image
// into it is refused again instead of decoding past the buffer.
TEST(JpegFiles, RefusedLoadKeepsTheCallersRecord) {
    Bytes grey = smoothGrey(64, 64);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 64, 64, grey.data(), uint32_t(grey.size()), 64);
    const Bytes jpeg = jpegOf(img, 90);
    ASSERT_FALSE(jpeg.empty());

    struct Case {
        const char* what;
        Bytes data;
        ARboolean allocate;
    };
    const Case cases[] = {
        {"caller buffer too small", jpeg, 0},
        {"truncated, into the caller's buffer", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)), 0},
        {"truncated, allocating", Bytes(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2)), 1},
    };
    for (const Case& c : cases) {
        Bytes small(100, 0x5A);
        // The record describes a 10 x 3 colour image in 100 bytes, while the JPEG is 64 x 64 grey
        // and needs 4096. Every field differs from the file's, so a loader that wrote any of them
        // before failing would be noticed.
        ARImageBuffer b = record(AR_IMAGE_FORMAT_RGB888, 10, 3, small.data(), uint32_t(small.size()), 30);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // In the allocating case the record must also keep the caller's pointer, and not one
            // to memory the loader reserved and gave up again.
            EXPECT_FALSE(_ar_image_loadJPEG(&b, c.data.data(), c.data.size(), c.allocate, 16)) << c.what;
            EXPECT_EQ(b.buffer, small.data()) << c.what;
            EXPECT_EQ(b.bufferSize, 100u) << c.what;
            EXPECT_EQ(b.imgInfo.size.x, 10) << c.what;
            EXPECT_EQ(b.imgInfo.size.y, 3) << c.what;
            EXPECT_EQ(b.stride, 30) << c.what;
            EXPECT_EQ(b.imgInfo.format, AR_IMAGE_FORMAT_RGB888) << c.what;
        }
    }
}

TEST(JpegEncode, RgbaGivesTheRgbImagesBytesAndOtherFormatsFail) {
    const int w = 5, h = 3;
    Bytes rgb = patternRGB(w, h), rgba;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), rgb.begin() + long(i), rgb.begin() + long(i) + 3);
        // The fourth byte changes from pixel to pixel. Equal output for both images is possible
        // only if the encoder skips it, and a fixed value could hide a mix-up of the channels.
        rgba.push_back(static_cast<unsigned char>(i));
    }
    ARImageBuffer a = record(AR_IMAGE_FORMAT_RGB888, w, h, rgb.data(), uint32_t(rgb.size()), w * 3);
    ARImageBuffer b = record(AR_IMAGE_FORMAT_RGBA8888, w, h, rgba.data(), uint32_t(rgba.size()), w * 4);
    const Bytes ea = jpegOf(a, 90);
    ASSERT_FALSE(ea.empty());
    EXPECT_EQ(jpegOf(b, 90), ea);

    LogCapture log(Logger::ERROR);
    // The address 1 and the size 7 are markers that are never followed or freed. They must still
    // be there at the end, which shows that no failed call wrote to the outputs.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    uint32_t size = 7;
    // The checks have an order. With everything wrong at once the file type is reported first, and
    // each later call has a single bad argument so that its own message appears.
    EXPECT_EQ(arImageEncode(nullptr, AR_IMAGE_FILETYPE_PNG, nullptr, nullptr, 90), -1);
    EXPECT_TRUE(log.contains("Only JPEG encode is supported currently"));
    EXPECT_EQ(arImageEncode(&a, AR_IMAGE_FILETYPE_JPEG, &out, nullptr, 90), -1);
    EXPECT_TRUE(log.contains("Size [output] parameter cannot be a null pointer"));
    EXPECT_EQ(arImageEncode(&a, AR_IMAGE_FILETYPE_JPEG, nullptr, &size, 90), -1);
    EXPECT_TRUE(log.contains("pointer to the output buffer pointer cannot be null"));
    EXPECT_EQ(arImageEncode(nullptr, AR_IMAGE_FILETYPE_JPEG, &out, &size, 90), -1);
    EXPECT_TRUE(log.contains("input image buffer is null"));
    for (ARenum format : {AR_IMAGE_FORMAT_NV21, AR_IMAGE_FORMAT_RGB565, AR_IMAGE_FORMAT_LUM16}) {
        ARImageBuffer bad = record(format, w, h, rgb.data(), uint32_t(rgb.size()), w * 2);
        // The log is cleared for each format, since a message left over from the one before would
        // satisfy the check below.
        log.clear();
        EXPECT_EQ(arImageEncode(&bad, AR_IMAGE_FILETYPE_JPEG, &out, &size, 90), -1);
        EXPECT_TRUE(log.contains("Long jumped out of some trouble!"));
    }
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(1));
    EXPECT_EQ(size, 7u);
}

TEST(ImageFileMemory, AllocationFailuresAreRefusalsNotRetries) {
    ScratchDir dir;
    SleepRecorder sleeps;
    writeFile(dir.file("a.pgm"), "P5\n8 4\n255\n" + std::string(32, 'x'));
    Bytes grey = smoothGrey(8, 8);
    ARImageBuffer img = record(AR_IMAGE_FORMAT_LUM8, 8, 8, grey.data(), 64, 8);
    PathRecord png(dir.file("a.png"));
    ASSERT_EQ(arImageSaveToFile(&img, png.get(), AR_IMAGE_FILETYPE_PNG, 0), 0);
    PathRecord pgm(dir.file("a.pgm"));
    // The PGM pixels; the PNG file image, then its decoded pixels.
    const struct {
        const PathRecord* path;
        long granted;
    } cases[] = {{&pgm, 0}, {&png, 0}, {&png, 1}};
    for (const auto& c : cases) {
        ARImageBuffer b{};
        // The number is how many allocations succeed before they start to fail. For the PNG, 0
        // stops the reading of the file and 1 lets that pass and stops the memory for the pixels.
        dsp_sdk_test::failAllocationsAfter(c.granted);
        const ARResult r = arImageLoadFromFile(&b, c.path->get(), AR_IMAGE_FILETYPE_AUTODETECT, 1, 16, 0, 3);
        // Turned off before the checks, so that the messages of a failed expectation and the next
        // round can allocate again.
        dsp_sdk_test::failAllocationsAfter(-1);
        EXPECT_EQ(r, -1) << c.path->text << " " << c.granted;
        // Three attempts were allowed, so an empty list shows that running out of memory ends the
        // call at once instead of counting as a read failure.
        EXPECT_TRUE(sleeps.sleeps.empty()) << c.path->text << " " << c.granted;
    }
}

TEST(ImageFileMemory, DirectoriesAreNoImages) {
    ScratchDir dir;
    SleepRecorder sleeps;
    PathRecord p(dir.path());
    // On Linux a directory can be opened for reading, and only the read itself fails, so a
    // successful open proves nothing. Each type is tried with a full load and with the header
    // only. The recorder is needed because a failed attempt may be followed by a sleep even when
    // no other attempt is left.
    for (ARenum type : {AR_IMAGE_FILETYPE_AUTODETECT, AR_IMAGE_FILETYPE_PNG, AR_IMAGE_FILETYPE_JPEG,
                        AR_IMAGE_FILETYPE_PGM, AR_IMAGE_FILETYPE_PPM}) {
        ARImageBuffer b{};
        EXPECT_EQ(arImageLoadFromFile(&b, p.get(), type, 1, 16, 0, 1), -1) << std::hex << type;
        EXPECT_EQ(arImageLoadFromFile(&b, p.get(), type, 1, 16, 1, 1), -1) << std::hex << type;
    }
}
