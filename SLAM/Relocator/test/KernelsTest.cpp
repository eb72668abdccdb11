/*
 * Compares the descriptor distance kernels with plain integer arithmetic on random descriptors
 * from fixed seeds, so each run sees the same data. The four-wide kernel is checked as a whole
 * first. Then its pipeline is taken apart: one stage sums the first 32 of 36 bytes, and the next
 * finishes those four candidates while it starts on four more. The last test covers the form that
 * takes one candidate at a time.
 */
#include "Relocator/Kernels.h"

#include "RelocatorFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Relocator::FeatureCam;
using Relocator::FeatureCorrespondence;
using Relocator::FeatureDB;

// Random descriptors with -128 and 127 among the bytes.
template <class F>
void randomDescriptor(F& f, std::mt19937& engine) {
    // The remainder 0 to 255 is shifted to -128 to 127, the full range of a signed byte.
    for (int k = 0; k < 36; ++k)
        f.descriptor[k] = int8_t(int(engine() % 256) - 128);
    f.descriptor[engine() % 36] = -128;
    f.descriptor[engine() % 36] = 127;
    // The norm comes last, since it must match the bytes after the two extremes are planted.
    f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
}

// For unit vectors the squared distance is 2 - 2 * dot, from 0 for identical to 4 for opposite
// ones. The sum is in integers and exact; rounding enters only with the norms.
double truthDistance(const int8_t* a, float ia, const int8_t* b, float ib) {
    long long dot = 0;
    for (int k = 0; k < 36; ++k)
        dot += (long long)a[k] * b[k];
    return 2.0 - 2.0 * double(ia) * double(ib) * double(dot);
}

TEST(RelocatorKernels, UnsignedKernelWithItsBiasGivesTheDistances) {
    std::mt19937 engine(5);
    for (int trial = 0; trial < 200; ++trial) {
        FeatureCam q{};
        randomDescriptor(q, engine);
        FeatureDB c[4];
        const FeatureDB* p[4];
        float inv[4];
        for (int i = 0; i < 4; ++i) {
            randomDescriptor(c[i], engine);
            // In every tenth trial the third candidate equals the query. Its distance is near 0,
            // where rounding could turn the sign.
            if (trial % 10 == 0 && i == 2)
                std::memcpy(c[i].descriptor, q.descriptor, 36), c[i].invNorm = q.invNorm;
            p[i] = &c[i];
            inv[i] = c[i].invNorm;
        }
        float d[4];
        // The correction depends on the query alone, so one value serves all four candidates.
        Relocator::SumOfSquaredDiffs36x4s8Q_unsign_asm(q.descriptor, Relocator::descriptorCorrection(q.descriptor), p,
                                                       inv, d, q.invNorm);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(d[i], std::fabs(truthDistance(q.descriptor, q.invNorm, c[i].descriptor, c[i].invNorm)), 2e-6);
            EXPECT_GE(d[i], 0.0f);
        }
    }
}

TEST(RelocatorKernels, PipelineStagesCompleteTheDotProducts) {
    std::mt19937 engine(6);
    FeatureCam q{};
    randomDescriptor(q, engine);
    q.orientation = 100;
    FeatureDB waiting[4], next[4];
    const FeatureDB *w[4], *n[4];
    for (int i = 0; i < 4; ++i) {
        randomDescriptor(waiting[i], engine);
        randomDescriptor(next[i], engine);
        waiting[i].orientation = int16_t(30 * i);
        w[i] = &waiting[i];
        n[i] = &next[i];
    }
    int32_t partial[4], nextPartial[4];
    Relocator::partialDotProducts32x4(q.descriptor, w, partial);
    for (int i = 0; i < 4; ++i) {
        int32_t truth = 0;
        // Only 32 bytes are summed, as the last four belong to the finishing stage.
        for (int k = 0; k < 32; ++k)
            truth += q.descriptor[k] * waiting[i].descriptor[k];
        EXPECT_EQ(partial[i], truth);
    }
    FeatureCorrespondence out[8];
    int count = 0;
    // The limit 10 lies above the largest distance, so all four candidates are written.
    Relocator::checkFeature_kpe_asm(&q, w, partial, 10.0f, n, nextPartial, out, count);
    ASSERT_EQ(count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].obj(), w[i]);
        EXPECT_NEAR(out[i].meta().distance,
                    std::fabs(truthDistance(q.descriptor, q.invNorm, waiting[i].descriptor, waiting[i].invNorm)), 2e-6);
        EXPECT_EQ(out[i].meta().orientationDifference, 30 * i - 100);
    }
    int32_t nextTruth[4];
    Relocator::partialDotProducts32x4(q.descriptor, n, nextTruth);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(nextPartial[i], nextTruth[i]);
    // The finishing step alone writes the same, and only what passes.
    FeatureCorrespondence again[8];
    int accepted = 0;
    // The second candidate's own distance is the limit, so that one passes by equality and at
    // least one is accepted.
    Relocator::checkFeatureUsing32DotProductInKPE(&q, w, partial, out[1].meta().distance, again, accepted);
    for (int i = 0; i < accepted; ++i)
        EXPECT_LE(again[i].meta().distance, out[1].meta().distance);
    EXPECT_GE(accepted, 1);
}

TEST(RelocatorKernels, OneAtATimeFormIsTheSignedDistance) {
    std::mt19937 engine(7);
    FeatureCam q{};
    randomDescriptor(q, engine);
    FeatureDB same;
    std::memcpy(same.descriptor, q.descriptor, 36);
    same.invNorm = q.invNorm;
    Relocator::FeatureGroup group;
    group.push_back(&same);
    FeatureCorrespondence out[4];
    int count = 0;
    Relocator::checkFeature(&q, group, 1e-6f, out, count);
    ASSERT_EQ(count, 1) << "identical: at most a rounding step from 0";
    EXPECT_NEAR(out[0].meta().distance, 0.0f, 1e-6f);
    // The count is carried in from the caller, so without this the 1 from before would hide the
    // empty group's result.
    count = 0;
    Relocator::checkFeature(&q, Relocator::FeatureGroup(), 4.0f, out, count);
    EXPECT_EQ(count, 0);
}

} // namespace
