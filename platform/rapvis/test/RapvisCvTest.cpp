/*
 * Checks the kernels for scaling, 3x3 smoothing, corner detection, area sums, dot products and
 * patch search on a disc. Expected values come from slow direct code, here or in PlainKernels.h,
 * and are compared exactly except in the correlation search, where rounding calls for tolerances.
 * Random images come from fixed seeds, so a failure repeats. The test that steers the search
 * result clears it again before it ends.
 */
#include "rapvis_cv.h"
#include "rapvis_test.h"

#include "PlainKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// An 8-bit image whose rows lie w + pad bytes apart, zeroed at first. The accessors do not check
// bounds, so callers keep their coordinates inside.
struct Img {
    int w, h, stride;
    std::vector<uint8_t> px;
    Img(int w_, int h_, int pad = 0) : w(w_), h(h_), stride(w_ + pad), px(size_t(w_ + pad) * h_, 0) {}
    uint8_t& at(int x, int y) { return px[size_t(y) * stride + x]; }
    uint8_t at(int x, int y) const { return px[size_t(y) * stride + x]; }
};

// Fills the padding with noise too, so a kernel that mixes padding into its result is likely to
// differ from the reference. Taking bits straight from the engine, without a distribution, gives
// the same image with any standard library.
Img randomImage(int w, int h, unsigned seed, int pad = 0) {
    Img im(w, h, pad);
    std::mt19937 rng(seed);
    for (auto& p : im.px)
        p = static_cast<uint8_t>(rng() & 255);
    return im;
}

// Runs both factors through the same checks: block means, untouched padding and refused arguments.
TEST(RvsScaleDown, MatchesTheTruncatedMeanOfEachBlock) {
    using Fn = int32_t (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t);
    const struct {
        int factor;
        Fn fn;
    } cases[] = {{2, rvsScaleDownBy2u8_v2}, {4, rvsScaleDownBy4u8_v2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        // A height of 30 is no multiple of 4: the factor 4 case has 7 output rows, and the last
        // two source rows belong to no block.
        const int f = c.factor, w = 64, h = 30, dw = w / f, dh = h / f, dStride = dw + 8;
        Img src = randomImage(w, h, 1, 8);
        // The value 7 marks bytes the kernel must leave alone; the loop below looks for it in the
        // 8 padding columns.
        std::vector<uint8_t> dst(size_t(dStride) * dh, 7);
        ASSERT_EQ(c.fn(src.px.data(), w, h, src.stride, dst.data(), dStride), 0);
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dStride; ++x) {
                if (x >= dw) {
                    EXPECT_EQ(dst[y * dStride + x], 7) << "padding untouched";
                    continue;
                }
                int sum = 0;
                for (int j = 0; j < f; ++j)
                    for (int i = 0; i < f; ++i)
                        sum += src.at(f * x + i, f * y + j);
                // Integer division truncates: a 2 x 2 block with sum 7 must give 1, not 2.
                EXPECT_EQ(dst[y * dStride + x], sum / (f * f)) << x << "," << y;
            }
        EXPECT_EQ(c.fn(nullptr, w, h, w, dst.data(), dStride), RVS_ERR_ARGS);
        // A source stride shorter than the row, then a destination stride one byte short, must be
        // refused.
        EXPECT_EQ(c.fn(src.px.data(), w, h, w - 4, dst.data(), dStride), RVS_ERR_ARGS);
        EXPECT_EQ(c.fn(src.px.data(), w, h, w, dst.data(), dw - 1), RVS_ERR_ARGS);
    }
}

TEST(RvsGaussian3x3, ImpulseGivesTheBinomialAndBorderIsCopied) {
    Img src(9, 7);
    // 160 divides evenly by the weights' total of 16, so rounding plays no part: the centre
    // becomes 40, its direct neighbours 20 and the diagonal ones 10.
    src.at(4, 3) = 160;
    // The second impulse sits in a corner: that pixel is copied, and the only inner pixel it
    // touches is (7, 1), with weight 1.
    src.at(8, 0) = 64;
    std::vector<uint8_t> dst(9 * 7, 99);
    ASSERT_EQ(rvsFilterGaussian3x3u8_v2(src.px.data(), 9, 7, 9, dst.data(), 9, 0), 0);
    const int k[3] = {1, 2, 1};
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            int expected = 0;
            if (x == 8 && y == 0)
                expected = 64; // border copied
            else if (x == 7 && y == 1)
                expected = 4; // 64 / 16
            else if (std::abs(x - 4) <= 1 && std::abs(y - 3) <= 1)
                expected = 160 * k[x - 3] * k[y - 2] / 16;
            EXPECT_EQ(dst[y * 9 + x], expected) << x << "," << y;
        }
    // Blurred border: a constant image stays constant.
    Img flat(5, 5);
    for (auto& p : flat.px)
        p = 77;
    // With the border blurred, the weights must still add up to 16 at edges and corners, or 77
    // would change there.
    ASSERT_EQ(rvsFilterGaussian3x3u8_v2(flat.px.data(), 5, 5, 5, dst.data(), 5, 1), 0);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(dst[i], 77);
}

