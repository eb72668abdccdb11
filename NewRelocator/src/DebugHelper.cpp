/*
 * Produces debug pictures: a canvas of images side by side with lines and markers drawn on it, and
 * heat maps of values averaged over a grid of cells. ImageWriter lays the images out twice, in a
 * top and a bottom row, takes drawing calls after init, and writes the canvas to disk in its
 * destructor. GridStat collects samples into the current frame with add; accumulate must run
 * before newFrame clears them if they are to count in the output. Its destructor writes one
 * picture of the cell averages and one of the sample counts, both from the accumulated grid alone.
 */
#include "NewRelocator/DebugHelper.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace NewRelocator {

using AR::Common::Logger;
using AR::CV::Draw;
using AR::CV::Pixel24;
using AR::Math::Vec2I;

namespace {

// The canvas position of p on a panel: the sum in float truncated toward zero.
// False for a sum no int can hold (NaN and infinities included).
bool place(const ImageWriter::Vec2& p, const Vec2I& offset, Vec2I& out) {
    // A point (10.7, -0.5) on a panel at (640, 480) gives (650.7, 479.5) and lands on pixel (650,
    // 479).
    const float x = p[0] + float(offset(0)), y = p[1] + float(offset(1));
    // The bound of 1e9 lies well inside the range of int, and the negated comparison also turns
    // away NaN, so the conversions below are defined.
    if (!(std::fabs(x) < 1e9f) || !(std::fabs(y) < 1e9f))
        return false;
    out = Vec2I(int(x), int(y));
    return true;
}

} // namespace

ImageWriter::~ImageWriter() {
    // An init that returned early leaves this false, so no file is written for a canvas that was
    // never set up.
    if (!initialised)
        return;
    if (Logger::getInstance().getLevel() >= Logger::DEBUG)
        AR::Common::logMultilineString(fileName, Logger::DEBUG);
    const AR::Common::Path path(fileName);
    // The extension is searched for anywhere in the name; a name without it is written as JPEG,
    // whatever its ending.
    if (fileName.find(".png") != std::string::npos || fileName.find(".PNG") != std::string::npos)
        AR::CV::ImageIO::writePNG(path, canvas);
    else
        AR::CV::ImageIO::writeJPG(path, canvas, 85);
}

void ImageWriter::init(const std::vector<const AR::CV::Image8*>& images, const std::string& name, int index) {
    if (Logger::getInstance().getLevel() >= Logger::DEBUG) {
        AR_LOG_DEBUG("ImageWriter::init");
        AR_LOG_DEBUG("ImageWriter::init %zu images", images.size());
    }
    // The first image sets the panel size, so it must exist. Later entries may be null and keep
    // their place as plain background.
    if (!AR_CHECK(images.size() > 0) || !AR_CHECK(images[0] != nullptr))
        return;
    imageSize = images[0]->size();
    numImages = uint32_t(images.size());
    for (const AR::CV::Image8* img : images)
        if (img)
            AR_ASSERT(img->size() == imageSize);
    const int w = imageSize(0), h = imageSize(1);
    // Two rows of numImages panels: three images of 640x480 need a canvas of 1920x960.
    canvas.allocPixels(Vec2I(int(numImages) * w, 2 * h));
    // Rows are filled one at a time because the buffer may be wider than the visible canvas; a
    // Pixel24 takes 3 bytes.
    for (int y = 0; y < canvas.height(); ++y)
        std::memset(canvas.pixels() + size_t(y) * canvas.bufferSize()(0), 55, size_t(canvas.width()) * 3);
    topOffsets.clear();
    bottomOffsets.clear();
    for (uint32_t i = 0; i < numImages; ++i) {
        topOffsets.push_back(Vec2I(int(i) * w, 0));
        bottomOffsets.push_back(Vec2I(int(i) * w, h));
    }
    const auto copyInto = [this](const AR::CV::Image8& img, const Vec2I& at) {
        // Refuses an image that would run over the right or bottom edge, before a pixel is
        // written.
        if (at(0) + img.width() > canvas.width() || at(1) + img.height() > canvas.height())
            return false;
        for (int y = 0; y < img.height(); ++y) {
            // Source and canvas each step by their own buffer width, which can exceed the image
            // width.
            const unsigned char* src = img.pixels() + size_t(y) * img.bufferSize()(0);
            Pixel24* dst = canvas.pixels() + size_t(at(1) + y) * canvas.bufferSize()(0) + size_t(at(0));
            for (int x = 0; x < img.width(); ++x)
                dst[x] = Pixel24{{src[x], src[x], src[x]}};
        }
        return true;
    };
    for (uint32_t i = 0; i < numImages; ++i) {
        if (!images[i] || !images[i]->pixels())
            continue;
        const bool ret = copyInto(*images[i], topOffsets[i]);
        AR_ASSERT(ret);
        const bool ret2 = copyInto(*images[i], bottomOffsets[i]);
        AR_ASSERT(ret2);
    }
    if (!name.empty()) {
        fileName = name;
    } else {
        // An index of -1 asks for the next number of the shared counter; index 7 gives
        // "00007.jpg".
        const int n = index == -1 ? getIndex() : index;
        char text[32];
        std::snprintf(text, sizeof text, "%05d.jpg", n);
        fileName = text;
    }
    initialised = true;
}

