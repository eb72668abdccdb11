// Decides when the filter has lost track and must be reset or relocalised,
// and keeps the last navigation state good enough to restart from. Each
// frame the back-end feeds counts and flags; they become scores in [0, 1]
// whose product is the pose quality. One instance per back-end, frame thread.
#pragma once

#include "VIO/SensorFusionParameters.h"
#include "VIO/State.h"

#include <vector>

namespace VIO {

class ResetState {
public:
    struct Scores {
        float scorePD = 1.0f;
        float avTracked = 0.0f;
        float scoreFeatTrack = 1.0f;
        float scoreDepthVarMin = 1.0f;
        float scoreGNSucceed = 1.0f;
        float avMapTracked = 0.0f;
        float scoreMapFeatTrack = 1.0f;

        void clear(const SensorFusionParameters::PoseQuality_* params);
        void resetMapFeatScore() {
            scorePD = 1.0f;
            scoreMapFeatTrack = 1.0f;
        }
        // (a - b) / a; 0 when a is not positive (reported).
        static float ratio(int a, int b);
    };

    using CovDiagonal = AR::Math::Vector<const float, -1, AR::Math::VectorSlice<MAX_STATE_SIZE + 1>,
                                         AR::Math::VectorReference>;

    ResetState();

    void init(const SensorFusionParameters* params);
    void reset();
    void reset(const V3& gravity, ARTimestamp timestamp);
    void resetPoseScore();
    void resetMapFeatScore();
    void setStationary();
    void setPose(const V3& position, const M3x3& rotation);
    void set(const State::NavigationStates& navStates, const CovDiagonal& covarianceDiagonal);

    float updatePoseScore(int inStateFeaturesTracked, int otherFeaturesTracked, bool stateVectorInitialized);
    void updateFeatTrackPoseScore(int inStateFeaturesTracked, int otherFeaturesTracked);
    float updateMapFeatScore(bool isSourceMapInitialized, int numMapFeatTracked, bool useResetWindow,
                             bool stateVectorInitialized);
    void updateMapFeatTrackPoseScore(bool isSourceMapInitialized, bool useResetWindow, int numMapFeatTracked);
    float updatePoseScore3x(bool lost);
    bool updateDepthUncertScore(float minDepthStd);
    bool checkAndUpdate(const State& state);
    bool checkIfRelocateAndUpdate(const State& state);
    bool checkForStateCovReset(const State& state);

    std::vector<float> mSavedCovDiag;
    M3x3 mInitRotation = M3x3(AR::Math::IdentityMatrix(3));
    bool mInitDone = false;
    ARTimestamp mInitTimestamp = -1;
    V3 mResetPosition;
    M3x3 mResetRotation = M3x3(AR::Math::IdentityMatrix(3));
    V3 mSavedWBias;
    int mGNFailCount = 0;
    bool mIsPosDef = true;
    int mDepthUncCount = 0;
    float mDepthUncRef = 0.0f;
    bool hasGoodResetState = false;
    State::NavigationStates mSavedNavStates;
    V3 mUnused;  // the back-ends' own
    float percGoodFeatures = 0.0f;
    V3 mSavedGravity;
    bool mIMURangeExceeded = false;
    bool mResetRequested = false;
    int mResetCount = 0;
    int mOtherResetCount = 0;  // map resets
    int mRelocalizationCount = 0;
    bool mBiasGravitySaved = false;
    Scores mScores;
    bool mTooFewTracked = false;
    const SensorFusionParameters::ResetConfig* resetParams = nullptr;
    const SensorFusionParameters::PoseQuality_* poseQualityParams = nullptr;
    int mNumInStateTracked = 0;
    int mNumOtherTracked = 0;
    int mNumTracked = 0;

private:
    void scoreReset(bool clearGoodState);
    // True when the state was good enough and got saved.
    bool saveIfGood(const State& state, float q);
    void logSaved(const char* what, double t, float q, const State::NavigationStates& n) const;
    // Reports missing parameter pointers.
    bool bound() const;
};

} // namespace VIO