// In place, row by row through saved rows, the result is the out-of-place one,
// also with strides wider than the rows.
TEST(RvsGaussian3x3, InPlaceEqualsOutOfPlace) {
    std::mt19937 engine(11);
    for (const int blurBorder : {0, 1}) {
        // Three padding bytes per row make a mix-up of width and stride visible.
        const uint32_t w = 13, h = 9, stride = 16;
        std::vector<uint8_t> src(stride * h), out(stride * h, 0);
        for (auto& p : src)
            p = static_cast<uint8_t>(engine() & 0xFF);
        ASSERT_EQ(rvsFilterGaussian3x3u8_v2(src.data(), w, h, stride, out.data(), stride, blurBorder), 0);
        // The copy takes the padding along, so src can later serve as the reference for bytes that
        // must not change.
        std::vector<uint8_t> inPlace = src;
        ASSERT_EQ(rvsFilterGaussian3x3u8_v2(inPlace.data(), w, h, stride, inPlace.data(), stride, blurBorder), 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                EXPECT_EQ(inPlace[y * stride + x], out[y * stride + x]) << blurBorder << " " << x << "," << y;
        // Padding columns are not touched.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = w; x < stride; ++x)
                EXPECT_EQ(inPlace[y * stride + x], src[y * stride + x]);
    }
}

// Bit for bit against the plain form, into another buffer and in place (with
// equal, smaller and larger destination strides), both border modes, sizes
// from one pixel to past the kept rows' stack width.
TEST(RvsGaussian3x3, EqualsThePlainFormInPlaceAndApart) {
    const struct {
        int w, h, srcPad, dstPad;
    } sizes[] = {{1, 1, 0, 0},   {1, 5, 2, 0},   {5, 1, 0, 3},   {2, 2, 0, 0},     {3, 3, 1, 1},    {8, 8, 0, 0},
                 {9, 7, 4, 0},   {64, 30, 8, 8}, {1023, 3, 0, 0}, {1024, 4, 1, 1}, {1025, 3, 0, 2}, {1100, 5, 3, 0}};
    std::mt19937 rng(5);
    for (const auto& z : sizes)
        for (int blur : {0, 1})
            for (int place = 0; place < 4; ++place) {
                // place 0: apart; 1: in place, same stride; 2: in place, smaller destination stride; 3: larger.
                if (place == 2 && z.srcPad == 0)
                    continue;
                // Skipping place 2 without source padding avoids repeating place 1, since both
                // would use the width as stride.
                const int ss = z.w + z.srcPad;
                // For width 9 with srcPad 4 and dstPad 0 the source stride is 13, and the
                // destination stride is 9 apart, then 13, 9 and 16 in place.
                const int ds = place == 0 || place == 1 ? z.w + (place == 0 ? z.dstPad : z.srcPad)
                                                        : place == 2 ? z.w : ss + 3;
                // Sized for the larger stride, as one buffer serves both when in place, with 8
                // spare bytes to show writes past the end.
                const size_t bytes = size_t(std::max(ss, ds)) * z.h + 8;
                std::vector<uint8_t> src(bytes);
                // About a third of the pixels are 0 or 255, which brings the sums to their
                // extremes more often than plain noise would.
                for (auto& p : src)
                    p = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng() & 255);
                // In place, both buffers start as the image; apart, they start filled with 7, so
                // bytes that neither form writes still compare equal.
                std::vector<uint8_t> want = place ? src : std::vector<uint8_t>(bytes, 7);
                std::vector<uint8_t> got = want;
                // In place the source pointer must equal the destination pointer, which is what
                // makes the plain form work from its copy.
                const uint8_t* wantSrc = place ? want.data() : src.data();
                const uint8_t* gotSrc = place ? got.data() : src.data();
                const int32_t wantRc = rapvis_plain::gaussian3x3u8(wantSrc, z.w, z.h, ss, want.data(), ds, blur);
                const int32_t gotRc = rvsFilterGaussian3x3u8_v2(gotSrc, z.w, z.h, ss, got.data(), ds, blur);
                ASSERT_EQ(gotRc, wantRc);
                // Compares whole buffers, padding and spare bytes included.
                ASSERT_EQ(got, want) << z.w << "x" << z.h << " strides " << ss << "/" << ds << " blur " << blur
                                     << " place " << place;
            }
}

