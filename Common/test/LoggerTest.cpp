/*
 * Checks how the logger turns a call into a line and where the line goes: first the level and
 * filter gates, then prefixes and buffer limits, then the log file or the console, and the
 * registered targets besides. The logger is a singleton, so the fixture resets its level, flags
 * and file around each test. LogCapture reads lines as a target, while consoleTexts shows what
 * reached the console. Later tests cover assertion reports and the free functions for whole
 * strings, and the last ones log from several threads, partly while settings or the file change.
 */
#include "AR/Common/Logger.h"

#include "AR/Common/ArrayView.h"
#include "AR/Common/LogFilter.h"
#include "AR/Common/Path.h"
#include "LogCapture.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Path;
using AR::Common::Testing::consoleTexts;
using AR::Common::Testing::LogCapture;

// Has the form of a full signature, from which the logger takes "VIO::Foo::bar" for the function
// prefix.
const char* const kFunction = "void VIO::Foo::bar(int)";

// The reset runs before and after each test, so neither earlier settings nor those left here leak
// into another test. It makes no call that removes targets or filter nodes; a test that adds them
// has to take them back itself.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { AR::Common::Testing::resetLogger(); }
    void TearDown() override {
        AR::Common::Testing::resetLogger();
        nubo_test_release_ticks();
    }
    Logger& logger() { return Logger::getInstance(); }
    // Asks for the level first, so at DEBUG (3) a call with INFO (4) ends here and does not reach
    // logEx2.
    void logX(Logger::LEVEL level) {
        if (logger().getLevel() >= level)
            logger().logEx2(level, "f.cpp", kFunction, 7, "x=%d", 5);
    }
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LoggerTest, StartsAtDebugWithConsoleAndLevelName) {
    EXPECT_EQ(logger().getLevel(), Logger::DEBUG);
    EXPECT_TRUE(logger().getFlag(Logger::FLAG_CONSOLE));
    EXPECT_TRUE(logger().getFlag(Logger::FLAG_LEVEL));
    EXPECT_FALSE(logger().getFlag(Logger::FLAG_FUNCTION | Logger::FLAG_FILENAME | Logger::FLAG_TIMEDATE));
    logX(Logger::DEBUG);
    logX(Logger::INFO);
    ASSERT_EQ(consoleTexts().size(), 1u);
    EXPECT_EQ(consoleTexts()[0], "AR DEBUG: x=5\n");
    logger().setLevel(Logger::INFO);
    logX(Logger::INFO);
    EXPECT_EQ(consoleTexts().back(), "AR INFO: x=5\n");
}

TEST_F(LoggerTest, SixteenLinePrefixes) {
    // 3723 s after the timer started is 01:02:03.
    nubo_test_set_ticks(3723ull * 19200000ull);
    const std::string t = "2015-03-12 01:02:03: ";
    const char* const tail = "f.cpp(7)\n";
    // The index is a bit set: 1 file name, 2 function, 4 date and time, 8 level. Index 13 = 8 + 4
    // + 1 thus gives level, time, text and the file line. The line number moves into the function
    // prefix as "[7]" when function and file name are both on, and index 0 adds not even a
    // newline.
    const std::string expected[16] = {
        "x=5",
        std::string("x=5\n") + tail,
        "VIO::Foo::bar(): x=5\n",
        std::string("VIO::Foo::bar() [7]: x=5\n") + tail,
        t + "x=5\n",
        t + "x=5\n" + tail,
        t + "VIO::Foo::bar(): x=5\n",
        t + "VIO::Foo::bar() [7]: x=5\n" + tail,
        "AR DEBUG: x=5\n",
        std::string("AR DEBUG: x=5\n") + tail,
        "AR DEBUG: VIO::Foo::bar(): x=5\n",
        std::string("AR DEBUG: VIO::Foo::bar() [7]: x=5\n") + tail,
        "AR DEBUG: " + t + "x=5\n",
        "AR DEBUG: " + t + "x=5\n" + tail,
        "AR DEBUG: " + t + "VIO::Foo::bar(): x=5\n",
        "AR DEBUG: " + t + "VIO::Foo::bar() [7]: x=5\n" + tail,
    };
    for (unsigned index = 0; index < 16; ++index) {
        // setFlag changes just the bits it is given, so the four are cleared before the next
        // combination is set. The console flag stays on throughout, as the lines are read from
        // there.
        logger().setFlag(Logger::FLAG_FILENAME | Logger::FLAG_FUNCTION | Logger::FLAG_TIMEDATE | Logger::FLAG_LEVEL,
                         false);
        logger().setFlag(((index & 1) ? Logger::FLAG_FILENAME : 0u) | ((index & 2) ? Logger::FLAG_FUNCTION : 0u) |
                             ((index & 4) ? Logger::FLAG_TIMEDATE : 0u) | ((index & 8) ? Logger::FLAG_LEVEL : 0u),
                         true);
        dsp_sdk_test::clearLog();
        logX(Logger::DEBUG);
        ASSERT_EQ(consoleTexts().size(), 1u) << index;
        EXPECT_EQ(consoleTexts()[0], expected[index]) << index;
    }
}

