// What the replay driver shows on standard error, and what it keeps back.
//
// The library's own level rules are left alone: the console decides which of
// the lines it prints are shown. By default those are its WARNING and ERROR
// lines, each kind once, with repeats folded into one "... repeated N times"
// line at the end (a kind is the line with its numbers blanked out); the
// driver's notes; one progress line; and the summary. --verbose passes every
// library line through as it comes; --quiet keeps only problems and the
// summary.
//
// On a terminal the progress line is redrawn in place (a carriage return and
// an erase) and any other line is printed above it; elsewhere a progress line
// is printed at every tenth of the frames. All calls may come from any thread
// (the library's lines arrive on the capture's reader thread).
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace AR {
namespace Replay {

class Console {
public:
    enum class Mode { Quiet, Normal, Verbose };

    struct Counts {
        size_t errors = 0;     // "AR ERROR:" lines of the library
        size_t warnings = 0;   // "AR WARNING:" lines
        size_t assertions = 0; // ERROR lines of failed checks ("AR_ASSERT")
        size_t other = 0;      // every other line
    };

    // out is not owned and must stay open while the console is used.
    Console(FILE* out, Mode mode, bool terminal);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // One line the library printed, without its line end.
    void libraryLine(const std::string& line);
    // The driver's own remark (shown unless quiet).
    void note(const std::string& line);
    // What ends or spoils the run (shown in every mode).
    void problem(const std::string& line);
    // A summary line (shown in every mode, after the repeats).
    void summary(const std::string& line);
    // done of total frames after seconds of replay.
    void progress(size_t done, size_t total, double seconds);
    // Ends the progress line and prints the folded repeats. Idempotent.
    void finish();

    Counts counts() const;
    Mode mode() const { return mMode; }

    // The kind of a line: every run of digits (with a sign, decimal point or
    // exponent that belongs to it) becomes '#'.
    static std::string kindOf(const std::string& line);

private:
    struct Kind {
        std::string first;
        size_t seen = 0;
    };

    // Under the lock: a line above the progress line.
    void printLine(const std::string& line);
    void drawProgress();

    FILE* mOut;
    const Mode mMode;
    const bool mTerminal;
    mutable std::mutex mLock;
    Counts mCounts;
    std::map<std::string, size_t> mKindIndex;
    std::vector<Kind> mKinds; // in the order first seen
    std::string mProgress;    // the progress line on screen, if any
    size_t mNextTenth = 1;
    double mLastDraw = -1.0;
    bool mFinished = false;
};

} // namespace Replay
} // namespace AR
