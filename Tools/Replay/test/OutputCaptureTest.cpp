#include "AR/Replay/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using AR::Replay::OutputCapture;

struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    OutputCapture::Sink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(line);
        };
    }
};

// Both descriptors, C streams and raw writes, from several threads, a last
// line without a line end: all of it arrives as whole lines, and afterwards
// the descriptors are the process's own again.
TEST(OutputCapture, TakesBothDescriptorsLineByLine) {
    bool owned = false;
    FILE* mine = OutputCapture::moveOff(stderr, owned);
    ASSERT_TRUE(owned);
    ASSERT_NE(fileno(mine), STDERR_FILENO);
    Lines got;
    {
        OutputCapture capture(got.sink());
        ASSERT_TRUE(capture.active());
        std::printf("on stdout %d\n", 1);
        std::fprintf(stderr, "on stderr %d\n", 2);
        ASSERT_EQ(write(STDERR_FILENO, "raw ", 4), 4);
        ASSERT_EQ(write(STDERR_FILENO, "write\n", 6), 6);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i)
                    std::fprintf(stderr, "thread %d line %d\n", t, i);
            });
        for (std::thread& t : threads)
            t.join();
        std::fputs("no line end", stdout);
        // The driver's own stream is not taken.
        std::fputs("", mine);
    }
    std::fclose(mine);
    ASSERT_EQ(got.lines.size(), 4u + 150u);
    EXPECT_EQ(got.lines[0], "on stdout 1");
    EXPECT_EQ(got.lines[1], "on stderr 2");
    EXPECT_EQ(got.lines[2], "raw write");
    EXPECT_EQ(got.lines.back(), "no line end");
    size_t threadLines = 0;
    for (const std::string& l : got.lines)
        threadLines += l.rfind("thread ", 0) == 0 && l.find(" line ") != std::string::npos;
    EXPECT_EQ(threadLines, 150u);

    // The descriptors are back: a second capture sees only its own lines.
    Lines again;
    {
        OutputCapture capture(again.sink());
        std::fprintf(stderr, "second\n");
    }
    ASSERT_EQ(again.lines.size(), 1u);
    EXPECT_EQ(again.lines[0], "second");
}

TEST(OutputCapture, OtherStreamsAreNotMoved) {
    FILE* f = std::tmpfile();
    bool owned = true;
    EXPECT_EQ(OutputCapture::moveOff(f, owned), f);
    EXPECT_FALSE(owned);
    EXPECT_EQ(OutputCapture::moveOff(nullptr, owned), nullptr);
    std::fclose(f);
}

} // namespace
