// Point-to-plane alignment of one keyframe's ICP points (3-D points with
// surface normals in that keyframe's camera frame) with another camera's
// depth image, as a pose constraint for PoseRefiner.
//
// For a candidate pose of the depth camera every reference point is carried
// into the depth camera (pose * referencePose), projected, the depth map is
// read at the rounded pixel and that pixel unprojected at its depth; the
// offset between the two points along the rotated normal is the residual.
// evaluatePose sums the squared residuals of the points it could use and
// (with a weight function) re-estimates the robust scale; addConstraints adds
// the weighted Gauss-Newton normal equations of the latest evaluation, for the
// refiner's step exp(delta) * pose (translation first).
//
// Two evaluation paths: the one written out below, and the vision library's
// ICP kernel (16-bit depth maps only; useRapvis). Both give the same values
// for a camera without distortion.
//
// The constraint never owns the reference points, the depth pixels or the
// weight function; it shares the camera. Per-point arrays are sized by
// setPointsNormals and reused, so evaluations allocate nothing. One thread at
// a time.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Optimization/WeightFunctions.h"
#include "AR/Math/SE3.h"

#include "rapvis_icp.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace AR {
namespace CV {

namespace ICPHelpers {
inline int volume(const Math::Vec2I& size) { return size(0) * size(1); }
// Detaches a depth-map view from its pixels (a view never frees them).
template <class T>
void clearView(Image<T>& view) {
    view.setView(nullptr, Math::Vec2I(0, 0), 0, 0);
}
} // namespace ICPHelpers

template <class P>
class ICPDepthMapPoseConstraint : public AbstractPoseConstraint<P> {
public:
    // Point x, y, z, then the unit normal, in the reference camera's frame.
    using ReferenceVector = Common::Vector<Math::Vector<P, 6>>;
    using Vec3 = Math::Vector<P, 3>;
    using Jacobian = Math::Vector<P, 6>;

    // One per reference point, same index.
    struct ObservedICPPoint {
        Vec3 point;           // the reference point carried into the common frame
        Vec3 normal;          // its normal rotated into the common frame
        // Set on every point before an evaluation and cleared on each point that
        // contributes a residual: true means the latest evaluation did not use it.
        bool outlier = false;
    };

    ~ICPDepthMapPoseConstraint() override = default;

    // Keeps the pointer (not the points) and the pose; sizes the per-point
    // arrays to the points, all zero. With transform, the points and normals
    // are carried into the common frame at once.
    void setPointsNormals(const ReferenceVector* points, const Math::SE3<P>& pose, bool transform) {
        reference_points_normals = points;
        referencePose = pose;
        const unsigned n = points ? unsigned(points->size()) : 0u;
        residuals.resize(n);
        jacobians.resize(n);
        observedPoints.resize(n);
        squaredResiduals.resize(n);
        mEstimateScratch.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            residuals[i] = P(0);
            squaredResiduals[i] = P(0);
            jacobians[i] = Jacobian();
            observedPoints[i] = ObservedICPPoint{Vec3(), Vec3(), false};
        }
        if (transform) transformToWorld();
    }

    void transformToWorld() {
        if (!AR_CHECK(reference_points_normals)) return;
        const Math::Matrix<P, 3, 3>& R = referencePose.rotation().matrix();
        const Vec3& t = referencePose.translation();
        const unsigned n = std::min(unsigned(reference_points_normals->size()), unsigned(observedPoints.size()));
        for (unsigned i = 0; i < n; ++i) {
            const Math::Vector<P, 6>& r = (*reference_points_normals)[i];
            ObservedICPPoint& o = observedPoints[i];
            for (int k = 0; k < 3; ++k) {
                o.point[k] = R(k, 0) * r[0] + R(k, 1) * r[1] + R(k, 2) * r[2] + t[k];
                o.normal[k] = R(k, 0) * r[3] + R(k, 1) * r[4] + R(k, 2) * r[5];
            }
        }
    }

    P evaluatePose(const Math::SE3<P>& pose, const bool weightedError, const bool /*updateScale*/) override {
        // The vision library reads 16-bit maps only; a float map takes the reference path.
        if (useRapvis && depthmapFloat.pixels() == NULL) return evaluatePoseRapvis(pose, weightedError);
        return evaluatePoseReference(pose, weightedError);
    }

