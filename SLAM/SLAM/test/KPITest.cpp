/*
 * Checks the exact text and numbers that a SLAM::KPI record puts out, field by field, against
 * literal strings. Events go in through the add calls and collect in one set of lists;
 * fillSLAMKPIBuffers turns that set into the output lists, and the event serialisers read from
 * those by index. A test that expects event text therefore has to add, then swap, then serialise.
 * The two event builders give neighbouring fields different numbers, so a field that is skipped or
 * out of place changes the expected string. The last tests cover the log line and the time stamp,
 * which depend on the log level and the clock.
 */
#include "SLAM/KPI.h"

#include "AR/Common/Time.h"

#include "LogCapture.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// What a serialiser writes.
std::string written(const std::function<void(FILE*)>& write) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    write(file);
    // The stream has to be closed before buffer and size are read: open_memstream only brings them
    // up to date on a flush or close. The buffer then belongs to the caller, so it is copied into
    // the string by length and freed.
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Builds a sync event whose counters mostly count up from 1 to 19 in the order they are
// serialised, so the expected text can be read as a sequence. The name does not affect which
// counters are filled.
SLAM::SyncEvent syncEvent(const char* name) {
    SLAM::SyncEvent e;
    e.name = name;
    e.timestamp = 12.5f;
    e.tOverall = 3.25f;
    auto& c = e.counting;
    c.kfCreator_frameUniqueId = 1;
    // Too large for 32 bits, so a serialiser that narrowed the frame time stamp would print a
    // different number. It takes the second place in the sequence, which is why the next counter
    // is 3.
    c.kfCreator_frameTimeStamp = 123456789012345LL;
    c.kfCreator_numNewMappoints = 3;
    c.kfCreator_numNewMappointsTrackedbytracker = 4;
    c.kfCreator_numUntestedvisibleMappoints = 5;
    c.kfCreator_numtrackedUntestedVisisbleMappoints = 6;
    c.BA_numVariables = 7;
    c.BA_numConstraints = 8;
    c.BA_convergence = "FUNCTION_TOLERANCE";
    c.BA_numIterations = 9;
    c.kfRemover_frameUniqueId = 10;
    c.kfRemover_numFramesProcessed = 11;
    c.BA_numInertialConstraintsUsed = 12;
    c.BA_numInertialConstraintsTotal = 13;
    c.RelocatorSyncTask_numObsChecked = 14;
    c.RelocatorSyncTask_numObsAdded = 15;
    c.RelocatorSyncTask_numMapptsAdded = 16;
    c.RelocatorSyncTask_numMapptsRemoved = 17;
    c.RelocatorSyncTask_numkfsAdded = 18;
    c.RelocatorSyncTask_numkfsRemoved = 19;
    // The flags alternate true, false, true and come out as 1,0,1, so a swap of the middle one
    // with either neighbour shows.
    c.LoopCloser_loopDetected = true;
    c.LoopCloser_IsMapConnectorOrLoopCloser = false;
    c.LoopCloser_LCsucceeded = true;
    return e;
}

SLAM::AsyncEvent asyncEvent(const char* name) {
    SLAM::AsyncEvent e;
    e.name = name;
    e.timestamp = 1.5f;
    e.tOverall = 10.f;
    e.tRWait = 1.f;
    e.tRead = 2.f;
    e.tProcess = 3.f;
    e.tWWait = 0.5f;
    e.tWrite = 0.25f;
    // The pointers are listed in output order and numbered 101 to 116, so the first is 101 and
    // loopCloserBA_numVariables is 116. Reordering this list breaks the expected text in
    // EventFieldsAreExact.
    int32_t* counters[] = {&e.patchNormal_numMappointsProcessed,      &e.patchNormal_numMapPointsUpdated,
                           &e.outlierDetector_numPointsProcessed,     &e.outlierDetector_numOutlierPoints,
                           &e.outlierDetector_numOutlierObservations, &e.mappointDensifier_numMappointsCandidate,
                           &e.mappointDensifier_numMappointsAdded,    &e.mappointObservFinder_numObservationAdded,
                           &e.loopDetector_result,                    &e.loopDetector_candidateKfId,
                           &e.loopDetector_inliers,                   &e.loopDetector_numCandidates,
                           &e.loopDetector_numOfComponents,           &e.loopCloserBA_numIterations,
                           &e.loopCloserBA_numConstraints,            &e.loopCloserBA_numVariables};
    int value = 101;
    for (int32_t* c : counters)
        *c = value++;
    // These two must not reach the output; 999 lies outside the 101 to 116 run and would stand out
    // if they did.
    e.unlogged[0] = e.unlogged[1] = 999;
    // The text is written between the iteration count (114) and the constraint count (115), which
    // makes 17 counting columns out of 16 integers.
    e.loopCloserBA_convergenceReason = "NO_CONVERGENCE";
    return e;
}

