// The master keyframe of a copier's last slice is read from other threads
// while the copier fills copies on the mapper's thread.
#include "SLAM/MapCopier.h"

#include "../SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace SLAM::Testing;

// Reads a copier's master keyframe id from a second thread while the main thread makes 300 copies
// around changing masters. The reader counts each id that no copy could have set, and the count
// must stay 0.
TEST(MapCopierThreads, MasterIsReadWhileCopiesAreMade) {
    MapPtr map = newMap();
    SLAM::SourceKeyframe::Ptr keyframes[3];
    for (unsigned short i = 0; i < 3; ++i) {
        KeyframeRecipe recipe;
        recipe.uid = static_cast<unsigned short>(10 + i);
        keyframes[i] = addKeyframe(*map, recipe);
    }
    for (int i = 0; i < 20; ++i) {
        SLAM::SourceMapPoint::Ptr p = addPoint(*map, AR::Math::Vec3F(0.1f, 0.f, 3.f + 0.01f * float(i)));
        for (auto& k : keyframes)
            observe(*k, *p);
    }
    SLAM::MapCopier copier(testConfig(), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!done.load()) {
            const unsigned short master = copier.getMasterKeyframe().get();
            // 65535 is accepted because the reader may run before the first copy has set a master;
            // after that only the uids 10, 11 and 12 are possible.
            if (master != 65535 && (master < 10 || master > 12))
                strange.fetch_add(1);
        }
    });
    SLAM::Map copy;
    // Cycling through the three keyframes changes the master on every pass, so the reader meets
    // real writes.
    for (int i = 0; i < 300; ++i)
        copier.copyAroundMaster(*map, keyframes[i % 3]->getId(), copy, "threads");
    done = true;
    reader.join();
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(copy.keyframes.size(), 3u);
}

} // namespace