// The top row shows the pair as a line from panel i1 to panel i2. The bottom row shows the
// displacement: both ends are drawn on panel i2, with a circle at p1 on panel i1 and one at p2 on
// panel i2. Calls before init or with a panel out of range do nothing.
void ImageWriter::drawLine(const Vec2& p1, int i1, const Vec2& p2, int i2, const Pixel24& colour) {
    if (!initialised || i1 < 0 || i2 < 0 || uint32_t(i1) >= numImages || uint32_t(i2) >= numImages)
        return;
    Vec2I a, b;
    if (place(p1, topOffsets[size_t(i1)], a) && place(p2, topOffsets[size_t(i2)], b))
        Draw::drawLine(canvas, a, b, colour, true);
    if (place(p1, bottomOffsets[size_t(i2)], a) && place(p2, bottomOffsets[size_t(i2)], b))
        Draw::drawLine(canvas, a, b, colour, true);
    if (place(p1, bottomOffsets[size_t(i1)], a))
        Draw::drawCircle(canvas, a, 4, colour);
    if (place(p2, bottomOffsets[size_t(i2)], b))
        Draw::drawCircle(canvas, b, 4, colour);
}

void ImageWriter::drawMarker(const Vec2& p, int k, int r, const Pixel24& colour) {
    if (!initialised || k < 0 || uint32_t(k) >= numImages)
        return;
    // Tested in image coordinates, since a point outside its own image could otherwise land on a
    // neighbouring panel. NaN fails too.
    if (!(p[0] >= 0.0f && p[0] < float(imageSize(0)) && p[1] >= 0.0f && p[1] < float(imageSize(1))))
        return;
    Vec2I at;
    if (place(p, bottomOffsets[size_t(k)], at))
        Draw::drawCircle(canvas, at, r, colour);
}

// Changes only the name under which the destructor will save: "00007.jpg" with suffix "_a" becomes
// "00007_fail_a.jpg". Without ".jpg" the text is appended at the end.
void ImageWriter::markFailed(const std::string& suffix) {
    const size_t at = fileName.find(".jpg");
    if (at == std::string::npos)
        fileName += "_fail" + suffix;
    else
        fileName.replace(at, 4, "_fail" + suffix + ".jpg");
}

int ImageWriter::getIndex() {
    // One counter serves all writers in the process and is atomic, so writers on different threads
    // get different numbers. The first number is 1.
    static std::atomic<int> counter{0};
    return ++counter;
}

template <typename T>
void GridStat<T>::GridData::init(int cellsX_, int cellsY_) {
    cellsX = cellsX_;
    cellsY = cellsY_;
    const size_t n = size_t(cellsX) * size_t(cellsY);
    sum.assign(n, T(0));
    count.assign(n, 0);
}