TEST(KPIRecord, NamesAndEmptyValuesAfterConstruction) {
    const SLAM::KPI kpi;
    EXPECT_EQ(kpi.timingNames.size(), 3u);
    EXPECT_EQ(kpi.countingNames.size(), 15u);
    EXPECT_EQ(kpi.qualityNames.size(), 2u);
    EXPECT_EQ(kpi.syncEventTimingNames.size(), 3u);
    // The name lists have to match the columns the serialisers write: 8 numbers, the convergence
    // text, 11 more numbers and 3 flags make 23.
    EXPECT_EQ(kpi.syncEventCountingNames.size(), 23u);
    EXPECT_EQ(kpi.asyncEventTimingNames.size(), 8u);
    EXPECT_EQ(kpi.asyncEventCountingNames.size(), 17u);
    EXPECT_EQ(kpi.mapCopyEventTimingNames.size(), 3u);
    EXPECT_EQ(kpi.countingNames[2], "keyframes in Source Map");
    EXPECT_EQ(kpi.countingNames[6], "New Map Points from Instate Feature");
    EXPECT_EQ(kpi.syncEventCountingNames[5], "kfCreator_numtrackedUntestedVisisbleMappoints");
    EXPECT_EQ(kpi.mapCopyEventTimingNames[0], "Mapcopy Task Name");
    for (float v : kpi.timingValues)
        EXPECT_EQ(v, 0.f);
    for (int v : kpi.countingValues)
        EXPECT_EQ(v, 0);
    // Never swapped: every event serialiser writes nothing at all.
    EXPECT_EQ(written([&](FILE* f) {
                  // Index 0 is already past the end of an empty output list. The separator and the
                  // key are left out too, so a caller does not end up with a key that has no
                  // value.
                  kpi.serializeTimingMapCopyEvents(f, "{", "a", 0);
                  kpi.serializeTimingSyncEvents(f, ",", "b", 0);
                  kpi.serializeCountingSyncEvents(f, ",", "c", 0);
                  kpi.serializeTimingAsyncEvents(f, ",", "d", 0);
                  kpi.serializeCountingAsyncEvents(f, ",", "e", 0);
              }),
              "");
}

