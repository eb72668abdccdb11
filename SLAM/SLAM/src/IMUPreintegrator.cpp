#include "SLAM/IMUPreintegrator.h"

#include "AR/CV/Image/Image.h"
#include "AR/Common/Logger.h"
#include "AR/Math/LU.h"
#include "AR/Math/SO3.h"

#include <algorithm>
#include <cmath>

namespace SLAM {

namespace {

using V3 = IMUPreintegrator::V3;
using M3x3 = IMUPreintegrator::M3x3;
using M9x9 = IMUPreintegrator::M9x9;

constexpr double kUnsetTime = static_cast<double>(AR::Common::UNINIT_TIMESTAMP);

M3x3 identity3() { return M3x3(AR::Math::IdentityMatrix(3)); }

M3x3 diagonal(const V3& d) {
    M3x3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = i == j ? d[i] : 0.f;
    return m;
}

// The rotation exponential: series coefficients below 0.01 rad, identity-like
// ones for a zero (or NaN) vector.
M3x3 expRotation(const V3& theta) { return AR::Math::SO3<float>::exp(theta).matrix(); }

V3 valueOf(const AR::Common::SensorMeasurement<float>& s) { return V3(s.x, s.y, s.z); }

// Writes the 3x3 block (r, c) of m and its mirror (c, r) from b; for a
// diagonal block (r == c) the upper triangle of b is mirrored.
void putBlock(M9x9& m, int r, int c, const M3x3& b) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (r == c && j < i) continue;
            m(r + i, c + j) = b(i, j);
            m(c + j, r + i) = b(i, j);
        }
}

M3x3 getBlock(const M9x9& m, int r, int c) {
    M3x3 b;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b(i, j) = m(r + i, c + j);
    return b;
}

// a b^T.
M3x3 timesTransposed(const M3x3& a, const M3x3& b) {
    M3x3 r;
    AR::Math::assignMatrixMultiply(r, a, b.T());
    return r;
}

// g Q g^T dt for a symmetric Q: the upper triangle, mirrored.
M3x3 noiseBlock(const M3x3& g, const M3x3& q, float dt) {
    const M3x3 gq = g * q;
    M3x3 n;
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            float s = 0.f;
            for (int k = 0; k < 3; ++k) s += gq(i, k) * g(j, k);
            n(i, j) = s * dt;
            n(j, i) = n(i, j);
        }
    return n;
}

// The largest of the values added, or NaN once a NaN was added.
struct MaxAbs {
    double value = 0.0;
    void add(double v) {
        v = std::fabs(v);
        if (!std::isnan(value) && (std::isnan(v) || v > value)) value = v;
    }
};

// Largest |entry| (of entry - identity when subtractIdentity).
double maxAbs(const M9x9& m, bool subtractIdentity) {
    MaxAbs best;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) best.add(double(m(i, j)) - (subtractIdentity && i == j ? 1.0 : 0.0));
    return best.value;
}

} // namespace

std::atomic<int> IMUPreintegrator::mPreintegratorCount{0};

IMUPreintegrator::IMUPreintegrator(ARTimestamp t0, const V3& accelNoise, const V3& gyroNoise, float gyroAlpha,
                                   float accelAlpha, float vsbAlpha)
    : mGyroAlpha(gyroAlpha),
      mAccelAlpha(accelAlpha),
      mVsbAlpha(vsbAlpha),
      mLastSensorTimeStamp(static_cast<double>(t0) * NS2S),
      mFirstSensorTimeStamp(static_cast<double>(t0) * NS2S),
      mInitialVelocity(),
      mPrecision(),
      mSqrPrecision(),
      mAccelNoise(diagonal(accelNoise)),
      mGyroNoise(diagonal(gyroNoise)),
      mStartPose(),
      mLatestBodyPose(),
      mMaxIntegrationTime(2000000000.0),
      mIsValid(true),
      mStartedFresh(true),
      mFinalized(false) {
    clearIntegration();
    AR_ASSERT(mGyroAlpha == .1f);
    AR_ASSERT(mAccelAlpha == .1f);
    AR_ASSERT(mVsbAlpha == .5f);
    ++mPreintegratorCount;
}

