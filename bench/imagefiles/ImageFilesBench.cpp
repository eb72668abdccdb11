// Image files of 640 x 480 grey and RGB images: PNG and JPEG (quality 90)
// encoding and decoding, binary PGM writing and reading, the colour
// conversions of the writers, and bit-mask counting, each beside OpenCV doing
// the same work.
#include "AR/CV/Image/BitMask.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace AR::CV;
using AR::Common::Path;
using AR::Math::Vec2I;

namespace {

// Each pair of functions starts from the same synthetic pixels, made by sceneGrey() or sceneRGB()
// outside the timed loop. Our side reads them through a record that borrows the cv::Mat's memory,
// or from a copy in an Image; the other side hands the Mat to OpenCV. Benchmarks registered with
// AR_CHANNELS read their argument (1 or 3) through scene() and formatOf(); the others have no
// argument and must not call those helpers. Both decoders of a pair are fed bytes that OpenCV
// encoded.
constexpr int kW = 640, kH = 480;

// A smooth scene with some texture, the same bytes for both sides.
cv::Mat sceneGrey() {
    cv::Mat m(kH, kW, CV_8UC1);
    // The sum stays between 128 - 90 = 38 and 128 + 90 + 6 = 224, so the cast to a byte never
    // wraps and no pixel is zero. The modulo term adds steps of 0 to 6 that a purely smooth scene
    // would lack.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            m.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 90 * std::sin(x * 0.03) * std::cos(y * 0.05) + (x * y) % 7);
    return m;
}

cv::Mat sceneRGB() {
    cv::Mat m(kH, kW, CV_8UC3);
    // Channel 0 runs along x and reaches 639 * 255 / 640 = 254, channel 1 does the same along y,
    // and channel 2 swings between 28 and 228, so nothing overflows a byte.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 255 / kW), static_cast<uint8_t>(y * 255 / kH),
                                              static_cast<uint8_t>(128 + 100 * std::sin((x + y) * 0.02)));
    return m;
}

// Wraps the matrix without copying, so m must outlive the record. The stride is in bytes: an RGB
// row takes 640 * 3 = 1920, which makes bufferSize 1920 * 480 = 921600. Fields not set here stay
// zero through the empty braces.
ARImageBuffer recordOf(const cv::Mat& m, ARenum format) {
    ARImageBuffer b{};
    b.imgInfo.size.x = m.cols;
    b.imgInfo.size.y = m.rows;
    b.imgInfo.format = format;
    b.buffer = m.data;
    b.stride = int32_t(m.step);
    b.bufferSize = uint32_t(m.step * m.rows);
    return b;
}

// The process id keeps two runs at the same time from writing over each other's files. Within one
// process the same name gives the same path, so each user removes its file before the next starts.
std::string scratch(const char* name) {
    return "/tmp/imagefiles_bench_" + std::to_string(getpid()) + "_" + name;
}

// The global object below runs this constructor during static initialisation, so logging is off
// before main starts the first benchmark.
struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF); }
} quiet;

// Needs a benchmark registered with an argument; a value other than 3 counts as grey.
bool isColour(const benchmark::State& state) { return state.range(0) == 3; }
cv::Mat scene(const benchmark::State& state) { return isColour(state) ? sceneRGB() : sceneGrey(); }
ARenum formatOf(const benchmark::State& state) { return isColour(state) ? AR_IMAGE_FORMAT_RGB888 : AR_IMAGE_FORMAT_LUM8; }

// ---- PNG ----

void BM_PngWrite_Ours(benchmark::State& state) {
    const cv::Mat m = scene(state);
    const ARImageBuffer b = recordOf(m, formatOf(state));
    const std::string path = scratch("w.png");
    // The record points into path's characters, so path must stay alive and unchanged for as long
    // as the record is used.
    ARFilePath record{const_cast<char*>(path.c_str()), nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(arImageSaveToFile(&b, &record, AR_IMAGE_FILETYPE_PNG, 0));
    std::remove(path.c_str());
}
// OpenCV's own defaults trade size for speed (level 1, RLE, sub filter); ours
// writes with libpng's defaults, so OpenCV is given the same zlib work.
void BM_PngWrite_OpenCV(benchmark::State& state) {
    const cv::Mat m = scene(state);
    const std::string path = scratch("w.png");
    // 6 is the level zlib uses by default.
    const std::vector<int> sameWork = {cv::IMWRITE_PNG_COMPRESSION, 6, cv::IMWRITE_PNG_STRATEGY,
                                       cv::IMWRITE_PNG_STRATEGY_DEFAULT};
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imwrite(path, m, sameWork));
    std::remove(path.c_str());
}
void BM_PngDecode_Ours(benchmark::State& state) {
    std::vector<uchar> file;
    cv::imencode(".png", scene(state), file);
    for (auto _ : state) {
        // A fresh, empty record on each pass, since the loader hands back a pixel buffer in it.
        // Releasing that buffer inside the loop keeps passes from leaking an image each, and makes
        // the release part of the measured time.
        ARImageBuffer b{};
        arImageLoadFromBuffer(&b, file.data(), file.size(), AR_IMAGE_FILETYPE_PNG, 1, 16, 0);
        arMemoryFreeAligned(b.buffer);
    }
}
void BM_PngDecode_OpenCV(benchmark::State& state) {
    std::vector<uchar> file;
    cv::imencode(".png", scene(state), file);
    // IMREAD_UNCHANGED keeps the file's channel count; the default flag would expand the grey
    // image to three channels. The returned Mat is freed within the loop, as our buffer is.
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imdecode(file, cv::IMREAD_UNCHANGED));
}