TEST(KPIRecord, FieldFormsAreExact) {
    SLAM::KPI kpi;
    AR::Math::Matrix<float, 3, 3> m;
    for (int i = 0; i < 9; ++i)
        m(i / 3, i % 3) = float(i) * 0.5f;
    // Row by row filling: i = 5 sets m(1, 2) to 2.5, which is the sixth number expected, so the
    // matrix is written in row order.
    AR::Common::Vector<float> floats;
    floats.push_back(1.f);
    // Shows rounding to two decimals: the nearest float to 2.345 lies slightly above it, so it
    // prints as 2.35.
    floats.push_back(2.345f);
    AR::Common::Vector<int> ints;
    ints.push_back(-4);
    AR::Common::Vector<std::string> texts;
    texts.push_back("a");
    texts.push_back("b c");
    // The second argument is written first, as either the opening brace or the comma between
    // fields. No field writes the closing brace; the caller adds it with serializeString, as the
    // last case does. Precision differs by form: 8 decimals for a single float, 15 for vectors and
    // matrices, 2 for float lists. An empty list still gets its brackets, with two spaces between
    // them.
    const struct {
        std::function<void(FILE*)> write;
        const char* expected;
    } cases[] = {
        {[&](FILE* f) { kpi.serializell(f, "{", "ll", 1234567890123LL); }, "{ \"ll\" : 1234567890123"},
        {[&](FILE* f) { kpi.serializell(f, ",", "neg", -1); }, ", \"neg\" : -1"},
        {[&](FILE* f) { kpi.serializeFloat(f, ",", "f", 0.5f); }, ", \"f\" : 0.50000000"},
        {[&](FILE* f) { kpi.serializeV3(f, ",", "v", AR::Math::Vec3F(1.f, -0.5f, 0.25f)); },
         ", \"v\" : [ 1.000000000000000,-0.500000000000000,0.250000000000000 ]"},
        {[&](FILE* f) { kpi.serializeM3x3(f, ",", "m", m); },
         ", \"m\" : [ 0.000000000000000,0.500000000000000,1.000000000000000,1.500000000000000,2.000000000000000,"
         "2.500000000000000,3.000000000000000,3.500000000000000,4.000000000000000 ]"},
        {[&](FILE* f) { kpi.serializeFloatVector(f, ",", "fl", floats); }, ", \"fl\" : [ 1.00,2.35 ]"},
        {[&](FILE* f) { kpi.serializeFloatVector(f, ",", "empty", AR::Common::Vector<float>()); },
         ", \"empty\" : [  ]"},
        {[&](FILE* f) { kpi.serializeIntVector(f, ",", "il", ints); }, ", \"il\" : [ -4 ]"},
        {[&](FILE* f) { kpi.serializeIntVector(f, ",", "ie", AR::Common::Vector<int>()); }, ", \"ie\" : [  ]"},
        {[&](FILE* f) { kpi.serializeStringVector(f, ",", "sl", texts); }, ", \"sl\" : [ \"a\",\"b c\" ]"},
        {[&](FILE* f) { kpi.serializeStringVector(f, ",", "se", AR::Common::Vector<std::string>()); },
         ", \"se\" : [  ]"},
        {[&](FILE* f) {
             kpi.serializeString(f, "}\n");
             kpi.serializeFlush(f);
         },
         "}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.write), c.expected);
    // A missing file is written nothing and does not fail.
    kpi.serializeFloat(nullptr, "{", "f", 1.f);
    kpi.serializeString(nullptr, "x");
}

TEST(KPIRecord, EventFieldsAreExact) {
    SLAM::KPI kpi;
    kpi.addMapCopyEvent(SLAM::MapCopyEvent{"copyAll", 2.5f, 0.75f});
    kpi.addSyncEvent(syncEvent("KeyframeRemoverSyncTask"));
    kpi.addAsyncEvent(asyncEvent("OutlierDetector"));
    // Without this swap the output lists would still be empty and each serialiser below would
    // write nothing.
    kpi.fillSLAMKPIBuffers();
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeTimingMapCopyEvents(f, ",", "mc", 0); }),
              ", \"mc\" : [ \"copyAll\",2.500000,0.750000 ]");
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeTimingSyncEvents(f, ",", "st", 0); }),
              ", \"st\" : [ \"KeyframeRemoverSyncTask\",12.500000,3.250000 ]");
    // All 23 columns are written although the event is named for one task only, so the columns
    // keep their positions whatever the event is.
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeCountingSyncEvents(f, ",", "sc", 0); }),
              ", \"sc\" : [ 1,123456789012345,3,4,5,6,7,8,\"FUNCTION_TOLERANCE\",9,10,11,12,13,14,15,16,17,18,19,1,0,1 ]");
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeTimingAsyncEvents(f, ",", "at", 0); }),
              ", \"at\" : [ \"OutlierDetector\",1.500000,10.000000,1.000000,2.000000,3.000000,0.500000,0.250000 ]");
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeCountingAsyncEvents(f, ",", "ac", 0); }),
              ", \"ac\" : [ 101,102,103,104,105,106,107,108,109,110,111,112,113,114,\"NO_CONVERGENCE\",115,116 ]");
    // Only one async event was added, so index 1 is past the end and gives empty text rather than
    // a failure.
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeCountingAsyncEvents(f, ",", "ac", 1); }), "");
}

