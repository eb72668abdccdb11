/*
 * Exercises the debug logging helper by building a small filter state, feature list or plain
 * value, calling a log method while a capture object collects the log, and comparing the captured
 * text with what is expected. The capture has to exist before the log call, and its level decides
 * which records appear. Records are found by their tag, then compared whole or split into words,
 * so the expected word positions fix the record layout. Other tests look at the helper's text
 * buffer directly, read back files from a temporary directory, convert rotations to vectors and
 * back, or collect JSON members through a temporary file.
 */
#include "VIO/DebugHelper.h"
#include "Common/VIO/FeatureBase.h"
#include "VIO/OutStateFeature.h"
#include "VIO/ResetState.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using VIO::DebugHelper;
using VIO::M3x3;
using VIO::V3;

// The message part of each captured line that holds `tag`.
std::vector<std::string> messages(const LogCapture& log, const std::string& tag) {
    // Each match is cut from the first occurrence of the tag, which drops whatever the logger puts
    // before it. Callers can therefore compare a result with a complete expected line.
    std::vector<std::string> out;
    for (const std::string& line : log.lines()) {
        const size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        std::string m = line.substr(at);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        out.push_back(m);
    }
    return out;
}

// Splits at runs of whitespace, so the double spaces some records contain yield no empty words and
// do not shift the indexes used in the tests.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// A state manager filled with recognisable values. The parameters are declared before the manager,
// so they are built first and destroyed last, and the address handed to setParameters stays valid
// for as long as the manager lives. Swapping the two members would break that.
struct Filter {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    explicit Filter(bool allBlocks) {
        // The flag changes how many states the filter carries. With false, the tests count 15
        // navigation states, so the first window pose starts at index 15.
        params.Autocal.setAll(allBlocks);
        sm.setParameters(&params, nullptr);
        auto& n = sm.getState().getNavStates();
        // The bias, the rotation vector and the last vector all hold different numbers, so a test
        // can tell from a printed value which group it came from.
        n.WBias = V3(0.01f, 0.02f, 0.03f);
        n.Rsb = VIO::expRotation(V3(0.1f, 0.2f, 0.3f));
        n.Tbc = V3(7, 8, 9);
        // Every diagonal entry is its index plus one, so a printed value reveals its position:
        // index 14 prints as 15.
        for (int i = 0; i < VIO::MAX_STATE_SIZE; ++i) sm.getState().P()(i, i) = float(i + 1);
    }
    VIO::State& state() { return sm.getState(); }
};

// Lines that carry no recognisable tag: the state record's later lines.
size_t linesBetween(const LogCapture& log, const std::string& first, const std::string& stop) {
    // Both indexes start at the line count, which stands for "not found". If the first tag never
    // appears the result is 0; if only the stop tag is missing, the lines up to the end of the log
    // are counted.
    size_t begin = log.lines().size(), end = log.lines().size();
    for (size_t i = 0; i < log.lines().size(); ++i) {
        // Only the first match sets the start. The stop tag is looked for from the following line
        // on, because of the else.
        if (begin == log.lines().size() && log.lines()[i].find(first) != std::string::npos) begin = i;
        else if (begin != log.lines().size() && log.lines()[i].find(stop) != std::string::npos) {
            end = i;
            break;
        }
    }
    return end - begin;
}

// The state record spans several log lines and only its first one has a tag, so its length is
// measured as the distance to a correction line logged straight after it.
TEST(DebugHelperState, XhatRecordLineCounts) {
    struct Case {
        bool full;
        size_t lines;  // state lines plus the closing line
    } cases[] = {{false, 4}, {true, 7}};
    for (const Case& c : cases) {
        Filter fx(true);
        DebugHelper h;
        LogCapture log(Logger::INFO);
        h.logStateAndCovarianceDiag(fx.state(), 5, c.full);
        h.logCorrection(VIO::Vn(), 0, 5, false, 0);  // a tagged line after the record
        EXPECT_EQ(linesBetween(log, "Xhat: 5 ", "dX: "), c.lines) << c.full;
        EXPECT_EQ(log.count("Xhat: "), 1u);
        EXPECT_EQ(log.count("DIAG_P"), 0u);  // VERBOSE only
        // The record starts at index 0 of the capture, so its closing line is at the count minus
        // one: index 6 for the full record of 7 lines. Logging anything before the record would
        // break this index.
        const std::string last = log.lines()[c.lines - 1];
        // In the full record the closing line holds the 7, 8, 9 that Filter stores in Tbc. The
        // content of the short record's closing line is not checked.
        if (c.full) {
            EXPECT_NE(last.find(" 7.0000000000e+00 8.0000000000e+00 9.0000000000e+00"), std::string::npos);
        }
    }
}

