#include "AR/SceneGen/Scene.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace SceneGen {

namespace {

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

} // namespace

bool Scene::addRect(const TexturedRect& r) {
    const double lu = Math::length(r.axisU), lv = Math::length(r.axisV);
    if (std::fabs(lu - 1.0) > 1e-9 || std::fabs(lv - 1.0) > 1e-9 || std::fabs(Math::dot(r.axisU, r.axisV)) > 1e-9 ||
        !(r.sizeU > 0.0) || !(r.sizeV > 0.0) || !(r.cellSize > 0.0)) {
        AR_LOG_ERROR("Scene rectangle refused: axes not orthonormal or a size not positive");
        return false;
    }
    mRects.push_back(r);
    mNormals.push_back(Math::cross(r.axisU, r.axisV));
    return true;
}

bool Scene::addBox(const Vec3& c, const Vec3& h, uint32_t texture, double cellSize) {
    const Vec3 e[3] = {Vec3(1.0, 0.0, 0.0), Vec3(0.0, 1.0, 0.0), Vec3(0.0, 0.0, 1.0)};
    bool ok = true;
    for (int axis = 0; axis < 3; ++axis) {
        const int a = (axis + 1) % 3, b = (axis + 2) % 3;
        for (int side = -1; side <= 1; side += 2) {
            TexturedRect r;
            r.origin = c + e[axis] * (side * h[axis]) - e[a] * h[a] - e[b] * h[b];
            r.axisU = e[a];
            r.axisV = e[b];
            r.sizeU = 2.0 * h[a];
            r.sizeV = 2.0 * h[b];
            r.texture = texture * 8u + uint32_t(axis * 2 + (side > 0 ? 1 : 0));
            r.cellSize = cellSize;
            ok = addRect(r) && ok;
        }
    }
    return ok;
}

bool Scene::addRoom(const Vec3& lo, const Vec3& hi, uint32_t texture, double cellSize) {
    // Both-sided faces: a room is a box seen from inside.
    return addBox((lo + hi) * 0.5, (hi - lo) * 0.5, texture, cellSize);
}

bool Scene::intersect(const Vec3& o, const Vec3& d, RayHit& hit) const {
    bool found = false;
    for (size_t i = 0; i < mRects.size(); ++i) {
        const TexturedRect& r = mRects[i];
        const double den = Math::dot(mNormals[i], d);
        if (den == 0.0) continue;
        const double s = Math::dot(mNormals[i], r.origin - o) / den;
        if (!(s > 1e-9) || (found && s >= hit.distance)) continue;
        const Vec3 q = o + d * s - r.origin;
        const double u = Math::dot(q, r.axisU), v = Math::dot(q, r.axisV);
        if (u < 0.0 || u > r.sizeU || v < 0.0 || v > r.sizeV) continue;
        hit.distance = s;
        hit.rect = int(i);
        hit.u = u;
        hit.v = v;
        found = true;
    }
    return found;
}

uint8_t Scene::shade(const RayHit& hit) const {
    const TexturedRect& r = mRects[size_t(hit.rect)];
    const int64_t i = int64_t(std::floor(hit.u / r.cellSize));
    const int64_t j = int64_t(std::floor(hit.v / r.cellSize));
    const uint32_t h = mix(mix(mix(r.texture * 0x9e3779b9u) ^ uint32_t(i)) ^ uint32_t(j));
    // Dark cells 30..100, bright 155..225, in a checker pattern.
    const uint32_t level = h % 71u;
    return uint8_t(((i + j) & 1) != 0 ? 155u + level : 30u + level);
}

Scene defaultScene(double cellSize) {
    Scene s;
    s.addRoom(Vec3(-3.0, -3.0, 0.0), Vec3(3.0, 3.0, 3.0), 1u, 1.5 * cellSize);
    s.addBox(Vec3(1.6, 0.5, 1.2), Vec3(0.25, 0.25, 0.25), 2u, cellSize);
    s.addBox(Vec3(2.2, -0.7, 1.8), Vec3(0.3, 0.2, 0.35), 3u, cellSize);
    TexturedRect panel;
    panel.origin = Vec3(2.4, 0.3, 0.6);
    const double c = std::sqrt(0.5);
    panel.axisU = Vec3(c, c, 0.0);
    panel.axisV = Vec3(0.0, 0.0, 1.0);
    panel.sizeU = 0.6;
    panel.sizeV = 0.5;
    panel.texture = 40u;
    panel.cellSize = cellSize;
    s.addRect(panel);
    return s;
}

} // namespace SceneGen
} // namespace AR
