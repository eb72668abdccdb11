// The Levenberg-Marquardt solver: damped Gauss-Newton steps on the block-sparse normal
// equations of a System, with an optional block-diagonal inner step on an independent set
// of variables before every linearisation. The caller's objects are copied into one state
// buffer, moved there, and copied back at the end; a rejected trial is undone by one byte
// copy. Runs on the caller's thread; a solver is reused across solves (storage is kept).
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/DiagonalSolver.h"
#include "AR/Math/Optimization/Graph.h"
#include "AR/Math/Optimization/Solver.h"
#include "AR/Math/Optimization/SparseLinearSolver.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/VariableSort.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace AR {
namespace Math {
namespace Optimization {

// Minimises the summed error of a System's constraint sets by trial steps, each kept only if the
// error strictly falls. solve() derives the block pattern from the interaction graph, then
// alternates one linearisation into A and b with as many factorisations as it takes to find an
// improving step, raising the damping after each failure. While it runs, the active variables
// point into work.state, so saving or restoring that buffer saves or restores all of them.
// stopTests() turns the counters and errors in the result into the bits that end both loops.
enum IterationResult { SUCCESS = 0, INVFAIL = 1, NO_IMPR = 2 };
// The inner step was kept because the error did not grow, was undone, or is switched off.
enum InnerLoopResult { IL_SUCC = 0, IL_FAIL = 1, IL_OFF = 2 };

inline const char* iterationResultName(IterationResult r) {
    return r == SUCCESS ? "SUCCESS" : (r == INVFAIL ? "INVFAIL" : "NO_IMPR");
}
inline const char* innerLoopResultName(InnerLoopResult r) {
    // The trailing blank pads the name to seven characters like the others, which keeps the
    // columns of the verbose table aligned.
    return r == IL_SUCC ? "IL_SUCC" : (r == IL_FAIL ? "IL_FAIL" : "IL_OFF ");
}

// Seconds spent in the phases of the last solve.
struct Timings {
    float systemSetup = 0;
    float solverSetup = 0;
    float linearSetup = 0;
    float innerLoopsSetup = 0;
    float copyback = 0;
    // The lists grow by one entry per event: innerLoops and linearizations once per outer round,
    // solve once per factorisation attempt, update once per successful factorisation. evaluate
    // gets one entry per outer round, even if nothing was evaluated, plus one per finite trial
    // step.
    Common::Vector<float> innerLoops;
    Common::Vector<float> linearizations;
    Common::Vector<float> solve;
    Common::Vector<float> update;
    Common::Vector<float> evaluate;
};

// The linear solver is a private base that supplies A, b and ldl. Its names depend on the template
// parameters, so they must be reached through this->.
template <class P, template <class, template <class> class> class Linear, template <class> class Kernel>
class LMSolver : public Solver<P>, private Linear<P, Kernel> {
    using LinearSolver = Linear<P, Kernel>;

public:
    using Result = typename Solver<P>::Result;

    LMSolver() = default;
    LMSolver(const LMSolver&) = delete;
    LMSolver& operator=(const LMSolver&) = delete;

