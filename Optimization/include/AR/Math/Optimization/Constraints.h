// Constraint sets: constraints of one functor type, variable types and weight object, held
// together. A set sums its (robustly weighted) squared errors and linearises its
// constraints into a linear solver. Families:
//   Constraint1..4            analytic Jacobians from the functor's evaluate; optional weight
//   ADConstraint1/2/4/5       automatic differentiation, no weight
//   ADConstraint2/4/5Weight   automatic differentiation with a weight
// Functors and weights are held by pointer and must outlive the system's use of them.
//
// An analytic functor offers
//   void evaluate(Vector<P, DIM>& r, const V1&, ..., Matrix<P, DIM, dim(V1)>* J1, ...) const;
// writing every Jacobian whose pointer is not null; an automatic one a call operator
// template over its scalar S: void operator()(Vector<S, DIM>& r, const V1-on-S&, ...) const.
#pragma once

#include "AR/Common/WorkerPool.h"
#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/Optimization/DenseLinearSolver.h"
#include "AR/Math/Optimization/DiagonalSolver.h"
#include "AR/Math/Optimization/SparseLinearSolver.h"
#include "AR/Math/Optimization/System.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

namespace AR {
namespace Math {
namespace Optimization {

namespace detail {

struct Analytic {};
struct Automatic {};

template <class... V>
constexpr std::array<int, sizeof...(V)> laneOffsets() {
    constexpr int dims[] = {int(variable_dim<V>::value)...};
    std::array<int, sizeof...(V)> offsets{};
    int sum = 0;
    for (size_t i = 0; i < sizeof...(V); ++i) {
        offsets[i] = sum;
        sum += dims[i];
    }
    return offsets;
}

template <class... V>
constexpr int laneCount() {
    return (int(variable_dim<V>::value) + ... + 0);
}

template <class F, size_t... I>
void forEachIndex(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>()), ...);
}

// Logs the dimension check of variable i against its Jacobian's width.
inline void logJacobianWidth(size_t i, size_t count) {
    static const char* const texts[] = {"vars[0]->dim() == J0.cols()", "vars[1]->dim() == J1.cols()",
                                        "vars[2]->dim() == J2.cols()", "vars[3]->dim() == J3.cols()",
                                        "vars[4]->dim() == J4.cols()"};
    Common::logError(count == 1 ? "vars[0]->dim() == J.cols()" : texts[i < 5 ? i : 4], __FILE__, __PRETTY_FUNCTION__,
                     __LINE__);
}

} // namespace detail

// The common body of every family. W is void for the unweighted automatic family.
template <class P, int DIM, class C, class Diff, class W, class... V>
class ConstraintImpl : public ConstraintSet<P> {
protected:
    static constexpr size_t N = sizeof...(V);
    static constexpr bool weighted = !std::is_void<W>::value;
    static constexpr bool automatic = std::is_same<Diff, detail::Automatic>::value;
    using WeightType = std::conditional_t<weighted, W, WeightFunction<P>>;
    using Residual = Vector<P, DIM>;
    using Jacobians = std::tuple<Matrix<P, DIM, int(variable_dim<V>::value)>...>;
    using Outputs = std::tuple<Matrix<P, int(variable_dim<V>::value), DIM>...>;
    template <size_t I>
    using VarType = std::tuple_element_t<I, std::tuple<V...>>;

public:
    static uintptr_t type() {
        static const char identity = 0;
        return reinterpret_cast<uintptr_t>(&identity);
    }

    void append(const C* functor, unsigned int c, WeightType* w) {
        functors.push_back(functor);
        this->constraintNumbers.push_back(c);
        if constexpr (weighted) weight = w;
    }

    P evaluate(System<P>& system, const bool estimate) override {
        const unsigned count = this->constraintNumbers.size();
        if constexpr (weighted) {
            if constexpr (automatic) AR_ASSERT(weight != nullptr);
            if (estimate && weight) {
                errorsSq.resize(count);
                for (unsigned k = 0; k < count; ++k) errorsSq[k] = sqrLength(residual(system, k));
                weight->estimate(errorsSq.begin(), errorsSq.end());
                P sum(0);
                for (unsigned k = 0; k < count; ++k) sum = sum + weight->weightedErrorSq(errorsSq[k]);
                return sum;
            }
        }
        P sum(0);
        for (unsigned k = 0; k < count; ++k) {
            const P e = sqrLength(residual(system, k));
            sum = sum + (weightObject() ? weightObject()->weightedErrorSq(e) : e);
        }
        return sum;
    }

