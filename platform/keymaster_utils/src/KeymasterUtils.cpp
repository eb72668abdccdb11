// Host stand-in of the keymaster utility library.
#include "KeymasterUtils.h"
#include "keymaster_utils_test.h"

#include <deque>
#include <mutex>

namespace {

struct State {
    std::mutex lock;
    bool restartFlag = false;
    std::deque<int> results;
    std::vector<int> levels;
    std::function<void(const std::string&)> observer;
};

State& state() {
    static State* s = new State;
    return *s;
}

} // namespace

namespace keymasterutils {

KeymasterUtils::KeymasterUtils(keymaster_security_level_t level) : mLevel(level) {
    std::lock_guard<std::mutex> g(state().lock);
    state().levels.push_back(level);
}

int KeymasterUtils::spu_ssr_reset_flags() {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> g(state().lock);
        observer = state().observer;
    }
    if (observer)
        observer("reset_flags");
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Only the StrongBox keymaster lives on the secure processor.
    if (mLevel != KM_SECURITY_LEVEL_STRONGBOX)
        return -1;
    int result = 0;
    if (!s.results.empty()) {
        result = s.results.front();
        s.results.pop_front();
    }
    if (result == 0)
        s.restartFlag = false;
    return result;
}

} // namespace keymasterutils

namespace keymaster_utils_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.restartFlag = false;
    s.results.clear();
    s.levels.clear();
    s.observer = nullptr;
}

void setObserver(std::function<void(const std::string& event)> observer) {
    std::lock_guard<std::mutex> g(state().lock);
    state().observer = std::move(observer);
}

void scriptResetResults(std::vector<int> results) {
    std::lock_guard<std::mutex> g(state().lock);
    state().results.assign(results.begin(), results.end());
}

void raiseRestartFlag() {
    std::lock_guard<std::mutex> g(state().lock);
    state().restartFlag = true;
}

bool restartFlag() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().restartFlag;
}

std::vector<int> constructedLevels() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().levels;
}

} // namespace keymaster_utils_test
