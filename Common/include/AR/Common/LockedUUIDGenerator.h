// A UUID generator that several owners draw from on any thread: the draw is
// made under the generator's own lock, so owners that lock only their own
// state (two maps' keyframe sets, say) never race on the engine.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/UUID.h"

namespace AR {
namespace Common {

class LockedUUIDGenerator {
public:
    LockedUUIDGenerator() = default;
    LockedUUIDGenerator(const LockedUUIDGenerator&) = delete;
    LockedUUIDGenerator& operator=(const LockedUUIDGenerator&) = delete;

    UUID operator()() {
        mMutex.lock();
        const UUID id = mGenerator();
        mMutex.unlock();
        return id;
    }

private:
    Mutex mMutex;
    UUIDGenerator mGenerator;
};

} // namespace Common
} // namespace AR
