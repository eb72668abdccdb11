/*
 * Builds a triangle mesh of the unit sphere by splitting the 20 faces of an icosahedron. The
 * constructor does all the work: divideFace collects loose triangles by recursion, findVertex
 * merges their equal corners into one shared list, and the face indices, edge indices and normals
 * are derived from that list. Each level multiplies the face count by 4, so level 1 gives 80 faces
 * and 42 vertices.
 */
#include "SLAM/Icosahedron.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace CV {

namespace {

template <class T>
Math::Vector<T, 3> unit(const Math::Vector<T, 3>& v) {
    return v * (T(1) / std::sqrt(sqrLength(v)));
}

constexpr uint32_t kBaseFaces[20][3] = {{0, 1, 2},  {0, 3, 1},  {3, 4, 1},  {1, 4, 5},  {1, 5, 2},
                                        {5, 6, 2},  {5, 7, 6},  {4, 7, 5},  {4, 8, 7},  {8, 9, 7},
                                        {9, 6, 7},  {9, 10, 6}, {9, 11, 10}, {11, 0, 10}, {0, 2, 10},
                                        {10, 2, 6}, {3, 0, 11}, {3, 11, 8}, {3, 8, 4},  {9, 8, 11}};

} // namespace

template <class T>
Icosahedron<T>::Icosahedron(int32_t level) {
    // A negative level has to be caught before the cast to uint32_t below, where -1 would become
    // 4294967295 levels of recursion.
    if (level < 0) {
        AR_LOG_ERROR("Icosahedron: level %d is negative; level 0 is built", level);
        level = 0;
    }
    const T phi = T(1.618034f);
    const T base[12][3] = {{-1, 0, phi}, {0, phi, 1},  {1, 0, phi},   {-phi, 1, 0}, {0, phi, -1},  {phi, 1, 0},
                           {phi, -1, 0}, {1, 0, -phi}, {-1, 0, -phi}, {0, -phi, -1}, {0, -phi, 1}, {-phi, -1, 0}};
    for (const auto& v : base)
        mVertices.push_back(unit(Vec3(v[0], v[1], v[2])));

    Common::Vector<Face> faces;
    for (const auto& f : kBaseFaces)
        divideFace(Face{mVertices[f[0]], mVertices[f[1]], mVertices[f[2]]}, faces, uint32_t(level));

    // The faces hold copies of their corners, so the 12 seed vertices can go. The list is refilled
    // in order of first use.
    mVertices.clear();
    mFaceIndices.adjustBlock(faces.size() * 3);
    mEdgeIndices.adjustBlock(faces.size() * 6);
    for (const Face& face : faces) {
        const Vec3* corners[3] = {&face.a, &face.b, &face.c};
        for (const Vec3* corner : corners)
            if (findVertex(*corner) == mVertices.size())
                mVertices.push_back(*corner);
        const uint32_t a = findVertex(face.a), b = findVertex(face.b), c = findVertex(face.c);
        mFaceIndices.push_back(a);
        mFaceIndices.push_back(b);
        mFaceIndices.push_back(c);
        // An edge shared by two faces is stored once for each of them.
        const uint32_t edges[6] = {a, b, b, c, c, a};
        for (uint32_t e : edges)
            mEdgeIndices.push_back(e);
    }

    const uint32_t numFaces = mFaceIndices.size() / 3;
    mFaceNormals.adjustBlock(numFaces);
    for (uint32_t f = 0; f < numFaces; ++f) {
        const Vec3& a = mVertices[mFaceIndices[3 * f]];
        const Vec3& b = mVertices[mFaceIndices[3 * f + 1]];
        const Vec3& c = mVertices[mFaceIndices[3 * f + 2]];
        // The normals keep the length of the cross product, twice the triangle's area.
        mFaceNormals.push_back(cross(Vec3(b - a), Vec3(c - a)));
    }
}

template <class T>
uint32_t Icosahedron<T>::findVertex(const Vec3& p) const {
    // Points closer than about 0.032 (squared distance 0.001) count as one vertex, which absorbs
    // rounding differences. The list size stands for "not found".
    for (uint32_t i = 0; i < mVertices.size(); ++i) {
        const T d2 = sqrLength(Vec3(mVertices[i] - p));
        if (double(d2) < 0.001)
            return i;
    }
    return mVertices.size();
}

template <class T>
void Icosahedron<T>::divideFace(const Face& face, Common::Vector<Face>& faces, uint32_t level) {
    if (level == 0) {
        faces.push_back(face);
        return;
    }
    const Vec3 ab = unit(Vec3(face.a + face.b));
    const Vec3 ac = unit(Vec3(face.a + face.c));
    const Vec3 bc = unit(Vec3(face.b + face.c));
    // All four triangles keep the winding of the parent face.
    divideFace(Face{face.a, ab, ac}, faces, level - 1);
    divideFace(Face{face.b, bc, ab}, faces, level - 1);
    divideFace(Face{face.c, ac, bc}, faces, level - 1);
    divideFace(Face{ab, bc, ac}, faces, level - 1);
}

template class Icosahedron<float>;

} // namespace CV
} // namespace AR
