// VIO::Point1DInformationFilter: the depth of one tracked image point that is
// not part of the EKF state. The point is fixed by its normalised coordinates
// (u, v) in an anchor camera; only its inverse depth rho is estimated, by a
// scalar Kalman filter fed with the point's 2-D observations in later frames
// whose camera poses are taken as known.
//
// Poses map world points into a camera (p_c = R * p_w + t). One thread per
// filter; the process-wide diagnostic counters are atomic.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "Common/VIO/VIOTypes.h"

#include <atomic>
#include <string>

namespace VIO {

class Point1DInformationFilter {
public:
    using M2 = AR::Math::Matrix<float, 2, 2>;

    // Shared by all filters; printed at process exit once a measurement was filtered.
    struct DebugInformationFilter {
        std::atomic<int> numMeasurements{0};
        std::atomic<int> numRejectedForIllConditioned{0};
        std::atomic<int> numNegativeDepths{0};

        ~DebugInformationFilter();
        // The exit lines; empty while no measurement was filtered.
        std::string summary() const;
    };
    static DebugInformationFilter& debugInformation();

    Point1DInformationFilter();

    void resetFilter();
    // Only the first call after construction or reset takes effect.
    void setupFilter(const SE3Pose& anchorPose, const V2& anchorCoords, float initInverseDepth, float initVariance);

    void predictionKalmanFilter();
    // Predicts, then updates with the measurement's coordinates and covariance.
    bool filterNewMeasurements(const PointWithCov& measurement, const SE3Pose& cameraPose);
    // Updates from the prediction already stored.
    bool updateFromMeasurements(const PointWithCov& measurement, const SE3Pose& cameraPose);
    bool updateKalmanFilter(const V2& z, const SE3Pose& cameraPose, const M2& R);

    // z = pi(R_r * (X0, X1, 1) + X2 * t_r) with (R_r, t_r) = cameraPose * anchorPose^-1.
    void computeProjection(const SE3Pose& cameraPose, const V3& X, V2& z) const;
    // Stores J = dz/drho at X.
    void computeMeasurementJacobian(const SE3Pose& cameraPose, const V3& X);

    V3 getWorld3Dlocation() const;
    bool isFilterSetup() const { return isSetUp; }
    float getLatestInverseDepthValue() const { return inverseDepthCoordStateVec(2); }

    V3 inverseDepthCoordStateVec;  // (u, v, rho)
    V3 predictedState;
    float P = 0.0f;       // variance of rho
    float Pminus = 0.0f;  // predicted variance
    float Q = 0.0f;       // process noise of rho
    V2 innovation;
    V2 J;                 // dz/drho of the last update
    SE3Pose anchorPose;
    bool isSetUp = false;
    int numUpdates = 0;
    bool hadRejection = false;

private:
    // h(rho) and the relative translation t_r.
    void relative(const SE3Pose& cameraPose, const V3& X, V3& h, V3& t) const;
    static V2 jacobian(const V3& h, const V3& t);
};

} // namespace VIO
