// Synthetic relocalisation scenes for the pose-estimator tests: a distorted
// camera, 3-D points seen from a known pose, query observations with their
// exact projections and descriptors, and maps and keyframes built from them.
#pragma once

#include "NewRelocator/Map.h"
#include "NewRelocator/MapDatabase.h"
#include "NewRelocator/RelativePoseEstimator.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Math/SE3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace NewRelocator {
namespace Testing {

using Vec2 = AR::Math::Vector<float, 2>;
using Vec3 = AR::Math::Vector<float, 3>;
using Pose = AR::Math::SE3<float>;

// 640 x 480, focal 400, radial k1 -0.12, k2 0.03 and, unless plain, tangential p1, p2.
inline Camera makeCamera(bool tangential = true, bool distorted = true, int width = 640, int height = 480) {
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(
        Cam::Vec2(float(width), float(height)), Cam::Vec2(400.0f, 400.0f),
        Cam::Vec2(float(width) / 2.0f - 3.5f, float(height) / 2.0f + 2.25f),
        AR::Math::Vector<float, 6>(distorted ? -0.12f : 0.0f, distorted ? 0.03f : 0.0f, 0, 0, 0, 0),
        Cam::Vec2(tangential ? 0.0012f : 0.0f, tangential ? -0.0008f : 0.0f),
        distorted ? AR::CV::RADIAL_2_PARAMETERS : AR::CV::LINEAR);
    Camera camera{AR::CV::CamImageId("cam0")};
    const ::CaptureDetails capture{{width, height}, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(camera.init(model, Pose(), AR::CV::CamImageId("cam0"), false, 0.0f, capture, 0.0));
    return camera;
}

inline UUID uid(uint64_t a, uint64_t b) { return UUID(std::make_pair(a, b)); }

// A descriptor of its own: 36 bytes drawn from the seed.
inline std::unique_ptr<QSD4Descriptor> descriptor(uint32_t seed) {
    std::mt19937 rng(seed * 2654435761u + 17u);
    auto d = std::make_unique<QSD4Descriptor>();
    for (int i = 0; i < QSD4Descriptor::Size; ++i)
        d->data[i] = static_cast<unsigned char>(rng());
    return d;
}

struct Scene {
    Camera camera = makeCamera();
    Pose truth; // map point to camera point
    std::vector<Vec3> points;  // map frame
    std::vector<Vec2> pixels;  // their projections
    std::vector<ObservationUPtr> observations;

    // n points at depths 2 .. 6 m inside the image, seen from truth.
    static Scene make(size_t n, uint32_t seed = 1) {
        Scene s;
        const AR::Math::Matrix<float, 3, 3> r = AR::Math::SE3<float>::exp(AR::Math::Vector<float, 6>(0, 0, 0, 0.1f, -0.2f, 0.05f))
                                                    .rotation()
                                                    .matrix();
        s.truth = Pose(AR::Math::SO3<float>(r), Vec3(0.3f, -0.1f, 0.5f));
        const Pose toMap = s.truth.inverse();
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), depth(2.0f, 6.0f);
        while (s.points.size() < n) {
            const float z = depth(rng);
            const Vec3 c(u(rng) * 0.6f * z, u(rng) * 0.45f * z, z);
            Vec2 px;
            if (!s.camera.getIntrinsics().tryProjectToPix(c, px) || !(px[0] >= 1 && px[0] < 639 && px[1] >= 1 && px[1] < 479))
                continue;
            s.points.push_back(toMap * c);
            s.pixels.push_back(px);
            auto o = std::make_unique<Observation>(uid(s.points.size(), 1));
            o->setPosPix(px);
            o->setDescriptor(descriptor(uint32_t(s.points.size())));
            s.observations.push_back(std::move(o));
        }
        return s;
    }

    // A point whose projection lies far (over 30 px) from observation i.
    Vec3 wrongPoint(size_t i) const { return points[i] + truth.inverse().rotation() * Vec3(0.6f, 0.4f, 0.0f); }
};

// A map of features: feature i at position(i) with the descriptor of
// observation i, for the observations that include(i) keeps.
template <typename POS, typename KEEP>
MapUPtr featureMap(const Scene& s, uint64_t mapNumber, const POS& position, const KEEP& include) {
    auto map = std::make_unique<Map>(uid(mapNumber, 1000));
    for (size_t i = 0; i < s.points.size(); ++i) {
        if (!include(i))
            continue;
        const FeatureUPtr& f = map->createAddFeature(uid(mapNumber, i + 1));
        f->setPosition(position(i));
        f->setMeanDescriptor(descriptor(uint32_t(i + 1)));
    }
    return map;
}

// Changes into a scratch folder (the estimators write beside the working
// directory) and back.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& dir) {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer))
            mOld = buffer;
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~ScopedWorkingDirectory() {
        if (!mOld.empty() && chdir(mOld.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << mOld;
    }

private:
    std::string mOld;
};

// The largest rotation angle and translation distance between two poses.
inline void poseError(const Pose& a, const Pose& b, float& angle, float& distance) {
    const Pose d = a * b.inverse();
    Vec3 axis;
    AR::Math::matrix2AxisAngle(d.rotation().matrix(), axis, angle);
    distance = AR::Math::length(Vec3(a.translation() - b.translation()));
}

} // namespace Testing
} // namespace NewRelocator
