/*
 * Rates corners by how well an 8x8 patch can be told apart from its own surroundings. Each routine
 * cuts a template at the corner, lets PatchMatch8x8 compare it with the same image around that
 * place, and looks for a second place that resembles it. Two routines turn the strongest
 * off-centre similarity into a score, where higher means more distinctive; the third removes
 * ambiguous corners from the list. The similarity tables and matches live in the matcher and
 * describe its latest search, so they are read before the next findAll.
 */
#include "AR/CV/Image/Blur.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/CV/RobustFASTHarris.h"
#include "AR/Common/Logger.h"

#include <rapvis_cv.h>

#include <algorithm>
#include <cstring>

namespace AR {
namespace CV {

namespace {

PatchMatch8x8::CONFIG trackabilityConfig(PatchMatch8x8::METHOD method, float minScore, int minContrast) {
    PatchMatch8x8::CONFIG c{};
    c.method = method;
    c.minScore = minScore;
    c.maxMeanRatio = -1.0f;
    c.maxContrastRatio = -1.0f;
    c.minContrast = minContrast;
    c.min12x11Pixels = 133; // more than a 12x11 block holds: always the general path
    c.noiseScoreScale = 70.0f;
    c.flags = 0;
    return c;
}

// Copies columns x - 4 to x + 3 and the same range of rows, so the corner sits at (4, 4) of the
// patch. Near the border nothing is written and false is returned.
bool copyTemplate(const Image8& image, int x, int y, PatchMatch8x8::Patch& patch) {
    if (x < 4 || x >= image.width() - 4 || y < 4 || y >= image.height() - 4) return false;
    for (int r = 0; r < 8; ++r) std::memcpy(patch.pixels() + 8 * r, image.pixels() + (y - 4 + r) * image.stride() + x - 4, 8);
    return true;
}

// Largest similarity over the window of half-size `half` without its central 5x5 block.
float maxRingSimilarity(const PatchMatch8x8& m, int half) {
    // Reads the tables of the preceding findAll, whose search box must cover offsets -half to
    // half. Half 4 belongs to the 9x9 box and leaves 81 - 25 = 56 offsets, half 8 to the 17x17
    // box.
    const PatchMatch8x8::SearchArea& a = m.searchAreas[0];
    float best = -999.0f;
    for (int dy = -half; dy <= half; ++dy)
        for (int dx = -half; dx <= half; ++dx) {
            // Close to the centre the patch resembles itself, which says nothing about ambiguity.
            if (std::abs(dx) <= 2 && std::abs(dy) <= 2) continue;
            const uint32_t i = uint32_t((dy - a.minY) * m.tableWidth + (dx - a.minX));
            // SSD entries are converted to a score first, so that larger means more similar for
            // both methods.
            const float s = m.method == PatchMatch8x8::NCC ? m.nccScoreTable[i] : PatchMatch8x8::ssdScore(m.ssdTable[i]);
            best = std::max(best, s);
        }
    return best;
}

// A level is a shift of the level-0 coordinates: outside 0..30 it has no meaning
// (and the shift no defined result).
bool usableLevel(int level) {
    if (level >= 0 && level <= 30) return true;
    AR_LOG_ERROR("Trackability on pyramid level %d refused", level);
    return false;
}

} // namespace

void RobustFASTHarris::scoreByTrackability(const Image8& image, KeypointVector& keypoints, int method, int level,
                                           int minContrast, bool blur, PatchMatch8x8& matcher) {
    const PatchMatch8x8::CONFIG cfg = trackabilityConfig(static_cast<PatchMatch8x8::METHOD>(method), 130.0f, minContrast);
    const RasterBox box(9, 9);
    // Tested once outside the loop, so a bad level is logged once per call while every corner
    // still gets -1.
    const bool levelUsable = usableLevel(level);
    for (Keypoint& k : keypoints) {
        k.score = -1;
        if (!levelUsable) continue;
        const int x = k.pos(0) >> level, y = k.pos(1) >> level;
        PatchMatch8x8::Patch patch;
        if (blur) {
            if (x < 5 || x >= image.width() - 5 || y < 5 || y >= image.height() - 5) continue;
            // One extra pixel on each side feeds the 3x3 blur. Offset (1, 1) in this block is
            // image pixel (x - 4, y - 4), so the blurred patch lines up with the one from
            // copyTemplate.
            SmallImage<unsigned char, 10, 10> source;
            for (int r = 0; r < 10; ++r)
                std::memcpy(source.pixels() + 10 * r, image.pixels() + (y - 5 + r) * image.stride() + x - 5, 10);
            Image8 sourceView, patchView;
            sourceView.setView(source.pixels(), Math::Vec2I(10, 10), 10, 10);
            patchView.setView(patch.pixels(), Math::Vec2I(8, 8), 8, 8);
            if (!Blur::fast3x3(sourceView, patchView, Math::Vec2I(1, 1))) continue;
        } else if (!copyTemplate(image, x, y, patch)) {
            continue;
        }
        if (matcher.findAll(image, patch, Math::Vec2I(x, y), box, cfg, 129.0f) != PatchMatch8x8::OK) continue;
        // A best off-centre similarity of 100.7 gives 128 - 100 = 28.
        k.score = 128 - int(maxRingSimilarity(matcher, 4));
    }
}

void RobustFASTHarris::scoreByMultiLevelTrackability(Common::Vector<const Image8*> images, KeypointVector& keypoints,
                                                     bool blur, bool singleLevel, int level) {
    PatchMatch8x8 matcher;
    const RasterBox box(17, 17);
    const PatchMatch8x8::CONFIG cfg = trackabilityConfig(PatchMatch8x8::NCC, -128.0f, 0);
    const int numImages = int(images.size());
    // Without singleLevel the search starts at the coarsest image. An empty list gives level -1,
    // so the loop below does not run.
    if (!singleLevel) level = numImages - 1;
    if (!AR_CHECK(level < numImages)) level = numImages - 1;
    Common::Vector<float> values;
    for (Keypoint& k : keypoints) {
        k.score = 999;
        values.clear();
        // With three images, corner (100, 60) is tested at (25, 15), (50, 30) and (100, 60). In
        // single-level mode the first level that can be measured ends the loop.
        for (int l = level; l >= 0; --l) {
            const Image8* img = images[uint32_t(l)];
            if (img == nullptr || img->pixels() == nullptr) continue;
            PatchMatch8x8::Patch patch;
            if (!copyTemplate(*img, k.pos(0) >> l, k.pos(1) >> l, patch)) continue;
            if (blur) rvsFilterGaussian3x3u8_v2(patch.pixels(), 8, 8, 8, patch.pixels(), 8, 0);
            if (matcher.findAll(*img, patch, Math::Vec2I(k.pos(0) >> l, k.pos(1) >> l), box, cfg, 129.0f) !=
                PatchMatch8x8::OK)
                continue;
            values.push_back(128.0f - maxRingSimilarity(matcher, 8));
            if (singleLevel) break;
        }
        // The weakest level decides. A corner without any measured level keeps 999.
        for (float v : values) k.score = std::min(k.score, int(v));
    }
}

void RobustFASTHarris::testTrackability(const Image8& image, int level, int minScoreGap, int searchRadius,
                                        int minMatchScore, KeypointVector& keypoints) {
    NCCPatch8x8 ncc;
    PatchMatch8x8 matcher;
    const RasterCircle circle(searchRadius);
    const PatchMatch8x8::CONFIG cfg = trackabilityConfig(PatchMatch8x8::NCC, -128.0f, 0);
    KeypointVector kept;
    kept.adjustBlock(keypoints.size());
    // An unusable level empties the list, because kept has no entries yet.
    if (!usableLevel(level)) {
        keypoints.swap(kept);
        return;
    }
    for (const Keypoint& k : keypoints) {
        const int x = k.pos(0) >> level, y = k.pos(1) >> level;
        // Negative values are rejected before the casts, which would turn them into huge unsigned
        // coordinates.
        if (x < 0 || y < 0 || !ncc.extractFromImage(image, unsigned(x), unsigned(y))) continue;
        PatchMatch8x8::Patch patch;
        std::memcpy(patch.pixels(), ncc.getPixels(), 64);
        matcher.findAll(image, patch, Math::Vec2I(x, y), circle, cfg, float(minMatchScore));
        const PatchMatch8x8::MatchVector& m = matcher.matches;
        if (m.empty()) continue;
        // The runner-up must trail clearly: scores 120 and 112 fail a required gap of 10.
        if (m.size() >= 2 && m[0].score - m[1].score < float(minScoreGap)) continue;
        const float dx = m[0].position(0) - float(x), dy = m[0].position(1) - float(y);
        // The best match may lie up to one pixel from the corner: offsets 0.6 and 0.7 give 0.85
        // and pass.
        if (dx * dx + dy * dy <= 1.0f) kept.push_back(k);
    }
    keypoints.swap(kept);
}

} // namespace CV
} // namespace AR
