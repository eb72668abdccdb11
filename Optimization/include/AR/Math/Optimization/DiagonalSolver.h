// The inner-loop solver: for a chosen set of active variables (an independent set, so no
// two share a constraint) it accumulates only each variable's own diagonal block and
// right-hand side, solves each block alone and moves that variable at once.
#pragma once

#include "AR/Math/Optimization/Accumulation.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/TableKernel.h"

#include <cmath>

namespace AR {
namespace Math {
namespace Optimization {

template <class P>
class DiagonalSolver {
public:
    static constexpr size_t NONE = size_t(-1);

    // labels: one per active variable in list order; 0 marks a handled variable.
    void setup(System<P>& system, const Common::Vector<uint32_t>& labels) {
        AR_ASSERT(system.activeVariables.size() == labels.size());
        offset.resize(labels.size());
        size_t total = 0;
        for (unsigned i = 0; i < system.activeVariables.size(); ++i) {
            Variable<P>* v = system.activeVariables[i];
            const size_t index = v->index();
            if (index >= offset.size()) continue;
            if (i < labels.size() && labels[i] == 0) {
                offset[unsigned(index)] = total;
                const size_t d = v->dim();
                total += d * (d + 1);
            } else {
                offset[unsigned(index)] = NONE;
            }
        }
        values.resize(unsigned(total));
        this->system = &system;
    }

    // One pass: linearise every set into the handled blocks, then solve and apply each.
    // The regulariser does not enter: a block that is not positive definite is skipped.
    void solve(const P /*regularization*/) {
        if (!system) return;
        for (P& v : values) v = P(0);
        for (auto& entry : system->constraintSets) entry.second->linearize(*system, *this);
        temp_x.resize(unsigned(system->maxVariableDim));
        for (Variable<P>* v : system->activeVariables) {
            const size_t index = v->index();
            if (index >= offset.size() || offset[unsigned(index)] == NONE) continue;
            const size_t dim = v->dim();
            P* H = values.data() + offset[unsigned(index)];
            const P* b = H + dim * dim;
            if (TableKernel<P>::solveSymmetric(int(dim), H, b, temp_x.data()) && finite(dim))
                v->update(v->state(), v->state(), temp_x.data());
            AR_ASSERT(dim <= temp_x.size());
        }
    }

    // Adds one constraint's contribution to the handled variable v.
    template <int C_dim, int V_dim>
    void addConstraint(const size_t v_, const P* J, const P* r, const P w, P* out) {
        const unsigned v = unsigned(v_);
        if (!AR_CHECK(v < offset.size())) return;
        if (!AR_CHECK(offset[v] != size_t(-1))) return;
        P* H = values.data() + offset[unsigned(v)];
        updateConstraintImpl<P, C_dim, V_dim>(J, r, w, out, H, H + V_dim * V_dim);
    }

    // Whether variable index v has a block here.
    bool handles(size_t v) const { return v < offset.size() && offset[unsigned(v)] != NONE; }

    System<P>* system = nullptr;
    Common::Vector<P> values;
    Common::Vector<size_t> offset;

private:
    // A zero 1x1 block gives an infinite step, which is skipped.
    bool finite(size_t dim) const {
        for (size_t i = 0; i < dim; ++i)
            if (!std::isfinite(temp_x[unsigned(i)])) return false;
        return true;
    }

    Common::Vector<P> temp_x;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