// The short forms have no file or function to show, so the two flags turned on here must leave the
// line without them. The last call, at level 4 against DEBUG (3), must be dropped by the logger
// itself, as no check precedes it.
TEST_F(LoggerTest, ShortFormsCarryNoLocation) {
    logger().setFlag(Logger::FLAG_FUNCTION | Logger::FLAG_FILENAME, true);
    logger().logEx2(2, "n=%d", 9);
    logger().log2(Logger::ERROR, "100% done");
    logger().logEx2(4, "suppressed %d", 1);
    const auto texts = consoleTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "AR WARNING: n=9\n");
    EXPECT_EQ(texts[1], "AR ERROR: 100% done\n");
}

TEST_F(LoggerTest, FinishedMessagesAreNotFormats) {
    logger().setFlag(Logger::FLAG_FUNCTION, true);
    // The text is passed without arguments; used as a format, its "%s" and "%d" would read
    // arguments that do not exist.
    logger().log2(Logger::WARNING, "f.cpp", kFunction, 7, "50%s %d");
    EXPECT_EQ(consoleTexts().back(), "AR WARNING: VIO::Foo::bar(): 50%s %d\n");
}

TEST_F(LoggerTest, PercentInNamesStaysLiteral) {
    logger().setFlag(Logger::FLAG_FUNCTION | Logger::FLAG_FILENAME, true);
    // File and function names hold '%' here. Taken as conversions, they would use up the argument
    // 1 that belongs to "v=%d".
    logger().logEx2(Logger::DEBUG, "dir%s/f%d.cpp", "Vec Vec::operator%(int)", 3, "v=%d", 1);
    EXPECT_EQ(consoleTexts().back(), "AR DEBUG: Vec::operator%() [3]: v=1\ndir%s/f%d.cpp(3)\n");
}

TEST_F(LoggerTest, MethodNamesAreCutToTheirLast80Characters) {
    const std::string name(30, 'N');
    // This name has 7 + 100 = 107 characters, so the cut to 80 drops "Space::" and the first 20 of
    // the m's. The other long case has 30 + 3 = 33 and stays whole without its return type and
    // parameters.
    const std::string longName = "Space::" + std::string(100, 'm');
    struct Case {
        std::string function;
        std::string method;
    } cases[] = {
        {kFunction, "VIO::Foo::bar"},
        {"main", "main"},
        {"int f()", "f"},
        {"static void " + name + "::g(const char*) const", name + "::g"},
        {"void " + longName + "(int)", longName.substr(longName.size() - 80)},
        {"", ""},
    };
    for (const Case& c : cases) {
        const AR::Common::ArrayView<const char> view = Logger::parseMethodName(c.function.c_str(), 80);
        // The view carries its own length, so the string is built from data and size, not from a
        // terminated text.
        EXPECT_EQ(std::string(view.data(), view.size()), c.method) << c.function;
    }
    logger().setFlag(Logger::FLAG_FUNCTION, true);
    const std::string function = "void " + longName + "(int)";
    logger().logEx2(Logger::DEBUG, "f.cpp", function.c_str(), 1, "x");
    EXPECT_EQ(consoleTexts().back(), "AR DEBUG: " + longName.substr(longName.size() - 80) + "(): x\n");
}

