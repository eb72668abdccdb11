// SLAM::Mapper::MapPointsDensifier: the asynchronous task that makes the map
// denser with points found by epipolar search between neighbouring keyframes.
// So far only its candidate scoring is here; the task itself (read-out,
// search over the reference keypoints, write-back) is still to come.
#pragma once

#include "SLAM/Mapper/MapPointsDensifierHelper.h"

namespace SLAM {
namespace Mapper {

class MapPointsDensifier {
public:
    // One score per candidate with at least two observations whose
    // confirmations (observations 1 ..) hold at least minNumObservations - 1
    // good ones (score >= nccThreshold), more good than bad (< 0.8 x the
    // threshold) and a mean good score above scoreThreshold; in list order.
    static void calculateFinalScores(const MapPointsDensifierHelper::PointDataVector& candidates, float nccThreshold,
                                     float scoreThreshold, int minNumObservations,
                                     MapPointsDensifierHelper::ScoreIndexMapVector& scores);
};

} // namespace Mapper
} // namespace SLAM
