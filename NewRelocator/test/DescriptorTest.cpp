/*
 * Checks the descriptor classes mainly through their base interface: reported parameters, cloning,
 * creation from a type value, distances, assignment, reset, filling from a float vector and text
 * output. Expected distances are written out in closed form or summed in the test and compared
 * with exact float equality, so even a last-bit change in the arithmetic shows up. Mixing two
 * classes in a distance or an assignment must throw std::bad_cast. The tests share no state and
 * can run in any order.
 */
#include "NewRelocator/Descriptor.h"

#include "TestDescriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace {

using namespace NewRelocator;

using NewRelocator::Testing::filled;

TEST(Descriptor, ClassesReportTheirParameters) {
    const struct {
        IDescriptorUPtr d;
        DescriptorType type;
        uint32_t size;
        DistanceType dist;
    } cases[] = {{std::make_unique<QSD4Descriptor>(), DescriptorType::QSD4, 36, SSD},
                 {std::make_unique<DLNETDescriptor>(), DescriptorType::DLNET, 128, SSD},
                 {std::make_unique<FREAKDescriptor>(), DescriptorType::FREAK, 8, HAMMING},
                 {std::make_unique<SIFTDescriptor>(), DescriptorType::SIFT, 128, SSD},
                 {std::make_unique<SURFDescriptor>(), DescriptorType::SURF, 64, SSD},
                 {std::make_unique<PATCHDescriptor>(), DescriptorType::PATCH, 64, SSD}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.d->getType(), c.type);
        EXPECT_EQ(c.d->getSize(), c.size);
        EXPECT_EQ(c.d->getDistanceType(), c.dist);
        const IDescriptorUPtr copy = c.d->createInstance();
        // typeid yields the dynamic class only for the object itself, not for the smart pointer,
        // hence the named references.
        const auto& copied = *copy;
        const auto& original = *c.d;
        EXPECT_EQ(typeid(copied), typeid(original));
        EXPECT_EQ(c.d->getDistance(*copy), 0.0f);
        const IDescriptorUPtr made = createDescriptor(c.type);
        // A null result has to stop the test here, because the next lines dereference it.
        ASSERT_TRUE(made);
        const auto& fromType = *made;
        EXPECT_EQ(typeid(fromType), typeid(original));
    }
    // BASE and a value outside the known kinds both yield null instead of throwing.
    EXPECT_FALSE(createDescriptor(DescriptorType::BASE));
    EXPECT_FALSE(createDescriptor(DescriptorType(7)));
}

TEST(Descriptor, DistancesMatchClosedForms) {
    QSD4Descriptor oneOff = filled<QSD4Descriptor>(100);
    // One byte differs by 1, so the squared sum is 1 and the distance is 1 / 255^2 = 1 / 65025.
    oneOff.data[17] = 101;
    FREAKDescriptor oneBit;
    // The top bit of a word: 1 of 8 * 64 = 512 bits, so 1/512.
    oneBit.data[3] = uint64_t(1) << 63;
    const struct {
        const char* what;
        // These references bind to temporaries in the braced initialisers, which then live as long
        // as the array. Giving the struct a constructor would leave them dangling.
        const IDescriptor& a;
        const IDescriptor& b;
        // Byte kinds divide the squared sum by 65025, so 0 vs 255 adds 1 per byte. Float kinds
        // divide by 4: -1 vs 1 gives 4 / 4 = 1 per element, and 0 vs 0.5 gives 0.0625.
        float expected;
    } cases[] = {
        {"36 bytes 0 vs 255", filled<QSD4Descriptor>(0), filled<QSD4Descriptor>(255), 36.0f},
        {"one byte off by one", filled<QSD4Descriptor>(100), oneOff, 1.0f / 65025.0f},
        {"128 bytes 0 vs 255", filled<SIFTDescriptor>(0), filled<SIFTDescriptor>(255), 128.0f},
        {"64-byte patch 10 vs 12", filled<PATCHDescriptor>(10), filled<PATCHDescriptor>(12), 256.0f * (1.0f / 65025.0f)},
        {"FREAK every bit", filled<FREAKDescriptor>(0), filled<FREAKDescriptor>(~uint64_t(0)), 1.0f},
        {"FREAK one bit", FREAKDescriptor(), oneBit, 1.0f / 512.0f},
        {"128 floats -1 vs 1", filled<DLNETDescriptor>(-1.0f), filled<DLNETDescriptor>(1.0f), 128.0f},
        {"64 floats 0 vs 0.5", filled<SURFDescriptor>(0.0f), filled<SURFDescriptor>(0.5f), 64.0f * 0.0625f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.getDistance(c.b), c.expected) << c.what;
        EXPECT_EQ(c.b.getDistance(c.a), c.expected) << c.what << " (swapped)";
    }
}

