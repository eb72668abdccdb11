// Iteration bookkeeping of a random-sample consensus loop: how many samples are needed
// so that, with probability `probability`, at least one is free of outliers.
// A plain record: its users set the fields and call update() when their estimate of
// the outlier ratio changes. One user, one thread.
#pragma once

namespace AR {
namespace CV {

struct RANSAC {
    float probability = 0.99f;
    float outlierRatio = 0.5f;
    float maxOutlierRatio = 0.0f; // at or above it the count is iterationsAboveMaxOutlierRatio
    unsigned int sampleSize = 3;
    unsigned int numIterations = 0;
    unsigned int minIterations = 0;
    unsigned int maxIterations = 0; // 0: no cap
    unsigned int iterationsAboveMaxOutlierRatio = 1000000000u;

    // Stores the ratio and sets numIterations from it (capped by maxIterations unless 0).
    void update(float outlierRatio);
};

} // namespace CV
} // namespace AR
