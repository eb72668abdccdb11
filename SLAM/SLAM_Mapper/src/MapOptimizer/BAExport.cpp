// The bundle adjuster's prepared reprojection problem as a text file.
#include "SLAM/Mapper/MapOptimizer/BA.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

// Lists the map's entries by rising index. The map is keyed by address, which says nothing about
// numbering, while the files identify a pose or point by its place in the list: index 0 must be
// written first. Capacity already in out is reused, so one vector can serve for poses and then for
// points.
void BA::sortedByIndex(const AR::Common::FlatMap<void*, int>& added, AR::Common::Vector<IndexPointerPair>& out) {
    out.resize(0);
    if (out.capacity() < added.size()) out.adjustBlock(uint32_t(added.size()));
    for (const auto& entry : added) out.push_back(IndexPointerPair{entry.second, entry.first});
    std::sort(out.begin(), out.end(),
              [](const IndexPointerPair& a, const IndexPointerPair& b) { return a.index < b.index; });
}

// Both forms write what prepare recorded, and prepare fills the index maps only when it is given
// an export file name. It calls this itself with the stream form.
void BA::exportInputToFile(const char* fileName, bool streamForm, const SourceMapSlice& slice) {
    if (!fileName) return;
    if (streamForm)
        exportStream(fileName, slice);
    else
        exportLogBuffer(fileName);
}

void BA::exportStream(const char* fileName, const SourceMapSlice& slice) {
    // A file that does not open leaves the stream bad: every write is dropped.
    std::ofstream os(fileName, std::ios::out | std::ios::trunc);
    // Fixed and scientific together: hexadecimal floats, which read back bit-exactly.
    os.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
    // The solver settings come first, followed by a blank line, then the counts, the poses, the
    // points and the observations.
    os << mErrorBound << " " << mRelErrorThreshold << " " << mMaxDeltaThreshold << " " << (mInnerLoops ? 1 : 0) << " "
       << mMaxNumIterations << " " << mInitRegularization << " " << mTimeOut << "\n\n";
    os << addedPoses.size() << " " << addedPoints.size() << " " << mNumCostFunctions << "\n";

    const SourceMap* map = slice.getMap();
    AR::Common::Vector<IndexPointerPair> pairs;
    sortedByIndex(addedPoses, pairs);
    for (const IndexPointerPair& pair : pairs) {
        const SourceKeyframe* keyframe = static_cast<const SourceKeyframe*>(pair.object);
        os << keyframe->getPose();
        // Reflects only the poses prepare put in mConstantKeyframes. One held solely by an
        // inertial constraint or by makeKeyframeConstant is written as 0.
        const int c = mConstantKeyframes.find(pair.object) != mConstantKeyframes.end() ? 1 : 0;
        const SourceKeyframe* inMap = map ? map->getKeyframeSet().getKeyframe(keyframe->getId()) : nullptr;
        // The map must return this very object for the id; if it holds another keyframe, or none,
        // the pose is written as not primary and gets the extra secondary data.
        const int p = inMap == keyframe && keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA) ? 1 : 0;
        os << c << " " << p << "\n";
        if (p) continue;
        // A secondary-camera keyframe: its rig transform and its primary's pose index (-1: none).
        os << (keyframe->getCamera() ? keyframe->getCamera()->getCamReferenceToLocal() : Pose());
        const SourceKeyframe* primary = map ? map->getKeyframeForPrimaryCamera(*keyframe) : nullptr;
        if (!primary) AR_REPORT("primaryKeyframePtr");
        const auto primaryIt = primary ? addedPoses.find(const_cast<SourceKeyframe*>(primary)) : addedPoses.end();
        // Poses are indexed by observing keyframe, so a primary with no indexed measurement of its
        // own has no entry. A secondary whose primary sits at index 1 gets 1; if that primary was
        // never indexed it gets -1.
        os << (primaryIt != addedPoses.end() ? primaryIt->second : -1) << "\n";
    }
    sortedByIndex(addedPoints, pairs);
    for (const IndexPointerPair& pair : pairs) {
        const SourceMapPoint* point = static_cast<const SourceMapPoint*>(pair.object);
        const AR::Math::Vec3F& x = point->getPosition();
        // Meaningful only while prepare is still running, since it empties this set right after
        // the export.
        const int s = mSemiConstantMapPoints.find(const_cast<SourceMapPoint*>(point)) != mSemiConstantMapPoints.end();
        os << x[0] << " " << x[1] << " " << x[2] << " " << s << "\n";
    }
    for (const ActiveMeasurement& m : mActiveMeasurements) {
        const auto poseIt = addedPoses.find(static_cast<void*>(m.keyframe));
        const auto pointIt = addedPoints.find(static_cast<void*>(m.mapPoint));
        // A measurement that got no index (its constraint was skipped) has no line.
        if (!AR_CHECK(poseIt != addedPoses.end()) || !AR_CHECK(pointIt != addedPoints.end())) continue;
        // Each line refers to a pose and a point by index. The undistorted location is written,
        // whereas prepare builds the constraint from the raw location and the camera intrinsics.
        os << poseIt->second << " " << pointIt->second << " " << m.observation->undistortedLocation[0] << " "
           << m.observation->undistortedLocation[1] << "\n";
    }
}

