// The statistics record: running averages per frame and per run, pose texts,
// and the three table files.
#include "NewRelocator/KPI.h"

#include "LogCapture.h"
#include "TempDir.h"
#include "TestFiles.h"

#include "AR/Math/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using NewRelocator::KPI;

using NewRelocator::Testing::readLines;
const auto& lines = readLines;

// Without a call to init the record stays disabled, and addStat then returns without effect: a
// declared column keeps its count of 0 and an undeclared one is neither created nor reported.
TEST(KPI, ConstructedDisabledIgnoresNumbersAndWritesNothing) {
    TempDir dir;
    LogCapture log;
    {
        KPI kpi;
        EXPECT_FALSE(kpi.isEnabled());
        kpi.initColumns({"n"}, {});
        kpi.beginFrame();
        kpi.addStat("n", 3.0f);
        kpi.addStat("undeclared", 1.0f);
        kpi.endFrame(true);
        EXPECT_EQ(kpi.getStats().at("n").count, 0u);
        EXPECT_EQ(kpi.getStats().count("undeclared"), 0u);
    }
    // The log is checked after the inner scope has closed, because the final summary lines come
    // out when the record is destroyed. Inside the scope this check would pass too early.
    EXPECT_FALSE(log.contains("KPI ["));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

// One sequence of values for a single column; averages must have as many entries as values, since
// both are read with the same index.
struct AddCase {
    const char* what;
    std::vector<float> values;
    std::vector<float> averages; // after each value
};

// The average is checked after each added value, so 2, 4, 9 must give 2, then 6 / 2 = 3, then 15 /
// 3 = 5. These results are exact in float, which is why plain equality is used. With a single
// frame open, the frame average and the run average have to agree.
TEST(KPI, AddStatKeepsRunningAveragesInFloat) {
    const std::vector<AddCase> cases = {
        {"2, 4, 9", {2.0f, 4.0f, 9.0f}, {2.0f, 3.0f, 5.0f}},
        {"one value", {7.5f}, {7.5f}},
        {"negative", {-1.0f, 1.0f}, {-1.0f, 0.0f}},
    };
    for (const AddCase& c : cases) {
        KPI kpi;
        // An empty path enables the record without giving it files to write, so the numbers can be
        // tested on their own.
        kpi.init("t", AR::Common::Path(""));
        kpi.initColumns({"x"}, {});
        kpi.beginFrame();
        for (size_t i = 0; i < c.values.size(); ++i) {
            kpi.addStat("x", c.values[i]);
            const KPI::Stat& s = kpi.getStats().at("x");
            EXPECT_EQ(s.average, c.averages[i]) << c.what << " " << i;
            EXPECT_EQ(s.frameAverage, c.averages[i]) << c.what << " " << i;
            EXPECT_EQ(s.count, i + 1) << c.what;
            EXPECT_EQ(s.frameCount, i + 1) << c.what;
        }
    }
}

// Values are added here with no beginFrame, so the run statistics must not depend on an open
// frame.
TEST(KPI, BoolAndUnsignedValuesConvertToFloat) {
    KPI kpi;
    kpi.init("t", AR::Common::Path(""));
    kpi.initColumns({"b", "u"}, {});
    kpi.addStat("b", true);
    kpi.addStat("b", false);
    kpi.addStat("b", true);
    // true counts as 1 and false as 0, so the average goes 1, 0.5, 2/3. The literal on the next
    // line pins the same float independently of the division.
    EXPECT_EQ(kpi.getStats().at("b").average, 2.0f / 3.0f);
    EXPECT_EQ(kpi.getStats().at("b").average, 0.6666667f);
    EXPECT_EQ(kpi.getStats().at("b").count, 3u);
    kpi.addStat("u", 4294967295u);
    // A float has 24 significant bits, so 4294967295 cannot be held and rounds up to 2^32.
    EXPECT_EQ(kpi.getStats().at("u").average, 4294967296.0f);
}

// An undeclared key on an enabled record is reported by the text of the failed condition, and then
// the column is made and the value stored. The caller loses nothing, but the table header may
// already lack that column.
TEST(KPI, UndeclaredColumnIsReportedAndMade) {
    LogCapture log(AR::Common::Logger::ERROR);
    KPI kpi;
    kpi.init("t", AR::Common::Path(""));
    kpi.addStat("late", 5.0f);
    EXPECT_TRUE(log.contains("stats.count(key) > 0"));
    EXPECT_EQ(kpi.getStats().at("late").average, 5.0f);
    log.clear();
    kpi.addString("text", std::string("a"));
    EXPECT_TRUE(log.contains("strings.count(key) > 0"));
    EXPECT_EQ(kpi.getStrings().at("text"), "a");
}

// Unlike addStat, addString has no enabled check: the text is stored although init was not called.
// An identity pose has a zero logarithm, hence six zeros.
TEST(KPI, AddStringStoresEvenWhenDisabled) {
    LogCapture log(AR::Common::Logger::ERROR);
    KPI kpi;
    kpi.initColumns({}, {"pose0"});
    kpi.addString("pose0", AR::Math::SE3<float>());
    EXPECT_EQ(kpi.getStrings().at("pose0"), "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000");
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

// poseText writes the six numbers of the pose's logarithm, translation part first and rotation
// vector last. readers of the text depend on that order when they rebuild the pose with exp.
TEST(KPI, PoseTextIsTheClosedFormLogarithm) {
    // Half of the quarter-turn angle. As tan(pi/4) is 1, the closed form reduces to u = (h, -h,
    // 0): the x part is 1 - (1 - h) and the y part is -(pi/2) / 2.
    const float h = float(M_PI) / 4.0f;
    struct Case {
        const char* what;
        AR::Math::SE3<float> pose;
        std::string text;
    };
    // The entries are listed row by row, so x maps to y, a positive quarter turn about z. Read
    // column by column, the matrix would turn the other way and the last number would be negative.
    const AR::Math::Matrix<float, 3, 3> quarterZ(0, -1, 0, 1, 0, 0, 0, 0, 1);
    const AR::Math::Matrix<float, 3, 3> halfZ(-1, 0, 0, 0, -1, 0, 0, 0, 1);
    const std::vector<Case> cases = {
        // u = t - w x t / 2 + (1 - h / tan h) / theta^2 w x (w x t) with w = (0, 0, pi/2), t = (1, 0, 0).
        {"quarter turn about z",
         AR::Math::SE3<float>(AR::Math::SO3<float>(quarterZ), AR::Math::Vector<float, 3>(1, 0, 0)),
         std::to_string(h) + " " + std::to_string(-h) + " 0.000000 0.000000 0.000000 " +
             std::to_string(float(M_PI) / 2.0f)},
        {"no rotation keeps t", AR::Math::SE3<float>(AR::Math::SO3<float>(), AR::Math::Vector<float, 3>(1, -2, 3)),
         "1.000000 -2.000000 3.000000 0.000000 0.000000 0.000000"},
        // A half turn: pi^2 clamped in float leaves tan(h) > 0, so the twist is
        // t - w x t / 2 + w x (w x t) / pi^2 = (pi, -pi / 2, 0) for t = (1, 2, 0).
        {"half turn", AR::Math::SE3<float>(AR::Math::SO3<float>(halfZ), AR::Math::Vector<float, 3>(1, 2, 0)),
         "3.141593 -1.570796 0.000000 0.000000 0.000000 " + std::to_string(float(M_PI))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KPI::poseText(c.pose), c.text) << c.what;
    }
    // The expected text above is built with std::to_string; this literal fixes the digits and the
    // blanks without relying on it.
    EXPECT_EQ(KPI::poseText(cases[0].pose), "0.785398 -0.785398 0.000000 0.000000 0.000000 1.570796");
}

// The general vector text uses brackets and commas, while poseText uses blanks. Swapping them
// would put commas into a table field and force quoting there.
TEST(KPI, SixVectorTextHasNoBlanks) {
    EXPECT_EQ(AR::Math::to_string(AR::Math::Vector<float, 6>(1, 0, 0, 0, 0, 0.5f)),
              "(1.000000,0.000000,0.000000,0.000000,0.000000,0.500000)");
}

// Columns follow the sorted key order, numbers before texts, not the order of declaration: "n",
// "m" becomes m,n. A row holds the frame average, so n with 1 and 3 gives 2, not the sum 4.
TEST(KPI, FrameTableHasHeaderInMapOrderAndOneRowPerFrame) {
    TempDir dir;
    const std::string base = dir.file("k");
    {
        KPI kpi;
        kpi.init("K", AR::Common::Path(base));
        kpi.initColumns({"n", "m"}, {"pose"});
        kpi.beginFrame();
        kpi.addStat("n", 1.0f);
        kpi.addStat("n", 3.0f);
        kpi.addStat("m", 0.5f);
        kpi.addString("pose", std::string("1 2 3"));
        kpi.endFrame(false);
        kpi.beginFrame(); // nothing added: 0 and an empty text
        kpi.endFrame(false);
        kpi.beginFrame();
        kpi.addStat("m", 1.0f / 3.0f);
        // A text with a comma or a quote must be quoted and its inner quotes doubled, or the row
        // would split into too many fields.
        kpi.addString("pose", std::string("a,b \"c\""));
        kpi.endFrame(false);
        // beginFrame clears the frame figures but not the run figures: the two values of the first
        // frame are still counted after two more frames.
        EXPECT_EQ(kpi.getStats().at("n").count, 2u);
        EXPECT_EQ(kpi.getStats().at("n").average, 2.0f);
    }
    // The files are read after the record is destroyed, since the totals are written at that
    // point.
    const std::vector<std::string> frames = lines(base + "_Frames.csv");
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], "m,n,pose");
    EXPECT_EQ(frames[1], "0.5,2,1 2 3");
    EXPECT_EQ(frames[2], "0,0,");
    EXPECT_EQ(frames[3], "0.333333,0,\"a,b \"\"c\"\"\"");
    const std::vector<std::string> total = lines(base + "_Total.csv");
    ASSERT_EQ(total.size(), 2u);
    EXPECT_EQ(total[0], "Count_m,Average_m,Count_n,Average_n");
    // The empty second frame adds no zero to the run average: m is (0.5 + 0.333333) / 2 = 0.416667
    // with a count of 2.
    EXPECT_EQ(total[1], "2,0.416667,2,2");
    const std::vector<std::string> text = lines(base + "_Total.txt");
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0], "KPI [K] final: average, 0.416667, count, 2, total, 0.833333, [m]");
    EXPECT_EQ(text[1], "KPI [K] final: average, 2, count, 2, total, 4, [n]");
}