TEST(Descriptor, ByteDistanceEqualsTheFloatSumInIndexOrder) {
    QSD4Descriptor a, b;
    // a rises from 0 to 245 while b falls from 255 to 80, so the differences change sign along the
    // way.
    for (int i = 0; i < 36; ++i) {
        a.data[i] = static_cast<unsigned char>(i * 7 % 256);
        b.data[i] = static_cast<unsigned char>(255 - i * 5 % 256);
    }
    // Each partial sum is a whole number of at most 36 * 65025 = 2340900, below 2^24, so float
    // holds it exactly and just the final scaling rounds.
    float sum = 0.0f;
    for (int i = 0; i < 36; ++i) {
        const float d = float(a.data[i]) - float(b.data[i]);
        sum += d * d;
    }
    EXPECT_EQ(a.getDistance(b), sum * (1.0f / 65025.0f));
}

TEST(Descriptor, OtherClassRaisesBadCastAndChangesNothing) {
    QSD4Descriptor q = filled<QSD4Descriptor>(9);
    const PATCHDescriptor patch = filled<PATCHDescriptor>(1);
    EXPECT_THROW(q.getDistance(patch), std::bad_cast);
    // The base reference selects the assignment that takes any descriptor and checks its class at
    // run time.
    IDescriptor& asBase = q;
    EXPECT_THROW(asBase = static_cast<const IDescriptor&>(patch), std::bad_cast);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(q.data[i], 9);
}

TEST(Descriptor, AssignResetAndSetFromMathVector) {
    QSD4Descriptor a = filled<QSD4Descriptor>(3);
    const QSD4Descriptor b = filled<QSD4Descriptor>(200);
    // Both casts are needed to reach the base-class assignment rather than the one of
    // QSD4Descriptor.
    static_cast<IDescriptor&>(a) = static_cast<const IDescriptor&>(b);
    EXPECT_EQ(a.getDistance(b), 0.0f);
    a.reset();
    EXPECT_EQ(a.getDistance(filled<QSD4Descriptor>(0)), 0.0f);
    AR::Math::Vector<float, 36> v(AR::Math::ZeroVector);
    // Conversion to bytes cuts the fraction: 254.99 becomes 254, 3.9 becomes 3 and 0.5 becomes 0.
    v[0] = 254.99f;
    v[1] = 3.9f;
    v[2] = 0.5f;
    a.setFromMathVector(v);
    EXPECT_EQ(a.data[0], 254);
    EXPECT_EQ(a.data[1], 3);
    EXPECT_EQ(a.data[2], 0);
}

TEST(Descriptor, TextsListTheElements) {
    std::string zeros36 = "(";
    for (int i = 0; i < 36; ++i)
        zeros36 += i ? ",0" : "0";
    zeros36 += ")";
    EXPECT_EQ(QSD4Descriptor().to_string(), zeros36);
    FREAKDescriptor f = filled<FREAKDescriptor>(77);
    f.reset();
    EXPECT_EQ(f.to_string(), "(0,0,0,0,0,0,0,0)");
    // The largest 64-bit value shows that words are printed unsigned; a signed print would read
    // -1.
    f.data[1] = 18446744073709551615ull;
    EXPECT_EQ(f.to_string().substr(0, 25), "(0,18446744073709551615,0");
    SURFDescriptor s;
    s.data[0] = 0.5f;
    s.data[1] = -0.25f;
    EXPECT_EQ(s.to_string().substr(0, 22), "(0.500000,-0.250000,0.");
}

} // namespace
