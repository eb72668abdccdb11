// New6DOF::HighRatePose: the pose at IMU rate. Every IMU sample is buffered
// and, once a camera pose has been given, integrated into a body state; each
// optimised camera pose pulls that state towards itself. The IMU manager
// takes the samples of a camera interval out of the same buffer (moveIMU) and
// reads the measured gravity from it.
//
// Abstract: makeHighRatePose builds the smooth variant ("HRP.algorithm" 0: a
// world-frame correction that absorbs each camera pose and shrinks with
// speed) or the PID one (1: controllers steer the state; 2: every camera pose
// resets it). One mutex per object serialises the IMU thread (imuHrpUpdate)
// and the tracking thread (everything else); score and logStats take none.
#pragma once

#include "New6DOF/EstimatorTypes.h"
#include "New6DOF/IMUParams.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"
#include "VIO/HRpose.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace New6DOF {

using IMUMeasVector = AR::Common::Vector<IMUMeasurement, AR::Common::VectorGrowDoubling<16>>;

class HighRatePose {
public:
    enum class HRPState : int32_t { UNINITIALIZED = 0, THREE_DOF = 1, SIX_DOF = 2 };

    // The integrated body state: Tsb maps body into world coordinates.
    struct HRP {
        OptimizablePose Tsb;
        V3 Vsb{0.0f, 0.0f, 0.0f};
        TimeReal timestamp = 0.0; // IMU clock
    };

    struct IMUMeasurementWithZVState : IMUMeasurement {
        IMUMeasurementWithZVState() = default;
        explicit IMUMeasurementWithZVState(const IMUMeasurement& m) : IMUMeasurement(m) {}
        bool zeroVelocity = false;
        // "Time <s>s accel=(...) gyro=(...)"
        std::string to_string() const;
    };

    // 0 smooth, 1 and 2 PID; any other value reports "Unhandled enum option"
    // and returns null. The group must outlive the object.
    static std::unique_ptr<HighRatePose> makeHighRatePose(const New6DOFParams::Config_HRP& config);

    virtual ~HighRatePose() = default;
    HighRatePose(const HighRatePose&) = delete;
    HighRatePose& operator=(const HighRatePose&) = delete;

    virtual float score() const { return 0.0f; }
    virtual void logStats(TrackerCoreStatistics& /*statistics*/) const {}
    virtual V3 getCorrection();

    // Whether the buffer reaches back to t: true before the first camera pose.
    bool hasIMU(TimeStamp t) const;
    // Buffers the sample (also out of order, after the ERROR line) and, once a
    // camera pose was given, integrates it; true when `pose` was filled.
    bool imuHrpUpdate(const IMUMeasurement& imuMeas, VIO::HRpose& pose);
    // One optimised body-to-world pose at camera time camTime (camera clock).
    void addCameraPose(const OptimizablePose& pose, const V3& velocity, TimeStamp camTime,
                       const IMUParams<float>& imuParams, const V3& gravity);
    // Appends the buffered samples whose camera-clock time lies in [t1, t2]
    // to meas and drops them, and the older ones, from the buffer.
    void moveIMU(TimeStamp t1, TimeStamp t2, IMUMeasVector& meas);
    // The sum of the corrected accelerometer samples strictly within 0.2 s of
    // t (IMU clock), not normalised; zero after "count > 0" without any.
    V3 getGravityDirection_b(TimeReal t) const;
    void resetState();
    bool getPose(VIO::HRpose& pose);
    // Only in the orientation-only state: the pose at camera time t.
    bool get3DOFPoseAtTime(TimeStamp t, OptimizablePose& pose);
    void set3dof();

    HRPState getState() const;
    size_t numBuffered() const;

protected:
    explicit HighRatePose(const New6DOFParams::Config_HRP& config) : hrpConfig(config) {}

    // The hooks below run with the mutex held.
    virtual bool getPose_noLock(VIO::HRpose& pose) = 0;
    // t is on the IMU clock; must leave the state at SIX_DOF.
    virtual void addCameraPose_int(const OptimizablePose& pose, const V3& velocity, TimeReal t) = 0;
    virtual void integrateOneIMUMeas_int(const IMUMeasurementWithZVState& meas, HRP& state) = 0;
    virtual void resetState_int() = 0;
    virtual void set3dof_int() {}
    virtual OptimizablePose getPoseAtTime(TimeReal t);

