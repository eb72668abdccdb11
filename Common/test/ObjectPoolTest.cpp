/*
 * The tests check four pools that lend objects and take them back. SmartTypePool keeps raw storage
 * and runs the constructor and destructor for each loan; SmartObjectPool keeps built objects and
 * calls init and clear instead. TypePool leaves the return to the caller, and ObjectPoolImpl lends
 * from a fixed number of objects. Handles give the object back when they go out of scope, so the
 * inner braces decide when a return happens. Small helper types count calls, throw on demand or
 * track the lock.
 */
#include "AR/Common/ObjectPoolImpl.h"
#include "AR/Common/OrnelTypePool.h"
#include "AR/Common/SmartObjectPool.h"
#include "AR/Common/TypePool.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using AR::Common::ObjectPoolImpl;
using AR::Common::SmartObjectPool;
using AR::Common::SmartTypePool;
using AR::Common::TypePool;
using AR::Common::Testing::LogCapture;

// The counters are static and shared by every use of this type, so a test that reads them must
// zero them first.
struct Counted {
    static int constructed, destroyed;
    explicit Counted(int v = 0) : value(v) { ++constructed; }
    ~Counted() { ++destroyed; }
    int value;
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

// An alignment of 64 is more than plain operator new commonly guarantees, so the pool has to ask
// for it explicitly.
struct alignas(64) Wide {
    char bytes[8];
};

TEST(SmartTypePool, ReusesStorageAndRunsConstructorAndDestructor) {
    Counted::constructed = Counted::destroyed = 0;
    SmartTypePool<Counted> pool("Counted");
    // Kept only to compare addresses, because the object it points to is destroyed at the end of
    // the block.
    Counted* first;
    {
        auto handle = pool.constructNewObject(5);
        first = handle.get();
        EXPECT_EQ(handle->value, 5);
        EXPECT_EQ(pool.getNumAllocated(), 1u);
        EXPECT_EQ(pool.getNumIssued(), 1u);
    }
    EXPECT_EQ(Counted::destroyed, 1);
    // The handle turns into a shared_ptr and keeps its way of returning the object, so reset()
    // below brings it back to the pool.
    std::shared_ptr<Counted> shared = pool.constructNewObject(6);
    EXPECT_EQ(shared.get(), first);
    EXPECT_EQ(shared->value, 6);
    // One piece of storage served two loans, yet the constructor ran for each of them.
    EXPECT_EQ(Counted::constructed, 2);
    EXPECT_EQ(pool.getNumAllocated(), 1u);
    EXPECT_EQ(pool.getNumIssued(), 2u);
    shared.reset();
    // Null is ignored: the pool still holds one object afterwards, not two.
    pool.returnObjectToPool(nullptr);
    EXPECT_EQ(pool.getNumInPool(), 1u);
}

TEST(SmartTypePool, HonoursTheTypesAlignment) {
    SmartTypePool<Wide> pool("Wide");
    auto a = pool.constructNewObject();
    auto b = pool.constructNewObject();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 64, 0u);
}

TEST(SmartTypePool, DestroyingWithAnObjectOutPrintsAndReports) {
    LogCapture log;
    // Capture starts before the pool exists, since the message is printed by its destructor at the
    // closing brace.
    testing::internal::CaptureStdout();
    {
        SmartTypePool<Counted> pool("Leaky");
        auto kept = pool.constructNewObject();
        // release() cuts the object off from its handle, so it does not go back. Of two objects
        // only the other returns, which gives the 2 allocated, 2 issued and 1 in pool printed
        // below.
        Counted* out = pool.constructNewObject().release();
        kept.reset();
        // The object still out when the pool goes: its storage is not the pool's to free.
        out->~Counted();
        ::operator delete(out, std::align_val_t(alignof(Counted)));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "~SmartTypePool Leaky: 2 objects allocated, 2 issued, 1 currently in pool.\n");
    // The report comes from comparing 2 allocated with 1 held.
    EXPECT_TRUE(log.contains("(size_t)numAllocated == typeObjectPool.size()"));
}

struct Initialised {
    void init(int v) {
        // The check comes before any member changes, so a failed init leaves value and inits as
        // they were.
        if (v < 0)
            throw std::runtime_error("negative");
        value = v;
        ++inits;
    }
    void clear() {
        value = -1;
        ++clears;
    }
    int value = 0, inits = 0, clears = 0;
};

TEST(SmartObjectPool, InitAtHandoutClearAtReturn) {
    SmartObjectPool<Initialised> pool("Initialised");
    Initialised* first;
    {
        auto h = pool.initNewObject(3);
        first = h.get();
        EXPECT_EQ(h->value, 3);
    }
    // Reading through the old pointer is valid here because the pool keeps the object alive after
    // its return. SmartTypePool would have destroyed it.
    EXPECT_EQ(first->clears, 1);
    EXPECT_EQ(first->value, -1);
    auto again = pool.initNewObject(4);
    EXPECT_EQ(again.get(), first);
    // The count goes on from the first loan, which shows that the object was not built anew.
    EXPECT_EQ(again->inits, 2);
    EXPECT_EQ(pool.getNumAllocated(), 1u);
    EXPECT_EQ(pool.getNumIssued(), 2u);
}

TEST(SmartObjectPool, ThrowingInitReturnsTheObjectAndFreesTheLock) {
    SmartObjectPool<Initialised> pool("Initialised");
    EXPECT_THROW(pool.initNewObject(-1), std::runtime_error);
    // The object was built before init threw, so it belongs in the pool and must not be lost.
    EXPECT_EQ(pool.getNumInPool(), 1u);
    auto h = pool.initNewObject(2); // would deadlock if the lock were still held
    EXPECT_EQ(h->value, 2);
    // The failed loan went through clear on its way back, and this loan reuses that object.
    EXPECT_EQ(h->clears, 1);
}

