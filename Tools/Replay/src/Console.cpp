/*
 * Sorts the library's lines and the driver's own messages onto one output stream that may also
 * carry a live progress line. libraryLine counts each line and then shows it as the mode asks,
 * folding errors and warnings that differ only in their numbers into one kind; finish tells how
 * often such kinds came back. The calls that print take mLock, so several threads may use them,
 * while the helpers printLine and drawProgress rely on the caller holding it.
 */
#include "AR/Replay/Console.h"

#include <cctype>
#include <cmath>

namespace AR {
namespace Replay {

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

} // namespace

Console::Console(FILE* out, Mode mode, bool terminal) : mOut(out), mMode(mode), mTerminal(terminal) {}

// Reduces a line to its pattern by putting # for each number, fraction and exponent included:
// "took -1.5e-3 s at frame12" becomes "took # s at frame#".
std::string Console::kindOf(const std::string& line) {
    std::string kind;
    kind.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        // A sign belongs to the number only when no letter or digit stands before it: "x=-5" gives
        // "x=#", but "a-5" gives "a-#".
        const bool signedNumber = (line[i] == '-' || line[i] == '+') && i + 1 < line.size() && isDigit(line[i + 1]) &&
                                  (i == 0 || !std::isalnum(static_cast<unsigned char>(line[i - 1])));
        if (!isDigit(line[i]) && !signedNumber) {
            kind += line[i++];
            continue;
        }
        ++i;
        while (i < line.size()) {
            const char c = line[i];
            const bool exponent = (c == 'e' || c == 'E') && i + 1 < line.size() &&
                                  (isDigit(line[i + 1]) || ((line[i + 1] == '-' || line[i + 1] == '+') &&
                                                            i + 2 < line.size() && isDigit(line[i + 2])));
            if (isDigit(c) || (c == '.' && i + 1 < line.size() && isDigit(line[i + 1]))) {
                ++i;
            } else if (exponent) {
                i += isDigit(line[i + 1]) ? 1 : 2;
            } else {
                break;
            }
        }
        kind += '#';
    }
    return kind;
}

// Wipes the progress line, prints, then draws the progress again below. It must not lock mLock
// itself: the callers hold it and std::mutex is not recursive.
void Console::printLine(const std::string& line) {
    if (!mProgress.empty() && mTerminal)
        std::fputs("\r\033[K", mOut);
    std::fputs(line.c_str(), mOut);
    std::fputc('\n', mOut);
    if (!mProgress.empty() && mTerminal && !mFinished)
        std::fputs(mProgress.c_str(), mOut);
    std::fflush(mOut);
}

void Console::libraryLine(const std::string& line) {
    std::lock_guard<std::mutex> g(mLock);
    const bool error = startsWith(line, "AR ERROR:");
    const bool warning = startsWith(line, "AR WARNING:");
    // Counting comes before the mode is looked at, so counts() is complete in quiet mode too.
    if (error) {
        ++mCounts.errors;
        if (line.find("AR_ASSERT") != std::string::npos)
            ++mCounts.assertions;
    } else if (warning) {
        ++mCounts.warnings;
    } else {
        ++mCounts.other;
    }
    if (mMode == Mode::Verbose) {
        printLine(line);
        return;
    }
    if (mMode == Mode::Quiet || !(error || warning))
        return;
    const std::string kind = kindOf(line);
    const auto found = mKindIndex.find(kind);
    if (found != mKindIndex.end()) {
        ++mKinds[found->second].seen;
        return;
    }
    // The size before the push is the new element's index. Indices stay valid when mKinds grows,
    // which pointers into it would not.
    mKindIndex.emplace(kind, mKinds.size());
    mKinds.push_back({line, 1});
    printLine(line);
}

void Console::note(const std::string& line) {
    std::lock_guard<std::mutex> g(mLock);
    if (mMode != Mode::Quiet)
        printLine(line);
}

void Console::problem(const std::string& line) {
    std::lock_guard<std::mutex> g(mLock);
    printLine(line);
}

void Console::summary(const std::string& line) {
    std::lock_guard<std::mutex> g(mLock);
    printLine(line);
}

void Console::drawProgress() {
    if (mTerminal) {
        std::fputs("\r\033[K", mOut);
        std::fputs(mProgress.c_str(), mOut);
    } else {
        std::fputs(mProgress.c_str(), mOut);
        std::fputc('\n', mOut);
    }
    std::fflush(mOut);
}

void Console::progress(size_t done, size_t total, double seconds) {
    std::lock_guard<std::mutex> g(mLock);
    if (mMode == Mode::Quiet || mFinished || total == 0)
        return;
    const bool last = done >= total;
    if (mTerminal) {
        // A few redraws a second are enough to read.
        if (!last && mLastDraw >= 0.0 && seconds - mLastDraw < 0.2)
            return;
        mLastDraw = seconds;
    } else {
        // Without a terminal a line is due per tenth of the run. With total 200 and mNextTenth 3
        // the next comes at frame 60; a jump to 130 prints one line and moves mNextTenth to 7.
        if (done * 10 < mNextTenth * total)
            return;
        while (mNextTenth <= 10 && done * 10 >= mNextTenth * total)
            ++mNextTenth;
    }
    const double fps = seconds > 0.0 ? double(done) / seconds : 0.0;
    char text[160];
    // The time left assumes the average rate so far: 100 of 400 frames in 20 s is 5 fps, so 60 s
    // left. Without a rate it is left out, which also avoids dividing by zero.
    if (last || fps <= 0.0)
        std::snprintf(text, sizeof text, "replay: %zu/%zu frames, %.1f fps", done, total, fps);
    else
        std::snprintf(text, sizeof text, "replay: %zu/%zu frames, %.1f fps, %.0f s left", done, total, fps,
                      std::ceil(double(total - done) / fps));
    mProgress = text;
    drawProgress();
}

void Console::finish() {
    std::lock_guard<std::mutex> g(mLock);
    if (mFinished)
        return;
    mFinished = true;
    if (!mProgress.empty() && mTerminal) {
        std::fputc('\n', mOut);
        mProgress.clear();
    }
    // The first line of a kind was already printed, so five alike are reported as repeated 4
    // times.
    for (const Kind& k : mKinds)
        if (k.seen > 1)
            std::fprintf(mOut, "%s … repeated %zu times\n", k.first.c_str(), k.seen - 1);
    std::fflush(mOut);
}

Console::Counts Console::counts() const {
    std::lock_guard<std::mutex> g(mLock);
    return mCounts;
}

} // namespace Replay
} // namespace AR