IMUPreintegrator::IMUPreintegrator(const IMUPreintegrator& other)
    : AR::Common::RefCounterThreadSafe(),
      mGyroAlpha(other.mGyroAlpha),
      mAccelAlpha(other.mAccelAlpha),
      mVsbAlpha(other.mVsbAlpha),
      mLastSensorTimeStamp(other.mLastSensorTimeStamp),
      mFirstSensorTimeStamp(other.mLastSensorTimeStamp),
      mGyroMeasurements(other.mGyroMeasurements),
      mAccelMeasurements(other.mAccelMeasurements),
      mInitialVelocity(other.mVelocity),
      mPrecision(),
      mSqrPrecision(),
      mAccelNoise(other.mAccelNoise),
      mGyroNoise(other.mGyroNoise),
      mStartPose(other.mLatestBodyPose),
      mLatestBodyPose(),
      mMaxIntegrationTime(other.mMaxIntegrationTime),
      mIsValid(true),
      mStartedFresh(false),
      mFinalized(false) {
    clearIntegration();
    mRotation = other.mLatestBodyPose.rotation().matrix();
    mPosition = other.mLatestBodyPose.translation();
    mVelocity = other.mVelocity;
    AR_ASSERT(other.mIsValid);
    AR_ASSERT(mGyroMeasurements.size() == other.mGyroMeasurements.size());
    AR_ASSERT(mAccelMeasurements.size() == other.mAccelMeasurements.size());
    AR_ASSERT(mGyroAlpha == .1f);
    AR_ASSERT(mAccelAlpha == .1f);
    AR_ASSERT(mVsbAlpha == .5f);
    ++mPreintegratorCount;
}

IMUPreintegrator::~IMUPreintegrator() { --mPreintegratorCount; }

void IMUPreintegrator::clearIntegration() {
    mGyroBias = V3();
    mAccelBias = V3();
    mGravity = V3();
    mTimeOffset = 0.0;
    mGyroOuterMatrix = identity3();
    mAccelMatrix = identity3();
    mGyroInnerMatrix = identity3();
    mRotation = identity3();
    mVelocity = V3();
    mPosition = V3();
    mAccumulatedDt = 0.0;
    mCovariance = M9x9();
    mTransition = M9x9(AR::Math::IdentityMatrix(9));
    mLatestAuxPose = SE3Pose();
    mNumIntegrated = 0;
}

void IMUPreintegrator::setIntegrationParams(const V3& gyroBias, const V3& accelBias, const M3x3& gyroOuter,
                                            const V3& gravity, double timeOffset, const M3x3& accelMatrix,
                                            const M3x3& gyroInner) {
    mGyroBias = gyroBias;
    mAccelBias = accelBias;
    mGyroOuterMatrix = gyroOuter;
    mGravity = gravity;
    mTimeOffset = timeOffset;
    mAccelMatrix = accelMatrix;
    mGyroInnerMatrix = gyroInner;
}

void IMUPreintegrator::setInertialNoise(V3 accelNoise, V3 gyroNoise) {
    mAccelNoise = diagonal(accelNoise);
    mGyroNoise = diagonal(gyroNoise);
}

void IMUPreintegrator::reset(double t) {
    clearIntegration();
    mLastSensorTimeStamp = t;
    mFirstSensorTimeStamp = t;
}

void IMUPreintegrator::setValid(bool valid) {
    if (mIsValid && !valid)
        reset(kUnsetTime);
    mIsValid = valid;
}

void IMUPreintegrator::integrateInertialMeasurement(float dt, V3 accel, V3 gyro) {
    const V3 theta = mGyroOuterMatrix * (mGyroInnerMatrix * (gyro - mGyroBias)) * dt;
    const V3 force = mAccelMatrix * (accel - mAccelBias);
    mPosition = mPosition + mVelocity * dt;
    mVelocity = mVelocity + mGravity * dt + (mRotation * force) * dt;
    mRotation = mRotation * expRotation(theta);
}

