// A reader-writer lock in which writers take precedence over new readers:
// once a writer waits, lockRead blocks until no writer is left.
#pragma once

#include "AR/Common/Condition.h"

namespace AR {
namespace Common {

class ReadWriteLock {
public:
    ReadWriteLock() : numReadersActive(0), numWriters(0), isWriterActive(false) {}
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

private:
    Mutex mMutex;
    Condition mReaders;
    Condition mWriters;
    unsigned numReadersActive;
    unsigned numWriters; // waiting plus the active one
    bool isWriterActive;
};

} // namespace Common
} // namespace AR