// Independent segment test: every start position, every run.
bool bruteCorner(const Img& im, int x, int y, int t, int arc) {
    // The circle runs clockwise from the top, so neighbouring entries are neighbouring pixels and
    // a run of entries is an arc.
    static const int c16[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                                   {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
    int p = im.at(x, y);
    // The first turn looks for darker arcs and the second for brighter ones. The two are never
    // mixed within one arc, and a difference equal to t does not count.
    for (int sign = -1; sign <= 1; sign += 2)
        for (int start = 0; start < 16; ++start) {
            bool all = true;
            for (int k = 0; k < arc && all; ++k) {
                // The remainder wraps the arc: start 12 with arc 9 reads entries 12 to 15 and then
                // 0 to 4.
                int v = im.at(x + c16[(start + k) % 16][0], y + c16[(start + k) % 16][1]);
                all = sign > 0 ? v > p + t : v < p - t;
            }
            if (all)
                return true;
        }
    return false;
}

// A sum does not depend on order, so the circle is picked by distance instead of a table; a wrong
// table entry in the kernel cannot be repeated here.
int bruteScore(const Img& im, int x, int y, int b) {
    int p = im.at(x, y), bright = 0, dark = 0;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            int d2 = dx * dx + dy * dy;
            if (d2 < 8 || d2 > 10) // the 16 circle pixels have 8 <= d2 <= 10
                continue;
            int v = im.at(x + dx, y + dy);
            bright += v > p + b ? v - p - b : 0;
            dark += v < p - b ? p - v - b : 0;
        }
    return std::max(bright, dark);
}

// Detector output: the vectors are sized to their capacity, and only the first n corners in them
// are valid, with x and y interleaved.
struct Corners {
    std::vector<uint32_t> xy;
    std::vector<int32_t> score;
    uint32_t n = 0;
};

// Without a mask this runs the arc 10 entry whatever arc says, so a caller that wants arc 9 must
// pass a mask, if need be one of zeros.
Corners runFast(const Img& im, int barrier, int nms, int arc, const uint8_t* mask = nullptr, uint32_t mw = 0,
                uint32_t mh = 0, uint32_t maxCount = 16384) {
    Corners c;
    // The capacity matches the default maxCount; a caller that passes more would let the kernel
    // write past the vectors.
    c.xy.resize(2 * 16384);
    c.score.resize(16384);
    int32_t rc;
    if (!mask) {
        rc = rvsCornerFast10Scoreu8(im.px.data(), im.w, im.h, im.stride, barrier, 0, c.xy.data(), c.score.data(),
                                    maxCount, &c.n, nms, nullptr);
    } else if (arc == 10) {
        rc = rvsCornerFast10InMaskScoreu8(im.px.data(), im.w, im.h, im.stride, barrier, 0, c.xy.data(),
                                          c.score.data(), maxCount, &c.n, mask, mw, mh, nms, nullptr);
    } else {
        rc = rvsCornerFast9InMaskScoreu8_v2(im.px.data(), im.w, im.h, im.stride, barrier, 0, c.xy.data(),
                                            c.score.data(), maxCount, &c.n, mask, mw, mh, nms, nullptr);
    }
    EXPECT_EQ(rc, 0);
    return c;
}

// Without suppression the kernel must report exactly the corners the brute-force test finds, in
// row order, each with its score.
TEST(RvsFast, AgreesWithABruteForceSegmentTestAndScores) {
    Img im = randomImage(40, 33, 3, 5);
    // A blurred random image has a realistic mix of corners and non-corners.
    for (int pass = 0; pass < 2; ++pass) {
        // Blurs in place, so the left and upper neighbours are already blurred and the smoothing
        // carries on across the image.
        for (int y = 1; y < im.h; ++y)
            for (int x = 1; x < im.w; ++x)
                im.at(x, y) = static_cast<uint8_t>((im.at(x, y) + im.at(x - 1, y) + im.at(x, y - 1)) / 3);
    }
    const struct {
        int arc, barrier;
    } cases[] = {{10, 5}, {10, 20}, {9, 10}, {9, 0}};
    // A mask of zeros excludes nothing and so lets the arc 9 entry run over the whole image.
    std::vector<uint8_t> emptyMask(((im.w + 7) / 8) * im.h, 0);
    for (const auto& tc : cases) {
        Corners c = tc.arc == 10 ? runFast(im, tc.barrier, 0, 10) : runFast(im, tc.barrier, 0, 9, emptyMask.data(),
                                                                            im.w, im.h);
        // k walks the kernel's list in step with the scan, so a missing, extra or misplaced corner
        // shows as a mismatch.
        size_t k = 0;
        // The circle needs 3 pixels on each side, which also is the smallest border the detector
        // uses.
        for (int y = 3; y < im.h - 3; ++y)
            for (int x = 3; x < im.w - 3; ++x) {
                if (!bruteCorner(im, x, y, tc.barrier, tc.arc))
                    continue;
                // Stops the test before a comparison past the reported corners.
                ASSERT_LT(k, c.n);
                EXPECT_EQ(c.xy[2 * k], uint32_t(x));
                EXPECT_EQ(c.xy[2 * k + 1], uint32_t(y));
                EXPECT_EQ(c.score[k], bruteScore(im, x, y, tc.barrier));
                ++k;
            }
        // Catches corners reported beyond those the scan confirmed.
        EXPECT_EQ(k, c.n) << "arc " << tc.arc << " barrier " << tc.barrier;
    }
}

// Compares a suppressed run with an unsuppressed one of the same image, then repeats it with a
// small limit.
TEST(RvsFast, SuppressionKeepsOnlyLocalMaximaAndHonoursTheCount) {
    Img im = randomImage(48, 40, 5);
    Corners all = runFast(im, 10, 0, 10);
    Corners kept = runFast(im, 10, 1, 10);
    ASSERT_GT(kept.n, 0u);
    // Fewer corners than before proves that suppression had something to remove.
    ASSERT_LT(kept.n, all.n);
    // Looks up the unsuppressed score; -1 stands for a pixel that is no corner and is below any
    // real score.
    auto scoreOf = [&](uint32_t x, uint32_t y) {
        for (uint32_t i = 0; i < all.n; ++i)
            if (all.xy[2 * i] == x && all.xy[2 * i + 1] == y)
                return all.score[i];
        return -1;
    };
    for (uint32_t i = 0; i < kept.n; ++i) {
        uint32_t x = kept.xy[2 * i], y = kept.xy[2 * i + 1];
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx || dy) {
                    // Equal neighbours are allowed, because a tie leaves one of the two standing.
                    EXPECT_GE(kept.score[i], scoreOf(x + dx, y + dy));
                }
            }
    }
    // The limit counts corners that survive suppression: the three returned must be the first
    // three of the full list, not three candidates taken before it.
    Corners few = runFast(im, 10, 1, 10, nullptr, 0, 0, 3);
    ASSERT_EQ(few.n, 3u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(few.xy[i], kept.xy[i]);
}