void IMUPreintegrator::rungeKutta(float dt, const V3& accel, const V3& gyro) {
    if (!(dt > 0.f))
        return;
    const float sixth = 1.f / 6.f, third = 1.f / 3.f, twoThirds = 2.f / 3.f;
    const V3 theta = mGyroOuterMatrix * (mGyroInnerMatrix * (gyro - mGyroBias)) * dt;
    const V3 force = mAccelMatrix * (accel - mAccelBias);
    const M3x3 halfway = mRotation * expRotation(theta * 0.5f);
    const M3x3 end = mRotation * expRotation(theta);
    const V3 k0 = mRotation * force + mGravity;
    const V3 kHalf = halfway * force + mGravity;
    const V3 k1 = end * force + mGravity;
    const V3 v0 = mVelocity;
    mVelocity = mVelocity + (k0 * sixth + kHalf * twoThirds + k1 * sixth) * dt;
    mPosition = mPosition + (v0 + (k0 * sixth + kHalf * third) * dt) * dt;
    mRotation = end;
}

void IMUPreintegrator::processInertialMeasurements(const V3& accel, const V3& gyro, double dt,
                                                   bool withCovariance) {
    mAccumulatedDt += dt;
    if (withCovariance) {
        updateCovariance(static_cast<float>(mAccumulatedDt), accel, gyro, mAccelNoise, mGyroNoise);
        mAccumulatedDt = 0.0;
    }
    integrateInertialMeasurement(static_cast<float>(dt), accel, gyro);
}

void IMUPreintegrator::preintegrate(const SensorMeasurementVector& samples, ARTimestamp frameTime) {
    if (!mIsValid)
        return;
    for (const auto& meas : samples) {
        if (meas.type == AR::Common::SENSOR_ACCELEROMETER) {
            mAccelMeasurements.push_back(meas);
        } else if (meas.type == AR::Common::SENSOR_GYRO) {
            mGyroMeasurements.push_back(meas);
        } else {
            AR_LOG_ERROR("Unknown imu type %d", static_cast<int>(meas.type));
            continue;
        }
        const double ts = static_cast<TimeReal>(meas.getNanoSeconds()) * NS2S;
        if (!(ts >= mFirstSensorTimeStamp))
            AR::Common::logError("static_cast<TimeReal>(meas.timeStamp)*NS2S >= mFirstSensorTimeStamp", __FILE__,
                                 __PRETTY_FUNCTION__, __LINE__);
        if (ts - mFirstSensorTimeStamp > mMaxIntegrationTime)
            setValid(false);
    }
    if (!mIsValid)
        return;
    if (mAccelMeasurements.empty() || mGyroMeasurements.empty())
        return;

    // Start each stream at its last sample before the other stream's first one.
    const uint32_t numAccel = mAccelMeasurements.size(), numGyro = mGyroMeasurements.size();
    const int64_t firstGyro = mGyroMeasurements[0].getNanoSeconds();
    const int64_t firstAccel = mAccelMeasurements[0].getNanoSeconds();
    uint32_t accel = 1;
    while (accel < numAccel && mAccelMeasurements[accel].getNanoSeconds() < firstGyro) ++accel;
    --accel;
    uint32_t gyro = 1;
    while (gyro < numGyro && mGyroMeasurements[gyro].getNanoSeconds() < firstAccel) ++gyro;
    --gyro;

    const double endTime = static_cast<double>(frameTime) * NS2S + mTimeOffset;
    // The streams are paired by position: each step takes one sample of each.
    while (accel < numAccel && gyro < numGyro) {
        const auto& a = mAccelMeasurements[accel];
        const auto& g = mGyroMeasurements[gyro];
        const double tstep = static_cast<double>(std::min(a.getNanoSeconds(), g.getNanoSeconds())) * NS2S;
        if (tstep > endTime)
            break;
        AR_ASSERT(mLastSensorTimeStamp != AR::Common::UNINIT_TIMESTAMP);
        const double dt = tstep - mLastSensorTimeStamp;
        mAccumulatedDt += dt;
        integrateInertialMeasurement(static_cast<float>(dt), valueOf(a), valueOf(g));
        mLastSensorTimeStamp = tstep;
        ++accel;
        ++gyro;
        ++mNumIntegrated;
    }

    // The rest of the way to the frame time with the first pair after it;
    // the covariance takes in all the time since its last update here only.
    const double dtEnd = endTime - mLastSensorTimeStamp;
    if (mLastSensorTimeStamp > 0.0 && dtEnd >= 0.0) {
        if (accel < numAccel && gyro < numGyro) {
            const V3 a = valueOf(mAccelMeasurements[accel]), g = valueOf(mGyroMeasurements[gyro]);
            mAccumulatedDt += dtEnd;
            updateCovariance(static_cast<float>(mAccumulatedDt), a, g, mAccelNoise, mGyroNoise);
            mAccumulatedDt = 0.0;
            integrateInertialMeasurement(static_cast<float>(dtEnd), a, g);
        }
        mLastSensorTimeStamp = endTime;
    }

    // The samples at the iterators are used again by the next call.
    mAccelMeasurements.erase(mAccelMeasurements.begin(), mAccelMeasurements.begin() + accel);
    mGyroMeasurements.erase(mGyroMeasurements.begin(), mGyroMeasurements.begin() + gyro);
}

