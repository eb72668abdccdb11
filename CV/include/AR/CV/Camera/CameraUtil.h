// Camera helpers: the attribute text of vectors and matrices, the old
// eight-coefficient distortion vector, the view frustum of a camera, a camera
// for the same lens at another resolution and the rectangle of normalised
// coordinates an image covers. All free of state.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Rectangle.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace AR {
namespace CV {

// Every element as "%.8g " (a trailing blank after the last one too).
template <class P, int N>
std::string vecToXMLString(const AR::Math::Vector<P, N>& v) {
    std::string text;
    for (uint32_t i = 0; i < v.size(); ++i) text += AR::Common::StringTool::format_string("%.8g ", double(v[i]));
    return text;
}

template <class M>
std::string matrixToRowMajorXMLString(const M& m) {
    std::string text;
    for (uint32_t i = 0; i < m.rows(); ++i)
        for (uint32_t j = 0; j < m.cols(); ++j)
            text += AR::Common::StringTool::format_string("%.8g ", double(m(i, j)));
    return text;
}

enum OLD_DISTORTION_MODE : unsigned char {
    OLD_NONE = 0,
    OLD_FISHEYE_1 = 1,
    OLD_RADIAL_2 = 2,
    OLD_RADIAL_2_TANGENTIAL = 3,
    OLD_RADIAL_3 = 4,
    OLD_RADIAL_3_TANGENTIAL = 5,
    OLD_RADIAL_6 = 6,
    OLD_RADIAL_6_TANGENTIAL = 7,
    OLD_FISHEYE_4 = 8,
};

// The old vector (k1, k2, p1, p2, k3, k4, k5, k6), or the four fisheye
// coefficients first. Zero coefficients of the model become 1e-8 so that the
// reader, which picks the model from the non-zero entries, sees all of them.
template <class P>
void getOldDistortionVec(const DistortionModel& model, const AR::Math::Vector<P, 2>& tangential,
                         const AR::Math::Vector<P, 6>& radial, AR::Math::Vector<P, 8>& oldVec,
                         OLD_DISTORTION_MODE& mode) {
    oldVec = AR::Math::ZeroVector;
    oldVec[2] = tangential[0];
    oldVec[3] = tangential[1];
    AR::Math::Vector<P, 6> c(radial);
    const bool tang = tangential[0] * tangential[0] + tangential[1] * tangential[1] > P(0);
    auto lift = [&c](int count) {
        for (int i = 0; i < count; ++i)
            if (c[i] == P(0)) c[i] = P(1e-8f);
    };
    switch (model) {
    case LINEAR: mode = OLD_NONE; return;
    case RADIAL_2_PARAMETERS:
        lift(2);
        mode = tang ? OLD_RADIAL_2_TANGENTIAL : OLD_RADIAL_2;
        break;
    case RADIAL_3_PARAMETERS:
        lift(3);
        mode = tang ? OLD_RADIAL_3_TANGENTIAL : OLD_RADIAL_3;
        break;
    case RADIAL_6_PARAMETERS:
        lift(6);
        mode = tang ? OLD_RADIAL_6_TANGENTIAL : OLD_RADIAL_6;
        break;
    case FISHEYE_1_PARAMETER:
        lift(1);
        mode = OLD_FISHEYE_1;
        oldVec[0] = c[0];
        return;
    case FISHEYE_4_PARAMETERS:
        lift(4);
        mode = OLD_FISHEYE_4;
        for (int i = 0; i < 4; ++i) oldVec[i] = c[i];
        return;
    default: AR_ASSERT(0 && "Unhandled enum option"); return;
    }
    oldVec[0] = c[0];
    oldVec[1] = c[1];
    oldVec[4] = c[2];
    oldVec[5] = c[3];
    oldVec[6] = c[4];
    oldVec[7] = c[5];
}

// The conventional names of camera indices: "left", "right", then "cam%zu".
std::string cameraIdToString(unsigned int id);

// Six planes (normal into the view volume, offset): X is inside when
// n . X >= offset for all of them. Order: near, far, left, right, bottom, top.
template <class P>
class CameraFrustum {
public:
    struct Plane {
        AR::Math::Vector<P, 3> normal;
        P offset = P(0);
    };