    void linearize(System<P>& system, SparseLinearSolver<P, TableKernel>& solver) override {
        checkWeight();
        for (unsigned k = 0; k < this->constraintNumbers.size(); ++k) linearizeOne(system, solver, k);
    }
    void linearize(System<P>& system, SparseLinearSolverMT<P, TableKernel>& solver) override {
        checkWeight();
        for (unsigned k = 0; k < this->constraintNumbers.size(); ++k) linearizeOne(system, solver, k);
    }
    void linearize(System<P>& system, DenseLinearSolver<P, TableKernel>& solver) override {
        checkWeight();
        for (unsigned k = 0; k < this->constraintNumbers.size(); ++k) linearizeOne(system, solver, k);
    }
    void linearize(System<P>& system, DiagonalSolver<P>& solver) override {
        for (unsigned k = 0; k < this->constraintNumbers.size(); ++k) linearizeDiagonal(system, solver, k);
    }

    size_t numVars() const override { return N; }
    size_t dim() const override { return DIM; }
    const WeightFunction<P>* getWeight() const override { return weightObject(); }
    void clear_int() override {
        functors.resize(0);
        if constexpr (weighted) {
            errorsSq.resize(0);
            weight = nullptr;
        }
    }

    WeightType* weight = nullptr;
    Common::Vector<const C*> functors;
    Common::Vector<P> errorsSq;

protected:
    // A weighted automatic set is built with a weight; without one it counts weight 1.
    void checkWeight() const {
        if constexpr (weighted && automatic) AR_ASSERT(weight != nullptr);
    }

    WeightType* weightObject() const {
        if constexpr (weighted)
            return weight;
        else
            return nullptr;
    }

    Variable<P>* const* variablesOf(const System<P>& system, unsigned k) const {
        const unsigned c = this->constraintNumbers[k];
        return system.constraintVariables.data() + system.constraintOffsets[c];
    }

    template <size_t I>
    static const VarType<I>& value(Variable<P>* const* vars) {
        return *static_cast<const VarType<I>*>(vars[I]->state());
    }

    Residual residual(const System<P>& system, unsigned k) const {
        Variable<P>* const* vars = variablesOf(system, k);
        Residual r;
        callPlain(*functors[k], r, vars, std::index_sequence_for<V...>());
        return r;
    }

    template <size_t... I>
    static void callPlain(const C& f, Residual& r, Variable<P>* const* vars, std::index_sequence<I...>) {
        if constexpr (automatic)
            f(r, value<I>(vars)...);
        else
            f.evaluate(r, value<I>(vars)..., static_cast<Matrix<P, DIM, int(variable_dim<V>::value)>*>(nullptr)...);
    }

    // The residual and the Jacobians of the variables marked in want (automatic: all).
    template <size_t... I>
    static void callJacobians(const C& f, Residual& r, Jacobians& J, Variable<P>* const* vars, const bool* want,
                              std::index_sequence<I...>) {
        if constexpr (automatic) {
            constexpr int lanes = detail::laneCount<V...>();
            constexpr std::array<int, N> offsets = detail::laneOffsets<V...>();
            using S = ad<P, lanes>;
            Vector<S, DIM> ra;
            f(ra, ad_traits<lanes, V>::make(static_cast<const V*>(vars[I]->state()), offsets[I])...);
            for (int d = 0; d < DIM; ++d) {
                r[d] = ra[d].v;
                ((void)[&] {
                    auto& Ji = std::get<I>(J);
                    for (int j = 0; j < int(variable_dim<V>::value); ++j) Ji(d, j) = ra[d].d[offsets[I] + j];
                }(),
                 ...);
            }
            (void)want;
        } else {
            f.evaluate(r, value<I>(vars)..., (want[I] ? &std::get<I>(J) : nullptr)...);
        }
    }

