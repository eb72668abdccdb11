/*
 * Checks intrusive reference counting and the SmartPtr handles that drive it. Objects start with a
 * count of zero, handles raise and lower it, and the handle that brings it back to zero deletes
 * whatever getInstance() names. That indirection lets a delegate take over counting and deletion,
 * or lets an object survive by naming nothing. The test objects count their own deletions, so both
 * leaks and double deletes become visible.
 */
#include "AR/Common/RefCounter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using AR::Common::RefCounterThreadSafe;
using AR::Common::RefCounterNoProtection;
using AR::Common::SmartPtr;
using AR::Common::Testing::LogCapture;

// The counter belongs to the test and must outlive the object, since the destructor writes to it.
template <typename Base>
struct Tracked : Base {
    explicit Tracked(int* deletions) : deletions(deletions) {}
    ~Tracked() override { ++*deletions; }
    int* deletions;
};

template <typename Base>
class RefCounterTyped : public ::testing::Test {};
using Protectors = ::testing::Types<RefCounterThreadSafe, RefCounterNoProtection>;
// Runs each typed test once with the thread-safe counter and once with the unprotected one.
TYPED_TEST_SUITE(RefCounterTyped, Protectors);

TYPED_TEST(RefCounterTyped, StartsAtZeroAndLastHandleDeletesOnce) {
    int deletions = 0;
    auto* object = new Tracked<TypeParam>(&deletions);
    EXPECT_EQ(object->getRefCount(), 0);
    {
        SmartPtr<Tracked<TypeParam>> first(object);
        EXPECT_EQ(object->getRefCount(), 1);
        {
            SmartPtr<Tracked<TypeParam>> second(first);
            EXPECT_EQ(object->getRefCount(), 2);
        }
        EXPECT_EQ(deletions, 0);
        EXPECT_EQ(object->getRefCount(), 1);
    }
    EXPECT_EQ(deletions, 1);
}

TYPED_TEST(RefCounterTyped, DelegateCountsAndIsTheObjectDeleted) {
    int objectDeletions = 0, delegateDeletions = 0;
    auto* object = new Tracked<TypeParam>(&objectDeletions);
    auto* delegate = new Tracked<TypeParam>(&delegateDeletions);
    SmartPtr<Tracked<TypeParam>> onDelegate(delegate);
    object->setDelegate(delegate);
    // The object now reports its delegate's count, which is 1 from onDelegate, although no handle
    // refers to the object yet.
    EXPECT_EQ(object->getRefCount(), 1);
    {
        SmartPtr<Tracked<TypeParam>> onObject(object);
        EXPECT_EQ(delegate->getRefCount(), 2);
        EXPECT_EQ(object->getRefCount(), 2);
    }
    EXPECT_EQ(delegateDeletions, 0);
    onDelegate.reset();
    EXPECT_EQ(delegateDeletions, 1);
    EXPECT_EQ(objectDeletions, 0);
    // Handles to the object deleted only the delegate, so the object itself must be deleted by
    // hand.
    delete object;
}

TEST(RefCounter, SetDelegateOnReferencedObjectReportsAndStillInstalls) {
    int objectDeletions = 0, delegateDeletions = 0;
    auto* object = new Tracked<RefCounterThreadSafe>(&objectDeletions);
    auto* delegate = new Tracked<RefCounterThreadSafe>(&delegateDeletions);
    SmartPtr<Tracked<RefCounterThreadSafe>> handle(object);
    LogCapture log;
    object->setDelegate(delegate);
    EXPECT_TRUE(log.contains("refCount==0"));
    EXPECT_EQ(object->getInstance(), delegate);
    // The handle took its reference before the delegate was installed, so the delegate's own count
    // is still 0. Raising it to 1 gives the coming release something to drop; it reaches 0 and
    // deletes the delegate, not the object.
    delegate->addRef(); // the handle's release now lands on the delegate
    handle.reset();
    EXPECT_EQ(delegateDeletions, 1);
    EXPECT_EQ(objectDeletions, 0);
    delete object;
}

TEST(RefCounter, RecycleReportsLiveReferences) {
    RefCounterThreadSafe object;
    object.addRef();
    LogCapture log;
    EXPECT_FALSE(object.recycle());
    EXPECT_TRUE(log.contains("refCount==0 || (unsigned int) refCount==0x7e1e9a1e"));
    object.release();
}

// Returning null from getInstance() leaves the last handle with nothing to delete. That is
// essential below, where the object lives on the stack. The counter is mutable because the method
// is const.
struct Kept : RefCounterThreadSafe {
    const RefCounterThreadSafe* getInstance() const override {
        ++putAway;
        return nullptr;
    }
    mutable int putAway = 0;
};

TEST(RefCounter, NullInstanceKeepsTheObject) {
    Kept kept;
    { SmartPtr<Kept> handle(&kept); }
    EXPECT_EQ(kept.putAway, 1);
    EXPECT_EQ(kept.getRefCount(), 0);
}

TEST(SmartPtr, EmptyHandleAndAssignment) {
    SmartPtr<Tracked<RefCounterThreadSafe>> empty;
    empty.reset();
    EXPECT_FALSE(empty);
    int deletionsA = 0, deletionsB = 0;
    SmartPtr<Tracked<RefCounterThreadSafe>> a(new Tracked<RefCounterThreadSafe>(&deletionsA));
    SmartPtr<Tracked<RefCounterThreadSafe>> b(new Tracked<RefCounterThreadSafe>(&deletionsB));
    auto& alsoA = a;
    a = alsoA; // self-assignment must not delete the only holder's object
    EXPECT_EQ(deletionsA, 0);
    EXPECT_EQ(a->getRefCount(), 1);
    a = b;
    EXPECT_EQ(deletionsA, 1);
    EXPECT_EQ(b->getRefCount(), 2);
    // A handle to const shares the same count, so it alone keeps the object alive after a and b
    // let go.
    SmartPtr<const Tracked<RefCounterThreadSafe>> constant(b);
    a.reset();
    b.reset();
    EXPECT_EQ(deletionsB, 0);
    constant.reset();
    EXPECT_EQ(deletionsB, 1);
}

TEST(SmartPtr, HandlesCopiedOnManyThreadsDeleteOnce) {
    int deletions = 0;
    SmartPtr<Tracked<RefCounterThreadSafe>> shared(new Tracked<RefCounterThreadSafe>(&deletions));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = shared] {
            for (int i = 0; i < 2000; ++i) {
                SmartPtr<Tracked<RefCounterThreadSafe>> local(copy);
                SmartPtr<Tracked<RefCounterThreadSafe>> again = local;
            }
        });
    // Each thread's copy was captured before this line, so the count cannot reach zero here while
    // a worker still needs the object. The final release may happen on any of the threads, so
    // deletions is read only after the joins.
    shared.reset();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(deletions, 1);
}

} // namespace
