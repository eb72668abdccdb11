// Ready scenes for the relocaliser's and the loop detector's tests (and
// benchmarks): a relocaliser holding a map of five keyframes, and a feature
// set holding a map of four keyframes that a second map component revisits.
#pragma once

#include "Relocator/ConfigDefault.h"
#include "Relocator/ILoopDetector.h"
#include "Relocator/LoopDetector.h"
#include "Relocator/Relocator.h"

#include "SceneFixture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace RelocatorTesting {

inline Relocator::Config_Vesk defaults() {
    Relocator::Config_Vesk c;
    Relocator::ConfigDefault().set(c);
    return c;
}

// The rotation angle between two poses (radians).
inline float angleBetween(const Pose& a, const Pose& b) {
    const auto r = a.rotation().matrix() * b.rotation().matrix().T();
    const float c = (r(0, 0) + r(1, 1) + r(2, 2) - 1.0f) / 2.0f;
    return std::acos(std::max(-1.0f, std::min(1.0f, c)));
}

// A relocaliser with a map of five keyframes of the scene; with more, the
// further ones step back from the wall, each row of five as the first.
struct SceneRelocator {
    Scene scene{31};
    Relocator::Relocator::Ptr relocator{new Relocator::Relocator()};
    std::vector<SceneKeyframe> keyframes;

    explicit SceneRelocator(const Relocator::Config_Vesk& config = defaults(), int count = 5) {
        EXPECT_TRUE(relocator->init(config));
        relocator->setCamera(scene.camera->toIDL());
        relocator->createMap("map");
        for (int k = 0; k < count; ++k) {
            const int i = k % 5, row = k / 5;
            keyframes.push_back(scene.makeKeyframe(
                uint16_t(k + 1), viewAt(Vec3F(-0.4f + 0.2f * i, 0.02f * float(row % 2), -0.08f * float(row)),
                                        Vec3F(0.0f, 0.05f * (i - 2), 0.0f))));
            relocator->update(scene.package(keyframes.back()));
        }
    }
    Relocator::Target* target() {
        return relocator->getFeatureSet()->getTarget(Relocator::TargetIdentifier::createdByName());
    }
};

// A map of four keyframes (component 0) and the same place seen again by a
// keyframe of component 1, whose frame is T away from the first.
struct LoopScene {
    Scene scene{31};
    Relocator::FeatureSet set{Relocator::Config_Vesk::Config_Relocator()};
    Relocator::Target* target = nullptr;
    const Pose T = viewAt(Vec3F(0.4f, -0.1f, 0.3f), Vec3F(0.0f, 0.17f, 0.02f));

    LoopScene() {
        Relocator::LoopDetector::resetGuidedSampleCount();
        EXPECT_TRUE(set.loadTree());
        target = set.addTarget(Relocator::TargetIdentifier(0, 1), "map");
        set.linkMapIdTotarget(Relocator::TargetIdentifier(0, 1), "map");
        set.activateTarget(Relocator::TargetIdentifier(0, 1));
        for (int i = 0; i < 4; ++i) {
            const SceneKeyframe k = scene.makeKeyframe(uint16_t(i + 1), viewAt(Vec3F(-0.3f + 0.2f * i, 0.0f, 0.0f)));
            fileKeyframe(set, *target, scene, k, Pose(), 0, 1000 + i);
        }
    }

    // A keyframe of component 1 at a physical pose, half of its corners map points.
    SceneKeyframe revisit(uint16_t id, const Pose& physical, Scene* other = nullptr) {
        Scene& s = other ? *other : scene;
        const SceneKeyframe k = s.makeKeyframe(id, physical, T, 2);
        fileKeyframe(set, *target, s, k, T, 1, 5000 + id);
        return k;
    }

    Relocator::ILoopDetector::LoopDetectorTestKeyframeInput input(const SceneKeyframe& k) const {
        Relocator::ILoopDetector::LoopDetectorTestKeyframeInput in;
        in.keyframeIds.push_back(k.id);
        in.primaryKeyframeId = k.id;
        in.cameraToReference[k.id] = Pose();
        in.pose = (T * k.cameraToWorld).inverse(); // map to camera
        return in;
    }
};

} // namespace RelocatorTesting
