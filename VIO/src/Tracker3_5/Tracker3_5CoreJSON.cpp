// The per-frame JSON results log of the Tracker 3.5 back-end: one line per
// camera frame, members switched by the "SFConfig.Logging" keys, in a fixed
// order. Nothing reads it back; it is flushed per line so that it survives an
// abrupt end of the process.
#include "Tracker3_5/Tracker3_5Core.h"

#include "VIO/FrameUpkeep.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace VIO {

using StateType = Tracker3_5Core::Tracker3P5StateType;

namespace {

// Leaves the JSON object open: each caller has to write the closing brace itself. Both the list of
// current anchors and the list of created ones use it, so their entries have the same members.
void serializeAnchorEntry(FILE* f, const AR::Common::UUID& id, const AR::Math::SE3<float>& pose) {
    DebugHelper::serializeString(f, " {", "id", id.str());
    DebugHelper::serializeV3(f, ",", "Position", pose.translation());
    DebugHelper::serializeM3x3(f, ",", "Rotation", pose.rotation().matrix());
}

} // namespace

// Appends one record for the current frame, or does nothing when no file is open. cameraUpdate()
// calls it directly for suspended and resumed frames, and update() calls it as its last step. Most
// members come from mResults and mKPI, so those have to be filled before the call. Each optional
// member writes its own leading comma, which lets any combination of switches produce a
// well-formed line.
void Tracker3_5Core::logResultsToJSON() {
    FILE* f = mJSONFile;
    if (f == nullptr)
        return;
    const auto& log = mParameters.Logging;
    const bool seconds = log.logTimeAsSeconds;
    const bool rodrigues = log.logRodriguesRotations;
    const char* const more = ",";
    const State& state = mStateManager.getState();
    const State::NavigationStates& nav = state.getNavStates();
    const StateType trackerState = tracker3P5State.load();
    const ResetState::Scores& scores = mResetState.mScores;
    // Name lists are written in the first record only. A reader has to keep them from there and
    // match the later value arrays by position.
    const bool firstLine = mNumJSONRecords == 0;

    // This member opens the object, so it must stay first and unconditional; everything after it
    // begins with a comma.
    DebugHelper::serializeTimestamp(f, "{", "t", mResults.timestamp, seconds);
    DebugHelper::serializeString(f, more, "TrackerState", to_string(trackerState));
    if (log.logDelta)
        serializeTimeOffset(f, more, mResults.delta, seconds);
    if (log.logTsb)
        DebugHelper::serializeV3(f, more, "Tsb", mResults.pose.translation());
    if (log.logRsb)
        DebugHelper::serializeRotation(f, more, "Rsb", mResults.pose.rotation().matrix(), rodrigues);
    if (log.logVelocity)
        DebugHelper::serializeV3(f, more, "Velocity", mResults.velocity);
    // The length of the velocity vector: (3, 4, 0) is logged as 5.
    if (log.logSpeed)
        DebugHelper::serializeFloat(f, more, "speed", AR::Math::length(mResults.velocity));
    // Distance from the origin of the pose, not the path travelled: (0.3, 0.4, 0) gives 0.5, and a
    // return to the start gives 0.
    if (log.logDisplacement)
        DebugHelper::serializeFloat(f, more, "displacement", AR::Math::length(mResults.pose.translation()));
    if (log.logVcov)
        DebugHelper::serializeRotation(f, more, "Vcov", mResults.velocityCovariance, rodrigues);
    if (log.logTsc)
        DebugHelper::serializeV3(f, more, "Tsc", mResults.cameraPose.translation());
    if (log.logRsc)
        DebugHelper::serializeRotation(f, more, "Rsc", mResults.cameraPose.rotation().matrix(), rodrigues);
    if (log.logNfeat)
        DebugHelper::serializell(f, more, "Nfeat", state.numFeatures());
    if (log.logGyroBias)
        DebugHelper::serializeV3(f, more, "GyroBias", mResults.gyroBias);
    if (log.logAccelBias)
        DebugHelper::serializeV3(f, more, "AccelBias", mResults.accelBias);
    if (log.logGravity)
        DebugHelper::serializeV3(f, more, "Gravity", mResults.gravity);
    // Logged as the numeric value of the enumerator, so reordering the stationary states changes
    // the meaning of the log.
    if (log.logZUPT)
        DebugHelper::serializeFloat(f, more, "ZUPT", float(int(mPropHighRatePose->stationaryState())));
    if (log.logTbc) {
        DebugHelper::serializeV3(f, more, "Tbc", mResults.Tbc);
        DebugHelper::serializeRotation(f, more, "Rbc", mResults.Rbc, rodrigues);
    }
    // The values come from mKPI.updateStatVectors(), which update() and the suspended path run
    // just before logging.
    if (log.logTimingKPI) {
        if (firstLine)
            DebugHelper::serializeStringVector(f, more, "TimingKPInames", mKPI.mTimingKPINames);
        DebugHelper::serializeFloatVector(f, more, "TimingKPI", mKPI.mTimingKPI);
    }
    if (log.logCountingKPI) {
        if (firstLine)
            DebugHelper::serializeStringVector(f, more, "CountingKPInames", mKPI.mCountingKPINames);
        DebugHelper::serializeIntVector(f, more, "CountingKPI", mKPI.mCountingKPI);
    }
    if (log.logPoseQualityInfo) {
        // A product, so either score at 0 brings the overall score to 0; 1 and 0.5 give 0.5. The
        // two factors follow as separate members.
        DebugHelper::serializeFloat(f, more, "ps_overall", scores.scorePD * scores.scoreMapFeatTrack);
        DebugHelper::serializeFloat(f, more, "ps_isCovariancePD", scores.scorePD);
        DebugHelper::serializeFloat(f, more, "ps_numFeatTrack", scores.scoreMapFeatTrack);
        DebugHelper::serializeFloat(f, more, "quasiStat", mPropHighRatePose->isQuasiStat() ? 1.0f : 0.0f);
        // Reports a pending reset request, the same flag that makes testForStationary() refuse to
        // test.
        DebugHelper::serializeFloat(f, more, "isFilterDiverged", mResetState.mResetRequested ? 1.0f : 0.0f);
    }
    if (log.logNumIMU)
        DebugHelper::serializell(f, more, "numImu", mKPI.mStats.numInertialMeasurements);
    if (log.logAnchors) {
        DebugHelper::serializeString(f, ", \"Anchors\": [");
        // The flag places commas between the entries only, since JSON allows none after the last.
        bool first = true;
        for (const AnchorPoint& anchor : getAnchorData()) {
            if (!first)
                DebugHelper::serializeString(f, ",");
            first = false;
            serializeAnchorEntry(f, anchor.id, anchor.pose);
            DebugHelper::serializeString(f, "}");
        }
        DebugHelper::serializeString(f, "]");

        // Held to the end of this block, over both event lists. Writing and clearing happen under
        // the same lock, so an event added by another thread while the record is written waits for
        // the next record instead of being cleared unlogged.
        std::lock_guard<std::mutex> lock(mAnchorLogMutex);
        DebugHelper::serializeString(f, ", \"CreateAnchor\": [");
        first = true;
        for (const auto& created : mCreatedAnchors) {
            if (!first)
                DebugHelper::serializeString(f, ",");
            first = false;
            serializeAnchorEntry(f, created.first, created.second);
            DebugHelper::serializeString(f, "} ");
        }
        DebugHelper::serializeString(f, "]");
        // Cleared once written, so each creation appears in a single record, whereas the list of
        // current anchors is repeated in full every frame. With logAnchors off, this function does
        // not empty either event list.
        mCreatedAnchors.clear();
        DebugHelper::serializeString(f, ", \"RemoveAnchor\": [");
        first = true;
        for (const AR::Common::UUID& id : mRemovedAnchors) {
            if (!first)
                DebugHelper::serializeString(f, ",");
            first = false;
            // A removed anchor is logged by its id alone, without the pose the other two lists
            // carry.
            DebugHelper::serializeString(f, " {", "id", id.str());
            DebugHelper::serializeString(f, "}");
        }
        DebugHelper::serializeString(f, "]");
        mRemovedAnchors.clear();
    }
    if (log.logExtraBiases)
        serializeExtraBiases(f, more, nav);
    if (log.logStateVariance) {
        // The symmetry check comes before the covariance is read for the deviations below.
        state.assertCovIsSymmetric(SymmetryRequired::YES);
        const Mnxn& P = state.P();
        const EKFOffsets& o = state.getOffsets();
        // The two biases sit at fixed places in the covariance, gyro at 0 and accelerometer at 6.
        // The blocks below take their position from the state's offset table, each passed through
        // checkAndReturn() first. A change of the state layout has to be followed here for the two
        // literal indices.
        DebugHelper::serializeV3(f, more, "accelBias_sd", covarianceStandardDeviations(P, 6));
        DebugHelper::serializeV3(f, more, "gyroBias_sd", covarianceStandardDeviations(P, 0));
        DebugHelper::serializeV3(f, more, "Ka_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Ka)));
        DebugHelper::serializeV3(f, more, "Kg_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Kg)));
        DebugHelper::serializeV3(f, more, "Na_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Na)));
        DebugHelper::serializeV3(f, more, "Ng_sd", covarianceStandardDeviations(P, EKFOffsets::checkAndReturn(o.Ng)));
    }
    if (log.logMapFeatsTracked) {
        DebugHelper::serializeI64Vector(f, more, "imageTimestampsMapFeatsTracked",
                                        mResults.imageTimestampsMapFeatsTracked);
        DebugHelper::serializeSizetVector(f, more, "numMapFeatsTracked", mResults.numMapFeatsTracked);
    }
    if (log.logTrackFailStatus)
        serializeErrorCodes(f, more, mResults.trackingStatus.quality.failStatus, firstLine, mErrorCodes);
    if (log.logReloState) {
        const bool threeDoF =
            trackerState == StateType::THREE_DoF_MOVING || trackerState == StateType::THREE_DoF_STATIONARY;
        // 1 in both 3DoF states, and in any other state while a reset is requested. The two
        // members after it are constant zeros in this log.
        DebugHelper::serializell(f, more, "relocatorActive", threeDoF ? 1 : (mResetState.mResetRequested ? 1 : 0));
        DebugHelper::serializell(f, more, "testingRelocatedPose", 0);
        DebugHelper::serializell(f, more, "relocated", 0);
    }
    // Sums both reset counters, so the log does not tell the two kinds apart.
    if (log.logNumResets)
        DebugHelper::serializell(f, more, "numResets", mResetState.mResetCount + mResetState.mOtherResetCount);
    // This switch belongs to the pose update parameters, not to the logging group. The stored pose
    // is inverted before it is written: with no rotation, a translation of (1, 0, 0) is logged as
    // (-1, 0, 0).
    if (mParameters.SimplifiedTracker.poseUpdate.logPosetoJSON) {
        const AR::Math::SE3<float> T_sc = mResults.irlsCameraPose.inverse();
        DebugHelper::serializeV3(f, more, "TscFromIRLS", T_sc.translation());
        DebugHelper::serializeRotation(f, more, "RscFromIRLS", T_sc.rotation().matrix(), rodrigues);
        DebugHelper::serializeFloat(f, more, "inlierRatio", mResults.relocInlierRatio);
        DebugHelper::serializeFloat(f, more, "numInliers", float(mResults.relocNumInliers));
    }
    if (log.logHRPJump)
        DebugHelper::serializeFloat(f, more, "jumpInHRP", mPropHighRatePose->lastJumpLength());

    // Closes the object opened by the timestamp member; the newline ends the record.
    DebugHelper::serializeString(f, "}\n");
    DebugHelper::serializeFlush(f);
    // Incremented last, so that the whole first record still counts as the first line and carries
    // the name lists.
    ++mNumJSONRecords;
}

} // namespace VIO