    virtual P evaluatePoseReference(const Math::SE3<P>& pose, const bool /*weightedError*/) {
        // Every point starts unused, so nothing stale reaches addConstraints after a refusal.
        flagAll();
        if (!AR_CHECK((depthmapFloat.pixels() != NULL && volume(depthmapFloat.size()) != 0) || (depthmapUShort.pixels() != NULL && volume(depthmapUShort.size()) != 0)))
            return P(0);
        if (!AR_CHECK(reference_points_normals)) return P(0);
        const unsigned n = usableCount();
        if (!AR_CHECK(camera)) return P(0);
        const Math::SE3<P> T = pose * referencePose;
        const Math::Matrix<P, 3, 3>& R = T.rotation().matrix();
        const Vec3& t = T.translation();
        const bool useFloat = depthmapFloat.pixels() != NULL;
        const int width = useFloat ? depthmapFloat.width() : depthmapUShort.width();
        const int height = useFloat ? depthmapFloat.height() : depthmapUShort.height();
        const P* floatDepth = depthmapFloat.pixels();
        const unsigned short* shortDepth = depthmapUShort.pixels();
        const size_t pitch = size_t(useFloat ? depthmapFloat.bufferSize()(0) : depthmapUShort.bufferSize()(0));
        // The arrays hold n entries (usableCount): plain pointers in the loop.
        const Math::Vector<P, 6>* refs = reference_points_normals->data();
        P* res = residuals.data();
        P* sq = squaredResiduals.data();
        Jacobian* jac = jacobians.data();
        ObservedICPPoint* observed = observedPoints.data();
        const P maxSq = maxDistance * maxDistance;
        const Camera<P>& cam = *camera;
        int used = 0;
        P sum(0);
        for (unsigned i = 0; i < n; ++i) {
            const Math::Vector<P, 6>& r = refs[i];
            const Vec3 q(R(0, 0) * r[0] + R(0, 1) * r[1] + R(0, 2) * r[2] + t[0],
                         R(1, 0) * r[0] + R(1, 1) * r[1] + R(1, 2) * r[2] + t[1],
                         R(2, 0) * r[0] + R(2, 1) * r[1] + R(2, 2) * r[2] + t[2]);
            Math::Vector<P, 2> pixel;
            Vec3 Pt;
            P cf(0), rf(0), d(0);
            bool usable = cam.tryProjectToPix(q, pixel);
            if (usable) {
                // Round to the nearest pixel; floor keeps -0.6 at -1 (outside).
                cf = std::floor(pixel[0] + P(0.5));
                rf = std::floor(pixel[1] + P(0.5));
                usable = cf >= P(0) && cf < P(width) && rf >= P(0) && rf < P(height);
            }
            if (usable) {
                const size_t at = size_t(rf) * pitch + size_t(cf);
                d = useFloat ? floatDepth[at] : P(shortDepth[at]) * P(0.001);
                // Not greater than 0 includes NaN.
                usable = d > P(0) && cam.tryUnprojectFromPix(Math::Vector<P, 2>(cf, rf), Pt, d);
            }
            if (usable) {
                const P dx = q[0] - Pt[0], dy = q[1] - Pt[1], dz = q[2] - Pt[2];
                usable = dx * dx + dy * dy + dz * dz < maxSq;
            }
            if (!usable) {
                // Skipped points keep zero entries, so a re-estimation reads no stale value.
                res[i] = P(0);
                sq[i] = P(0);
                jac[i] = Jacobian();
                continue;
            }
            const P nx = R(0, 0) * r[3] + R(0, 1) * r[4] + R(0, 2) * r[5];
            const P ny = R(1, 0) * r[3] + R(1, 1) * r[4] + R(1, 2) * r[5];
            const P nz = R(2, 0) * r[3] + R(2, 1) * r[4] + R(2, 2) * r[5];
            const P e = nx * (Pt[0] - q[0]) + ny * (Pt[1] - q[1]) + nz * (Pt[2] - q[2]);
            res[i] = e;
            sq[i] = e * e;
            jac[i] = Jacobian(nx, ny, nz, q[1] * nz - q[2] * ny, q[2] * nx - q[0] * nz, q[0] * ny - q[1] * nx);
            observed[i].outlier = false;
            ++used;
            sum += e * e;
        }
        if (weightFunction && used > 0) reestimate();
        return sum;
    }