// ---- JPEG, quality 90 ----

void BM_JpegEncode_Ours(benchmark::State& state) {
    const cv::Mat m = scene(state);
    const ARImageBuffer b = recordOf(m, formatOf(state));
    for (auto _ : state) {
        // The encoder returns an array that the caller must release with delete[]. Starting from
        // null keeps that delete harmless if nothing was allocated.
        unsigned char* out = nullptr;
        uint32_t size = 0;
        arImageEncode(&b, AR_IMAGE_FILETYPE_JPEG, &out, &size, 90);
        delete[] out;
    }
}
void BM_JpegEncode_OpenCV(benchmark::State& state) {
    const cv::Mat m = scene(state);
    // Kept across passes, so its capacity can be reused, while the other side gets and frees an
    // array every time.
    std::vector<uchar> out;
    for (auto _ : state)
        cv::imencode(".jpg", m, out, {cv::IMWRITE_JPEG_QUALITY, 90});
}
void BM_JpegWrite_Ours(benchmark::State& state) {
    const cv::Mat m = scene(state);
    const ARImageBuffer b = recordOf(m, formatOf(state));
    const std::string path = scratch("w.jpg");
    ARFilePath record{const_cast<char*>(path.c_str()), nullptr};
    for (auto _ : state)
        benchmark::DoNotOptimize(arImageSaveToFile(&b, &record, AR_IMAGE_FILETYPE_JPEG, 90));
    std::remove(path.c_str());
}
void BM_JpegWrite_OpenCV(benchmark::State& state) {
    const cv::Mat m = scene(state);
    const std::string path = scratch("w.jpg");
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imwrite(path, m, {cv::IMWRITE_JPEG_QUALITY, 90}));
    std::remove(path.c_str());
}
void BM_JpegDecode_Ours(benchmark::State& state) {
    std::vector<uchar> file;
    cv::imencode(".jpg", scene(state), file, {cv::IMWRITE_JPEG_QUALITY, 90});
    for (auto _ : state) {
        ARImageBuffer b{};
        arImageLoadFromBuffer(&b, file.data(), file.size(), AR_IMAGE_FILETYPE_JPEG, 1, 16, 0);
        arMemoryFreeAligned(b.buffer);
    }
}
void BM_JpegDecode_OpenCV(benchmark::State& state) {
    std::vector<uchar> file;
    cv::imencode(".jpg", scene(state), file, {cv::IMWRITE_JPEG_QUALITY, 90});
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imdecode(file, cv::IMREAD_UNCHANGED));
}

// ---- binary PGM (grey only) ----

Image8 greyImage() {
    const cv::Mat m = sceneGrey();
    Image8 image(Vec2I(kW, kH), 0);
    // Our accessor takes column then row, OpenCV's at() takes row then column; swapping either
    // would run past the 480 rows.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            image.atInternal(x, y) = m.at<uint8_t>(y, x);
    return image;
}
void BM_PgmWrite_Ours(benchmark::State& state) {
    const Image8 image = greyImage();
    const Path path(scratch("w.pgm"));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageIO::writePGM(path, image, false));
    std::remove(path.c_str());
}
void BM_PgmWrite_OpenCV(benchmark::State& state) {
    const cv::Mat m = sceneGrey();
    const std::string path = scratch("w.pgm");
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imwrite(path, m));
    std::remove(path.c_str());
}
void BM_PgmRead_Ours(benchmark::State& state) {
    const Path path(scratch("r.pgm"));
    // Written once before timing, so the loop measures reading alone. The OpenCV counterpart
    // likewise reads a file made by its own writer.
    ImageIO::writePGM(path, greyImage(), false);
    Image8 image;
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageIO::readPGM(path, image, 1));
    std::remove(path.c_str());
}
void BM_PgmRead_OpenCV(benchmark::State& state) {
    const std::string path = scratch("r.pgm");
    cv::imwrite(path, sceneGrey());
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imread(path, cv::IMREAD_GRAYSCALE));
    std::remove(path.c_str());
}

