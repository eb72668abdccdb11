/*
 * Defines the layout and size of the filter state, along with helpers that keep its rotations
 * usable. The configuration decides which optional variables get an index after the fixed
 * navigation entries; window poses and features then extend the total size. Adding or removing one
 * of these changes the list and the size but not the covariance entries, so the caller has to move
 * or fill those itself.
 */
#include "VIO/State.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>
#include <cstring>

namespace VIO {

// Closed-form inverse of the upper triangular matrix with diagonal 1 + k and with n(0), n(1), n(2)
// at (0,1), (0,2), (1,2). No component of k may be -1. With k = (0.25, 0, 0) and n = 0 the first
// entry is 1 / 1.25 = 0.8.
M3x3 invertCalibrationMatrix(const V3& k, const V3& n) {
    const float a = 1.0f + k(0), d = 1.0f + k(1), f = 1.0f + k(2);
    return M3x3(1.0f / a, -n(0) / (a * d), (n(0) * n(2) - n(1) * d) / (a * d * f),  //
                0.0f, 1.0f / d, -n(2) / (d * f),                                 //
                0.0f, 0.0f, 1.0f / f);
}

// A single correction step that reduces a small error to roughly its square: a rotation scaled by
// 1.01 comes out scaled by about 0.99985. It suits only matrices that are already close to a
// rotation.
M3x3 reorthonormalise(const M3x3& r) {
    M3x3 e = r * r.T();
    for (int i = 0; i < 3; ++i) e(i, i) -= 1.0f;
    return r - (e * r) * 0.5f;
}

SE3Pose orthonormalPose(const M3x3& R, const V3& t) {
    return SE3Pose(SO3Pose(reorthonormalise(R), AR::Math::detail::NoEnforce()), t);
}

void EKFOffsets::setupStateIndicesFromConfig(const SensorFusionParameters& params) {
    const auto& a = params.Autocal;
    // Indices are handed out in the order of the calls below, so that order is the layout. Without
    // gravity but with Delta and Kg estimated, Delta sits at MIN_STATE_SIZE and Kg one after it.
    mNavSize = MIN_STATE_SIZE;
    addVariable(a.estimateGravity, Gamma, 3);
    addVariable(a.estimateDelta, Delta, 1);
    addVariable(a.estimateKg, Kg, 3);
    addVariable(a.estimateKa, Ka, 3);
    addVariable(a.estimateNg, Ng, 3);
    addVariable(a.estimateNa, Na, 3);
    addVariable(a.estimateOmbg, Ombg, 3);
    addVariable(a.estimateOmbc, Ombc, 3);
    addVariable(a.estimateTbc, Tbc, 3);
}

void EKFOffsets::addVariable(bool enabled, int& index, int dimension) {
    if (!enabled) {
        index = -1;
        return;
    }
    index = mNavSize;
    mNavSize += dimension;
    const int navSize = mNavSize;
    AR_ASSERT(navSize > MIN_STATE_SIZE && navSize <= MAX_STATE_SIZE);
}

int EKFOffsets::checkAndReturn(int index) {
    AR_ASSERT(index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE);
    return index;
}

int EKFOffsets::navStateSize() const {
    const int navSize = mNavSize;
    AR_ASSERT(navSize>=MIN_STATE_SIZE);
    return navSize;
}

// For calibration that is not estimated these inverses stay in force, since updateCalibrationCache
// recomputes only the estimated ones.
void State::NavigationStates::init(const SensorFusionParameters& params) {
    const IMUCalibration& c = params.StateInit.imuCalib;
    KaInv = invertCalibrationMatrix(c.ka, c.na);
    KgInv = invertCalibrationMatrix(c.kg, c.ng);
}

namespace {
// isGoodVector with denormals allowed, without its call on the common good path
// (this runs twice per IMU sample); the full check logs what is wrong.
bool goodAllowingTiny(const V3& v) {
    // A NaN fails these comparisons and so goes on to the full check.
    if (std::fabs(v(0)) <= 1e15f && std::fabs(v(1)) <= 1e15f && std::fabs(v(2)) <= 1e15f) return true;
    return AR::Math::isGoodVector(v, true);
}
} // namespace

bool isRotationWithin(const M3x3& m, float tolerance) {
    const float* r = &m(0, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            // Column products of R^T R, written so that a NaN fails.
            const float d = r[i] * r[j] + r[3 + i] * r[3 + j] + r[6 + i] * r[6 + j] - (i == j ? 1.0f : 0.0f);
            if (!(std::fabs(d) < tolerance)) return false;
        }
    return true;
}

void State::NavigationStates::validate() const {
    const bool Tsb_ok = goodAllowingTiny(Tsb);
    const bool Gravity_ok = goodAllowingTiny(Gravity);
    const bool Rsb_ok = isRotationWithin(Rsb, 1e-4f);
    if (Tsb_ok && Gravity_ok && Rsb_ok) return;
    if (AR::Common::Logger::getInstance().getLevel() != AR::Common::Logger::OFF)
        AR_LOG_ERROR("NavigationStates::validate() failing: Tsb = %s Vsb = %s\nRsb = %s",
                     AR::Math::to_string(Tsb).c_str(), AR::Math::to_string(Vsb).c_str(),
                     AR::Math::to_string(Rsb).c_str());
    AR_ASSERT(Tsb_ok && Gravity_ok && Rsb_ok);
}

void State::init(const SensorFusionParameters& params) {
    mOffsets.setupStateIndicesFromConfig(params);
    mNavStates.init(params);
    // Room up front so that adding window items and features does not allocate.
    mWindow.resize(static_cast<uint32_t>(std::max(params.Delaylineupdate.delayLineSize, 0)));
    mWindow.clear();
    mFeatures.resize(static_cast<uint32_t>(std::max(params.Features.maxInState, 0)));
    mFeatures.clear();
    mSize = mOffsets.navStateSize();
}

void State::setErrorCovarMatrix(const float* variances, int count) {
    if (!AR_CHECK(count >= 0 && count <= MAX_STATE_SIZE)) return;
    // The size changes here too, while the feature and window lists do not, so count has to match
    // what they hold. Entries outside the leading count by count block are left alone.
    mSize = count;
    for (int r = 0; r < count; ++r) {
        float* row = &mP(static_cast<size_t>(r), 0);
        std::memset(row, 0, sizeof(float) * static_cast<size_t>(count));
        row[r] = variances[r];
    }
}

void State::addFeature(const V3& feature_l) {
    AR_ASSERT(AR::Math::isGoodVector(feature_l));
    if (!AR_CHECK(mSize + 3 <= MAX_STATE_SIZE)) return;
    mFeatures.push_back(feature_l);
    mSize += 3;
}

void State::deleteFeature(int index) {
    // The size shrinks only if the erase really removed something. Closing the gap in the
    // covariance is left to StateManager::deleteFeatures.
    const uint32_t before = mFeatures.size();
    mFeatures.erase(mFeatures.begin() + index);
    if (mFeatures.size() < before) mSize -= 3;
}

void State::addSlidingWindowItem() {
    if (!AR_CHECK(mSize + 6 <= MAX_STATE_SIZE)) return;
    SlidingWindowItem item;
    item.Tsb = mNavStates.Tsb;
    item.Rsb = mNavStates.Rsb;
    item.timestamp = mFrameTimestamp;
    mWindow.push_back(item);
    mSize += 6;
}

void State::deleteOldestSlidingWindowItem() {
    const uint32_t before = mWindow.size();
    if (before == 0) {
        mWindow.pop_back();  // reports the empty window
        return;
    }
    mWindow.erase(mWindow.begin());
    mSize -= 6;
}

void State::getBodyPoseAndCov(SE3Pose& pose, AR::Math::Matrix<float, 6, 6>& cov, float& delta) const {
    pose = SE3Pose(SO3Pose(reorthonormalise(mNavStates.Rsb), AR::Math::detail::NoEnforce()), mNavStates.Tsb);
    // Attitude comes before position here, the reverse of the order in a window pose, so cov(0, 3)
    // is mP(3, 9).
    static const int kIdx[6] = {3, 4, 5, 9, 10, 11};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) cov(i, j) = mP(kIdx[i], kIdx[j]);
    delta = mNavStates.Delta;
}

} // namespace VIO
