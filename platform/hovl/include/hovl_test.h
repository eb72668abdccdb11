// Test controls of the secure-processor communication stand-in. Production code never includes this.
#ifndef PLATFORM_HOVL_TEST_H
#define PLATFORM_HOVL_TEST_H

#include <functional>
#include <string>
#include <vector>

namespace hovl_test {

// Ends every registration and clears the scripts and the observer.
void reset();

// Called inside hovl_register_service ("register") and hovl_unregister_service
// ("unregister") before they act, outside the stand-in's lock, so it may block.
void setObserver(std::function<void(const std::string& event)> observer);

// The next n registrations fail (return null).
void failNextRegistrations(int n);

// Names of the live registrations, oldest first.
std::vector<std::string> registeredNames();

// Plays a secure-processor restart: calls the callback of every live
// registration on a thread of the library's own and waits for it. Returns how
// many callbacks ran.
int fireRestart();

} // namespace hovl_test

#endif
