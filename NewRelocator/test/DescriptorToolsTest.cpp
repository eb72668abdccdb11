/*
 * Checks how a list of descriptors is merged into one: byte kinds get a truncated mean, float
 * kinds a plain mean and FREAK a majority vote per bit. The first entry sets the class of the
 * result, and later entries that are null or of another class are logged and left out. An empty
 * list or a null first entry gives null. The vote also prints its threshold to std::cout, which
 * the tests capture and compare.
 */
#include "NewRelocator/DescriptorTools.h"

#include "LogCapture.h"

#include "StreamCapture.h"
#include "TestDescriptors.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;

struct CoutCapture : NewRelocator::Testing::StreamCapture {
    CoutCapture() : StreamCapture(std::cout) {}
};

using NewRelocator::Testing::filled;

// A wrong class makes the reference cast throw, which fails the test. The result points into the
// object owned by d, so with a temporary d it may be used just within the same full expression.
template <typename DESC>
const DESC& as(const IDescriptorUPtr& d) {
    return dynamic_cast<const DESC&>(*d);
}

TEST(DescriptorTools, OneEntryIsCopiedForEveryKind) {
    QSD4Descriptor q;
    SIFTDescriptor s;
    SURFDescriptor f;
    DLNETDescriptor l;
    FREAKDescriptor b;
    PATCHDescriptor p;
    // The unsigned product wraps: i = 0 sets bits 63 and 0, while i = 1 overflows to plain 2. The
    // words therefore all differ.
    for (int i = 0; i < 8; ++i)
        b.data[i] = 0x8000000000000001ull * uint64_t(i + 1);
    q.data[5] = 17;
    s.data[100] = 250;
    f.data[63] = -0.75f;
    l.data[0] = 0.125f;
    p.data[1] = 3;
    const IDescriptorPtr entries[] = {&q, &s, &f, &l, &b, &p};
    CoutCapture out;
    for (IDescriptorPtr e : entries) {
        const IDescriptorUPtr merged = DescriptorTools::mergeDescriptors({e});
        ASSERT_TRUE(merged);
        EXPECT_EQ(merged->getType(), e->getType());
        EXPECT_EQ(merged->getDistance(*e), 0.0f) << int(e->getType());
    }
    // Six merges print one line, that of the FREAK vote; its threshold is half the entry count, 1
    // / 2 = 0.
    EXPECT_EQ(out.text(), "th 0\n");
}

TEST(DescriptorTools, ByteMeansAreTruncated) {
    // 10 and 11 average 10.5 and give 10. For 254 and 255 the sum 509 exceeds a byte, so it must
    // be kept in a wider type to give 254.
    const struct {
        int a, b, expected;
    } cases[] = {{10, 11, 10}, {0, 255, 127}, {254, 255, 254}, {7, 7, 7}};
    for (const auto& c : cases) {
        QSD4Descriptor x = filled<QSD4Descriptor>(c.a), y = filled<QSD4Descriptor>(c.b);
        PATCHDescriptor px = filled<PATCHDescriptor>(c.a), py = filled<PATCHDescriptor>(c.b);
        EXPECT_EQ(as<QSD4Descriptor>(DescriptorTools::mergeDescriptors({&x, &y})).data[35], c.expected);
        EXPECT_EQ(as<PATCHDescriptor>(DescriptorTools::mergeDescriptors({&px, &py})).data[63], c.expected);
    }
    // (1 + 2 + 2) / 3 is 1.67; rounding would give 2, truncation gives 1.
    SIFTDescriptor s1 = filled<SIFTDescriptor>(1), s2 = filled<SIFTDescriptor>(2), s3 = filled<SIFTDescriptor>(2);
    EXPECT_EQ(as<SIFTDescriptor>(DescriptorTools::mergeDescriptors({&s1, &s2, &s3})).data[0], 1);
    const auto direct = DescriptorTools::computeMean<QSD4Descriptor>({&s1});
    EXPECT_FALSE(direct) << "a list of another class has no mean";
}

TEST(DescriptorTools, FloatMeansStayFloats) {
    SURFDescriptor a = filled<SURFDescriptor>(0.25f), b = filled<SURFDescriptor>(0.75f);
    // The inputs and means are exact binary fractions, so strict equality is sound: (0.25 + 0.75)
    // / 2 = 0.5.
    EXPECT_EQ(as<SURFDescriptor>(DescriptorTools::mergeDescriptors({&a, &b})).data[10], 0.5f);
    DLNETDescriptor c = filled<DLNETDescriptor>(-1.0f), d = filled<DLNETDescriptor>(0.5f);
    EXPECT_EQ(as<DLNETDescriptor>(DescriptorTools::mergeDescriptors({&c, &d})).data[127], -0.25f);
}

TEST(DescriptorTools, BitwiseMajorityNeedsMoreThanHalf) {
    CoutCapture out;
    FREAKDescriptor ones = filled<FREAKDescriptor>(~uint64_t(0)), zeros;
    // With two entries the threshold is 2 / 2 = 1, and a bit needs more votes than that; one vote
    // clears it.
    const IDescriptorUPtr tie = DescriptorTools::mergeDescriptors({&ones, &zeros});
    EXPECT_EQ(tie->getDistance(zeros), 0.0f) << "one of two is no majority";

    FREAKDescriptor a, b, c;
    a.data[2] = b.data[2] = uint64_t(1) << 40; // set in two of three
    c.data[2] = uint64_t(1) << 3;              // set in one of three
    // Three entries also give threshold 3 / 2 = 1: bit 40 has two votes and stays, bit 3 has one
    // and goes.
    const IDescriptorUPtr majority = DescriptorTools::mergeDescriptors({&a, &b, &c});
    EXPECT_EQ(as<FREAKDescriptor>(majority).data[2], uint64_t(1) << 40);
    EXPECT_EQ(out.text(), "th 1\nth 1\n");
}

TEST(DescriptorTools, EmptyListsUnknownKindsAndOtherClasses) {
    // One capture spans the whole test, so its counts add up: the null message stands at 1 here
    // and at 2 after the mixed list.
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(DescriptorTools::mergeDescriptors({}));
    EXPECT_EQ(log.count("descs.size() > 0"), 1u);
    EXPECT_FALSE(DescriptorTools::mergeDescriptors({nullptr}));
    EXPECT_EQ(log.count("desc != nullptr"), 1u);

    // Entries of another class than the first are left out, whatever their size.
    QSD4Descriptor a = filled<QSD4Descriptor>(10), b = filled<QSD4Descriptor>(20);
    SIFTDescriptor larger = filled<SIFTDescriptor>(250);
    const IDescriptorUPtr merged = DescriptorTools::mergeDescriptors({&a, &larger, nullptr, &b});
    ASSERT_TRUE(merged);
    // The divisor counts accepted entries: (10 + 20) / 2 = 15, whereas dividing by all four would
    // give 7.
    EXPECT_EQ(as<QSD4Descriptor>(merged).data[0], 15);
    EXPECT_EQ(log.count("skipped a descriptor of type 3"), 1u);
    EXPECT_EQ(log.count("desc != nullptr"), 2u);
}

} // namespace
