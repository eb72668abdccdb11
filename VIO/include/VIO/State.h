// The filter state of the default tracker: nominal navigation and
// calibration values, the poses of the sliding window, the in-state feature
// parameters and the error covariance, plus the placement of the optional
// calibration blocks in the error state (EKFOffsets).
//
// Error-state layout: wbias 0..2, OmSB 3..5 (Rsb_true = Rsb Exp(dtheta)),
// abias 6..8, Tsb 9..11, Vsb 12..14, then the optional blocks Gamma (3),
// Delta (1), Kg, Ka, Ng, Na, Ombg, Ombc, Tbc (3 each) in that order, then 6
// per window item (position, rotation) and 3 per feature. Filter matrices are
// 148 x 148 row-major float storage of which the top-left size x size block
// is meaningful. The state manager is the only writer.
#pragma once

#include "Common/VIO/VIOTypes.h"

#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace VIO {

class SensorFusionParameters;

using SFType = float;
using TimeReal = double;  // seconds
using V3 = AR::Math::Vector<float, 3>;
using M3x3 = AR::Math::Matrix<float, 3, 3>;
using SE3Pose = AR::Math::SE3<float>;
using SO3Pose = AR::Math::SO3<float>;

constexpr int MIN_STATE_SIZE = 15;
constexpr int MAX_NAV_STATE_SIZE = 40;
constexpr int MAX_STATE_SIZE = 148;

using Vn = AR::Math::Vector<float, MAX_STATE_SIZE>;
using Mnxn = AR::Math::Matrix<float, MAX_STATE_SIZE, MAX_STATE_SIZE>;

// Documents at a call site whether the caller relies on P being symmetric.
enum class SymmetryRequired { NO, YES };

// Upper-triangular calibration matrix [[1+kx, nx, ny], [0, 1+ky, nz], [0, 0, 1+kz]], inverted in closed form.
M3x3 invertCalibrationMatrix(const V3& k, const V3& n);

class EKFOffsets {
public:
    int Gamma = -1;
    int Delta = -1;
    int Kg = -1;
    int Ka = -1;
    int Ng = -1;
    int Na = -1;
    int Ombg = -1;
    int Ombc = -1;
    int Tbc = -1;

    void setupStateIndicesFromConfig(const SensorFusionParameters& params);
    void addVariable(bool enabled, int& index, int dimension);
    // Reports an index outside the navigation block (an absent block: -1) and returns it unchanged.
    static int checkAndReturn(int index);
    int navStateSize() const;

private:
    int mNavSize = -1;
};

struct SlidingWindowItem {
    V3 Tsb;
    M3x3 Rsb;
    ARTimestamp timestamp = -1;
};

class State {
public:
    struct NavigationStates {
        V3 WBias;
        M3x3 Rsb = M3x3(AR::Math::IdentityMatrix(3));
        V3 Abias;
        V3 Tsb;
        V3 Vsb;
        V3 Gravity;
        float Delta = 0.0f;
        V3 Kg;
        V3 Ka;
        V3 Ng;
        V3 Na;
        M3x3 Ombg = M3x3(AR::Math::IdentityMatrix(3));
        M3x3 Ombc = M3x3(AR::Math::IdentityMatrix(3));
        V3 Tbc;
        M3x3 KaInv = M3x3(AR::Math::IdentityMatrix(3));
        M3x3 KgInv = M3x3(AR::Math::IdentityMatrix(3));

        // The cached inverses from the configured ka/na and kg/ng.
        void init(const SensorFusionParameters& params);
        // Logs and reports a non-finite Tsb or Gravity or a Rsb that is no rotation; changes nothing.
        void validate() const;
    };

    using WindowVector = AR::Common::Vector<SlidingWindowItem>;
    using FeatureVector = AR::Common::Vector<V3>;

    State() = default;

    void init(const SensorFusionParameters& params);
    void initSize(int n) { mSize = n; }
    int size() const { return mSize; }

    // size := length of the variances; the top-left block of P becomes their diagonal.
    template <class V>
    void setErrorCovarMatrix(const V& variances) {
        setErrorCovarMatrix(&variances[0], static_cast<int>(variances.size()));
    }
    void setErrorCovarMatrix(const float* variances, int count);

    NavigationStates& getNavStates() { return mNavStates; }
    const NavigationStates& getNavStates() const { return mNavStates; }

    void addFeature(const V3& feature);
    void deleteFeature(int index);
    const V3& getFeature(int index) const { return mFeatures[static_cast<uint32_t>(index)]; }
    V3& getFeature(int index) { return mFeatures[static_cast<uint32_t>(index)]; }
    int numFeatures() const { return static_cast<int>(mFeatures.size()); }
    void clearInStateFeatures() { mFeatures.clear(); }

    void addSlidingWindowItem();
    void deleteOldestSlidingWindowItem();
    void clearSlidingWindow() { mWindow.clear(); }
    const WindowVector& getSlidingWindow() const { return mWindow; }
    WindowVector& getSlidingWindow() { return mWindow; }
    int numSlidingWindowItems() const { return static_cast<int>(mWindow.size()); }

    ARTimestamp getFrameTimestamp() const { return mFrameTimestamp; }
    void setFrameTimestamp(ARTimestamp t) { mFrameTimestamp = t; }

    const EKFOffsets& getOffsets() const { return mOffsets; }

    Mnxn& P() { return mP; }
    const Mnxn& P() const { return mP; }

    // Rsb re-orthonormalised to first order with Tsb; cov is [theta, p] x [theta, p] from P (rotation first).
    void getBodyPoseAndCov(SE3Pose& pose, AR::Math::Matrix<float, 6, 6>& cov, float& delta) const;
    void assertCovIsSymmetric(SymmetryRequired) const {}

private:
    int mSize = 0;
    NavigationStates mNavStates;
    WindowVector mWindow;
    FeatureVector mFeatures;
    Mnxn mP;
    ARTimestamp mFrameTimestamp = -1;
    EKFOffsets mOffsets;
};

// R - 1/2 (R R^T - I) R: one first-order step back toward a rotation.
M3x3 reorthonormalise(const M3x3& r);
// A pose from a state rotation after one reorthonormalise step.
SE3Pose orthonormalPose(const M3x3& R, const V3& t);

// Whether every entry of R^T R - I is below tolerance in magnitude (a NaN fails).
bool isRotationWithin(const M3x3& r, float tolerance);

} // namespace VIO
