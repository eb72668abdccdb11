// Optimisation variables: adapters around objects that the caller owns (poses, points,
// parameters). The solver sees only Variable<P>: the value's byte size, its degrees of
// freedom, and the operations that copy the value and move it by a step. TypedVariable
// implements them for one value type through update_traits, the step rule of that type.
//
// Adapters live in the system's pool and are created by System::addVariable; all of them
// have the same size. Called by the solving thread only; no locking.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace AR {
namespace Math {
namespace Optimization {

template <class P>
class System;

// The step rule of T: destination = source moved by step. destination may be source.
template <class T>
struct update_traits;

// exp(step) applied on the left; step = (translation, rotation vector).
template <class T>
struct update_traits<SE3<T>> {
    template <class P>
    static void update(SE3<T>& destination, const SE3<T>& source, const P* step) {
        const Vector<T, 6> xi{static_cast<T>(step[0]), static_cast<T>(step[1]), static_cast<T>(step[2]),
                              static_cast<T>(step[3]), static_cast<T>(step[4]), static_cast<T>(step[5])};
        destination = SE3<T>::exp(xi) * source;
    }
};

// Two steps of the translation direction inside the basis, then a rotation on the left;
// the translation keeps its length.
template <class T>
struct update_traits<FixedLengthSE3<T>> {
    template <class P>
    static void update(FixedLengthSE3<T>& destination, const FixedLengthSE3<T>& source, const P* step) {
        const Matrix<T, 3, 2>& B = source.basis();
        const Vector<T, 3> w{static_cast<T>(step[2]), static_cast<T>(step[3]), static_cast<T>(step[4])};
        Vector<T, 3> t = source.translation();
        for (int i = 0; i < 3; ++i) t[i] = t[i] + T(step[0]) * B(i, 0) + T(step[1]) * B(i, 1);
        const SO3<T> r = SO3<T>::exp(w) * source.rotation();
        if (&destination != &source) destination = source;
        destination.translation() = t;
        destination.rotation() = r;
        destination.normalize();
    }
};

template <class T, int D>
struct update_traits<Vector<T, D>> {
    template <class P>
    static void update(Vector<T, D>& destination, const Vector<T, D>& source, const P* step) {
        for (int i = 0; i < D; ++i) destination[i] = source[i] + T(step[i]);
    }
};

// Degrees of freedom of a value type.
template <class T>
struct variable_dim;
template <class T>
struct variable_dim<SE3<T>> {
    static constexpr size_t value = 6;
};
template <class T>
struct variable_dim<FixedLengthSE3<T>> {
    static constexpr size_t value = 5;
};
template <class T, int D>
struct variable_dim<Vector<T, D>> {
    static constexpr size_t value = size_t(D);
};

template <class P>
class Variable {
public:
    using variable_type = void*;

    virtual ~Variable() {}
    virtual size_t size() const = 0;
    virtual size_t dim() const = 0;
    virtual void update(void* destination, const void* source, const P* step) const = 0;
    virtual void copyInit(void* destination) const = 0;
    virtual void copyBack() = 0;
    virtual void reset() = 0;

    size_t index() const {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(my_index != size_t(-1));
        return my_index;
    }
    size_t offset() const {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(my_offset != size_t(-1));
        return my_offset;
    }
    size_t state_offset() const {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(my_state_offset != size_t(-1));
        return my_state_offset;
    }
    void index(size_t ind) {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(ind != size_t(-1));
        my_index = ind;
    }
    void offset(size_t off) {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(off != size_t(-1));
        my_offset = off;
    }
    void state_offset(size_t off) {
        AR_ASSERT(const_flag == false);
        AR_ASSERT(off != size_t(-1));
        my_state_offset = off;
    }
    void state(variable_type s) {
        AR_ASSERT(const_flag == false);
        my_state = s;
    }
    bool isConstant() const { return const_flag; }
    variable_type state() const { return my_state; }
    size_t order() const { return my_order; }

protected:
    Variable(void* object, size_t order)
        : const_flag(false), my_index(size_t(-1)), my_offset(size_t(-1)), my_state_offset(size_t(-1)),
          my_state(object), my_order(order), my_object(object) {}

    bool const_flag;
    size_t my_index;
    size_t my_offset;
    size_t my_state_offset;
    void* my_state;
    size_t my_order;
    void* my_object;

    friend class System<P>;
};

template <class P, class T>
class TypedVariable : public Variable<P> {
    // Values are saved and restored as bytes, so they hold no pointer to storage of their own.
    static_assert(std::is_trivially_destructible<T>::value && std::is_standard_layout<T>::value,
                  "a variable's value is copied bytewise");

public:
    TypedVariable(T* object, size_t order) : Variable<P>(object, order) {}

    size_t size() const override { return sizeof(T); }
    size_t dim() const override { return variable_dim<T>::value; }
    void update(void* destination, const void* source, const P* step) const override {
        update_traits<T>::update(*static_cast<T*>(destination), *static_cast<const T*>(source), step);
    }
    void copyInit(void* destination) const override { std::memcpy(destination, this->my_object, sizeof(T)); }
    void copyBack() override { std::memcpy(this->my_object, this->my_state, sizeof(T)); }
    void reset() override { this->my_state = this->my_object; }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
