/*
 * Records timed sections and single log points in a fixed table of N entries, and sums cycles and
 * microseconds in separate counting slots. The begin and log calls share one function that claims
 * an entry with an atomic counter and returns its index, which closes a section when handed to
 * end. The dump prints both tables through the shared text logger, empties the entry table and
 * zeroes the slot sums, while the slots stay claimed.
 */
#include "KPE/DomainProfiling.h"

#include "KPE/KpeLogger1M.h"
#include "KPE/kpeProfiling.h"
#include "KpeSdkLog.h"
#include "KpeTime.h"

#include "jqa_sys.h"
#include "nubo.h"

#include <cstdio>
#include <mutex>

namespace {

// Claims the next of `limit` indices, never counting past the limit.
int claimIndex(std::atomic<uint32_t>& used, uint32_t limit) {
    // A failed exchange reloads i, so the limit is tested again before each retry. With limit 4
    // and used at 4, the counter stays 4.
    uint32_t i = used.load();
    while (i < limit) {
        if (used.compare_exchange_weak(i, i + 1))
            return static_cast<int>(i);
    }
    return -1;
}

// Cycles per microsecond equal MHz: 1,920,000 cycles over 1,000 microseconds give 1920.
int rate(uint64_t cycles, uint64_t microseconds) {
    // An empty or sub-microsecond span has no rate to observe.
    return microseconds == 0 ? 0 : static_cast<int>(cycles / microseconds);
}

} // namespace

template <unsigned N>
int DomainProfiling<N>::record(const char* name, Kind kind, int a, int b) {
    // The counter keeps rising past N once the table is full, so readers must clamp it; the extra
    // calls get -1 and store nothing.
    uint64_t index = mCount.fetch_add(1);
    if (index >= N)
        return -1;
    Entry& e = mEntries[index];
    const uint64_t us = kpeNowMicroseconds();
    const uint64_t cycles = kpeNowCycles();
    // Start and end begin equal, so a section that is never closed prints a span of zero rather
    // than times left from an earlier use.
    e.startMicroseconds = e.endMicroseconds = us;
    e.startCycles = e.endCycles = cycles;
    // Just the pointer is kept, so the string must outlive the next dump, as a literal does.
    e.name = name;
    e.threadId = nubo_thread_get_id();
    e.a = a;
    e.b = b;
    e.kind = kind;
    return static_cast<int>(index);
}

template <unsigned N>
int DomainProfiling<N>::begin(const char* name) {
    return record(name, SECTION, 0, 0);
}

template <unsigned N>
int DomainProfiling<N>::beginII(const char* name, int a, int b) {
    return record(name, SECTION_II, a, b);
}

template <unsigned N>
int DomainProfiling<N>::logI(const char* name, int a) {
    return record(name, LOG_I, a, 0);
}

template <unsigned N>
int DomainProfiling<N>::logII(const char* name, int a, int b) {
    return record(name, LOG_II, a, b);
}

template <unsigned N>
void DomainProfiling<N>::end(int index) {
    // The -1 from a full table is ignored here, so callers need not check what begin returned.
    if (index < 0 || static_cast<unsigned>(index) >= N)
        return;
    Entry& e = mEntries[index];
    // Cycles are read first here and last in record, so the microsecond span encloses the cycle
    // span.
    e.endCycles = kpeNowCycles();
    e.endMicroseconds = kpeNowMicroseconds();
}

template <unsigned N>
int DomainProfiling<N>::registerLib(const char* name, uint32_t offset) {
    int i = claimIndex(mLibrariesUsed, kLibraries);
    if (i < 0)
        return -1;
    kpeSdkLog(2, "kpeMathVIO_cxx", 2071, "registerLib(%p)[%d] %s offset %08x", static_cast<void*>(this), i,
              name ? name : "", offset);
    mLibraries[i] = {name, offset};
    return i;
}

template <unsigned N>
int DomainProfiling<N>::nextCountingSlot(const char* name) {
    int i = claimIndex(mSlotsUsed, kSlots);
    if (i >= 0)
        mSlots[i].name = name;
    return i;
}

template <unsigned N>
void DomainProfiling<N>::updateCountingSlot(int slot, uint64_t cycles, uint64_t microseconds) {
    if (slot < 0 || static_cast<unsigned>(slot) >= kSlots)
        return;
    CountingSlot& s = mSlots[slot];
    s.count.fetch_add(1);
    s.cycles.fetch_add(cycles);
    s.microseconds.fetch_add(microseconds);
}

