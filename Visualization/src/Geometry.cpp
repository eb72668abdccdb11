/*
 * Builds small line and triangle meshes as vertex, index and normal arrays, and defines a set of
 * ready-made coloured ones. A builder gets its colour and topology from makeGeometry, then appends
 * vertices and, apart from the cross and the anchor, indices into them. The sphere and the
 * cylinder share one table of cosines and sines, and their indices rely on the exact order in
 * which centres and rings were appended. The constants at the end run the builders during static
 * initialisation.
 */
#include "Visualization/Geometry.h"

#include <cmath>

namespace Visualization {

namespace {

using Vertex = Visualization::Vertex;

// Vertices, indices and normals start empty; a builder that adds no indices leaves its vertices to
// be used in order.
Geometry3D makeGeometry(const RGBA& color, Visualization::Primitive primitive) {
    Geometry3D g;
    g.color = color;
    g.primitive = primitive;
    return g;
}

void addVertices(Geometry3D& g, std::initializer_list<Vertex> vertices) {
    for (const Vertex& v : vertices) g.vertices.push_back(v);
}

void addIndices(Geometry3D& g, std::initializer_list<uint32_t> indices) {
    for (uint32_t i : indices) g.indices.push_back(i);
}

// The callers pass the corners counter-clockwise as seen from outside the shape, which glTF takes
// as the front face.
void addTriangle(Geometry3D& g, uint32_t a, uint32_t b, uint32_t c) { addIndices(g, {a, b, c}); }

// Six corner numbers per face: +z, +x, -z, -x, +y, -y.
const uint32_t kBoxTriangles[36] = {0, 2, 1, 0, 3, 2, 3, 6, 2, 3, 7, 6, 7, 5, 6, 7, 4, 5,
                                    4, 1, 5, 4, 0, 1, 1, 6, 5, 1, 2, 6, 4, 3, 0, 4, 7, 3};

// cos and sin of -pi + j * (2 pi / slices), j = 0 ... slices; the step is multiplied, not summed.
void longitudes(uint32_t slices, std::vector<float>& c, std::vector<float>& s) {
    const float pi = 3.14159265358979323846f;
    // slices must not be zero; both callers check that first. With slices = 4 the step is pi/2 and
    // the angles are -pi, -pi/2, 0, pi/2 and pi.
    const float step = 2.0f * pi / float(slices);
    // The extra entry closes the circle at the place of the first one, so the triangle loops can
    // use j + 1 without wrapping round.
    c.resize(slices + 1);
    s.resize(slices + 1);
    for (uint32_t j = 0; j <= slices; ++j) {
        const float theta = -pi + float(j) * step;
        c[j] = std::cos(theta);
        s[j] = std::sin(theta);
    }
}

} // namespace

const RGBA RED(255, 0, 0, 255);
const RGBA GREEN(0, 255, 0, 255);
const RGBA BLUE(0, 0, 255, 255);
const RGBA YELLOW(255, 255, 0, 255);
const RGBA ORANGE(255, 200, 0, 255);
const RGBA BLACK(0, 0, 0, 255);
const RGBA GREY(127, 127, 127, 255);
const RGBA WHITE(255, 255, 255, 255);

Geometry3D populateCross(const AR::Math::Vec3F& s, const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::LINES);
    addVertices(g, {Vertex(s[0], 0.0f, 0.0f), Vertex(-s[0], 0.0f, 0.0f), Vertex(0.0f, s[1], 0.0f),
                    Vertex(0.0f, -s[1], 0.0f), Vertex(0.0f, 0.0f, s[2]), Vertex(0.0f, 0.0f, -s[2])});
    return g;
}

// Four segments in the z = 0 plane: a shaft along +x, two short strokes from the origin and a
// crossbar. With s = 0.1 the shaft ends at x = 0.1 and the crossbar stands at x = 0.075, from y =
// -0.02 to 0.02.
Geometry3D populateAnchor(const RGBA& color, float s) {
    Geometry3D g = makeGeometry(color, Visualization::LINES);
    const Vertex origin(0.0f, 0.0f, 0.0f);
    addVertices(g, {origin, Vertex(s, 0.0f, 0.0f), origin, Vertex(0.25f * s, 0.25f * s, 0.0f), origin,
                    Vertex(0.25f * s, -0.25f * s, 0.0f), Vertex(0.75f * s, -0.2f * s, 0.0f),
                    Vertex(0.75f * s, 0.2f * s, 0.0f)});
    return g;
}

Geometry3D populateFrustum(const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::LINES);
    addVertices(g, {Vertex(0.0f, 0.0f, 0.0f), Vertex(0.1f, 0.05f, 0.05f), Vertex(0.1f, 0.05f, -0.05f),
                    Vertex(0.1f, -0.05f, -0.05f), Vertex(0.1f, -0.05f, 0.05f)});
    // The first four pairs join the apex, vertex 0, to the corners of the rectangle at x = 0.1;
    // the last four run round that rectangle.
    addIndices(g, {0, 1, 0, 2, 0, 3, 0, 4, 1, 2, 2, 3, 3, 4, 4, 1});
    return g;
}

