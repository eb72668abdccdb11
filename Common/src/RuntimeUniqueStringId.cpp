#include "AR/Common/RuntimeUniqueStringId.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/Random.h"
#include "AR/Common/Time.h"

#include <cstdint>
#include <cstdio>

namespace AR {
namespace Common {

namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One engine for the process, seeded from the clock once; draws are locked
// because maps are made on whichever thread the map manager runs.
struct IdEngine {
    Mutex mutex;
    RandEngine32 engine;
};
IdEngine& idEngine() {
    static IdEngine* e = new IdEngine(); // outlives every static user at exit
    return *e;
}
} // namespace

RuntimeUniqueStringId RuntimeUniqueStringId::generate(const std::string& suffix) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08u", static_cast<unsigned>(Time::getTimeNanoSeconds() & 0xFFFFFFFFu));
    std::string text(digits);
    IdEngine& e = idEngine();
    e.mutex.lock();
    for (int i = 0; i < 8; ++i)
        text.push_back(kBase64[e.engine() & 63u]);
    e.mutex.unlock();
    if (!suffix.empty()) {
        text.push_back('_');
        text += suffix;
    }
    return RuntimeUniqueStringId(std::move(text));
}

} // namespace Common
} // namespace AR
