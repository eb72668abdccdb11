// Resident memory of the replay over the recording's time, for telling a map
// that stays bounded from one that keeps growing: one VmRSS sample per
// recorded second, kept as the peak of every minute of the recording.
//
// Sampled on the frame thread between camera updates; not thread-safe.
#pragma once

#include <string>
#include <vector>

namespace AR {
namespace Replay {

class MemoryTrace {
public:
    // The VmRSS figure (kB) of a /proc/<pid>/status text; -1 when it has none.
    static long residentKilobytes(const std::string& statusText);
    // This process's VmRSS (kB); -1 when /proc/self/status cannot be read.
    static long residentKilobytes();

    // True when seconds (of the recording, from its first frame) lies a
    // second or more after the last sample, or no sample was taken yet.
    bool due(double seconds) const;
    // A sample of kilobytes at seconds; negative values (unreadable) are dropped.
    void add(double seconds, long kilobytes);
    // Samples at seconds while due, read from this process.
    void sample(double seconds);

    // The peak (kB) of each minute of the recording, from minute 0 to the
    // last sampled one; 0 for a minute without a sample.
    std::vector<long> minutePeaks() const;
    // The peak of the last 60 s sampled against the peak of the second
    // minute (60 s to 120 s); 0 when the two overlap (less than 180 s
    // sampled) or the second minute has no sample.
    double lastToSecondMinute() const;
    // "replay: peak memory per minute of the recording: ..." with the ratio
    // when there is one; empty below two minutes, where a trend means nothing.
    std::string summaryLine() const;

private:
    struct Sample {
        double seconds;
        long kilobytes;
    };
    std::vector<Sample> mSamples;
};

} // namespace Replay
} // namespace AR