template <unsigned N>
void DomainProfiling<N>::dump() {
    const char* label = JQA_get_dsp_domain() == 0 ? "aDSP" : "mDSP";
    KpeLogger1M::log("%s[%dx%d]\n", mName, mDim0, mDim1);

    const uint64_t used = mCount.load();
    const unsigned n = used < N ? static_cast<unsigned>(used) : N;
    int first = -1, last = -1;
    for (unsigned i = 0; i < n; ++i) {
        const Entry& e = mEntries[i];
        if (!e.name)
            continue;
        const unsigned long long cycles = e.endCycles - e.startCycles;
        const unsigned long long us = e.endMicroseconds - e.startMicroseconds;
        switch (e.kind) {
        case SECTION:
        case SECTION_II: {
            // Two ints of up to 11 characters, three punctuation characters and the terminator
            // need 26 bytes, so 32 are enough.
            char dims[32] = "";
            if (e.kind == SECTION_II)
                snprintf(dims, sizeof dims, "[%dx%d]", e.a, e.b);
            KpeLogger1M::log("%s:worker[%d]:cxx::%s%s: %llu PCycles(%llu-%llu), [%llu-%llu] %llu microseconds. "
                             "Observed clock rate %d MHz\n",
                             label, static_cast<int>(e.threadId), e.name, dims, cycles,
                             static_cast<unsigned long long>(e.startCycles),
                             static_cast<unsigned long long>(e.endCycles),
                             static_cast<unsigned long long>(e.startMicroseconds),
                             static_cast<unsigned long long>(e.endMicroseconds), us, rate(cycles, us));
            break;
        }
        case LOG_I:
            KpeLogger1M::log("%s:worker[%d]:cxx::%s(%d): [%llu]\n", label, static_cast<int>(e.threadId), e.name, e.a,
                             static_cast<unsigned long long>(e.startMicroseconds));
            break;
        case LOG_II:
            KpeLogger1M::log("%s:worker[%d]:cxx::%s(%d)(%d): [%llu]\n", label, static_cast<int>(e.threadId), e.name,
                             e.a, e.b, static_cast<unsigned long long>(e.startMicroseconds));
            break;
        default:
            break;
        }
        // Log points do not count toward the end-to-end span, which runs from the earliest start
        // to the latest end, possibly of different entries.
        if (e.kind == SECTION || e.kind == SECTION_II) {
            if (first < 0 || e.startMicroseconds < mEntries[first].startMicroseconds)
                first = static_cast<int>(i);
            if (last < 0 || e.endMicroseconds > mEntries[last].endMicroseconds)
                last = static_cast<int>(i);
        }
    }
    unsigned long long spanCycles = 0, spanUs = 0;
    if (first >= 0) {
        const Entry& a = mEntries[first];
        const Entry& b = mEntries[last];
        // The two cycle readings may belong to different entries, so an end below the start gives
        // 0 instead of wrapping to a huge unsigned value.
        spanCycles = b.endCycles >= a.startCycles ? b.endCycles - a.startCycles : 0;
        spanUs = b.endMicroseconds - a.startMicroseconds;
    }
    KpeLogger1M::log("%s:cxx::%s [%d]-[%d]: %llu PCycles, %d microseconds. Observed clock rate %d MHz\n", label,
                     "endToEnd", first < 0 ? 0 : first, last < 0 ? 0 : last, spanCycles, static_cast<int>(spanUs),
                     rate(spanCycles, spanUs));

    mCount.store(0);
    // mSlotsUsed is not reset, so slot numbers handed out earlier remain valid after a dump.
    const uint32_t slots = mSlotsUsed.load();
    KpeLogger1M::log("cxxStats::start %d\n", static_cast<int>(slots));
    for (uint32_t i = 0; i < slots && i < kSlots; ++i) {
        CountingSlot& s = mSlots[i];
        const unsigned long long count = s.count.load(), cycles = s.cycles.load(), us = s.microseconds.load();
        KpeLogger1M::log("cxxStats::%s: count(%llu): %llu total PCycles, %llu total microseconds. Observed clock "
                         "rate %d MHz\n",
                         s.name ? s.name : "", count, cycles, us, rate(cycles, us));
        s.count.store(0);
        s.cycles.store(0);
        s.microseconds.store(0);
    }
    KpeLogger1M::log("cxxStats::end\n");
}

// The member templates are defined in this source, so another N needs its own instantiation here.
template class DomainProfiling<10240>;

// Built on the first call under the lock and not deleted here, so later calls return the same
// object.
KpeProfilingDomain& kpeGlobalProfilingDomain() {
    static std::mutex buildLock;
    static KpeProfilingDomain* domain = nullptr;
    std::lock_guard<std::mutex> g(buildLock);
    if (!domain)
        domain = new KpeProfilingDomain("kpeGlobalProfiling");
    return *domain;
}
