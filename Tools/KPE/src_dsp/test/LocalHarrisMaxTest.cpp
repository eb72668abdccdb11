/*
 * Tests the corner search around a position. Some tests plant a fixed candidate index and score in
 * place of the computed ones, which isolates the border checks and the mapping from index to
 * coordinates; others draw a real corner and run the whole path. Outputs start from a marker
 * value, so a call that finds nothing can be shown to have left them alone. The fixture clears
 * captured log and error lines before each test and removes the planted score afterwards.
 */
#include "KPE/kpeRvs.h"
#include "KpeTestSupport.h"

#include "dsp_sdk_test.h"
#include "rapvis_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Negative, so it cannot be confused with a coordinate inside the image.
constexpr int kUnset = -777;

struct Image {
    int width, height, stride;
    std::vector<uint8_t> pixels;
    // The buffer spans the full stride, so padding bytes exist and hold the same background value
    // of 30 as the pixels.
    Image(int w, int h, int s) : width(w), height(h), stride(s), pixels(static_cast<size_t>(s) * h, 30) {}
    // A bright quadrant with its corner between columns cx - 1, cx and rows cy - 1, cy.
    void corner(int cx, int cy) {
        for (int y = cy; y < height; ++y)
            for (int x = cx; x < width; ++x)
                pixels[y * stride + x] = 220;
    }
};

struct Result {
    int found, x = kUnset, y = kUnset, score = kUnset;
};

// The stride argument is separate from im.stride, so a test can pass 0 while the pixels keep their
// real layout.
Result run(const Image& im, int posX, int posY, int strideArg) {
    Result r{0};
    r.found = kpeRvsLocalHarrisMaxu8(im.pixels.data(), im.width, im.height, strideArg, posX, posY, &r.x, &r.y,
                                     &r.score);
    return r;
}

class LocalHarrisMax : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        dsp_sdk_test::clearLog();
        rapvis_test::clearErrLines();
    }
    // Without this the planted score would also decide the result in later tests that need the
    // real one.
    void TearDown() override { rapvis_test::clearStubCornerScore(); }
};

TEST_F(LocalHarrisMax, BorderTable) {
    // Index 12 is column 2, row 2 of the 5 x 5 candidates, so the offsets cancel and the position
    // itself must come back.
    rapvis_test::setStubCornerScore(12, 500); // the centre candidate
    Image im(40, 30, 48);                     // 8 bytes of padding per row
    struct Case {
        // The box reaches five pixels to each side: x = 34 ends at column 39, the last of 40,
        // while x = 35 would need column 40.
        int posX, posY, found;
    } cases[] = {
        {4, 10, 0},  {10, 4, 0},  {5, 5, 1},   {40 - 6, 10, 1}, {40 - 5, 10, 0},
        {10, 30 - 6, 1}, {10, 30 - 5, 0}, {48 - 6, 10, 0}, // inside the stride, past the width
        {INT_MAX, 10, 0}, {INT_MAX - 5, 10, 0}, {10, INT_MAX, 0}, {10, INT_MAX - 3, 0}, // pos + 6 must not wrap
    };
    for (const Case& c : cases) {
        Result r = run(im, c.posX, c.posY, im.stride);
        EXPECT_EQ(r.found, c.found) << c.posX << "," << c.posY;
        if (r.found) {
            EXPECT_EQ(r.x, c.posX);
            EXPECT_EQ(r.y, c.posY);
            EXPECT_EQ(r.score, 500);
        } else {
            // A refused position must leave all three outputs as they were.
            EXPECT_EQ(r.x, kUnset);
            EXPECT_EQ(r.y, kUnset);
            EXPECT_EQ(r.score, kUnset);
        }
    }
    // Positions near the border return 0 silently; only bad arguments produce an error line.
    EXPECT_TRUE(rapvis_test::errLines().empty()) << "border cases are not argument errors";
}

TEST_F(LocalHarrisMax, IndexMapsRowByRowAroundThePosition) {
    Image im(32, 32, 32);
    // Covers the four corners of the candidate square, its centre and some row ends. Index 19 is
    // column 4, row 3 and gives x = 15 - 2 + 4 = 17 and y = 11 - 2 + 3 = 12.
    for (int index : {0, 3, 4, 5, 12, 19, 20, 24}) {
        rapvis_test::setStubCornerScore(index, 9);
        Result r = run(im, 15, 11, 32);
        ASSERT_EQ(r.found, 1);
        EXPECT_EQ(r.x, 15 - 2 + index % 5) << index;
        EXPECT_EQ(r.y, 11 - 2 + index / 5) << index;
    }
    // The index is valid here, so the score of -1 alone must make the call report nothing.
    rapvis_test::setStubCornerScore(7, -1); // no corner
    EXPECT_EQ(run(im, 15, 11, 32).found, 0);
}

