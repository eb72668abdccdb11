// Host stand-in of the vision SDK's vector-unit lock, over the RTOS's unit lock.
#include "dsp_sdk_test.h"
#include "nubo.h"
#include "tolvak_kpe.h"

#include <mutex>

namespace {

struct Refusals {
    std::mutex lock;
    long granted = 0;
    long refused = 0;
};
Refusals& refusals() {
    static Refusals* r = new Refusals;
    return *r;
}

// Uses up the grants first, then the refusals: after refuseKpeLocksAfter(2, 1) two calls pass, the
// third is refused and the fourth passes again. A negative refused count is never lowered, so
// refusal goes on until the counts are set anew.
bool refusedByTest() {
    Refusals& r = refusals();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.granted > 0) {
        --r.granted;
        return false;
    }
    if (r.refused == 0)
        return false;
    if (r.refused > 0)
        --r.refused;
    return true;
}

} // namespace

extern "C" int tolvak_kpe_lock(int mode, int read_only) {
    (void)read_only;
    unsigned nuboMode;
    int length;
    if (mode == TOLVAK_KPE_MODE_128B) {
        nuboMode = 1;
        length = 128;
    } else if (mode == TOLVAK_KPE_MODE_64B) {
        nuboMode = 0;
        length = 64;
    } else {
        return -1;
    }
    // Asked only after the mode check, so a call with an unknown mode uses up neither count.
    if (refusedByTest())
        return -1;
    if (nubo_kpe_try_lock(nuboMode) != 0 || nubo_kpe_get_lock_val() != 1)
        return -1;
    return length;
}

extern "C" int tolvak_kpe_unlock(void) {
    return nubo_kpe_unlock() == 0 ? 0 : -1;
}

namespace dsp_sdk_test {

void refuseKpeLocksAfter(long granted, long refused) {
    Refusals& r = refusals();
    std::lock_guard<std::mutex> g(r.lock);
    // A negative grant count means refusing from the next call on.
    r.granted = granted < 0 ? 0 : granted;
    r.refused = refused;
}

} // namespace dsp_sdk_test