TEST(KPIRecord, ResetCountersWriteMinusOneEmptyAndZeroFlags) {
    SLAM::KPI kpi;
    SLAM::SyncEvent e = syncEvent("LocalBA");
    // The event starts out filled, so the values checked below come from the reset and not from
    // construction. Numbers become -1, the text becomes empty and flags become 0; the unlogged
    // fields are reset as well, though they are not written.
    e.counting.kpiReset();
    EXPECT_EQ(e.counting.unlogged0, -1);
    EXPECT_EQ(e.counting.unlogged1[10], -1);
    EXPECT_EQ(e.counting.unlogged2[0], 0);
    EXPECT_EQ(e.counting.unlogged2[1], 0);
    kpi.addSyncEvent(e);
    kpi.fillSLAMKPIBuffers();
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeCountingSyncEvents(f, "{", "sc", 0); }),
              "{ \"sc\" : [ -1,-1,-1,-1,-1,-1,-1,-1,\"\",-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0,0,0 ]");
}

TEST(KPIRecord, StatVectorsTakeTheCountersAndTheOutputLengths) {
    SLAM::KPI kpi;
    kpi.numKeyframesInMapSlice = 1;
    kpi.numMapPointsInMapSlice = 2;
    kpi.numKeyframesInSourceMap = 3;
    kpi.numMapPointsInSourceMap = 4;
    kpi.isSLAMKeyframe = 5;
    kpi.numNewMapPointsInKeyframe = 6;
    kpi.numNewMapPointsFromInStateFeatures = 7;
    kpi.numNewMapPointsFromOutStateFeatures = 8;
    kpi.numMapPointsAddedToMap = 9;
    kpi.obsCacheHits = 13;
    kpi.obsCacheMisses = 14;
    kpi.obsCacheSize = 15;
    kpi.tPopulateSliceFeatures = 0.5f;
    kpi.tMakeOnlyTrackingResults = 1.5f;
    kpi.tPostTrackReturnMap = 2.5f;
    kpi.reprojectionErrorSourceMap = 0.75f;
    // The three event lists get different lengths, 10, 11 and 1, so that places 9, 10 and 11 of
    // countingValues show which list each one counts.
    for (int i = 0; i < 10; ++i)
        kpi.addMapCopyEvent(SLAM::MapCopyEvent{"copyAll", 0.f, 0.f});
    for (int i = 0; i < 11; ++i)
        kpi.addSyncEvent(syncEvent("LocalBA"));
    kpi.addAsyncEvent(asyncEvent("LoopCloser"));
    // Called before the swap on purpose: the lengths come from the output lists, so the ten map
    // copy events collected so far still count as 0.
    kpi.updateStatVectors();
    EXPECT_EQ(kpi.countingValues[9], 0) << "not swapped yet";
    kpi.fillSLAMKPIBuffers();
    // Set between the two updates, so that the second one would reveal itself if it overwrote this
    // place.
    kpi.qualityValues[1] = 42.f;
    kpi.updateStatVectors();
    // The plain counters supply places 0 to 8 and 12 to 14, and have to keep their values across
    // the swap. Place 11 breaks the run because one async event was added.
    const int expected[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 13, 14, 15};
    for (uint32_t i = 0; i < 15; ++i)
        EXPECT_EQ(kpi.countingValues[i], expected[i]) << kpi.countingNames[i];
    EXPECT_EQ(kpi.timingValues[0], 0.5f);
    EXPECT_EQ(kpi.timingValues[2], 2.5f);
    EXPECT_EQ(kpi.qualityValues[0], 0.75f);
    EXPECT_EQ(kpi.qualityValues[1], 42.f) << "the second quality value is left as it is";
    EXPECT_EQ(written([&](FILE* f) { kpi.serializeFloatVector(f, ",", "q", kpi.qualityValues); }),
              ", \"q\" : [ 0.75,42.00 ]");
}

TEST(KPIRecord, SwapDropsTheOldOutputAndStartsAnew) {
    SLAM::KPI kpi;
    kpi.addAsyncEvent(asyncEvent("A1"));
    kpi.addSyncEvent(syncEvent("S1"));
    kpi.addMapCopyEvent(SLAM::MapCopyEvent{"M1", 0.f, 0.f});
    kpi.fillSLAMKPIBuffers();
    // The assertion stops the test if the first swap moved nothing, since the later check for 0
    // would then prove nothing.
    ASSERT_EQ(kpi.outAsyncEvents.size(), 1u);
    EXPECT_EQ(kpi.getMapCopyEvents().size(), 0u);
    kpi.addMapCopyEvent(SLAM::MapCopyEvent{"M2", 0.f, 0.f});
    kpi.addMapCopyEvent(SLAM::MapCopyEvent{"M3", 0.f, 0.f});
    // No async or sync event was added since the first swap, so those outputs must become empty
    // instead of keeping A1 and S1. The map copy output holds M2 and M3 in the order added,
    // without M1.
    kpi.fillSLAMKPIBuffers();
    EXPECT_EQ(kpi.outAsyncEvents.size(), 0u);
    EXPECT_EQ(kpi.outSyncEvents.size(), 0u);
    ASSERT_EQ(kpi.outMapCopyEvents.size(), 2u);
    EXPECT_STREQ(kpi.outMapCopyEvents[0].name, "M2");
    EXPECT_STREQ(kpi.outMapCopyEvents[1].name, "M3");
}

