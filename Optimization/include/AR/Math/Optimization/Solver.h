// The solver interface with its stop settings, the result of one solve and a summary of
// many solves. Results are plain values; a LogSolveResult is owned and updated by one thread.
#pragma once

#include "AR/Math/Optimization/BlockFill.h"
#include "AR/Math/Regularization.h"
#include "AR/Common/Logger.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace AR {
namespace Math {
namespace Optimization {

template <class P>
class System;

// Stop reasons, one bit each in Result::convergence.
enum ConvergenceReason : uint32_t {
    MAX_ITERATIONS = 1,
    DELTA_INF = 2,
    ERROR_L2 = 4,
    REL_ERROR = 8,
    DELTA_ERROR = 16,
    MAX_UPDATES = 32,
    MAX_REG = 64,
    TIME_OUT = 128,
};

// "convergence because: " and the name plus a blank of every set bit up to 128.
std::string describeConvergence(uint32_t convergence);

namespace detail {
// Logs the summary of a LogSolveResult (nothing when solves is 0).
struct ConvergenceCount {
    std::string name;
    uint32_t flag;
    int count;
};
void logSolveSummary(int solves, int evaluations, int derivatives, int inversions,
                     const std::array<ConvergenceCount, 8>& convergences);
std::array<ConvergenceCount, 8> convergenceCounters();
} // namespace detail

template <class P>
class Solver {
public:
    struct Result {
        P initialError = 0;
        size_t evaluations = 0;
        size_t derivatives = 0;
        size_t inversions = 0;
        P deltaInf = 0;
        P regularization = 0;
        P error = 0;
        P relError = 1;
        P deltaError = 1000;
        float time = 0;
        SystemFillStats fillStats;
        uint32_t convergence = 0;
        size_t updates = 0; // accepted trial steps

        std::string describe() const { return describeConvergence(convergence); }
    };

    // Sums results; when destroyed logs averages and how often each stop reason occurred.
    class LogSolveResult {
    public:
        using Convergence = detail::ConvergenceCount;

        LogSolveResult() : convergences(detail::convergenceCounters()) {}
        ~LogSolveResult() { detail::logSolveSummary(solves, evaluations, derivatives, inversions, convergences); }
        LogSolveResult(const LogSolveResult&) = delete;
        LogSolveResult& operator=(const LogSolveResult&) = delete;

        void add(const Result& r) {
            ++solves;
            evaluations += int(r.evaluations);
            inversions += int(r.inversions);
            derivatives += int(r.derivatives);
            for (Convergence& c : convergences)
                if (r.convergence & c.flag) ++c.count;
        }

        int solves = 0;
        int evaluations = 0;
        int inversions = 0;
        int derivatives = 0;
        std::array<Convergence, 8> convergences;
    };

    virtual ~Solver() {}
    virtual Result solve(System<P>& system) = 0;

    P initialRegularization = P(1e-5);
    RegularizationMethod regularizationMethod = RegularizationMethod(0);
    bool innerLoops = false;
    unsigned int variableSort = 0;
    unsigned int maxIterations = 50;
    unsigned int maxUpdates = 50;
    P deltaInfThreshold = P(1e-5);
    P errorL2Threshold = P(1e-8);
    P relErrorThreshold = P(1e-8);
    P maxRegularization = P(1e20);
    P minFailureRegularization = P(0.1);
    float timeOut = 0;
    P deltaErrorThreshold = 0;
    bool estimateWeightsOnTrial = false;
    // The estimate flag of each outer iteration's evaluation of a system with adaptive
    // weights. With false such a system is evaluated like one without: adaptive weights
    // keep the thresholds they have (callers that run non-robust with a shared weight).
    bool estimateWeights = true;
    bool verbose = false;
    bool copyBackResults = true;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