TEST_F(LoggerTest, LinesGoToTheFileInsteadOfTheConsoleAndAlwaysToTargets) {
    // The process id keeps test runs at the same time from sharing a file.
    const std::string name = "/tmp/arcommon_logger_" + std::to_string(getpid()) + ".log";
    {
        std::ofstream old(name);
        old << "old content\n";
    }
    LogCapture capture;
    logger().setFile(Path(name), false, false);
    // With false as the second argument, setFile discards the old content before a line is
    // written.
    EXPECT_EQ(readFile(name), "");
    logX(Logger::DEBUG);
    logger().logEx2(Logger::ERROR, "f.cpp", kFunction, 8, "y=%s", "z");
    EXPECT_TRUE(consoleTexts().empty());
    // The file is read while the logger has not been told to close it, so each line must be
    // flushed as soon as it is written.
    EXPECT_EQ(readFile(name), "AR DEBUG: x=5\nAR ERROR: y=z\n");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[1], "AR ERROR: y=z\n");

    // Close after every line: the file is opened again for the next.
    logger().setFile(Path(name), true, true);
    logX(Logger::DEBUG);
    // The first two lines are still there: true as the second argument keeps the content and
    // appends.
    EXPECT_EQ(readFile(name), "AR DEBUG: x=5\nAR ERROR: y=z\nAR DEBUG: x=5\n");
    logger().clearLogFile();
    EXPECT_EQ(readFile(name), "");

    // Without a file the console takes the lines again; targets still get them.
    logger().setFile(Path(""), true, false);
    EXPECT_FALSE(logger().openLogFile());
    logX(Logger::DEBUG);
    EXPECT_EQ(consoleTexts().size(), 1u);
    // Two lines went to the open file, one to the file closed after each line and one to the
    // console, and the target got all four.
    EXPECT_EQ(capture.lines().size(), 4u);
    std::remove(name.c_str());
}

TEST_F(LoggerTest, AnUnopenableFileFallsBackToTheConsole) {
    LogCapture capture;
    logger().setFile(Path("/nonexistent_dir_arcommon/x.log"), false, false);
    EXPECT_FALSE(logger().openLogFile());
    // Cleared after the failed attempts to open, so that the text found below can only come from
    // later logging.
    dsp_sdk_test::clearLog();
    logX(Logger::DEBUG);
    EXPECT_EQ(consoleTexts().back(), "AR DEBUG: x=5\n");
    EXPECT_EQ(capture.lines().back(), "AR DEBUG: x=5\n");
}

// With no file set and the console off, a line has no other output left, yet targets still receive
// it.
TEST_F(LoggerTest, ConsoleFlagOffLeavesOnlyTargets) {
    LogCapture capture;
    logger().setFlag(Logger::FLAG_CONSOLE, false);
    logX(Logger::DEBUG);
    EXPECT_TRUE(consoleTexts().empty());
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(LoggerTest, TargetsAreRemovedKeepingTheOrder) {
    AR::Common::Testing::LogCapture a;
    AR::Common::Testing::LogCapture b;
    // removeTarget tells whether the target was registered, so the second call returns false.
    // Taking out the first target must leave the later one in place.
    EXPECT_TRUE(logger().removeTarget(&a));
    EXPECT_FALSE(logger().removeTarget(&a));
    logX(Logger::DEBUG);
    EXPECT_TRUE(a.lines().empty());
    EXPECT_EQ(b.lines().size(), 1u);
    logger().addTarget(&a); // b's destructor and a's remove both
}

TEST_F(LoggerTest, NullNamesEndTheLineAndAreReportedWithoutDeadlock) {
    LogCapture capture;
    // Without a function name the line is dropped, and no report reaches the target.
    logger().logEx2(Logger::DEBUG, "f.cpp", nullptr, 1, "lost");
    EXPECT_TRUE(capture.lines().empty());
    logger().setFlag(Logger::FLAG_FILENAME, true);
    // The report of a null file name is a log line too and enters the logger again. A
    // non-recursive lock still held at that point would block this call for good.
    logger().logEx2(Logger::DEBUG, nullptr, kFunction, 1, "lost");
    ASSERT_EQ(capture.lines().size(), 1u);
    // The rest of the report names the place of the assertion, so just its start is compared.
    EXPECT_EQ(capture.lines()[0].find("AR ERROR: AR_ASSERT file != nullptr "), 0u);
    // A level outside 0..5 through the short form is reported the same way.
    logger().logEx2(-1, "odd");
    EXPECT_TRUE(capture.contains("AR_ASSERT nlevel >= 0 && nlevel <= 5"));
    EXPECT_FALSE(capture.contains("odd"));
}

TEST_F(LoggerTest, LongLinesAreCutToTheLineBuffer) {
    LogCapture capture;
    // With the level prefix off as well, nothing is put around the text, so the captured sizes are
    // those of the buffers alone.
    logger().setFlag(Logger::FLAG_LEVEL, false);
    const std::string text(5000, 'q');
    logger().logEx2(Logger::DEBUG, "f.cpp", kFunction, 1, "%s", text.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], text.substr(0, 2046));
    // A finished message is the message buffer itself.
    logger().log2(Logger::DEBUG, "f.cpp", kFunction, 1, text.c_str());
    EXPECT_EQ(capture.lines()[1], text.substr(0, 1022));
    // A format cut inside a conversion does not end in a lone '%'.
    const std::string format = std::string(1022, 'p') + "%d";
    logger().logEx2(Logger::DEBUG, "f.cpp", kFunction, 1, format.c_str(), 1);
    EXPECT_EQ(capture.lines()[2], std::string(1022, 'p'));
}

