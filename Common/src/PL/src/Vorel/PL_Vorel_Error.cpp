// The process-wide error code of the platform layer.
#include "PL_Vorel_Private.h"

#include <atomic>

namespace {
std::atomic<int> gError{0};
}

extern "C" void _ar_pl_error_init(void) {
    gError.store(0);
}

extern "C" int arSetError(int code) {
    gError.store(code);
    return 0;
}

extern "C" int arGetError(void) {
    return gError.exchange(0);
}

namespace AR {
namespace Common {
namespace PL {

int fail(int code, const char* message) {
    arSetError(code);
    arLogMessage(1, "AR", message);
    return -1;
}

} // namespace PL
} // namespace Common
} // namespace AR
