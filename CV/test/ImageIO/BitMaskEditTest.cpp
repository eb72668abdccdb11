/*
 * Runs random and hand-picked edits on a mask that packs one bit per pixel into bytes, and
 * compares it with a slow reference holding one bool per pixel. In the random test both sides get
 * the same edit at each step and are then compared pixel by pixel and by count. The other tests
 * pin the byte layout, the rounding of centred rectangles, the PGM output and the packing of
 * windows of a byte image, down to windows at the ends of the int range.
 */
#include "AR/CV/Image/BitMask.h"

#include "../../../Common/test/LogCapture.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

using namespace AR::CV;
using namespace ImageFileTest;
using AR::Common::Logger;
using AR::Common::Path;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;

namespace {

// The reference: one bool per pixel, edited by the rules callers rely on.
struct Model {
    int w, h;
    std::vector<bool> bits;
    Model(int w_, int h_) : w(w_), h(h_), bits(size_t(w_) * h_, false) {}
    // A negative size needs no case of its own because the loops stay empty: cx = 10 with rw = -3
    // gives x0 = 12 and an end of 9.
    void rect(int cx, int cy, int rw, int rh) {
        const long x0 = cx - (rw >> 1), y0 = cy - (rh >> 1);
        for (long y = std::max(y0, 0L); y < std::min(y0 + rh, long(h)); ++y)
            for (long x = std::max(x0, 0L); x < std::min(x0 + rw, long(w)); ++x)
                bits[size_t(y) * w + size_t(x)] = true;
    }
    // Replaces the row rather than adding to it: pixels outside x to x + n - 1 are cleared, so n
    // <= 0 empties the row.
    void row(int x, int y, int n) {
        if (y < 0 || y >= h)
            return;
        for (int c = 0; c < w; ++c)
            bits[size_t(y) * w + c] = c >= x && long(c) < long(x) + n;
    }
    size_t count() const { return size_t(std::count(bits.begin(), bits.end(), true)); }
};

void expectSame(const BitMask& mask, const Model& model, int step) {
    for (int y = 0; y < model.h; ++y)
        for (int x = 0; x < model.w; ++x)
            ASSERT_EQ(mask.isBitSet(x, y), bool(model.bits[size_t(y) * model.w + x])) << x << "," << y << " step " << step;
    // Padding bits stay clear, so the count is the model's.
    size_t popcount = 0;
    // The loop above stops at the width, so a stray bit in the padding would pass it; here it
    // raises the count above the model's.
    for (int i = 0; i < mask.stride() * mask.height(); ++i)
        popcount += size_t(__builtin_popcount(mask.data()[i]));
    ASSERT_EQ(mask.numMaskedPixels(), popcount);
    ASSERT_EQ(popcount, model.count()) << "step " << step;
}

} // namespace

