// What the stereo matcher reports: log lines, the outcome summary, the
// match-strength CSV and the debug pictures.
#include "VIO/Stereo.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/ImageOps.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace VIO {

void Stereo::printMatchInfo(const char* label, const StereoFeatureMatchVector& matches) const {
    int found = 0;
    for (const StereoFeatureMatch& m : matches)
        found += m.foundMatch() ? 1 : 0;
    AR_LOG_DEBUG("VALIDATE_ONLINE: %s: Stereo matched %d/%d features.", label, found, int(matches.size()));
}

void Stereo::printInitMatchInfo(const StereoFeatureMatchVector& matches) const {
    std::vector<float> depths;
    for (const StereoFeatureMatch& m : matches)
        if (m.foundMatch())
            depths.push_back(m.mDepthEst.depth);
    const int total = int(matches.size()), found = int(depths.size());
    if (total < 20) {
        AR_LOG_DEBUG("STEREO_DEPTH: Too few features detected (%d). Find somewhere with more features!", total);
        return;
    }
    const float fraction = float(found) / float(total);
    AR_LOG_DEBUG("STEREO_DEPTH: %d/%d features have a stereo match", found, total);
    if (fraction < 0.45f) {
        AR_LOG_DEBUG("STEREO_DEPTH: Too few features matched (fraction %f < 0.45); possibly the calibration is bad "
                     "(epipolar lines are not aligned). Turn on FeatureDebugLogger::FEATURE_LOGGING to investigate.",
                     double(fraction));
        if (fraction < 0.3f)
            return;
    }
    if (!depths.empty()) {
        const size_t mid = depths.size() / 2;
        std::nth_element(depths.begin(), depths.begin() + long(mid), depths.end());
        float median = depths[mid];
        if (depths.size() % 2 == 0)
            median = 0.5f * (median + *std::max_element(depths.begin(), depths.begin() + long(mid)));
        AR_LOG_DEBUG("STEREO_DEPTH: Median depth %f", double(median));
    }
    for (const StereoFeatureMatch& m : matches)
        if (m.foundMatch())
            AR_LOG_INFO("STEREO_DEPTH: Depth=%f stdev=%f Pixel loc=(%f,%f)", double(m.mDepthEst.depth),
                        double(m.mDepthEst.depthStd), double(m.mKeypointCovRight.pix(0)),
                        double(m.mKeypointCovRight.pix(1)));
}

Stereo::StereoDebugStats::~StereoDebugStats() {
    const int n = numPointsTested.load();
    if (n <= 0)
        return;
    auto pc = [n](int count) { return 100.0 * double(count) / double(n); };
    AR_LOG_DEBUG("Stereo numPointsTested=%d", n);
    AR_LOG_DEBUG("Stereo numMatched (should be 60-90 percent)=%d (%.2f percent)", numMatched.load(),
                 pc(numMatched.load()));
    const std::pair<const char*, int> fails[] = {
        {"TooWeak", numFailBecauseTooWeak.load()},
        {"Ambiguous", numFailBecauseAmbiguous.load()},
        {"InterpFailed", numFailBecauseInterpFailed.load()},
        {"FlatMax", numFailBecauseFlatMax.load()},
        {"CannotDistort", numFailBecauseCannotDistort.load()},
        {"CannotTriangulate", numFailBecauseCannotTriangulate.load()},
        {"PatchExtractFailed", numFailBecausePatchExtractFailed.load()},
    };
    for (const auto& f : fails)
        AR_LOG_DEBUG("Stereo numFailBecause%s=%d (%.2f percent)", f.first, f.second, pc(f.second));
    const int total = numSitesTotal.load(), outside = numSitesOutsideIm.load();
    const int projected = numEpipolarLineSitesProjected.load(), redundant = numSitesRedundent.load();
    const int tested = total - outside;
    AR_LOG_DEBUG("Stereo numSitesTested=%d Average=%f", tested, double(tested) / double(n));
    AR_LOG_DEBUG("Stereo numSitesTotal=%d Average=%f", total, double(total) / double(n));
    AR_LOG_DEBUG("Stereo numEpipolarLineSitesProjected=%d Success rate (percent of total epipolar line pixels)=%.2f "
                 "percent",
                 projected, projected ? 100.0 * double(tested) / double(projected) : 0.0);
    AR_LOG_DEBUG("Stereo numSitesRedundent=%d Prop of tested rate=%.2f percent", redundant,
                 projected ? 100.0 * double(redundant) / double(projected) : 0.0);
    AR_LOG_DEBUG("Stereo numSitesOutsideIm=%d Prop of epipolar line outside image=%.2f percent", outside,
                 total ? 100.0 * double(outside) / double(total) : 0.0);
}

