/*
 * Turns the outcome of a solve into text. The fill descriptions share one percentage helper, and
 * SystemFillStats joins two of them into one line. Convergence reasons arrive as a bit mask for a
 * single solve, or as a table of counters that starts at zero and is later printed as averages and
 * shares.
 */
#include "AR/Math/Optimization/Solver.h"

#include "AR/Common/StringTool.h"

namespace AR {
namespace Math {
namespace Optimization {

namespace {
// An empty total gives 0 instead of a division by zero; 3 of 12 gives 25.
float percent(size_t filled, size_t total) {
    return total ? float(filled) * 100.0f / float(total) : 0.0f;
}
} // namespace

std::string BlockFill::describe() const {
    return Common::StringTool::format_string("%zu/%zu (%.3f percent) blocks and %zu/%zu (%.3f percent) elements filled.",
                                             filledBlocks, totalBlocks, double(percent(filledBlocks, totalBlocks)),
                                             filledElements, totalElements,
                                             double(percent(filledElements, totalElements)));
}

std::string SystemFillStats::describe() const {
    return "A: " + matrixFill.describe() + ", LDL: " + factorFill.describe();
}

// Several bits may be set, and each adds its name in ascending bit order: 5 (bits 0 and 2) adds
// MAX_ITERATIONS and ERROR_L2. Zero leaves only the prefix, and bits above 7 are ignored. Each
// name carries its own trailing space as separator.
std::string describeConvergence(uint32_t convergence) {
    static const char* const names[8] = {"MAX_ITERATIONS ", "DELTA_INF ",   "ERROR_L2 ", "REL_ERROR ",
                                         "DELTA_ERROR ",    "MAX_UPDATES ", "MAX_REG ",  "TIME_OUT "};
    std::string text = "convergence because: ";
    for (int bit = 0; bit < 8; ++bit)
        if (convergence & (1u << bit)) text += names[bit];
    return text;
}

namespace detail {

std::array<ConvergenceCount, 8> convergenceCounters() {
    return {{{"MAX_ITERATIONS", MAX_ITERATIONS, 0},
             {"DELTA_INF", DELTA_INF, 0},
             {"ERROR_L2", ERROR_L2, 0},
             {"REL_ERROR", REL_ERROR, 0},
             {"DELTA_ERROR", DELTA_ERROR, 0},
             {"MAX_UPDATES", MAX_UPDATES, 0},
             {"MAX_REGULARIZATION", MAX_REG, 0},
             {"TIME_OUT", TIME_OUT, 0}}};
}

void logSolveSummary(int solves, int evaluations, int derivatives, int inversions,
                     const std::array<ConvergenceCount, 8>& convergences) {
    // Keeps the averages below from dividing by zero.
    if (solves == 0) return;
    const float n = float(solves);
    AR_LOG_DEBUG("Total solves: %d. Average evaluations %f, derivatives %f, inversions %f", solves,
                 double(float(evaluations) / n), double(float(derivatives) / n), double(float(inversions) / n));
    for (const ConvergenceCount& c : convergences) {
        // Share of all solves: a count of 3 in 8 solves prints 37.50.
        const float pct = solves > 0 ? float(c.count) * 100.0f / n : 0.0f;
        AR_LOG_DEBUG("Converge for %s: %d/%d (%.2f percent)", c.name.c_str(), c.count, solves, double(pct));
    }
}

} // namespace detail
} // namespace Optimization
} // namespace Math
} // namespace AR
