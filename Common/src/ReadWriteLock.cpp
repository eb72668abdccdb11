/*
 * Admits many readers or one writer, with one mutex guarding the counters and a condition for each
 * side. numWriters counts queued writers as well as the active one, so arriving readers also wait
 * for those in the queue. Waits sit in loops that test the counters again.
 */
#include "AR/Common/ReadWriteLock.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace Common {

void ReadWriteLock::lockRead() {
    mMutex.lock();
    while (numWriters != 0) {
        if (mReaders.wait(mMutex) != 0)
            break;
    }
    AR_ASSERT(isWriterActive==false && numWriters==0);
    ++numReadersActive;
    mMutex.unlock();
}

void ReadWriteLock::unlockRead() {
    mMutex.lock();
    if (AR_CHECK(numReadersActive!=0 && isWriterActive==false) || numReadersActive != 0)
        --numReadersActive;
    mMutex.unlock();
    mWriters.signal();
}

void ReadWriteLock::lockWrite() {
    mMutex.lock();
    ++numWriters;
    while (numReadersActive != 0 || isWriterActive) {
        if (mWriters.wait(mMutex) != 0)
            break;
    }
    isWriterActive = true;
    mMutex.unlock();
}

void ReadWriteLock::unlockWrite() {
    mMutex.lock();
    AR_ASSERT(isWriterActive==true && numWriters!=0 && numReadersActive==0);
    if (numWriters != 0)
        --numWriters;
    isWriterActive = false;
    // Queued writers go first; readers wake once none is left.
    if (numWriters == 0)
        mReaders.broadcast();
    else
        mWriters.signal();
    mMutex.unlock();
}

} // namespace Common
} // namespace AR