Geometry3D populateTriangle(const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::TRIANGLES);
    addVertices(g, {Vertex(0.0f, 0.0f, 0.0f), Vertex(0.0f, 1.0f, 0.0f), Vertex(0.5f, 0.5f, 0.0f)});
    addIndices(g, {0, 1, 2});
    return g;
}

// s holds half extents around the origin: (1, 2, 3) gives a box of 2 by 4 by 6.
Geometry3D populateBox(const AR::Math::Vec3F& s, NormalType normalType, const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::TRIANGLES);
    const float sx = s[0], sy = s[1], sz = s[2];
    const Vertex corners[8] = {Vertex(-sx, -sy, sz),  Vertex(-sx, sy, sz),  Vertex(sx, sy, sz),
                               Vertex(sx, -sy, sz),   Vertex(-sx, -sy, -sz), Vertex(-sx, sy, -sz),
                               Vertex(sx, sy, -sz),   Vertex(sx, -sy, -sz)};
    if (normalType == NormalType::PerFace) {
        const Vertex faceNormals[6] = {Vertex(0.0f, 0.0f, 1.0f),  Vertex(1.0f, 0.0f, 0.0f),
                                       Vertex(0.0f, 0.0f, -1.0f), Vertex(-1.0f, 0.0f, 0.0f),
                                       Vertex(0.0f, 1.0f, 0.0f),  Vertex(0.0f, -1.0f, 0.0f)};
        // Each triangle corner becomes a vertex of its own, because a corner shared by three faces
        // cannot hold three normals. k / 6 picks the face: k = 7 gives face 1 (+x) and corner
        // kBoxTriangles[7] = 6.
        for (uint32_t k = 0; k < 36; ++k) {
            g.vertices.push_back(corners[kBoxTriangles[k]]);
            g.normals.push_back(faceNormals[k / 6]);
            g.indices.push_back(k);
        }
    } else if (normalType == NormalType::PerVertex) {
        // The normal is the corner's own direction scaled to unit length, so the eight corners can
        // be shared. For a cube each component is about 0.577 in size.
        const float inv = 1.0f / std::sqrt(sx * sx + sy * sy + sz * sz);
        for (const Vertex& c : corners) {
            g.vertices.push_back(c);
            g.normals.push_back(Vertex(c[0] * inv, c[1] * inv, c[2] * inv));
        }
        for (uint32_t k : kBoxTriangles) g.indices.push_back(k);
    }
    return g;
}

Geometry3D populateCube(float halfExtent, NormalType normalType, const RGBA& color) {
    return populateBox(AR::Math::Vec3F(halfExtent, halfExtent, halfExtent), normalType, color);
}

Geometry3D populateSphere(float r, uint32_t stacks, uint32_t slices, const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::TRIANGLES);
    // Fewer than two stacks leave no ring for the caps to meet.
    const bool stacksValid = AR_CHECK(stacks >= 2);
    // A failed check returns a geometry without vertices, which addInstances refuses to place.
    if (!stacksValid || !AR_CHECK(slices > 0)) return g;
    // Vertex numbers are 32-bit indices; larger counts would wrap.
    const uint64_t vertexCount = 2 + uint64_t(stacks - 1) * (uint64_t(slices) + 1);
    // Each cap has one triangle per slice and each of the stacks - 2 bands has two. A 16 by 16
    // sphere has 1440 indices over 257 vertices.
    const uint64_t indexCount = 6 * uint64_t(slices) * (stacks - 1);
    if (!AR_CHECK(vertexCount <= UINT32_MAX && indexCount <= UINT32_MAX)) return g;

    const float pi = 3.14159265358979323846f;
    const float latitudeStep = pi / float(stacks);
    std::vector<float> cosPhi(stacks + 1), sinPhi(stacks + 1), cosTheta, sinTheta;
    for (uint32_t i = 0; i <= stacks; ++i) {
        const float phi = -pi / 2.0f + float(i) * latitudeStep;
        cosPhi[i] = std::cos(phi);
        sinPhi[i] = std::sin(phi);
    }
    longitudes(slices, cosTheta, sinTheta);

    // Each pole is a single vertex with exact coordinates. After vertex 0, ring i starts at vertex
    // 1 + (i - 1) * (slices + 1).
    g.vertices.push_back(Vertex(0.0f, -r, 0.0f));
    g.normals.push_back(Vertex(0.0f, -1.0f, 0.0f));
    for (uint32_t i = 1; i < stacks; ++i) {
        for (uint32_t j = 0; j <= slices; ++j) {
            // The sphere is centred on the origin, so the unit normal times r is also the
            // position.
            const Vertex n(cosPhi[i] * cosTheta[j], sinPhi[i], cosPhi[i] * sinTheta[j]);
            g.normals.push_back(n);
            g.vertices.push_back(Vertex(r * n[0], r * n[1], r * n[2]));
        }
    }
    g.vertices.push_back(Vertex(0.0f, r, 0.0f));
    g.normals.push_back(Vertex(0.0f, 1.0f, 0.0f));

    const uint32_t ring = slices + 1;
    const uint32_t count = g.vertices.size();
    for (uint32_t k = 1; k <= slices; ++k) addTriangle(g, 0, k, k + 1);
    // Band b joins rings b + 1 and b + 2. With stacks = 2 no band is made and both caps meet at
    // the single ring.
    for (uint32_t b = 0; b + 3 <= stacks; ++b) {
        const uint32_t lower = 1 + b * ring, upper = lower + ring;
        for (uint32_t j = 0; j < slices; ++j) {
            addTriangle(g, lower + j, upper + j, upper + j + 1);
            addTriangle(g, lower + j, upper + j + 1, lower + j + 1);
        }
    }
    // First vertex of the last ring. With 16 stacks and slices it is 1 + 17 * 14 = 239; the ring
    // ends at 255 and the top pole is 256.
    const uint32_t top = 1 + ring * (stacks - 2);
    for (uint32_t k = 0; k < slices; ++k) addTriangle(g, top + k, count - 1, top + k + 1);
    return g;
}

