// Orders of the active variables. Each is total (the order of addition breaks ties), so
// the order before sorting never shows in the result.
#pragma once

#include "AR/Math/Optimization/System.h"

#include <algorithm>

namespace AR {
namespace Math {
namespace Optimization {

// Lower dimensions first (points before poses).
template <class P>
class VariableDimSort : public System<P>::VariableSort {
public:
    void sort(Common::Vector<Variable<P>*>& list, const System<P>&) const override {
        std::sort(list.begin(), list.end(), [](const Variable<P>* a, const Variable<P>* b) {
            return a->dim() < b->dim() || (a->dim() == b->dim() && a->order() < b->order());
        });
    }
};

// Fewer constraints first; a variable named twice by one constraint counts twice.
template <class P>
class VariableCountSort : public System<P>::VariableSort {
public:
    void sort(Common::Vector<Variable<P>*>& list, const System<P>& system) const override {
        Common::Vector<unsigned int> counts;
        counts.assign(list.size(), 0u);
        for (const auto& entry : system.constraintSets) {
            for (unsigned int c : entry.second->constraintNumbers) {
                for (unsigned k = system.constraintOffsets[c]; k < system.constraintOffsets[c + 1]; ++k) {
                    const Variable<P>* v = system.constraintVariables[k];
                    if (!v->isConstant() && v->index() < counts.size()) counts[unsigned(v->index())] += 1;
                }
            }
        }
        std::sort(list.begin(), list.end(), [&counts](const Variable<P>* a, const Variable<P>* b) {
            const unsigned ca = counts[unsigned(a->index())], cb = counts[unsigned(b->index())];
            return ca < cb || (ca == cb && a->order() < b->order());
        });
    }
};

template <class P>
class OrderOfAdditionSort : public System<P>::VariableSort {
public:
    void sort(Common::Vector<Variable<P>*>& list, const System<P>&) const override {
        std::sort(list.begin(), list.end(),
                  [](const Variable<P>* a, const Variable<P>* b) { return a->order() < b->order(); });
    }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
