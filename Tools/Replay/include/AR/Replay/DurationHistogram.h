// Quantiles of many short durations (the IMU updates of a long recording, a
// thousand a second) in a fixed amount of memory: each duration is counted in
// a logarithmic bin, so a quantile is known to within one bin (under 1.2 %
// of its value) however long the recording runs. The smallest and largest
// durations are kept exactly.
//
// Filled on the frame thread; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace AR {
namespace Replay {

class DurationHistogram {
public:
    // Durations below kLowestMs (zero included) share the first bin, above
    // kHighestMs the last.
    static constexpr double kLowestMs = 1e-4;
    static constexpr double kHighestMs = 1e5;
    static constexpr int kBinsPerDecade = 200;

    DurationHistogram();

    // One duration in milliseconds; a negative or non-finite one is dropped.
    void add(double ms);

    uint64_t count() const { return mCount; }
    // The duration at rank ceil(q * count) (the smallest at q = 0), as the
    // geometric centre of its bin, held within the smallest and largest
    // durations added; 0 when nothing was added. q is clamped to [0, 1].
    double quantile(double q) const;

private:
    std::vector<uint64_t> mBins;
    uint64_t mCount = 0;
    double mMin = 0.0, mMax = 0.0;
};

} // namespace Replay
} // namespace AR
