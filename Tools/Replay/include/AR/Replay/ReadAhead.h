// Reads the items of a sequence ahead of their use, on a thread of its own:
// the replay decodes the next frames' images while the tracker works on the
// current one. Items come out in order; at most `depth` are read ahead of the
// one in use, each into a slot of its own that is reused, so a run allocates
// no more than depth + 1 items. The first item that cannot be read ends the
// reading: it is handed out with its error, and nothing after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace AR {
namespace Replay {

template <typename T>
class ReadAhead {
public:
    // read(k, item, error) fills item k of count; false, with error set, when it cannot.
    using Reader = std::function<bool(size_t k, T& item, std::string& error)>;

    ReadAhead(size_t count, size_t depth, Reader read)
        : mCount(count), mSlots(depth + 1), mReader(std::move(read)), mThread([this] { run(); }) {}

    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> g(mLock);
            mStop = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next item (0, 1, ... up to count - 1), waiting until it is read; it
    // stays valid until the following call. Null with error set for the item
    // that could not be read, and null with an empty error past the last.
    T* next(std::string& error) {
        std::unique_lock<std::mutex> g(mLock);
        // The item handed out last is given back: its slot may be read into.
        mReleased = mHanded;
        mChanged.notify_all();
        error.clear();
        if (mHanded >= mCount)
            return nullptr;
        mChanged.wait(g, [this] { return mReadCount > mHanded || mFailed; });
        if (mReadCount <= mHanded) { // the reading ended at this item
            error = mError;
            return nullptr;
        }
        return &mSlots[mHanded++ % mSlots.size()];
    }

    // Items read and not yet handed out (for tests).
    size_t readAhead() {
        std::lock_guard<std::mutex> g(mLock);
        return mReadCount - mHanded;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "ReadAhead");
        for (size_t k = 0; k < mCount; ++k) {
            {
                std::unique_lock<std::mutex> g(mLock);
                // Item k's slot is free once item k - slots was given back.
                mChanged.wait(g, [&] { return mStop || k < mReleased + mSlots.size(); });
                if (mStop)
                    return;
            }
            std::string error;
            const bool ok = mReader(k, mSlots[k % mSlots.size()], error);
            std::lock_guard<std::mutex> g(mLock);
            if (!ok) {
                mFailed = true;
                mError = error;
            } else {
                mReadCount = k + 1;
            }
            mChanged.notify_all();
            if (!ok)
                return;
        }
    }

    const size_t mCount;
    std::vector<T> mSlots;
    Reader mReader;
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mReadCount = 0; // items read
    size_t mHanded = 0;    // items handed out
    size_t mReleased = 0;  // items given back: all handed out but the last
    bool mFailed = false;  // the reading ended at item mReadCount
    std::string mError;
    bool mStop = false;
    std::thread mThread; // last: starts once the fields above are made
};

} // namespace Replay
} // namespace AR
