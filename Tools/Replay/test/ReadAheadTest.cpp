#include "AR/Replay/ReadAhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using AR::Replay::ReadAhead;
using namespace std::chrono_literals;

// An item as the replay's: a buffer that is refilled, and the index it holds.
struct Item {
    size_t k = size_t(-1);
    std::string text;
};

bool fill(size_t k, Item& item) {
    item.k = k;
    item.text.assign(1000, char('a' + k % 26));
    return true;
}

// Waits up to a second for cond (the reader's thread runs at its own pace).
template <typename C>
bool soon(C cond) {
    for (int i = 0; i < 1000 && !cond(); ++i)
        std::this_thread::sleep_for(1ms);
    return cond();
}

TEST(ReadAhead, EveryItemOnceInOrderThenNone) {
    for (size_t count : {0u, 1u, 3u, 50u}) {
        ReadAhead<Item> ahead(count, 3, [](size_t k, Item& item, std::string&) { return fill(k, item); });
        std::string error = "stale";
        for (size_t k = 0; k < count; ++k) {
            Item* item = ahead.next(error);
            ASSERT_NE(item, nullptr) << k;
            EXPECT_EQ(item->k, k);
            EXPECT_EQ(item->text, std::string(1000, char('a' + k % 26)));
            EXPECT_TRUE(error.empty());
        }
        EXPECT_EQ(ahead.next(error), nullptr);
        EXPECT_TRUE(error.empty());
    }
}

// At most depth items are read beyond the one in use, and the item in use is
// never read into while it is held.
TEST(ReadAhead, ReadsNoMoreThanDepthAheadAndLeavesTheHeldItemAlone) {
    std::atomic<size_t> asked{0}, furthest{0};
    std::atomic<bool> overran{false};
    constexpr size_t kDepth = 2;
    ReadAhead<Item> ahead(40, kDepth, [&](size_t k, Item& item, std::string&) {
        if (k > asked.load() + kDepth)
            overran = true;
        furthest = k;
        return fill(k, item);
    });
    std::string error;
    for (size_t k = 0; k < 40; ++k) {
        asked = k; // before the call that gives the last item back
        Item* item = ahead.next(error);
        ASSERT_NE(item, nullptr);
        if (k % 10 == 0) {
            // The reader fills up to the bound and stops there while this one is held.
            ASSERT_TRUE(soon([&] { return furthest.load() >= std::min<size_t>(39, k + kDepth); })) << k;
            std::this_thread::sleep_for(10ms);
            EXPECT_LE(ahead.readAhead(), kDepth);
        }
        EXPECT_EQ(item->k, k);
        EXPECT_EQ(item->text, std::string(1000, char('a' + k % 26)));
    }
    EXPECT_FALSE(overran.load());
}

// The first item that cannot be read comes out with its error after the good
// ones before it; nothing is read after it.
TEST(ReadAhead, FirstFailureEndsTheReadingAtItsItem) {
    std::atomic<size_t> calls{0};
    ReadAhead<Item> ahead(100, 3, [&](size_t k, Item& item, std::string& error) {
        ++calls;
        if (k == 5) {
            error = "frame 5 unreadable";
            return false;
        }
        return fill(k, item);
    });
    std::string error;
    for (size_t k = 0; k < 5; ++k) {
        Item* item = ahead.next(error);
        ASSERT_NE(item, nullptr) << k;
        EXPECT_EQ(item->k, k);
    }
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(ahead.next(error), nullptr);
        EXPECT_EQ(error, "frame 5 unreadable");
    }
    EXPECT_EQ(calls.load(), 6u);
}

// A replay that stops early (a refused frame, an error of its own) ends the
// reader while it waits for a slot.
TEST(ReadAhead, StopsEarlyWhileTheReaderWaits) {
    std::atomic<size_t> read{0};
    {
        ReadAhead<Item> ahead(1000, 2, [&](size_t k, Item& item, std::string&) {
            ++read;
            return fill(k, item);
        });
        std::string error;
        ASSERT_NE(ahead.next(error), nullptr);
        ASSERT_TRUE(soon([&] { return read.load() == 3; }));
    }
    EXPECT_EQ(read.load(), 3u);
}

} // namespace