// The line holds its tag, the frame number and 15 diagonal entries, 17 words in all. Word 16 is
// therefore diagonal index 14, which Filter set to 15.
TEST(DebugHelperState, DiagonalOfTheNavigationBlockAtVerbose) {
    Filter fx(false);  // 15 navigation states
    DebugHelper h;
    LogCapture log(Logger::VERBOSE);
    h.logStateAndCovarianceDiag(fx.state(), 9, false);
    const auto diag = messages(log, "DIAG_P: ");
    ASSERT_EQ(diag.size(), 1u);
    const auto w = words(diag[0]);
    ASSERT_EQ(w.size(), 2u + 15u);
    EXPECT_EQ(w[1], "9");
    EXPECT_EQ(w[16], "1.5000000000e+01");
}

// The line gives the frame number, the flag as 0 or 1, the first n corrections and, if the flag is
// set, the extra value. In the first case the flag is false, so its value 3 must not appear; in
// the last, 42 follows the single correction.
TEST(DebugHelperState, CorrectionLine) {
    VIO::Vn dx;
    dx[0] = 1.5f;
    dx[1] = -2.0f;
    struct Case {
        size_t n;
        bool flag;
        int value;
        const char* text;
    } cases[] = {
        {0, false, 3, "dX: 4 0"},
        {2, false, 0, "dX: 4 0 1.5000000000e+00 -2.0000000000e+00"},
        {1, true, 42, "dX: 4 1 1.5000000000e+00 42"},
    };
    for (const Case& c : cases) {
        DebugHelper h;
        LogCapture log(Logger::INFO);
        h.logCorrection(dx, c.n, 4, c.flag, c.value);
        const auto m = messages(log, "dX: ");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0], c.text);
    }
}

// Both calls must produce the same layout: two tag words, the frame number and 40 numbers taken
// from the same navigation state.
TEST(DebugHelperState, ResetAndRelocationLinesCarryFortyNumbers) {
    Filter fx(true);
    VIO::ResetState rs;
    rs.mSavedNavStates = fx.state().getNavStates();
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logRESET(rs, 77);
    // The relocation line is expected under the reset tag as well, which is why a single search
    // returns two lines.
    h.logRELOCATE(fx.state().getNavStates(), 78);
    const auto m = messages(log, "SFLOG: RESET");
    ASSERT_EQ(m.size(), 2u);
    for (const std::string& line : m) EXPECT_EQ(words(line).size(), 3u + 40u) << line;
    // The rotation vector of Rsb stands after the gyroscope bias.
    const auto w = words(m[0]);
    // Words 0 and 1 are the tag, word 2 is the frame number, words 3 to 5 are the gyroscope bias,
    // and the rotation vector 0.1, 0.2, 0.3 fills words 6 to 8. The tolerance covers the trip
    // through a single-precision matrix.
    EXPECT_EQ(w[2], "77");
    EXPECT_NEAR(std::stod(w[6]), 0.1, 1e-6);
    EXPECT_NEAR(std::stod(w[8]), 0.3, 1e-6);
    // The tag and its trailing space take 13 characters and the frame number the next two, so
    // replacing characters 13 and 14 of the relocation line must give the reset line. This relies
    // on both frame numbers having two digits.
    EXPECT_EQ(m[0], m[1].substr(0, 13) + "77" + m[1].substr(15));
}

