/*
 * Checks a 3 x 3 blur with weights 1 2 1 in each direction that fills a destination from a window
 * of the source placed by an offset. The window needs one source pixel around it on all sides;
 * otherwise the call returns false and leaves the destination alone. Results are compared with a
 * direct sum over the nine neighbours, divided by 16 and rounded down.
 */
#include "AR/CV/Image/Blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

using AR::CV::Blur;
using AR::CV::Image8;
using AR::Math::Vec2I;
using Patch25 = AR::CV::SmallImage<unsigned char, 25, 25>;

TEST(Blur, RefusesOffsetsAndSourcesWithoutMargin) {
    const Image8 src(Vec2I(10, 10), 7);
    Image8 dst(Vec2I(8, 8), 1);
    struct Case {
        Vec2I offset;
        bool ok;
    } cases[] = {{Vec2I(1, 1), true}, {Vec2I(2, 1), false}, {Vec2I(0, 1), false},
                 {Vec2I(1, 0), false}, {Vec2I(-1, 1), false}, {Vec2I(1, 2), false}};
    for (const Case& c : cases) {
        Image8 out(Vec2I(8, 8), 1);
        EXPECT_EQ(Blur::fast3x3(src, out, c.offset), c.ok) << c.offset(0) << "," << c.offset(1);
        // A flat source of 7 blurs to 7, while a refused call leaves the initial 1.
        EXPECT_EQ(out.atInternal(0, 0), c.ok ? 7 : 1);
    }
}

TEST(Blur, ImpulseAndRampAgainstTheKernel) {
    // 15 x 9 source so the 13-wide window runs the 6-blocks and a remainder.
    Image8 src(Vec2I(15, 9), 0);
    src.atInternal(5, 4) = 255;
    Image8 dst(Vec2I(13, 7), 0);
    ASSERT_TRUE(Blur::fast3x3(src, dst, Vec2I(1, 1)));
    const int w[3] = {1, 2, 1};
    for (int v = 0; v < 7; ++v)
        for (int u = 0; u < 13; ++u) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += w[dx + 1] * w[dy + 1] * src.atInternal(1 + u + dx, 1 + v + dy);
            EXPECT_EQ(dst.atInternal(u, v), sum / 16) << u << "," << v;
        }
    // Destination (4, 3) lies on the impulse at source (5, 4): 255 * 4 / 16 = 63. A side neighbour
    // gets 255 * 2 / 16 = 31 and a diagonal one 255 / 16 = 15, all rounded down.
    EXPECT_EQ(dst.atInternal(4, 3), 63);
    EXPECT_EQ(dst.atInternal(5, 3), 31);
    EXPECT_EQ(dst.atInternal(5, 4), 15);

    Image8 ramp(Vec2I(15, 9), 0);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 15; ++x) ramp.atInternal(x, y) = static_cast<unsigned char>(x * 10 + y * 3);
    // The largest ramp value is 140 + 24 = 164, so nothing wraps. The symmetric weights cancel the
    // slope, and the sum is exactly 16 times the centre.
    ASSERT_TRUE(Blur::fast3x3(ramp, dst, Vec2I(1, 1)));
    for (int v = 0; v < 7; ++v)
        for (int u = 0; u < 13; ++u) EXPECT_EQ(dst.atInternal(u, v), (1 + u) * 10 + (1 + v) * 3); // linear stays

    Image8 flat(Vec2I(10, 10), 93);
    Image8 small(Vec2I(8, 8), 0);
    ASSERT_TRUE(Blur::fast3x3(flat, small, Vec2I(1, 1)));
    EXPECT_EQ(small.atInternal(7, 7), 93);
}

TEST(Blur, SmallImageDestinationOfTwentyFiveSquare) {
    Image8 src(Vec2I(30, 29), 0);
    std::mt19937 rng(4);
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x) src.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    const int w[3] = {1, 2, 1};
    auto out = std::make_unique<Patch25>();
    // The second offset uses the source up to its last pixel: 4 + 25 + 1 = 30 columns and 3 + 25 +
    // 1 = 29 rows.
    for (const Vec2I& offset : {Vec2I(1, 1), Vec2I(4, 3)}) {
        std::fill(out->data, out->data + 25 * 25, 0);
        ASSERT_TRUE(Blur::fast3x3(src, *out, offset));
        for (int v = 0; v < 25; ++v)
            for (int u = 0; u < 25; ++u) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += w[dx + 1] * w[dy + 1] * src.atInternal(offset(0) + u + dx, offset(1) + v + dy);
                ASSERT_EQ(out->at(u, v), sum / 16) << u << "," << v;
            }
    }
    // The window and its margin must fit: 4 + 25 + 1 columns is the whole source.
    std::fill(out->data, out->data + 25 * 25, 9);
    // Each call breaks one axis only: 5 + 25 + 1 = 31 of 30 columns, then 4 + 25 + 1 = 30 of 29
    // rows.
    EXPECT_FALSE(Blur::fast3x3(src, *out, Vec2I(5, 1)));
    EXPECT_FALSE(Blur::fast3x3(src, *out, Vec2I(1, 4)));
    EXPECT_EQ(out->at(0, 0), 9);
}
