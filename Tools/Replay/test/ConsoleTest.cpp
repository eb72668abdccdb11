/*
 * Checks the replay console by feeding it lines and progress calls and comparing what ends up in a
 * temporary file. The tests cover how lines are grouped into kinds, what each mode shows or holds
 * back, how progress looks on and off a terminal, and whether output from several threads stays in
 * whole lines. In each output test finish comes after the last line or progress call, and the text
 * is read back before the file is closed.
 */
#include "AR/Replay/Console.h"

#include "ReplayFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using AR::Replay::Console;

using AR::Replay::Testing::contentOf;

// Counts occurrences, overlapping ones included, since the search resumes one character after each
// hit.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Console, KindsBlankTheNumbersOut) {
    // The rows fix where a number begins and ends. A sign and an exponent belong to it, but a
    // minus straight after a letter stays, as in "z-1". Dotted groups such as 1.2.3 collapse into
    // one mark, while a closing full stop is kept.
    struct Case {
        const char* line;
        const char* kind;
    } cases[] = {
        {"AR WARNING: time update total too long : 41.467999", "AR WARNING: time update total too long : #"},
        {"AR WARNING: depth -3.5e-02 at cam 1", "AR WARNING: depth # at cam #"},
        {"x=12,y=-7 z-1", "x=#,y=# z-#"},
        {"AR_ASSERT 0 NuboWorkerPool(289)", "AR_ASSERT # NuboWorkerPool(#)"},
        {"version 1.2.3.", "version #."},
        {"no numbers", "no numbers"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Console::kindOf(c.line), c.kind) << c.line;
}