    // False when some variable's width differs from its Jacobian's (nothing may be added then).
    static bool checkWidths(Variable<P>* const* vars) {
        bool ok = true;
        detail::forEachIndex(
            [&](auto I) {
                if (vars[I]->dim() != variable_dim<VarType<I>>::value) {
                    detail::logJacobianWidth(I, N);
                    ok = false;
                }
            },
            std::index_sequence_for<V...>());
        return ok;
    }

    // (weight, valid) of the residual; weight 1 without a weight object.
    std::pair<P, bool> weightOf(const Residual& r) const {
        if (weightObject()) return weightObject()->evaluate(sqrLength(r));
        return {P(1), true};
    }

    // The linearisation of one constraint: its variables, which of them take part, the
    // residual, the Jacobians, the weight and the w J^T blocks.
    struct Linearization {
        Variable<P>* const* vars;
        bool want[N];
        Residual r;
        Jacobians J;
        Outputs out;
        P w;
    };

    // Fills lin for constraint k; false when the constraint adds nothing.
    bool prepare(Linearization& lin) const {
        bool any = false;
        for (size_t i = 0; i < N; ++i) any |= lin.want[i];
        if (!any) return false;
        if (!checkWidths(lin.vars)) return false;
        return true;
    }
    bool compute(Linearization& lin, unsigned k) const {
        callJacobians(*functors[k], lin.r, lin.J, lin.vars, lin.want, std::index_sequence_for<V...>());
        const std::pair<P, bool> w = weightOf(lin.r);
        lin.w = w.first;
        return w.second;
    }

    template <size_t I, class Solver>
    static void addDiagonal(Solver& solver, Linearization& lin) {
        if (!lin.want[I]) return;
        constexpr int Di = int(variable_dim<VarType<I>>::value);
        solver.template addConstraint<DIM, Di>(lin.vars[I]->index(), std::get<I>(lin.J).data(), lin.r.data(), lin.w,
                                               std::get<I>(lin.out).data());
    }

    template <size_t I, size_t L, class Solver>
    static void addCouplings(Solver& solver, Linearization& lin) {
        if constexpr (L < N) {
            if (lin.want[L]) {
                constexpr int Di = int(variable_dim<VarType<I>>::value);
                constexpr int Dl = int(variable_dim<VarType<L>>::value);
                Matrix<P, Di, Dl> M;
                couplingBlock<P, DIM, Di, Dl>(std::get<I>(lin.out).data(), std::get<L>(lin.J).data(), M);
                solver.template addToBlock<Di, Dl>(unsigned(lin.vars[I]->index()), unsigned(lin.vars[L]->index()),
                                                   M);
            }
            addCouplings<I, L + 1>(solver, lin);
        }
    }

    template <size_t I, class Solver>
    static void addVariable(Solver& solver, Linearization& lin) {
        if (!lin.want[I]) return;
        addDiagonal<I>(solver, lin);
        addCouplings<I, I + 1>(solver, lin);
    }

    template <class Solver, size_t... I>
    static void addAll(Solver& solver, Linearization& lin, std::index_sequence<I...>) {
        (addVariable<I>(solver, lin), ...);
    }
    template <size_t... I>
    static void addHandled(DiagonalSolver<P>& solver, Linearization& lin, std::index_sequence<I...>) {
        (addDiagonal<I>(solver, lin), ...);
    }

public:
    // One constraint into the sparse or dense solver: for every free variable in argument
    // order its diagonal contribution, then its couplings with the later free variables.
    template <class Solver>
    void linearizeOne(System<P>& system, Solver& solver, unsigned k) {
        Linearization lin;
        lin.vars = variablesOf(system, k);
        if (N == 1 && lin.vars[0]->isConstant()) return;
        for (size_t i = 0; i < N; ++i) lin.want[i] = !lin.vars[i]->isConstant();
        if (!prepare(lin) || !compute(lin, k)) return;
        addAll(solver, lin, std::index_sequence_for<V...>());
    }

