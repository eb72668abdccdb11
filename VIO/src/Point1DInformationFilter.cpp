/*
 * Refines the inverse depth of one image point with a Kalman filter whose state is a single
 * number. The point is held as (u, v, inverse depth) in its anchor camera frame; u and v stay
 * fixed while the third entry, with variance P, is updated. setupFilter must run before
 * measurements are filtered, and is ignored from then on until resetFilter is called. Each
 * measurement goes through prediction, checks on the innovation covariance and then fusion; a
 * refused one leaves the estimate and P as they were.
 */
#include "VIO/Point1DInformationFilter.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace VIO {

namespace {
bool loggingErrors() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::ERROR; }
} // namespace

Point1DInformationFilter::DebugInformationFilter::~DebugInformationFilter() {
    const std::string text = summary();
    if (!text.empty())
        std::fputs(text.c_str(), stdout);
}

std::string Point1DInformationFilter::DebugInformationFilter::summary() const {
    if (numMeasurements.load() < 1)
        return std::string();
    char buf[256];
    std::snprintf(buf, sizeof(buf),
                  "Point1DInformationFilter: numMeasurements %d\n"
                  "Point1DInformationFilter: numRejectedForIllConditioned %d\n"
                  "Point1DInformationFilter: numNegativeDepths %d\n",
                  numMeasurements.load(), numRejectedForIllConditioned.load(), numNegativeDepths.load());
    return buf;
}

Point1DInformationFilter::DebugInformationFilter& Point1DInformationFilter::debugInformation() {
    // A function-local static gives all filters one set of counters. It is destroyed at normal
    // program exit, when its destructor prints the totals.
    static DebugInformationFilter counters;
    return counters;
}

Point1DInformationFilter::Point1DInformationFilter()
    : inverseDepthCoordStateVec(0.0f, 0.0f, 0.0f), predictedState(0.0f, 0.0f, 0.0f), innovation(0.0f, 0.0f),
      J(0.0f, 0.0f) {}

void Point1DInformationFilter::resetFilter() {
    isSetUp = false;
    numUpdates = 0;
}

void Point1DInformationFilter::setupFilter(const SE3Pose& anchorPose_, const V2& anchorCoords, float initInverseDepth,
                                           float initVariance) {
    if (isSetUp)
        return;
    AR_ASSERT(initInverseDepth > 0);
    anchorPose = anchorPose_;
    inverseDepthCoordStateVec = V3(anchorCoords(0), anchorCoords(1), initInverseDepth);
    P = initVariance;
    Q = 0.001f;
    isSetUp = true;
}

void Point1DInformationFilter::predictionKalmanFilter() {
    predictedState = inverseDepthCoordStateVec;
    // The point is static, so prediction keeps the value and widens the variance: P = 0.5 gives
    // Pminus = 0.501. P itself is not written, so refused measurements do not pile up process
    // noise.
    Pminus = P + Q;
}

bool Point1DInformationFilter::filterNewMeasurements(const PointWithCov& measurement, const SE3Pose& cameraPose) {
    ++debugInformation().numMeasurements;
    predictionKalmanFilter();
    return updateFromMeasurements(measurement, cameraPose);
}

bool Point1DInformationFilter::updateFromMeasurements(const PointWithCov& measurement, const SE3Pose& cameraPose) {
    if (updateKalmanFilter(measurement.cam, cameraPose, measurement.cov)) {
        ++numUpdates;
        return true;
    }
    hadRejection = true;
    AR_LOG_INFO("updateKalmanFilter (1D EKF) rejected bad measurement");
    return false;
}

// h is the point in the current camera frame scaled by its inverse depth rho: h = Rc Ra^T (u, v,
// 1) + rho t. The scale cancels in h(0) / h(2), and h stays finite for far points with rho near 0.
// t is also the derivative of h by rho.
void Point1DInformationFilter::relative(const SE3Pose& cameraPose, const V3& X, V3& h, V3& t) const {
    // cameraPose * anchorPose^-1 = (Rc Ra^T, tc - Rc Ra^T ta), applied as
    // matrix-vector products: Rc (Ra^T (u, v, 1)) and Rc (Ra^T ta).
    const auto& Ra = anchorPose.rotation().matrix();
    const auto& Rc = cameraPose.rotation().matrix();
    const V3& ta = anchorPose.translation();
    float a[3], b[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = Ra(0, i) * X(0) + Ra(1, i) * X(1) + Ra(2, i);
        b[i] = Ra(0, i) * ta(0) + Ra(1, i) * ta(1) + Ra(2, i) * ta(2);
    }
    for (int i = 0; i < 3; ++i) {
        const float ra = Rc(i, 0) * a[0] + Rc(i, 1) * a[1] + Rc(i, 2) * a[2];
        const float rb = Rc(i, 0) * b[0] + Rc(i, 1) * b[1] + Rc(i, 2) * b[2];
        t(i) = cameraPose.translation()(i) - rb;
        h(i) = ra + X(2) * t(i);
    }
}

void Point1DInformationFilter::computeProjection(const SE3Pose& cameraPose, const V3& X, V2& z) const {
    V3 h, t;
    relative(cameraPose, X, h, t);
    z = V2(h(0) / h(2), h(1) / h(2));
}

void Point1DInformationFilter::computeMeasurementJacobian(const SE3Pose& cameraPose, const V3& X) {
    V3 h, t;
    relative(cameraPose, X, h, t);
    J = jacobian(h, t);
}

// Quotient rule for (h0 / h2, h1 / h2) with t as the derivative of h. For h = (0, 0, 1) and t =
// (0.1, 0, 0) it gives (0.1, 0). With t = 0 it gives zero: without a baseline the measurement says
// nothing about depth.
V2 Point1DInformationFilter::jacobian(const V3& h, const V3& t) {
    const float iz = 1.0f / h(2);
    return V2(t(0) * iz - t(2) * h(0) * iz * iz, t(1) * iz - t(2) * h(1) * iz * iz);
}