template <typename T>
GridStat<T>::~GridStat() {
    // A grid whose init was refused or never called leaves no pictures behind.
    if (initialized)
        writeImage(name);
}

template <typename T>
void GridStat<T>::init(const int width, const int height, const int gridSize_, const std::string& name_) {
    // A grid is meant to be set up once; gridSize is still 0 until then.
    AR_ASSERT(gridSize == 0);
    if (!AR_CHECK(gridSize_ > 0) || !AR_CHECK(width > 0 && height > 0))
        return;
    imageWidth = width;
    imageHeight = height;
    gridSize = gridSize_;
    name = name_;
    invGridSize = T(1) / T(gridSize);
    // Only whole cells are counted: a width of 100 with gridSize 32 gives 3 columns, and pixels 96
    // to 99 belong to none.
    numCellsX = imageWidth / gridSize;
    const int rows = imageHeight / gridSize;
    accumulated.init(numCellsX, rows);
    lastFrame.init(numCellsX, rows);
    currentFrame.init(numCellsX, rows);
    initialized = true;
}

template <typename T>
void GridStat<T>::add(const AR::Math::Vector<float, 2>& position, T value) {
    if (!initialized)
        return;
    // The position is rounded to a pixel before the range test, so 99.6 in a width of 100 becomes
    // 100 and is dropped. NaN fails the comparisons and never reaches the int conversion.
    const float rx = std::round(position[0]), ry = std::round(position[1]);
    if (!(rx >= 0.0f && rx < float(imageWidth) && ry >= 0.0f && ry < float(imageHeight)))
        return;
    const int x = int(rx), y = int(ry);
    const int cx = int(T(x) * invGridSize), cy = int(T(y) * invGridSize);
    // The right and bottom remainders have no cell of their own.
    if (cx >= currentFrame.cellsX || cy >= currentFrame.cellsY)
        return;
    // Cells are stored row by row: with 3 columns, column 2 of row 1 is element 5.
    const size_t i = size_t(cx) + size_t(currentFrame.cellsX) * size_t(cy);
    currentFrame.sum[i] += value;
    currentFrame.count[i] += 1;
}

template <typename T>
void GridStat<T>::newFrame() {
    // The finished frame is kept by copy, then the current one is zeroed in place so that its cell
    // vectors keep their size.
    lastFrame = currentFrame;
    std::fill(currentFrame.sum.begin(), currentFrame.sum.end(), T(0));
    std::fill(currentFrame.count.begin(), currentFrame.count.end(), 0);
}

// Adds the current frame without clearing it, so a second call before newFrame would count the
// same samples twice.
template <typename T>
void GridStat<T>::accumulate() {
    for (size_t i = 0; i < currentFrame.sum.size() && i < accumulated.sum.size(); ++i) {
        accumulated.sum[i] += currentFrame.sum[i];
        accumulated.count[i] += currentFrame.count[i];
    }
}

namespace {

// Low 8 bits of the truncated shade; a shade that is not a number (all cells
// share one extreme, so the scale is the reciprocal of 0) is white.
unsigned char shadeOf(float s) {
    if (!(s >= 0.0f && s < 4294967296.0f))
        return 255;
    return static_cast<unsigned char>(static_cast<uint32_t>(s) & 0xFFu);
}

} // namespace