    // One constraint into the diagonal solver: only its handled variable takes part.
    void linearizeDiagonal(System<P>& system, DiagonalSolver<P>& solver, unsigned k) {
        Linearization lin;
        lin.vars = variablesOf(system, k);
        for (size_t i = 0; i < N; ++i)
            lin.want[i] = !lin.vars[i]->isConstant() && solver.handles(lin.vars[i]->index());
        // A constraint is meant to touch one handled variable; more are reported and all added.
        if constexpr (N == 2) {
            const bool v0Check = lin.want[0], v1Check = lin.want[1];
            if (v0Check || v1Check) AR_ASSERT(int(v0Check) + int(v1Check) == 1);
        } else if constexpr (N == 3) {
            const bool v0Check = lin.want[0], v1Check = lin.want[1], v2Check = lin.want[2];
            if (v0Check || v1Check || v2Check) AR_ASSERT(int(v0Check) + int(v1Check) + int(v2Check) == 1);
        } else if constexpr (N == 4) {
            const bool v0Check = lin.want[0], v1Check = lin.want[1], v2Check = lin.want[2], v3Check = lin.want[3];
            if (v0Check || v1Check || v2Check || v3Check)
                AR_ASSERT(int(v0Check) + int(v1Check) + int(v2Check) + int(v3Check) == 1);
        }
        if (!prepare(lin) || !compute(lin, k)) return;
        addHandled(solver, lin, std::index_sequence_for<V...>());
    }
};

template <class P, int DIM, class C, class V1, class W>
class Constraint1 : public ConstraintImpl<P, DIM, C, detail::Analytic, W, V1> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class W>
class Constraint3 : public ConstraintImpl<P, DIM, C, detail::Analytic, W, V1, V2, V3> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class W>
class Constraint4 : public ConstraintImpl<P, DIM, C, detail::Analytic, W, V1, V2, V3, V4> {};

template <class P, int DIM, class C, class V1>
class ADConstraint1 : public ConstraintImpl<P, DIM, C, detail::Automatic, void, V1> {};

template <class P, int DIM, class C, class V1, class V2>
class ADConstraint2 : public ConstraintImpl<P, DIM, C, detail::Automatic, void, V1, V2> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class V4>
class ADConstraint4 : public ConstraintImpl<P, DIM, C, detail::Automatic, void, V1, V2, V3, V4> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class V5>
class ADConstraint5 : public ConstraintImpl<P, DIM, C, detail::Automatic, void, V1, V2, V3, V4, V5> {};

// A null weight (outside the contract) is reported and counts as weight 1.
template <class P, int DIM, class C, class V1, class V2, class W>
class ADConstraint2Weight : public ConstraintImpl<P, DIM, C, detail::Automatic, W, V1, V2> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class W>
class ADConstraint4Weight : public ConstraintImpl<P, DIM, C, detail::Automatic, W, V1, V2, V3, V4> {};

template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class V5, class W>
class ADConstraint5Weight : public ConstraintImpl<P, DIM, C, detail::Automatic, W, V1, V2, V3, V4, V5> {};

// Two-variable analytic constraints, split at every setup into four groups by the indices
// of their first and second variables, so that the groups of a pair (G00 with G11, G10 with
// G01) touch disjoint blocks. The sparse and dense targets add them group by group.
template <class P, int DIM, class C, class V1, class V2, class W>
class Constraint2 : public ConstraintImpl<P, DIM, C, detail::Analytic, W, V1, V2> {
    using Base = ConstraintImpl<P, DIM, C, detail::Analytic, W, V1, V2>;

public:
    static uintptr_t type() {
        static const char identity = 0;
        return reinterpret_cast<uintptr_t>(&identity);
    }