TEST(KPI, TextColumnsAloneHaveNoLeadingSeparator) {
    TempDir dir;
    const std::string base = dir.file("t");
    {
        KPI kpi;
        kpi.init("T", AR::Common::Path(base));
        kpi.initColumns({}, {"a", "b"});
        kpi.beginFrame();
        kpi.endFrame(false);
    }
    EXPECT_EQ(lines(base + "_Frames.csv")[0], "a,b");
}

// The printed frame line shows the sum, 1 + 3 = 4, where the frame table would hold the average 2.
// Log lines use two decimals, unlike the total text file.
TEST(KPI, PrintedFrameShowsTheSumAndFinalLinesTheTotals) {
    LogCapture log;
    {
        KPI kpi;
        kpi.init("K", AR::Common::Path(""));
        kpi.initColumns({"n"}, {"s"});
        kpi.beginFrame();
        kpi.addStat("n", 1.0f);
        kpi.addStat("n", 3.0f);
        kpi.addString("s", std::string("v"));
        kpi.endFrame(true);
        EXPECT_TRUE(log.contains("KPI [K] : 4.00, [n]"));
        EXPECT_TRUE(log.contains("KPI [K] : v, [s]"));
    }
    EXPECT_TRUE(log.contains("KPI [K] final: average, 2.00, count, 2, total, 4.00, [n]"));
}

