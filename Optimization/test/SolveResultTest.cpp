/*
 * Checks how a solve result and its fill statistics turn into text, and how a summary object
 * gathers results over many solves. A LogCapture opened before the summary holds what is logged.
 * Results go in through add, and the report appears when the summary's scope ends, so the counts
 * are read after the inner block closes.
 */
#include "AR/Math/Optimization/Solver.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace AR::Math::Optimization;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;

namespace {

TEST(SolveResult, StartsWithTheDocumentedValues) {
    const Solver<float>::Result r;
    EXPECT_EQ(r.relError, 1.0f);
    EXPECT_EQ(r.deltaError, 1000.0f);
    EXPECT_EQ(r.convergence, 0u);
    EXPECT_EQ(r.evaluations + r.derivatives + r.inversions, 0u);
}

TEST(SolveResult, DescribeNamesEverySetBitInOrder) {
    struct Case {
        uint32_t bits;
        const char* text;
    };
    // The names follow rising bit values, each with a trailing space. 1 | 4 gives the first and
    // third names, and bit 256 has no name, so 256 | 128 prints only TIME_OUT.
    const Case cases[] = {
        {0, "convergence because: "},
        {1 | 4, "convergence because: MAX_ITERATIONS ERROR_L2 "},
        {64, "convergence because: MAX_REG "},
        {255, "convergence because: MAX_ITERATIONS DELTA_INF ERROR_L2 REL_ERROR DELTA_ERROR MAX_UPDATES MAX_REG "
              "TIME_OUT "},
        {256 | 128, "convergence because: TIME_OUT "},
    };
    for (const Case& c : cases) {
        Solver<double>::Result r;
        r.convergence = c.bits;
        EXPECT_EQ(r.describe(), c.text);
    }
}

TEST(SolveResult, FillTextCountsBlocksAndElements) {
    SystemFillStats s;
    // Totals come before filled counts in the braces, as 3, 1, 9, 2 below prints 1/3 and 2/9. The
    // LDL part keeps its defaults, and a total of zero must print 0.000 percent.
    s.matrixFill = {4, 4, 81, 81};
    EXPECT_EQ(s.describe(), "A: 4/4 (100.000 percent) blocks and 81/81 (100.000 percent) elements filled., LDL: "
                            "0/0 (0.000 percent) blocks and 0/0 (0.000 percent) elements filled.");
    const BlockFill third{3, 1, 9, 2};
    EXPECT_EQ(third.describe(), "1/3 (33.333 percent) blocks and 2/9 (22.222 percent) elements filled.");
}

TEST(LogSolveResult, LogsNothingWithoutSolves) {
    LogCapture log(Logger::DEBUG);
    { Solver<float>::LogSolveResult summary; }
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogSolveResult, SummaryCountsEveryReason) {
    LogCapture log(Logger::DEBUG);
    {
        Solver<float>::LogSolveResult summary;
        Solver<float>::Result r;
        r.evaluations = 3;
        r.derivatives = 1;
        r.inversions = 2;
        r.convergence = ERROR_L2;
        summary.add(r);
        summary.add(r);
        // Two reasons in one result count under both, so the shares may add up to more than 100
        // percent.
        r.convergence = TIME_OUT | MAX_REG;
        summary.add(r);
    }
    EXPECT_EQ(log.count("Total solves: 3. Average evaluations 3.000000, derivatives 1.000000, inversions 2.000000"),
              1u);
    EXPECT_EQ(log.count("Converge for TIME_OUT: 1/3 (33.33 percent)"), 1u);
    EXPECT_EQ(log.count("Converge for ERROR_L2: 2/3 (66.67 percent)"), 1u);
    EXPECT_EQ(log.count("Converge for MAX_REGULARIZATION: 1/3 (33.33 percent)"), 1u);
    EXPECT_EQ(log.count("Converge for MAX_ITERATIONS: 0/3 (0.00 percent)"), 1u);
    // Reasons that did not occur still get a line, which makes eight.
    EXPECT_EQ(log.count("Converge for "), 8u);
}

TEST(LogSolveResult, SilentBelowDebug) {
    LogCapture log(Logger::WARNING);
    {
        Solver<double>::LogSolveResult summary;
        summary.add(Solver<double>::Result());
    }
    EXPECT_EQ(log.count("Total solves"), 0u);
}

} // namespace
