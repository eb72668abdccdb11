/*
 * Tests the two containers that gather the images of one moment: CamImageMap, keyed by camera id,
 * and ImgPtrVector, whose slots follow a given list of ids. Both hand back the very pointers put
 * in, while the images belong to the unique_ptrs of the test and must outlive the containers. Bad
 * input is mostly checked through LogCapture: a failed check is logged with its expression and
 * execution goes on, so the tests can also examine the state left behind.
 */
#include "Common/VIO/ImgPyramids.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using AR::CV::CamImageId;
using AR::CV::Image8;
using AR::Common::Testing::LogCapture;

// The defaults give a small valid image. A timestamp of -1 stands for an unstamped image, and a
// size of 0 x 0 makes an empty one.
std::unique_ptr<Image8> makeImage(const char* cam, int64_t t, int w = 8, int h = 6) {
    auto im = std::make_unique<Image8>(AR::Math::Vec2I(w, h), static_cast<unsigned char>(7));
    im->setCamId(CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

TEST(CamImageMap, KeysImagesByCamera) {
    auto left = makeImage("left", 100), right = makeImage("right", 100);
    VIO::CamImageMap map;
    map.addImage(left.get());
    map.addImage(right.get());
    ASSERT_EQ(map.mImageMap.size(), 2u);
    EXPECT_EQ(map.mImageMap.at(CamImageId("left")), left.get());
    EXPECT_EQ(map.mImageMap.at(CamImageId("right")), right.get());
    EXPECT_EQ(map.getDataTimestamp(), 100);
}

TEST(CamImageMap, RefusesNullEmptyAndDuplicates) {
    // The two left images differ in address and timestamp, so the test can tell which one the map
    // kept.
    auto first = makeImage("left", 5), second = makeImage("left", 6), empty = makeImage("right", 5, 0, 0);
    VIO::CamImageMap map;
    LogCapture log;
    map.addImage(nullptr);
    map.addImage(empty.get());
    EXPECT_TRUE(map.mImageMap.empty());
    map.addImage(first.get());
    // The second image of a camera is refused and the first stays. ImgPtrVector::addImage does the
    // opposite and replaces, see AddImageChecks.
    map.addImage(second.get());
    EXPECT_TRUE(log.contains("mImageMap.count(im->getCamId()) == 0"));
    ASSERT_EQ(map.mImageMap.size(), 1u);
    EXPECT_EQ(map.mImageMap.at(CamImageId("left")), first.get());
}

TEST(CamImageMap, UnstampedImageIsReportedAndKept) {
    auto im = makeImage("left", -1);
    VIO::CamImageMap map;
    LogCapture log;
    map.addImage(im.get());
    // The timestamp check reports the image but does not reject it, unlike the checks for null,
    // empty and duplicate images.
    EXPECT_TRUE(log.contains("im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP"));
    EXPECT_EQ(map.mImageMap.size(), 1u);
}

TEST(CamImageMap, EmptyMapHasNoTimestamp) {
    VIO::CamImageMap map;
    LogCapture log;
    // With no image to ask, the result is -1, the same value the tests use for an unstamped image,
    // and the call is logged.
    EXPECT_EQ(map.getDataTimestamp(), -1);
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
}

TEST(ImgPtrVector, OrdersImagesByCameraList) {
    auto left = makeImage("left", 9), right = makeImage("right", 9);
    VIO::CamImageMap map;
    map.addImage(left.get());
    map.addImage(right.get());

    // Two images but one id: the vector still has two slots, and the right image, which no id
    // names, leaves the second one null. numImages counts slots, numImagesInit the filled ones.
    const CamImageId onlyLeft[] = {CamImageId("left")};
    VIO::ImgPtrVector v(map, AR::Common::ArrayView<const CamImageId>(onlyLeft, 1u));
    ASSERT_EQ(v.numImages(), 2u);
    EXPECT_EQ(v.mImages[0], left.get());
    EXPECT_EQ(v.mImages[1], nullptr);
    EXPECT_EQ(v.numImagesInit(), 1u);
    EXPECT_EQ(v.getDataTimestamp(), 9);

    // The slots follow the order of this list, not the order of the map or of insertion.
    const CamImageId swapped[] = {CamImageId("right"), CamImageId("left")};
    VIO::ImgPtrVector w(map, AR::Common::ArrayView<const CamImageId>(swapped, 2u));
    EXPECT_EQ(w.mImages[0], right.get());
    EXPECT_EQ(w.mImages[1], left.get());
}

TEST(ImgPtrVector, MissingCameraStaysNull) {
    auto left = makeImage("left", 9), right = makeImage("right", 9);
    VIO::CamImageMap map;
    map.addImage(left.get());
    map.addImage(right.get());
    // Two ids for two images, so the size check passes and the failed lookup of "middle" is what
    // gets reported.
    const CamImageId ids[] = {CamImageId("left"), CamImageId("middle")};
    LogCapture log;
    VIO::ImgPtrVector v(map, AR::Common::ArrayView<const CamImageId>(ids, 2u));
    EXPECT_TRUE(log.contains("img != nullptr"));
    EXPECT_EQ(v.mImages[0], left.get());
    EXPECT_EQ(v.mImages[1], nullptr);
}

TEST(ImgPtrVector, MoreIdsThanImages) {
    auto left = makeImage("left", 9);
    VIO::CamImageMap map;
    map.addImage(left.get());
    // Here the size check does report, but the vector is still sized by the ids, so the right
    // camera has an empty slot.
    const CamImageId ids[] = {CamImageId("left"), CamImageId("right")};
    LogCapture log;
    VIO::ImgPtrVector v(map, AR::Common::ArrayView<const CamImageId>(ids, 2u));
    EXPECT_TRUE(log.contains("imgMap.size() >= camIds.size()"));
    ASSERT_EQ(v.numImages(), 2u);
    EXPECT_EQ(v.mImages[0], left.get());
    EXPECT_EQ(v.mImages[1], nullptr);
}

// Without the left image the right one keeps its slot (it used to be dropped as "unused").
TEST(ImgPtrVector, MissingLeftKeepsTheRightInItsSlot) {
    auto right = makeImage("right", 9);
    VIO::CamImageMap map;
    map.addImage(right.get());
    const CamImageId ids[] = {CamImageId("left"), CamImageId("right")};
    LogCapture log;
    VIO::ImgPtrVector v(map, AR::Common::ArrayView<const CamImageId>(ids, 2u));
    ASSERT_EQ(v.numImages(), 2u);
    EXPECT_EQ(v.mImages[0], nullptr);
    EXPECT_EQ(v.mImages[1], right.get());
    EXPECT_EQ(v.numImagesInit(), 1u);
}

TEST(ImgPtrVector, MoreThanEightImagesAreCapped) {
    std::vector<std::unique_ptr<Image8>> images;
    VIO::CamImageMap map;
    // Nine images exceed the capacity by one. The empty id list names no camera, so the eight
    // slots that remain are all null.
    for (int i = 0; i < 9; ++i) {
        images.push_back(makeImage(("cam" + std::to_string(i)).c_str(), 3));
        map.addImage(images.back().get());
    }
    // Opened after the map is filled, so it holds just the messages of the ImgPtrVector
    // constructor.
    LogCapture log;
    VIO::ImgPtrVector v(map, AR::Common::ArrayView<const CamImageId>());
    EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
    EXPECT_EQ(v.numImages(), 8u);
    EXPECT_EQ(v.numImagesInit(), 0u);
}

TEST(ImgPtrVector, AddImageChecks) {
    auto a = makeImage("left", 4), b = makeImage("left", 4), unstamped = makeImage("right", -1);
    VIO::ImgPtrVector v;
    v.mImages.resize(2);
    // addImage examines a slot before writing to it, so the slots need a defined null first.
    v.mImages[0] = v.mImages[1] = nullptr;
    {
        LogCapture log;
        v.addImage(0, a.get());
        v.addImage(0, b.get());  // already set: reported, then replaced
        EXPECT_TRUE(log.contains("!mImages[cameraIdx]"));
        EXPECT_EQ(v.mImages[0], b.get());
        v.addImage(1, unstamped.get());
        EXPECT_TRUE(log.contains("im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP"));
        EXPECT_EQ(v.mImages[1], unstamped.get());
    }
    // Past the end: dropped, warned once per process even when the first
    // occurrence was below the log level.
    {
        // The first drop happens while warnings are filtered out, which uses up the single report.
        // The next capture admits warnings and must stay empty too.
        LogCapture quiet(AR::Common::Logger::ERROR);
        v.addImage(2, a.get());
        EXPECT_FALSE(quiet.contains("is available but unused"));
    }
    LogCapture log;
    // Index 5 is well past the two slots; the vector must not grow to fit it.
    v.addImage(5, a.get());
    EXPECT_FALSE(log.contains("is available but unused"));
    EXPECT_EQ(v.numImages(), 2u);
}

TEST(ImgPtrVector, NoImageNoTimestamp) {
    VIO::ImgPtrVector v;
    LogCapture log;
    EXPECT_EQ(v.getDataTimestamp(), -1);
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
}

} // namespace
