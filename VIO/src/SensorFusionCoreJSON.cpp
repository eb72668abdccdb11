// The per-frame JSON log: one line per camera frame, members switched by the
// "SFConfig.Logging" keys, in a fixed order.
#include "VIO/FrameUpkeep.h"
#include "VIO/SensorFusionCore.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace VIO {

// Writes one JSON object on one line for the frame. The timestamp call supplies the opening brace,
// each later member starts with the comma held in `more`, and the last string closes the brace.
// The timestamp must therefore stay first and unconditional: any member may be switched off, but a
// comma always needs a member before it. Without an open file nothing is written and the record
// count stays put.
void SensorFusionCore::logResultsToJSON(bool stopUpdates) {
    FILE* f = mJSONFile;
    if (f == nullptr) return;
    const auto& log = mParameters.Logging;
    const bool seconds = log.logTimeAsSeconds;
    const bool rodrigues = log.logRodriguesRotations;
    const char* const more = ",";
    const State& state = mStateManager.getState();
    const State::NavigationStates& nav = state.getNavStates();
    // Taken before the counter is raised at the end, so it holds for the first record alone. The
    // KPI name lists depend on it: a reader gets them in that line and needs them to label the
    // bare value arrays of later lines.
    const bool firstRecord = mNumJSONRecords == 0;

    DebugHelper::serializeTimestamp(f, "{", "t", mFrameTime.mFrameTime, seconds);
    if (log.logDelta)
        serializeTimeOffset(f, more, mResults.delta, seconds);
    if (log.logTsb) DebugHelper::serializeV3(f, more, "Tsb", mResults.pose.translation());
    if (log.logReloPoses) {
        const SE3Pose& relocated = mResults.relocatedCameraPoseInverse;
        DebugHelper::serializeV3(f, more, "ReloTsc", relocated.translation());
        DebugHelper::serializell(f, more, "ReloNoofInliers", mResults.relocNumInliers);
        DebugHelper::serializeFloat(f, more, "ReloInlierRatio", mResults.relocInlierRatio);
        DebugHelper::serializeRotation(f, more, "ReloRsc", relocated.rotation().matrix(), rodrigues);
    }
    if (log.logRsb) DebugHelper::serializeRotation(f, more, "Rsb", mResults.pose.rotation().matrix(), rodrigues);
    if (log.logVelocity) DebugHelper::serializeV3(f, more, "Velocity", mResults.velocity);
    // The magnitude of the velocity, without direction: a velocity of (0.3, 0.4, 0) logs 0.5.
    if (log.logSpeed) DebugHelper::serializeFloat(f, more, "speed", AR::Math::length(mResults.velocity));
    // Straight-line distance from the origin of the pose's frame, not the path travelled: moving 2
    // away and returning to the origin logs 0.
    if (log.logDisplacement)
        DebugHelper::serializeFloat(f, more, "displacement", AR::Math::length(mResults.pose.translation()));
    if (log.logVcov) DebugHelper::serializeM3x3(f, more, "Vcov", mResults.velocityCovariance);
    if (log.logTsc) DebugHelper::serializeV3(f, more, "Tsc", mResults.cameraPose.translation());
    if (log.logRsc) DebugHelper::serializeRotation(f, more, "Rsc", mResults.cameraPose.rotation().matrix(), rodrigues);
    if (log.logNfeat) DebugHelper::serializell(f, more, "Nfeat", state.numFeatures());
    if (log.logGyroBias) DebugHelper::serializeV3(f, more, "GyroBias", mResults.gyroBias);
    if (log.logAccelBias) DebugHelper::serializeV3(f, more, "AccelBias", mResults.accelBias);
    if (log.logGravity) DebugHelper::serializeV3(f, more, "Gravity", mResults.gravity);
    if (log.logZUPT) {
        // The high-rate pose object may be absent, and 0 is then logged. Otherwise the
        // enumerator's numeric value goes out as a float, so renumbering that enum changes the
        // meaning of existing logs.
        const float zupt = mPropHighRatePose ? float(int(mPropHighRatePose->stationaryState())) : 0.0f;
        DebugHelper::serializeFloat(f, more, "ZUPT", zupt);
        DebugHelper::serializeFloat(f, more, "stopUpdates", stopUpdates ? 1.0f : 0.0f);
    }
    if (log.logTbc) {
        DebugHelper::serializeV3(f, more, "Tbc", mResults.Tbc);
        DebugHelper::serializeRotation(f, more, "Rbc", mResults.Rbc, rodrigues);
    }
    if (log.logTimingKPI) {
        // Names are written only in the first record, while the values follow in each one. The
        // order of the values has to stay fixed during a run, since position is all that links
        // them to the names.
        if (firstRecord) DebugHelper::serializeStringVector(f, more, "TimingKPInames", mKPI.mTimingKPINames);
        DebugHelper::serializeFloatVector(f, more, "TimingKPI", mKPI.mTimingKPI);
    }
    if (log.logCountingKPI) {
        if (firstRecord) DebugHelper::serializeStringVector(f, more, "CountingKPInames", mKPI.mCountingKPINames);
        DebugHelper::serializeIntVector(f, more, "CountingKPI", mKPI.mCountingKPI);
    }
    if (log.logNumResets)
        DebugHelper::serializell(f, more, "numResets", mResetState.mResetCount + mResetState.mOtherResetCount);
    if (log.logReloState) {
        // One load serves both flags below, so at most one of them can be 1. Loading separately
        // for each could straddle a state change and log both as 1.
        const VIOState vioState = mVIOState.load();
        DebugHelper::serializell(f, more, "relocatorActive", vioState == VIOSTATE_ACTIVATE_RELOCATOR ? 1 : 0);
        DebugHelper::serializell(f, more, "testingRelocatedPose", vioState == VIOSTATE_TESTING_RELOCATED_POSE ? 1 : 0);
        DebugHelper::serializell(f, more, "relocated", mKPI.mStats.numIsSuccessfullyRelocated);
    }
    if (log.logPoseQualityInfo) {
        const ResetState::Scores& s = mResetState.mScores;
        const bool quasiStat = mPropHighRatePose && mPropHighRatePose->isQuasiStat();
        DebugHelper::serializell(f, more, "pose_quality", mResults.trackingStatus.quality.pose_valid ? 1 : 0);
        // The overall score is a product, so one factor of 0 makes it 0; factors 1, 0.5, 0.8 and 1
        // give 0.4. The map-feature score is logged below but takes no part in it.
        DebugHelper::serializeFloat(f, more, "ps_overall",
                                    s.scorePD * s.scoreFeatTrack * s.scoreDepthVarMin * s.scoreGNSucceed);
        DebugHelper::serializeFloat(f, more, "ps_isCovariancePD", s.scorePD);
        DebugHelper::serializeFloat(f, more, "ps_numDepthVarMin", s.scoreDepthVarMin);
        DebugHelper::serializeFloat(f, more, "ps_numFeatTrack", s.scoreFeatTrack);
        DebugHelper::serializeFloat(f, more, "ps_numMapFeatTrack", s.scoreMapFeatTrack);
        DebugHelper::serializeFloat(f, more, "ps_numGNSucceed", s.scoreGNSucceed);
        DebugHelper::serializeFloat(f, more, "quasiStat", quasiStat ? 1.0f : 0.0f);
        // The value is the reset-request flag as it stands now, not a separate test of the filter.
        DebugHelper::serializeFloat(f, more, "isFilterDiverged", mResetState.mResetRequested ? 1.0f : 0.0f);
    }
    if (log.logNumIMU) DebugHelper::serializell(f, more, "numImu", mKPI.mStats.numInertialMeasurements);
    if (log.logExtraBiases)
        serializeExtraBiases(f, more, nav);
    if (log.logStateVariance) {
        // The covariance goes through its symmetry check before any deviation is read from it.
        state.assertCovIsSymmetric(SymmetryRequired::YES);
        const Mnxn& P = state.P();
        const EKFOffsets& o = state.getOffsets();
        const auto& autocal = mParameters.Autocal;
        // The two bias blocks sit at fixed places in the covariance, 6 for the accelerometer and 0
        // for the gyroscope, so these literals must follow any change to the state layout. The
        // blocks below are looked up through the offsets, and only when their estimation is
        // switched on.
        DebugHelper::serializeV3(f, more, "accelBias_sd", covarianceStandardDeviations(P, 6));
        DebugHelper::serializeV3(f, more, "gyroBias_sd", covarianceStandardDeviations(P, 0));
        if (autocal.estimateKa)
            DebugHelper::serializeV3(f, more, "Ka_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Ka)));
        if (autocal.estimateKg)
            DebugHelper::serializeV3(f, more, "Kg_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Kg)));
        if (autocal.estimateGravity)
            DebugHelper::serializeV3(f, more, "Gravity_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Gamma)));
        if (autocal.estimateNa)
            DebugHelper::serializeV3(f, more, "Na_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Na)));
        if (autocal.estimateNg)
            DebugHelper::serializeV3(f, more, "Ng_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Ng)));
    }
    if (log.logMapFeatsTracked) {
        DebugHelper::serializeI64Vector(f, more, "imageTimestampsMapFeatsTracked",
                                        mResults.imageTimestampsMapFeatsTracked);
        DebugHelper::serializeSizetVector(f, more, "numMapFeatsTracked", mResults.numMapFeatsTracked);
    }
    if (log.logTrackFailStatus) {
        AR::Common::Vector<int32_t> codes;
        serializeErrorCodes(f, more, mResults.trackingStatus.quality.failStatus, firstRecord, codes);
    }
    if (log.logHRPJump) {
        const float jump = mPropHighRatePose ? mPropHighRatePose->lastJumpLength() : 0.0f;
        DebugHelper::serializeFloat(f, more, "jumpInHRP", jump);
    }

    // The newline ends the record, and the flush is requested for each frame instead of being left
    // until the file closes.
    DebugHelper::serializeString(f, "}\n");
    DebugHelper::serializeFlush(f);
    ++mNumJSONRecords;
}

} // namespace VIO