    virtual P evaluatePoseRapvis(const Math::SE3<P>& pose, const bool /*weightedError*/) {
        static_assert(std::is_same<P, float>::value, "the vision library's ICP kernel is single precision");
        flagAll();
        if (!AR_CHECK((depthmapFloat.pixels()!=NULL && volume(depthmapFloat.size())!=0) || (depthmapUShort.pixels()!=NULL && volume(depthmapUShort.size())!=0)))
            return P(0);
        if (!AR_CHECK(reference_points_normals)) return P(0);
        const unsigned n = usableCount();
        if (!AR_CHECK(camera) || depthmapUShort.pixels() == NULL || n == 0) return P(0);
        const Math::SE3<P> T = pose * referencePose;
        const Math::Matrix<P, 3, 3>& R = T.rotation().matrix();
        const Vec3& t = T.translation();
        const float transform[12] = {R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1),
                                     R(1, 2), t[1],    R(2, 0), R(2, 1), R(2, 2), t[2]};
        const Math::Vector<P, 2> f = camera->getCorrectedFocalLengthVec();
        const Math::Vector<P, 2> c = camera->getPrincipalPoint();
        const Math::Vector<P, 2> inv = camera->getInvFocalLengthVec();
        const float values[6] = {f[0], f[1], c[0], c[1], inv[0], inv[1]};
        rapvisDistances.resize(n);
        for (unsigned i = 0; i < n; ++i) rapvisDistances[i] = P(0);
        static_assert(sizeof(Math::Vector<P, 6>) == 6 * sizeof(P), "six packed floats per point");
        const P maxSq = maxDistance * maxDistance;
        const int32_t status = rvsICPJacobianErrorSE3f32(
            depthmapUShort.pixels(), uint32_t(depthmapUShort.width()), uint32_t(depthmapUShort.height()),
            uint32_t(depthmapUShort.bufferSize()(0) * 2), reinterpret_cast<const float*>(reference_points_normals->data()),
            n, transform, values, maxSq, rapvisDistances.data(), residuals.data(),
            reinterpret_cast<float*>(jacobians.data()));
        if (!AR_CHECK(status == 0)) return P(0);
        int used = 0;
        P sum(0);
        for (unsigned i = 0; i < n; ++i) squaredResiduals[i] = residuals[i] * residuals[i];
        for (unsigned i = 0; i < n; ++i) {
            if (rapvisDistances[i] < maxSq) {
                observedPoints[i].outlier = false;
                ++used;
                sum += squaredResiduals[i];
            } else {
                observedPoints[i].outlier = true;
            }
        }
        if (used > 0 && weightFunction) reestimate();
        return sum;
    }

    // The weighted normal equations of the latest evaluation: the upper
    // triangle of H (diagonal included) and g; the pose is not read.
    void addConstraints(const Math::SE3<P>& /*pose*/, Math::Matrix<P, 6, 6>& H, Math::Vector<P, 6>& g) override {
        inlierCount = 0;
        const unsigned n = std::min(std::min(unsigned(residuals.size()), unsigned(observedPoints.size())),
                                    unsigned(jacobians.size()));
        const ObservedICPPoint* observed = observedPoints.data();
        const P* res = residuals.data();
        const Jacobian* jac = jacobians.data();
        // Accumulated locally: H and g are touched once at the end, in the same order of sums.
        P h[21], v[6];
        for (int k = 0; k < 21; ++k) h[k] = P(0);
        for (int k = 0; k < 6; ++k) v[k] = P(0);
        bool any = false;
        for (unsigned i = 0; i < n; ++i) {
            if (observed[i].outlier) continue;
            const P e = res[i];
            const Jacobian& J = jac[i];
            const P w = weightFunction ? weightFunction->evaluate(e * e).first : P(1);
            if (!(w > P(0))) continue;
            int k = 0;
            for (int a = 0; a < 6; ++a) {
                const P wa = w * J[a];
                v[a] += (w * e) * J[a];
                for (int b = a; b < 6; ++b) h[k++] += wa * J[b];
            }
            any = true;
            ++inlierCount;
        }
        if (any) {
            int k = 0;
            for (int a = 0; a < 6; ++a) {
                g[a] += v[a];
                for (int b = a; b < 6; ++b) H(a, b) += h[k++];
            }
        }
        normalMatrix = H;
    }

    std::shared_ptr<Camera<P>> camera;
    Image<P const> depthmapFloat;
    Image<unsigned short const> depthmapUShort;
    Common::Vector<ObservedICPPoint> observedPoints;
    P maxDistance = P(0.1);
    const ReferenceVector* reference_points_normals = nullptr;
    Math::SE3<P> referencePose;
    Math::Matrix<P, 6, 6> normalMatrix;
    Common::Vector<Jacobian> jacobians;
    Common::Vector<P> residuals;
    Common::Vector<P> squaredResiduals;
    Common::Vector<P> rapvisDistances;
    Math::Optimization::WeightFunction<P>* weightFunction = nullptr;
    int inlierCount = 0;
    bool useRapvis = false;

private:
    static int volume(const Math::Vec2I& size) { return ICPHelpers::volume(size); }

    // The points the arrays have room for (setPointsNormals sized them).
    unsigned usableCount() const {
        const unsigned n = unsigned(reference_points_normals->size());
        if (n <= observedPoints.size()) return n;
        AR_REPORT("reference points beyond the sized per-point arrays");
        return unsigned(observedPoints.size());
    }

    void flagAll() {
        for (ObservedICPPoint& o : observedPoints) o.outlier = true;
    }

    // The weight function's estimate reorders what it reads: it gets a copy.
    void reestimate() {
        const unsigned n = squaredResiduals.size();
        mEstimateScratch.resize(n);
        if (n) std::memcpy(mEstimateScratch.data(), squaredResiduals.data(), n * sizeof(P));
        weightFunction->estimate(mEstimateScratch.data(), mEstimateScratch.data() + n);
    }

    Common::Vector<P> mEstimateScratch;
};

// The same constraint labelled with the keyframe whose points it holds.
template <class P, class ID>
class ICPDepthMapPoseConstraintWithId : public ICPDepthMapPoseConstraint<P> {
public:
    ID keyframeId; // invalid slot and unique id until the owner sets it
};

} // namespace CV
} // namespace AR
