/*
 * Checks the generated marker meshes by vertex and index counts, radii, normal lengths and
 * triangle orientation. Solid shapes pass through one shared mesh check, which tests the index
 * range and which way each triangle faces, while exact counts are compared with closed formulas in
 * stacks and slices. Bad subdivisions and an unknown normal type must give a geometry with no
 * vertices, and the subdivision cases are also matched against captured log text. The tests share
 * no state, apart from reading ready-made shapes and colours.
 */
#include "LogCapture.h"
#include "Visualization/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Visualization;
using Vertex = ::Visualization::Visualization::Vertex;
using AR::Common::Testing::LogCapture;

// Widens each component to double before multiplying, so the check's own rounding stays far below
// the 1e-6 tolerances used by the callers.
double len(const Vertex& v) { return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]); }

// Every triangle's normal (b - a) x (c - a) must point away from the shape's centre
// (checked at the triangle's centroid), and every index must name a vertex.
void expectClosedOutwardMesh(const Geometry3D& g) {
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_EQ(g.indices.size() % 3, 0u);
    for (uint32_t t = 0; t < g.indices.size(); t += 3) {
        // Must come before the three lookups below: it leaves the function on a bad index, so no
        // vertex is read out of range.
        for (uint32_t k = 0; k < 3; ++k) ASSERT_LT(g.indices[t + k], g.vertices.size());
        const Vertex& a = g.vertices[g.indices[t]];
        const Vertex& b = g.vertices[g.indices[t + 1]];
        const Vertex& c = g.vertices[g.indices[t + 2]];
        const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double w[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        const double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        const double centroid[3] = {(double(a[0]) + b[0] + c[0]) / 3, (double(a[1]) + b[1] + c[1]) / 3,
                                    (double(a[2]) + b[2] + c[2]) / 3};
        // The cross product's length is twice the triangle's area, which is enough for telling
        // flat triangles from real ones.
        const double area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (area < 1e-12) continue; // seam triangles of zero area have no direction
        // The shapes are centred on the origin, so the centroid doubles as the outward direction.
        // Only the sign matters, hence no normalising. Swapping two indices of a triangle flips
        // the sign and fails here.
        EXPECT_GT(n[0] * centroid[0] + n[1] * centroid[1] + n[2] * centroid[2], 0.0) << "triangle " << t / 3;
    }
}

// With 16 stacks and 16 slices there are 15 inner rings of 17 vertices plus two poles, 15 * 17 + 2
// = 257. The indices come to 6 * 16 * 15 = 1440.
TEST(Geometry, SphereCountsRadiusAndOrientation) {
    const Geometry3D g = populateSphere(0.05f, 16, 16, RED);
    EXPECT_EQ(g.vertices.size(), 257u);
    EXPECT_EQ(g.normals.size(), 257u);
    EXPECT_EQ(g.indices.size(), 1440u);
    uint32_t largest = 0;
    for (uint32_t i : g.indices) largest = std::max(largest, i);
    // The last vertex has index 256, so this shows that the indices reach the end of the vertex
    // array.
    EXPECT_EQ(largest, 256u);
    for (uint32_t i = 0; i < g.vertices.size(); ++i) {
        EXPECT_NEAR(len(g.vertices[i]), 0.05, 1e-6);
        EXPECT_NEAR(len(g.normals[i]), 1.0, 1e-6);
    }
    expectClosedOutwardMesh(g);
    EXPECT_EQ(g.primitive, ::Visualization::Visualization::TRIANGLES);
    EXPECT_EQ(g.color[0], 255);
}

TEST(Geometry, SphereAndCylinderCountTable) {
    struct Case {
        bool sphere;
        uint32_t stacks, slices;
    };
    const Case cases[] = {{true, 2, 4}, {true, 3, 5}, {true, 7, 3}, {false, 1, 3}, {false, 3, 8}, {false, 5, 6}};
    for (const Case& c : cases) {
        const Geometry3D g = c.sphere ? populateSphere(1.5f, c.stacks, c.slices, GREEN)
                                      : populateCylinder(1.0f, 2.0f, c.stacks, c.slices, GREEN);
        const uint32_t st = c.stacks, sl = c.slices;
        // A ring has slices + 1 vertices. A sphere of 3 stacks and 5 slices gives 2 + 2 * 6 = 14;
        // a cylinder of 3 stacks and 8 slices gives 6 * 9 + 2 = 56.
        const uint32_t vertices = c.sphere ? 2 + (st - 1) * (sl + 1) : (st + 3) * (sl + 1) + 2;
        // The same two shapes give 6 * 5 * 2 = 60 and 6 * 8 * 4 = 192 indices.
        const uint32_t indices = c.sphere ? 6 * sl * (st - 1) : 6 * sl * (st + 1);
        EXPECT_EQ(g.vertices.size(), vertices) << c.sphere << st << sl;
        EXPECT_EQ(g.normals.size(), vertices);
        EXPECT_EQ(g.indices.size(), indices);
        expectClosedOutwardMesh(g);
        for (uint32_t i = 0; i < g.normals.size(); ++i) EXPECT_NEAR(len(g.normals[i]), 1.0, 1e-6);
    }
}

TEST(Geometry, CylinderRingsAndRadius) {
    const Geometry3D g = populateCylinder(1.0f, 2.0f, 3, 8, BLUE);
    ASSERT_EQ(g.vertices.size(), 56u);
    EXPECT_EQ(g.indices.size(), 192u);
    // Four rings bound three stacks, so a height of 2 centred on zero is cut in steps of 2/3.
    const float ringY[] = {-1.0f, -1.0f / 3.0f, 1.0f / 3.0f, 1.0f};
    for (uint32_t ring = 0; ring < 4; ++ring)
        for (uint32_t j = 0; j <= 8; ++j) {
            // The side rings start at vertex 10 and hold nine vertices each, so the last one read
            // is 10 + 3 * 9 + 8 = 45. A change in the order in which the caps are emitted breaks
            // this offset.
            const Vertex& v = g.vertices[10 + ring * 9 + j];
            EXPECT_NEAR(v[1], ringY[ring], 1e-6f);
            EXPECT_NEAR(std::hypot(v[0], v[2]), 1.0, 1e-6);
        }
    EXPECT_EQ(g.vertices[0][1], -1.0f);
    EXPECT_EQ(g.vertices[55][1], 1.0f);
}

TEST(Geometry, InvalidSubdivisionsGiveEmptyGeometry) {
    // Has to exist before the calls in the loop, since the checks at the end look for what those
    // calls logged.
    LogCapture log;
    for (const Geometry3D& g : {populateSphere(1, 1, 4, RED), populateSphere(1, 0, 4, RED), populateSphere(1, 4, 0, RED),
                                populateCylinder(1, 1, 0, 4, RED), populateCylinder(1, 1, 2, 0, RED)}) {
        EXPECT_TRUE(g.vertices.empty() && g.indices.empty() && g.normals.empty());
        // The colour is set even when the subdivisions are refused.
        EXPECT_EQ(g.color[0], 255);
    }
    EXPECT_TRUE(log.contains("stacks > 0"));
    EXPECT_TRUE(log.contains("slices > 0"));
    EXPECT_TRUE(log.contains("stacks >= 2"));
}

// Subdivisions whose vertex or index count does not fit the 32-bit indices (slices + 1
// itself wraps for the largest slice count) give an empty geometry, not a wrapped count.
TEST(Geometry, SubdivisionsBeyondTheIndexRangeGiveEmptyGeometry) {
    LogCapture log;
    // For 40000 by 40000 the vertices, about 1.6 billion, would still fit, but the indices, about
    // 9.6 billion, exceed 4294967295. For the first row, wrapped 32-bit arithmetic would make
    // slices + 1 zero and yield just 2 vertices.
    for (const Geometry3D& g : {populateSphere(1, 2, UINT32_MAX, RED), populateSphere(1, UINT32_MAX, 1, RED),
                                populateSphere(1, 40000, 40000, RED), populateCylinder(1, 1, 1, UINT32_MAX, RED),
                                populateCylinder(1, 1, UINT32_MAX, 1, RED), populateCylinder(1, 1, 40000, 40000, RED)}) {
        EXPECT_TRUE(g.vertices.empty() && g.indices.empty() && g.normals.empty());
        EXPECT_EQ(g.color[0], 255);
    }
    EXPECT_TRUE(log.contains("UINT32_MAX"));
}

TEST(Geometry, Boxes) {
    // Per-face normals rule out shared corners: 6 faces of 2 triangles need 36 separate vertices,
    // and the indices simply count up.
    const Geometry3D face = populateBox(AR::Math::Vec3F(1.0f, 2.0f, 3.0f), NormalType::PerFace, WHITE);
    ASSERT_EQ(face.vertices.size(), 36u);
    EXPECT_EQ(face.normals.size(), 36u);
    for (uint32_t i = 0; i < 36; ++i) {
        EXPECT_EQ(face.indices[i], i);
        // A face normal is the axis on which its vertex sits at the box's extent.
        const Vertex& n = face.normals[i];
        const Vertex& v = face.vertices[i];
        const float extent[3] = {1.0f, 2.0f, 3.0f};
        for (int k = 0; k < 3; ++k)
            if (n[size_t(k)] != 0.0f) {
                // The size arguments are half-extents: a normal of -1 on the second axis requires
                // the vertex at -2, so that side spans -2 to 2.
                EXPECT_EQ(v[size_t(k)], n[size_t(k)] * extent[k]);
            }
    }
    expectClosedOutwardMesh(face);

    const Geometry3D shared = populateBox(AR::Math::Vec3F(1.0f, 2.0f, 3.0f), NormalType::PerVertex, WHITE);
    ASSERT_EQ(shared.vertices.size(), 8u);
    EXPECT_EQ(shared.indices.size(), 36u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_NEAR(len(shared.normals[i]), 1.0, 1e-6);
    expectClosedOutwardMesh(shared);

    // A value that is neither normal type yields no mesh, yet the primitive is still set.
    const Geometry3D none = populateBox(AR::Math::Vec3F(1.0f, 1.0f, 1.0f), NormalType(5), WHITE);
    EXPECT_TRUE(none.vertices.empty() && none.indices.empty() && none.normals.empty());
    EXPECT_EQ(none.primitive, ::Visualization::Visualization::TRIANGLES);

    const Geometry3D cube = populateCube(0.5f, NormalType::PerVertex, WHITE);
    for (uint32_t i = 0; i < 8; ++i)
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(std::fabs(cube.vertices[i][k]), 0.5f);
}

TEST(Geometry, LineMarkers) {
    const Geometry3D cross = populateCross(AR::Math::Vec3F(1.0f, 2.0f, 3.0f), RED);
    ASSERT_EQ(cross.vertices.size(), 6u);
    EXPECT_TRUE(cross.indices.empty() && cross.normals.empty());
    EXPECT_EQ(cross.primitive, ::Visualization::Visualization::LINES);
    // Each pair is one axis, symmetric about the origin.
    for (uint32_t s = 0; s < 3; ++s)
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(cross.vertices[2 * s][k], -cross.vertices[2 * s + 1][k]);
    EXPECT_EQ(cross.vertices[4][2], 3.0f);

    const Geometry3D anchor = populateAnchor(GREEN, 2.0f);
    ASSERT_EQ(anchor.vertices.size(), 8u);
    EXPECT_TRUE(anchor.indices.empty());
    EXPECT_EQ(anchor.vertices[1][0], 2.0f);
    // The last vertex scales with the size, 2 * 0.2 = 0.4, which has no exact float form, hence
    // the tolerant comparison.
    EXPECT_FLOAT_EQ(anchor.vertices[7][1], 0.4f);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(anchor.vertices[i][2], 0.0f);

    const Geometry3D frustum = populateFrustum(BLUE);
    EXPECT_EQ(frustum.vertices.size(), 5u);
    EXPECT_EQ(frustum.indices.size(), 16u);
    for (uint32_t i : frustum.indices) EXPECT_LT(i, 5u);

    const Geometry3D tri = populateTriangle(YELLOW);
    EXPECT_EQ(tri.indices.size(), 3u);
    EXPECT_EQ(tri.primitive, ::Visualization::Visualization::TRIANGLES);
}

TEST(Geometry, ReadyMadeMarkers) {
    // Same vertex count as the 16 by 16 sphere tested above.
    EXPECT_EQ(redSphere.vertices.size(), 257u);
    EXPECT_EQ(blueSphere.color[2], 255);
    EXPECT_EQ(greyCross.color[0], 127);
    EXPECT_NEAR(redCross.vertices[0][0], 0.05f, 1e-7f);
    EXPECT_NEAR(blueAnchor.vertices[1][0], 0.1f, 1e-7f);
    EXPECT_EQ(yellowFrustum.color[1], 255);
    EXPECT_EQ(ORANGE[1], 200);
}

} // namespace