TEST(BitMaskEdits, RandomEditsFollowTheModel) {
    std::mt19937 rng(7);
    // Widths 10 and 37 leave 6 and 3 padding bits in each row's last byte, while 16 and 8 fill
    // their bytes exactly.
    for (const Vec2I& size : {Vec2I(10, 3), Vec2I(16, 2), Vec2I(37, 9), Vec2I(8, 1)}) {
        BitMask mask, other;
        mask.setSize(size);
        mask.clear();
        other.setSize(size);
        other.clear();
        Model model(size(0), size(1)), otherModel(size(0), size(1));
        std::uniform_int_distribution<int> coord(-12, 50), len(-4, 60), op(0, 5);
        for (int step = 0; step < 400; ++step) {
            switch (op(rng)) {
            case 0:
            case 1: {
                // The remainder keeps its sign, so cy lies in -11..11 and rh in -4..7: near the
                // few rows, yet often clipped, empty or outside.
                const int cx = coord(rng), cy = coord(rng) % 12, rw = len(rng), rh = len(rng) % 8;
                mask.drawRect(cx, cy, rw, rh);
                model.rect(cx, cy, rw, rh);
                break;
            }
            case 2: {
                const int x = coord(rng), y = coord(rng) % 12, n = len(rng);
                mask.maskRow(x, y, n);
                model.row(x, y, n);
                break;
            }
            case 3: {
                const int cx = coord(rng), cy = coord(rng) % 12, rw = len(rng), rh = len(rng) % 8;
                other.drawRect(cx, cy, rw, rh);
                otherModel.rect(cx, cy, rw, rh);
                // Within one size, other is never cleared, so its rectangles pile up and later
                // unions and intersections meet a fuller mask.
                mask |= other;
                for (size_t i = 0; i < model.bits.size(); ++i)
                    model.bits[i] = model.bits[i] || otherModel.bits[i];
                break;
            }
            case 4:
                mask &= other;
                for (size_t i = 0; i < model.bits.size(); ++i)
                    model.bits[i] = model.bits[i] && otherModel.bits[i];
                break;
            default:
                // Most draws of this case change nothing; clearing each time would keep the masks
                // too empty to test much.
                if (step % 50 == 0) {
                    mask.clear();
                    model = Model(size(0), size(1));
                }
                break;
            }
            expectSame(mask, model, step);
            // A failed ASSERT returns from expectSame alone, so the loop has to stop here or it
            // would report the same mismatch again at later steps.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST(BitMaskEdits, ByteLayoutAndEdges) {
    Image8 bytes(Vec2I(10, 1), 0);
    bytes.atInternal(9, 0) = 3;
    bytes.atInternal(0, 0) = 1;
    BitMask mask;
    // Zero width and height take the size of the byte image, 10 by 1. A byte of 3 sets its bit
    // just as 1 does.
    mask.createFromByteMask(bytes, 0, 0, 0, 0);
    ASSERT_EQ(mask.stride(), 2);
    EXPECT_EQ(mask.data()[0], 0x80);
    EXPECT_EQ(mask.data()[1], 0x40); // pixel 9 is bit 6, padding clear

    BitMask line;
    line.setSize(Vec2I(24, 1));
    for (const auto& c : {std::pair<int, int>{4, 0xF000}, {5, 0xF800}}) {
        line.clear();
        line.drawRect(10, 0, c.first, 1);
        EXPECT_EQ(line.data()[1] << 8 | line.data()[2], c.second) << c.first; // columns 8..11 or 8..12
    }
    // Reaching past the right edge sets the last column too.
    BitMask full;
    full.setSize(Vec2I(16, 2));
    full.clear();
    full.drawRect(8, 1, 16, 2);
    EXPECT_EQ(full.numMaskedPixels(), 32u);
    full.clear();
    full.drawRect(8, 1, 100, 100);
    EXPECT_EQ(full.numMaskedPixels(), 32u);
    // The row was full before, so this shows the clearing left of x: 0xFF >> 3 = 0x1F.
    full.maskRow(3, 0, 1000);
    EXPECT_EQ(full.data()[0], 0x1F);
    EXPECT_EQ(full.data()[1], 0xFF);
    full.maskRow(5, 1, 0);
    EXPECT_EQ(full.data()[2] | full.data()[3], 0);
    full.maskRow(0, 2, 4); // outside: nothing changes
    full.maskRow(0, -1, 4);
    // Row 0 still holds columns 3 to 15, which is 13 pixels, and row 1 was emptied by the length
    // 0.
    EXPECT_EQ(full.numMaskedPixels(), 13u);
    // The widest size still gets its byte count (no overflow rounding it up).
    BitMask widest;
    // 2147483647 bits need 2^28 bytes, but adding 7 in int before dividing by 8 would overflow.
    // Height 0 lets the stride be tested without any pixels.
    widest.setSize(Vec2I(INT_MAX, 0));
    EXPECT_EQ(widest.stride(), 1 << 28);
    EXPECT_EQ(widest.numMaskedPixels(), 0u);
    // Entirely right of the mask: nothing drawn.
    full.clear();
    full.drawRect(40, 1, 4, 2);
    EXPECT_EQ(full.numMaskedPixels(), 0u);

    LogCapture log(Logger::ERROR);
    BitMask narrow;
    // 15 and 16 columns both take a stride of 2, so the width alone tells the masks apart. The
    // mismatch must be logged and leave all 32 bits of full as they were.
    narrow.setSize(Vec2I(15, 2));
    narrow.clear();
    narrow.drawRect(0, 0, 2, 2);
    full.drawRect(8, 1, 16, 2);
    full &= narrow;
    EXPECT_TRUE(log.contains(
        "this->width_ == nThat.width_ && this->height_ == nThat.height_ && this->stride_ == nThat.stride_"));
    EXPECT_EQ(full.numMaskedPixels(), 32u);
}

TEST(BitMaskEdits, PgmOfTheBits) {
    ScratchDir dir;
    BitMask mask;
    mask.setSize(Vec2I(11, 3));
    mask.clear();
    mask.drawRect(5, 1, 3, 1);
    ASSERT_TRUE(mask.writePGM(Path(dir.file("m.pgm"))));
    // One byte per pixel and no row padding: 11 * 3 = 33. Row 1 starts at byte 11, so columns 4 to
    // 6 land at 15 to 17.
    Bytes expected(33, 0);
    for (int x = 4; x <= 6; ++x)
        expected[11 + x] = 255;
    EXPECT_EQ(run("convert '" + dir.file("m.pgm") + "' -depth 8 gray:-"), expected);
    BitMask empty;
    EXPECT_FALSE(empty.writePGM(Path(dir.file("e.pgm"))));
    EXPECT_FALSE(fileExists(dir.file("e.pgm")));
    EXPECT_EQ(empty.numMaskedPixels(), 0u);
}

TEST(BitMaskEdits, PackedWindowsMatchTheirBytes) {
    std::mt19937 rng(5);
    Image8 bytes(Vec2I(45, 13), 0);
    // Values with a single low, middle or high bit make sure that a pixel counts as set for being
    // non-zero, not for one particular bit or its sign.
    const unsigned char values[] = {0, 0, 0, 1, 0x7F, 0x80, 0xFF, 0x10};
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 45; ++x)
            bytes.atInternal(x, y) = values[rng() % 8];
    // A zero width or height takes the byte image's size, read from (x, y) all the same.
    std::uniform_int_distribution<int> pos(-4, 44), len(0, 50);
    for (int i = 0; i < 300; ++i) {
        int x = pos(rng), y = pos(rng) % 13, w = len(rng), h = len(rng) % 15;
        BitMask mask;
        mask.createFromByteMask(bytes, x, y, w, h);
        // One zero is enough to replace both sizes: w = 0 with h = 5 gives 45 by 13.
        if (w == 0 || h == 0) {
            w = 45;
            h = 13;
        }
        ASSERT_EQ(mask.width(), w);
        ASSERT_EQ(mask.height(), h);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const int sx = x + c, sy = y + r;
                const bool set = sx >= 0 && sy >= 0 && sx < 45 && sy < 13 && bytes.atInternal(sx, sy) != 0;
                ASSERT_EQ(mask.isBitSet(c, r), set) << x << "," << y << " " << w << "x" << h << " at " << c << "," << r;
            }
            // Padding is read straight from the bytes, where column c is bit 7 - c % 8 of byte c /
            // 8.
            for (int c = w; c < mask.stride() * 8; ++c)
                ASSERT_FALSE((mask.data()[r * mask.stride() + c / 8] >> (7 - c % 8)) & 1) << "padding";
        }
    }
}

// A window at the ends of the int range lies outside the byte image: every
// bit stays clear, and the pixel positions do not overflow on the way.
TEST(BitMaskEdits, WindowsAtTheIntLimitsAreClear) {
    Image8 bytes(Vec2I(16, 4), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x)
            bytes.atInternal(x, y) = 0xFF;
    // Adding the column or row to these corners in int would overflow: INT_MAX - 3 passes the
    // limit at column 4 of 12, and INT_MAX - 1 at row 2 of 3.
    const struct {
        int x, y;
    } windows[] = {{INT_MAX - 3, 0}, {0, INT_MAX - 1}, {INT_MAX, INT_MAX}, {INT_MIN, 0}, {0, INT_MIN}};
    for (const auto& w : windows) {
        BitMask mask;
        mask.createFromByteMask(bytes, w.x, w.y, 12, 3);
        ASSERT_EQ(mask.width(), 12);
        ASSERT_EQ(mask.height(), 3);
        EXPECT_EQ(mask.numMaskedPixels(), 0u) << w.x << "," << w.y;
    }
}