    void setup(const System<P>& system) override {
        const unsigned n = system.setupDone() ? unsigned(system.activeVariables.size()) + 1 : 1;
        countA.assign(n, 0u);
        countB.assign(n, 0u);
        countC.assign(n, 0u);
        const unsigned count = this->constraintNumbers.size();
        for (unsigned k = 0; k < count; ++k) {
            Variable<P>* const* vars = this->variablesOf(system, k);
            if (!vars[0]->isConstant() && !vars[1]->isConstant() && vars[0]->index() + 1 < n)
                countA[unsigned(vars[0]->index()) + 1] += 1;
        }
        runningSum(countA);
        const unsigned s1 = firstAtLeast(countA, countA[n - 1] / 2);
        for (unsigned k = 0; k < count; ++k) {
            Variable<P>* const* vars = this->variablesOf(system, k);
            if (vars[0]->isConstant() || vars[1]->isConstant() || vars[1]->index() + 1 >= n) continue;
            (vars[0]->index() < s1 ? countB : countC)[unsigned(vars[1]->index()) + 1] += 1;
        }
        runningSum(countB);
        runningSum(countC);
        // D[j] = C[j] - (B_total - B[j]) grows with j; s2 is its first non-negative position.
        const long long bTotal = countB[n - 1];
        unsigned lo = 0, hi = n - 1;
        while (lo < hi) {
            const unsigned mid = (lo + hi) / 2;
            if ((long long)countC[mid] - (bTotal - (long long)countB[mid]) >= 0)
                hi = mid;
            else
                lo = mid + 1;
        }
        const unsigned s2 = lo;
        for (auto& g : groups) g.resize(0);
        for (unsigned k = 0; k < count; ++k) {
            Variable<P>* const* vars = this->variablesOf(system, k);
            const int a = !vars[0]->isConstant() && vars[0]->index() >= s1 ? 1 : 0;
            const int b = !vars[1]->isConstant() && vars[1]->index() >= s2 ? 1 : 0;
            groups[a * 2 + b].push_back(k);
        }
    }

    void linearize(System<P>& system, SparseLinearSolver<P, TableKernel>& solver) override {
        linearizeGroups(system, solver);
    }
    void linearize(System<P>& system, DenseLinearSolver<P, TableKernel>& solver) override {
        linearizeGroups(system, solver);
    }
    // With the solver's flag set, G00 and G11 run as two jobs on a shared worker pool, then G10
    // and G01. Only sets whose two variable types differ take the parallel path: with one type
    // a variable could be first in one group and second in its partner, and both jobs would
    // write its blocks.
    void linearize(System<P>& system, SparseLinearSolverMT<P, TableKernel>& solver) override {
        if (!solver.multiThreaded || std::is_same<V1, V2>::value || !grouped())
            return linearizeGroups(system, solver);
        for (const std::pair<int, int>& pair : {std::make_pair(0, 3), std::make_pair(2, 1)}) {
            Common::SharedPoolOfWorkerPool::dispatch(
                [&](unsigned job) {
                    for (unsigned k : groups[job == 0 ? pair.first : pair.second]) this->linearizeOne(system, solver, k);
                },
                2u, Common::WORKERPOOL_MULTI_THREADED);
        }
    }
    using Base::linearize;

    void clear_int() override {
        Base::clear_int();
        for (auto& g : groups) g.resize(0);
    }

    // G00, G01, G10, G11.
    std::array<Common::Vector<unsigned int>, 4> groups;

private:
    // Whether the groups cover the set (they do from the last setup on).
    bool grouped() const {
        size_t count = 0;
        for (const auto& g : groups) count += g.size();
        return count == this->constraintNumbers.size();
    }

    template <class Solver>
    void linearizeGroups(System<P>& system, Solver& solver) {
        if (!grouped()) {
            // Not split since constraints were added: plain order.
            for (unsigned k = 0; k < this->constraintNumbers.size(); ++k) this->linearizeOne(system, solver, k);
            return;
        }
        for (int g : {0, 3, 2, 1})
            for (unsigned k : groups[g]) this->linearizeOne(system, solver, k);
    }

    static void runningSum(Common::Vector<unsigned int>& v) {
        for (unsigned j = 1; j < v.size(); ++j) v[j] += v[j - 1];
    }
    static unsigned firstAtLeast(const Common::Vector<unsigned int>& v, unsigned value) {
        return unsigned(std::lower_bound(v.begin(), v.end(), value) - v.begin());
    }

    Common::Vector<unsigned int> countA, countB, countC;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
