/*
 * Exercises an image cache that insertImage fills and getKeyframeImage empties: a lookup by UUID
 * or by time stamp takes the found image out. A time-stamp hit also drops the older entries, whose
 * image objects go to a free list that later insertions draw from. The last test runs insertions
 * and lookups on two threads and checks that the numbers still add up.
 */
#include "Relocator/KeyframeImageManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::KeyframeImageManager;

AR::CV::Image8 imageAt(int64_t timeStamp, unsigned char value) {
    AR::CV::Image8 im(AR::Math::Vec2I(8, 6), value);
    im.setDataTimestamp(timeStamp);
    return im;
}

AR::Common::UUID uuid(uint8_t n) {
    AR::Common::UUID u;
    u.bytes[15] = n;
    // An 8-bit n shifted right by 8 is 0, so byte 0 is 1 for any n and byte 15 alone tells two ids
    // apart.
    u.bytes[0] = uint8_t(n >> 8 | 1);
    return u;
}

TEST(KeyframeImageManager, TheFourHundredAndFirstDropsTheOldest) {
    KeyframeImageManager cache;
    LogCapture log(AR::Common::Logger::INFO);
    for (int i = 0; i < 401; ++i) {
        cache.insertImage(imageAt(i, uint8_t(i)), AR::Common::UUID(std::make_pair(uint64_t(i), uint64_t(0))));
    }
    EXPECT_EQ(cache.size(), 400u);
    EXPECT_EQ(log.count("Reached max number (400) of cached images.  Delete the oldest cached image."), 1u);
    const AR::Common::UUID first, last(std::make_pair(uint64_t(400), uint64_t(0)));
    EXPECT_FALSE(cache.getKeyframeImage(first)) << "the oldest is gone";
    auto newest = cache.getKeyframeImage(last);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->getDataTimestamp(), 400);
    // The fill value wraps at 256, so image 400 holds 144.
    EXPECT_EQ(newest->pixels()[0], uint8_t(400));
}

TEST(KeyframeImageManager, LookupsByUuidAndByTimeStamp) {
    KeyframeImageManager cache;
    for (int i = 0; i < 5; ++i)
        cache.insertImage(imageAt(100 + 10 * i, uint8_t(i)), uuid(uint8_t(i)));
    cache.insertImage(imageAt(200, 9), uuid(2)); // the same UUID again
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(cache.getKeyframeImage(int64_t(125))) << "between two stamps";
    EXPECT_TRUE(log.contains("No inserted image found (image timestamp: 125)"));
    EXPECT_EQ(cache.size(), 6u);
    auto third = cache.getKeyframeImage(int64_t(120));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->pixels()[0], 2);
    EXPECT_EQ(cache.size(), 3u) << "the third and the two before it leave";
    // Three entries left the cache but only two objects are free, because the caller still holds
    // the third.
    EXPECT_EQ(cache.getNumFreeImages(), 2u);
    // The older of two entries of one UUID comes first; the reused objects serve new images.
    auto again = cache.getKeyframeImage(uuid(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getDataTimestamp(), 200);
    cache.insertImage(imageAt(300, 7), uuid(7));
    // The UUID lookup took out its own entry only, not 130 and 140 before it, so the two free
    // objects less the one reused for 300 leave 1.
    EXPECT_EQ(cache.getNumFreeImages(), 1u);
    EXPECT_FALSE(cache.getKeyframeImage(uuid(2)));
    EXPECT_TRUE(log.contains("No inserted image found (image UUID: "));
    KeyframeImageManager empty;
    EXPECT_FALSE(empty.getKeyframeImage(uuid(1)));
}

TEST(KeyframeImageManager, InsertionsAndLookupsOnTwoThreads) {
    KeyframeImageManager cache;
    std::atomic<int> found{0};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            cache.insertImage(imageAt(i, uint8_t(i)), uuid(uint8_t(i % 200)));
    });
    std::thread reader([&] {
        LogCapture quiet(AR::Common::Logger::OFF);
        for (int i = 0; i < 300; ++i)
            if (cache.getKeyframeImage(uuid(uint8_t(i % 200))))
                ++found;
    });
    writer.join();
    reader.join();
    // 300 insertions stay below the limit of 400, so nothing is evicted, and a UUID hit removes
    // one entry; an image that was not found must still be cached.
    EXPECT_EQ(int(cache.size()) + found.load(), 300);
}

} // namespace