void logResponsesForFindingThresholds(const MatchStrengthVector& profile) {
    static unsigned calls = 0;
    ++calls;
    if (calls % 10 != 0 || profile.size() <= 2)
        return;
    int positive = 0;
    float best = 0.0f, second = 0.0f;
    int bestIdx = -1, secondIdx = -1;
    for (uint32_t i = 1; i + 1 < profile.size(); ++i) {
        const float v = profile[i];
        if (v > 0.0f)
            ++positive;
        if (!(v > profile[i - 1] && v > profile[i + 1] && v > 0.0f))
            continue;
        if (bestIdx < 0 || v > best) {
            second = best;
            secondIdx = bestIdx;
            best = v;
            bestIdx = int(i);
        } else if (secondIdx < 0 || v > second) {
            second = v;
            secondIdx = int(i);
        }
    }
    if (positive <= 4)
        return;
    // Appending: every line of the investigation is kept.
    AR::Common::OutFile* file = AR::Common::FileSystem::getInstance().openFileForWriting(
        AR::Common::Path("StereoMatchStrength.csv"), AR::Common::OS::FILE_MODE_APPEND);
    if (!file)
        return;
    const int gap = (bestIdx >= 0 && secondIdx >= 0) ? std::abs(bestIdx - secondIdx) : 0;
    file->write(std::to_string(positive) + "," + std::to_string(best) + "," + std::to_string(second) + "," +
                std::to_string(gap) + "\n");
    AR::Common::OutFile::destroy(file);
}

} // namespace VIO

// ------------------------------------------------------------------ pictures

namespace VIO {

namespace {

using Image24 = AR::CV::Image<AR::CV::Pixel24>;
using Image16 = AR::CV::Image<unsigned short>;

AR::CV::Pixel24 rgb(uint8_t a, uint8_t b, uint8_t c) { return AR::CV::Pixel24{{a, b, c}}; }
// A 24-bit value with its low byte in the first channel.
AR::CV::Pixel24 fromValue(uint32_t v) { return rgb(uint8_t(v & 0xff), uint8_t((v >> 8) & 0xff), uint8_t((v >> 16) & 0xff)); }

template <class T>
void put(AR::CV::Image<T>& image, int x, int y, const T& value) {
    if (x >= 0 && y >= 0 && x < image.width() && y < image.height())
        image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] = value;
}

// The filled rasterised circle about c.
void drawCircle(Image24& image, const AR::Math::Vec2I& c, int radius, const AR::CV::Pixel24& value) {
    const AR::CV::RasterCircle circle(radius);
    AR::CV::RasterShape::SpanList spans;
    int minX = 0, maxX = 0;
    circle.rasterize(spans, minX, maxX);
    const int minY = circle.getMinMaxY()(0);
    for (uint32_t i = 0; i < spans.size(); ++i)
        for (int x = spans[i](0); x <= spans[i](1); ++x)
            put(image, c(0) + x, c(1) + minY + int(i), value);
}

void fillColumns(Image24& image, int x0, int x1, int y0, int y1, const AR::CV::Pixel24& value) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            put(image, x, y, value);
}

// Digits 0-9 as 3 x 5 glyphs: digit d in the characters 4d .. 4d+2 of each row.
const char* const kDigits[5] = {
    "111 010 111 111 101 111 111 111 111 111",
    "101 110 001 001 101 100 100 001 101 101",
    "101 010 111 111 111 111 111 010 111 111",
    "101 010 100 001 001 001 101 010 101 001",
    "111 111 111 111 001 111 111 010 111 111",
};

void drawDigit(Image16& image, int digit, int x0, int y0, unsigned short value) {
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c)
            if (kDigits[r][4 * digit + c] == '1')
                put(image, x0 + c, y0 + r, value);
}

unsigned short rgb565(uint8_t g) { return (unsigned short)(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3)); }

} // namespace

void Stereo::drawResponses(Image24& image, const MatchStrengthVector& profile, float best, bool flag) const {
    const int h = image.height();
    const int n = int(profile.size());
    const float margin = float(mStereoConfig->minScoreDiffForAccept);
    for (int i = 0; i < n; ++i) {
        const float v = profile[uint32_t(i)];
        const bool peak = i > 0 && i + 1 < n && v > profile[uint32_t(i - 1)] && v > profile[uint32_t(i + 1)];
        const uint32_t colour = peak && v > best - margin ? 0xff0000u : (flag ? 0x00ff00u : 0x0000ffu);
        fillColumns(image, i, i + 1, h - std::max(int(v), 2), h - 1, fromValue(colour));
    }
    const AR::CV::Pixel24 marker = rgb(0, 0, 255);
    const int top = h - 127, bottom = h - mStereoConfig->minScoreForAcceptSAD;
    if (top <= bottom)
        fillColumns(image, n, n + 1, top, bottom, marker);
    fillColumns(image, n + 2, n + 3, h - int(best), h - int(best) + mStereoConfig->minScoreDiffForAccept, marker);
}

