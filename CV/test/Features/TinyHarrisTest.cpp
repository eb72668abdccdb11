/*
 * Checks the library's corner search against a plain reimplementation of its response. The
 * reference scores the 25 candidates of an 11x11 patch straight from the pixels, and getMax must
 * return the same score and position in both response modes. Hand-made images then settle ties,
 * negative responses and untouched outputs, and the last test covers patches that leave the image.
 */
#include "AR/CV/TinyHarris.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using AR::Common::Testing::LogCapture;

using AR::CV::Image8;
using AR::CV::TinyHarris;
using AR::Math::Vec2I;

namespace {

// The response at patch pixel (cx, cy) written straight from the pixels.
long long directResponse(const Image8& img, Vec2I tl, int cx, int cy, bool minEigen) {
    // The weights sum to 16, so the 5x5 product kernel sums to 256, the divisor used below.
    const int w[5] = {1, 4, 6, 4, 1};
    long long sxx = 0, sxy = 0, syy = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const int x = tl(0) + cx + dx, y = tl(1) + cy + dy;
            // floor rounds towards minus infinity, unlike integer division: a difference of -3
            // gives -2, not -1.
            const int gx = int(std::floor((img.atInternal(x - 1, y) - img.atInternal(x + 1, y)) / 2.0));
            const int gy = int(std::floor((img.atInternal(x, y - 1) - img.atInternal(x, y + 1)) / 2.0));
            const int k = w[dx + 2] * w[dy + 2];
            sxx += k * gx * gx;
            sxy += k * gx * gy;
            syy += k * gy * gy;
        }
    const long long a = (long long)std::floor(sxx / 256.0), b = (long long)std::floor(sxy / 256.0),
                    c = (long long)std::floor(syy / 256.0);
    // The first form is the determinant minus a sixteenth of the squared trace; the second is
    // twice the smaller eigenvalue.
    if (!minEigen) return a * c - b * b - ((a + c) * (a + c)) / 16;
    const double disc = double((a + c) * (a + c) - 4 * (a * c - b * b));
    return (a + c) - (long long)std::sqrt(disc);
}

} // namespace

TEST(TinyHarris, MatchesADirectEvaluationOnRandomCorners) {
    std::mt19937 rng(3);
    Image8 img(Vec2I(40, 30), 0);
    auto th = std::make_unique<TinyHarris>();
    for (int trial = 0; trial < 20; ++trial) {
        // A bright quadrant with noise: a corner near the middle of the patch.
        const int cx = 15 + int(rng() % 5), cy = 12 + int(rng() % 5);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                img.atInternal(x, y) =
                    static_cast<unsigned char>(((x >= cx && y >= cy) ? 180 : 40) + int(rng() % 30));
        const Vec2I tl(cx - 5, cy - 5);
        for (bool minEigen : {false, true}) {
            long long best = -1;
            Vec2I bestPos(-1, -1);
            // Candidates start at patch pixel 3 because the window reaches 2 pixels and the
            // gradient 1 more; up to pixel 7 the reads stay within 0 to 10.
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 5; ++c) {
                    const long long resp = directResponse(img, tl, 3 + c, 3 + r, minEigen);
                    // Strictly greater keeps the first of equal responses in row order, and the
                    // start of -1 shuts out negative ones.
                    if (resp > best) {
                        best = resp;
                        bestPos = Vec2I(tl(0) + 3 + c, tl(1) + 3 + r);
                    }
                }
            Vec2I pos(-7, -7);
            int score = -7;
            const bool found = th->getMax(img, tl, minEigen, pos, score);
            ASSERT_EQ(found, best > -1);
            if (found) {
                EXPECT_EQ(score, best);
                EXPECT_EQ(pos, bestPos);
            }
        }
    }
}

TEST(TinyHarris, FlatPatchAndVerticalEdge) {
    auto th = std::make_unique<TinyHarris>();
    Image8 flat(Vec2I(20, 20), 77);
    Vec2I pos;
    int score = -5;
    ASSERT_TRUE(th->getMax(flat, Vec2I(4, 6), false, pos, score));
    EXPECT_EQ(score, 0);
    EXPECT_EQ(pos, Vec2I(7, 9));

    Image8 edge(Vec2I(11, 11), 0);
    for (int y = 0; y < 11; ++y)
        for (int x = 6; x < 11; ++x) edge.atInternal(x, y) = 100;
    pos = Vec2I(-1, -1);
    score = -5;
    // Every candidate window touches the step, so a > 0 while b = c = 0: the response is -a*a/16,
    // below zero. The eigenvalue form gives a - a = 0, which counts as found.
    EXPECT_FALSE(th->getMax(edge, Vec2I(0, 0), false, pos, score));
    EXPECT_EQ(pos, Vec2I(-1, -1));
    EXPECT_EQ(score, -5);
    ASSERT_TRUE(th->getMax(edge, Vec2I(0, 0), true, pos, score));
    EXPECT_EQ(score, 0);
    EXPECT_EQ(pos, Vec2I(3, 3));
}

TEST(TinyHarris, WindowOutsideTheImageIsRefused) {
    auto th = std::make_unique<TinyHarris>();
    Image8 img(Vec2I(11, 11), 5);
    LogCapture log(AR::Common::Logger::ERROR);
    Vec2I pos;
    int score;
    EXPECT_FALSE(th->getMax(img, Vec2I(1, 0), false, pos, score));
    EXPECT_FALSE(th->getMax(img, Vec2I(-1, 0), false, pos, score));
    EXPECT_FALSE(log.lines().empty());
}
