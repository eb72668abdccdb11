// One non-linear least-squares problem: the registry of variables (adapters around the
// caller's objects, keyed by address), the constraints grouped into constraint sets, and
// after setup the ordered list of the variables that move with their offsets.
//
// Build: addVariable / add / addAD (Constraints.h), setConstant / setVariable; solve with an
// LMSolver; clear before the next problem. clear keeps every map, vector, pool block and
// constraint set, so a rebuilt problem of the same shape allocates nothing. The caller
// keeps its objects, functors and weights alive until clear. One thread at a time.
#pragma once

#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Optimization/Variable.h"
#include "AR/Math/Optimization/WeightFunctions.h"

#include <cstdint>
#include <new>
#include <vector>

namespace AR {
namespace Math {
namespace Optimization {

template <class T>
struct TableKernel;
template <class P, template <class> class Kernel>
class SparseLinearSolver;
template <class P, template <class> class Kernel>
class SparseLinearSolverMT;
template <class P, template <class> class Kernel>
class DenseLinearSolver;
template <class P>
class DiagonalSolver;

template <class P, int DIM, class C, class V1, class W>
class Constraint1;
template <class P, int DIM, class C, class V1, class V2, class W>
class Constraint2;
template <class P, int DIM, class C, class V1, class V2, class V3, class W>
class Constraint3;
template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class W>
class Constraint4;
template <class P, int DIM, class C, class V1>
class ADConstraint1;
template <class P, int DIM, class C, class V1, class V2>
class ADConstraint2;
template <class P, int DIM, class C, class V1, class V2, class V3, class V4>
class ADConstraint4;
template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class V5>
class ADConstraint5;
template <class P, int DIM, class C, class V1, class V2, class W>
class ADConstraint2Weight;
template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class W>
class ADConstraint4Weight;
template <class P, int DIM, class C, class V1, class V2, class V3, class V4, class V5, class W>
class ADConstraint5Weight;

// (type identity of the set class, address of the weight object or 0), pointer-wide so
// that two weight objects never share a key on a 64-bit host.
using ConstraintKey = Vector<uintptr_t, 2, Linear, VectorOwner>;

struct ConstraintKeyHash {
    uint32_t operator()(const ConstraintKey& k) const { return uint32_t(k[0]) * 7823u + uint32_t(k[1]) * 5119u; }
};

template <class P>
class ConstraintSet {
public:
    virtual ~ConstraintSet() {}
    virtual void setup(const System<P>&) {}
    virtual P evaluate(System<P>& system, const bool estimate) = 0;
    virtual void linearize(System<P>& system, SparseLinearSolver<P, TableKernel>& solver) = 0;
    virtual void linearize(System<P>& system, SparseLinearSolverMT<P, TableKernel>& solver) = 0;
    virtual void linearize(System<P>& system, DenseLinearSolver<P, TableKernel>& solver) = 0;
    virtual void linearize(System<P>& system, DiagonalSolver<P>& solver) = 0;
    virtual size_t numVars() const = 0;
    virtual size_t dim() const = 0;
    virtual const WeightFunction<P>* getWeight() const = 0;
    virtual void clear_int() = 0;

    Common::Vector<unsigned int> constraintNumbers;
};

// Storage of the variable adapters: blocks of itemsPerBlock items, never released singly.
template <class TypeWithMaxSize>
class VariablePool {
public:
    VariablePool() { blocks.push_back(new unsigned char[itemsPerBlock * sizeof(TypeWithMaxSize)]); }
    ~VariablePool() {
        for (unsigned char* b : blocks) delete[] b;
    }
    VariablePool(const VariablePool&) = delete;
    VariablePool& operator=(const VariablePool&) = delete;

    void* getNextItem() {
        AR_ASSERT(activeBlockSize > 0 && activeBlockSize <= blocks.size());
        void* item = blocks[activeBlockSize - 1] + nextItem * sizeof(TypeWithMaxSize);
        if (++nextItem == itemsPerBlock) {
            if (blocks.size() == activeBlockSize)
                blocks.push_back(new unsigned char[itemsPerBlock * sizeof(TypeWithMaxSize)]);
            nextItem = 0;
            ++activeBlockSize;
        }
        return item;
    }
    void rewind() {
        activeBlockSize = 1;
        nextItem = 0;
    }
    size_t blockCount() const { return blocks.size(); }
    size_t activeBlocks() const { return activeBlockSize; }

private:
    Common::Vector<unsigned char*> blocks;
    size_t itemsPerBlock = 1024;
    size_t nextItem = 0;
    size_t activeBlockSize = 1;
};

template <class P>
class System {
public:
    class VariableSort {
    public:
        virtual void sort(Common::Vector<Variable<P>*>& variables, const System& system) const = 0;
    };

