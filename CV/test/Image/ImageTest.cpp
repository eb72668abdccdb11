/*
 * Checks the image type, the down-scaling by two and by four, and the pyramid built from them.
 * Images are filled from a seeded generator, reduced by the code under test, and compared with a
 * slow block mean computed here, so that the accelerated and the plain path are held to the same
 * result. Further tests pin down when a buffer is kept, reshaped or replaced, who owns the pixels,
 * and what is logged. A LogCapture has to exist before the call whose message it should see, and
 * is cleared between calls when the same text is expected again.
 */
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageOps.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>

namespace {

using AR::CV::CamImageId;
using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;
using Pyramid = AR::CV::ImagePyramid<unsigned char, 8>;

// The standard fixes the sequence of mt19937, so a seed gives the same pixels on each platform.
// Only pixels inside the image size are written, not the padding of a larger buffer.
void fillRandom(Image8& im, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
}

// The reference every down-scaling path must reproduce: the f x f block mean,
// truncated.
int naiveMean(const Image8& src, int x, int y, int f) {
    int sum = 0;
    for (int j = 0; j < f; ++j)
        for (int i = 0; i < f; ++i)
            sum += src.atInternal(f * x + i, f * y + j);
    return sum / (f * f);
}

// An ASSERT leaves only this helper, not the calling test, which goes on with its next statement.
// It also requires the helper to return void.
void expectMeanOf(const Image8& src, const Image8& dst, int f) {
    ASSERT_EQ(dst.width(), src.width() / f);
    ASSERT_EQ(dst.height(), src.height() / f);
    for (int y = 0; y < dst.height(); ++y)
        for (int x = 0; x < dst.width(); ++x)
            ASSERT_EQ(dst.atInternal(x, y), naiveMean(src, x, y, f)) << x << "," << y;
}

void expectHalfOf(const Image8& src, const Image8& dst) { expectMeanOf(src, dst, 2); }

TEST(ImageAlloc, ReusesReshapesOrReallocates) {
    Image8 im(Vec2I(320, 240), 0);
    const unsigned char* buffer = im.pixels();
    ASSERT_TRUE(im.isOwner());
    // Starting from 320 x 240, that is 76800 bytes: 300 x 200 fits as it is and keeps the stride
    // of 320. 400 is too wide, but 76800 / 400 = 192 rows are enough for 100, so the memory is
    // reshaped. 400 x 200 needs 80000 bytes and forces a new buffer.
    struct Case {
        int w, h, bufW, bufH;
        bool sameBuffer;
    } cases[] = {{300, 200, 320, 240, true},
                 {400, 100, 400, 192, true},
                 {400, 200, 400, 200, false},
                 {400, 0, 0, 0, false}}; // an empty size wider than the buffer: no reshape search
    for (const auto& c : cases) {
        // A fresh image per case, since an earlier allocation would change the buffer the next
        // case starts from.
        Image8 t(Vec2I(320, 240), 0);
        const unsigned char* b = t.pixels();
        ASSERT_TRUE(t.allocPixels(Vec2I(c.w, c.h)));
        EXPECT_EQ(t.size(), Vec2I(c.w, c.h));
        EXPECT_EQ(t.bufferSize(), Vec2I(c.bufW, c.bufH)) << c.w << "x" << c.h;
        EXPECT_EQ(t.stride(), c.bufW);
        // Checked in one direction only: after a reallocation the allocator may hand out the same
        // address again, so a differing pointer cannot be demanded.
        if (c.sameBuffer) {
            EXPECT_EQ(t.pixels(), b);
        }
    }
    // A larger alignment than the buffer's forces a new one.
    Image8 small(Vec2I(8, 8), 1, AR::Common::MEMORY_ALIGNMENT_1);
    EXPECT_EQ(small.getAlignment(), 1);
    ASSERT_TRUE(small.allocPixels(Vec2I(4, 4), AR::Common::MEMORY_ALIGNMENT_16));
    EXPECT_EQ(small.getAlignment(), 16);
    EXPECT_EQ(small.bufferSize(), Vec2I(4, 4));
    EXPECT_EQ(im.pixels(), buffer);
}

TEST(ImageCopy, CopiesPixelsSizeStampAndCamera) {
    // An odd width, so that a copy working in whole words would have to handle the rest of each
    // row correctly.
    Image8 a(Vec2I(37, 11), 5);
    fillRandom(a, 3);
    a.setDataTimestamp(1234);
    a.setCamId(CamImageId("left"));
    Image8 b(a);
    ASSERT_NE(b.pixels(), a.pixels());
    EXPECT_TRUE(b.isOwner());
    EXPECT_EQ(b.getDataTimestamp(), 1234);
    EXPECT_EQ(b.getCamId(), CamImageId("left"));
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x)
            EXPECT_EQ(b.atInternal(x, y), a.atInternal(x, y));
    // Copying an image without pixels must not allocate: the copy has no buffer, owns nothing and
    // keeps the uninitialised timestamp.
    Image8 empty;
    Image8 c(empty);
    EXPECT_EQ(c.pixels(), nullptr);
    EXPECT_FALSE(c.isOwner());
    EXPECT_EQ(c.getDataTimestamp(), AR::Common::UNINIT_TIMESTAMP);
}