TEST_F(LoggerTest, FilterNarrowsPerMethod) {
    LogCapture capture;
    logger().setFlag(Logger::FLAG_FILTER, true);
    // VIO::Foo is limited to WARNING (2), so its DEBUG (3) line is dropped and its warning passes.
    // Other::run has no node and follows the root, which is at DEBUG.
    logger().getLogFilter().setFilterLevel("VIO::Foo", Logger::WARNING, AR::Common::LOG_FILTER_SET_LEVEL);
    logX(Logger::DEBUG);
    logger().logEx2(Logger::WARNING, "f.cpp", kFunction, 7, "w");
    logger().logEx2(Logger::DEBUG, "f.cpp", "void Other::run()", 7, "d");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "AR WARNING: w\n");
    EXPECT_EQ(capture.lines()[1], "AR DEBUG: d\n");
    // The filter cannot widen what the level lets through.
    logger().getLogFilter().setFilterLevel("VIO::Foo", Logger::VERBOSE, AR::Common::LOG_FILTER_SET_LEVEL);
    // The node now allows 5, but the logger's own level is still 3 and stops INFO (4).
    logger().logEx2(Logger::INFO, "f.cpp", kFunction, 7, "i");
    EXPECT_EQ(capture.lines().size(), 2u);
    // The filter belongs to the singleton, so the node would otherwise stay for later tests.
    logger().getLogFilter().removeFilterLevel("VIO::Foo");
}

// The filter root follows the logger's level, so methods without a node of their own are judged by
// the current level and not by an outdated one.
TEST_F(LoggerTest, SetLevelAlsoSetsTheFilterRoot) {
    logger().setLevel(Logger::ERROR);
    EXPECT_EQ(logger().getLogFilter().getLevel(nullptr, -1), 1);
    logger().setLevel(Logger::DEBUG);
    EXPECT_EQ(logger().getLogFilter().getLevel("Any::thing", -1), 3);
}

TEST_F(LoggerTest, RawStringsPassUnchanged) {
    LogCapture capture;
    // The length 10 ends the text before the newline. Raw strings get no level prefix and are not
    // held back by the level: VERBOSE passes although the logger is at DEBUG.
    logger().logRawString2(Logger::VERBOSE, "raw % text\nmore", 10);
    EXPECT_EQ(consoleTexts().back(), "raw % text");
    EXPECT_EQ(capture.lines().back(), "raw % text");
}

TEST_F(LoggerTest, CheckAndCreateFormatStringTellsWhetherALineWouldPass) {
    EXPECT_TRUE(logger().checkAndCreateFormatString(Logger::DEBUG, "f.cpp", kFunction, 1, "x"));
    EXPECT_FALSE(logger().checkAndCreateFormatString(Logger::INFO, "f.cpp", kFunction, 1, "x"));
    // The level would let this through; the null function name alone makes the result false.
    EXPECT_FALSE(logger().checkAndCreateFormatString(Logger::DEBUG, "f.cpp", nullptr, 1, "x"));
}

TEST_F(LoggerTest, LevelNames) {
    const char* const names[] = {"", "ERROR", "WARNING", "DEBUG", "INFO", "VERBOSE"};
    for (int level = 0; level <= 5; ++level)
        EXPECT_STREQ(Logger::getLogLevelString(level), names[level]);
    LogCapture capture;
    // A level out of range still returns a usable empty string, the same as level 0, and the
    // assertion report is what marks it as wrong.
    EXPECT_STREQ(Logger::getLogLevelString(6), "");
    EXPECT_TRUE(capture.contains("AR_ASSERT nlevel >= 0 && nlevel <= 5"));
}