    // pose maps camera coordinates into the world.
    template <class Q>
    void set(const Camera<Q>& camera, const AR::Math::SE3<Q>& pose, const Q& nearDistance, const Q& farDistance) {
        using V3 = AR::Math::Vector<Q, 3>;
        const AR::Math::Vector<Q, 2> f = camera.getCorrectedFocalLengthVec();
        const AR::Math::Vector<Q, 2> c = camera.getPrincipalPoint();
        const AR::Math::Vector<Q, 2> size = camera.getSize();
        const V3 normals[6] = {V3(Q(0), Q(0), Q(1)),
                               V3(Q(0), Q(0), Q(-1)),
                               AR::Math::unit(V3(f[0], Q(0), c[0])),
                               AR::Math::unit(V3(-f[0], Q(0), size[0] - c[0])),
                               AR::Math::unit(V3(Q(0), -f[1], size[1] - c[1])),
                               AR::Math::unit(V3(Q(0), f[1], c[1]))};
        const V3 points[6] = {V3(Q(0), Q(0), nearDistance), V3(Q(0), Q(0), farDistance), V3(), V3(), V3(), V3()};
        for (int i = 0; i < 6; ++i) {
            const V3 n = pose.rotation().matrix() * normals[i];
            const V3 x = pose * points[i];
            mPlanes[i].normal = AR::Math::Vector<P, 3>(n);
            mPlanes[i].offset = P(AR::Math::dot(n, x));
        }
    }