TEST(ImageSample, BilinearInsideAndRefusedOutside) {
    Image8 im(Vec2I(4, 3), 0);
    im.atInternal(1, 1) = 100;
    im.atInternal(2, 1) = 200;
    im.atInternal(1, 2) = 50;
    im.atInternal(2, 2) = 150;
    // Halfway between 100 and 200 on row 1; the weight of row 2 is zero.
    EXPECT_EQ(im.sample(1.5f, 1.0f), 150);
    EXPECT_EQ(im.sample(1.25f, 1.5f), 100); // top 125, bottom 75
    LogCapture log;
    // Although y is a whole number, the sample still needs the row below, so the last row is
    // refused with 0 and a log entry.
    EXPECT_EQ(im.sample(1.0f, 2.0f), 0); // the row below row 2 does not exist
    EXPECT_TRUE(log.contains("Accessing pixel data outside of memory buffer"));
    log.clear();
    EXPECT_EQ(im.sample(-2.0f, 0.0f), 0);
    EXPECT_TRUE(log.contains("Accessing pixel data outside of memory buffer"));
    // Positions with no int truncation are refused the same way.
    for (const auto& xy : {std::make_pair(std::nanf(""), 1.0f), std::make_pair(1.0f, std::nanf("")),
                           std::make_pair(3e9f, 1.0f), std::make_pair(1.0f, -3e9f),
                           std::make_pair(std::numeric_limits<float>::infinity(), 1.0f)}) {
        // The range has to be tested on the float itself, because converting NaN, infinity or 3e9
        // to int is undefined in C++. Clearing the log makes each position produce its own
        // message.
        log.clear();
        EXPECT_EQ(im.sample(xy.first, xy.second), 0) << xy.first << " " << xy.second;
        EXPECT_TRUE(log.contains("Accessing pixel data outside of memory buffer"));
    }
}

TEST(DownScaleToHalf, BothPathsMatchTheNaiveMean) {
    // 64 x 40: the library path (width a multiple of 8, aligned buffers);
    // 100 x 100 and 42 x 18: the plain path.
    const int sizes[][2] = {{64, 40}, {100, 100}, {42, 18}, {640, 480}};
    for (const auto& s : sizes) {
        Image8 src(Vec2I(s[0], s[1]), 0);
        fillRandom(src, unsigned(s[0]));
        Image8 dst;
        ASSERT_TRUE(AR::CV::ImageOps::downScaleToHalf(src, dst));
        expectHalfOf(src, dst);
    }
    // An unaligned view forces the plain path on a multiple-of-8 width.
    std::vector<unsigned char> raw(65 * 40 + 1);
    Image8 view;
    view.setView(raw.data() + 1, Vec2I(64, 40), 65, 40);
    fillRandom(view, 9);
    Image8 dst;
    ASSERT_TRUE(AR::CV::ImageOps::downScaleToHalf(view, dst));
    expectHalfOf(view, dst);
}