TEST(KPIRecord, MapperKpiLinePutsInStateFirstAboveDebugOnly) {
    SLAM::KPI kpi;
    // These 14 counters are the ones in the log line. numMapPointsInMapSlice is not among them, so
    // it is left unset here.
    int32_t* counters[] = {&kpi.ownerCounterA,          &kpi.isSLAMKeyframe,
                           &kpi.numKeyframesInMapSlice, &kpi.numKeyframesInSourceMap,
                           &kpi.numMapPointsInSourceMap, &kpi.numNewMapPointsInKeyframe,
                           &kpi.numNewMapPointsFromOutStateFeatures, &kpi.numNewMapPointsFromInStateFeatures,
                           &kpi.ownerCounterB,          &kpi.numMapPointsAddedToMap,
                           &kpi.ownerCounterC,          &kpi.ownerCounterD,
                           &kpi.ownerCounterE,          &kpi.ownerCounterF};
    int v = 1;
    for (int32_t* c : counters) // in record order: out-of-state (7) before in-state (8)
        *c = v++;
    {
        // The inner block ends this capture before the one at INFO starts, so the two counts stay
        // separate.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
        kpi.writeStats();
        EXPECT_EQ(log.count("MAPPER_KPI"), 0u);
    }
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    kpi.writeStats();
    // The values 8 and 7 change places: the line puts the in-state count ahead of the out-of-state
    // count, unlike the record order used for numbering.
    EXPECT_EQ(log.count("MAPPER_KPI: 1,2,3,4,5,6,8,7,9,10,11,12,13,14"), 1u);
}

TEST(KPIRecord, TimeStampsCountMinutesPastTheHour) {
    // Minutes run on past 60 instead of turning into hours: 3725.5 s is 62 minutes and 5.5 s.
    // Milliseconds are cut off, not rounded, so 59.9999 stays at 00:59.999 and does not become
    // 01:00.000.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{3725.5, "62:05.500"}, {3725.25, "62:05.250"}, {0.0, "00:00.000"}, {59.9999, "00:59.999"},
                 {61.0015, "01:01.001"}};
    for (const auto& c : cases) {
        char buffer[32];
        SLAM::formatTimeSinceStartup(c.seconds, buffer, 32);
        EXPECT_STREQ(buffer, c.text);
    }
    // Room for five characters and the terminator, so the text is cut to "62:05" and still ends
    // properly.
    char small[6];
    SLAM::formatTimeSinceStartup(3725.5, small, 6);
    EXPECT_STREQ(small, "62:05");

    // The record's own stamp from the clock: 3725.5 s after start-up.
    const AR::Common::TimeStamp start = AR::Common::Time::getStartupTimeStamp();
    // Both terms use 19.2 ticks per microsecond: the start-up time in microseconds times 192 / 10,
    // then 3725500 ms times 19200. The extra 96 ticks are 5 microseconds, more than the part of a
    // microsecond lost when the nanoseconds are divided, so the cut-off milliseconds cannot fall
    // to .499.
    nubo_test_set_ticks(start.getAsNanoSeconds() / 1000ull * 192ull / 10ull + 3725500ull * 19200ull + 96ull);
    // Created only after the ticks are set, so the record sees the chosen time both when it is
    // built and when the stamp is read.
    SLAM::KPI kpi;
    EXPECT_STREQ(kpi.getTimeStamp(), "62:05.500");
    // Reached even when the check above fails, because EXPECT does not leave the test; an ASSERT
    // there would skip the release.
    nubo_test_release_ticks();
}

} // namespace
