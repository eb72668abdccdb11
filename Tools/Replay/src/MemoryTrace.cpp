/*
 * Follows the process's resident memory over a run and sums it up per minute. sample reads the
 * figure from /proc/self/status at most once per second of the time it is given, and the summary
 * methods work on the stored samples. Samples must be added in time order, since the last one is
 * taken as the end of the run.
 */
#include "AR/Replay/MemoryTrace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace AR {
namespace Replay {

long MemoryTrace::residentKilobytes(const std::string& statusText) {
    std::istringstream in(statusText);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmRSS:") != 0)
            continue;
        // strtol skips the blanks and stops at the unit, so "VmRSS:   2048 kB" gives 2048. An
        // unmoved end pointer means there was no number.
        char* end = nullptr;
        const long kb = std::strtol(line.c_str() + 6, &end, 10);
        return end != line.c_str() + 6 && kb >= 0 ? kb : -1;
    }
    return -1;
}

long MemoryTrace::residentKilobytes() {
    std::ifstream in("/proc/self/status");
    if (!in)
        return -1;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return residentKilobytes(text);
}

bool MemoryTrace::due(double seconds) const {
    return mSamples.empty() || seconds >= mSamples.back().seconds + 1.0;
}

void MemoryTrace::add(double seconds, long kilobytes) {
    // Drops the -1 of a failed reading, so it never enters the peaks.
    if (kilobytes < 0 || !std::isfinite(seconds) || seconds < 0.0)
        return;
    mSamples.push_back({seconds, kilobytes});
}

void MemoryTrace::sample(double seconds) {
    if (due(seconds))
        add(seconds, residentKilobytes());
}

std::vector<long> MemoryTrace::minutePeaks() const {
    std::vector<long> peaks;
    for (const Sample& s : mSamples) {
        const size_t minute = size_t(s.seconds / 60.0);
        // A sample at 125 s belongs to index 2. Minutes without samples stay 0.
        if (peaks.size() <= minute)
            peaks.resize(minute + 1, 0);
        peaks[minute] = std::max(peaks[minute], s.kilobytes);
    }
    return peaks;
}

double MemoryTrace::lastToSecondMinute() const {
    if (mSamples.empty())
        return 0.0;
    const double end = mSamples.back().seconds;
    // From 180 s on, the last 60 s start at 120 s or later and cannot overlap the second minute.
    // 0.0 stands for "no ratio", and summaryLine then leaves that part out.
    if (end < 180.0)
        return 0.0;
    long second = 0, last = 0;
    for (const Sample& s : mSamples) {
        if (s.seconds >= 60.0 && s.seconds < 120.0)
            second = std::max(second, s.kilobytes);
        if (s.seconds >= end - 60.0)
            last = std::max(last, s.kilobytes);
    }
    return second > 0 ? double(last) / double(second) : 0.0;
}

std::string MemoryTrace::summaryLine() const {
    const std::vector<long> peaks = minutePeaks();
    if (peaks.size() < 2)
        return "";
    std::string line = "replay: peak memory per minute of the recording:";
    char number[32];
    for (size_t m = 0; m < peaks.size(); ++m) {
        std::snprintf(number, sizeof number, "%s %.0f", m ? "," : "", double(peaks[m]) / 1024.0);
        line += number;
    }
    line += " MB";
    const double ratio = lastToSecondMinute();
    if (ratio > 0.0) {
        std::snprintf(number, sizeof number, "%.3f", ratio);
        line += std::string("; the last 60 s peak at ") + number + " x the second minute's";
    }
    return line;
}

} // namespace Replay
} // namespace AR
