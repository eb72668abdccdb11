/*
 * Builds a scene of flat textured rectangles and casts rays against it, turning a hit into a
 * repeatable grey value. addRect checks a rectangle and appends it to two parallel lists, mRects
 * with the full description and mFlat with plain numbers for the ray loop. The index shared by
 * both lists travels in RayHit::rect from the ray test to cellOf and shade. A Caster works out
 * once, for one ray origin, all that does not depend on the direction. Its table is sized when it
 * is built, so rectangles have to be added before that.
 */
#include "AR/SceneGen/Scene.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace SceneGen {

namespace {

// Each step can be undone (an xor with its own right shift, a product with an odd number), so two
// different inputs never give the same output. Zero stays zero.
uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

} // namespace

// Compares with textureName so that each spelling is kept in one place. An unknown name leaves
// texture as it was.
bool textureFromName(const std::string& name, Texture& texture) {
    for (Texture t : {Texture::Checker, Texture::Random, Texture::Tiled})
        if (name == textureName(t)) {
            texture = t;
            return true;
        }
    return false;
}

const char* textureName(Texture texture) {
    switch (texture) {
    case Texture::Random: return "random";
    case Texture::Tiled: return "tiled";
    default: return "checker";
    }
}

// A refused rectangle changes neither list, so their indices stay in step. The sizes are tested as
// !(x > 0.0), which also refuses NaN.
bool Scene::addRect(const TexturedRect& r) {
    const double lu = Math::length(r.axisU), lv = Math::length(r.axisV);
    if (std::fabs(lu - 1.0) > 1e-9 || std::fabs(lv - 1.0) > 1e-9 || std::fabs(Math::dot(r.axisU, r.axisV)) > 1e-9 ||
        !(r.sizeU > 0.0) || !(r.sizeV > 0.0) || !(r.cellSize > 0.0)) {
        AR_LOG_ERROR("Scene rectangle refused: axes not orthonormal or a size not positive");
        return false;
    }
    mRects.push_back(r);
    // The axes are orthonormal by now, so their cross product is a unit normal without dividing by
    // its length.
    const Vec3 n = Math::cross(r.axisU, r.axisV);
    Flat f;
    for (int k = 0; k < 3; ++k) {
        f.n[k] = n[k];
        f.o[k] = r.origin[k];
        f.u[k] = r.axisU[k];
        f.v[k] = r.axisV[k];
    }
    f.nd = Math::dot(n, r.origin);
    f.su = r.sizeU;
    f.sv = r.sizeV;
    mFlat.push_back(f);
    return true;
}

// Adds two faces per axis, each spanned by the other two axes. For axis 0 the faces lie at c[0] -
// h[0] and c[0] + h[0], with their corner at the low end of axes 1 and 2. A refused face makes the
// result false, but the remaining faces are still tried.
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
            // Gives each face its own pattern: box texture 2 uses ids 16 to 21, box texture 3 uses
            // 24 to 29.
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

bool Scene::intersect(const Vec3& origin, const Vec3& direction, RayHit& hit) const {
    return Caster(*this, origin).intersect(direction, hit);
}

Scene::Caster::Caster(const Scene& scene, const Vec3& o) : mScene(scene), mPer(scene.mFlat.size()) {
    for (size_t i = 0; i < mPer.size(); ++i) {
        const Flat& f = scene.mFlat[i];
        const double q0 = o[0] - f.o[0], q1 = o[1] - f.o[1], q2 = o[2] - f.o[2];
        // num is the distance from the ray origin to the plane along the normal; ou and ov are the
        // origin's own coordinates on the rectangle's axes. For wallScene(2.0) seen from (0, 0,
        // 0), num is 2, ou is 3 and ov is 2.
        mPer[i].num = -(f.n[0] * q0 + f.n[1] * q1 + f.n[2] * q2);
        mPer[i].ou = q0 * f.u[0] + q1 * f.u[1] + q2 * f.u[2];
        mPer[i].ov = q0 * f.v[0] + q1 * f.v[1] + q2 * f.v[2];
    }
}