void IMUPreintegrator::updateCovariance(float dt, const V3& accel, const V3& gyro, const M3x3& accelNoise,
                                        const M3x3& gyroNoise) {
    const M3x3 cg = mGyroOuterMatrix * mGyroInnerMatrix;
    const M3x3 dR = expRotation(cg * (gyro - mGyroBias) * dt);
    const M3x3 rf = mRotation * mAccelMatrix;
    // A, in 3x3 blocks: rotation row (dR^T, 0, 0), velocity row (B, I, 0),
    // position row (0, dt I, I).
    const V3 a = accel - mAccelBias;
    const M3x3 skew(0.f, -a[2], a[1], a[2], 0.f, -a[0], -a[1], a[0], 0.f);
    const M3x3 b = rf * skew * (-dt);
    const M3x3 dRt(dR.T());

    // Blocks of the covariance (symmetric: the upper ones are read).
    const M3x3 prr = getBlock(mCovariance, 0, 0), prv = getBlock(mCovariance, 0, 3), prp = getBlock(mCovariance, 0, 6);
    const M3x3 pvv = getBlock(mCovariance, 3, 3), pvp = getBlock(mCovariance, 3, 6), ppp = getBlock(mCovariance, 6, 6);
    const M3x3 ppv(pvp.T());

    // Cross terms with the new velocity error v' = B r + v.
    const M3x3 rWithV = timesTransposed(prr, b) + prv;   // cov(r, v')
    const M3x3 vWithV = b * prv + pvv;                   // cov(v', v)
    const M3x3 vWithP = b * prp + pvp;                   // cov(v', p)
    const M3x3 rWithP = prv * dt + prp;                  // cov(r, p')

    const M3x3 newRR = dRt * timesTransposed(prr, dRt) + noiseBlock(cg, gyroNoise, dt);
    const M3x3 newRV = dRt * rWithV;
    const M3x3 newRP = dRt * rWithP;
    const M3x3 newVV = b * rWithV + M3x3(vWithV.T()) + noiseBlock(rf, accelNoise, dt);
    const M3x3 newVP = vWithV * dt + vWithP;
    const M3x3 newPP = pvv * (dt * dt) + (pvp + ppv) * dt + ppp;

    putBlock(mCovariance, 0, 0, newRR);
    putBlock(mCovariance, 0, 3, newRV);
    putBlock(mCovariance, 0, 6, newRP);
    putBlock(mCovariance, 3, 3, newVV);
    putBlock(mCovariance, 3, 6, newVP);
    putBlock(mCovariance, 6, 6, newPP);

    // mTransition = A mTransition, row block by row block; the position rows
    // need the old velocity rows, so they go first.
    auto tr = mTransition.block<3, 9>(0, 0);
    auto tv = mTransition.block<3, 9>(3, 0);
    auto tp = mTransition.block<3, 9>(6, 0);
    tp += AR::Math::Matrix<float, 3, 9>(tv) * dt;
    AR::Math::addMatrixMultiply(tv, b, AR::Math::Matrix<float, 3, 9>(tr));
    const AR::Math::Matrix<float, 3, 9> oldRotationRows(tr);
    AR::Math::assignMatrixMultiply(tr, dRt, oldRotationRows);
}