TEST(RvsFast, SquareCornersAreFoundAndMaskedPixelsSkipped) {
    Img im(64, 48);
    for (int y = 16; y < 32; ++y)
        for (int x = 20; x < 44; ++x)
            im.at(x, y) = 200;
    // The temporary mask vector lives until the end of this full expression, so its pointer stays
    // valid throughout the call.
    Corners c = runFast(im, 30, 1, 9, std::vector<uint8_t>(8 * 48, 0).data(), 64, 48);
    // The square covers columns 20 to 43 and rows 16 to 31; a detection may lie one pixel off, as
    // the strongest response need not sit on the corner itself.
    const int truth[4][2] = {{20, 16}, {43, 16}, {20, 31}, {43, 31}};
    for (const auto& t : truth) {
        bool found = false;
        for (uint32_t i = 0; i < c.n; ++i)
            found |= std::abs(int(c.xy[2 * i]) - t[0]) <= 1 && std::abs(int(c.xy[2 * i + 1]) - t[1]) <= 1;
        EXPECT_TRUE(found) << t[0] << "," << t[1];
    }
    // A zoom-4 mask (16 x 12 bits) over the left half of the image.
    std::vector<uint8_t> mask(2 * 12, 0);
    // Mask rows are two bytes long. Setting the first excludes mask columns 0 to 7, which at zoom
    // 4 are image columns 0 to 31, so any remaining corner has x of 32 or more.
    for (int y = 0; y < 12; ++y)
        mask[y * 2] = 0xff;
    Corners m = runFast(im, 30, 1, 10, mask.data(), 16, 12);
    ASSERT_GT(m.n, 0u);
    for (uint32_t i = 0; i < m.n; ++i)
        EXPECT_GE(m.xy[2 * i], 32u);
    // No halving of 64 gives 15, so this mask width matches no zoom and is refused.
    EXPECT_EQ(rvsCornerFast10InMaskScoreu8(im.px.data(), 64, 48, 64, 30, 0, m.xy.data(), m.score.data(), 10, &m.n,
                                           mask.data(), 15, 12, 1, nullptr),
              RVS_ERR_ARGS);
}

// Images of each kind the detector meets: uniform noise, blurred noise (a
// realistic mix of corners and edges), only 0 and 255 (every comparison at its
// extreme), and a flat grey with a few bright dots.
Img fastImage(int w, int h, int pad, int kind, unsigned seed) {
    // Kind 0 returns this noise unchanged; the other kinds are derived from it.
    Img im = randomImage(w, h, seed, pad);
    if (kind == 1)
        for (int pass = 0; pass < 2; ++pass)
            for (int y = 1; y < h; ++y)
                for (int x = 1; x < w; ++x)
                    im.at(x, y) = static_cast<uint8_t>((im.at(x, y) + im.at(x - 1, y) + im.at(x, y - 1)) / 3);
    if (kind == 2)
        for (auto& p : im.px)
            p = p & 1 ? 255 : 0;
    // 8 of the 256 values become dots, about 3 percent of the pixels.
    if (kind == 3)
        for (auto& p : im.px)
            p = p < 8 ? 250 : 128;
    return im;
}