TEST(DownScaleToHalf, OddSizesFailAndLeaveTheDestination) {
    // One odd width and one odd height, each with the other side even, so both checks are needed
    // to pass.
    for (const auto& s : {Vec2I(641, 480), Vec2I(640, 481)}) {
        Image8 src(s, 9);
        Image8 dst(Vec2I(3, 3), 7);
        const unsigned char* before = dst.pixels();
        EXPECT_FALSE(AR::CV::ImageOps::downScaleToHalf(src, dst));
        EXPECT_EQ(dst.pixels(), before);
        EXPECT_EQ(dst.size(), Vec2I(3, 3));
        EXPECT_EQ(dst.atInternal(1, 1), 7);
    }
    // A source without rows has nothing to reduce.
    Image8 noRows;
    // Width 200 and height 0 are both even, so a test for odd sizes alone would let this through.
    ASSERT_TRUE(noRows.allocPixels(Vec2I(200, 0)));
    Image8 dst(Vec2I(4, 4), 7);
    EXPECT_FALSE(AR::CV::ImageOps::downScaleToHalf(noRows, dst));
}

TEST(DownScaleToHalf, WarnsOnlyForLargeUnacceleratedImages) {
    // 100 x 100 and 180 x 120 both take the plain path because their widths are no multiple of 8,
    // but only the second is large enough to warn. 640 x 480 is larger still and stays silent
    // because it is accelerated.
    const struct {
        int w, h;
        bool warns;
    } cases[] = {{100, 100, false}, {180, 120, true}, {640, 480, false}};
    for (const auto& c : cases) {
        Image8 src(Vec2I(c.w, c.h), 1), dst;
        LogCapture log(AR::Common::Logger::WARNING);
        ASSERT_TRUE(AR::CV::ImageOps::downScaleToHalf(src, dst));
        EXPECT_EQ(log.count("without acceleration"), c.warns ? 1u : 0u) << c.w;
    }
}

// A w x h image whose pixels start `offset` bytes after a 16-byte boundary.
struct OffsetImage {
    std::vector<unsigned char> raw;
    Image8 view;
    // Reaching the boundary skips at most 15 bytes, so the 32 spare bytes leave room for offsets
    // up to 17. The view borrows raw, which therefore must not be resized afterwards.
    OffsetImage(int w, int h, int offset, unsigned seed) : raw(size_t(w) * h + 32) {
        unsigned char* p = raw.data();
        while (reinterpret_cast<uintptr_t>(p) % 16 != 0)
            ++p;
        view.setView(p + offset, Vec2I(w, h), w, h);
        fillRandom(view, seed);
    }
};

TEST(DownScaleToQuarter, BothPathsGiveTheTruncatedBlockMean) {
    // Aligned multiple-of-8 widths take the vision library; an offset view or a
    // width that is no multiple of 8 the plain path (word-wise for multiples of 16).
    const struct {
        // 36 is no multiple of 8, 40 is one of 8 but not of 16, and 4 x 4 reduces to a single
        // pixel.
        int w, h, offset;
    } cases[] = {{64, 64, 0}, {640, 480, 0}, {64, 64, 1}, {320, 240, 3}, {36, 20, 0}, {40, 8, 1}, {4, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "+" << c.offset);
        OffsetImage src(c.w, c.h, c.offset, unsigned(c.w + c.offset));
        Image8 dst;
        ASSERT_TRUE(AR::CV::ImageOps::downScaleToQuarter(src.view, dst));
        expectMeanOf(src.view, dst, 4);
    }
    // Extremes of one block: all 255, and a sum of 31.
    Image8 flat(Vec2I(8, 4), 255);
    for (int i = 0; i < 4; ++i)
        flat.atInternal(4 + i, 0) = 0;
    flat.atInternal(4, 0) = 31;
    for (int y = 1; y < 4; ++y)
        for (int i = 0; i < 4; ++i)
            flat.atInternal(4 + i, y) = 0;
    Image8 dst;
    ASSERT_TRUE(AR::CV::ImageOps::downScaleToQuarter(flat, dst));
    EXPECT_EQ(dst.atInternal(0, 0), 255);
    EXPECT_EQ(dst.atInternal(1, 0), 1);
}