    explicit System(unsigned int numVariables = 0, unsigned int numConstraints = 0) {
        variables.reserve(numVariables);
        constraintOffsets.adjustBlock(numConstraints);
        constraintVariables.adjustBlock(numConstraints);
        constraintOffsets.push_back(0);
    }
    ~System() {
        clear();
        for (auto& entry : freeConstraintSets)
            for (ConstraintSet<P>* set : entry.second) delete set;
    }
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The adapter of object, registered on first use. Every call leaves the set-up state.
    template <class V>
    Variable<P>* addVariable(V& object) {
        using Item = TypedVariable<P, SE3<P>>;
        static_assert(sizeof(TypedVariable<P, V>) <= sizeof(Item) && alignof(TypedVariable<P, V>) <= alignof(Item),
                      "every adapter fits a pool item");
        isSetup = false;
        hasAdaptiveWeights = false;
        auto res = variables.insert({static_cast<void*>(&object), nullptr});
        if (!res.second) {
            AR_ASSERT(res.first->second != nullptr);
            return res.first->second;
        }
        AR_ASSERT(variables.size() > 0);
        void* item = variablePool.getNextItem();
        res.first->second = new (item) TypedVariable<P, V>(&object, variables.size() - 1);
        AR_ASSERT(res.first->second != nullptr);
        return res.first->second;
    }

    // Holds the variable of object constant, or frees it. Either change needs a new setup.
    template <class V>
    void setConstant(V& object) {
        setConstantFlag(static_cast<void*>(&object), true);
    }
    template <class V>
    void setVariable(V& object) {
        setConstantFlag(static_cast<void*>(&object), false);
    }

    void setup(const VariableSort& sort) {
        AR_ASSERT(!variables.empty());
        if (isSetup) return;
        activeVariables.resize(0);
        isSetup = true;
        for (auto& entry : variables) {
            Variable<P>* v = entry.second;
            v->reset();
            if (!v->isConstant()) {
                v->index(activeVariables.size());
                activeVariables.push_back(v);
            }
        }
        AR_ASSERT(!activeVariables.empty());
        sort.sort(activeVariables, *this);
        maxVariableDim = 0;
        size_t offset = 0, stateOffset = 0;
        for (unsigned i = 0; i < activeVariables.size(); ++i) {
            Variable<P>* v = activeVariables[i];
            v->index(i);
            v->offset(offset);
            // Values are read in place from the solver's byte buffer; a value
            // holding a pointer (a camera's intrinsics) needs its alignment. On
            // a 32-bit target every value's size is a multiple of it already.
            constexpr size_t align = alignof(void*);
            stateOffset = (stateOffset + align - 1) / align * align;
            v->state_offset(stateOffset);
            offset += v->dim();
            stateOffset += v->size();
            if (v->dim() > maxVariableDim) maxVariableDim = v->dim();
        }
        for (auto& entry : constraintSets) {
            ConstraintSet<P>* set = entry.second;
            set->setup(*this);
            const WeightFunction<P>* w = set->getWeight();
            if (w && w->isAdaptive()) hasAdaptiveWeights = true;
        }
    }

    void clear() {
        for (auto& entry : variables) entry.second->~Variable<P>();
        for (auto& entry : constraintSets) {
            ConstraintSet<P>* set = entry.second;
            if (!set) continue;
            set->constraintNumbers.resize(0);
            set->clear_int();
            freeConstraintSets[entry.first[0]].push_back(set);
        }
        constraintSets.clear();
        variables.clear();
        activeVariables.resize(0);
        constraintOffsets.resize(0);
        constraintVariables.resize(0);
        variablePool.rewind();
        constraintOffsets.push_back(0);
        isSetup = false;
        hasAdaptiveWeights = false;
    }

