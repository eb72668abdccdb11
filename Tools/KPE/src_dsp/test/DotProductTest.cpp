/*
 * Checks dotProduct_8x8_11x12_Nu8 against a plain sum over the same data. A Scene owns the image,
 * positions, templates and a marked output buffer; run hands them to the function and expectNaive
 * compares the scores and the words behind them. Other tests cover refused arguments, windows at
 * the image border, and how the function copes when vector units are missing, refuse a mode or are
 * held by other threads. The unit settings are global to the test library, so the fixture sets
 * them before each test and resets them afterwards.
 */
#include "KPE/DotProduct.h"
#include "KpeTestSupport.h"

#include "dsp_sdk_test.h"
#include "nubo.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Fills the outputs so that an unwritten word can be recognised. No score can equal it: the
// largest is 64 * 255 * 255 = 4161600.
constexpr uint32_t kUntouched = 0xDEADBEEFu;

// The fixed arrays hold 16 positions and 16 templates, so n must not exceed 16. width and height
// must stay declared before image, whose size is computed from them during construction.
struct Scene {
    int width = 70, height = 48;
    std::vector<uint8_t> image;
    alignas(8) int positions[2 * 16];
    alignas(8) uint8_t templates[64 * 16];
    std::vector<uint32_t> outputs;

    // Each record takes 160 words: 11 rows of 12 scores make 132, and the remaining 28 must stay
    // untouched.
    explicit Scene(int n, unsigned seed) : image(static_cast<size_t>(width) * height), outputs(160 * n, kUntouched) {
        std::mt19937 rng(seed);
        for (uint8_t& p : image)
            p = static_cast<uint8_t>(rng());
        for (uint8_t& t : templates)
            t = static_cast<uint8_t>(rng());
        for (int p = 0; p < n; ++p) {
            // With width 70 the remainder is at most 51, so x is at most 55 and the window ends
            // exactly at column 55 - 4 + 19 = 70.
            positions[2 * p] = 4 + static_cast<int>(rng() % (width - 18));     // x - 4 + 19 <= width
            positions[2 * p + 1] = 4 + static_cast<int>(rng() % (height - 17)); // y - 4 + 18 <= height
        }
    }

    int run(int n) {
        return dotProduct_8x8_11x12_Nu8(image.data(), width, height, positions, templates, outputs.data(), n);
    }

    // The plain definition of the scores.
    uint32_t naive(int p, int dy, int dx) const {
        // Score (dy, dx) compares the template with the 8 x 8 block that starts at (x - 4 + dx, y
        // - 4 + dy). Twelve start columns and eleven start rows therefore touch 19 x 18 pixels in
        // all.
        uint32_t sum = 0;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                sum += static_cast<uint32_t>(templates[64 * p + 8 * r + c]) *
                       image[(positions[2 * p + 1] - 4 + dy + r) * width + (positions[2 * p] - 4 + dx + c)];
        return sum;
    }

    // A failing ASSERT leaves only this helper; the calling test carries on after it.
    void expectNaive(int n) const {
        for (int p = 0; p < n; ++p) {
            for (int dy = 0; dy < 11; ++dy)
                for (int dx = 0; dx < 12; ++dx)
                    ASSERT_EQ(outputs[160 * p + 12 * dy + dx], naive(p, dy, dx)) << p << ":" << dx << "," << dy;
            for (int w = 132; w < 160; ++w)
                ASSERT_EQ(outputs[160 * p + w], kUntouched) << "record " << p << " word " << w;
        }
    }
};

class DotProduct : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        dsp_sdk_test::clearLog();
        nubo_test_set_kpe_units(4);
    }
    // A second argument of 0 withdraws a refusal that a test may have armed and not used up, so it
    // cannot reach the next test.
    void TearDown() override {
        nubo_test_refuse_kpe_mode(0, 0);
        nubo_test_refuse_kpe_mode(1, 0);
        nubo_test_set_kpe_units(0);
    }
};

TEST_F(DotProduct, MatchesTheNaiveSumsForAnyCount) {
    // Counts below, equal to and above the four units set by the fixture, including ones that do
    // not divide evenly among them.
    for (int n : {1, 4, 5, 13}) {
        Scene s(n, static_cast<unsigned>(n));
        ASSERT_EQ(s.run(n), DOTPRODUCT_OK) << n;
        s.expectNaive(n);
    }
}