// Bit for bit against the plain form: both arcs, with and without suppression,
// unmasked and under masks of every zoom (the last mask column and row cover
// the remainder), sizes from below the test border up past the kernel's
// chunk and stack widths, padded strides, borders, barriers up to and past
// the pixel range, and counts that stop the scan.
TEST(RvsFast, EqualsThePlainFormBitForBit) {
    const struct {
        int w, h, pad;
        uint32_t border;
    } sizes[] = {{1, 1, 0, 0},    {6, 9, 0, 0},   {7, 7, 3, 0},   {8, 8, 0, 0},   {9, 12, 1, 4},  {13, 10, 0, 0},
                 {40, 33, 5, 0},  {52, 52, 7, 0}, {52, 60, 0, 6}, {64, 48, 0, 0}, {127, 9, 2, 0}, {128, 11, 0, 0},
                 {131, 13, 9, 3}, {257, 8, 0, 0}, {300, 21, 4, 7}, {2060, 9, 3, 0}};
    // At barrier 254 only 0 against 255 still differs enough; at 255 and 1000 nothing can, so no
    // corner may appear.
    const int barriers[] = {0, 1, 7, 20, 60, 254, 255, 1000};
    std::mt19937 rng(11);
    for (const auto& z : sizes)
        for (int kind = 0; kind < 4; ++kind) {
            // Each image takes its seed from the shared generator, so changing the order or number
            // of cases changes the images that follow.
            const Img im = fastImage(z.w, z.h, z.pad, kind, rng());
            for (int b : barriers)
                for (int arc : {9, 10})
                    for (int nms : {0, 1})
                        for (int zoom = -1; zoom <= 3; ++zoom) {
                            // zoom -1: unmasked (FAST-10 only); 0 .. 3: a random mask at 2^zoom, a third set.
                            if (zoom < 0 && arc == 9)
                                continue;
                            // The mask width rounds down, as the zoom test requires, while the
                            // height rounds up: a 9 x 12 image at zoom 3 gets a 1 x 2 mask. The
                            // lower limit of 1 keeps tiny images from getting an empty mask.
                            const uint32_t mw = std::max(1, z.w >> std::max(zoom, 0)),
                                           mh = std::max(1, (z.h + (1 << std::max(zoom, 0)) - 1) >>
                                                                std::max(zoom, 0));
                            std::vector<uint8_t> mask(((mw + 7) / 8) * mh);
                            // A bit stays set only when both draws have it, so about a quarter of
                            // the bits exclude their cells.
                            for (auto& m : mask)
                                m = static_cast<uint8_t>(rng() & rng() & 0xff);
                            const uint8_t* bits = zoom < 0 ? nullptr : mask.data();
                            // The first limit can never be reached, as it equals the number of
                            // pixels; 5 and 1 stop the scan early.
                            for (uint32_t maxCount : {uint32_t(z.w * z.h), 5u, 1u}) {
                                Corners want, got;
                                for (Corners* c : {&want, &got}) {
                                    // Both results start with the same marker values and one spare
                                    // entry, so comparing whole vectors also reveals writes beyond
                                    // the reported count.
                                    c->xy.assign(2 * size_t(z.w) * z.h + 2, 0xdeadbeefu);
                                    c->score.assign(size_t(z.w) * z.h + 1, -7);
                                    // An odd starting count shows whether both forms set or leave
                                    // it in the same cases.
                                    c->n = 12345;
                                }
                                const int32_t wantRc =
                                    rapvis_plain::fast(im.px.data(), z.w, z.h, im.stride, b, z.border,
                                                       want.xy.data(), want.score.data(), maxCount, &want.n, bits,
                                                       mw, mh, nms, arc);
                                int32_t gotRc;
                                // The entry is chosen by mask and arc; the plain form takes both
                                // as arguments, so one call covers all three.
                                if (!bits)
                                    gotRc = rvsCornerFast10Scoreu8(im.px.data(), z.w, z.h, im.stride, b, z.border,
                                                                   got.xy.data(), got.score.data(), maxCount,
                                                                   &got.n, nms, nullptr);
                                else if (arc == 10)
                                    gotRc = rvsCornerFast10InMaskScoreu8(im.px.data(), z.w, z.h, im.stride, b,
                                                                         z.border, got.xy.data(), got.score.data(),
                                                                         maxCount, &got.n, bits, mw, mh, nms,
                                                                         nullptr);
                                else
                                    gotRc = rvsCornerFast9InMaskScoreu8_v2(im.px.data(), z.w, z.h, im.stride, b,
                                                                           z.border, got.xy.data(),
                                                                           got.score.data(), maxCount, &got.n, bits,
                                                                           mw, mh, nms, nullptr);
                                // Names the full combination, since the nested loops would
                                // otherwise leave a failure hard to place.
                                const std::string where = std::to_string(z.w) + "x" + std::to_string(z.h) +
                                                          " kind " + std::to_string(kind) + " barrier " +
                                                          std::to_string(b) + " arc " + std::to_string(arc) +
                                                          " nms " + std::to_string(nms) + " zoom " +
                                                          std::to_string(zoom) + " max " + std::to_string(maxCount);
                                ASSERT_EQ(gotRc, wantRc) << where;
                                ASSERT_EQ(got.n, want.n) << where;
                                ASSERT_EQ(got.xy, want.xy) << where;
                                ASSERT_EQ(got.score, want.score) << where;
                            }
                        }
        }
}

