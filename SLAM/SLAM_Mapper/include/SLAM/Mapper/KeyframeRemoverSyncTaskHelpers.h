// The keyframe remover's observation statistics.
// - SLAM::Mapper::ScaleHistogram: observation distances on a log scale, 100
//   bins of 2 ln(coverageScaleFactor) / binFactor, a window of bins per
//   observation; the score of an observation is how many windows cover its own.
// - KeyframeRemoverSyncTaskHelpers::MapPointData: what the remover remembers of
//   one map point from run to run: the observations it counted, both
//   histograms and the scores last read from them.
// - KeyframeRemoverSyncTaskHelpers::KeyframeData: one keyframe's tally of low-
//   and high-information observations in one run.
//
// Settings outside their range (binFactor below 1, a coverage factor not above
// 1) are reported and replaced by the defaults; window bins beyond the 100
// counters are left out, and a distance that is not positive and finite is
// counted in no bin (its score is 1: itself).
//
// One thread (the mapper's command thread); no locks.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AngularHistogram.h"
#include "SLAM/Types.h"

#include "AR/Common/BitField.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {
namespace Mapper {

class ScaleHistogram {
public:
    static constexpr int NUM_BINS = 100;
    static constexpr int32_t NO_BIN = -1000000; // a distance that has no bin

    explicit ScaleHistogram(Config_Vesk& config);

    void applyConfiguration();
    void clear();
    void setMinimumValue(float value) { mLogMinimum = std::log(value); }
    // At least one scale.
    void buildHistogram(const AR::Common::Vector<float>& scales);
    void incrementHistogram(const AR::Common::Vector<float>& scales);
    // Per counted observation: the smallest count of its window, at most 1000.
    void retrieveScores(AR::Common::Vector<float>& scores) const;

    float mCoverageScaleFactor;
    int32_t mBinFactor;
    int32_t mCounts[NUM_BINS] = {};
    AR::Common::Vector<int32_t> mObservationBins;
    AR::Common::Vector<float> mObservationScales;
    float mLogMinimum = 0.f;
    float mBinWidth = 1.f;
    float mInverseBinWidth = 1.f;
    int32_t mWindowLow = 0;
    int32_t mWindowHigh = 0;

private:
    // The centre bin of a scale (NO_BIN for one that is not positive and finite).
    int32_t centreBin(float scale) const;
    void count(int32_t centre);
    // Counts the scales against the new minimum (positive, finite; else kept).
    void countAll(const AR::Common::Vector<float>& scales, float minimum, bool keepScales);
};

namespace KeyframeRemoverSyncTaskHelpers {

using ObservationUniqueId = ObservationId::UniqueId;

struct MapPointData {
    explicit MapPointData(Config_Vesk& config);

    void clear();
    bool isNewObservation(ObservationUniqueId id);
    void rememberObservation(ObservationUniqueId id, KeyframeId::UniqueId keyframe);
    void updateHistogram(const AR::Common::Vector<float>& distvals,
                         const AR::Common::Vector<AR::Math::Vec3F>& veclist);
    void retrieveScores();

    AR::Common::Vector<float> scaleScores;
    AR::Common::Vector<float> angularScores;
    AR::Common::Vector<KeyframeId::UniqueId> keyframeIds;
    AR::Common::Vector<AR::Math::Vec3F> pendingCameraCentres;
    bool scoresStale = true;
    int32_t numIncrements = 0;
    AR::Common::BitField seenObservations;
    ScaleHistogram scaleHistogram;
    AngularHistogram angularHistogram;

private:
    void reach(uint32_t id);
};

struct KeyframeData {
    int32_t numLowInfoObservns = 0;
    int32_t numHighInfoObservns = 0;
    float weight = 1.f;

    void changeHighInfoObservns(int delta);
    void changeLowInfoObservns(int delta);
};

} // namespace KeyframeRemoverSyncTaskHelpers
} // namespace Mapper
} // namespace SLAM
