// Test controls of the secure-world stand-in: the trusted application's
// behaviour, scripted failures and a record of every call. Production code never includes this.
#ifndef PLATFORM_SECURE_WORLD_TEST_H
#define PLATFORM_SECURE_WORLD_TEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace secure_world_test {

// The trusted application: reads the request, writes its answer.
using App = std::function<void(const uint8_t* req, uint32_t reqLen, uint8_t* rsp, uint32_t rspLen)>;

enum class Call { Start, Bandwidth, Send, Shutdown };

struct StartCall {
    std::string path;
    std::string name;
    uint32_t size;
};

struct SendCall {
    size_t reqOffset; // offsets into the shared buffer
    uint32_t reqLen;
    size_t rspOffset;
    uint32_t rspLen;
    std::vector<uint8_t> shared; // the whole shared buffer as the application found it
};

// Unloads everything, clears scripts and records; the application answers nothing.
void reset();
void setApp(App app);

// The next call of that kind fails with status (nonzero) and changes nothing.
void failNext(Call call, int status);
// A failed shutdown unloads anyway unless told to keep the application loaded.
void keepLoadedOnFailedShutdown(bool keep);
// Misbehaving library: the next start reports success but hands out no handle.
void startWithoutHandleOnce();
// Misbehaving library: the next start loads the application but its handle has no shared buffer.
void startWithoutBufferOnce();

int loads();
int unloads();
int loadedApps();
// "start", "bandwidth high", "bandwidth low", "send", "shutdown" in call order (failed calls too).
std::vector<std::string> events();
std::vector<StartCall> starts();
std::vector<SendCall> sends();

// Shared buffers are filled with this byte when allocated, so tests see what the caller clears.
constexpr uint8_t kFreshBufferByte = 0xA5;

} // namespace secure_world_test

#endif