    // Constraint adding: analytic sets with an optional weight (null means weight 1),
    // automatic-differentiation sets without or with a weight. The set classes are in
    // Constraints.h, which callers include.
    template <int DIM, class C, class V1, class W = WeightFunction<P>>
    void add(const C& f, V1& v1, W* w = nullptr) {
        addToSet<Constraint1<P, DIM, C, V1, W>>(f, w, uintptr_t(w), v1);
    }
    template <int DIM, class C, class V1, class V2, class W = WeightFunction<P>>
    void add(const C& f, V1& v1, V2& v2, W* w = nullptr) {
        addToSet<Constraint2<P, DIM, C, V1, V2, W>>(f, w, uintptr_t(w), v1, v2);
    }
    template <int DIM, class C, class V1, class V2, class V3, class W = WeightFunction<P>>
    void add(const C& f, V1& v1, V2& v2, V3& v3, W* w = nullptr) {
        addToSet<Constraint3<P, DIM, C, V1, V2, V3, W>>(f, w, uintptr_t(w), v1, v2, v3);
    }
    template <int DIM, class C, class V1, class V2, class V3, class V4, class W = WeightFunction<P>>
    void add(const C& f, V1& v1, V2& v2, V3& v3, V4& v4, W* w = nullptr) {
        addToSet<Constraint4<P, DIM, C, V1, V2, V3, V4, W>>(f, w, uintptr_t(w), v1, v2, v3, v4);
    }
    template <int DIM, class C, class V1>
    void addAD(const C& f, V1& v1) {
        addToSet<ADConstraint1<P, DIM, C, V1>>(f, static_cast<WeightFunction<P>*>(nullptr), 0, v1);
    }
    template <int DIM, class C, class V1, class V2>
    void addAD(const C& f, V1& v1, V2& v2) {
        addToSet<ADConstraint2<P, DIM, C, V1, V2>>(f, static_cast<WeightFunction<P>*>(nullptr), 0, v1, v2);
    }
    template <int DIM, class C, class V1, class V2, class V3, class V4>
    void addAD(const C& f, V1& v1, V2& v2, V3& v3, V4& v4) {
        addToSet<ADConstraint4<P, DIM, C, V1, V2, V3, V4>>(f, static_cast<WeightFunction<P>*>(nullptr), 0, v1, v2,
                                                             v3, v4);
    }
    template <int DIM, class C, class V1, class V2, class V3, class V4, class V5>
    void addAD(const C& f, V1& v1, V2& v2, V3& v3, V4& v4, V5& v5) {
        addToSet<ADConstraint5<P, DIM, C, V1, V2, V3, V4, V5>>(f, static_cast<WeightFunction<P>*>(nullptr), 0, v1,
                                                                 v2, v3, v4, v5);
    }
    template <int DIM, class C, class V1, class V2, class W>
    void addAD(const C& f, V1& v1, V2& v2, W* w) {
        addToSet<ADConstraint2Weight<P, DIM, C, V1, V2, W>>(f, w, uintptr_t(w), v1, v2);
    }
    template <int DIM, class C, class V1, class V2, class V3, class V4, class W>
    void addAD(const C& f, V1& v1, V2& v2, V3& v3, V4& v4, W* w) {
        addToSet<ADConstraint4Weight<P, DIM, C, V1, V2, V3, V4, W>>(f, w, uintptr_t(w), v1, v2, v3, v4);
    }
    template <int DIM, class C, class V1, class V2, class V3, class V4, class V5, class W>
    void addAD(const C& f, V1& v1, V2& v2, V3& v3, V4& v4, V5& v5, W* w) {
        addToSet<ADConstraint5Weight<P, DIM, C, V1, V2, V3, V4, V5, W>>(f, w, uintptr_t(w), v1, v2, v3, v4, v5);
    }

    bool setupDone() const { return isSetup; }
    bool adaptiveWeights() const { return hasAdaptiveWeights; }
    size_t numVariables() const { return variables.size(); }
    const VariablePool<TypedVariable<P, SE3<P>>>& pool() const { return variablePool; }

    Common::FlatMap<void*, Variable<P>*, Common::hash<void*>> variables;
    Common::Vector<unsigned int> constraintOffsets;
    Common::Vector<Variable<P>*> constraintVariables;
    Common::FlatMap<ConstraintKey, ConstraintSet<P>*, ConstraintKeyHash> constraintSets;
    Common::FlatMap<uintptr_t, std::vector<ConstraintSet<P>*>, Common::hash<unsigned long>> freeConstraintSets;
    Common::Vector<Variable<P>*> activeVariables;
    size_t maxVariableDim = 0;

private:
    void setConstantFlag(void* object, bool constant) {
        auto l = variables.find(object);
        if (!AR_CHECK(l != variables.end())) return;
        l->second->const_flag = constant;
        isSetup = false;
        hasAdaptiveWeights = false;
    }

    // Registers the variables in argument order, appends the constraint's variable list
    // and files the functor into the set of its key (reusing a parked set of its type).
    template <class Set, class C, class W, class... V>
    void addToSet(const C& functor, W* weight, uintptr_t weightKey, V&... vars) {
        Variable<P>* const adapters[] = {addVariable(vars)...};
        const unsigned int c = constraintOffsets.size() - 1;
        for (Variable<P>* a : adapters) constraintVariables.push_back(a);
        constraintOffsets.push_back(constraintVariables.size());
        const ConstraintKey key(Set::type(), weightKey);
        auto res = constraintSets.insert({key, nullptr});
        ConstraintSet<P>*& set = res.first->second;
        if (!set) {
            auto parked = freeConstraintSets.find(Set::type());
            if (parked != freeConstraintSets.end() && !parked->second.empty()) {
                set = parked->second.back();
                parked->second.pop_back();
            } else {
                set = new Set();
            }
        }
        static_cast<Set*>(set)->append(&functor, c, weight);
    }

    VariablePool<TypedVariable<P, SE3<P>>> variablePool;
    bool isSetup = false;
    bool hasAdaptiveWeights = false;
};

} // namespace Optimization
} // namespace Math
} // namespace AR
