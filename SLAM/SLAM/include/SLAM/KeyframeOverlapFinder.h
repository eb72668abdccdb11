// SLAM::KeyframeOverlapFinder: how much of one keyframe's ICP feature centres
// falls into another keyframe's image, for the pairs of a source map's
// keyframes. The map graph owns one and asks it for edge weights in its ICP
// mode. Scores are kept from update to update and dropped as a whole when the
// map changes identity, stands at revision 1, or has had a new global bundle
// adjustment.
//
// No lock: its owner makes every call, under the mapper's exclusive access to
// the source map.
#pragma once

#include "SLAM/MapInfo.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/ICPPoseConstraint.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <utility>

namespace SLAM {

class SourceMap;

namespace KeyframeOverlapFinder_Helpers {

// Counts of projected points over a grid of 16 columns by 12 rows laid over
// the target image.
class ICPFeatureCoverage {
public:
    static constexpr int ROWS = 12;
    static constexpr int COLUMNS = 16;

    ICPFeatureCoverage(); // all cells 0

    void clear();
    // Points in the source camera frame; transform maps them into the target
    // camera's frame. Points at exactly (0, 0, 0), behind the camera, refused
    // by the projection or off the grid are not counted.
    void add(const AR::Common::Vector<AR::Math::Vec3F>& points, const AR::CV::Camera<float>& camera,
             const AR::Math::SE3<float>& transform);
    void add(const ICPFeatureCoverage& other);
    // As add, for the points an ICP constraint observed: those it did not use
    // in its latest evaluation are left out; (0, 0, 0) is a point like any other.
    void addUsedFeatures(const AR::Common::Vector<AR::CV::ICPDepthMapPoseConstraint<float>::ObservedICPPoint>& points,
                         const AR::CV::Camera<float>& camera, const AR::Math::SE3<float>& transform);
    // How much other adds here: its counts in cells that are empty here count
    // whole, in cells filled here 0.3.
    float computeDiff(const ICPFeatureCoverage& other) const;
    int getCoverage() const;
    int getNumCellsToFill(int threshold) const;

    AR::Math::Matrix<int, ROWS, COLUMNS> cells;

private:
    // Counts p when it lands in front of the target camera and on the grid.
    void count(const AR::Math::Vec3F& p, const AR::CV::Camera<float>& camera, const AR::Math::SE3<float>& transform,
               float columnsPerPixel, float rowsPerPixel);
};

} // namespace KeyframeOverlapFinder_Helpers

class KeyframeOverlapFinder {
public:
    // A pair's score is the number of feature centres of the first that land
    // in the second's image when that is above this, else 0.
    static constexpr int MIN_OVERLAP = 76;

    KeyframeOverlapFinder();

    void clear();
    // Discards stale scores, takes the map's information and scores every
    // pair (each keyframe with itself and every later one) not yet scored.
    // A keyframe without ICP features scores nothing until it has them.
    void update(const SourceMap& map);
    // The score of (a, b), else of (b, a), else 0.
    int getOverlapScore(unsigned short a, unsigned short b) const;

private:
    using Key = std::pair<unsigned short, unsigned short>;
    using Entry = std::pair<Key, int>;

    // Same map (name and instance), not at revision 1, no new global bundle adjustment.
    bool scoresStillHold(const MapInfo& current) const;
    const Entry* lowerBound(const Key& key) const;
    const Entry* findEntry(const Key& key) const;

    // The pairs scored in this update, merged into the sorted scores at its
    // end in one pass (one insert after the other would shift the whole table
    // for every new pair).
    void mergePending();

    AR::Common::Vector<Entry, AR::Common::VectorGrowConstant<16>> overlapScores; // sorted by key
    MapInfo mapInfo; // of the last update
    AR::Common::Timing overallTiming;
    AR::Common::Timing stepTiming;
    AR::Common::Timing iterationTiming;
    AR::Common::Vector<Entry> pendingScores; // scratch of update, kept warm
};

} // namespace SLAM