TEST(DownScaleToQuarter, SizesThatAreNoMultipleOfFourFail) {
    const struct {
        int w, h;
        // 642 and 482 are even but leave a rest of 2 when divided by 4, so checking for even sizes
        // would not be enough. An empty source counts as a failure too.
        bool ok;
    } cases[] = {{640, 480, true}, {642, 480, false}, {640, 482, false}, {4, 4, true}, {3, 4, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Image8 src;
        ASSERT_TRUE(src.allocPixels(Vec2I(c.w, c.h)));
        Image8 dst(Vec2I(3, 3), 7);
        const unsigned char* before = dst.pixels();
        EXPECT_EQ(AR::CV::ImageOps::downScaleToQuarter(src, dst), c.ok);
        if (c.ok) {
            EXPECT_EQ(dst.size(), Vec2I(c.w / 4, c.h / 4));
        } else if (c.w > 0) {
            // A refused call must not have touched the destination: same buffer, same size, same
            // fill value.
            EXPECT_TRUE(dst.pixels() == before && dst.size() == Vec2I(3, 3) && dst.atInternal(1, 1) == 7);
        }
    }
}

TEST(DownScaleToQuarter, ReusedBufferPaddingRepeatsTheBorder) {
    // Larger buffer kept as it is; a buffer of the wrong shape reshaped to 40
    // columns x 25 rows; both keep their memory.
    const struct {
        // 160 x 48 reduces to 40 x 12. A 50 x 20 buffer holds that as it is. A 100 x 10 buffer has
        // too few rows, but its 1000 bytes give 25 rows of 40 columns.
        int bufW, bufH, expectW, expectH;
    } cases[] = {{50, 20, 50, 20}, {100, 10, 40, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufW);
        OffsetImage src(160, 48, 1, 4);
        Image8 dst(Vec2I(c.bufW, c.bufH), 0);
        const unsigned char* before = dst.pixels();
        ASSERT_TRUE(AR::CV::ImageOps::downScaleToQuarter(src.view, dst));
        EXPECT_EQ(dst.pixels(), before);
        ASSERT_EQ(dst.bufferSize(), Vec2I(c.expectW, c.expectH));
        expectMeanOf(src.view, dst, 4);
        const unsigned char* d = dst.pixels();
        const int stride = dst.stride();
        // Row 12 is the first below the image and must repeat row 11, the last real one.
        for (int x = 0; x < 40; ++x)
            EXPECT_EQ(d[12 * stride + x], d[11 * stride + x]) << x;
        // Column 40 exists only in the 50-wide buffer, hence the width in the loop condition. The
        // border column is repeated in the padding rows as well, down to the end of the buffer.
        for (int y = 0; c.expectW > 40 && y < c.expectH; ++y)
            EXPECT_EQ(d[y * stride + 40], d[y * stride + 39]) << y;
    }
}

TEST(DownScaleToQuarter, WarnsOnlyForLargeUnacceleratedImages) {
    const struct {
        int w, h, offset;
        // The middle two cases bracket the limit: 160 x 120 = 19200 pixels warns, 160 x 116 =
        // 18560 does not. Both start one byte off the boundary and so are not accelerated.
        bool warns;
    } cases[] = {{64, 64, 1, false}, {160, 120, 1, true}, {160, 116, 1, false}, {640, 480, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        OffsetImage src(c.w, c.h, c.offset, 2);
        Image8 dst;
        LogCapture log(AR::Common::Logger::WARNING);
        ASSERT_TRUE(AR::CV::ImageOps::downScaleToQuarter(src.view, dst));
        EXPECT_EQ(log.count("AR::CV::ImageOps::downScaleToQuarter(): Processing"), c.warns ? 1u : 0u);
    }
}

TEST(ImagePyramidTest, LevelSizesBuffersAndPadding) {
    Image8 frame(Vec2I(640, 480), 0);
    fillRandom(frame, 17);
    frame.setDataTimestamp(99);
    frame.setCamId(CamImageId("cam"));
    // Each level halves the one before. 20 x 15 has an odd height, so its buffer gets a sixteenth
    // row; the loop further down checks that this row repeats row 14.
    const struct {
        int w, h, bufW, bufH;
    } expected[] = {{640, 480, 640, 480}, {320, 240, 320, 240}, {160, 120, 160, 120},
                    {80, 60, 80, 60},     {40, 30, 40, 30},     {20, 15, 20, 16}};
    Pyramid p;
    p.setup(6, 0.5f, true, CamImageId("cam"));
    LogCapture log;
    p.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
    EXPECT_FALSE(log.contains("result"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(p.level(i).size(), Vec2I(expected[i].w, expected[i].h)) << i;
        EXPECT_EQ(p.level(i).bufferSize(), Vec2I(expected[i].bufW, expected[i].bufH)) << i;
        EXPECT_EQ(p.level(i).getDataTimestamp(), 99);
        EXPECT_EQ(p.level(i).getCamId(), CamImageId("cam"));
        if (i > 0)
            expectHalfOf(p.level(i - 1), p.level(i));
    }
    for (int x = 0; x < 20; ++x)
        EXPECT_EQ(p.level(5).atInternal(x, 15), p.level(5).atInternal(x, 14));
    EXPECT_EQ(p.getDataTimestamp(), 99);

    // A seventh level would have to halve 20 x 15, which is impossible with 15 rows. The failure
    // shows only in the log, which the six-level pyramid left without this text.
    Pyramid seven;
    seven.setup(7, 0.5f, true, CamImageId("cam"));
    seven.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
    EXPECT_TRUE(log.contains("result"));
}

TEST(ImagePyramidTest, ViewLevelZeroNeverOwnsTheCallersPixels) {
    // Room for the rounding up to 256 and the 128 past it.
    std::vector<unsigned char> raw(64 * 32 + 384);
    // Rounds up to a multiple of 256, then adds 128, so the address is divisible by 128 but not by
    // 256. From 1000 this gives 1024 + 128 = 1152. The alignment of exactly 128 checked below
    // depends on it.
    unsigned char* aligned =
        reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(raw.data()) + 255) & ~uintptr_t(255)) + 128;
    Image8 frame;
    frame.setView(aligned, Vec2I(64, 32), 64, 32);
    fillRandom(frame, 5);
    std::vector<unsigned char> before(aligned, aligned + 64 * 32);
    {
        // The inner scope destroys the pyramid before the caller's pixels are compared, so a write
        // or a release by its destructor is covered as well.
        Pyramid p;
        p.setup(3, 0.5f, false, CamImageId());
        p.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
        EXPECT_EQ(p.level(0).pixels(), aligned);
        EXPECT_FALSE(p.level(0).isOwner());
        EXPECT_EQ(p.level(0).getAlignment(), 128);
        expectHalfOf(p.level(1), p.level(2));
    }
    EXPECT_EQ(std::vector<unsigned char>(aligned, aligned + 64 * 32), before);
}

TEST(ImagePyramidTest, SetupClampsAndRestampsOnlyForANamedCamera) {
    Pyramid p;
    // Twelve levels are cut to the eight the type holds, and -3 further down becomes 0.
    p.setup(12, 0.5f, true, CamImageId("a"));
    EXPECT_EQ(p.numLevels(), 8);
    p.level(2).setDataTimestamp(5);
    // An unnamed camera id leaves the levels' stamps and camera names alone. Setting up with a
    // named one overwrites both, and the old timestamp goes back to uninitialised.
    p.setup(4, 0.5f, true, CamImageId());
    EXPECT_EQ(p.level(2).getDataTimestamp(), 5);
    EXPECT_EQ(p.level(2).getCamId(), CamImageId("a"));
    p.setup(4, 0.5f, true, CamImageId("b"));
    EXPECT_EQ(p.level(2).getDataTimestamp(), AR::Common::UNINIT_TIMESTAMP);
    EXPECT_EQ(p.level(2).getCamId(), CamImageId("b"));
    p.setup(-3, 0.5f, true, CamImageId());
    EXPECT_EQ(p.numLevels(), 0);
}

TEST(ImagePyramidTest, CloneIsDeepAndSmoothingFiltersEachLevel) {
    Image8 frame(Vec2I(64, 48), 0);
    fillRandom(frame, 21);
    Pyramid p, q;
    p.setup(3, 0.5f, true, CamImageId("c"));
    p.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
    q.clone(p);
    ASSERT_EQ(q.numLevels(), 3);
    for (int i = 0; i < 3; ++i) {
        // Equal pixels alone would also hold for views; the differing addresses show that the
        // clone has its own memory.
        EXPECT_NE(q.level(i).pixels(), p.level(i).pixels());
        for (int y = 0; y < p.level(i).height(); ++y)
            for (int x = 0; x < p.level(i).width(); ++x)
                ASSERT_EQ(q.level(i).atInternal(x, y), p.level(i).atInternal(x, y));
    }
    Pyramid s;
    s.setup(2, 0.5f, true, CamImageId("c"));
    s.setImage(frame, true, AR::Common::MEMORY_ALIGNMENT_16);
    // Interior pixel of level 0: the 1-2-1 binomial of the frame, rounded.
    int sum = 0;
    const int k[3] = {1, 2, 1};
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            sum += k[dy + 1] * k[dx + 1] * frame.atInternal(10 + dx, 7 + dy);
    // The nine weights add up to 16, so adding 8 before the shift rounds to nearest: a sum of 24
    // gives 2, where plain truncation would give 1.
    EXPECT_EQ(s.level(0).atInternal(10, 7), (sum + 8) >> 4);
    // Smoothing must not feed into the reduction: the unsmoothed levels start at the caller's own
    // frame, and the next one is the half of that frame, not of the filtered level.
    EXPECT_EQ(s.unsmoothedLevels[0].pixels(), frame.pixels());
    expectHalfOf(frame, s.unsmoothedLevels[1]);
}

} // namespace