TEST(SmartObjectPool, ConcurrentHandoutsNeverShareAnObject) {
    SmartObjectPool<Initialised> pool("Shared");
    std::vector<std::thread> threads;
    std::atomic<int> clashes{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto h = pool.initNewObject(i);
                // A thread holding the same object would store its own i in value between the
                // handout and this check.
                if (h->value != i)
                    clashes.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    // How many objects were built depends on timing, so only the balance is checked: after the
    // joins each of them must be back.
    EXPECT_EQ(pool.getNumAllocated(), pool.getNumInPool());
}

TEST(TypePool, HandsOutKeptObjectsFirst) {
    TypePool<Counted, AR::Common::NoMutex> pool;
    Counted* a = pool.getNewObject();
    pool.returnObject(a);
    // The returned object comes out before a new one is built. With the pool empty again, the next
    // call has to build b, giving three issued but two created.
    EXPECT_EQ(pool.getNewObject(), a);
    Counted* b = pool.getNewObject();
    EXPECT_NE(b, a);
    EXPECT_EQ(pool.getNumIssued(), 3u);
    EXPECT_EQ(pool.getNumCreated(), 2u);
    pool.returnObject(a);
    pool.returnObject(b);
    EXPECT_EQ(pool.getNumReturned(), 3u);
}

// A lock that counts how deep it is held, so a handout that leaves it taken shows.
struct DepthMutex {
    static int depth;
    void lock() { ++depth; }
    void unlock() { --depth; }
};
int DepthMutex::depth = 0;

struct BuildsOnDemand {
    // Set to make the constructor throw. It has to be cleared again before the next handout that
    // should succeed.
    static bool fail;
    BuildsOnDemand() {
        if (fail)
            throw std::runtime_error("no object");
    }
    void init(int) {}
    void clear() {}
};
bool BuildsOnDemand::fail = false;

// A constructor that throws while the pool builds a new object must leave the
// pool unlocked and counting no object that does not exist.
TEST(SmartObjectPool, ThrowingConstructorFreesTheLockAndCountsNothing) {
    DepthMutex::depth = 0;
    {
        SmartObjectPool<BuildsOnDemand, DepthMutex> pool("BuildsOnDemand");
        BuildsOnDemand::fail = true;
        EXPECT_THROW(pool.initNewObject(1), std::runtime_error);
        BuildsOnDemand::fail = false;
        // Zero means that each lock() had its unlock(), also on the way out through the exception.
        EXPECT_EQ(DepthMutex::depth, 0);
        EXPECT_EQ(pool.getNumAllocated(), 0u);
        EXPECT_EQ(pool.getNumInPool(), 0u);
        auto h = pool.initNewObject(2);
        EXPECT_NE(h.get(), nullptr);
        EXPECT_EQ(pool.getNumAllocated(), 1u);
    }
    // Checked after the pool is gone, so that its destructor is covered too.
    EXPECT_EQ(DepthMutex::depth, 0);
}

TEST(TypePool, ThrowingConstructorFreesTheLockAndCountsNothing) {
    DepthMutex::depth = 0;
    TypePool<BuildsOnDemand, DepthMutex> pool;
    BuildsOnDemand::fail = true;
    EXPECT_THROW(pool.getNewObject(), std::runtime_error);
    BuildsOnDemand::fail = false;
    EXPECT_EQ(DepthMutex::depth, 0);
    EXPECT_EQ(pool.getNumCreated(), 0u);
    BuildsOnDemand* object = pool.getNewObject();
    EXPECT_EQ(pool.getNumCreated(), 1u);
    pool.returnObject(object);
    EXPECT_EQ(DepthMutex::depth, 0);
}

TEST(ObjectPoolImpl, NullWhenAllAreOutAndBackAfterRelease) {
    ObjectPoolImpl<int, 2> pool;
    auto a = pool.popScoped();
    auto b = pool.popScoped();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool.getNumFree(), 0u);
    // With both objects out, the handle comes back empty at once instead of waiting for a return.
    EXPECT_FALSE(pool.popScoped());
    int* lent = a.get();
    a.reset();
    auto c = pool.popScoped();
    EXPECT_EQ(c.get(), lent);
}

TEST(ObjectPoolImpl, ProcessWideInstanceIsOne) {
    // The extra brackets are needed because the macro would otherwise split its arguments at the
    // comma in the template list.
    EXPECT_EQ(&(ObjectPoolImpl<Counted, 3>::get()), &(ObjectPoolImpl<Counted, 3>::get()));
    auto h = ObjectPoolImpl<Counted, 3>::get().popScoped();
    EXPECT_TRUE(h);
}

TEST(ObjectPoolImpl, ConcurrentBorrowersEachGetTheirOwn) {
    // Three objects for four threads, so a borrower can find the pool empty and must accept an
    // empty handle.
    ObjectPoolImpl<std::atomic<int>, 3> pool;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto h = pool.popScoped();
                // fetch_add returns the value before the addition, so anything but 0 means that
                // another thread holds the same object.
                if (h && h->fetch_add(1) != 0)
                    clashes.fetch_add(1);
                // The count has to drop before the handle returns the object at the end of the
                // pass, or the next borrower would see a false clash.
                if (h)
                    h->fetch_sub(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(pool.getNumFree(), 3u);
}

} // namespace