    // The two early returns come before any variable is pointed into work.state, so they need no
    // reset().
    Result solve(System<P>& system) override {
        Result result;
        const Common::TimeStamp start = Common::TimeStamp::current();
        resetTimings();
        work.timer.beginSection(true);

        const VariableDimSort<P> dimSort;
        const VariableCountSort<P> countSort;
        const OrderOfAdditionSort<P> additionSort;
        const typename System<P>::VariableSort* sort = nullptr;
        switch (this->variableSort) {
        case 0: sort = &dimSort; break;
        case 1: sort = &countSort; break;
        case 2: sort = &additionSort; break;
        default:
            AR_ASSERT(false);
            return result;
        }
        // Everything below reads activeVariables and their index and offsets, so this comes first.
        system.setup(*sort);
        timings.systemSetup = work.timer.getDuration(true);
        // Nothing moves: the started result, the caller's objects untouched.
        if (!AR_CHECK(!system.activeVariables.empty())) return result;

        // Solver setup.
        work.timer.beginSection(false);
        work.blockDims.resize(0);
        work.coordinates.resize(0);
        work.state.resize(0);
        work.savedState.resize(0);
        const Variable<P>* last = system.activeVariables.back();
        // The totals are read off the last variable, which holds only if offsets ascend in list
        // order. With offset 9 and dim 3 the step has 12 scalars; state_size is counted
        // separately, in bytes.
        const size_t problem_dim = last->offset() + last->dim();
        const size_t state_size = last->state_offset() + last->size();
        AR_ASSERT(problem_dim > 0);
        for (Variable<P>* v : system.activeVariables) work.blockDims.push_back(unsigned(v->dim()));
        computeInteractionGraph(system);
        // i is both a graph node and a position in blockDims, so index() must equal the position
        // in activeVariables.
        for (unsigned i = 0; i < interactionGraph.nodes(); ++i) {
            for (unsigned j : interactionGraph.edgesOut(i)) {
                // Neighbours are sorted, so the first one at or past i ends the row; each coupling
                // is listed once, from its later variable. Node 2 with neighbours 0, 1 and 5
                // yields (0,2), (1,2), then (2,2).
                if (j >= i) break;
                work.coordinates.push_back(Coordinate(j, i));
            }
            work.coordinates.push_back(Coordinate(i, i));
        }
        work.delta.resize(unsigned(problem_dim));
        work.state.resize(unsigned(state_size));
        work.savedState.resize(unsigned(state_size));
        for (unsigned i = 0; i < system.activeVariables.size(); ++i) {
            Variable<P>* v = system.activeVariables[i];
            if (!AR_CHECK(system.activeVariables[i]->state_offset() < state_size)) continue;
            // The buffer has its final size by now. Resizing it before the reset() at the end
            // could leave the variables with dangling pointers.
            v->copyInit(work.state.data() + v->state_offset());
            v->state(work.state.data() + v->state_offset());
        }
        timings.solverSetup = work.timer.getDuration(true);

        // Linear setup.
        work.timer.beginSection(false);
        // The pattern is fixed for the whole solve and the factorisation is set up from it, so
        // A.init comes first. Later rounds change only values.
        this->A.init(work.blockDims, work.coordinates);
        this->ldl.setup(this->A);
        this->b.resize(unsigned(problem_dim));
        timings.linearSetup = work.timer.getDuration(true);
        result.fillStats.matrixFill = this->A.calculateFill(true);
        result.fillStats.factorFill = this->ldl.m.calculateFill(false);

        if (this->innerLoops) {
            work.timer.beginSection(false);
            // In a chain 0-1-2 the ends have the lowest degree and are taken first, giving labels
            // 0, 1, 0: variables 0 and 2 get inner steps while 1 stays put.
            const Common::Vector<uint32_t> labels = Common::maximumIndependentSet(interactionGraph);
            diagonalSolver.setup(system, labels);
            timings.innerLoopsSetup = work.timer.getDuration(true);
        }

        result.regularization = this->initialRegularization;
        // Starts above the threshold so that DELTA_INF cannot fire before a step has been
        // measured, for example when the first factorisation fails.
        result.deltaInf = this->deltaInfThreshold + P(1);
        if (this->verbose)
            AR_LOG_DEBUG("evals\tderivs\tinv\tupdate\tinner\treg\t\tinit err\tinner err \tnew error\terror\t\trel "
                         "error\tdel error\tdelta_inf\ttime");
        bool timedOut = false;
        while (result.convergence == 0 && !timedOut) {
            work.timer.beginSection(false);
            const bool estimate = system.adaptiveWeights() && this->estimateWeights;
            // Without re-estimated weights the error of the last accepted state still holds. New
            // weights change the error itself, so the baseline must be recomputed before trials
            // are compared with it.
            if (result.evaluations == 0 || estimate) {
                const P e = evaluateAll(system, estimate);
                result.error = e;
                if (result.evaluations == 0) result.initialError = e;
                result.evaluations += 1;
            }
            timings.evaluate.push_back(work.timer.getDuration(true));
            const P startError = result.error;
            // savedState must match the state that result.error belongs to, since a rejected step
            // returns to it.
            saveState();

            InnerLoopResult inner = IL_OFF;
            P innerError = 0;
            if (this->innerLoops) {
                work.timer.beginSection(false);
                diagonalSolver.solve(result.regularization);
                const P e = evaluateAll(system, false);
                result.evaluations += 1;
                innerError = e;
                // An equal error keeps the step; a NaN one never counts as no worse.
                if (!(e <= result.error)) {
                    inner = IL_FAIL;
                    restoreState();
                } else {
                    inner = IL_SUCC;
                    result.error = e;
                    // Saves again, so that a rejected full step below falls back to the state
                    // after the inner step and not before it.
                    saveState();
                }
                timings.innerLoops.push_back(work.timer.getDuration(true));
            }

            work.timer.beginSection(false);
            // The sets add into A and b, so both start from zero. They are built once per round
            // and reused for every damping value tried below.
            this->A.setZero();
            for (uint32_t i = 0; i < this->b.size(); ++i) this->b[i] = P(0);
            for (auto& entry : system.constraintSets)
                entry.second->linearize(system, static_cast<LinearSolver&>(*this));
            result.derivatives += 1;
            timings.linearizations.push_back(work.timer.getDuration(true));

            P trialError = 0;
            // Retries with growing damping on the same linearisation until a step is accepted or a
            // stop test fires.
            for (;;) {
                result.inversions += 1;
                const P lambda = result.regularization;
                work.timer.beginSection(false);
                const bool ok = this->ldl.compute(this->A, lambda, this->regularizationMethod);
                timings.solve.push_back(work.timer.getDuration(true));
                // Stands for a failed factorisation and for a non-finite step alike. Neither has
                // moved a variable, so there is nothing to restore.
                IterationResult trial = INVFAIL;
                if (ok) {
                    work.timer.beginSection(false);
                    const P step = update(system);
                    timings.update.push_back(work.timer.getDuration(true));
                    // A step with a NaN or infinite element was not applied: a failed factorisation.
                    if (!std::isnan(step)) {
                        // Recorded before the step is judged, so a tiny rejected step can also end
                        // the solve.
                        result.deltaInf = step;
                        work.timer.beginSection(false);
                        const P e = evaluateAll(system, this->estimateWeightsOnTrial);
                        result.evaluations += 1;
                        timings.evaluate.push_back(work.timer.getDuration(true));
                        trialError = e;
                        // An equal or NaN error is rejected. Going from 10 to 8 gives deltaError 2
                        // and relError 0.2, both taken before result.error is overwritten.
                        if (result.error > e) {
                            trial = SUCCESS;
                            result.updates += 1;
                            result.deltaError = result.error - e;
                            result.relError = result.deltaError / result.error;
                            result.error = e;
                        } else {
                            trial = NO_IMPR;
                            restoreState();
                        }
                    }
                }
                result.time = float(Common::TimeStamp::current().getAsSeconds() - start.getAsSeconds());
                if (this->verbose)
                    AR_LOG_DEBUG("%3zu\t%3zu\t%3zu\t%s\t%s\t%.12f\t%.12f\t%.12f\t%.12f\t%.12f\t%.12f\t%.12f\t%.12f\t%.12f",
                                 result.evaluations, result.derivatives, result.inversions, iterationResultName(trial),
                                 innerLoopResultName(inner), double(lambda), double(startError), double(innerError),
                                 double(trialError), double(result.error), double(result.relError),
                                 double(result.deltaError), double(result.deltaInf), double(result.time));
                // Updated before the stop tests, so MAX_REG sees the damping that the next attempt
                // would use.
                result.regularization = updateRegularizer(trial, result.regularization);
                if (trial == SUCCESS) break;
                // After a failure relError and deltaError still describe the last accepted step;
                // the counters, deltaInf, damping and time are what may have changed.
                result.convergence = stopTests(result);
                if (result.convergence & TIME_OUT) timedOut = true;
                if (result.convergence != 0) break;
            }
            if (timedOut) break;
            // Judges an accepted step. After a failure that already stopped the solve, the same
            // inputs give the same bits again.
            result.convergence = stopTests(result);
        }
        if (this->verbose) AR_LOG_DEBUG("%s", result.describe().c_str());

        work.timer.beginSection(false);
        if (this->copyBackResults)
            for (Variable<P>* v : system.activeVariables) v->copyBack();
        // Runs even when results are not copied back, because the variables must not keep pointing
        // into a buffer that the next solve reuses. It has to follow copyBack().
        for (Variable<P>* v : system.activeVariables) v->reset();
        timings.copyback = work.timer.getDuration(true);
        return result;
    }

