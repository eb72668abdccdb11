// Test controls of the keymaster utility stand-in. Production code never includes this.
#ifndef PLATFORM_KEYMASTER_UTILS_TEST_H
#define PLATFORM_KEYMASTER_UTILS_TEST_H

#include <functional>
#include <string>
#include <vector>

namespace keymaster_utils_test {

// Flag down, no scripted results, no observer, no objects recorded.
void reset();

// Called inside spu_ssr_reset_flags ("reset_flags") before it acts, outside the stand-in's lock.
void setObserver(std::function<void(const std::string& event)> observer);

// Results of the next spu_ssr_reset_flags calls, in order; 0 once they are used up.
void scriptResetResults(std::vector<int> results);

// Raises the restart flag, as a secure-processor restart does.
void raiseRestartFlag();
bool restartFlag();

// Security levels of the utility objects constructed so far.
std::vector<int> constructedLevels();

} // namespace keymaster_utils_test

#endif
