/*
 * Judges from a few running scores whether the filter is still usable, and keeps the last good
 * navigation state to restart from. init() binds the parameters; after that the update methods
 * feed tracking counts, depth uncertainty and failure counts into scores between 0 and 1. The
 * scores are multiplied, so one that reaches zero is enough to ask for a reset. The check methods
 * read that product, latch the request in mResetRequested and save the state when its quality is
 * high. They therefore belong after the updates of the same frame.
 */
#include "VIO/ResetState.h"

#include "AR/Common/Logger.h"
// Configured frame counts near the int limits: sums and products saturate instead of overflowing.
#include "AR/Math/Saturate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

// Stands for no depth reference yet: no finite deviation exceeds it, so the first one seen is not
// counted as growth.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Score of an average against its minimum m: 0 below, 1 when r is not a number, else min(r, 1).
float clampScore(float r) {
    // A minimum of 0 with an average of 0 gives 0/0; std::min would pass that NaN on.
    if (std::isnan(r)) return 1.0f;
    if (r < 0.0f) return 0.0f;
    return std::min(r, 1.0f);
}

// A window of N frames; N below 1 would make the average NaN, which scores 1 and never resets.
float smoothing(int frames) { return 1.0f / float(std::max(frames, 1)); }

double seconds(ARTimestamp t) { return double(t) * 1e-9; }

} // namespace

