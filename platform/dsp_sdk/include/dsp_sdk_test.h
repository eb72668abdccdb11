/*
 * Test controls of the DSP SDK stand-ins. Production code never includes this.
 */
#ifndef PLATFORM_DSP_SDK_TEST_H
#define PLATFORM_DSP_SDK_TEST_H

#include <array>
#include <string>
#include <vector>

namespace dsp_sdk_test {

struct LogLine {
    int level;
    std::string file;
    int line;
    std::string text;
    bool viaV2; // JQA_debug_v2 rather than JQA_debug
};

// The newest 65536 kept lines, oldest first.
std::vector<LogLine> logLines();
void clearLog();
// Lines below this level are dropped (neither kept nor echoed). 0 keeps all.
void setMinLevel(int level);
// Echo kept lines from JQA_LEVEL_HIGH up to stderr (on at start).
void setEcho(bool on);

// The next n allocations through the __wrap_* functions succeed, later ones
// return null. A negative n turns failure injection off (the start state).
void failAllocationsAfter(long n);
// Whether blocks from 128 KiB on get mappings of their own that go back to the
// system at free (not in sanitizer builds, whose allocator serves every block).
bool largeBlocksHaveOwnMappings();
// Bytes held by the live blocks that have mappings of their own (page-rounded;
// with the C library's heap figures, the process's heap in use): all of them,
// or those made while the given generation was current. Generations start at
// 0; startMappingGeneration begins the next (at most 63) and returns it.
size_t ownMappedBytes(int generation = -1);
int startMappingGeneration();
// The live blocks from 128 KiB on, in every build (with mappings of their own
// or not), by generation as ownMappedBytes has them.
size_t largeBlocks(int generation = -1);
// The process's resident memory (VmRSS) in kB; -1 when it cannot be read.
long residentKilobytes();

// Thread counts of the default worker pool and of the vision worker pool
// (4 each at start; 0 restores 4). Call only while the pool is idle: the old
// threads finish the queued jobs and are joined first.
void setWorkerPoolThreads(unsigned n);
void setVisionPoolThreads(unsigned n);
// The next n submissions to the vision worker pool are queued, later ones are
// refused. A negative n turns refusal off (the start state).
void refuseVisionSubmitsAfter(long n);

// tolvak_kpe_lock: the next `granted` calls behave normally, the `refused`
// calls after them are refused (a negative count refuses all later calls),
// then calls behave normally again. (0, 0) turns refusal off (the start state).
void refuseKpeLocksAfter(long granted, long refused);

// The value JQA_get_dsp_domain reports (0 at start).
void setDspDomain(int domain);

// One JQA_power_set call: the context and the request's bytes, in call order.
struct PowerCall {
    void* context;
    std::array<unsigned char, 120> request;
};
std::vector<PowerCall> powerCalls();
void clearPowerCalls();
// What JQA_power_set answers for known request types (0 at start).
void setPowerResult(int result);

} // namespace dsp_sdk_test

// setEcho for a program that finds it by name in a library it loaded.
extern "C" void dsp_sdk_test_set_echo(int on);

#endif