// The plainer form: no solver settings, primary flags or rig transforms. It assembles the text in
// mLogText, which overwrites the last log message, and its six-decimal %f values do not read back
// bit-exactly as the stream form's do.
void BA::exportLogBuffer(const char* fileName) {
    mLogText.clear();
    // The third number is one per active measurement, including those whose constraint was
    // skipped.
    mLogText.appendFormated("%d %d %d\n", int(addedPoses.size()), int(addedPoints.size()),
                            int(mProjectionCosts.size()));
    AR::Common::Vector<IndexPointerPair> pairs;
    sortedByIndex(addedPoses, pairs);
    for (const IndexPointerPair& pair : pairs) {
        const SourceKeyframe* keyframe = static_cast<const SourceKeyframe*>(pair.object);
        // The pose is written as the six values of its logarithm, followed by the constant flag.
        const AR::Math::Vector<float, 6> xi = Pose::ln(keyframe->getPose());
        for (int i = 0; i < 6; ++i) mLogText.append(xi[i], "%f").append(' ');
        mLogText.append(mConstantKeyframes.find(pair.object) != mConstantKeyframes.end() ? 1 : 0, "%d").append('\n');
    }
    sortedByIndex(addedPoints, pairs);
    for (const IndexPointerPair& pair : pairs) {
        SourceMapPoint* point = static_cast<SourceMapPoint*>(pair.object);
        for (int i = 0; i < 3; ++i) mLogText.append(point->getPosition()[i], "%f").append(' ');
        mLogText.append(mSemiConstantMapPoints.find(point) != mSemiConstantMapPoints.end() ? 1 : 0, "%d")
            .append('\n');
    }
    for (const ActiveMeasurement& m : mActiveMeasurements) {
        const auto poseIt = addedPoses.find(static_cast<void*>(m.keyframe));
        const auto pointIt = addedPoints.find(static_cast<void*>(m.mapPoint));
        if (!AR_CHECK(poseIt!=addedPoses.end()) || !AR_CHECK(pointIt!=addedPoints.end())) continue;
        mLogText.appendFormated("%d ", poseIt->second).appendFormated("%d ", pointIt->second);
        mLogText.append(m.observation->undistortedLocation[0], "%f")
            .append(' ')
            .append(m.observation->undistortedLocation[1], "%f")
            .append('\n');
    }
    // Opened only once the whole text is ready. If opening fails the function returns silently,
    // and the text remains in mLogText.
    FILE* file = std::fopen(fileName, "w");
    if (!file) return;
    std::fwrite(mLogText.getBuffer(), 1, mLogText.getLength(), file);
    std::fclose(file);
}

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
