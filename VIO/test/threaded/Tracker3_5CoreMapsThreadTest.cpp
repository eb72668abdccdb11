// The Tracker 3.5 back-end's anchor listing and point cloud on a remote
// caller's thread while the frame thread publishes mapper data and pose
// validity and the post-track thread refills the unpublished anchor half.
#include "Tracker3_5CoreTestAccess.h"
#include "Tracker3_5FakeMapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using A = Tracker3_5CoreTestAccess;
using State = Tracker3_5Core::Tracker3P5StateType;

// Generation g of the map: g % 7 + 1 anchors, each carrying g as its revision.
std::vector<AnchorPoint> generation(uint32_t g) {
    std::vector<AnchorPoint> anchors(g % 7 + 1);
    for (size_t i = 0; i < anchors.size(); ++i) {
        anchors[i].revision = g;
        anchors[i].pose = SE3Pose(SO3Pose(), V3(float(i), 0.0f, 1.0f));
    }
    return anchors;
}

TEST(Tracker3_5CoreMapsThreaded, ListedAnchorsAreAlwaysOneWholePublication) {
    auto core = std::make_unique<Tracker3_5Core>();
    auto mapper = std::make_shared<FakeMapperInterface>();
    A::mapper(*core) = mapper;
    GravityFilter& gravity = A::gravityFilter(*core);
    gravity.setParameters(&A::parameters(*core));
    gravity.setTargetDirection(V3(0.0f, 0.0f, -1.0f));
    gravity.updateAlignment(V3(0.0f, 0.0f, -9.81f), V3(), V3(), V3());
    A::setState(*core, State::SIX_DoF_MOVING);
    A::setPoseValidity(*core, true);
    A::retrieveMapperData(*core);

    constexpr uint32_t kGenerations = 3000;
    std::atomic<bool> done{false};
    std::thread postTrack([&] {
        for (uint32_t g = 1; g <= kGenerations; ++g) {
            mapper->setMapAnchors(generation(g));
            mapper->prepareAnchors();
        }
    });
    std::thread frames([&] {
        for (uint32_t f = 0; !done.load(); ++f) {
            A::retrieveMapperData(*core);
            A::setPoseValidity(*core, f % 5 != 0);
        }
    });
    std::thread caller([&] {
        std::vector<tracker_6dof_mappoint> room(4);
        while (!done.load()) {
            const std::vector<AnchorPoint> listed = core->getAnchorData();
            if (!listed.empty()) {
                const uint32_t g = listed[0].revision;
                ASSERT_EQ(listed.size(), generation(g).size()) << "generation " << g;
                for (size_t i = 0; i < listed.size(); ++i) {
                    ASSERT_EQ(listed[i].revision, g);
                    ASSERT_EQ(listed[i].pose.translation()(0), float(i));
                }
            }
            PointCloud cloud;
            cloud.points = room.data();
            cloud.maxPoints = uint32_t(room.size());
            core->getPointCloud(cloud);
        }
    });
    postTrack.join();
    done = true;
    frames.join();
    caller.join();
}

} // namespace
} // namespace Testing
} // namespace VIO
