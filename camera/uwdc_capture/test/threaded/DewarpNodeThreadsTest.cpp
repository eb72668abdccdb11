// dewarpnode driven from several of the stack's threads at once: requests on their own
// nodes while other nodes are created and destroyed.
#include "android_test.h"
#include "camera_node_test.h"
#include "fake_node_host.h"
#include "qyx_pdc_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using camera_node_test::FakeNodeHost;
using camera_node_test::HostFrame;

TEST(DewarpNodeThreads, RequestsRunWhileOtherNodesComeAndGo) {
    qyx_pdc_test::reset();
    camera_node_test::reset();
    android_test::clearProperties();
    android_test::setProperty("persist.vendor.camera.pellix.uwdcc.log", "4");
    FakeNodeHost host;
    std::string error;
    ASSERT_TRUE(host.load(DEWARPNODE_PATH, &error)) << error;
    host.enter();
    ASSERT_TRUE(host.filled());
    ASSERT_EQ(host.setInterface(), 0);

    // Each request thread owns a node (one request at a time per node, as the stack does).
    constexpr int kRequestThreads = 2, kFrames = 6;
    std::vector<VYXHANDLE> busy;
    for (int i = 0; i < kRequestThreads; ++i) {
        busy.push_back(host.create(1, 0, "zeb_ov16a10", 0, 1));
        ASSERT_NE(busy.back(), nullptr);
        host.pipelineCreated(busy.back());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequestThreads; ++i)
        threads.emplace_back([&, i] {
            for (int f = 0; f < kFrames; ++f) {
                HostFrame in(VYX_FORMAT_NV12, 32, 24, 32, 24), out(VYX_FORMAT_NV12, 32, 24, 32, 24);
                in.fillPattern(uint8_t(i * 40 + f));
                out.fill(0);
                if (host.process(busy[size_t(i)], uint64_t(f), {&in}, {&out}) != 0 || out.at(0, 0, 12, 16) == 0)
                    ++wrong;
            }
        });
    // Meanwhile nodes are created (each reading the log level) and destroyed.
    threads.emplace_back([&] {
        for (int k = 0; k < kFrames; ++k) {
            VYXHANDLE n = host.create(1, 0, "zeb_s5k4h7_front", 1, 2);
            if (!n) {
                ++wrong;
                continue;
            }
            host.pipelineCreated(n);
            if (host.destroy(n) != 0)
                ++wrong;
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(qyx_pdc_test::processCalls().size(), size_t(kRequestThreads * kFrames));
    for (VYXHANDLE n : busy)
        EXPECT_EQ(host.destroy(n), 0);
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 0);
    qyx_pdc_test::reset();
    camera_node_test::reset();
    android_test::clearProperties();
}

} // namespace
