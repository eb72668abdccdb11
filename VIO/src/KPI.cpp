/*
 * Collects timings and counts in one Stats record and gives them out as named vectors, a log line,
 * or a flat float buffer that can be read back. Static tables tie slot numbers to names and,
 * through member pointers, to fields, so copying, resetting and packing become loops over slots.
 * Timings and counts are numbered separately. The vectors follow mStats after a call to
 * updateStatVectors, while the log line and the buffer read it directly.
 */
#include "VIO/KPI.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Time.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace VIO {

namespace {
// The index is the timing slot, so the order must match kTimingFields. Names and fields can
// differ: slot 5, Track Features IS, reads timeKeypointMatching. kBufferOrder uses these numbers
// too, so an entry inserted among the early ones shifts what the buffer carries.
const char* const kTimingNames[KPI::NUM_TIMINGS] = {
    "IMU Predict", "Camera Predict", "Pyramid Building", "Sensor Propagate", "Predict Features IS",
    "Track Features IS", "Update Features IS", "Track Features OS", "Selection 1D EKF", "GN", "Feat Addition",
    "SW Update", "Keypoint Detection", "Reanchoring", "Cleanup", "Logging", "Update Total", "Stereo Matching IS",
    "Stereo Matching OS", "Update EKF Right Feat IS", "Update EKF Left Feat IS", "Predict Map Feature Locations",
    "VIO Total Time", "Mapper Pretrack", "DetectKeypointsThroughTARQ", "UpdateMapFeat", "RealignVIO",
    "PopulateMapfeatures", "SelectMapFeatures", "TrackMapFeatures", "HCC", "IRLS", "EKFPoseUpate", "UpdateFinish",
    "SelectKeyframe", "MaskForKeypoint", "ImageFeatsUpdate", "StereoMatchingNewKPs", "CreateNewFeats",
    "MakeTrackingResults", "AsyncPostTrack", "UpdateFinishMiscTask", "UpdateHRP",
};

// The index is the count slot and must match kCountFields. Slots 44 and 45 are handled by number
// in countValue, so moving them means changing its tests as well.
const char* const kCountNames[KPI::NUM_COUNTS] = {
    "Tracked Image Points", "State Features Before Addition", "State Features Added", "Keypoints Matching",
    "Keypoints Detected", "SW Update Meas", "IMU Measurements", "Stereo Match IS", "OS Feat Added",
    "OS Feat Added With Stereo", "OS Feat Tracked", "Total OS Features", "IS Features Matching", "Map Features",
    "Map Features In Frustrum", "Map Features Matching", "Map Features Removed Bad",
    "Map Features Removed BackFace", "Map Features Removed Far", "Stereo Match Map", "Triggered Relocalization",
    "Is successfully relocated", "Triggered Map Reset", "Testing relocated pose", "OS Feat Stereo Matched",
    "IS Features", "IS Tried Track L", "IS Tried Track R", "IS Tracked L", "IS Tracked R",
    "IS Tried Stereo Match L", "Map Tried Track L", "Map Tried Track R", "Map Tracked L", "Map Tracked R",
    "Map Tried Stereo Match L", "OOS Tried Track L", "OOS Tried Track R", "OOS Tracked L", "OOS Tracked R",
    "OOS Tried Stereo Match L", "All tracked map points", "Inliers used for update L", "Inliers used for update R",
    "mapFeatScoreZero", "mapFeatScoreRelativeLevel", "num NewKeypoints Stereo Matched", "keypointsdetected L",
    "keypointsdetected R", "ImageFeats Newly created L", "ImageFeats Newly created R", "ImageFeats triedTracking L",
    "ImageFeats triedTracking R", "ImageFeats tracked L", "ImageFeats tracked R", "ImageFeats triangulated L",
    "ImageFeats triangulated R", "ImageFeats corresForIRLS L", "ImageFeats corresForIRLS R", "ImageFeats inliers L",
    "ImageFeats inliers R", "BootstrapDone",
};

// The record field of every timing slot.
float KPI::Stats::* const kTimingFields[KPI::NUM_TIMINGS] = {
    &KPI::Stats::timeIMUPredict,
    &KPI::Stats::timeCameraPredict,
    &KPI::Stats::timePyramidBuilding,
    &KPI::Stats::timeSensorPropagate,
    &KPI::Stats::timePredictFeaturesIS,
    &KPI::Stats::timeKeypointMatching,
    &KPI::Stats::timeCameraUpdate,
    &KPI::Stats::timeTrackOutOfStateFeat,
    &KPI::Stats::timeSelection1DEKF,
    &KPI::Stats::timeGN,
    &KPI::Stats::timeFeatAddition,
    &KPI::Stats::timeSWupt,
    &KPI::Stats::timeKeypointDetection,
    &KPI::Stats::timeReanchoring,
    &KPI::Stats::timeCleanup,
    &KPI::Stats::timeLogging,
    &KPI::Stats::timeUpdateTotal,
    &KPI::Stats::timeStereoMatchingIS,
    &KPI::Stats::timeStereoMatchingOS,
    &KPI::Stats::timeUpdateEKFRightFeatIS,
    &KPI::Stats::timeUpdateEKFLeftFeatIS,
    &KPI::Stats::timePredictMapFeatureLocations,
    &KPI::Stats::timeVIOTotalTime,
    &KPI::Stats::timeMapperPretrack,
    &KPI::Stats::timeDetectKeypointsThroughTARQ,
    &KPI::Stats::timeUpdateMapFeat,
    &KPI::Stats::timeRealignVIO,
    &KPI::Stats::timePopulateMapfeatures,
    &KPI::Stats::timeSelectMapFeatures,
    &KPI::Stats::timeTrackMapFeatures,
    &KPI::Stats::timeHCC,
    &KPI::Stats::timeIRLS,
    &KPI::Stats::timeEKFPoseUpate,
    &KPI::Stats::timeUpdateFinish,
    &KPI::Stats::timeSelectKeyframe,
    &KPI::Stats::timeMaskForKeypoint,
    &KPI::Stats::timeImageFeatsUpdate,
    &KPI::Stats::timeStereoMatchingNewKPs,
    &KPI::Stats::timeCreateNewFeats,
    &KPI::Stats::timeMakeTrackingResults,
    &KPI::Stats::timeAsyncPostTrack,
    &KPI::Stats::timeUpdateFinishMiscTask,
    &KPI::Stats::timeUpdateHRP
};

// The record field of every count slot; the two flags (44, 45) are bools.
int32_t KPI::Stats::* const kCountFields[KPI::NUM_COUNTS] = {
    &KPI::Stats::numTrackedImagePoints,
    &KPI::Stats::numStateFeaturesBeforeAddition,
    &KPI::Stats::numStateFeaturesAdded,
    &KPI::Stats::numKeypointsMatching,
    &KPI::Stats::numKeypointsDetected,
    &KPI::Stats::numSWUpdateMeas,
    &KPI::Stats::numInertialMeasurements,
    &KPI::Stats::numStereoMatchIS,
    &KPI::Stats::numOSFeatAdded,
    &KPI::Stats::numOSFeatAddedWithStereo,
    &KPI::Stats::numOSFeatTracked,
    &KPI::Stats::numTotalOSFeatures,
    &KPI::Stats::numISFeaturesMatching,
    &KPI::Stats::numMapFeatures,
    &KPI::Stats::numMapFeaturesInFrustrum,
    &KPI::Stats::numMapFeaturesMatching,
    &KPI::Stats::numMapFeaturesRemovedBad,
    &KPI::Stats::numMapFeaturesRemovedBackFace,
    &KPI::Stats::numMapFeaturesRemovedFar,
    &KPI::Stats::numStereoMatchMap,
    &KPI::Stats::numTriggeredRelocalization,
    &KPI::Stats::numIsSuccessfullyRelocated,
    &KPI::Stats::numTriggeredMapReset,
    &KPI::Stats::numTestingRelocatedPose,
    &KPI::Stats::numOSFeatStereoMatched,
    &KPI::Stats::numISFeatures,
    &KPI::Stats::numISTriedTrackL,
    &KPI::Stats::numISTriedTrackR,
    &KPI::Stats::numISTrackedL,
    &KPI::Stats::numISTrackedR,
    &KPI::Stats::numISTriedStereoMatchL,
    &KPI::Stats::numMapTriedTrackL,
    &KPI::Stats::numMapTriedTrackR,
    &KPI::Stats::numMapTrackedL,
    &KPI::Stats::numMapTrackedR,
    &KPI::Stats::numMapTriedStereoMatchL,
    &KPI::Stats::numOOSTriedTrackL,
    &KPI::Stats::numOOSTriedTrackR,
    &KPI::Stats::numOOSTrackedL,
    &KPI::Stats::numOOSTrackedR,
    &KPI::Stats::numOOSTriedStereoMatchL,
    &KPI::Stats::numAllTrackedMapPoints,
    &KPI::Stats::numInliersUsedForUpdateL,
    &KPI::Stats::numInliersUsedForUpdateR,
    nullptr,
    nullptr,
    &KPI::Stats::numNewKeypointsStereoMatched,
    &KPI::Stats::numKeypointsdetectedL,
    &KPI::Stats::numKeypointsdetectedR,
    &KPI::Stats::numImageFeatsNewlyCreatedL,
    &KPI::Stats::numImageFeatsNewlyCreatedR,
    &KPI::Stats::numImageFeatsTriedTrackingL,
    &KPI::Stats::numImageFeatsTriedTrackingR,
    &KPI::Stats::numImageFeatsTrackedL,
    &KPI::Stats::numImageFeatsTrackedR,
    &KPI::Stats::numImageFeatsTriangulatedL,
    &KPI::Stats::numImageFeatsTriangulatedR,
    &KPI::Stats::numImageFeatsCorresForIRLSL,
    &KPI::Stats::numImageFeatsCorresForIRLSR,
    &KPI::Stats::numImageFeatsInliersL,
    &KPI::Stats::numImageFeatsInliersR,
    &KPI::Stats::bootstrapDone
};

// Answers the two bool slots before the table lookup, because their entries are null and reading
// through a null member pointer is undefined.
int32_t countValue(const KPI::Stats& s, uint32_t slot) {
    if (slot == 44)
        return s.mapFeatScoreZero ? 1 : 0;
    if (slot == 45)
        return s.mapFeatScoreRelativeLevel ? 1 : 0;
    return s.*kCountFields[slot];
}

// Buffer index -> (timing?, slot).
struct BufferEntry {
    // Selects the table that slot indexes: kTimingFields if true, kCountFields if false.
    bool timing;
    uint8_t slot;
};
// Layout shared by the buffer writer and reader; reordering it changes the meaning of buffers
// already written. Index 16 is timing 16, index 17 is count 0, and index 24 returns to timing 17.
// Slots 44 and 45 are absent, which lets the reader use kCountFields without a null test.
constexpr BufferEntry kBufferOrder[KPI::NUM_BUFFER_VALUES] = {
    {true, 0},   {true, 1},   {true, 2},   {true, 3},   {true, 4},   {true, 5},   {true, 6},
    {true, 7},   {true, 8},   {true, 9},   {true, 10},  {true, 11},  {true, 12},  {true, 13},
    {true, 14},  {true, 15},  {true, 16},  {false, 0},  {false, 1},  {false, 2},  {false, 3},
    {false, 4},  {false, 5},  {false, 6},  {true, 17},  {true, 18},  {true, 19},  {true, 20},
    {false, 7},  {false, 8},  {false, 9},  {false, 10}, {true, 21},
};

// A float count back to an integer: truncated, NaN -1, out of range clamped
// (the plain conversion of such a value is undefined).
int32_t toCount(float v) {
    // Tested first because NaN compares false with both limits and would reach the cast.
    if (std::isnan(v))
        return -1;
    // As a float this limit rounds up to 2147483648. The next float below it is 2147483520, which
    // fits in an int32_t.
    if (v >= 2147483647.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Shared by all KPI objects in the process; atomic, so two threads cannot both claim the header.
std::atomic<bool> sHeaderDone{false};
} // namespace

// Restores the starting values, which are not all zero: frameValue becomes -1 and
// mapFeatScoreRelativeLevel true. Fields outside the two tables are reset by hand, so a new field
// without a slot needs its own line here.
void KPI::Stats::reset() {
    for (float Stats::* f : kTimingFields)
        this->*f = 0.0f;
    for (int32_t Stats::* c : kCountFields)
        if (c)
            this->*c = 0;
    timePostTrack = 0.0f;
    unlistedTime = 0.0f;
    unlistedCountIS = unlistedStereoIS = unlistedCountOOS = unlistedStereoOOS = 0;
    unlistedCountMap = unlistedStereoMap = 0;
    frameValue = -1;
    frameTextA.clear();
    frameTextB.clear();
    frameTable.clear();
    mapFeatScoreZero = false;
    mapFeatScoreRelativeLevel = true;
    oosFeatIdsAdded.clear();
}

// Fills values and names in slot order, so entry i of one vector belongs to entry i of the other.
// If a text buffer cannot be allocated, its pointer stays null and the method that writes to it
// returns without doing anything.
KPI::KPI() {
    mTimingKPI.resize(NUM_TIMINGS);
    mCountingKPI.resize(NUM_COUNTS);
    for (uint32_t i = 0; i < NUM_TIMINGS; ++i) {
        mTimingKPI[i] = 0.0f;
        mTimingKPINames.push_back(kTimingNames[i]);
    }
    for (uint32_t i = 0; i < NUM_COUNTS; ++i) {
        mCountingKPI[i] = 0;
        mCountingKPINames.push_back(kCountNames[i]);
    }
    mStats.reset();
    mTextBuffer = static_cast<char*>(AR::Common::OS::allocMem(mTextBufferSize));
    mTimeBuffer = static_cast<char*>(AR::Common::OS::allocMem(mTimeBufferSize));
    if (mTextBuffer)
        mTextBuffer[0] = '\0';
    if (mTimeBuffer)
        mTimeBuffer[0] = '\0';
}

KPI::~KPI() {
    // The object owns both buffers, and memory from allocMem goes back through freeMem.
    AR::Common::OS::freeMem(mTextBuffer);
    AR::Common::OS::freeMem(mTimeBuffer);
}

// Takes a snapshot of the record. Later changes to mStats, including those made by
// readStatsFromBuffer, do not show in the vectors until this runs again.
void KPI::updateStatVectors() {
    for (uint32_t i = 0; i < NUM_TIMINGS; ++i)
        mTimingKPI[i] = mStats.*kTimingFields[i];
    for (uint32_t j = 0; j < NUM_COUNTS; ++j)
        mCountingKPI[j] = countValue(mStats, j);
}

// Builds a line of nine timings and six counts after the SENSORS_KPI prefix and logs it at debug
// level. mLine is rebuilt whatever the level; without a text buffer it keeps its previous content.
void KPI::writeStats() {
    if (!mTextBuffer)
        return;
    const Stats& s = mStats;
    // The buffer serves twice: the prefix goes into mLine before the values overwrite it. snprintf
    // cuts off whatever does not fit.
    std::snprintf(mTextBuffer, mTextBufferSize, "%s:", "SENSORS_KPI");
    mLine = mTextBuffer;
    // The order must stay in step with the column names in the header string below.
    std::snprintf(mTextBuffer, mTextBufferSize, "%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%d,%d,%d,%d,%d,%d",
                  double(s.timeSensorPropagate), double(s.timeKeypointMatching), double(s.timeCameraUpdate),
                  double(s.timeTrackOutOfStateFeat), double(s.timeGN), double(s.timeSWupt),
                  double(s.timeKeypointDetection), double(s.timePostTrack), double(s.timeUpdateTotal),
                  s.numTrackedImagePoints, s.numStateFeaturesBeforeAddition, s.numKeypointsMatching,
                  s.numKeypointsDetected, s.numSWUpdateMeas, s.numInertialMeasurements);
    mLine += mTextBuffer;
    const bool debug = AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG;
    // The flag is taken on the first call whatever the level.
    if (!sHeaderDone.exchange(true) && debug)
        AR_LOG_DEBUG("%s", "SENSORS_KPI:timeSensorPropagate,timeKeypointMatching,timeCameraUpdate,"
                           "timeTrackOutOfStateFeat,timeGN,timeSWupt,timeKeypointDetection,timePostTrack,"
                           "timeUpdateTotal,numTrackedImagePoints,numStateFeaturesBeforeAddition,"
                           "numKeypointsMatching,numKeypointsDetected,numSWUpdateMeas,numInertialMeasurements");
    if (debug)
        AR_LOG_DEBUG("%s", mLine.c_str());
}

// Packs the values listed in kBufferOrder as floats. size is in bytes, but the result is the
// number of values, or 0 for a null or short buffer.
unsigned int KPI::writeStatsToBuffer(float* buf, unsigned int size) const {
    if (!buf)
        return 0;
    for (uint32_t k = 0; k < NUM_BUFFER_VALUES; ++k) {
        // Space is checked value by value, so a short buffer is partly filled before 0 is
        // returned. With 100 bytes, values 0 to 24 are written, and k = 25, which needs 104, ends
        // the call.
        if (size < 4u * (k + 1))
            return 0;
        const BufferEntry& e = kBufferOrder[k];
        // Counts travel as floats, which hold integers exactly up to 16777216; larger ones may be
        // rounded.
        buf[k] = e.timing ? mStats.*kTimingFields[e.slot] : float(countValue(mStats, e.slot));
    }
    return NUM_BUFFER_VALUES;
}

// Reverses writeStatsToBuffer. Fields not listed in kBufferOrder keep their current values.
bool KPI::readStatsFromBuffer(const float* buf, unsigned int size) {
    if (!buf)
        return false;
    for (uint32_t k = 0; k < NUM_BUFFER_VALUES; ++k) {
        // Here too size is in bytes. When the buffer ends early the result is false, but the
        // values read so far have already replaced those in mStats.
        if (size < 4u * (k + 1))
            return false;
        const BufferEntry& e = kBufferOrder[k];
        // Timings are copied unchanged, NaN included, while counts pass through toCount, so 12.0
        // gives 12 and NaN gives -1.
        if (e.timing)
            mStats.*kTimingFields[e.slot] = buf[k];
        else
            mStats.*kCountFields[e.slot] = toCount(buf[k]);
    }
    return true;
}

// Formats minutes, seconds and milliseconds: 75.25 gives 01:15.250. There is no hour field, so
// minutes run past 59 and 3725.5 gives 62:05.500.
void KPI::formatElapsed(double seconds, char* buffer, size_t size) {
    const double whole = std::floor(seconds);
    const int64_t s = static_cast<int64_t>(whole);
    const int minutes = static_cast<int>(s / 60);
    const int secs = static_cast<int>(s % 60);
    // The fraction is cut, not rounded: 1.9999 shows 999 milliseconds and does not spill into a
    // four-digit 1000.
    const int millis = static_cast<int>((seconds - whole) * 1000.0);
    std::snprintf(buffer, size, "%02d:%02d.%03d", minutes, secs, millis);
}

// Leaves the time since app startup as text in mTimeBuffer, replacing the previous stamp.
void KPI::getTimeStamp() {
    if (mTimeBuffer)
        formatElapsed(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup(), mTimeBuffer, mTimeBufferSize);
}

} // namespace VIO