Geometry3D populateCylinder(float r, float h, uint32_t stacks, uint32_t slices, const RGBA& color) {
    Geometry3D g = makeGeometry(color, Visualization::TRIANGLES);
    const bool stacksValid = AR_CHECK(stacks > 0);
    if (!stacksValid || !AR_CHECK(slices > 0)) return g;
    // Two centres, two cap rings and stacks + 1 side rings. One stack and 4 slices give 4 * 5 + 2
    // = 22 vertices.
    const uint64_t vertexCount = (uint64_t(stacks) + 3) * (uint64_t(slices) + 1) + 2;
    const uint64_t indexCount = 6 * uint64_t(slices) * (uint64_t(stacks) + 1);
    if (!AR_CHECK(vertexCount <= UINT32_MAX && indexCount <= UINT32_MAX)) return g;

    const float dy = h / float(stacks);
    const float bottom = -h / 2.0f, top = h / 2.0f;
    std::vector<float> c, s;
    longitudes(slices, c, s);

    const Vertex down(0.0f, -1.0f, 0.0f), up(0.0f, 1.0f, 0.0f);
    g.vertices.push_back(Vertex(0.0f, bottom, 0.0f));
    g.normals.push_back(down);
    // The cap ring repeats the positions of the lowest side ring because its normals point down
    // while the side's point outwards; shared vertices would lose the sharp rim.
    for (uint32_t j = 0; j <= slices; ++j) {
        g.vertices.push_back(Vertex(r * c[j], bottom, r * s[j]));
        g.normals.push_back(down);
    }
    for (uint32_t i = 0; i <= stacks; ++i) {
        const float y = bottom + float(i) * dy;
        for (uint32_t j = 0; j <= slices; ++j) {
            g.vertices.push_back(Vertex(r * c[j], y, r * s[j]));
            g.normals.push_back(Vertex(c[j], 0.0f, s[j]));
        }
    }
    for (uint32_t j = 0; j <= slices; ++j) {
        g.vertices.push_back(Vertex(r * c[j], top, r * s[j]));
        g.normals.push_back(up);
    }
    g.vertices.push_back(Vertex(0.0f, top, 0.0f));
    g.normals.push_back(up);

    const uint32_t ring = slices + 1;
    const uint32_t count = g.vertices.size();
    for (uint32_t k = 1; k <= slices; ++k) addTriangle(g, 0, k, k + 1);
    for (uint32_t b = 0; b < stacks; ++b) {
        // The side rings follow the bottom centre and the bottom cap ring, so with 4 slices the
        // first starts at vertex 6 and the next at 11.
        const uint32_t lower = slices + 2 + b * ring, upper = lower + ring;
        for (uint32_t j = 0; j < slices; ++j) {
            addTriangle(g, lower + j, upper + j, upper + j + 1);
            addTriangle(g, lower + j, upper + j + 1, lower + j + 1);
        }
    }
    // With 22 vertices and 4 slices the top cap ring is 16 to 20 and the centre 21; t stops at 19
    // so that t + 1 stays on the ring.
    for (uint32_t t = count - slices - 2; t <= count - 3; ++t) addTriangle(g, t, count - 1, t + 1);
    return g;
}

// Built in this order after the colours above (same translation unit, so the order holds).
const Geometry3D redCross = populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), RED);
const Geometry3D blueCross = populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), BLUE);
const Geometry3D greyCross = populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), GREY);
const Geometry3D blueFrustum = populateFrustum(BLUE);
const Geometry3D yellowFrustum = populateFrustum(YELLOW);
const Geometry3D redSphere = populateSphere(0.05f, 16, 16, RED);
const Geometry3D greenSphere = populateSphere(0.05f, 16, 16, GREEN);
const Geometry3D blueSphere = populateSphere(0.05f, 16, 16, BLUE);
const Geometry3D redAnchor = populateAnchor(RED, 0.1f);
const Geometry3D greenAnchor = populateAnchor(GREEN, 0.1f);
const Geometry3D blueAnchor = populateAnchor(BLUE, 0.1f);

} // namespace Visualization