// By default a kind of warning or error is shown once, its repeats are told
// at the end, and the library's other lines are kept back.
TEST(Console, NormalModeFoldsRepeatsAndHidesTheRest) {
    FILE* f = std::tmpfile();
    Console console(f, Console::Mode::Normal, false);
    console.libraryLine("AR DEBUG: RcicN = 1 2 3");
    // The values run from 40.5 to 81.5, so the 42 lines differ in text but share one kind.
    for (int i = 0; i < 42; ++i)
        console.libraryLine("AR WARNING: time update total too long : " + std::to_string(40 + i) + ".5");
    console.libraryLine("AR ERROR: AR_ASSERT x == y file.cpp(12) f()");
    console.libraryLine("NuboWorkerPool:Worker:2:Prio:188: started...");
    console.note("replay: a note");
    console.finish();
    console.summary("replay: the summary");
    const std::string text = contentOf(f);
    std::fclose(f);
    // Once when first shown and once in the line that tells of the 41 repeats.
    EXPECT_EQ(count(text, "time update total too long"), 2u) << text;
    EXPECT_NE(text.find("AR WARNING: time update total too long : 40.5 … repeated 41 times\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("AR ERROR: AR_ASSERT x == y"), std::string::npos);
    // The error came a single time, so it must get no repeat line.
    EXPECT_EQ(text.find("repeated 0 times"), std::string::npos);
    EXPECT_EQ(text.find("RcicN"), std::string::npos);
    EXPECT_EQ(text.find("NuboWorkerPool"), std::string::npos);
    EXPECT_NE(text.find("replay: a note\n"), std::string::npos);
    EXPECT_LT(text.find("repeated 41 times"), text.find("replay: the summary")) << "repeats come before the summary";
    const Console::Counts c = console.counts();
    // Counts cover hidden and folded lines too. The assertion line counts both as an error and as
    // an assertion; the debug and worker lines make up the two others, and the note is not
    // counted.
    EXPECT_EQ(c.warnings, 42u);
    EXPECT_EQ(c.errors, 1u);
    EXPECT_EQ(c.assertions, 1u);
    EXPECT_EQ(c.other, 2u);
}

TEST(Console, VerbosePassesEverythingQuietOnlyProblemsAndTheSummary) {
    // Both modes get the same calls, so each check below either depends on the mode or must hold
    // in both.
    for (Console::Mode mode : {Console::Mode::Verbose, Console::Mode::Quiet}) {
        FILE* f = std::tmpfile();
        Console console(f, mode, false);
        console.libraryLine("AR DEBUG: RcicN = 1");
        console.libraryLine("AR WARNING: w 1");
        console.libraryLine("AR WARNING: w 2");
        console.note("replay: a note");
        console.progress(10, 10, 1.0);
        console.problem("replay: a problem");
        console.finish();
        console.summary("replay: the summary");
        const std::string text = contentOf(f);
        std::fclose(f);
        const bool verbose = mode == Console::Mode::Verbose;
        EXPECT_EQ(text.find("AR DEBUG: RcicN = 1\n") != std::string::npos, verbose) << text;
        // The two warnings are of one kind. Verbose still prints both instead of folding them, and
        // quiet prints neither.
        EXPECT_EQ(count(text, "AR WARNING: w"), verbose ? 2u : 0u) << text;
        EXPECT_EQ(text.find("repeated"), std::string::npos) << "verbose shows every line itself";
        EXPECT_EQ(text.find("a note") != std::string::npos, verbose);
        EXPECT_EQ(text.find("10/10 frames") != std::string::npos, verbose);
        EXPECT_NE(text.find("replay: a problem\n"), std::string::npos);
        EXPECT_NE(text.find("replay: the summary\n"), std::string::npos);
        EXPECT_EQ(console.counts().warnings, 2u) << "counted in every mode";
    }
}

// Off a terminal one progress line per tenth; on one, a line redrawn in place
// with other lines printed above it.
TEST(Console, ProgressByTenthsOrInPlace) {
    FILE* f = std::tmpfile();
    {
        // The last argument tells the console whether it writes to a terminal.
        Console console(f, Console::Mode::Normal, false);
        // Frame k arrives at 0.1 * k seconds, a steady 10 frames per second.
        for (size_t k = 1; k <= 95; ++k)
            console.progress(k, 95, 0.1 * double(k));
        console.finish();
    }
    const std::string plain = contentOf(f);
    std::fclose(f);
    // Frames 1 to 9 are below the first tenth of 95 and print nothing. The lines then start at
    // frame 10 and end at 95, ten in all.
    EXPECT_EQ(count(plain, "replay: "), 10u) << plain;
    // 85 frames remain at 10 per second; the 8.5 s are shown as 9. The final line below has no
    // time left to tell.
    EXPECT_NE(plain.find("replay: 10/95 frames, 10.0 fps, 9 s left\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("replay: 95/95 frames, 10.0 fps\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find('\r'), std::string::npos);

    f = std::tmpfile();
    {
        Console console(f, Console::Mode::Normal, true);
        console.progress(1, 4, 1.0);
        console.libraryLine("AR WARNING: w");
        console.progress(2, 4, 1.1); // within 0.2 s: not redrawn
        console.progress(4, 4, 2.0);
        console.finish();
    }
    const std::string term = contentOf(f);
    std::fclose(f);
    // The warning first erases the progress line, then takes its place, and the progress text is
    // written again beneath it. That repeat needs no erase code because the cursor is already on a
    // fresh line. The final frame ends with a newline, so later output starts below it.
    EXPECT_EQ(term, "\r\033[Kreplay: 1/4 frames, 1.0 fps, 3 s left"
                    "\r\033[KAR WARNING: w\nreplay: 1/4 frames, 1.0 fps, 3 s left"
                    "\r\033[Kreplay: 4/4 frames, 2.0 fps\n");
}

TEST(Console, LinesFromSeveralThreadsStayWhole) {
    FILE* f = std::tmpfile();
    Console console(f, Console::Mode::Verbose, false);
    std::vector<std::thread> threads;
    // Four threads write 200 warnings each while the main thread reports progress, so both kinds
    // of output compete for the file. The thread number is captured by value because the loop goes
    // on changing t.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&console, t] {
            for (int i = 0; i < 200; ++i)
                console.libraryLine("AR WARNING: thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (int i = 0; i < 100; ++i)
        console.progress(size_t(i + 1), 100, 0.5 * double(i + 1));
    // The threads must be done before finish, or lines could still arrive after it and be missed
    // when the file is read.
    for (std::thread& t : threads)
        t.join();
    console.finish();
    const std::string text = contentOf(f);
    std::fclose(f);
    // Verbose mode does not fold, so 4 * 200 lines must be there with their opening words
    // unbroken.
    EXPECT_EQ(count(text, "AR WARNING: thread "), 800u);
    EXPECT_EQ(console.counts().warnings, 800u);
    size_t start = 0;
    for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1) {
        const std::string line = text.substr(start, eol - start);
        // A line begun in the middle of another would leave a piece that starts with neither
        // prefix; rfind from position 0 matches at the very start of the line and nowhere else.
        EXPECT_TRUE(line.rfind("AR WARNING: thread ", 0) == 0 || line.rfind("replay: ", 0) == 0) << line;
    }
}

} // namespace