// Recomputes each entry by adding up its rectangle, independent of any running sums. Entry (r, c)
// covers r rows and c columns from (5, 4), so row 0 and column 0 must be zero.
TEST(RvsIntegrate, TablesHoldTheAreaSums) {
    Img im = randomImage(30, 25, 7, 2);
    std::vector<int32_t> s(19 * 19, -1), q(19 * 19, -1);
    ASSERT_EQ(rvsIntegratePatch18x18u8_v2(im.px.data(), 30, 25, im.stride, 5, 4, s.data(), q.data()), 0);
    for (int r = 0; r < 19; ++r)
        for (int c = 0; c < 19; ++c) {
            int32_t es = 0, eq = 0;
            for (int y = 0; y < r; ++y)
                for (int x = 0; x < c; ++x) {
                    es += im.at(5 + x, 4 + y);
                    eq += im.at(5 + x, 4 + y) * im.at(5 + x, 4 + y);
                }
            EXPECT_EQ(s[r * 19 + c], es);
            EXPECT_EQ(q[r * 19 + c], eq);
        }
    // From x = 13 the area would end at column 30, one past the last; x = 12 would still fit.
    EXPECT_EQ(rvsIntegratePatch18x18u8_v2(im.px.data(), 30, 25, im.stride, 13, 4, s.data(), q.data()),
              RVS_ERR_ARGS);
}

// Calls with x = 4 and y = 10: the window of result i starts 4 before its position, at column i
// and row 6.
TEST(RvsDotProduct, WindowsAreCentredAtEachPosition) {
    Img im = randomImage(32, 20, 9);
    uint8_t patch[64];
    for (int i = 0; i < 64; ++i)
        patch[i] = static_cast<uint8_t>(i * 3);
    int32_t out[6];
    ASSERT_EQ(rvsDotProduct8x8u8(patch, im.px.data(), 32, 20, 4, 10, 6, out), 0);
    for (int i = 0; i < 6; ++i) {
        int32_t dot = 0;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                dot += patch[r * 8 + c] * im.at(i + c, 6 + r);
        EXPECT_EQ(out[i], dot);
    }
    // At x = 3 the window would start at column -1.
    EXPECT_EQ(rvsDotProduct8x8u8(patch, im.px.data(), 32, 20, 3, 10, 1, out), RVS_ERR_ARGS);
    // Four positions from x = 25 end at 28, whose window stops at column 31, the last one;
    // starting at 26 needs column 32.
    EXPECT_EQ(rvsDotProduct8x8u8(patch, im.px.data(), 32, 20, 25, 10, 4, out), 0);
    EXPECT_EQ(rvsDotProduct8x8u8(patch, im.px.data(), 32, 20, 26, 10, 4, out), RVS_ERR_ARGS);
    // At y = 17 the window covers rows 13 to 20, but the last row is 19.
    EXPECT_EQ(rvsDotProduct8x8u8(patch, im.px.data(), 32, 20, 10, 17, 1, out), RVS_ERR_ARGS);
}