template <typename T>
void GridStat<T>::writeImage(const std::string& prefix) const {
    if (!initialized)
        return;
    const Pixel24 black{{0, 0, 0}}, green{{0, 255, 0}}, blue{{0, 0, 255}};
    AR::CV::Image<Pixel24> avgImage(Vec2I(imageWidth, imageHeight), black);
    AR::CV::Image<Pixel24> countImage(Vec2I(imageWidth, imageHeight), black);
    const int nx = imageWidth / gridSize, ny = imageHeight / gridSize;
    // The cells with samples, row by row, with their count and average.
    const auto forEachCell = [&](const auto& f) {
        for (int cy = 0; cy < ny; ++cy)
            for (int cx = 0; cx < nx; ++cx) {
                const size_t i = size_t(cx) + size_t(numCellsX) * size_t(cy);
                const int n = accumulated.count[i];
                if (n != 0)
                    f(cx, cy, n, accumulated.sum[i] / T(n));
            }
    };
    T minAvg = T(0), maxAvg = T(0);
    int minCount = 0, maxCount = 0;
    bool any = false;
    forEachCell([&](int, int, int n, T avg) {
        // The extremes start from the first filled cell rather than from 0, which might lie
        // outside the real range.
        if (!any) {
            minAvg = maxAvg = avg;
            minCount = maxCount = n;
            any = true;
            return;
        }
        minAvg = std::min(minAvg, avg);
        maxAvg = std::max(maxAvg, avg);
        minCount = std::min(minCount, n);
        maxCount = std::max(maxCount, n);
    });
    // With equal extremes this divides by zero; shadeOf handles the resulting shade. With no
    // samples the scales go unused and both pictures stay black.
    const float avgScale = 1.0f / float(maxAvg - minAvg);
    const float countScale = 1.0f / (float(maxCount) - float(minCount));
    if (Logger::getInstance().getLevel() >= Logger::DEBUG) {
        AR_LOG_DEBUG("min count %d", minCount);
        AR_LOG_DEBUG("max count %d", maxCount);
        AR_LOG_DEBUG("min avg   %.4f", double(minAvg));
        AR_LOG_DEBUG("max avg   %.4f", double(maxAvg));
    }
    bool minAvgPending = true, maxAvgPending = true, minCountPending = true, maxCountPending = true;
    forEachCell([&](int cx, int cy, int n, T avg) {
        const int px = gridSize / 2 + gridSize * cx, py = gridSize / 2 + gridSize * cy;
        // Averages between 2 and 6 make an average of 3 come out as 1 * 255 * 0.25 = 63.75, so
        // shade 63; the largest maps to about 255.
        const unsigned char a = shadeOf(float((avg - minAvg) * T(255)) * avgScale);
        // The product is formed in 64 bits because a large count times 255 could overflow an int.
        const unsigned char c = shadeOf(float(int64_t(n - minCount) * 255) * countScale);
        const Vec2I centre(px, py);
        for (int s = 1; s <= gridSize; ++s) {
            Draw::drawSquare(avgImage, centre, s, Pixel24{{a, a, a}});
            Draw::drawSquare(countImage, centre, s, Pixel24{{c, c, c}});
        }
        char text[20];
        // Exact comparison works here because the average is computed again from the same sum and
        // count. The flag limits the label to the first cell that holds the extreme.
        if (minAvgPending && avg == minAvg) {
            std::snprintf(text, sizeof text, "%0.4g", double(avg));
            Draw::drawString(avgImage, text, centre, green);
            minAvgPending = false;
        }
        if (maxAvgPending && avg == maxAvg) {
            std::snprintf(text, sizeof text, "%0.4g", double(avg));
            Draw::drawString(avgImage, text, centre, blue);
            maxAvgPending = false;
        }
        // Colours are swapped against the average picture: here the minimum is blue and the
        // maximum green.
        if (minCountPending && n == minCount) {
            minCountPending = false;
            Draw::drawNumber(countImage, minCount, centre, blue);
        }
        if (maxCountPending && n == maxCount) {
            maxCountPending = false;
            Draw::drawNumber(countImage, maxCount, centre, green);
        }
    });
    AR::CV::ImageIO::writePNG(AR::Common::Path(prefix + "_Avg.png"), avgImage);
    AR::CV::ImageIO::writePNG(AR::Common::Path(prefix + "_Count.png"), countImage);
}

// The member templates are defined in this source file, so float is the type other sources can
// link against.
template class GridStat<float>;

} // namespace NewRelocator
