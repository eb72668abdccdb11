/*
 * Checks the two text forms in which an optimization problem is exported: a stream form with
 * hexadecimal floats, parsed back and compared bit for bit, and a log-buffer form in decimal. A
 * stereo scene supplies the problem; a file name given to prepare() writes the stream form, while
 * exportInputToFile() can write either. Reading moves a line cursor forward, so the checks must
 * keep the file's order: settings, an empty line, counts, poses, points, measurements. The values
 * are held against the index maps that the export leaves behind.
 */
#include "SLAM/Mapper/MapOptimizer/BA.h"

#include "../../../Common/test/LogCapture.h"
#include "../../../Common/test/TempDir.h"
#include "BAScene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapOptimizer::BA;

// Reads the stream form back with a hexadecimal-float parser.
struct Reader {
    // The whole file is read in the constructor, so it must be complete before a Reader is made. A
    // file that cannot be opened gives no lines.
    std::vector<std::string> lines;
    size_t next = 0;
    explicit Reader(const std::string& path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // Uses up one line per call. An empty result means a blank line or the end of the file; at the
    // end the cursor stays where it is.
    std::vector<std::string> fields() {
        std::vector<std::string> out;
        if (next >= lines.size()) return out;
        std::istringstream is(lines[next++]);
        for (std::string f; is >> f;) out.push_back(f);
        return out;
    }
    // The prefix check is needed because strtof also takes decimals: "0.2" would parse, but only
    // the hexadecimal form, such as 0x1p-1 for 0.5, is sure to keep each bit.
    static float hex(const std::string& text) {
        EXPECT_EQ(text.rfind("0x", 0) == 0 || text.rfind("-0x", 0) == 0, true) << text;
        return std::strtof(text.c_str(), nullptr);
    }
    // Three lines of rotation rows and translation components.
    Pose pose() {
        Pose p;
        for (int r = 0; r < 3; ++r) {
            const std::vector<std::string> f = fields();
            EXPECT_EQ(f.size(), 4u);
            // A short line would make f[3] read past the end, so the unfinished pose is returned;
            // the size check has already recorded the failure.
            if (f.size() != 4) return p;
            for (int c = 0; c < 3; ++c) p.rotation().matrix()(r, c) = hex(f[size_t(c)]);
            p.translation()[r] = hex(f[3]);
        }
        return p;
    }
};

// A prepared local problem of the stereo scene, exported on request.
struct Prepared {
    StereoScene scene{3, 40};
    BA ba;
    SourceMapSlice slice;
    // The settings have to be in place before prepare(), which writes them to the file during that
    // call; a null name skips the export. The slice is kept as a member because a test exports
    // from it a second time.
    Prepared(const char* exportFile, unsigned movable = 2) {
        SourceMapSliceMaker().makeFromLastKeyframeNeighbours(scene.map.get(), movable, 32, 10, 0.f, true, slice);
        ba.mMaxMovableKeyframes = movable;
        ba.mUseOnlyInSliceObservation = true;
        ba.mUseStereoObservations = true;
        ba.mErrorBound = 1e-8f;
        ba.mRelErrorThreshold = 1e-5f;
        ba.mMaxDeltaThreshold = 1e-5f;
        ba.mInnerLoops = true;
        ba.mMaxNumIterations = 5;
        ba.mInitRegularization = 1.f;
        ba.mTimeOut = 0.2f;
        EXPECT_TRUE(ba.prepare(slice, KeyframeId(KeyframeId::UniqueId(0)), false, nullptr, exportFile));
    }
};

// Compares the bytes because == is too lenient for this purpose: 0.f == -0.f holds although the
// sign bits differ.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

TEST(BAExport, TheStreamFormReadsBackBitExactly) {
    AR::Common::Testing::TempDir dir;
    const std::string path = dir.file("ba.txt");
    Prepared p(path.c_str());
    Reader r(path);
    ASSERT_FALSE(r.lines.empty());
    const std::vector<std::string> settings = r.fields();
    ASSERT_EQ(settings.size(), 7u);
    const float expected[7] = {1e-8f, 1e-5f, 1e-5f, 1.f, 5.f, 1.f, 0.2f};
    // Only these five settings are hexadecimal floats. Fields 3 and 4, a switch and a count, are
    // plain integers and are compared as text below.
    for (int i : {0, 1, 2, 5, 6}) EXPECT_TRUE(sameBits(Reader::hex(settings[size_t(i)]), expected[i])) << i;
    EXPECT_EQ(settings[3], "1");
    EXPECT_EQ(settings[4], "5");
    // The blank line after the settings; this call also moves the cursor on to the counts.
    EXPECT_TRUE(r.fields().empty());
    const std::vector<std::string> counts = r.fields();
    ASSERT_EQ(counts.size(), 3u);
    const size_t numPoses = std::stoul(counts[0]), numPoints = std::stoul(counts[1]);
    EXPECT_EQ(numPoses, p.ba.addedPoses.size());
    EXPECT_EQ(numPoints, p.ba.addedPoints.size());
    EXPECT_EQ(std::stoul(counts[2]), p.ba.mNumCostFunctions);

    // Index order is the order of the records; each pose bit-exact.
    std::map<int, const SourceKeyframe*> byIndex;
    // addedPoses is keyed by pointer, whose order says nothing about the file, so it is turned
    // round to look up keyframes by index. The indices have to run from 0 without a gap, or the
    // lookup below would yield a null pointer.
    for (const auto& e : p.ba.addedPoses) byIndex[e.second] = static_cast<const SourceKeyframe*>(e.first);
    size_t secondaries = 0;
    for (size_t i = 0; i < numPoses; ++i) {
        const SourceKeyframe* k = byIndex[int(i)];
        // A primary's record takes four lines, three for the pose and one for the flags. A
        // secondary's takes eight: three more for the rig transform and one for the index.
        const Pose read = r.pose();
        EXPECT_TRUE(bitIdentical(read, k->getPose())) << i;
        const std::vector<std::string> flags = r.fields();
        ASSERT_EQ(flags.size(), 2u);
        const bool constant = p.ba.mConstantKeyframes.find(const_cast<SourceKeyframe*>(k)) !=
                              p.ba.mConstantKeyframes.end();
        EXPECT_EQ(flags[0], constant ? "1" : "0");
        const bool primary = k->isFlagSet(KEYFRAME_PRIMARY_CAMERA);
        EXPECT_EQ(flags[1], primary ? "1" : "0");
        if (primary) continue;
        // A secondary's record goes on with its rig transform and its primary's index.
        ++secondaries;
        EXPECT_TRUE(bitIdentical(r.pose(), k->getCamera()->getCamReferenceToLocal()));
        const SourceKeyframe* primaryKf = p.scene.map->getKeyframeForPrimaryCamera(*k);
        const std::vector<std::string> index = r.fields();
        ASSERT_EQ(index.size(), 1u);
        EXPECT_EQ(std::stoi(index[0]), p.ba.addedPoses.find(const_cast<SourceKeyframe*>(primaryKf))->second);
    }
    // Makes sure that the secondary branch was taken at least once.
    EXPECT_GT(secondaries, 0u);
    std::map<int, const SourceMapPoint*> points;
    for (const auto& e : p.ba.addedPoints) points[e.second] = static_cast<const SourceMapPoint*>(e.first);
    for (size_t i = 0; i < numPoints; ++i) {
        const std::vector<std::string> f = r.fields();
        ASSERT_EQ(f.size(), 4u);
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(sameBits(Reader::hex(f[size_t(c)]), points[int(i)]->getPosition()[c]));
        EXPECT_EQ(f[3], "0");
    }
    // Measurements are written in the order of this list and name their pose and point by the
    // indices of the records above.
    for (const auto& m : p.ba.mActiveMeasurements) {
        const std::vector<std::string> f = r.fields();
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(std::stoi(f[0]), p.ba.addedPoses.find(m.keyframe)->second);
        EXPECT_EQ(std::stoi(f[1]), p.ba.addedPoints.find(m.mapPoint)->second);
        EXPECT_TRUE(sameBits(Reader::hex(f[2]), m.observation->undistortedLocation[0]));
        EXPECT_TRUE(sameBits(Reader::hex(f[3]), m.observation->undistortedLocation[1]));
    }
    // The cursor must stand exactly behind the last line, so nothing follows the measurements.
    EXPECT_EQ(r.next, r.lines.size());
}

TEST(BAExport, AnEmptyProblemGivesTheHeaderOnly) {
    AR::Common::Testing::TempDir dir;
    const std::string path = dir.file("empty.txt");
    BA ba;
    SourceMapSlice slice;
    // Called without prepare(), so there is nothing to index; true selects the stream form, whose
    // settings line is written even then.
    ba.exportInputToFile(path.c_str(), true, slice);
    Reader r(path);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.fields().size(), 7u);
    EXPECT_TRUE(r.lines[1].empty());
    EXPECT_EQ(r.lines[2], "0 0 0");
    const std::string buffer = dir.file("empty-log.txt");
    // The log-buffer form has no settings and no blank line, so the counts are all that is left.
    ba.exportInputToFile(buffer.c_str(), false, slice);
    EXPECT_EQ(AR::Common::Testing::readFile(buffer), "0 0 0\n");
}