namespace {

TEST(ImageBufferRecord, FollowsGeometryAndDefaultsTheFormat) {
    Image8 im(Vec2I(30, 20), 0);
    const ARImageBuffer_& r = im.getImageBuffer();
    EXPECT_EQ(r.imgInfo.size.x, 30);
    EXPECT_EQ(r.imgInfo.size.y, 20);
    EXPECT_EQ(r.imgInfo.format, uint32_t(AR::Common::GRAYSCALE));
    EXPECT_EQ(r.buffer, im.pixels());
    EXPECT_EQ(r.bufferSize, 600u);
    EXPECT_EQ(r.stride, 30);
    // 400 bytes fit into the 600 already there, so the buffer is reshaped and not replaced. The
    // record has to follow with the new width and stride.
    ASSERT_TRUE(im.allocPixels(Vec2I(40, 10)));
    EXPECT_EQ(im.getImageBuffer().imgInfo.size.x, 40);
    EXPECT_EQ(im.getImageBuffer().stride, 40);
    // The stride counts bytes: 4 pixels of 2 bytes make 8. Two 16-bit formats are possible for
    // this pixel type, so the default can be overridden.
    AR::CV::Image<unsigned short> rgb(Vec2I(4, 4), 0);
    EXPECT_EQ(rgb.getImageBuffer().imgInfo.format, uint32_t(AR::Common::RGB565));
    EXPECT_EQ(rgb.getImageBuffer().stride, 8);
    rgb.setFormat(AR::Common::GRAYSCALE16);
    EXPECT_EQ(rgb.getImageBuffer().imgInfo.format, uint32_t(AR::Common::GRAYSCALE16));
}

TEST(ImageSet, ViewsASharedImageAndKeepsItAlive) {
    AR::Common::Image::Ptr shared =
        AR::Common::Image::create(Vec2I(12, 6), AR::Common::GRAYSCALE, AR::Common::MEMORY_ALIGNMENT_16, 777);
    ASSERT_TRUE(shared);
    // Index 13 is pixel (1, 1) at a stride of 12.
    shared->getData()[13] = 42;
    Image8 im(Vec2I(3, 3), 1);
    // Set so that the later check can show that viewing another image drops the old camera id.
    im.setCamId(CamImageId("old"));
    im.set(shared);
    EXPECT_EQ(im.pixels(), shared->getData());
    EXPECT_FALSE(im.isOwner());
    EXPECT_EQ(im.size(), Vec2I(12, 6));
    EXPECT_EQ(im.getDataTimestamp(), 777);
    EXPECT_FALSE(im.getCamId().isInit());
    EXPECT_EQ(im.atInternal(1, 1), 42);
    // Read while both holders exist, shared and im. After the next line the view's reference is
    // the only one keeping the pixels alive.
    const int before = shared->getRefCount();
    shared = nullptr;
    EXPECT_EQ(before, 2);
    EXPECT_EQ(im.atInternal(1, 1), 42); // still alive through the view

    // A 16-bit image is refused by an 8-bit view.
    AR::Common::Image::Ptr wide = AR::Common::Image::create(Vec2I(4, 4), AR::Common::RGB565);
    LogCapture log;
    // The refusal must leave the earlier view in place, which the unchanged 12 x 6 size shows.
    im.set(wide);
    EXPECT_TRUE(log.contains("getBitsPerPixel"));
    EXPECT_EQ(im.size(), Vec2I(12, 6));
}

} // namespace

