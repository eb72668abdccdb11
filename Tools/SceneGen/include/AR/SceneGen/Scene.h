// A room of textured rectangles (walls, box faces, free panels) for ray
// casting. The texture is a grid of cells of one grey each: by default
// alternating dark and bright with a random level inside each class, so every
// cell junction is a corner and no two regions look alike; or any grey per
// cell, so that the corners also differ from each other in their pattern of
// darker and brighter cells (what a descriptor matcher needs).
#pragma once

#include "AR/SceneGen/Trajectory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AR {
namespace SceneGen {

// Checker: dark 30..100 and bright 155..225 alternating. Random: 30..225 per
// cell, no alternation. Both from the same hash of texture seed and cell.
// Tiled: the random greys of a tile of kTileCells x kTileCells cells, one
// tile per rectangle, repeated over it: every corner has identical twins a
// tile apart (a tiled floor, a brick wall), and a descriptor matcher pairs it
// with any of them.
enum class Texture { Checker, Random, Tiled };
constexpr int kTileCells = 5;

// Text names "checker", "random", "tiled"; false for another name.
bool textureFromName(const std::string& name, Texture& texture);
const char* textureName(Texture texture);

// Points origin + a * axisU + b * axisV with a in [0, sizeU], b in [0, sizeV].
// The axes must be unit length and orthogonal.
struct TexturedRect {
    Vec3 origin;
    Vec3 axisU;
    Vec3 axisV;
    double sizeU = 0.0;
    double sizeV = 0.0;
    uint32_t texture = 0; // seeds the cell greys
    double cellSize = 0.1; // m
};

struct RayHit {
    double distance = 0.0; // along the (unit or not) direction, in its units
    int rect = -1;
    double u = 0.0, v = 0.0; // position on the rectangle, m
};

class Scene {
public:
    // False (ERROR line) for non-unit or non-orthogonal axes, non-positive
    // sizes or cell size.
    bool addRect(const TexturedRect& rect);
    // Axis-aligned box: its six outer faces.
    bool addBox(const Vec3& center, const Vec3& halfSize, uint32_t texture, double cellSize);
    // The inside of an axis-aligned box (a room).
    bool addRoom(const Vec3& minCorner, const Vec3& maxCorner, uint32_t texture, double cellSize);

    // The nearest hit with distance > 0 of origin + s * direction.
    bool intersect(const Vec3& origin, const Vec3& direction, RayHit& hit) const;

    // Rays from one origin (a camera centre): what depends only on the origin
    // is worked out once. The scene must outlive it and stay unchanged.
    class Caster {
    public:
        Caster(const Scene& scene, const Vec3& origin);
        bool intersect(const Vec3& direction, RayHit& hit) const;

    private:
        struct PerRect {
            double num, ou, ov; // n . (origin_rect - o), (o - origin_rect) . axes
        };
        const Scene& mScene;
        std::vector<PerRect> mPer;
    };
    // Distance from a point to the nearest of the rectangles (0 on one):
    // how far a mapped point lies off the room's surfaces. Infinite for an
    // empty scene.
    double distanceToSurface(const Vec3& point) const;

    // Grey of the texture at a hit (0..255), and the texture cell it lies in
    // (one grey per cell).
    uint8_t shade(const RayHit& hit) const;
    void cellOf(const RayHit& hit, int64_t& i, int64_t& j) const;

    const std::vector<TexturedRect>& rects() const { return mRects; }
    void setTexture(Texture texture) { mTexture = texture; }
    Texture texture() const { return mTexture; }

private:
    // Plain copies for the ray loop: normal, n . origin, origin, axes, sizes.
    struct Flat {
        double n[3], nd, o[3], u[3], v[3], su, sv;
    };
    std::vector<TexturedRect> mRects;
    std::vector<Flat> mFlat;
    Texture mTexture = Texture::Checker;
};

// The default scene: a 6 x 6 x 3 m room with the floor at z = 0, centred on
// x = y = 0, two boxes and a free panel in front of a body at (0, 0, 1.5)
// looking along +x (the default sequence's start pose). cellSize scales the
// whole texture (walls take 1.5 times it).
Scene defaultScene(double cellSize, Texture texture = Texture::Checker);

// A 6 x 4 m textured wall facing -z at z = distance, centred on the z axis
// (cells of 0.1 m): every cell junction a corner at a known depth.
Scene wallScene(double distance, uint32_t texture);

} // namespace SceneGen
} // namespace AR
