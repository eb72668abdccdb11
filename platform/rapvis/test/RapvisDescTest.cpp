/*
 * Checks a descriptor that reduces a 17 x 17 byte patch to 36 signed bytes and their sum of
 * squares. Patches come from a coordinate function or a seeded generator, pass through one helper
 * that makes the call and checks its return code, and are compared with closed-form values, zeros
 * or a separate double-precision computation. The null-pointer test calls the routine directly,
 * because the helper supplies valid pointers.
 */
#include "rapvis_cv.h"
#include "rapvis_desc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Patch = std::vector<uint8_t>;

// Takes a plain function pointer, so only lambdas without captures fit. Results must stay within
// 0..255 or the cast wraps; the ramps do, for instance 200 - 10 * 16 = 40 at the far edge.
Patch patchOf(int (*f)(int x, int y)) {
    Patch p(17 * 17);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x)
            p[size_t(y) * 17 + size_t(x)] = static_cast<uint8_t>(f(x, y));
    return p;
}

struct Result {
    int8_t d[36];
    // Sum over the rounded bytes in d, hence not exactly 127 * 127 = 16129: a ramp gives 18 * 900
    // = 16200.
    uint32_t squared;
};

Result describe(const Patch& p) {
    Result r{};
    EXPECT_EQ(rvsDescriptor17x17u8To36s8(p.data(), r.d, &r.squared), 0);
    return r;
}

// Ramps have one gradient everywhere: every cell holds (g, 0, |g|, 0) or
// (0, g, 0, |g|), so each nonzero value is 127 / sqrt(18) = 29.93 -> 30.
TEST(RvsDescriptor17x17, RampsGiveTheClosedForm) {
    const struct {
        const char* name;
        int (*f)(int, int);
        int expected[4];
    } cases[] = {
        {"rising along x", [](int x, int) { return 10 * x; }, {30, 0, 30, 0}},
        {"falling along x", [](int x, int) { return 200 - 10 * x; }, {-30, 0, 30, 0}},
        {"rising along y", [](int, int y) { return 5 + 9 * y; }, {0, 30, 0, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = describe(patchOf(c.f));
        for (int i = 0; i < 36; ++i)
            EXPECT_EQ(r.d[i], c.expected[i % 4]) << i;
        EXPECT_EQ(r.squared, 18u * 900u);
    }
}

TEST(RvsDescriptor17x17, FlatPatchIsAllZero) {
    // With no gradient the norm is zero, so this covers the case where normalising would divide by
    // zero.
    const Result r = describe(patchOf([](int, int) { return 77; }));
    for (const int8_t d : r.d)
        EXPECT_EQ(d, 0);
    EXPECT_EQ(r.squared, 0u);
}

// A second formulation: per-pixel gradients into a 15 x 15 table first, then
// cells summed from the table.
TEST(RvsDescriptor17x17, RandomPatchesMatchASecondFormulation) {
    std::mt19937 engine(3);
    for (int trial = 0; trial < 20; ++trial) {
        Patch p(17 * 17);
        for (auto& px : p)
            px = static_cast<uint8_t>(engine() & 0xFF);
        int gx[15][15], gy[15][15];
        for (int r = 0; r < 15; ++r)
            for (int c = 0; c < 15; ++c) {
                // Entry (r, c) belongs to patch pixel (c + 1, r + 1); the outermost pixels lack a
                // neighbour, which leaves 15 x 15 gradients.
                gx[r][c] = p[size_t(r + 1) * 17 + size_t(c + 2)] - p[size_t(r + 1) * 17 + size_t(c)];
                gy[r][c] = p[size_t(r + 2) * 17 + size_t(c + 1)] - p[size_t(r) * 17 + size_t(c + 1)];
            }
        double v[36] = {}, n2 = 0.0;
        for (int cy = 0; cy < 3; ++cy)
            for (int cx = 0; cx < 3; ++cx)
                for (int r = 5 * cy; r < 5 * cy + 5; ++r)
                    for (int c = 5 * cx; c < 5 * cx + 5; ++c) {
                        // Cells run row by row with four values each: cy = 1, cx = 2 starts at
                        // v[20].
                        double* cell = v + 4 * (3 * cy + cx);
                        cell[0] += gx[r][c];
                        cell[1] += gy[r][c];
                        cell[2] += std::abs(gx[r][c]);
                        cell[3] += std::abs(gy[r][c]);
                    }
        for (const double x : v)
            n2 += x * x;
        const Result got = describe(p);
        uint32_t squared = 0;
        for (int i = 0; i < 36; ++i) {
            const long expected = std::lround(127.0 * v[i] / std::sqrt(n2));
            EXPECT_EQ(got.d[i], expected) << trial << ":" << i;
            // Squares the rounded value, since the routine's sum must agree with the bytes it
            // returns.
            squared += uint32_t(expected * expected);
        }
        EXPECT_EQ(got.squared, squared);
    }
}

TEST(RvsDescriptor17x17, NullPointersAreRefused) {
    const Patch p(17 * 17, 1);
    int8_t d[36];
    uint32_t s = 5;
    EXPECT_EQ(rvsDescriptor17x17u8To36s8(nullptr, d, &s), RVS_ERR_ARGS);
    EXPECT_EQ(rvsDescriptor17x17u8To36s8(p.data(), nullptr, &s), RVS_ERR_ARGS);
    EXPECT_EQ(rvsDescriptor17x17u8To36s8(p.data(), d, nullptr), RVS_ERR_ARGS);
    EXPECT_EQ(s, 5u);
}

} // namespace
