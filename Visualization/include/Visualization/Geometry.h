// Marker shapes for the debug scene: each populate function returns a new Geometry3D in
// the shape's own frame (centred on its origin unless stated), with the given colour.
// Lines (primitive 1) pair up their vertices or indices; triangles (4) run counter-
// clockwise seen from outside. Pure functions, any thread. The named colours and the
// ready-made markers are built when the library is loaded and only read afterwards.
#pragma once

#include "Visualization/Visualization.h"

namespace Visualization {

using Geometry3D = Visualization::Geometry3D;

// PerFace: six vertices per face with the face normal; PerVertex: eight shared corners
// with normals pointing away from the centre.
enum class NormalType : uint32_t { PerFace = 0, PerVertex = 1 };

extern const RGBA RED;
extern const RGBA GREEN;
extern const RGBA BLUE;
extern const RGBA YELLOW;
extern const RGBA ORANGE;
extern const RGBA BLACK;
extern const RGBA GREY;
extern const RGBA WHITE;

Geometry3D populateCross(const AR::Math::Vec3F& halfLengths, const RGBA& color);
Geometry3D populateAnchor(const RGBA& color, float size);
Geometry3D populateFrustum(const RGBA& color);
Geometry3D populateTriangle(const RGBA& color);
Geometry3D populateBox(const AR::Math::Vec3F& halfExtents, NormalType normalType, const RGBA& color);
Geometry3D populateCube(float halfExtent, NormalType normalType, const RGBA& color);
// Needs stacks >= 2, slices >= 1 and vertex and index counts within 32 bits; otherwise the
// failure is logged and the geometry is empty.
Geometry3D populateSphere(float radius, uint32_t stacks, uint32_t slices, const RGBA& color);
// Axis along y from -height/2 to height/2; needs stacks >= 1, slices >= 1 and counts within
// 32 bits, otherwise the failure is logged and the geometry is empty.
Geometry3D populateCylinder(float radius, float height, uint32_t stacks, uint32_t slices, const RGBA& color);

extern const Geometry3D redCross;
extern const Geometry3D blueCross;
extern const Geometry3D greyCross;
extern const Geometry3D blueFrustum;
extern const Geometry3D yellowFrustum;
extern const Geometry3D redSphere;
extern const Geometry3D greenSphere;
extern const Geometry3D blueSphere;
extern const Geometry3D redAnchor;
extern const Geometry3D greenAnchor;
extern const Geometry3D blueAnchor;

} // namespace Visualization