// The largest sums (255 everywhere), 0/255 checkers, and windows touching
// every edge of images from the smallest allowed (19 x 18) up, odd widths too.
TEST_F(DotProduct, ExtremeValuesAndEdgeWindowsMatchTheNaiveSums) {
    const struct {
        int width, height;
    } sizes[] = {{19, 18}, {20, 19}, {37, 25}, {70, 48}};
    for (const auto& z : sizes)
        for (int kind = 0; kind < 3; ++kind) {
            // Built with the default 70 x 48 size; dimensions, pixels and positions are all
            // replaced below before run uses them.
            Scene s(4, static_cast<unsigned>(z.width + kind));
            s.width = z.width;
            s.height = z.height;
            s.image.assign(static_cast<size_t>(z.width) * z.height, 255);
            std::mt19937 rng(static_cast<unsigned>(kind));
            // Kind 0 with all templates at 255 gives the largest possible sum, kind 1 alternates 0
            // and 255, and kind 2 is random.
            for (size_t i = 0; i < s.image.size(); ++i)
                s.image[i] = kind == 0 ? 255 : kind == 1 ? uint8_t((i + i / z.width) % 2 * 255) : uint8_t(rng());
            for (uint8_t& t : s.templates)
                t = kind == 0 ? 255 : static_cast<uint8_t>(rng() % 2 * 255);
            // The outermost positions allowed. For the 19 x 18 image 19 - 15 and 18 - 14 are both
            // 4, so all four coincide and the single window covers the whole image.
            const int corners[4][2] = {{4, 4}, {z.width - 15, 4}, {4, z.height - 14}, {z.width - 15, z.height - 14}};
            for (int p = 0; p < 4; ++p) {
                s.positions[2 * p] = corners[p][0];
                s.positions[2 * p + 1] = corners[p][1];
            }
            ASSERT_EQ(s.run(4), DOTPRODUCT_OK) << z.width << "x" << z.height;
            s.expectNaive(4);
        }
}

TEST_F(DotProduct, AllOnesGive64Everywhere) {
    Scene s(3, 1);
    std::fill(s.image.begin(), s.image.end(), 1);
    std::fill(std::begin(s.templates), std::end(s.templates), 1);
    ASSERT_EQ(s.run(3), DOTPRODUCT_OK);
    // Each score adds 64 products of 1 * 1.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 132; ++i)
            ASSERT_EQ(s.outputs[160 * p + i], 64u);
}

TEST_F(DotProduct, ArgumentTable) {
    Scene s(2, 3);
    // One entry more than the two positions and templates need, so that the offset pointers below
    // still have room for both. The contents are never set, because those calls must be refused
    // before reading them.
    alignas(8) int shifted[2 * 3];
    alignas(8) uint8_t shiftedTemplates[64 * 3];
    struct Case {
        const char* what;
        const uint8_t* image;
        int stride, height;
        const int* positions;
        const uint8_t* templates;
        uint32_t* outputs;
        int N;
        // Null pointers, bad counts and images that are too small give 5; pointers that are not
        // aligned to 8 bytes give 3.
        int expected;
    } cases[] = {
        {"null image", nullptr, s.width, s.height, s.positions, s.templates, s.outputs.data(), 2, 5},
        {"null positions", s.image.data(), s.width, s.height, nullptr, s.templates, s.outputs.data(), 2, 5},
        {"null templates", s.image.data(), s.width, s.height, s.positions, nullptr, s.outputs.data(), 2, 5},
        {"null outputs", s.image.data(), s.width, s.height, s.positions, s.templates, nullptr, 2, 5},
        {"N = 0", s.image.data(), s.width, s.height, s.positions, s.templates, s.outputs.data(), 0, 5},
        {"N < 0", s.image.data(), s.width, s.height, s.positions, s.templates, s.outputs.data(), -3, 5},
        {"stride 18", s.image.data(), 18, s.height, s.positions, s.templates, s.outputs.data(), 2, 5},
        {"height 17", s.image.data(), s.width, 17, s.positions, s.templates, s.outputs.data(), 2, 5},
        {"positions 4 mod 8", s.image.data(), s.width, s.height, shifted + 1, s.templates, s.outputs.data(), 2, 3},
        {"templates 4 mod 8", s.image.data(), s.width, s.height, s.positions, shiftedTemplates + 4, s.outputs.data(),
         2, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dotProduct_8x8_11x12_Nu8(c.image, c.stride, c.height, c.positions, c.templates, c.outputs, c.N),
                  c.expected)
            << c.what;
    }
    // None of the refused calls may have written even one word.
    for (uint32_t w : s.outputs)
        ASSERT_EQ(w, kUntouched);
}