TEST_F(LocalHarrisMax, FindsARealCornerAndStrideZeroMeansTheWidth) {
    Image im(24, 20, 24);
    im.corner(12, 9);
    Result withStride = run(im, 12, 9, 24);
    // The rows are 24 bytes wide without padding, so stride 0 must lead to the same pixels and an
    // identical result.
    Result zero = run(im, 12, 9, 0);
    ASSERT_EQ(withStride.found, 1);
    // One pixel of tolerance, because the drawn corner lies between columns 11 and 12 and not on a
    // pixel.
    EXPECT_LE(std::abs(withStride.x - 12), 1);
    EXPECT_LE(std::abs(withStride.y - 9), 1);
    EXPECT_GT(withStride.score, 0);
    EXPECT_EQ(zero.found, 1);
    EXPECT_EQ(zero.x, withStride.x);
    EXPECT_EQ(zero.y, withStride.y);
    EXPECT_EQ(zero.score, withStride.score);

    // A uniform image has no gradients, so there is no corner to report.
    Image flat(24, 20, 24);
    EXPECT_EQ(run(flat, 12, 9, 24).found, 0);
}

TEST_F(LocalHarrisMax, InvalidArgumentsAreReported) {
    Image im(24, 20, 24);
    int x = kUnset, y = kUnset, s = kUnset;
    const uint8_t* p = im.pixels.data();
    struct Case {
        const char* what;
        const uint8_t* src;
        int width, height, stride;
        int *mx, *my, *ms;
    } cases[] = {
        {"null image", nullptr, 24, 20, 24, &x, &y, &s},    {"zero width", p, 0, 20, 24, &x, &y, &s},
        {"zero height", p, 24, 0, 24, &x, &y, &s},          {"stride below width", p, 24, 20, 23, &x, &y, &s},
        {"null maxX", p, 24, 20, 24, nullptr, &y, &s},      {"null maxY", p, 24, 20, 24, &x, nullptr, &s},
        {"null maxScore", p, 24, 20, 24, &x, &y, nullptr},
    };
    // Position (10, 10) fits a 24 x 20 image, so only the argument under test can cause the
    // refusal. The single error line tells it apart from a border case.
    for (const Case& c : cases) {
        rapvis_test::clearErrLines();
        EXPECT_EQ(kpeRvsLocalHarrisMaxu8(c.src, c.width, c.height, c.stride, 10, 10, c.mx, c.my, c.ms), 0) << c.what;
        auto lines = rapvis_test::errLines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("___kpeRvsLocalHarrisMaxu8"), std::string::npos);
        // The number is part of the message text itself and does not follow the position of the
        // call in the source.
        EXPECT_NE(lines[0].find("1677"), std::string::npos);
    }
    EXPECT_EQ(x, kUnset);
    EXPECT_EQ(y, kUnset);
    EXPECT_EQ(s, kUnset);
}

TEST_F(LocalHarrisMax, LogsItsArgumentsThroughThePlainSdkEntry) {
    Image im(24, 20, 24);
    run(im, 10, 10, 24);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 33);
    EXPECT_EQ(lines[0].file, "rapvisCornerHarrisQ");
    EXPECT_EQ(lines[0].line, 1671);
    // rfind with position 0 matches only at the start of the text. The pointers that follow differ
    // between runs, so just the prefix and the integer arguments are compared.
    EXPECT_EQ(lines[0].text.rfind("___kpeRvsLocalHarrisMaxu8:src=", 0), 0u);
    EXPECT_NE(lines[0].text.find("srcWidth=24, srcHeight=20, srcStride=24, posX=10, posY=10"), std::string::npos);
    EXPECT_EQ(lines[1].line, 1672);
    EXPECT_EQ(lines[1].text.rfind("___kpeRvsLocalHarrisMaxu8:maxScore=", 0), 0u);
}

// The arguments do not matter: the entry ignores them, writes one error line and returns 0.
TEST(KpeRvsTransformAffine, IsNotAvailable) {
    rapvis_test::clearErrLines();
    uint8_t pixel = 0;
    EXPECT_EQ(kpeRvsTransformAffineu8(&pixel, 1, 1, 1, nullptr, &pixel, 1, 1, 1), 0);
    EXPECT_EQ(rapvis_test::errLines().size(), 1u);
}

} // namespace