TEST(DebugHelperState, NothingBelowTheLinesLevel) {
    Filter fx(true);
    VIO::ResetState rs;
    DebugHelper h;
    // This logger treats DEBUG as quieter than INFO: calls that write a line at INFO or VERBOSE in
    // other tests must leave the capture empty here.
    LogCapture log(Logger::DEBUG);
    h.logStateAndCovarianceDiag(fx.state(), 1, true);
    h.logCorrection(VIO::Vn(), 3, 1, false, 0);
    h.logRESET(rs, 1);
    h.logINERTIAL(1.0, V3(), V3());
    h.logIMUDelta(1, AR::Common::Vector<double>());
    h.logSlidingWindow(fx.state(), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(DebugHelperState, InertialNeedsVerbose) {
    DebugHelper h;
    {
        // The inner scope ends the INFO capture before the VERBOSE one begins, so the two levels
        // are never active together.
        LogCapture log(Logger::INFO);
        h.logINERTIAL(1.25, V3(1, 2, 3), V3(4, 5, 6));
        EXPECT_EQ(log.count("INERTIAL"), 0u);
    }
    LogCapture log(Logger::VERBOSE);
    h.logINERTIAL(1.25, V3(1, 2, 3), V3(4, 5, 6));
    const auto m = messages(log, "INERTIAL: ");
    ASSERT_EQ(m.size(), 1u);
    // The tag with its space takes 10 characters, the time with 13 decimals takes 19, and a
    // separating space makes 30.
    EXPECT_EQ(m[0].substr(0, 30), "INERTIAL: 1.2500000000000e+00 ");
    // The last component of the first vector and the first component of the second are separated
    // by two spaces, which proves the order in which the vectors are printed.
    EXPECT_NE(m[0].find("3.000000000000000e+00  4.000000000000000e+00"), std::string::npos);
}

// Covers both ways of filling the buffer: many short appends that run into the limit, and one
// append longer than a whole line. A length of -1 is the overflow mark.
TEST(DebugHelperBuffer, AnOverflowingLineIsRefusedAndNeverExceedsTheBuffer) {
    DebugHelper h;
    const std::string chunk(40, 'x');
    h.appendToBuffer("%s", "");
    int appends = 0;
    // The loop ends when an append turns the length negative. The cap of 1000 appends, 40000
    // characters in all, keeps the test finite should the mark never come.
    while (h.length() >= 0 && appends < 1000) {
        h.appendToBuffer("%s", chunk.c_str());
        ++appends;
        // Strictly less, because the terminating zero needs a place in the buffer too.
        ASSERT_LT(std::strlen(h.text()), size_t(DebugHelper::BUFFER_SIZE));
    }
    EXPECT_EQ(h.length(), -1);
    // The text collected before the overflow is still readable after the length has become -1.
    EXPECT_GT(std::strlen(h.text()), size_t(DebugHelper::APPEND_LIMIT));
    // The overflow mark is sticky: a short append that comes later does not clear it.
    h.appendToBuffer("%s", "more");
    EXPECT_EQ(h.length(), -1);

    // A single long append is cut at the buffer's end; the next one marks the overflow.
    DebugHelper g;
    const std::string big(20000, 'y');
    g.appendToBuffer("%s", big.c_str());
    // 20000 characters are cut to one less than the line limit, which leaves room for the
    // terminator.
    EXPECT_EQ(std::strlen(g.text()), size_t(DebugHelper::LINE_LIMIT - 1));
    g.appendToBuffer("z");
    EXPECT_EQ(g.length(), -1);
}

// The array holds exactly the largest state while the count claims 100000 entries, so the helper
// has to bound the count itself.
TEST(DebugHelperBuffer, AnOversizeCorrectionCountReadsOnlyTheLargestState) {
    float dx[VIO::MAX_STATE_SIZE];
    for (float& x : dx) x = -0.5f;
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logCorrection(dx, 100000, 1, true, 5);  // the sanitizer run checks nothing past dx is read
    const auto m = messages(log, "dX: ");
    ASSERT_EQ(m.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the line depends on the size limits and is left unchecked.
    EXPECT_EQ(m[0].rfind("dX: 1 1 -5.0000000000e-01", 0), 0u);
    // After the line is written the buffer is empty again, ready for the next record.
    EXPECT_EQ(h.length(), 0);
}

// Fixes the file format: a name and opening bracket on their own line, a space after each number,
// a semicolon between rows and a closing bracket after the last one. Only the 2 x 2 corner asked
// for is written.
TEST(DebugHelperFiles, MatrixFileGolden) {
    TempDir dir;
    const std::string file = dir.file("m.txt");
    VIO::Mnxn m;
    m(0, 0) = 1;
    m(0, 1) = 2;
    m(1, 0) = 3;
    m(1, 1) = 4;
    DebugHelper h;
    h.logMatrixToFile(file.c_str(), "P", m, 2, 2);
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "P = [\n1.000000e+00 2.000000e+00 ;\n3.000000e+00 4.000000e+00 ]\n");
    h.logMatrixToFile(dir.file("missing/m.txt").c_str(), "P", m, 2, 2);  // cannot open: nothing happens
}

TEST(DebugHelperFiles, StateFileHoldsTheLastGroup) {
    TempDir dir;
    Filter fx(true);
    DebugHelper h;
    LogCapture quiet(Logger::ERROR);
    h.logStateToFile(dir.file("s.txt").c_str(), "X", fx.state(), true);
    std::ifstream in(dir.file("s.txt"));
    std::string line;
    // With the last argument true, the first line of the file is expected to be Tbc, the group
    // that also closes the full log record.
    std::getline(in, line);
    EXPECT_EQ(line, "X = [  7.0000000000e+00 8.0000000000e+00 9.0000000000e+00 ]");
}

// A feature with the parts the lines read.
struct Feat : VIO::FeatureBase {
    int anchor = 0;
    void applyNewMeasurement(const VIO::PointWithCov&, bool, bool, float, const VIO::SE3Pose*) override {}
    int getAnchorIndex() const { return anchor; }
    Feat(int id, int cameras, const VIO::FrameId& frame, bool trackedInFrame) {
        mId = id;
        // Ids 1, 2 and 3 get the anchors 1, 2 and 0, which are the second numbers of the pairs in
        // the FeatInState line.
        anchor = id % 3;
        mCurrentTrack.mTracks.resize(uint32_t(cameras));
        for (int c = 0; c < cameras; ++c) {
            auto& t = mCurrentTrack.mTracks[uint32_t(c)];
            t.mTrackStatus = trackedInFrame;
            // The frame's time stamp is combined with the track's own camera index, so a listing
            // for camera 1 finds a measurement there even though the feature was built from the
            // camera 0 frame.
            t.mCurrentMeasurement.frameId = VIO::FrameId(frame.getTimestamp(), c);
            // The pixel encodes feature and camera: feature 3 in camera 1 gives 31. The prediction
            // lies 0.25 further right at 31.25, so the measured and predicted lists cannot be
            // confused.
            t.mCurrentMeasurement.pix = VIO::V2(float(10 * id + c), 0.5f);
            t.mPredictedLocationPix = VIO::V2(float(10 * id + c) + 0.25f, 1.5f);
        }
    }
};

// Features 1 and 3 are tracked and feature 2 is not. The two points belong to the tracked features
// in order, so skipping feature 2 must not use up a point: feature 3 gets the second one.
TEST(DebugHelperFeatures, InStateListingsSkipUntrackedFeatures) {
    const VIO::FrameId cam0(1000, 0), cam1(1000, 1);
    std::vector<Feat> features{Feat(1, 2, cam0, true), Feat(2, 2, cam0, false), Feat(3, 2, cam0, true)};
    AR::Common::Vector<VIO::V2> points;
    points.push_back(VIO::V2(0.1f, 0.2f));
    points.push_back(VIO::V2(0.3f, 0.4f));
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logFeatInState(features, 3, 55);
    h.logCAM(points, features, cam0);
    h.logCAM(points, features, cam1);
    h.logPIX(points, features, cam1);
    // This listing includes feature 2, because it goes by the count alone and not by the tracking
    // status.
    EXPECT_EQ(messages(log, "FeatInState: ")[0], "FeatInState: 55 3  1 1  2 2  3 0 ");
    const auto cam = messages(log, "CAM: ");
    ASSERT_EQ(cam.size(), 2u);
    EXPECT_EQ(cam[0], "CAM: 1000 2 1 1.0000000149e-01 2.0000000298e-01 3 3.0000001192e-01 4.0000000596e-01");
    // For camera 1 the line stops after the header, which still gives the number of points. The
    // pixel listings below do write entries for camera 1.
    EXPECT_EQ(cam[1], "CAM: 1000 2");
    EXPECT_EQ(messages(log, "PIX: ")[0], "PIX: 1000 2 1 1.1000e+01 5.0000e-01 3 3.1000e+01 5.0000e-01");
    EXPECT_EQ(messages(log, "PIX_pred: ")[0], "PIX_pred: 1000 2 1 1.1250e+01 1.5000e+00 3 3.1250e+01 1.5000e+00");
}

// The requested count of 9 exceeds the two features, and one point faces two tracked features. The
// count is printed as given, but the entries stop at the end of the shorter list.
TEST(DebugHelperFeatures, CountAndPointsNeverReachPastTheirLists) {
    const VIO::FrameId cam0(1000, 0);
    std::vector<Feat> features{Feat(1, 1, cam0, true), Feat(2, 1, cam0, true)};
    AR::Common::Vector<VIO::V2> onePoint;
    onePoint.push_back(VIO::V2(0.5f, 0.5f));
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logFeatInState(features, 9, 1);
    h.logCAM(onePoint, features, cam0);
    EXPECT_EQ(messages(log, "FeatInState: ")[0], "FeatInState: 1 9  1 1  2 2 ");
    EXPECT_EQ(messages(log, "CAM: ")[0], "CAM: 1000 1 1 5.0000000000e-01 5.0000000000e-01");
}

TEST(DebugHelperFeatures, OutOfStatePixelsInChunksOf25) {
    const VIO::FrameId cam0(2000, 0);
    std::vector<Feat> store;
    for (int i = 0; i < 26; ++i) store.emplace_back(i, 1, cam0, i != 3);
    // The pointers are taken after the store has finished growing, since an emplace_back that
    // reallocates would leave earlier pointers dangling.
    std::vector<const Feat*> features;
    for (const Feat& f : store) features.push_back(&f);
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logOutStatePIX(features, cam0);
    const auto m = messages(log, "OS_PIX: ");
    ASSERT_EQ(m.size(), 2u);
    // The first line covers features 0 to 24. Without feature 3 that leaves 24 entries of id, x
    // and y after a header of tag, time stamp and total count. Feature 25 opens the second line
    // with x = 250.
    EXPECT_EQ(words(m[0]).size(), 3u + 3u * 24u);  // feature 3 not tracked
    EXPECT_EQ(m[1], "OS_PIX: 2000 26 25 2.5000000e+02 5.0000000e-01");
    features.clear();
    h.logOutStatePIX(features, cam0);
    // An empty list writes no line, so the count stays at the two from before.
    EXPECT_EQ(log.count("OS_PIX"), 2u);
}

TEST(DebugHelperFeatures, FeatureInfoLine) {
    // A record of a feature seen by no camera of an empty rig, then filled in.
    const VIO::OutStateFeature feature;
    const AR::CV::FullStereoCameraCalibration<float> noCameras{
        AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    VIO::FeatureInfo info(VIO::FeatureInfo::POINT_OUT_OF_STATE, feature, noCameras, 0);
    info.mId = 17;
    info.mPos3D = V3(1, 2, 3);
    info.mDepth.resize(1);
    info.mDepthStd.resize(1);
    info.mDepth[0] = 2.5f;
    info.mDepthStd[0] = 0.25f;
    info.mWeight = 1.0f;
    info.mNumFramesMeasured = 4;
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logSFLOG_FEATINFO("OS", info, 3, 99);
    // A second camera with a depth that is not a number. It must still be printed, as nan next to
    // its deviation, and be reported once by the check counted at the end.
    info.mDepth.push_back(NAN);
    info.mDepthStd.push_back(0.5f);
    h.logSFLOG_FEATINFO("", info, 3, 99);
    const auto m = messages(log, "SFLOG: 99, ");
    ASSERT_EQ(m.size(), 2u);
    // The prefix is joined directly to the record name, so "OS" gives OSFEATINFO and an empty
    // prefix plain FEATINFO. Each camera adds a depth and deviation pair inside the brackets.
    EXPECT_EQ(m[0], "SFLOG: 99, OSFEATINFO 3 17 1.0000 2.0000 3.0000 [2.5000 0.2500] 1.000 4");
    EXPECT_EQ(m[1], "SFLOG: 99, FEATINFO 3 17 1.0000 2.0000 3.0000 [2.5000 0.2500,nan 0.5000] 1.000 4");
    EXPECT_EQ(log.count("AR::Math::isGoodNum(fInfo.depth[cameraIndex])"), 1u);
}

TEST(DebugHelperWindow, ApdimuAndDisplacement) {
    Filter fx(false);
    auto& n = fx.state().getNavStates();
    n.Tsb = V3(1, 2, 3);
    n.Delta = 0.5f;
    // The time stamp is set before the window item is added, because the item is expected to carry
    // it: 100 is read back from the displacement line.
    fx.state().setFrameTimestamp(100);
    fx.state().addSlidingWindowItem();
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logSlidingWindow(fx.state(), 7);
    h.logSWDisplacement(fx.state(), 7);
    const auto ap = words(messages(log, "APDIMU: ")[0]);
    // Tag, frame number and pose count come first, then six numbers for the single pose. The last
    // of them is 0.3, the third component of the rotation vector set by Filter.
    ASSERT_EQ(ap.size(), 3u + 6u);
    EXPECT_EQ(ap[2], "1");
    EXPECT_NEAR(std::stod(ap[8]), 0.3, 1e-6);
    const auto sw = words(messages(log, "SWDISP: ")[0]);
    // Six header words, six displacement numbers and a 3 x 3 covariance. With one pose the oldest
    // and newest are the same, so both time stamps are 100 and the 15 numbers are zero.
    ASSERT_EQ(sw.size(), 6u + 6u + 9u);
    EXPECT_EQ(sw[3], "100");
    EXPECT_EQ(sw[4], "100");
    for (size_t i = 6; i < sw.size(); ++i) EXPECT_EQ(std::stod(sw[i]), 0.0) << i;

    // Two poses: the difference covariance of the position blocks.
    n.Tsb = V3(1, 2, 5);
    fx.state().setFrameTimestamp(200);
    fx.state().addSlidingWindowItem();
    auto& P = fx.state().P();
    // The poses follow the 15 navigation states and take six entries each, so their position
    // blocks start at 15 and 21.
    const int a = 15, b = 21;
    P(a, a) = 2;
    P(b, b) = 3;
    P(a, b) = P(b, a) = 0.5f;
    P(a, b + 1) = 0.25f;
    P(a + 1, b) = 0.125f;
    // Dropping the earlier lines makes index 0 of the next search the new displacement line.
    log.clear();
    h.logSWDisplacement(fx.state(), 8);
    const auto sw2 = words(messages(log, "SWDISP: ")[0]);
    // The third displacement number is the change in z, 5 - 3 = 2. The covariance starts at word
    // 12, where the first entry is 2 + 3 - 2 * 0.5 = 4.
    EXPECT_EQ(std::stod(sw2[8]), 2.0);
    EXPECT_EQ(std::stod(sw2[12]), 2.0 + 3.0 - 1.0);                  // C00
    EXPECT_EQ(std::stod(sw2[13]), P(a + 1, a + 1) * 0.0 - 0.25 - 0.125);  // C01 = 0 + 0 - P[a][b+1] - P[a+1][b]
}

// With an empty window there is no pose to measure from: one assertion is logged, no line is
// written, and the call returns normally.
TEST(DebugHelperWindow, NoDisplacementWithoutAPose) {
    Filter fx(false);
    DebugHelper h;
    LogCapture log(Logger::INFO);
    h.logSWDisplacement(fx.state(), 1);
    EXPECT_EQ(log.count("SWDISP"), 0u);
    EXPECT_EQ(log.count("AR_ASSERT"), 1u);
}

TEST(DebugHelperWindow, SlidingWindowLineWaitsForItsFlush) {
    DebugHelper h;
    LogCapture log(Logger::INFO);
    // The record is built in three stages: begin writes the header, each weight is appended to the
    // buffer, and flush sends the line to the log. The third argument is printed first, so 12, 3,
    // 99 becomes 99 12 3.
    h.logSlidingWindowBegin(12, 3, 99);
    h.logSlidingWindowAddWeight(0.5f);
    h.logSlidingWindowAddWeight(2.0f);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_STREQ(h.text(), "SLIDINGWINDOW: 99 12 3  5.000e-01 2.000e+00");
    h.flushSlidingWindow();
    EXPECT_EQ(messages(log, "SLIDINGWINDOW: ")[0], "SLIDINGWINDOW: 99 12 3  5.000e-01 2.000e+00");
}

// ---------------------------------------------------------------- rotation vectors

M3x3 rotX(double angle) {
    // A rotation about the x axis: starting from the identity leaves the first row and column
    // alone, and the two sines carry opposite signs.
    M3x3 r(AR::Math::IdentityMatrix(3));
    r(1, 1) = r(2, 2) = float(std::cos(angle));
    r(2, 1) = float(std::sin(angle));
    r(1, 2) = -r(2, 1);
    return r;
}

TEST(InvRodrigues, RoundTripsThroughTheExponentialUpToPi) {
    const double pi = 3.14159265358979;
    for (double angle : {0.0, 1e-4, 0.3, 2.0, 3.0, pi - 1e-3, pi}) {
        // Multiplying by a fixed rotation gives a tilted axis, so the angle of the product is not
        // exactly the listed one. Matrices are compared rather than vectors, because near a half
        // turn two opposite vectors describe almost the same rotation.
        const M3x3 R = M3x3(VIO::expRotation(V3(0.2f, -0.4f, 0.1f)) * rotX(angle));
        const M3x3 back = VIO::expRotation(VIO::invRodrigues(R));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(back(i, j), R(i, j), 2e-6f) << angle;
    }
    // The exact identity in double precision must give exactly zero. Dividing by the sine or the
    // angle without a special case would give a value that is not a number.
    AR::Math::Matrix<double, 3, 3> I(AR::Math::IdentityMatrix(3));
    const auto zero = VIO::invRodrigues(I);
    EXPECT_EQ(zero(0), 0.0);
}

TEST(InvRodrigues, ANearRotationIsReportedOnceAndStillConverted) {
    M3x3 R = rotX(0.5);
    // Stretching one diagonal entry by 0.01 means the matrix is no longer a rotation. The
    // conversion reports it once and still returns a vector close to the 0.5 that was put in.
    R(0, 0) = 1.01f;
    LogCapture log(Logger::ERROR);
    const V3 w = VIO::invRodrigues(R);
    EXPECT_EQ(log.count("AR::Math::isRotationMatrix(rot)"), 1u);
    EXPECT_NEAR(w(0), 0.5f, 1e-3f);
}

// ---------------------------------------------------------------- JSON members

std::string writeJson(void (*body)(FILE*)) {
    // A temporary file is removed by itself when closed, so nothing is left on disk.
    FILE* f = std::tmpfile();
    body(f);
    std::fflush(f);
    // Going back to the start is needed before reading what was just written through the same
    // stream.
    std::rewind(f);
    std::string s;
    // The character is kept in an int so that the end mark stays distinct from a byte of value
    // 255.
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
    std::fclose(f);
    return s;
}

TEST(DebugHelperJson, MemberTexts) {
    struct Case {
        const char* name;
        // A plain function pointer is enough since none of the lambdas captures anything.
        void (*body)(FILE*);
        // Each text starts with the separator passed in, followed by the quoted name. Values that
        // are not finite become null, which JSON can hold. Times in seconds have eight decimals:
        // 36000001000000 ns must give 36000.00100000, a millisecond that single precision would
        // lose at that size.
        const char* text;
    } cases[] = {
        {"ll", [](FILE* f) { DebugHelper::serializell(f, ",", "n", -5); }, ", \"n\" : -5"},
        {"string", [](FILE* f) { DebugHelper::serializeString(f, "{", "s", "abc"); }, "{ \"s\" : \"abc\""},
        {"float", [](FILE* f) { DebugHelper::serializeFloat(f, ",", "x", 0.25f); }, ", \"x\" : 0.25000000"},
        {"nan", [](FILE* f) { DebugHelper::serializeFloat(f, ",", "x", NAN); }, ", \"x\" : null"},
        {"seconds", [](FILE* f) { DebugHelper::serializeTimestamp(f, ",", "t", 1500000000, true); },
         ", \"t\" : 1.50000000"},
        {"seconds after hours", [](FILE* f) { DebugHelper::serializeTimestamp(f, ",", "t", 36000001000000LL, true); },
         ", \"t\" : 36000.00100000"},
        {"nanoseconds", [](FILE* f) { DebugHelper::serializeTimestamp(f, ",", "t", 1500000000, false); },
         ", \"t\" : 1500000000"},
        {"identity axis angle",
         [](FILE* f) { DebugHelper::serializeRotation(f, ",", "r", M3x3(AR::Math::IdentityMatrix(3)), true); },
         ", \"r\" : [ 0.000000000000000,0.000000000000000,0.000000000000000 ]"},
        {"v3", [](FILE* f) { DebugHelper::serializeV3(f, ",", "v", V3(1, 2, INFINITY)); },
         ", \"v\" : [ 1.000000000000000,2.000000000000000,null ]"},
        {"empty floats", [](FILE* f) { DebugHelper::serializeFloatVector(f, ",", "e", AR::Common::Vector<float>()); },
         ", \"e\" : [  ]"},
        {"ints",
         [](FILE* f) {
             AR::Common::Vector<int32_t> v;
             v.push_back(1);
             v.push_back(-2);
             DebugHelper::serializeIntVector(f, ",", "i", v);
         },
         ", \"i\" : [ 1,-2 ]"},
        {"strings",
         [](FILE* f) {
             AR::Common::Vector<std::string> v;
             v.push_back("a");
             v.push_back("b");
             DebugHelper::serializeStringVector(f, ",", "s", v);
         },
         ", \"s\" : [ \"a\",\"b\" ]"},
    };
    for (const Case& c : cases) EXPECT_EQ(writeJson(c.body), c.text) << c.name;
}

TEST(DebugHelperJson, AnObjectOfEveryMemberParses) {
    const std::string text = writeJson([](FILE* f) {
        // The first member passes the opening brace as its separator and the later ones a comma,
        // so the caller is responsible for the shape of the object.
        DebugHelper::serializell(f, "{", "frame", 12);
        DebugHelper::serializeTimestamp(f, ",", "t", 33000000, true);
        DebugHelper::serializeFloat(f, ",", "bad", NAN);
        DebugHelper::serializeM3x3(f, ",", "R", VIO::expRotation(V3(0.1f, 0, 0)));
        DebugHelper::serializeRotation(f, ",", "w", VIO::expRotation(V3(0.1f, 0, 0)), true);
        DebugHelper::serializeV3(f, ",", "vd", AR::Math::Vector<double, 3>(1, 2, 3));
        AR::Common::Vector<float> fl;
        fl.push_back(1.5f);
        DebugHelper::serializeFloatVector(f, ",", "fl", fl);
        AR::Common::Vector<uint32_t> sz;
        sz.push_back(7);
        DebugHelper::serializeSizetVector(f, ",", "sz", sz);
        AR::Common::Vector<int64_t> ll;
        // This value does not fit in 32 bits, so a narrower format would corrupt it.
        ll.push_back(-9000000000LL);
        DebugHelper::serializeLlVector(f, ",", "ll", ll);
        DebugHelper::serializeI64Vector(f, ",", "i64", AR::Common::Vector<int64_t>());
        // The short form writes its text as it stands, here to close the object.
        DebugHelper::serializeString(f, "}\n");
        DebugHelper::serializeFlush(f);
    });
    // The parser throws on malformed text, so a missing comma or a bare nan would fail the test at
    // this point.
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["frame"], 12);
    EXPECT_DOUBLE_EQ(j["t"].get<double>(), 0.033);
    EXPECT_TRUE(j["bad"].is_null());
    EXPECT_EQ(j["R"].size(), 9u);
    EXPECT_NEAR(j["w"][0].get<double>(), 0.1, 1e-6);
    EXPECT_EQ(j["ll"][0].get<int64_t>(), -9000000000LL);
    EXPECT_TRUE(j["i64"].empty());
}

} // namespace
