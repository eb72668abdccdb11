// The filter's debug log writers. Here they record their lines in memory
// (bounded, oldest dropped first) and write them to the logger at DEBUG; the
// sensor-fusion core's file writers build on the same calls.
#pragma once

#include "VIO/State.h"

#include <string>
#include <vector>

namespace VIO {

class ResetState;

class DebugHelper {
public:
    static constexpr size_t kMaxRecorded = 1000;

    // "STATE t=<s> size=<n> nav=<...> diag=<...>"
    static void logStateAndCovarianceDiag(const State& state, ARTimestamp t, bool flag);
    // "CORRECTION t=<s> n=<n> dx=<...>"; at most 148 entries.
    static void logCorrection(const float* dx, int n, ARTimestamp t);
    static void logRESET(const ResetState& reset, ARTimestamp t);
    static void logRELOCATE(const State::NavigationStates& ns, ARTimestamp t);

    static std::vector<std::string> recorded();
    static void clearRecorded();

private:
    static void record(std::string line);
};

} // namespace VIO
