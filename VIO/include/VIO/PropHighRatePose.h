// The pose at IMU rate. Every gyroscope/accelerometer pair is stored and the
// navigation state is propagated one step to the newest sample; once per
// camera frame the filter's states are handed over, re-based onto the stored
// history and the jump toward them is absorbed into a position correction
// that the returned pose subtracts and that shrinks over the following frames.
//
// Two locks: the update queue's (simulated hand-over latency) is always taken
// before the pose lock, never the other way round.
#pragma once

#include "VIO/DLPosePrediction.h"
#include "VIO/HRpose.h"
#include "VIO/STATSTATE.h"
#include "VIO/State.h"
#include "VIO/ZeroVelManager.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

namespace VIO {

class SensorFusionParameters;

using SensorMeasurement = AR::Common::SensorMeasurement<float>;

class PropHighRatePose {
public:
    struct HRPStates {
        V3 wBias;
        V3 aBias;
        V3 Gravity;
        M3x3 gyroToBody = M3x3(AR::Math::IdentityMatrix(3));
        M3x3 accelCorrection = M3x3(AR::Math::IdentityMatrix(3));
        M3x3 gyroCorrection = M3x3(AR::Math::IdentityMatrix(3));
        HRpose BodyPose;
    };

    struct SensorMeasurementWithZVState {
        SensorMeasurement meas;
        bool stationary = false;
        double seconds() const { return double(meas.getNanoSeconds()) * 1e-9; }
    };

    struct HrpUpdateContents {
        HRPStates states;
        SO3Pose alignment;
        bool orientationOnly = false;
        bool poseRealigned = false;
        double releaseTime = 0.0;
    };

    struct DebugHRP {
        float maxCorrectionAfterClamp = 0.0f;
        float maxCorrectionBeforeClamp = 0.0f;
        ~DebugHRP();
    };

    static constexpr uint32_t IMU_VECTOR_MAX_SIZE = 300;
    static constexpr uint32_t IMU_VECTOR_CUT_SIZE = 200;
    static constexpr uint32_t RING_BUFFER_SIZE = 120;

    explicit PropHighRatePose(const SensorFusionParameters& params);
    PropHighRatePose(const PropHighRatePose&) = delete;
    PropHighRatePose& operator=(const PropHighRatePose&) = delete;

    void resetState();

    // One IMU pair. False, storing nothing, when the gyroscope sample is older
    // than the newest stored one, or when a sample has a zero time stamp or a
    // non-finite value. The pose is filled once camera states were applied.
    bool hrpImuUpdate(const SensorMeasurement& gyro, const SensorMeasurement& accel, HRpose& pose,
                      bool orientationOnly);
    // A frame's filter states, applied at once or after the simulated latency.
    void addCameraPose(const HRPStates& states, const SO3Pose& alignment, bool orientationOnly, bool poseRealigned);
    void actuallyAddCameraPose(const HRPStates& states, const SO3Pose& alignment, bool orientationOnly,
                               bool poseRealigned);

    // False before the first camera states, and for a non-finite pose (which
    // also makes the next camera states re-initialise).
    bool getPose(HRpose& pose);
    bool getPose_noLock(HRpose& pose);

    STATSTATE updateStationaryState(STATSTATE fromFeatureTracks);
    STATSTATE stationaryState() const;
    bool isQuasiStat() const;
    float lastJumpLength() const;
    V3 correction() const;
    // Sizes of the stored lists (gyroscope and accelerometer samples, propagated poses).
    struct StoredCounts {
        size_t gyro = 0;
        size_t accel = 0;
        size_t poses = 0;
    };
    StoredCounts storedCounts() const;

    // The learned predictor for one sample: its input from the propagated
    // state and the raw sample, its coefficients into the pose. Lock held.
    void computeDLPosePredCoeffs(const SensorMeasurement& gyro, const SensorMeasurement& accel, HRpose& pose);
    // Records the pose; once per ring of 120 poses logs how well the
    // coefficients of 10 ... 100 samples ago foresaw it. Lock held.
    void computeDLPosePredError(const HRpose& pose);

    void removeOldSensorData();
    void printLog(bool fromFilter, const HRpose& pose, const HRpose& previous) const;
    void gravityAlignPose(HRpose& pose) const;

private:
    using SampleVector = AR::Common::Vector<SensorMeasurementWithZVState>;

    bool propagateToCurrentIMU(bool orientationOnly);
    void oneStepPropagation(SFType dT, const SensorMeasurementWithZVState& accel,
                            const SensorMeasurementWithZVState& gyro, HRPStates& state, bool orientationOnly) const;
    template <class V>
    void removeExtraFromBegin(V& vector) const;
    void oneStepCorrection(const HRPStates& states, bool orientationOnly, bool poseRealigned);
    void eraseOldData(double t);
    void computeHRPtoVIOCorrection(const HRpose& oldPose, const HRPStates& states);
    // Integrates the state over the stored samples from its pose time to stopTime; returns the time reached.
    double integrateStoredSamples(double stopTime, bool orientationOnly);

    bool mInitializedWithCameraPose = false;
    double mPropagatedTime = 0.0;
    double mLastSensorTimeStamp = 0.0;
    V3 mCorrection;
    float mLastJumpLength = 0.0f;
    DebugHRP mDebugHRP;
    HRpose mLastCameraPose;
    bool mCorrectionClampWarned = false;
    AR::Common::Vector<HRpose> mHRposeVec;
    HRPStates mNavStates;
    SampleVector mAccelVec;
    SampleVector mGyroVec;
    uint32_t mImuSampleCount = 0;
    uint32_t mEighthSampleCount = 0;
    mutable AR::Common::Mutex mMutex;
    const SensorFusionParameters* mParams;
    mutable ZeroVelManager mZeroVelManager;
    SO3Pose mGravityAlignment;
    std::deque<HrpUpdateContents> mUpdateQueue;
    std::mutex mUpdateQueueMutex;
    DLPosePrediction mDLPosePrediction;
    HRpose coeffRingBuffer[RING_BUFFER_SIZE];
    uint32_t mRingIndex = 0;
    bool mRingLastSlot = false;
    double mLastPredErrorTime = 0.0;
    // Orientation-only flag of the previous correction (one per instance).
    bool mPrevOrientationOnly = false;
    std::minstd_rand mDropRandom{12345u};
};

} // namespace VIO
