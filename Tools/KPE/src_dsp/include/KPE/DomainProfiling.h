// A lock-free trace of timed sections and events, with per-name counting slots.
//
// Entries are claimed by atomic increments and written only by their claimer,
// so any thread may record at any time. dump() writes the report into
// KpeLogger1M and resets the entries; it reads without a lock, so call it when
// no section is being recorded. One global domain ("kpeGlobalProfiling",
// kpeProfilingDomainGet) exists; it is built on first use and never freed.
#pragma once

#include <atomic>
#include <cstdint>

template <unsigned N>
class DomainProfiling {
public:
    static constexpr unsigned kEntries = N;
    static constexpr unsigned kSlots = 20;
    static constexpr unsigned kLibraries = 10;

    enum Kind : uint8_t { LOG_I = 0, LOG_II = 1, SECTION = 4, SECTION_II = 5 };

    struct Entry {
        uint64_t startMicroseconds;
        uint64_t endMicroseconds;
        uint64_t startCycles;
        uint64_t endCycles;
        const char* name;
        uint32_t threadId;
        int32_t a;
        int32_t b;
        uint8_t kind;
    };

    struct CountingSlot {
        std::atomic<uint64_t> microseconds{0};
        std::atomic<uint64_t> cycles{0};
        std::atomic<uint64_t> count{0};
        const char* name = nullptr;
    };

    struct Library {
        const char* name;
        uint32_t offset;
    };

    explicit DomainProfiling(const char* name) : mName(name) {}

    // Index of the new section, -1 (nothing recorded) once all entries are taken.
    int begin(const char* name);
    int beginII(const char* name, int a, int b);
    // Ignored for an index outside the entries.
    void end(int index);
    int logI(const char* name, int a);
    int logII(const char* name, int a, int b);

    // Up to kLibraries; -1 after that.
    int registerLib(const char* name, uint32_t offset);
    // Up to kSlots; -1 (nothing stored) after that.
    int nextCountingSlot(const char* name);
    void updateCountingSlot(int slot, uint64_t cycles, uint64_t microseconds);

    void dump();

    uint64_t entryCount() const { return mCount.load(); }
    const Entry& entry(unsigned index) const { return mEntries[index]; }

private:
    int record(const char* name, Kind kind, int a, int b);

    std::atomic<uint64_t> mCount{0};
    const char* mName;
    int32_t mDim0 = 0;
    int32_t mDim1 = 0;
    Entry mEntries[N] = {};
    CountingSlot mSlots[kSlots];
    std::atomic<uint32_t> mSlotsUsed{0};
    Library mLibraries[kLibraries] = {};
    std::atomic<uint32_t> mLibrariesUsed{0};
};

using KpeProfilingDomain = DomainProfiling<10240>;

// The process's one domain, built on first use.
KpeProfilingDomain& kpeGlobalProfilingDomain();