// Cuts a patch out of the image and expects the search to return to the place it came from, then
// goes through the result codes.
TEST(RvsNccCircle, FindsTheCutPatchAndReportsCodes) {
    Img im = randomImage(40, 40, 11);
    uint8_t patch[64];
    const int px = 22, py = 18; // cut 2 right, 2 up of the centre (20, 20)
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            patch[r * 8 + c] = im.at(px - 4 + c, py - 4 + r);
    uint16_t bx = 0, by = 0;
    int32_t score = 0;
    float fx = -1, fy = -1;
    // The offset (2, -2) has squared length 8, inside the 9 of a radius 3 disc, so the exact match
    // can be reached.
    ASSERT_EQ(rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), 40, 40, 20, 20, 3, &bx, &by, &score, 0, &fx, &fy), 0);
    EXPECT_EQ(bx, px);
    EXPECT_EQ(by, py);
    // A perfect match is 1, or 128 in units of 1/128; integer rounding may cost one unit.
    EXPECT_GE(score, 127);
    EXPECT_LE(score, 128);
    // With the sub-pixel argument 0, fx comes back as the whole column found, not as an offset.
    EXPECT_EQ(fx, float(px));

    // Offset (3, 3) is outside a radius-3 disc: never chosen.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            patch[r * 8 + c] = im.at(23 - 4 + c, 23 - 4 + r);
    // The squared offset 3 * 3 + 3 * 3 = 18 exceeds 9, so even a perfect match there must not be
    // returned.
    ASSERT_EQ(rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), 40, 40, 20, 20, 3, &bx, &by, &score, 0, &fx, &fy), 0);
    EXPECT_FALSE(bx == 23 && by == 23);

    // A constant patch has no variance and so no correlation with anything.
    uint8_t flat[64];
    for (auto& p : flat)
        p = 90;
    // Code 1 is for a null patch or a radius of 0 or 6, code 2 for a disc whose windows leave the
    // image, and code 3 for no match. At cx = 7 the leftmost window starts at 7 - 3 - 4 = 0, and
    // at cx = 33 the rightmost ends at 33 + 3 + 3 = 39; one step further out fails on either side.
    const struct {
        const uint8_t* patch;
        int cx, cy, r, code;
    } codes[] = {{patch, 20, 20, 0, 1}, {patch, 20, 20, 6, 1}, {nullptr, 20, 20, 3, 1}, {patch, 6, 20, 3, 2},
                 {patch, 7, 20, 3, 0},  {patch, 34, 20, 3, 2}, {patch, 33, 20, 3, 0},   {flat, 20, 20, 3, 3}};
    for (const auto& c : codes)
        EXPECT_EQ(rvsNCCPatchOnCircle8x8u8(c.patch, im.px.data(), 40, 40, c.cx, c.cy, c.r, &bx, &by, &score, 0,
                                           nullptr, nullptr),
                  c.code)
            << c.cx << " r " << c.r;
}

} // namespace

namespace {

// A smooth image: a patch cut at a sub-pixel shift keeps a clear parabola peak.
Img smoothImage(int w, int h) {
    // Values stay between 68 and 188, so nothing is clipped, and a wave of about 14 pixels or more
    // is long against the 8-pixel window.
    Img im(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.at(x, y) = static_cast<uint8_t>(128 + 60 * std::sin(0.45 * x + 0.3) * std::cos(0.38 * y - 0.2) + 0.5);
    return im;
}

// Checks only the direction and size of the offsets, since a parabola fitted to neighbouring
// scores need not give 0.3 exactly.
TEST(RvsNccCircle, SubPixelOffsetsPointTowardsTheTrueShift) {
    const Img im = smoothImage(40, 40);
    for (double shift : {-0.3, 0.3}) {
        // The patch of the image shifted by `shift` in x and -shift in y, around (21, 19).
        uint8_t patch[64];
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                // Samples the window of (21, 19) at shifted positions, so the true match lies a
                // fraction of a pixel from a whole position.
                const double x = 21 - 4 + c + shift, y = 19 - 4 + r - shift;
                const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
                const double fx = x - x0, fy = y - y0;
                // Bilinear mix of the four surrounding pixels, first along x in both rows and then
                // along y.
                const double v = (im.at(x0, y0) * (1 - fx) + im.at(x0 + 1, y0) * fx) * (1 - fy) +
                                 (im.at(x0, y0 + 1) * (1 - fx) + im.at(x0 + 1, y0 + 1) * fx) * fy;
                patch[r * 8 + c] = static_cast<uint8_t>(v + 0.5);
            }
        uint16_t bx = 0, by = 0;
        int32_t score = 0;
        // Starting at 9, outside the allowed half pixel, makes an offset left unwritten fail the
        // checks.
        float ox = 9, oy = 9;
        ASSERT_EQ(rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), 40, 40, 20, 20, 3, &bx, &by, &score, 1, &ox, &oy), 0);
        EXPECT_EQ(bx, 21);
        EXPECT_EQ(by, 19);
        // The product is positive when ox has the sign of the shift; y was shifted the other way,
        // so its product must be negative.
        EXPECT_GT(ox * shift, 0.0) << shift;
        EXPECT_LT(oy * shift, 0.0) << shift;
        // Beyond half a pixel another whole position would have been nearer.
        EXPECT_LE(std::fabs(ox), 0.5f);
        EXPECT_LE(std::fabs(oy), 0.5f);
    }
}

// The exact normalised cross-correlation of the patch with the window "at" (x, y).
double exactNcc(const uint8_t* patch, const Img& im, int x, int y) {
    // The first pass finds both means; the second needs them for the covariance and the two
    // variances. The window covers x - 4 to x + 3, as in the kernel.
    double pm = 0, wm = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            pm += patch[r * 8 + c];
            wm += im.at(x - 4 + c, y - 4 + r);
        }
    pm /= 64;
    wm /= 64;
    double num = 0, pv = 0, wv = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const double a = patch[r * 8 + c] - pm, b = im.at(x - 4 + c, y - 4 + r) - wm;
            num += a * b;
            pv += a * a;
            wv += b * b;
        }
    // A flat patch or window has zero variance; returning 0 avoids a division by zero.
    return pv > 0 && wv > 0 ? num / std::sqrt(pv * wv) : 0.0;
}