bool Point1DInformationFilter::updateKalmanFilter(const V2& z, const SE3Pose& cameraPose, const M2& R) {
    const float rhoMinus = predictedState(2);
    if (rhoMinus <= 0.0f)
        return false;

    V3 h, t;
    relative(cameraPose, predictedState, h, t);
    const float iz = 1.0f / h(2);
    const V2 zHat(h(0) * iz, h(1) * iz);
    J = V2((t(0) - t(2) * zHat(0)) * iz, (t(1) - t(2) * zHat(1)) * iz);

    M2 S;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            S(r, c) = J(r) * Pminus * J(c) + R(r, c);

    const float tr = S(0, 0) + S(1, 1);
    const float d = tr * tr - 4.0f * (S(0, 0) * S(1, 1) - S(0, 1) * S(1, 0));
    if (d < -1e-6f) {
        if (loggingErrors())
            AR::Common::logMultilineString("Matrix " + AR::Math::to_string(S) + " has no eigendecomposition",
                                           AR::Common::Logger::ERROR);
        return false;
    }
    // Closed-form eigenvalues, smaller one first. For S = diag(2, 1) the trace is 3, d = 9 - 8 =
    // 1, and the values are 1 and 2. Rounding can push d just below zero when both are equal,
    // hence the clamp.
    const float root = std::sqrt(std::max(d, 0.0f));
    const V2 eigenV((tr - root) * 0.5f, (tr + root) * 0.5f);
    if (eigenV(0) <= 0.0f || eigenV(1) <= 0.0f) {
        if (loggingErrors())
            AR::Common::logMultilineString("Non-positive eigenvalues in Point1DInformationFilter. cameraCoords=" +
                                               AR::Math::to_string(z) + " eigenV=" + AR::Math::to_string(eigenV) +
                                               "\nLambda=\n" + AR::Math::to_string(S),
                                           AR::Common::Logger::ERROR);
        AR_ASSERT(eigenV( 0 ) > SFType(-1e-4f*std::max<SFType>(1, fabs(eigenV(1)))));
        return false;
    }
    if (eigenV(1) > 1e6f * eigenV(0)) {  // lambda1 / lambda0 > 1e6, lambda0 > 0
        AR_LOG_INFO("System ill-conditioned: EVs %f %f", double(eigenV(0)), double(eigenV(1)));
        ++debugInformation().numRejectedForIllConditioned;
        return false;
    }

    innovation = V2(z(0) - zHat(0), z(1) - zHat(1));

    const float rhoBefore = inverseDepthCoordStateVec(2);
    if (!(rhoBefore > 0.0f)) {
        AR_LOG_ERROR("Bad depth in Point1DInformationFilter. inverse depth %f, previous %f", double(rhoBefore),
                     double(rhoMinus));
        return false;
    }

    // K = P- J^T S^-1 through the adjugate of S.
    const float invDet = 1.0f / (S(0, 0) * S(1, 1) - S(0, 1) * S(1, 0));
    const float a = (J(0) * S(1, 1) - J(1) * S(1, 0)) * invDet;
    const float b = (-J(0) * S(0, 1) + J(1) * S(0, 0)) * invDet;
    const V2 K(Pminus * a, Pminus * b);
    const float rho = rhoMinus + K(0) * innovation(0) + K(1) * innovation(1);
    // Written so that a NaN inverse depth (no geometry: the point in the camera's plane) is refused too.
    if (!(rho > 0.0f)) {
        AR_LOG_INFO("Negative depth %f (previous %f)", double(1.0f / rho), double(1.0f / rhoMinus));
        ++debugInformation().numNegativeDepths;
        // Keep the last good inverse depth so that later frames can still update it.
        return false;
    }
    // A huge or infinite innovation overflows to rho = +inf (depth 0), which
    // would be kept and make every later prediction NaN.
    if (!std::isfinite(rho)) {
        AR_LOG_INFO("Inverse depth %f is not finite (previous %f)", double(rho), double(rhoMinus));
        return false;
    }
    // The stored state and P are written from here on, after the last refusal, so a false return
    // changes neither.
    inverseDepthCoordStateVec(2) = rho;
    AR_LOG_VERBOSE("Depth %f (previous %f)", double(1.0f / rho), double(1.0f / rhoMinus));

    // Joseph form with the full R: (1 - K J)^2 P- + K R K^T.
    const float oneMinusKJ = 1.0f - (K(0) * J(0) + K(1) * J(1));
    const float KRK = K(0) * (R(0, 0) * K(0) + R(0, 1) * K(1)) + K(1) * (R(1, 0) * K(0) + R(1, 1) * K(1));
    // In the same trace this is 0.25 * 1 + 0.25 = 0.5, half the predicted variance.
    P = oneMinusKJ * oneMinusKJ * Pminus + KRK;
    return true;
}

// Divides (u, v, 1) by the inverse depth to get the point in the anchor frame, then undoes the
// anchor pose with Ra^T (pa - ta). For the state (0.1, 0.2, 0.5), pa is (0.2, 0.4, 2). The inverse
// depth must not be zero.
V3 Point1DInformationFilter::getWorld3Dlocation() const {
    const V3& X = inverseDepthCoordStateVec;
    AR_ASSERT(inverseDepthCoordStateVec( 2 ) != 0.0f);
    const float iz = 1.0f / X(2);
    const V3 pa(X(0) * iz, X(1) * iz, iz);
    return anchorPose.rotation().matrix().T() * (pa - anchorPose.translation());
}

} // namespace VIO