void drawEpipolarLinePixels(Image24& image, const Stereo::EpipolarLine& line, const PixelCoordVector& pixels,
                            const AR::CV::Camera<float>& camera) {
    for (const AR::Math::Vec2I& p : pixels)
        put(image, p(0), p(1), rgb(255, 0, 0));
    const std::pair<V2, AR::CV::Pixel24> ends[] = {{line.rightCamMin, rgb(0, 255, 0)}, {line.rightCamMax, rgb(0, 0, 255)}};
    for (const auto& e : ends) {
        V2 pix;
        if (!camera.tryIdeal2pixel(e.first, pix))
            continue;
        const int x = int(pix(0)), y = int(pix(1));
        if (2 < x && x < image.width() - 3 && 2 < y && y < image.height() - 3)
            drawCircle(image, AR::Math::Vec2I(x, y), 2, e.second);
    }
}

void saveFeatureInImage(const ImgPyramid8UWithIdx& pyramid, const V2F& point, const std::string& fileName) {
    if (pyramid.numLevels() < 1)
        return;
    const AR::CV::Image8& grey = pyramid.level(0);
    Image24 colour(grey.size(), rgb(0, 0, 0));
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) {
            const uint8_t g = grey.pixels()[size_t(y) * size_t(grey.bufferSize()(0)) + size_t(x)];
            put(colour, x, y, rgb(g, g, g));
        }
    const int x = int(point(0)), y = int(point(1));
    if (4 < x && x < grey.width() - 5 && 4 < y && y < grey.height() - 5)
        drawCircle(colour, AR::Math::Vec2I(x, y), 4, rgb(0, 255, 0));
    AR::CV::ImageIO::writePNG(AR::Common::Path(fileName), colour);
    AR_LOG_INFO("Saved %s", fileName.c_str());
}

void Stereo::writeStereoMatchImageNew(const std::string& fileName, const ImgPyramid8UWithIdx& left,
                                      const ImgPyramid8UWithIdx& right, const StereoFeatureMatchVector& matches,
                                      bool stacked) const {
    if (left.numLevels() < 1 || right.numLevels() < 1)
        return;
    const AR::CV::Image8& l = left.level(0);
    const AR::CV::Image8& r = right.level(0);
    const AR::Math::Vec2I offset = stacked ? AR::Math::Vec2I(0, l.height()) : AR::Math::Vec2I(l.width(), 0);
    const AR::Math::Vec2I size = stacked ? AR::Math::Vec2I(std::max(l.width(), r.width()), l.height() + r.height())
                                         : AR::Math::Vec2I(l.width() + r.width(), std::max(l.height(), r.height()));
    Image16 canvas(size, 0);
    auto copy = [&](const AR::CV::Image8& im, const AR::Math::Vec2I& at) {
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x)
                put(canvas, at(0) + x, at(1) + y, rgb565(im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)]));
    };
    copy(l, AR::Math::Vec2I(0, 0));
    copy(r, offset);
    Image16 big(AR::Math::Vec2I(2 * size(0), 2 * size(1)), 0);
    AR::CV::ImageOps::scale(canvas, big, true);
    const int W = big.width(), H = big.height();
    int count = 0;
    for (const StereoFeatureMatch& m : matches) {
        ++count;
        const AR::Math::Vec2I p(int(2.0f * m.mKeypoint(0)), int(2.0f * m.mKeypoint(1)));
        if (p(0) > 4 && p(1) > 1 && p(0) - 4 < W - 1 && p(1) < H - 2)
            drawDigit(big, count % 10, p(0) - 5, p(1) - 2, 0xFF00);
        if (!m.foundMatch())
            continue;
        const V2& rp = m.mKeypointCovRight.pix;
        const AR::Math::Vec2I q(int(2.0f * (rp(0) + float(offset(0)))), int(2.0f * (rp(1) + float(offset(1)))));
        if (1 < q(0) && q(0) < W - 2 && 1 < q(1) && q(1) < H - 2)
            for (int d = -2; d <= 2; ++d) {
                put(big, q(0) + d, q(1), (unsigned short)0xFF00);
                put(big, q(0), q(1) + d, (unsigned short)0xFF00);
            }
        AR::CV::Draw::drawLine(big, p, q, (unsigned short)0x0FFF, true);
        char text[20];
        std::snprintf(text, sizeof text, "%0.4g", double(m.mDepthEst.depth));
        AR::CV::Draw::drawString(big, text, q, (unsigned short)0xFF00);
    }
    AR::CV::ImageIO::writePNG(AR::Common::Path(fileName), big);
}

} // namespace VIO