TEST(BAExport, TheLogBufferFormIsDecimalWithPoseLogarithms) {
    AR::Common::Testing::TempDir dir;
    Prepared p(nullptr);
    // Without an export name the preparation indexes nothing.
    EXPECT_EQ(p.ba.addedPoses.size(), 0u);
    Prepared q(dir.file("first.txt").c_str());
    const std::string path = dir.file("log.txt");
    // The constructor has already exported q in the stream form; this call writes the same problem
    // in the other one.
    q.ba.exportInputToFile(path.c_str(), false, q.slice);
    const std::string text = AR::Common::Testing::readFile(path);
    EXPECT_EQ(text, std::string(q.ba.mLogText.getBuffer()));
    std::istringstream in(text);
    size_t poses = 0, points = 0, costs = 0;
    in >> poses >> points >> costs;
    EXPECT_EQ(poses, q.ba.addedPoses.size());
    EXPECT_EQ(costs, q.ba.mProjectionCosts.size());
    // The first pose by index: six logarithm coordinates and its constant flag.
    const SourceKeyframe* first = nullptr;
    // The map's order follows the pointers, so the keyframe with index 0 has to be searched for.
    for (const auto& e : q.ba.addedPoses)
        if (e.second == 0) first = static_cast<const SourceKeyframe*>(e.first);
    ASSERT_NE(first, nullptr);
    const AR::Math::Vector<float, 6> xi = Pose::ln(first->getPose());
    for (int i = 0; i < 6; ++i) {
        double v = 0;
        in >> v;
        // Decimal text does not keep each bit, hence a tolerance here in place of the bit
        // comparison.
        EXPECT_NEAR(v, xi[i], 1e-6) << i;
    }
    // Neither allowed value, so a stream that had already failed leaves -1 standing and the check
    // below catches it.
    int c = -1;
    in >> c;
    EXPECT_TRUE(c == 0 || c == 1);
    EXPECT_EQ(text.find("0x"), std::string::npos);
}

TEST(BAExport, AnUnwritablePlaceLeavesTheAdjustmentAlone) {
    AR::Common::Testing::LogCapture quiet(AR::Common::Logger::OFF);
    // The constructor expects prepare() to return true, so this line already tests that a failed
    // export does not fail the preparation. The checks below add that costs and variables are
    // there.
    Prepared p("/nonexistent-folder-for-the-export/ba.txt");
    EXPECT_GT(p.ba.mNumCostFunctions, 0u);
    EXPECT_GT(p.ba.mSystem.numVariables(), 0u);
}

} // namespace