void IMUPreintegrator::finalizeIntegration() {
    if (mFinalized)
        return;
    AR::Math::LU<float, 9> lu(mCovariance);
    mFinalized = true;

    // Column c solves L U x = e_c. Forward substitution skips the leading
    // zeros of e_c and the unit diagonal of U needs no division; both give
    // the same values as a plain solve.
    const M9x9& lower = lu.lower();
    const M9x9& upper = lu.upper();
    float y[9];
    for (int c = 0; c < 9; ++c) {
        for (int i = 0; i < c; ++i) y[i] = 0.f;
        for (int i = c; i < 9; ++i) {
            float s = 0.f;
            for (int m = c; m < i; ++m) s += lower(i, m) * y[m];
            y[i] = ((i == c ? 1.f : 0.f) - s) / lower(i, i);
        }
        for (int i = 8; i >= 0; --i) {
            float s = 0.f;
            for (int m = i + 1; m < 9; ++m) s += upper(i, m) * mPrecision(m, c);
            mPrecision(i, c) = y[i] - s;
        }
    }

    // Cholesky factor from the lower triangle; it stops at a pivot that is
    // not positive (a NaN pivot does not stop it).
    mSqrPrecision = M9x9();
    M9x9& l = mSqrPrecision;
    bool positiveDefinite = true;
    for (int i = 0; i < 9 && positiveDefinite; ++i)
        for (int j = 0; j <= i; ++j) {
            float s = 0.f;
            for (int k = 0; k < j; ++k) s += l(i, k) * l(j, k);
            if (j == i) {
                const float d = mPrecision(i, i) - s;
                if (d <= 0.f) {
                    positiveDefinite = false;
                    break;
                }
                l(i, i) = std::sqrt(d);
            } else {
                l(i, j) = (1.f / l(j, j)) * (mPrecision(i, j) - s);
            }
        }

    const M9x9 product = mCovariance * mPrecision;
    if (!(1e-3 > maxAbs(product, true)))
        AR::Common::logError("1e-3 > AR::Math::norm_max(covariance * precision - "
                             "AR::Math::Matrix<float>(AR::Math::IdentityMatrix(9)))",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // L L^T is symmetric and L lower triangular: its lower triangle is
    // compared with both mirrored entries of the precision.
    MaxAbs residual;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j <= i; ++j) {
            float llt = 0.f;
            for (int k = 0; k <= j; ++k) llt += l(i, k) * l(j, k);
            residual.add(double(mPrecision(i, j) - llt));
            residual.add(double(mPrecision(j, i) - llt));
        }
    if (!(1e-3 > residual.value / maxAbs(mPrecision, false)))
        AR::Common::logError("1e-3 > AR::Math::norm_max(precision - sqrPrecision * sqrPrecision.T()) / "
                             "AR::Math::norm_max(precision)",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);

    // A factor that is not finite, or one cut short, would give the bundle
    // adjustment NaN or lopsided weights: it must leave this constraint out.
    bool finite = true;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j <= i; ++j) finite = finite && std::isfinite(l(i, j));
    if (!positiveDefinite || !finite) {
        AR_LOG_ERROR("IMUPreintegrator::finalizeIntegration: the covariance is singular or not positive definite; "
                     "the preintegrator is marked invalid");
        mIsValid = false;
    }
}

IMUPreintegrator::SE3Pose IMUPreintegrator::getBodyPoseTransform() const {
    AR_ASSERT(mIsValid);
    // First-order re-orthonormalisation R - R (R^T R - I) / 2.
    M3x3 rtrMinusI = M3x3(mRotation.T()) * mRotation;
    for (int i = 0; i < 3; ++i) rtrMinusI(i, i) -= 1.f;
    const M3x3 r = mRotation - mRotation * rtrMinusI * 0.5f;
    const SE3Pose end(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()), mPosition);
    return end * mStartPose.inverse();
}

const IMUPreintegrator::M9x9& IMUPreintegrator::getSquaredPrecisionMatrix() const {
    AR_ASSERT(mFinalized);
    return mSqrPrecision;
}

} // namespace SLAM