bool Scene::Caster::intersect(const Vec3& direction, RayHit& hit) const {
    // Scalar code, and a division only for a plane nearer than the best so
    // far: this loop is nearly all of the rendering time.
    const double d0 = direction[0], d1 = direction[1], d2 = direction[2];
    bool found = false;
    double best = 0.0;
    const std::vector<Flat>& flat = mScene.mFlat;
    for (size_t i = 0; i < flat.size(); ++i) {
        const Flat& f = flat[i];
        const PerRect& p = mPer[i];
        double den = f.n[0] * d0 + f.n[1] * d1 + f.n[2] * d2;
        double num = p.num;
        // Flipping both signs keeps the quotient, lets a face be hit from either side, and makes
        // den positive so that the comparison below may multiply by it instead of dividing.
        if (den < 0.0) {
            den = -den;
            num = -num;
        }
        // s = num / den with den > 0: in front, and nearer than the best.
        if (!(num > 1e-9 * den) || (found && num >= best * den)) continue;
        const double s = num / den;
        const double u = p.ou + s * (d0 * f.u[0] + d1 * f.u[1] + d2 * f.u[2]);
        const double v = p.ov + s * (d0 * f.v[0] + d1 * f.v[1] + d2 * f.v[2]);
        // The edges belong to the rectangle. hit is written only past this test, so a ray that
        // meets nothing leaves it unchanged, and of two surfaces at equal distance the one added
        // first wins.
        if (u < 0.0 || u > f.su || v < 0.0 || v > f.sv) continue;
        best = s;
        hit.distance = s;
        hit.rect = int(i);
        hit.u = u;
        hit.v = v;
        found = true;
    }
    return found;
}

void Scene::cellOf(const RayHit& hit, int64_t& i, int64_t& j) const {
    const TexturedRect& r = mRects[size_t(hit.rect)];
    i = int64_t(std::floor(hit.u / r.cellSize));
    j = int64_t(std::floor(hit.v / r.cellSize));
}

// An empty scene gives HUGE_VAL.
double Scene::distanceToSurface(const Vec3& p) const {
    double best = HUGE_VAL;
    for (const TexturedRect& r : mRects) {
        // The nearest point of the rectangle: the projection onto its plane, clamped to its sides.
        const Vec3 d = p - r.origin;
        // On a side of length 6, a projection of 7.5 becomes 6 and one of -1 becomes 0.
        const double a = std::min(std::max(Math::dot(d, r.axisU), 0.0), r.sizeU);
        const double b = std::min(std::max(Math::dot(d, r.axisV), 0.0), r.sizeV);
        best = std::min(best, Math::length(d - r.axisU * a - r.axisV * b));
    }
    return best;
}

uint8_t Scene::shade(const RayHit& hit) const {
    const TexturedRect& r = mRects[size_t(hit.rect)];
    int64_t i, j;
    cellOf(hit, i, j);
    if (mTexture == Texture::Tiled) {
        // The second remainder keeps the index within 0 to kTileCells - 1 even for a negative
        // cell: -1 becomes kTileCells - 1.
        i = (i % kTileCells + kTileCells) % kTileCells;
        j = (j % kTileCells + kTileCells) % kTileCells;
    }
    // The value depends on the texture id and the cell alone, so a cell looks the same from each
    // viewpoint. The nested calls make cells (i, j) and (j, i) hash differently.
    const uint32_t h = mix(mix(mix(r.texture * 0x9e3779b9u) ^ uint32_t(i)) ^ uint32_t(j));
    if (mTexture != Texture::Checker) return uint8_t(30u + h % 196u);
    // Dark cells 30..100, bright 155..225, in a checker pattern.
    const uint32_t level = h % 71u;
    return uint8_t(((i + j) & 1) != 0 ? 155u + level : 30u + level);
}

Scene wallScene(double distance, uint32_t texture) {
    Scene scene;
    TexturedRect wall;
    wall.origin = Vec3(-3.0, -2.0, distance);
    wall.axisU = Vec3(1, 0, 0);
    wall.axisV = Vec3(0, 1, 0);
    wall.sizeU = 6.0;
    wall.sizeV = 4.0;
    wall.texture = texture;
    wall.cellSize = 0.1;
    scene.addRect(wall);
    return scene;
}

// cellSize has to be positive: addRect would refuse each face otherwise, and the results are not
// looked at here.
Scene defaultScene(double cellSize, Texture texture) {
    Scene s;
    s.setTexture(texture);
    s.addRoom(Vec3(-3.0, -3.0, 0.0), Vec3(3.0, 3.0, 3.0), 1u, 1.5 * cellSize);
    s.addBox(Vec3(1.6, 0.5, 1.2), Vec3(0.25, 0.25, 0.25), 2u, cellSize);
    s.addBox(Vec3(2.2, -0.7, 1.8), Vec3(0.3, 0.2, 0.35), 3u, cellSize);
    TexturedRect panel;
    panel.origin = Vec3(2.4, 0.3, 0.6);
    // With c * c + c * c = 1 the panel's axis has unit length, as addRect demands, and stands at
    // 45 degrees to the walls.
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
