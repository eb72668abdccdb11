/*
 * Checks the test for usable vector elements, what it logs on failure and how type names are
 * spelled. A fixture attaches a capturing target to the shared logger for each test, so the log
 * lines can be examined in order. The logger is a process-wide singleton, so its level and targets
 * must be put back after each test.
 */
#include "AR/Math/MathDebugging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace AR::Math;
using AR::Common::Logger;

namespace {

class Capture : public AR::Common::LogTarget {
public:
    // The text is copied into a string, so the stored line does not depend on the caller's buffer.
    void write(const char* line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

class GoodVector : public ::testing::Test {
protected:
    void SetUp() override {
        Logger& l = Logger::getInstance();
        // The old level is saved before it is changed, so TearDown can restore it for tests
        // outside this fixture.
        mLevel = l.getLevel();
        l.setLevel(Logger::ERROR);
        l.addTarget(&mCapture);
    }
    void TearDown() override {
        Logger& l = Logger::getInstance();
        // The logger was given the address of a member of this fixture and outlives it, so the
        // target must be removed before the fixture is destroyed.
        l.removeTarget(&mCapture);
        l.setLevel(mLevel);
    }
    Capture mCapture;
    Logger::LEVEL mLevel = Logger::DEBUG;
};

TEST_F(GoodVector, ClassifiesNaNHugeAndTiny) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Magnitudes from 1e-30 to 1e15 pass, limits included, and so does exact zero. allowTiny lifts
    // only the lower limit: NaN and infinity fail even when it is set.
    struct Case {
        Vec2F v;
        bool allowTiny, good;
    } cases[] = {
        {Vec2F(0, 1e-31f), false, false}, {Vec2F(0, 1e-31f), true, true}, {Vec2F(0, 0), false, true},
        {Vec2F(1e15f, 0), false, true},   {Vec2F(1.1e15f, 0), false, false}, {Vec2F(nan, 0), true, false},
        {Vec2F(-inf, 0), true, false},    {Vec2F(-1e-30f, 1), false, true},  {Vec2F(1e-45f, 1), false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isGoodVector(c.v, c.allowTiny), c.good) << to_string(c.v);
    EXPECT_TRUE(isGoodVector(Vec3D(1e15, -1e15, 1e-30)));
    EXPECT_FALSE(isGoodVector(Vec3D(0, 0, 1e-31)));
    EXPECT_FALSE(isGoodNum(1e300));
}

TEST_F(GoodVector, LogsTheValueThenTheIndexAndStopsAtTheFirstBadElement) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(isGoodVector(Vec3F(0, 1e-31f, nan)));
    // A failure gives two lines, value first and index second. The NaN in element 2 adds none,
    // because checking ends at element 1. The hexadecimal form shows the exact bits of 1e-31f.
    ASSERT_EQ(mCapture.lines.size(), 2u);
    EXPECT_NE(mCapture.lines[0].find("Bad float: 0x1.039d66p-103 is nan or inf or denormal or uninitialised"),
              std::string::npos)
        << mCapture.lines[0];
    EXPECT_NE(mCapture.lines[1].find("(element 1 in vector)"), std::string::npos) << mCapture.lines[1];
    mCapture.lines.clear();
    EXPECT_FALSE(isGoodVector(Vec3F(nan, nan, nan)));
    ASSERT_EQ(mCapture.lines.size(), 2u);
    EXPECT_NE(mCapture.lines[1].find("(element 0 in vector)"), std::string::npos);
}

TEST_F(GoodVector, SilentWhenTheLoggerIsOff) {
    Logger::getInstance().setLevel(Logger::OFF);
    // Turning the log off hides the message but must not change the verdict.
    EXPECT_FALSE(isGoodVector(Vec2F(0, std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(mCapture.lines.empty());
}

TEST(MathTypeNames, SpellTheVectorTypeAsTheLogShowsIt) {
    // Default template arguments are spelled out, so the name shows layout and ownership even
    // where the source uses a short alias.
    EXPECT_EQ(TypeName<Vec3F>::get(), "AR::Math::Vector<float, 3, AR::Math::Linear, AR::Math::VectorOwner>");
    EXPECT_EQ((TypeName<Vector<const double, 149, VectorSlice<149>, VectorReference>>::get()),
              "AR::Math::Vector<const double, 149, AR::Math::VectorSlice<149>, AR::Math::VectorReference>");
}

} // namespace