// The limits follow from the 19 x 18 window: x = 55 ends at column 70 and is accepted, x = 56 is
// not; y = 34 ends at row 48 and is accepted, y = 35 is not.
TEST_F(DotProduct, WindowsOutsideTheImageAreRefused) {
    struct Case {
        int x, y, expected;
    } cases[] = {{3, 10, 5}, {10, 3, 5}, {4, 4, 0}, {70 - 15, 10, 0}, {70 - 14, 10, 5}, {10, 48 - 14, 0},
                 {10, 48 - 13, 5}};
    for (const Case& c : cases) {
        Scene s(2, 4);
        // The first position remains valid, so a refusal must come before any scores are written
        // for it.
        s.positions[2] = c.x; // the second position
        s.positions[3] = c.y;
        EXPECT_EQ(s.run(2), c.expected) << c.x << "," << c.y;
        if (c.expected == 0)
            s.expectNaive(2);
        else
            for (uint32_t w : s.outputs)
                ASSERT_EQ(w, kUntouched);
    }
}

TEST_F(DotProduct, NoVectorUnitReportsOne) {
    Scene s(2, 5);
    // With no units at all the function returns its code without logging.
    nubo_test_set_kpe_units(0);
    EXPECT_EQ(s.run(2), DOTPRODUCT_NO_UNIT);
    EXPECT_EQ(kpe_test::countLogLines("No KPE acquired!!"), 0);
    // Now units exist but both modes are refused once, which gives the same code and also one log
    // line.
    nubo_test_set_kpe_units(2);
    nubo_test_refuse_kpe_mode(0, 1);
    nubo_test_refuse_kpe_mode(1, 1);
    EXPECT_EQ(s.run(2), DOTPRODUCT_NO_UNIT);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "No KPE acquired!!");
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].file, "Tools/KPE/src_dsp/DotProduct");
    EXPECT_EQ(lines[0].line, 128);
    for (uint32_t w : s.outputs)
        ASSERT_EQ(w, kUntouched);
}

TEST_F(DotProduct, FallsBackTo64ByteModeAndReleasesTheUnit) {
    // Mode 1 is refused a single time, so the run can succeed only by falling back to the other
    // mode.
    nubo_test_refuse_kpe_mode(1, 1);
    Scene s(9, 6);
    ASSERT_EQ(s.run(9), DOTPRODUCT_OK);
    s.expectNaive(9);
    // Zero shows that no unit is still locked after the run.
    EXPECT_EQ(nubo_kpe_get_lock_val(), 0);
}

TEST_F(DotProduct, ExtraJobsWithoutAUnitLeaveTheWorkToTheOthers) {
    // Two of three units are held elsewhere: the two extra jobs find none free.
    nubo_test_set_kpe_units(3);
    std::mutex m;
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i)
        holders.emplace_back([&] {
            // Locking and unlocking happen on the same holder thread, which keeps its unit while
            // it waits on cv.
            const bool held = nubo_kpe_try_lock(1) == 0;
            EXPECT_TRUE(held);
            std::unique_lock<std::mutex> g(m);
            ++holding;
            cv.notify_all();
            // Waiting gives up the mutex, so the second holder and the main thread can get in.
            cv.wait(g, [&] { return release; });
            g.unlock();
            if (held)
                nubo_kpe_unlock();
        });
    {
        std::unique_lock<std::mutex> g(m);
        // Waits until both holders have made their attempt; otherwise run could still find more
        // than one free unit.
        cv.wait(g, [&] { return holding == 2; });
    }
    Scene s(13, 7);
    // An ASSERT here would leave the test while the holder threads are still joinable, and
    // destroying them in that state terminates the program.
    EXPECT_EQ(s.run(13), DOTPRODUCT_OK);
    s.expectNaive(13);
    {
        std::lock_guard<std::mutex> g(m);
        // Set under the mutex, so a holder cannot miss the change between testing release and
        // going to sleep.
        release = true;
        cv.notify_all();
    }
    for (std::thread& t : holders)
        t.join();
}

} // namespace