TEST_F(LoggerTest, AssertionSink) {
    LogCapture capture;
    AR::Common::logError("a", "b", "c", 3);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "AR ERROR: AR_ASSERT a b(3) c\n");
    const std::string longFunction(150, 'F');
    AR::Common::logError("e", "f", longFunction.c_str(), 1);
    // The function name is cut to its first 100 characters, unlike method names in prefixes, which
    // keep their end.
    EXPECT_EQ(capture.lines()[1], "AR ERROR: AR_ASSERT e f(1) " + std::string(100, 'F') + "\n");
    // The casts pick the overload that reports a full container, with its size, limit, element
    // size and type name.
    AR::Common::logError(size_t(4), size_t(4), "Thing", size_t(16));
    EXPECT_EQ(capture.lines()[2], "AR ERROR: push_back: current_size=4, MAX_SIZE=4. 16b, Thing\n");
    logger().setLevel(Logger::OFF);
    AR::Common::logError("a", "b", "c", 3);
    // At OFF even assertion reports are dropped, so the count stays at 3.
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST_F(LoggerTest, AssertMacrosContinue) {
    LogCapture capture;
    int reached = 0;
    AR_ASSERT(1 + 1 == 3);
    ++reached;
    // AR_CHECK returns the value of its condition and reports when it is false. One failed
    // AR_ASSERT and one failed AR_CHECK make the two lines counted below.
    EXPECT_FALSE(AR_CHECK(reached == 0));
    EXPECT_TRUE(AR_CHECK(reached == 1));
    EXPECT_EQ(capture.count("AR_ASSERT 1 + 1 == 3 "), 1u);
    EXPECT_EQ(capture.count("AR_ASSERT reached == 0 "), 1u);
    EXPECT_EQ(capture.lines().size(), 2u);
}

// The prefix takes 10 characters and the newline one more, hence size - 11. This holds for DEBUG
// lines with the level prefix alone.
std::string pieceOf(const std::string& line) {
    // "AR DEBUG: <piece>\n"
    return line.substr(10, line.size() - 11);
}

// A piece ends at a newline or after 900 characters, so 2000 z's give 900, 900 and 200. A newline
// right after a full piece or at the very end adds no empty piece, while an empty text still gives
// one empty line.
TEST_F(LoggerTest, MultilineStringsAreLoggedInPieces) {
    struct Case {
        std::string text;
        std::vector<size_t> lengths;
    } cases[] = {
        {"a\nb", {1, 1}},
        {std::string(2000, 'z'), {900, 900, 200}},
        {std::string(999, 'z') + "\n", {900, 99}},
        {"", {0}},
        {"a\n", {1}},
        {std::string(900, 'z') + "\nb", {900, 1}},
        {"\n\n", {0, 0}},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        AR::Common::logMultilineString(c.text, Logger::DEBUG);
        ASSERT_EQ(capture.lines().size(), c.lengths.size()) << c.text.size();
        std::string joined;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const std::string piece = pieceOf(capture.lines()[i]);
            EXPECT_EQ(piece.size(), c.lengths[i]);
            joined += piece;
        }
        // Newlines separate pieces and are not logged as part of them, so the joined pieces must
        // equal the text without its newlines.
        std::string withoutNewlines = c.text;
        withoutNewlines.erase(std::remove(withoutNewlines.begin(), withoutNewlines.end(), '\n'), withoutNewlines.end());
        EXPECT_EQ(joined, withoutNewlines);
    }
}

TEST_F(LoggerTest, OnelineStringsCheckLengthAndLevel) {
    LogCapture capture;
    AR::Common::logOnelineString("hello %s", Logger::WARNING);
    EXPECT_EQ(capture.lines().back(), "AR WARNING: hello %s\n");
    AR::Common::logOnelineString("quiet", Logger::INFO);
    EXPECT_EQ(capture.lines().size(), 1u);
    // An unknown level does not lose the message: it appears inside an error line, followed by a
    // failed assertion.
    AR::Common::logOnelineString("odd", 9);
    EXPECT_TRUE(capture.contains("AR ERROR: Unsupported log level 9 message odd"));
    EXPECT_TRUE(capture.contains("AR_ASSERT 0 "));
    capture.clear();
    // One character more than the 900 that the pieces above may hold.
    AR::Common::logOnelineString(std::string(901, 'l'), Logger::ERROR);
    EXPECT_TRUE(capture.contains("AR_ASSERT string.length() <= MAX_LOG_LINE_LEN"));
}

TEST_F(LoggerTest, FastTraceKeepsNothingThatLogs) {
    logger().enableFastTrace(0xFFull, Logger::VERBOSE);
    logX(Logger::DEBUG);
    EXPECT_EQ(consoleTexts().size(), 1u);
    // logX asks getLevel, so this shows that enabling the trace at VERBOSE leaves the logger's
    // level at DEBUG.
    logX(Logger::INFO);
    EXPECT_EQ(consoleTexts().size(), 1u);
}