    const Plane& plane(int i) const { return mPlanes[i]; }
    bool contains(const AR::Math::Vector<P, 3>& x) const {
        for (const Plane& p : mPlanes)
            if (AR::Math::dot(p.normal, x) < p.offset) return false;
        return true;
    }

private:
    Plane mPlanes[6];
};

// The same lens at another image size. The valid ranges are set up again for
// the new camera. A camera whose set-up failed is returned with empty tables,
// so that every conversion through it answers false.
template <class P>
std::shared_ptr<Camera<P>> changeSize(const Camera<P>& camera, const AR::Math::Vector<P, 2>& newSize) {
    const AR::Math::Vector<P, 2> size = camera.getSize();
    const P sx = newSize[0] / size[0];
    const P sy = newSize[1] / size[1];
    const AR::Math::Vector<P, 2> f = camera.getOriginalFocalLength();
    const AR::Math::Vector<P, 2> c = camera.getPrincipalPoint();
    auto result = std::make_shared<Camera<P>>();
    const bool success = result->init(newSize, AR::Math::Vector<P, 2>(sx * f[0], sy * f[1]),
                                      AR::Math::Vector<P, 2>(sx * c[0], sy * c[1]), camera.getRadialDistortionCoeffs(),
                                      camera.getTangentialDistortionCoeffs(), camera.getRadialDistortionModel());
    AR_ASSERT(success);
    return result;
}

// The wire frame of a camera's viewing frustum at depth d (> 0), in the camera
// frame: eight segments, each as two consecutive points: the rectangle at depth
// d through the unprojected pixels left, right, top and bottom of the
// principal point (a field of view's radius less one pixel away, kept on the
// image), then the four edges from the centre to its corners. When an
// unprojection fails ("result == true" reported) the later ones are not made
// and their coordinates stay 0.
template <class P>
std::array<AR::Math::Vector<P, 3>, 16> createFrustumModel(const Camera<P>& camera, P depth) {
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    const V2 size = camera.getSize();
    const V2 c = camera.getPrincipalPoint();
    const P rho = camera.getFOVPixels() - P(1);
    const V2 pixels[4] = {V2(c[0] - rho > P(0) ? c[0] - rho : P(0), c[1]),
                          V2(c[0] + rho < size[0] ? c[0] + rho : size[0], c[1]),
                          V2(c[0], c[1] - rho > P(0) ? c[1] - rho : P(0)),
                          V2(c[0], c[1] + rho < size[1] ? c[1] + rho : size[1])};
    V3 points[4]; // left, right, top, bottom
    for (int i = 0; i < 4; ++i) {
        const bool result = camera.tryUnprojectFromPix(pixels[i], points[i], depth);
        if (!result) {
            AR_ASSERT(result == true);
            break;
        }
    }
    const P L = points[0][0], R = points[1][0], T = points[2][1], B = points[3][1];
    const P zL = points[0][2], zR = points[1][2];
    const V3 O(P(0), P(0), P(0));
    return {V3(L, T, zL), V3(R, T, zR), V3(R, T, zR), V3(R, B, zR), V3(R, B, zR), V3(L, B, zL),
            V3(L, B, zL), V3(L, T, zL), O,            V3(L, T, zL), O,            V3(R, T, zR),
            O,            V3(L, B, zL), O,            V3(R, B, zR)};
}

// The rectangle (minX, maxX, minY, maxY) of normalised camera coordinates
// (x/z, y/z) that the camera's image covers, from the undistorted corners
// (the bottom-right one taken at (W, H)), edge midpoints and centre, and the
// points of the field-of-view circle that lie on the image. Approximate: a
// distorted edge bulges between the samples. Samples that do not undistort
// are skipped; when none is left, or the result is degenerate, an error is
// logged and the rectangle returned as it stands.
template <class P>
AR::Math::Rectangle<P> computeCamCoordApproxBoundaries(const Camera<P>& camera) {
    using V2 = AR::Math::Vector<P, 2>;
    const V2 size = camera.getSize();
    const P W = size[0], H = size[1];
    // The left-edge midpoint closes the list: where a lens's corners lie past
    // its undistortion range, it alone bounds the left side (the right, top
    // and bottom midpoints bound theirs).
    V2 samples[18] = {V2(P(0), P(0)),         V2(W, H),
                      V2(P(0), H - P(1)),     V2(W - P(1), P(0)),
                      V2(W / P(2), P(0)),     V2(W / P(2), H - P(1)),
                      V2(W - P(1), H / P(2)), V2(W / P(2), H / P(2)),
                      V2(P(0), H / P(2))};
    int count = 9;
    const V2 c = camera.getPrincipalPoint();
    const P r = camera.getFOVPixels();
    const float step = float(M_PI) / 4.0f;
    const float end = 2.0f * float(M_PI);
    for (float a = 0.0f; a < end && count < 18; a += step) {
        const P x = c[0] + r * P(std::cos(a));
        const P y = c[1] + r * P(std::sin(a));
        if (x >= P(0) && x < W && y >= P(0) && y < H) samples[count++] = V2(x, y);
    }

    AR::Math::Rectangle<P> box(P(FLT_MAX), P(-FLT_MAX), P(FLT_MAX), P(-FLT_MAX));
    for (int i = 0; i < count; ++i) {
        V2 ideal;
        if (!camera.tryPixel2ideal(samples[i], ideal)) continue;
        box.minX = std::min(box.minX, ideal[0]);
        box.maxX = std::max(box.maxX, ideal[0]);
        box.minY = std::min(box.minY, ideal[1]);
        box.maxY = std::max(box.maxY, ideal[1]);
    }

    if (box.maxX == P(-FLT_MAX) && box.maxY == P(-FLT_MAX)) {
        AR_LOG_ERROR("MapperBridge::computeCamCoordBoundaries: maxCamCoord not found");
        AR_ASSERT(false);
    }
    if (box.minX == P(FLT_MAX) && box.minY == P(FLT_MAX)) {
        // Both empty-range checks share one text; log readers match on it.
        AR_LOG_ERROR("MapperBridge::computeCamCoordBoundaries: maxCamCoord not found");
        AR_ASSERT(false);
    }
    if (box.minX == box.maxX || box.minY == box.maxY) {
        AR_LOG_ERROR("MapperBridge::computeCamCoordBoundaries: minCamCoord = (%f, %f), maxCamCoord = (%f, %f) - not a "
                     "rectangle",
                     double(box.minX), double(box.minY), double(box.maxX), double(box.maxY));
        AR_ASSERT(false);
    }
    return box;
}

} // namespace CV
} // namespace AR
