// AR::CV::Icosahedron: the icosahedron on the unit sphere, each face divided
// `level` times into four, and AR::CV::DirectionMap, one direction bin per
// vertex of such an icosahedron. The ICP reference selection sorts surface
// normals into the bins of level 0.
//
// Plain values; no state is shared between objects.
#pragma once

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <utility>

namespace AR {
namespace CV {

template <class T>
class Icosahedron {
public:
    using Vec3 = Math::Vector<T, 3>;

    struct Face {
        Vec3 a, b, c;
    };

    // Level 0 has the 12 base vertices in a fixed order and 20 faces; each
    // level divides every face into four (20 * 4^level faces). A negative
    // level is reported and taken as 0.
    explicit Icosahedron(int32_t level);

    // Appends the 4^level faces of face, depth first, each child keeping its
    // parent's winding; level 0 appends the face itself.
    static void divideFace(const Face& face, Common::Vector<Face>& faces, uint32_t level);

    Common::Vector<Vec3> mVertices;         // unit length, no two within the merge tolerance
    Common::Vector<Vec3> mFaceNormals;      // (b - a) x (c - a), pointing inwards, twice the area long
    Common::Vector<uint32_t> mFaceIndices;  // three per face
    Common::Vector<uint32_t> mEdgeIndices;  // (a, b), (b, c), (c, a) per face: every edge twice

private:
    // The first vertex closer than the merge tolerance, else the end.
    uint32_t findVertex(const Vec3& p) const;
};

// One bin per vertex of the icosahedron of a level, in vertex order: its unit
// direction and a container of items. The bins are public: users rotate the
// directions and fill and empty the containers directly.
template <class CONTAINER, class T>
class DirectionMap {
public:
    using Vec3 = Math::Vector<T, 3>;

    explicit DirectionMap(int32_t level) {
        const Icosahedron<T> icosahedron(level);
        mBins.adjustBlock(icosahedron.mVertices.size());
        for (const Vec3& v : icosahedron.mVertices)
            mBins.push_back(std::pair<Vec3, CONTAINER>(v, CONTAINER()));
    }

    Common::Vector<std::pair<Vec3, CONTAINER>> mBins;
};

extern template class Icosahedron<float>;

} // namespace CV
} // namespace AR
