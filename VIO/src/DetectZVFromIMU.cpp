/*
 * Decides from gyro samples whether the device is at rest. Each frame's samples are reduced to
 * sums, squared sums and a count, and the latest NUM_FRAMES of these summaries are kept. A query
 * pools them into one variance figure and compares it with a threshold from the parameters. init()
 * must therefore come before the first query, and until enough frames have been added the answer
 * is "moving".
 */
#include "VIO/DetectZVFromIMU.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <limits>

namespace VIO {

// Plain sums can be added without loss, so frames are pooled without keeping their samples.
DetectZVFromIMU::IMUStats DetectZVFromIMU::IMUStats::operator+(const IMUStats& o) const {
    IMUStats r;
    for (int i = 0; i < 3; ++i) {
        r.sum[i] = sum[i] + o.sum[i];
        r.sumSq[i] = sumSq[i] + o.sumSq[i];
    }
    r.count = count + o.count;
    return r;
}

DetectZVFromIMU::~DetectZVFromIMU() {
    if (numCalls > 0)
        AR_LOG_DEBUG("%d/%d calls stationary from IMU", numStationary, numCalls);
}

// Only the pointer is stored, so the parameters must outlive their use here.
void DetectZVFromIMU::init(const SensorFusionParameters* params) { mParams = params; }

void DetectZVFromIMU::addGyroMeasurements(const SensorMeasurementVector& imu, const ARTimestamp frameTime) {
    // Samples are needed on both sides of the frame time; otherwise the call adds no summary and
    // the older ones stay.
    if (imu.size() == 0 || imu.begin()->getNanoSeconds() >= frameTime ||
        (imu.end() - 1)->getNanoSeconds() <= frameTime) {
        AR_LOG_WARNING("No gyro measurements for variance computation");
        return;
    }
    if (mParams) {
        // The window only guards against a frame time too early to hold one.
        const ARTimestamp windowLength_ns =
            ARTimestamp(double(mParams->Pseudomeasurements.IMUWindowDuration) * 1e9);
        const ARTimestamp currentFrameTS = frameTime;
        AR_ASSERT(currentFrameTS>windowLength_ns);
    }
    // A full window moves down by one, dropping the oldest frame.
    if (mStats.size() == NUM_FRAMES) {
        for (uint32_t i = 1; i < mStats.size(); ++i)
            mStats[i - 1] = mStats[i];
        mStats.resize(NUM_FRAMES - 1);
    }
    // The list is sorted by time: everything from the front up to the last
    // sample not after the frame.
    const auto beginIter = imu.begin();
    auto endIter = imu.end();
    // With samples at 10, 20 and 30 and a frame at 25, the first two are used.
    while (endIter > imu.begin() && (endIter - 1)->getNanoSeconds() > frameTime)
        --endIter;
    AR_ASSERT(endIter > imu.begin());
    AR_ASSERT(beginIter < endIter);
    IMUStats s;
    for (auto it = beginIter; it < endIter; ++it) {
        const double v[3] = {it->x, it->y, it->z};
        for (int i = 0; i < 3; ++i) {
            s.sum[i] += v[i];
            s.sumSq[i] += v[i] * v[i];
        }
        ++s.count;
    }
    mStats.push_back(s);
}

float DetectZVFromIMU::computeVariance() const {
    // No finite threshold exceeds infinity, so a window not yet full never counts as stationary.
    if (mStats.size() < NUM_FRAMES)
        return std::numeric_limits<float>::infinity();
    IMUStats totalStats;
    for (const IMUStats& s : mStats)
        totalStats = totalStats + s;
    if (!AR_CHECK(totalStats.count>0))
        return std::numeric_limits<float>::infinity();
    const double n = double(totalStats.count);
    double v = 0.0;
    for (int i = 0; i < 3; ++i) {
        // Per axis this is the mean square minus the squared mean: samples 1 and 3 give 10 / 2 - 4
        // = 1.
        const double m = totalStats.sum[i] / n;
        v += totalStats.sumSq[i] / n - m * m;
    }
    return float(v / (3.0 * n));
}

bool DetectZVFromIMU::isStationaryFromIMU(bool useSecondThreshold) {
    if (!AR_CHECK(mParams))
        return false;
    if (!mParams->Pseudomeasurements.stopUpdatesWhenStationaryFromIMU)
        AR::Common::logError("params->PseudoMeasurements.stopUpdatesWhenStationaryFromIMU", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
    ++numCalls;
    const float var = computeVariance();
    const float threshold = useSecondThreshold ? mParams->Pseudomeasurements.looseStationarityGyrVarThresh
                                               : mParams->Pseudomeasurements.exactStationarityGyrVarThresh;
    // The comparison is strict, so a variance equal to the threshold means moving.
    const bool stationary = threshold > var;
    if (stationary)
        ++numStationary;
    AR_LOG_INFO("%d/%d calls stationary from IMU. Currently %s. var %g", numStationary, numCalls,
                stationary ? "stationary" : "moving", double(var));
    return stationary;
}

} // namespace VIO