// Threads that each log "thread T line I end" for I = 0 .. lines - 1; the caller joins them.
std::vector<std::thread> startLoggingThreads(int count, int lines) {
    std::vector<std::thread> threads;
    // t and lines are captured by value because the threads go on running after this function has
    // returned.
    for (int t = 0; t < count; ++t)
        threads.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i)
                AR_LOG_DEBUG("thread %d line %d end", t, i);
        });
    return threads;
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    LogCapture capture;
    logger().setFlag(Logger::FLAG_CONSOLE, false);
    std::vector<std::thread> threads = startLoggingThreads(4, 200);
    for (std::thread& t : threads)
        t.join();
    ASSERT_EQ(capture.lines().size(), 800u);
    std::vector<int> perThread(4, 0);
    for (const std::string& line : capture.lines()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "AR DEBUG: thread %d line %d end\n", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, perThread[t]++); // each thread's lines in its own order
    }
}

// The sensor-fusion thread clears flags at each device initialisation and the
// filter sets the level while remote calls log on other threads.
TEST_F(LoggerTest, SettingsChangeWhileOtherThreadsLog) {
    LogCapture capture;
    logger().setFlag(Logger::FLAG_CONSOLE, false);
    std::vector<std::thread> threads = startLoggingThreads(2, 300);
    for (int i = 0; i < 300; ++i) {
        logger().setFlag(Logger::FLAG_FUNCTION | Logger::FLAG_FILENAME, i % 2 == 0);
        // INFO and DEBUG both let DEBUG lines through, so switching between them must not lose any
        // of the 2 * 300 lines.
        logger().setLevel(i % 3 == 0 ? Logger::INFO : Logger::DEBUG);
        logger().enableFastTrace(0, Logger::INFO);
    }
    for (std::thread& t : threads)
        t.join();
    ASSERT_EQ(capture.lines().size(), 600u);
    for (const std::string& line : capture.lines()) {
        ASSERT_NE(line.find("AR DEBUG: "), std::string::npos) << line;
        // The function prefix may or may not stand before the text, depending on when the line was
        // made, so the text is searched for and not expected at a fixed position.
        const size_t at = line.find("thread ");
        ASSERT_NE(at, std::string::npos) << line;
        int t = -1, i = -1;
        EXPECT_EQ(std::sscanf(line.c_str() + at, "thread %d line %d end\n", &t, &i), 2) << line;
    }
}

// A back-end reads its logging settings (and with them the log file) while
// its threads already log.
TEST_F(LoggerTest, TheLogFileChangesWhileOtherThreadsLog) {
    const std::string a = "/tmp/arcommon_logger_a_" + std::to_string(getpid()) + ".log";
    const std::string b = "/tmp/arcommon_logger_b_" + std::to_string(getpid()) + ".log";
    LogCapture capture;
    logger().setFlag(Logger::FLAG_CONSOLE, false);
    // Both files are emptied up front. The loop below then reopens them with true as the second
    // argument, so switching back keeps the lines already written.
    logger().setFile(Path(a), false, false);
    logger().setFile(Path(b), false, false);
    std::vector<std::thread> threads = startLoggingThreads(2, 300);
    for (int i = 0; i < 300; ++i) {
        // Cycles through a file kept open, a file closed after each line and no file, so that
        // lines meet each of these states and the changes between them.
        switch (i % 3) {
        case 0: logger().setFile(Path(a), true, false); break;
        case 1: logger().setFile(Path(b), true, true); break;
        default: logger().setFile(Path(""), true, false); break;
        }
        logger().openLogFile();
        logger().closeLogFile();
    }
    for (std::thread& t : threads)
        t.join();
    // Detaches the logger from the files before they are read and removed.
    logger().setFile(Path(""), true, false);
    // How many lines each file gets depends on timing, but the target must receive all 600.
    EXPECT_EQ(capture.lines().size(), 600u);
    // Whatever reached a file is whole lines.
    for (const std::string& name : {a, b}) {
        std::istringstream lines(readFile(name));
        for (std::string line; std::getline(lines, line);) {
            int t = -1, i = -1;
            // getline has taken the newline off, so the pattern ends without one.
            EXPECT_EQ(std::sscanf(line.c_str(), "AR DEBUG: thread %d line %d end", &t, &i), 2) << line;
        }
        std::remove(name.c_str());
    }
}

} // namespace