    // The integration step both variants share, with their terms: the body's
    // rotation increment from the angular rate, an acceleration and a velocity
    // added in the world frame. begin(dT) runs right after the dT test and
    // returns nothing; false when dT <= 0 (nothing changed).
    template <class Terms>
    bool integrateStep(const IMUMeasurementWithZVState& m, HRP& h, Terms& terms) const;

    HRPState hrpState = HRPState::UNINITIALIZED;
    HRP hrp;
    IMUParams<float> imuParams;
    V3 gravity_s{0.0f, 0.0f, 0.0f};
    mutable AR::Common::Mutex mutex;
    IMUMeasVector unassignedMeasurements;
    const New6DOFParams::Config_HRP& hrpConfig;
};

class SmoothHighRatePose : public HighRatePose {
public:
    struct DebugHRP {
        float maxOrientationCorrection = 0.0f; // rad
        float maxTranslationCorrection = 0.0f; // m
    };
    struct CorrectionRate {
        V3 translation{0.0f, 0.0f, 0.0f}; // m/s, world frame
        V3 rotation{0.0f, 0.0f, 0.0f};    // rad/s, rotation vector per second
    };

    explicit SmoothHighRatePose(const New6DOFParams::Config_HRP& config) : HighRatePose(config) {}
    ~SmoothHighRatePose() override;

    V3 getCorrection() override;
    // The rates that move the object's correction towards identity for one
    // step of dT at this velocity: never past the identity.
    CorrectionRate getCorrectionRate(const V3& velocity, SFType dT) const;
    // Integrates into h and advances `correction` (a scratch copy or the own one).
    void integrateOneIMUMeas(const IMUMeasurementWithZVState& m, HRP& h, OptimizablePose& correction) const;

    OptimizablePose correction;
    DebugHRP debugHRP;

protected:
    bool getPose_noLock(VIO::HRpose& pose) override;
    void addCameraPose_int(const OptimizablePose& pose, const V3& velocity, TimeReal t) override;
    void integrateOneIMUMeas_int(const IMUMeasurementWithZVState& meas, HRP& state) override;
    void resetState_int() override;
};

class PIDHighRatePose : public HighRatePose {
public:
    struct PIDController {
        struct DebugCorrection {
            explicit DebugCorrection(std::string controllerName) : name(std::move(controllerName)) {}
            ~DebugCorrection();
            DebugCorrection(const DebugCorrection&) = delete;
            DebugCorrection& operator=(const DebugCorrection&) = delete;
            // name + "MaxCorrection" and name + "RMSCorrection".
            void logStats(TrackerCoreStatistics& statistics) const;

            std::string name;
            V3 maxE{0.0f, 0.0f, 0.0f};
            V3 sumSqError{0.0f, 0.0f, 0.0f};
            V3 sumSqOutputChange{0.0f, 0.0f, 0.0f};
            V3 sumSqOutputAtSignChange{0.0f, 0.0f, 0.0f};
            uint32_t count = 0;
        };

        PIDController(std::string name, float kp, float ki, float kd)
            : Kp(kp), Ki(ki), Kd(kd), debugCorrection(std::move(name)) {}
        void update(const V3& error, float dt);
        void reset();

        float Kp, Ki, Kd;
        V3 integral{0.0f, 0.0f, 0.0f};
        V3 previousError{0.0f, 0.0f, 0.0f};
        V3 output{0.0f, 0.0f, 0.0f};
        DebugCorrection debugCorrection;
    };

    explicit PIDHighRatePose(const New6DOFParams::Config_HRP& config);

    float score() const override;
    void logStats(TrackerCoreStatistics& statistics) const override;

    PIDController angularVelocityController;
    PIDController accelerationController;
    PIDController velocityController;
    std::vector<std::pair<TimeReal, OptimizablePose>> poseHistory;
    TimeReal lastCameraTime = 0.0;

protected:
    bool getPose_noLock(VIO::HRpose& pose) override;
    void addCameraPose_int(const OptimizablePose& pose, const V3& velocity, TimeReal t) override;
    void integrateOneIMUMeas_int(const IMUMeasurementWithZVState& meas, HRP& state) override;
    void resetState_int() override;
    void set3dof_int() override { resetState_int(); }
    OptimizablePose getPoseAtTime(TimeReal t) override;
};

} // namespace New6DOF