// ---- colour conversions of the writers, as whole writes ----

void BM_RgbToGreyPgm_Ours(benchmark::State& state) {
    const cv::Mat m = sceneRGB();
    Image<Pixel24> image(Vec2I(kW, kH), Pixel24{{0, 0, 0}});
    // One block copy works only because both images hold 3 bytes per pixel with no padding between
    // rows: 640 * 480 * 3 = 921600 bytes.
    std::memcpy(image.pixels(), m.data, size_t(kW) * kH * 3);
    const Path path(scratch("g.pgm"));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageIO::writePGM(path, image, false));
    std::remove(path.c_str());
}
void BM_RgbToGreyPgm_OpenCV(benchmark::State& state) {
    const cv::Mat m = sceneRGB();
    const std::string path = scratch("g.pgm");
    // Lives outside the loop so that cvtColor allocates it on the first pass and reuses it
    // afterwards.
    cv::Mat grey;
    for (auto _ : state) {
        cv::cvtColor(m, grey, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(cv::imwrite(path, grey));
    }
    std::remove(path.c_str());
}
cv::Mat scene565() {
    cv::Mat m;
    // Packs each pixel into 16 bits with blue in the lowest five. The top left pixel (0, 0, 128)
    // becomes 128 >> 3 = 16.
    cv::cvtColor(sceneRGB(), m, cv::COLOR_RGB2BGR565);
    return m;
}
void BM_Rgb565To888Bmp_Ours(benchmark::State& state) {
    const cv::Mat m = scene565();
    Image16 image(Vec2I(kW, kH), 0);
    std::memcpy(image.pixels(), m.data, size_t(kW) * kH * 2);
    const Path path(scratch("c.bmp"));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageIO::writeBMP(path, image, true));
    std::remove(path.c_str());
}
void BM_Rgb565To888Bmp_OpenCV(benchmark::State& state) {
    const cv::Mat m = scene565();
    const std::string path = scratch("c.bmp");
    cv::Mat bgr;
    for (auto _ : state) {
        // Unpacks to blue, green, red order, the order imwrite expects of a three-channel matrix.
        cv::cvtColor(m, bgr, cv::COLOR_BGR5652BGR);
        benchmark::DoNotOptimize(cv::imwrite(path, bgr));
    }
    std::remove(path.c_str());
}

// ---- masks ----

void BM_MaskCount_Ours(benchmark::State& state) {
    const Image8 mask = greyImage();
    BitMask bits;
    for (auto _ : state) {
        // The mask is rebuilt from the bytes on every pass, so the time covers conversion plus
        // counting; OpenCV counts the bytes directly.
        bits.createFromByteMask(mask, 0, 0, 0, 0);
        benchmark::DoNotOptimize(bits.numMaskedPixels());
    }
}
void BM_MaskCount_OpenCV(benchmark::State& state) {
    const cv::Mat m = sceneGrey();
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::countNonZero(m));
}

} // namespace

// Pasted after BENCHMARK(...), whose result is a pointer to the registered benchmark, so the calls
// chain on. Each such line yields two runs, argument 1 for grey and 3 for RGB.
#define AR_CHANNELS ->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PngWrite_Ours) AR_CHANNELS;
BENCHMARK(BM_PngWrite_OpenCV) AR_CHANNELS;
BENCHMARK(BM_PngDecode_Ours) AR_CHANNELS;
BENCHMARK(BM_PngDecode_OpenCV) AR_CHANNELS;
BENCHMARK(BM_JpegEncode_Ours) AR_CHANNELS;
BENCHMARK(BM_JpegEncode_OpenCV) AR_CHANNELS;
BENCHMARK(BM_JpegWrite_Ours) AR_CHANNELS;
BENCHMARK(BM_JpegWrite_OpenCV) AR_CHANNELS;
BENCHMARK(BM_JpegDecode_Ours) AR_CHANNELS;
BENCHMARK(BM_JpegDecode_OpenCV) AR_CHANNELS;
BENCHMARK(BM_PgmWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgmWrite_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgmRead_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgmRead_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbToGreyPgm_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RgbToGreyPgm_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb565To888Bmp_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb565To888Bmp_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskCount_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskCount_OpenCV)->Unit(benchmark::kMicrosecond);