// Missing folders are not created, so opening fails and is reported, but the record stays usable
// and goes on counting in memory.
TEST(KPI, EmptyPathAndUnwritablePathsMakeNoFiles) {
    TempDir dir;
    LogCapture log(AR::Common::Logger::ERROR);
    {
        KPI kpi;
        kpi.init("K", AR::Common::Path(dir.file("missing/sub/k")));
        kpi.initColumns({"n"}, {});
        kpi.beginFrame();
        kpi.addStat("n", 1.0f);
        kpi.endFrame(false);
        EXPECT_TRUE(log.contains("KPI::init - failed to create file"));
        EXPECT_TRUE(log.contains("fFrame.is_open()"));
        EXPECT_EQ(kpi.getStats().at("n").count, 1u);
    }
    // The two total files are tried separately on destruction, so a failure of the first does not
    // stop the attempt at the second.
    EXPECT_TRUE(log.contains("KPI failed to open file " + dir.file("missing/sub/k") + "_Total.csv"));
    EXPECT_TRUE(log.contains("KPI failed to open file " + dir.file("missing/sub/k") + "_Total.txt"));
}

// reset clears the values but keeps the declared columns, so at() still finds them. A second init
// is reported as a broken precondition and leaves the record enabled.
TEST(KPI, ResetZeroesAndSecondInitIsReported) {
    LogCapture log(AR::Common::Logger::ERROR);
    KPI kpi;
    kpi.init("a", AR::Common::Path(""));
    kpi.initColumns({"n"}, {"s"});
    kpi.addStat("n", 2.0f);
    kpi.addString("s", std::string("x"));
    kpi.reset();
    EXPECT_EQ(kpi.getStats().at("n").count, 0u);
    EXPECT_EQ(kpi.getStats().at("n").average, 0.0f);
    EXPECT_EQ(kpi.getStrings().at("s"), "");
    kpi.init("b", AR::Common::Path(""));
    EXPECT_TRUE(log.contains("!enabled"));
    EXPECT_TRUE(kpi.isEnabled());
}

} // namespace
