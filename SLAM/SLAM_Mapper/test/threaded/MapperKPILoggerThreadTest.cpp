// The mapper thread, the asynchronous thread and the bridges log KPI lines at
// once: every line reaches the file whole.
#include "SLAM/Mapper/MapperKPILogger.h"

#include "SLAM/ConfigDefault.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MapperKPILoggerThreads, FourThreadsWriteWholeLines) {
    AR::Common::Testing::TempDir dir;
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = SLAM::KPI_TARGET_FILE;
    config.SLAM.KPILogger.kpiBackEndLogFile = AR::Common::Path(dir.file("kpi.txt"));
    constexpr int kThreads = 4, kLines = 400;
    static const char* const kNames[kThreads] = {"LocalBA", "OutlierDetector", "MapCommandEmpty", "Densifier"};
    {
        // The joins come before this block ends because the threads use the logger by reference,
        // and the block ends before the file is read.
        SLAM::Mapper::MapperKPILogger::Ptr logger(new SLAM::Mapper::MapperKPILogger(config));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                // The pair of i and t makes every line distinct, giving 4 * 400 = 1600 different
                // lines.
                for (int i = 0; i < kLines; ++i)
                    logger->logCommand(SLAM::Mapper::MapCommandStats{kNames[t], 0.0, double(i), 0.0, t});
            });
        for (std::thread& t : threads)
            t.join();
    }
    std::ifstream in(dir.file("kpi.txt"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line)); // the header
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        seen.insert(line);
    }
    // The total shows lost or split lines, while the set size shows repeated ones, since a set
    // keeps a duplicate once.
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines)) << "every line once, none torn";
    // Checks the exact text of one line per thread, the one for i = 7: thread 0 must have written
    // "LocalBA,7.00000000,0.00000000,0" with its own index last.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen.count(std::string(kNames[t]) + ",7.00000000,0.00000000," + std::to_string(t)), 1u);
}

} // namespace
