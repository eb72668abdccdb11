// ObjectPoolImpl: N objects built at once and lent out through a lock-free
// stack of free nodes. popScoped lends one (null when all N are out); the
// object goes back when its scoped handle is destroyed. No lock is taken.
//
// get() gives the process-wide instance, built on first use and kept until
// the process ends (its objects may own threads that must outlive other
// statics' destructors).
#pragma once

#include "nubo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

namespace AR {
namespace Common {

// A pointer and what to do with it when the handle goes.
template <typename T>
class ScopedObject {
public:
    using Release = std::function<void(T*)>;

    ScopedObject() = default;
    ScopedObject(T* object, Release release) : mObject(object), mRelease(std::move(release)) {}
    ScopedObject(ScopedObject&& other) noexcept
        : mObject(std::exchange(other.mObject, nullptr)), mRelease(std::move(other.mRelease)) {}
    ScopedObject& operator=(ScopedObject&& other) noexcept {
        if (this != &other) {
            reset();
            mObject = std::exchange(other.mObject, nullptr);
            mRelease = std::move(other.mRelease);
        }
        return *this;
    }
    ScopedObject(const ScopedObject&) = delete;
    ScopedObject& operator=(const ScopedObject&) = delete;
    ~ScopedObject() { reset(); }

    void reset() {
        T* object = std::exchange(mObject, nullptr);
        if (object && mRelease)
            mRelease(object);
    }
    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
    Release mRelease;
};

template <typename T, unsigned N>
class ObjectPoolImpl {
    struct Node {
        void* link; // the free stack's next pointer while the node is free
        alignas(T) unsigned char storage[sizeof(T)];
    };

public:
    ObjectPoolImpl() : mNodes(N) {
        for (Node& node : mNodes) {
            new (node.storage) T();
            vorel_lifo_push(&mFreeHead, &node);
            mNumFree.fetch_add(1);
        }
        mObjectOffset = offsetof(Node, storage);
    }
    ObjectPoolImpl(const ObjectPoolImpl&) = delete;
    ObjectPoolImpl& operator=(const ObjectPoolImpl&) = delete;
    ~ObjectPoolImpl() {
        for (size_t i = mNodes.size(); i-- > 0;)
            object(mNodes[i])->~T();
    }

    static ObjectPoolImpl& get() {
        static ObjectPoolImpl* instance = new ObjectPoolImpl();
        return *instance;
    }

    ScopedObject<T> popScoped() {
        auto* node = static_cast<Node*>(vorel_lifo_pop(&mFreeHead));
        if (!node)
            return ScopedObject<T>(nullptr, nullptr);
        mNumFree.fetch_sub(1);
        return ScopedObject<T>(object(*node), [this](T* lent) { giveBack(lent); });
    }

    unsigned getNumFree() const { return mNumFree.load(); }

private:
    static T* object(Node& node) { return std::launder(reinterpret_cast<T*>(node.storage)); }

    void giveBack(T* lent) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(lent) - mObjectOffset;
        // Pointers from anywhere else are ignored rather than linked into the stack.
        if (address < reinterpret_cast<uintptr_t>(&mNodes.front()) ||
            address > reinterpret_cast<uintptr_t>(&mNodes.back()))
            return;
        vorel_lifo_push(&mFreeHead, reinterpret_cast<Node*>(address));
        mNumFree.fetch_add(1);
    }

    std::vector<Node> mNodes;
    void* mFreeHead = nullptr;
    std::atomic<unsigned> mNumFree{0};
    size_t mObjectOffset = 0;
};

} // namespace Common
} // namespace AR
