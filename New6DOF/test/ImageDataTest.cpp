/*
 * Checks how camera images become per-camera pyramids: how many levels are built, how many bytes
 * they hold, what compress releases, how failed lookups answer and how pooled objects come back.
 * Frame supplies a rig with one or two flat images, 10 on the left and 20 on the right, so a pixel
 * value tells which camera a pyramid came from. Most tests build through fresh, outside the pool;
 * the reuse test calls make instead. Bad input is observed as captured error text together with an
 * empty or shortened result.
 */
#include "New6DOF/ImageData.h"

#include "ConfigFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::CV::CamImageId;
using AR::CV::Image8;
using namespace New6DOF;
using namespace New6DOF::Testing;

constexpr int W = 64, H = 48;

struct Frame {
    Cameras rig{AR::CV::CalibrationInfo()};
    Image8 left{AR::Math::Vec2I(W, H), 10}, right{AR::Math::Vec2I(W, H), 20};
    VIO::CamImageMap images;

    // The map is handed pointers to this object's own images, so keep a Frame alive and in place
    // while its map is in use.
    explicit Frame(int cameras = 2) {
        rig.setupEmptyCalibrationWithDefaultIds(size_t(cameras));
        left.setCamId(rig[0].getCamId());
        left.setDataTimestamp(5);
        images.addImage(&left);
        if (cameras > 1) {
            right.setCamId(rig[1].getCamId());
            right.setDataTimestamp(5);
            images.addImage(&right);
        }
    }
};

// A fresh object (the pool may hand out one whose buffers fit larger frames).
std::shared_ptr<ImageData> fresh(const Cameras& rig, const New6DOFParams& params, const VIO::CamImageMap& images) {
    auto data = std::make_shared<ImageData>();
    data->init(rig, params, images);
    return data;
}

New6DOFParams nccParams(int levels) {
    New6DOFParams p;
    p.NCC.enabled = true;
    p.NCC.levels = levels;
    return p;
}

TEST(ImageData, LevelsFollowTheMode) {
    Frame f;
    New6DOFParams descriptorMode;
    descriptorMode.NCC.levels = 3;
    // Asking for three levels has no effect here because NCC is not switched on: a single level is
    // built.
    EXPECT_EQ(fresh(f.rig, descriptorMode, f.images)->getImgPyramid(f.rig[0].getCamId()).numLevels(), 1);
    // Held in a named pointer because pyr below is a reference into this object.
    const auto data = fresh(f.rig, nccParams(3), f.images);
    const auto& pyr = data->getImgPyramid(f.rig[1].getCamId());
    ASSERT_EQ(pyr.numLevels(), 3);
    EXPECT_EQ(pyr.level(1).width(), W / 2);
    EXPECT_EQ(pyr.level(2).height(), H / 4);
    // Level 0 is a copy: the caller's frame can go.
    EXPECT_NE(pyr.level(0).pixels(), f.right.pixels());
    EXPECT_EQ(pyr.level(0).pixels()[0], 20);
    EXPECT_EQ(pyr.level(0).getDataTimestamp(), 5);
}

TEST(ImageData, BytesAndCompressTable) {
    // For 64 x 48 this is 3072 + 768 + 192 = 4032 bytes per camera at one byte per pixel, so 8064
    // for both.
    const size_t full = size_t(W) * H, pyramid = full + full / 4 + full / 16;
    const CamImageId left = CamImageId::makeDefaultId(0), right = CamImageId::makeDefaultId(1);
    struct Case {
        CamIdList keep;
        int levels;
        size_t released, remaining;
    };
    CamIdList both, one, none;
    both.push_back(left);
    both.push_back(right);
    one.push_back(right);
    // Released and remaining add up to 8064 in each row. Keeping one camera at one level frees its
    // upper levels (960) and the other camera's whole pyramid (4032), 4992 in all, and leaves
    // 3072. Asking for 7 levels when 3 exist releases nothing; 0 levels empties everything.
    const Case cases[] = {
        {both, 1, 2 * (full / 4 + full / 16), 2 * full},
        {one, 1, full + 2 * (full / 4 + full / 16), full},
        {both, 3, 0, 2 * pyramid},
        {both, 7, 0, 2 * pyramid},
        {none, 1, 2 * pyramid, 0},
        {both, 0, 2 * pyramid, 0},
    };
    for (const Case& c : cases) {
        // Built anew for each row, since compress discards pixel data that the next row needs.
        Frame f;
        const auto data = fresh(f.rig, nccParams(3), f.images);
        ASSERT_EQ(data->numBytes(), 2 * pyramid);
        EXPECT_EQ(data->compress(c.keep, c.levels), c.released) << c.levels;
        EXPECT_EQ(data->numBytes(), c.remaining);
        if (c.keep.size() == 1) {
            EXPECT_EQ(data->numImgPyramids(), 1u);
            EXPECT_TRUE(data->isAvailable(right));
            // Emptied levels stay, at size 0.
            EXPECT_EQ(data->getImgPyramid(right).numLevels(), 3);
            EXPECT_EQ(data->getImgPyramid(right).level(1).width(), 0);
        }
    }
}

TEST(ImageData, GetImageGivesLevelZeroOrAnEmptyImage) {
    Frame f;
    TarqImages tarq;
    FullImageData frame(tarq);
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(getImage(f.rig[0].getCamId(), frame).pixels(), nullptr); // no image data yet
    frame.imageData = fresh(f.rig, nccParams(2), f.images);
    const Image8& im = getImage(f.rig[1].getCamId(), frame);
    EXPECT_EQ(im.width(), W);
    EXPECT_EQ(im.pixels()[0], 20);
    // Drops earlier messages, so the text checked next must come from the unknown id.
    log.clear();
    EXPECT_EQ(getImage(CamImageId("other"), frame).width(), 0);
    EXPECT_TRUE(log.contains("iter != mImgPyrVector.end() && *iter"));
    EXPECT_EQ(getImage(CamImageId(), frame).width(), 0);
    EXPECT_TRUE(log.contains("camId.isInit()"));
}

TEST(ImageData, ThirdCameraAndForeignImagesAreReportedAndSkipped) {
    Frame f(2);
    Cameras three{AR::CV::CalibrationInfo()};
    three.setupEmptyCalibrationWithDefaultIds(3);
    Image8 extra(AR::Math::Vec2I(W, H), 30);
    extra.setCamId(three[2].getCamId());
    f.images.addImage(&extra);
    LogCapture log(Logger::ERROR);
    // The rig has three cameras but room is made for two. The third camera is reported once for
    // exceeding the capacity and its image once more for having no pyramid, while the first two
    // are still stored.
    const auto data = fresh(three, nccParams(1), f.images);
    EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
    EXPECT_TRUE(log.contains("iter != mImgPyrVector.end() && *iter"));
    EXPECT_EQ(data->numImgPyramids(), 2u);
    EXPECT_EQ(data->numBytes(), 2u * W * H);
}

TEST(ImageData, PooledObjectsAreReused) {
    Frame f;
    // The temporary shared pointer dies at the end of this statement, which frees the object for
    // the next make. Only the address is kept, for comparison; it must not be dereferenced.
    const ImageData* first = ImageData::make(f.rig, nccParams(1), f.images).get();
    const auto again = ImageData::make(f.rig, nccParams(3), f.images);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->getImgPyramid(f.rig[0].getCamId()).numLevels(), 3);
}

} // namespace