void ResetState::Scores::clear(const SensorFusionParameters::PoseQuality_* params) {
    if (!params) {
        AR::Common::logError("params", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    const int m = params->minNumISFeatTrack;
    // With a minimum of 10 the average starts at 20, worth a full score, or at 11, worth 0.1. From
    // 11, one empty frame in a window of 10 already gives 9.9 and a score of 0.
    const float a = float(params->instantRecovery ? AR::Math::saturate32(2LL * m) : AR::Math::saturate32(m + 1LL));
    scorePD = 1.0f;
    avTracked = a;
    scoreFeatTrack = 1.0f;
    scoreDepthVarMin = 1.0f;
    scoreGNSucceed = 1.0f;
    avMapTracked = a;
    scoreMapFeatTrack = params->zeroInitialScore ? 0.0f : 1.0f;
}

// Callers pass the allowed count plus one as a, so the score stays above zero up to the limit:
// with a limit of 5, a count of 0 gives 1 and a count of 5 gives 1/6.
float ResetState::Scores::ratio(int a, int b) {
    if (!(a > 0 && b >= 0 && a >= b)) {
        AR::Common::logError("a > 0 && b >= 0 && a >= b", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        if (a <= 0) return 0.0f;
    }
    return float(a - b) / float(a);
}

ResetState::ResetState() : mDepthUncRef(kInf) {
    mSavedNavStates.KaInv = M3x3(AR::Math::IdentityMatrix(3));
    mSavedNavStates.KgInv = M3x3(AR::Math::IdentityMatrix(3));
}

bool ResetState::bound() const {
    if (!resetParams) AR::Common::logError("resetParams", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (!poseQualityParams) AR::Common::logError("poseQualityParams", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return resetParams && poseQualityParams;
}

void ResetState::scoreReset(bool clearGoodState) {
    mIMURangeExceeded = false;
    mIsPosDef = true;
    percGoodFeatures = 0.0f;
    mDepthUncCount = 0;
    mDepthUncRef = kInf;
    // Without instant recovery the count starts two below the limit, so a fresh filter that keeps
    // failing is given up sooner: a limit of 5 starts at 3 and is passed after three more
    // failures.
    if (poseQualityParams && resetParams)
        mGNFailCount = poseQualityParams->instantRecovery ? 0 : AR::Math::saturate32(resetParams->numKeyframesNoGN - 2LL);
    if (clearGoodState) {
        // The first reset after a save keeps the stored bias and gravity; a second one with no
        // save in between releases them to be overwritten. The test must come before the flag is
        // cleared.
        if (!hasGoodResetState) mBiasGravitySaved = false;
        hasGoodResetState = false;
    }
    mScores.clear(poseQualityParams);
}

void ResetState::init(const SensorFusionParameters* params) {
    // Points into the caller's parameters, which must stay alive while bound.
    resetParams = params ? &params->Reset : nullptr;
    poseQualityParams = params ? &params->PoseQuality : nullptr;
    scoreReset(true);
}

void ResetState::reset() { scoreReset(true); }

void ResetState::reset(const V3& gravity, ARTimestamp timestamp) {
    scoreReset(true);
    // Recorded on the first call; later resets leave the starting rotation and time stamp alone.
    if (!mInitDone) {
        mInitRotation = M3x3(AR::Math::IdentityMatrix(3));
        mInitTimestamp = timestamp;
        mSavedGravity = gravity;
        mInitDone = true;
    }
}

void ResetState::resetPoseScore() { scoreReset(false); }

void ResetState::resetMapFeatScore() {
    mIsPosDef = true;
    mResetRequested = false;
    mScores.resetMapFeatScore();
}

void ResetState::setStationary() {
    mDepthUncCount = 0;
    mDepthUncRef = kInf;
    mIMURangeExceeded = false;
    mGNFailCount = 0;
    // Fills the average to its cap, so a first frame without tracks after standing still costs
    // little: in a window of 10 the score drops to 0.8.
    if (poseQualityParams) mScores.avTracked = float(AR::Math::saturate32(2LL * poseQualityParams->minNumISFeatTrack));
}

void ResetState::setPose(const V3& position, const M3x3& rotation) {
    mSavedNavStates.Tsb = position;
    mSavedNavStates.Rsb = rotation;
}

void ResetState::set(const State::NavigationStates& navStates, const CovDiagonal& diag) {
    mSavedNavStates = navStates;
    mSavedCovDiag.assign(diag.size(), 0.0f);
    for (uint32_t i = 0; i < diag.size(); ++i) mSavedCovDiag[i] = diag[i];
    // Bias and gravity follow each save until the first reset is counted, then stay frozen unless
    // two resets pass without a save. saveIfGood() keeps the same rule.
    if (!mBiasGravitySaved || mResetCount == 0) {
        mSavedWBias = navStates.WBias;
        mSavedGravity = navStates.Gravity;
        mBiasGravitySaved = true;
    }
    hasGoodResetState = true;
}

void ResetState::updateFeatTrackPoseScore(int inStateFeaturesTracked, int otherFeaturesTracked) {
    if (!bound()) return;
    mNumInStateTracked = inStateFeaturesTracked;
    mNumOtherTracked = otherFeaturesTracked;
    mNumTracked = inStateFeaturesTracked + otherFeaturesTracked;
    int N = resetParams->numFramesZeroMeas;
    // Losing all points after the IMU went out of range uses a window of its own; a single tracked
    // point ends that condition.
    if (mNumTracked > 0)
        mIMURangeExceeded = false;
    else if (mIMURangeExceeded)
        N = resetParams->numFramesZeroMeasIMUrange;
    const float alpha = smoothing(N);
    const int m = poseQualityParams->minNumISFeatTrack;
    // Exponential average, capped at twice the minimum so that a rich past cannot hide a loss.
    // With a minimum of 10 and a window of 5, a full average with nothing tracked goes 20, 16,
    // 12.8, 10.24, 8.19, and the score reaches 0 on the fourth frame.
    mScores.avTracked = (1.0f - alpha) * mScores.avTracked + alpha * float(std::min(mNumTracked, AR::Math::saturate32(2LL * m)));
    mTooFewTracked = mNumTracked < m;
    if (!mIsPosDef) {
        mScores.scorePD = 0.0f;
        AR_LOG_ERROR("Reset because either the state or innovation covariance isn't positive definite");
    }
    mScores.scoreFeatTrack = clampScore((mScores.avTracked - float(m)) / float(m));
    // An exact comparison works because clampScore() returns a plain 0 below the minimum.
    if (mScores.scoreFeatTrack == 0.0f) {
        if (mIMURangeExceeded)
            AR_LOG_ERROR("Reset because IMU measurements exceeded range and filter lost track of all points");
        else
            AR_LOG_ERROR("Reset because too few in-state features tracked: average %f", mScores.avTracked);
    }
}

// Returns 0 without touching the scores when parameters or state are missing. Otherwise the
// tracking update goes first, since it sets two of the four factors multiplied at the end.
float ResetState::updatePoseScore(int inStateFeaturesTracked, int otherFeaturesTracked, bool stateVectorInitialized) {
    if (!bound() || !stateVectorInitialized) return 0.0f;
    updateFeatTrackPoseScore(inStateFeaturesTracked, otherFeaturesTracked);
    const int depthFrames = resetParams->numFramesDepthUncReset;
    if (mDepthUncCount > depthFrames) {
        mScores.scoreDepthVarMin = 0.0f;
        AR_LOG_ERROR("Reset because of insufficient constraint in translation in direction of camera axis (minimum "
                     "depth std. > %f and increasing %fx over %d frames)",
                     resetParams->depthUncThreshErrStd, resetParams->depthUncThreshFactor, mDepthUncCount);
    } else {
        mScores.scoreDepthVarMin = Scores::ratio(AR::Math::saturate32(depthFrames + 1LL), mDepthUncCount);
    }
    if (mGNFailCount > resetParams->numKeyframesNoGN) {
        mScores.scoreGNSucceed = 0.0f;
        AR_LOG_ERROR("Reset because GN failed over %d keyframes", mGNFailCount);
    } else {
        mScores.scoreGNSucceed = Scores::ratio(AR::Math::saturate32(resetParams->numKeyframesNoGN + 1LL), mGNFailCount);
    }
    AR_LOG_INFO("Pose scores GN= %f depths= %f tracking= %f PD= %f", mScores.scoreGNSucceed, mScores.scoreDepthVarMin,
                mScores.scoreFeatTrack, mScores.scorePD);
    return mScores.scorePD * mScores.scoreFeatTrack * mScores.scoreDepthVarMin * mScores.scoreGNSucceed;
}

// Counts consecutive frames whose smallest depth deviation is above the absolute threshold and
// above factor times the previous one. With factor 1.1 and threshold 0.5, the values 0.6, 0.7,
// 0.8, 0.8 give counts 0, 1, 2, 0. Returns true when the count calls for a zero velocity update
// along the camera axis.
bool ResetState::updateDepthUncertScore(float minDepthStd) {
    if (minDepthStd == kInf || !bound()) return false;
    if (minDepthStd > mDepthUncRef && minDepthStd > resetParams->depthUncThreshErrStd)
        ++mDepthUncCount;
    else
        mDepthUncCount = 0;
    mDepthUncRef = resetParams->depthUncThreshFactor * minDepthStd;
    if (resetParams->enabled && resetParams->useZero1DvelUpdate && mDepthUncCount > resetParams->numFrames1DvelUpdate) {
        AR_LOG_INFO("Zero 1D velocity update triggered by insufficient constraint in translation in direction of "
                    "camera axis");
        return true;
    }
    return false;
}

void ResetState::updateMapFeatTrackPoseScore(bool isSourceMapInitialized, bool useResetWindow, int numMapFeatTracked) {
    AR_LOG_INFO("ResetState::updateMapFeatTrackPoseScore: isSourceMapInitialized = %d", isSourceMapInitialized ? 1 : 0);
    if (!bound()) return;
    if (!isSourceMapInitialized) {
        AR_LOG_DEBUG("ResetState::updateMapFeatScore: Not updating scoreMapFeatTrack since isSourceMapInitialized is "
                     "false");
        AR_LOG_DEBUG("ResetState::updateMapFeatScore: scoreMapFeatTrack = %f", mScores.scoreMapFeatTrack);
        return;
    }
    const int N = useResetWindow ? resetParams->numFramesZeroMapMeasForReset : resetParams->numFramesZeroMapMeasForRelocator;
    const float alpha = smoothing(N);
    const int mm = poseQualityParams->minNumMapFeatTrack;
    mScores.avMapTracked = (1.0f - alpha) * mScores.avMapTracked + alpha * float(std::min(AR::Math::saturate32(2LL * mm), numMapFeatTracked));
    mScores.scoreMapFeatTrack = clampScore((mScores.avMapTracked - float(mm)) / float(mm));
    if (mScores.scoreMapFeatTrack == 0.0f)
        AR_LOG_ERROR("Relocalization because too few map features tracked: average %f", mScores.avMapTracked);
}

float ResetState::updateMapFeatScore(bool isSourceMapInitialized, int numMapFeatTracked, bool useResetWindow,
                                     bool stateVectorInitialized) {
    if (!stateVectorInitialized) {
        AR_LOG_DEBUG("ResetState::updateMapFeatScore: Not updating scoreMapFeatTrack since stateVectorInitialized is "
                     "false");
        AR_LOG_DEBUG("ResetState::updateMapFeatScore: scoreMapFeatTrack = %f", mScores.scoreMapFeatTrack);
        return 0.0f;
    }
    updateMapFeatTrackPoseScore(isSourceMapInitialized, useResetWindow, numMapFeatTracked);
    return mScores.scoreMapFeatTrack;
}

// Sets the map score outright from the lost flag. A covariance failure shows up in scorePD, not in
// the returned value; checkForStateCovReset() reports it.
float ResetState::updatePoseScore3x(bool lost) {
    if (!mIsPosDef) {
        mScores.scorePD = 0.0f;
        AR_LOG_INFO("Start new map component because either the state or innovation covariance isn't positive "
                    "definite");
    }
    mScores.scoreMapFeatTrack = lost ? 0.0f : 1.0f;
    return mScores.scoreMapFeatTrack;
}

// Quality, speed and the share of good features must all pass; the negated form also turns away
// NaN. Speeds are compared squared, which saves a square root.
bool ResetState::saveIfGood(const State& state, float q) {
    if (!bound()) return false;
    const State::NavigationStates& n = state.getNavStates();
    const float maxSpeed = resetParams->maxSpeedToSaveNavState;
    if (!(q > resetParams->minPoseQualityToSaveNavState && AR::Math::sqrLength(n.Vsb) < maxSpeed * maxSpeed &&
          percGoodFeatures > 0.5f))
        return false;
    // Checked before anything is written, so a refusal leaves the earlier saved state whole.
    const int navSize = state.getOffsets().navStateSize();
    if (navSize < MIN_STATE_SIZE) return false;
    mSavedNavStates = n;
    mSavedCovDiag.resize(size_t(navSize));
    for (int i = 0; i < navSize; ++i) mSavedCovDiag[size_t(i)] = state.P()(i, i);
    if (!mBiasGravitySaved || mResetCount == 0) {
        mSavedWBias = n.WBias;
        mSavedGravity = n.Gravity;
        mBiasGravitySaved = true;
    }
    hasGoodResetState = true;
    return true;
}

namespace {
// The same product that updatePoseScore() returns; keep the two in step.
float poseQuality(const ResetState::Scores& s) {
    return s.scorePD * s.scoreFeatTrack * s.scoreDepthVarMin * s.scoreGNSucceed;
}
} // namespace

void ResetState::logSaved(const char* what, double t, float q, const State::NavigationStates& n) const {
    AR_LOG_INFO("%s-SAVE-NAV-STATE t=%f posequality=%f avTracked=%f percGoodFeatures=%f Abias %f %f %f WBias %f %f %f "
                "Tsb %f %f %f",
                what, t, q, mScores.avTracked, percGoodFeatures, n.Abias(0), n.Abias(1), n.Abias(2), n.WBias(0),
                n.WBias(1), n.WBias(2), n.Tsb(0), n.Tsb(1), n.Tsb(2));
}

// Returns true while no reset is wanted. mResetCount grows only when the request is first raised,
// because the latched request skips this branch afterwards.
bool ResetState::checkAndUpdate(const State& state) {
    const State::NavigationStates& n = state.getNavStates();
    const float q = poseQuality(mScores);
    const double t = seconds(state.getFrameTimestamp());
    if (!bound()) return !mResetRequested;
    if (resetParams->enabled && !mResetRequested) {
        mResetRequested = q == 0.0f;
        if (mResetRequested) {
            ++mResetCount;
            AR_LOG_DEBUG("RESET-START %d t=%f Abias %f %f %f WBias %f %f %f Tsb %f %f %f", mResetCount, t, n.Abias(0),
                         n.Abias(1), n.Abias(2), n.WBias(0), n.WBias(1), n.WBias(2), n.Tsb(0), n.Tsb(1), n.Tsb(2));
        }
    }
    if (saveIfGood(state, q)) logSaved("RESET", t, q, n);
    return !mResetRequested;
}

// Unlike checkAndUpdate(), includes the map score in the test, ignores the enabled setting and
// leaves mResetCount alone. The map score does not enter the quality used for saving.
bool ResetState::checkIfRelocateAndUpdate(const State& state) {
    const State::NavigationStates& n = state.getNavStates();
    AR_LOG_INFO("ResetState::checkIfRelocateAndUpdate: scoreDepthVarMin = %f, scoreGNSucceed = %f, scoreFeatTrack = "
                "%f, scoreMapFeatTrack = %f",
                mScores.scoreDepthVarMin, mScores.scoreGNSucceed, mScores.scoreFeatTrack, mScores.scoreMapFeatTrack);
    const float q = poseQuality(mScores);
    const double t = seconds(state.getFrameTimestamp());
    if (!mResetRequested) {
        mResetRequested = q * mScores.scoreMapFeatTrack == 0.0f;
        if (mResetRequested)
            AR_LOG_INFO("MAPRESET/RELOCALIZATION t=%f Abias %f %f %f WBias %f %f %f Tsb %f %f %f", t, n.Abias(0),
                        n.Abias(1), n.Abias(2), n.WBias(0), n.WBias(1), n.WBias(2), n.Tsb(0), n.Tsb(1), n.Tsb(2));
    }
    if (saveIfGood(state, q)) logSaved("RELOCALIZATION", t, q, n);
    return !mResetRequested;
}

// Here true means that a reset is needed, the reverse of the two checks above, and losing the map
// alone does not cause one.
bool ResetState::checkForStateCovReset(const State& state) {
    saveIfGood(state, mScores.scorePD * mScores.scoreMapFeatTrack);
    return mScores.scorePD == 0.0f;
}

} // namespace VIO
