// Process-wide sources drawn from for the first time: the observation identity
// counter and the per-class random engines of the descriptors. Nothing else in
// this program draws from them.
#include "NewRelocator/Descriptor.h"
#include "NewRelocator/Observation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace NewRelocator;

TEST(IDGenerator, FirstIdentityOfAProcessIsOneZero) {
    EXPECT_EQ(IDGenerator::gen<Observation>().asUint64(), (std::pair<uint64_t, uint64_t>(1, 0)));
    EXPECT_EQ(IDGenerator::gen<Observation>().asUint64(), (std::pair<uint64_t, uint64_t>(2, 0)));
}

// The standard uniform real distribution over MT19937 seeded with 5489, drawn
// independently of the descriptors' own engines.
template <typename DESC>
void expectRandomFillsMatchAnIndependentDraw(double lo, double hiExclusive) {
    std::mt19937 engine;
    std::uniform_real_distribution<double> uniform(lo, hiExclusive);
    for (int d = 0; d < 3; ++d) {
        DESC desc;
        desc.resetRandom();
        for (int i = 0; i < DESC::Size; ++i)
            EXPECT_EQ(desc.data[i], static_cast<typename DESC::Format>(uniform(engine))) << d << ":" << i;
    }
}

TEST(DescriptorRandom, FillsFollowOneEnginePerClass) {
    expectRandomFillsMatchAnIndependentDraw<QSD4Descriptor>(0.0, 256.0);
    expectRandomFillsMatchAnIndependentDraw<DLNETDescriptor>(-1.0, 2.0);
    expectRandomFillsMatchAnIndependentDraw<PATCHDescriptor>(0.0, 256.0);
}

TEST(DescriptorRandom, FreakWordsStayBelow256AndFloatsReachAboveOne) {
    for (int d = 0; d < 50; ++d) {
        FREAKDescriptor f;
        f.resetRandom();
        for (int i = 0; i < 8; ++i)
            EXPECT_LT(f.data[i], 256u);
    }
    float largest = -2.0f;
    for (int d = 0; d < 50; ++d) {
        SURFDescriptor s;
        s.resetRandom();
        for (int i = 0; i < 64; ++i) {
            EXPECT_GE(s.data[i], -1.0f);
            EXPECT_LT(s.data[i], 2.0f);
            largest = std::fmax(largest, s.data[i]);
        }
    }
    EXPECT_GT(largest, 1.5f);
}

} // namespace