// Over random scenes, radii and centres the answer is the disc position of the
// highest correlation (up to the integer sums' rounding) and its score is that
// correlation in units of 1/128.
TEST(RvsNccCircle, BestIsTheHighestCorrelationInTheDisc) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 60; ++trial) {
        Img im = randomImage(48, 40, rng(), 3);
        for (int pass = 0; pass < trial % 3; ++pass) // some scenes smoother than others
            for (int y = 1; y < im.h; ++y)
                for (int x = 1; x < im.w; ++x)
                    im.at(x, y) = static_cast<uint8_t>((im.at(x, y) + im.at(x - 1, y) + im.at(x, y - 1)) / 3);
        // Radii cycle through 1 to 5, the range the search accepts.
        const int r = 1 + trial % 5;
        // The margin of r + 4 keeps all windows of the disc inside. The stride is used as width
        // here and in the call below, so padding columns count as image; randomImage has filled
        // them.
        const int cx = r + 4 + int(rng() % uint32_t(im.stride - 2 * r - 8)),
                  cy = r + 4 + int(rng() % uint32_t(im.h - 2 * r - 8));
        // A patch cut somewhere near the centre, with noise.
        const int px = std::min(std::max(cx + int(rng() % 9) - 4, 4), im.w - 4),
                  py = std::min(std::max(cy + int(rng() % 9) - 4, 4), im.h - 4);
        // Its centre was clamped to 4 .. size - 4, so the cut stays inside the image. It can lie
        // up to 4 from the search centre, so for small radii the true place may be outside the
        // disc.
        uint8_t patch[64];
        // Adds noise of -20 to 20 and clips to the pixel range, so the best correlation is usually
        // high but not perfect.
        for (int k = 0; k < 64; ++k)
            patch[k] = static_cast<uint8_t>(
                std::min(255, std::max(0, im.at(px - 4 + k % 8, py - 4 + k / 8) + int(rng() % 41) - 20)));
        // Starts below -1, the lowest possible correlation, so the first position replaces it.
        double best = -2.0;
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (dx * dx + dy * dy <= r * r)
                    best = std::max(best, exactNcc(patch, im, cx + dx, cy + dy));
        uint16_t bx = 0, by = 0;
        int32_t score = -999;
        const int32_t rc = rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), uint16_t(im.stride), uint16_t(im.h),
                                                    uint16_t(cx), uint16_t(cy), uint16_t(r), &bx, &by, &score, 0,
                                                    nullptr, nullptr);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " centre " << cx << "," << cy << " r " << r);
        // Without a positive correlation there is no answer; a barely positive one
        // (numerator^2 not above the window's V) may go either way.
        if (best <= 0.0 || (rc == 3 && best < 0.02)) {
            // Only code 3 is checked here, as there is no position to compare.
            EXPECT_EQ(rc, 3);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const int dx = int(bx) - cx, dy = int(by) - cy;
        EXPECT_LE(dx * dx + dy * dy, r * r);
        const double chosen = exactNcc(patch, im, bx, by);
        // Compares correlations rather than positions, because two nearly equal places may swap
        // under integer rounding.
        EXPECT_NEAR(chosen, best, 2e-3);
        // 1.5 units of 1/128 leave room for rounding in the integer score.
        EXPECT_NEAR(score, 128.0 * chosen, 1.5);
    }
}

// A result set through rapvis_test must come back unchanged, code included, in place of a real
// search.
TEST(RvsNccCircle, SteeredResultReplacesTheSearch) {
    const Img im = smoothImage(40, 40);
    // The zero patch is flat, so a real search cannot find a match and none of the steered values
    // can arise by themselves.
    uint8_t patch[64] = {};
    uint16_t bx = 0, by = 0;
    int32_t score = 0;
    float ox = 0, oy = 0;
    rapvis_test::setNCCCircleResult(7, 11, 12, 99, 0.25f, -0.5f);
    EXPECT_EQ(rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), 40, 40, 20, 20, 3, &bx, &by, &score, 1, &ox, &oy), 7);
    EXPECT_EQ(bx, 11);
    EXPECT_EQ(by, 12);
    EXPECT_EQ(score, 99);
    EXPECT_EQ(ox, 0.25f);
    EXPECT_EQ(oy, -0.5f);
    // Clearing brings the real search back, which the last call proves by returning 3 for the flat
    // patch.
    rapvis_test::clearNCCCircleResult();
    EXPECT_EQ(rvsNCCPatchOnCircle8x8u8(patch, im.px.data(), 40, 40, 20, 20, 3, &bx, &by, &score, 1, &ox, &oy), 3);
}

} // namespace