    // One node per active variable, an edge between two free variables of one constraint. A
    // variable named twice by a constraint gets no edge to itself.
    void computeInteractionGraph(const System<P>& system) {
        // Every active variable gets a node, so one without neighbours still receives its diagonal
        // block.
        interactionGraph.reset(uint32_t(system.activeVariables.size()));
        for (const auto& entry : system.constraintSets) {
            const ConstraintSet<P>* set = entry.second;
            for (unsigned int c : set->constraintNumbers) {
                const unsigned first = system.constraintOffsets[c];
                // Constraint c owns the entries from its offset up to the next one: offsets 0, 2,
                // 5 give constraint 1 the entries 2 to 4. The table therefore needs one entry more
                // than there are constraints.
                const size_t m = std::min<size_t>(set->numVars(), system.constraintOffsets[c + 1] - first);
                for (size_t k = 0; k < m; ++k) {
                    const Variable<P>* vk = system.constraintVariables[unsigned(first + k)];
                    if (vk->isConstant()) continue;
                    for (size_t l = k + 1; l < m; ++l) {
                        const Variable<P>* vl = system.constraintVariables[unsigned(first + l)];
                        if (vl->isConstant() || vl->index() == vk->index()) continue;
                        interactionGraph.insert(uint32_t(vk->index()), uint32_t(vl->index()));
                    }
                }
            }
        }
        // Constraints sharing a pair insert it repeatedly. Dropping repeats keeps the blocks and
        // degrees right, and sorting is what the early break in solve() relies on.
        interactionGraph.setup(true);
    }

