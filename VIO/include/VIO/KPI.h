// VIO::KPI: the key performance indicators of one tracker back-end. Every
// pipeline step writes its timings (milliseconds) and counts into the frame's
// record mStats; updateStatVectors copies it into the named value vectors
// (43 timings, 62 counts) that the per-frame JSON log writes; writeStats logs
// the "SENSORS_KPI" line; 33 statistics travel in and out of a float buffer.
//
// No lock: written and read on the back-end's camera thread only.
#pragma once

#include "AR/Common/FlatSet.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace VIO {

class KPI {
public:
    static constexpr uint32_t NUM_TIMINGS = 43;
    static constexpr uint32_t NUM_COUNTS = 62;
    static constexpr uint32_t NUM_BUFFER_VALUES = 33;

    struct Stats {
        using FrameTable = AR::Common::FlatMap<uint32_t, int32_t>;

        float timeIMUPredict{};
        float timeCameraPredict{};
        std::string frameTextA;
        float timeKeypointMatching{};
        float timeStereoMatchingIS{};
        float timeStereoMatchingOS{};
        float timeCameraUpdate{};
        float timeUpdateEKFLeftFeatIS{};
        float timeUpdateEKFRightFeatIS{};
        float timePyramidBuilding{};
        float timeTrackOutOfStateFeat{};
        float timePredictFeaturesIS{};
        float timeFeatAddition{};
        float timeSWupt{};
        float timeKeypointDetection{};
        float timeSensorPropagate{};
        float unlistedTime{};
        float timeGN{};
        float timeReanchoring{};
        float timeSelection1DEKF{};
        float timeCleanup{};
        float timeLogging{};
        float timeUpdateTotal{};
        float timePostTrack{};
        float timeVIOTotalTime{};
        float timeMapperPretrack{};
        float timePredictMapFeatureLocations{};
        float timeDetectKeypointsThroughTARQ{};
        float timeUpdateMapFeat{};
        float timeRealignVIO{};
        float timePopulateMapfeatures{};
        float timeSelectMapFeatures{};
        float timeTrackMapFeatures{};
        float timeHCC{};
        float timeIRLS{};
        float timeEKFPoseUpate{};
        float timeUpdateFinish{};
        float timeSelectKeyframe{};
        float timeMaskForKeypoint{};
        float timeImageFeatsUpdate{};
        float timeStereoMatchingNewKPs{};
        float timeCreateNewFeats{};
        float timeMakeTrackingResults{};
        float timeAsyncPostTrack{};
        float timeUpdateFinishMiscTask{};
        float timeUpdateHRP{};
        int32_t numStateFeaturesBeforeAddition{};
        int32_t numStateFeaturesAdded{};
        int32_t numKeypointsDetected{};
        int32_t numSWUpdateMeas{};
        int32_t numInertialMeasurements{};
        int32_t numOSFeatAdded{};
        int32_t numOSFeatAddedWithStereo{};
        int32_t numTotalOSFeatures{};
        int32_t numISFeaturesMatching{};
        int32_t numISFeatures{};
        int32_t numKeypointsMatching{};
        int32_t numISTriedTrackL{};
        int32_t numISTriedTrackR{};
        int32_t numISTriedStereoMatchL{};
        int32_t unlistedCountIS{};
        int32_t numISTrackedL{};
        int32_t numISTrackedR{};
        int32_t numStereoMatchIS{};
        int32_t unlistedStereoIS{};
        int32_t numTrackedImagePoints{};
        int32_t numOSFeatTracked{};
        int32_t numOOSTriedTrackL{};
        int32_t numOOSTriedTrackR{};
        int32_t numOOSTriedStereoMatchL{};
        int32_t unlistedCountOOS{};
        int32_t numOOSTrackedL{};
        int32_t numOOSTrackedR{};
        int32_t numOSFeatStereoMatched{};
        int32_t unlistedStereoOOS{};
        int32_t numMapFeatures{};
        int32_t numMapFeaturesMatching{};
        int32_t numMapTriedTrackL{};
        int32_t numMapTriedTrackR{};
        int32_t numMapTriedStereoMatchL{};
        int32_t unlistedCountMap{};
        int32_t numMapTrackedL{};
        int32_t numMapTrackedR{};
        int32_t numStereoMatchMap{};
        int32_t unlistedStereoMap{};
        int32_t numKeypointsdetectedL{};
        int32_t numKeypointsdetectedR{};
        int32_t numImageFeatsNewlyCreatedL{};
        int32_t numImageFeatsNewlyCreatedR{};
        int32_t numImageFeatsTriangulatedL{};
        int32_t numImageFeatsTriangulatedR{};
        int32_t numImageFeatsTriedTrackingL{};
        int32_t numImageFeatsTriedTrackingR{};
        int32_t numImageFeatsTrackedL{};
        int32_t numImageFeatsTrackedR{};
        int32_t numImageFeatsInliersL{};
        int32_t numImageFeatsInliersR{};
        int32_t numImageFeatsCorresForIRLSL{};
        int32_t numImageFeatsCorresForIRLSR{};
        int32_t numAllTrackedMapPoints{};
        int32_t numMapFeaturesInFrustrum{};
        int32_t numMapFeaturesRemovedBad{};
        int32_t numMapFeaturesRemovedBackFace{};
        int32_t numMapFeaturesRemovedFar{};
        int32_t frameValue{};
        std::string frameTextB;
        int32_t bootstrapDone{};
        int32_t numTriggeredRelocalization{};
        int32_t numIsSuccessfullyRelocated{};
        int32_t numTriggeredMapReset{};
        int32_t numTestingRelocatedPose{};
        int32_t numNewKeypointsStereoMatched{};
        FrameTable frameTable;
        int32_t numInliersUsedForUpdateL{};
        int32_t numInliersUsedForUpdateR{};
        bool mapFeatScoreRelativeLevel{};
        bool mapFeatScoreZero{};
        // Ids of the out-of-state features started this frame.
        AR::Common::FlatSet<int> oosFeatIdsAdded;

        Stats() { reset(); }
        // The per-frame reset: every timing and count 0, the texts and the
        // table emptied, frameValue -1, mapFeatScoreRelativeLevel true.
        void reset();
    };

    KPI();
    ~KPI();
    KPI(const KPI&) = delete;
    KPI& operator=(const KPI&) = delete;

    // Overwrites the value vectors with the current record.
    void updateStatVectors();
    // Logs the SENSORS_KPI line (and, once per process, its header) at DEBUG.
    void writeStats();
    // The 33 buffer values as floats while they fit in size bytes; 33 when all
    // fitted, else 0 (what fitted stays written).
    unsigned int writeStatsToBuffer(float* buf, unsigned int size) const;
    // The inverse; counts are truncated toward zero (NaN gives -1). True when
    // all 33 were read.
    bool readStatsFromBuffer(const float* buf, unsigned int size);
    // "mm:ss.mmm" since application start-up into mTimeBuffer.
    void getTimeStamp();
    // The same text for a number of seconds.
    static void formatElapsed(double seconds, char* buffer, size_t size);

    AR::Common::Vector<float> mTimingKPI;
    AR::Common::Vector<int32_t> mCountingKPI;
    AR::Common::Vector<std::string> mTimingKPINames;
    AR::Common::Vector<std::string> mCountingKPINames;
    Stats mStats;
    char* mTextBuffer = nullptr;
    unsigned int mTextBufferSize = 2048;
    char* mTimeBuffer = nullptr;
    unsigned int mTimeBufferSize = 32;
    std::string mLine;
};

} // namespace VIO