namespace {

TEST(ImageInstances, OtherPixelTypesAllocateFillAndView) {
    AR::CV::Image<float> f(Vec2I(5, 3), 1.5f);
    EXPECT_EQ(f.stride(), 20);
    EXPECT_EQ(f.atInternal(4, 2), 1.5f);
    AR::CV::Image<AR::CV::Pixel24> rgb(Vec2I(4, 2), AR::CV::Pixel24{{1, 2, 3}});
    EXPECT_EQ(rgb.stride(), 12);
    EXPECT_EQ(rgb.getImageBuffer().imgInfo.format, uint32_t(AR::Common::RGB888));
    EXPECT_EQ(rgb.atInternal(3, 1).c[2], 3);
    AR::CV::Image<AR::CV::Pixel32> rgba(Vec2I(2, 2), AR::CV::Pixel32{{9, 9, 9, 9}});
    EXPECT_EQ(rgba.getImageBuffer().imgInfo.format, uint32_t(AR::Common::RGB8888));
    AR::CV::Image<AR::Math::Vec3F> v(Vec2I(2, 2), AR::Math::Vec3F(1.f, 2.f, 3.f));
    EXPECT_EQ(v.atInternal(1, 1)(2), 3.f);
    AR::CV::Image<unsigned short> s(Vec2I(4, 4), 1000);
    EXPECT_EQ(s.sample(1.5f, 1.5f), 1000);
    const unsigned char raw[6] = {1, 2, 3, 4, 5, 6};
    // A const pixel type can view read-only memory. Sampling halfway between 1 and 2 gives 1.5,
    // which is cut to 1.
    AR::CV::Image<const unsigned char> view;
    view.setView(raw, Vec2I(3, 2), 3, 2);
    EXPECT_FALSE(view.isOwner());
    EXPECT_EQ(view.atInternal(2, 1), 6);
    EXPECT_EQ(view.sample(0.5f, 0.0f), 1);
}

TEST(ImageInstances, DeallocOfAViewDetachesWithoutFreeing) {
    std::vector<unsigned char> raw(16, 4);
    Image8 view;
    view.setView(raw.data(), Vec2I(4, 4), 4, 4);
    LogCapture log;
    // The call logs that the image is no owner, yet still detaches it. The vector keeps its memory
    // and contents.
    view.deallocPixels();
    EXPECT_TRUE(log.contains("mOwner"));
    EXPECT_EQ(view.pixels(), nullptr);
    EXPECT_EQ(raw[5], 4);
}

} // namespace
