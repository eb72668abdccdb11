// Shared data of the relocaliser benchmarks: a feature database of block
// textures (one 640 x 480 image per keyframe, a database feature at each of
// its corners) and query features of the same images seen again with pixel
// noise and a small shift; the exact nearest neighbours by brute force.
#pragma once

#include "Relocator/Config.h"
#include "Relocator/ConfigDefault.h"
#include "Relocator/FeatureSet.h"

#include "../../SLAM/Relocator/test/RelocatorFixtures.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace RelocatorBench {

inline Relocator::Config_Vesk::Config_Relocator config(int maxPoints) {
    Relocator::Config_Vesk c;
    Relocator::ConfigDefault().set(c);
    c.Relocator.KeypointDetector.maxPoints = maxPoints;
    c.Relocator.KeypointDetector.maxPointsPerCell = maxPoints;
    return c.Relocator;
}

// The image of keyframe k seen again: shifted by (dx, dy) pixels, with noise.
inline AR::CV::Image8 revisit(const AR::CV::Image8& image, int dx, int dy, int noise, uint32_t seed) {
    AR::CV::Image8 out(image.size(), static_cast<unsigned char>(128));
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> n(-noise, noise);
    const int w = image.size()[0], h = image.size()[1];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = std::min(w - 1, std::max(0, x - dx)), sy = std::min(h - 1, std::max(0, y - dy));
            const int v = int(image.pixels()[size_t(sy) * size_t(image.stride()) + size_t(sx)]) + n(engine);
            out.pixels()[size_t(y) * size_t(out.stride()) + size_t(x)] =
                static_cast<unsigned char>(std::min(255, std::max(0, v)));
        }
    return out;
}

// 2 - 2 cos: the relocaliser's descriptor distance.
inline float distance(const int8_t* a, float ia, const int8_t* b, float ib) {
    int dot = 0;
    for (int i = 0; i < 36; ++i)
        dot += int(a[i]) * int(b[i]);
    return 2.0f - 2.0f * ia * ib * float(dot);
}

struct Database {
    std::unique_ptr<Relocator::FeatureSet> set;
    Relocator::Target* target = nullptr;
    std::vector<AR::CV::Image8> images;
    // Every database feature in the tree.
    std::vector<const Relocator::FeatureDB*> features;
    // Query features of revisits of the first keyframes, with their true nearest neighbours.
    Relocator::FeatureCamVector queries;
    std::vector<const Relocator::FeatureDB*> nearest;
    std::vector<float> nearestDistance;

    // keyframes images with up to perKeyframe corners each; queries from the
    // first revisits images (up to perQuery features each).
    Database(int keyframes, int perKeyframe, int revisits, int perQuery) {
        set.reset(new Relocator::FeatureSet(config(perKeyframe)));
        if (!set->loadTree())
            std::fprintf(stderr, "the vocabulary did not load\n");
        const Relocator::TargetIdentifier id(0, 1);
        target = set->addTarget(id, "bench");
        set->activateTarget(id);
        uint32_t pointId = 1;
        for (int k = 0; k < keyframes; ++k) {
            images.push_back(RelocatorTesting::blocks(640, 480, uint32_t(1000 + k)));
            AR::CV::Image8 copy = images.back();
            auto stack = AR::CV::ImageStackT::createWithOwnership(copy, 3);
            const uint16_t kf = uint16_t(k + 1);
            target->addKeyframe(kf, Relocator::Pose(), Relocator::CameraPtr(), stack, Relocator::CameraVelocityF{}, 0,
                                0);
            Relocator::FeatureCamVector corners;
            set->getFeaturesCam(RelocatorTesting::pyramidOf(images.back(), 3), nullptr, false, corners);
            AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> observations;
            for (const Relocator::FeatureCam& c : corners) {
                if (c.level != 0)
                    continue;
                Relocator::IFeatureDatabase::MsgObsNew m;
                m.pointId = pointId++;
                m.keyframeId = kf;
                m.inlier = 1;
                m.x = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(c.x);
                m.y = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(c.y);
                observations.push_back(m);
            }
            set->addToKeyframe(target, kf,
                               Relocator::IFeatureDatabase::MsgObsNewArrayView(observations.data(), observations.size()),
                               false);
        }
        for (const auto& entry : target->getKeyframes())
            for (const Relocator::FeatureDB& f : entry.second->features)
                if (f.valid) {
                    rows[&f] = int(features.size());
                    features.push_back(&f);
                }
        Relocator::FeatureSet extractor(config(perQuery));
        for (int q = 0; q < revisits && q < keyframes; ++q) {
            const AR::CV::Image8 seen = revisit(images[size_t(q)], 1 + q % 3, 2 - q % 2, 4, uint32_t(q));
            Relocator::FeatureCamVector f;
            extractor.getFeaturesCam(RelocatorTesting::pyramidOf(seen, 3), nullptr, false, f);
            for (const Relocator::FeatureCam& c : f)
                if (c.level == 0)
                    queries.push_back(c);
        }
        for (const Relocator::FeatureCam& q : queries) {
            const Relocator::FeatureDB* best = nullptr;
            float bestD = 1e9f;
            for (const Relocator::FeatureDB* f : features) {
                const float d = distance(q.descriptor, q.invNorm, f->descriptor, f->invNorm);
                if (d < bestD) {
                    bestD = d;
                    best = f;
                }
            }
            nearest.push_back(best);
            nearestDistance.push_back(bestD);
        }
    }

    // Unit-length float copies, one row per feature.
    template <class F>
    static std::vector<float> normalised(const std::vector<F>& items) {
        std::vector<float> out;
        out.reserve(items.size() * 36);
        for (const auto* f : items)
            for (int i = 0; i < 36; ++i)
                out.push_back(float(f->descriptor[i]) * f->invNorm);
        return out;
    }
    std::vector<float> databaseRows() const { return normalised(features); }
    std::vector<float> queryRows() const {
        std::vector<const Relocator::FeatureCam*> q;
        for (const Relocator::FeatureCam& c : queries)
            q.push_back(&c);
        return normalised(q);
    }
    // The row of a database feature.
    int rowOf(const Relocator::FeatureDB* f) const {
        const auto it = rows.find(f);
        return it == rows.end() ? -1 : it->second;
    }
    std::unordered_map<const Relocator::FeatureDB*, int> rows;
};

} // namespace RelocatorBench