    // Success divides the damping by ten, failure multiplies it by ten: 1e-4 becomes 1e-5 or 1e-3.
    // The floor is the smallest normal positive number, so repeated success never reaches zero,
    // from which multiplying could not recover.
    P updateRegularizer(IterationResult r, P lambda) const {
        if (r == SUCCESS) {
            const P smaller = lambda * P(0.1);
            const P floor = std::numeric_limits<P>::min();
            if (std::isnan(smaller)) return floor;
            return smaller > floor ? smaller : floor;
        }
        const P larger = lambda * P(10);
        // Jumps straight to a useful size: with a minimum of 1e-6, a failure at 1e-12 continues at
        // 1e-6 instead of 1e-11. A NaN also ends up at the minimum.
        if (this->regularizationMethod != 0)
            return larger > this->minFailureRegularization ? larger : this->minFailureRegularization;
        return larger;
    }

    // Solves for the step and applies it to every active variable; returns the largest
    // absolute element. A step with a NaN or infinite element is not applied: NaN comes back.
    P update(System<P>& system) {
        // Needs a preceding successful ldl.compute().
        this->ldl.solve(work.delta, this->b);
        P largest = 0;
        for (uint32_t i = 0; i < work.delta.size(); ++i) {
            const P a = std::fabs(work.delta[i]);
            // Checked explicitly because a NaN would fail the comparison below and go unnoticed.
            // The whole step is scanned before any variable moves, so it is applied entirely or
            // not at all.
            if (!std::isfinite(a)) return std::numeric_limits<P>::quiet_NaN();
            if (a > largest) largest = a;
        }
        for (Variable<P>* v : system.activeVariables) v->update(v->state(), v->state(), work.delta.data() + v->offset());
        return largest;
    }

    // Refers to storage that the next solve overwrites.
    const Timings& getTimings() const { return timings; }
    const Common::Graph<Common::Undirected>& getInteractionGraph() const { return interactionGraph; }

private:
    // Several bits may be set at once. maxIterations limits factorisation attempts, failed ones
    // included, and maxUpdates limits linearisations rather than accepted steps. The threshold
    // comparisons are strict, so a zero threshold never fires on a non-negative value and a NaN
    // fires none. A timeOut of zero or less means no limit.
    uint32_t stopTests(const Result& r) const {
        uint32_t c = 0;
        if (r.inversions >= this->maxIterations) c |= MAX_ITERATIONS;
        if (this->deltaInfThreshold > r.deltaInf) c |= DELTA_INF;
        if (this->errorL2Threshold > r.error) c |= ERROR_L2;
        if (this->relErrorThreshold > r.relError) c |= REL_ERROR;
        if (this->deltaErrorThreshold > r.deltaError) c |= DELTA_ERROR;
        if (r.derivatives >= this->maxUpdates) c |= MAX_UPDATES;
        if (r.regularization > this->maxRegularization) c |= MAX_REG;
        if (this->timeOut > 0 && r.time > this->timeOut) c |= TIME_OUT;
        return c;
    }

    // A NaN from one set makes the whole sum NaN, which the callers' comparisons then reject.
    static P evaluateAll(System<P>& system, bool estimate) {
        P e(0);
        for (auto& entry : system.constraintSets) e = e + entry.second->evaluate(system, estimate);
        return e;
    }

    void saveState() {
        if (work.state.size()) std::memcpy(work.savedState.data(), work.state.data(), work.state.size());
    }
    // Copies bytes back in place rather than swapping buffers, because the variables hold pointers
    // into work.state.
    void restoreState() {
        if (work.state.size()) std::memcpy(work.state.data(), work.savedState.data(), work.state.size());
    }

    void resetTimings() {
        timings.systemSetup = timings.solverSetup = timings.linearSetup = timings.innerLoopsSetup = 0;
        timings.copyback = 0;
        timings.innerLoops.resize(0);
        timings.linearizations.resize(0);
        timings.solve.resize(0);
        timings.update.resize(0);
        timings.evaluate.resize(0);
    }

    struct Work {
        Common::Timing timer;
        Common::Vector<unsigned int> blockDims;
        Common::Vector<Coordinate> coordinates;
        Common::Vector<unsigned char> state;
        Common::Vector<unsigned char> savedState;
        // The step, laid out by each variable's offset().
        Vector<P, -1> delta;
    };

    Common::Graph<Common::Undirected> interactionGraph;
    // Set up only when inner loops are enabled; it keeps a pointer to the system it was given.
    DiagonalSolver<P> diagonalSolver;
    Timings timings;
    Work work;
};

// Suppresses implicit instantiation of these two here; they need one explicit instantiation in a
// source file.
extern template class LMSolver<float, SparseLinearSolver, TableKernel>;
extern template class LMSolver<double, SparseLinearSolver, TableKernel>;

} // namespace Optimization
} // namespace Math
} // namespace AR
