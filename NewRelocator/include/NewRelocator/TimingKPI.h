// NewRelocator::TimingKPI: wall-clock times of named sections, as running
// averages over all frames and over the current frame, logged when the
// instance is destroyed; with the trace on, the nested sections of a frame are
// kept and printed as a text flame chart on standard output.
//
// Disabled until init: then every operation but resetTrace does nothing, and
// the guards of autoSection are empty. Section times are in milliseconds,
// trace times in seconds since resetTrace.
//
// No lock: a core and its stages use one instance from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace NewRelocator {

class TimingKPI {
public:
    // Monotonic nanoseconds.
    using Clock = int64_t (*)();

    struct Stat {
        bool active = false;
        float average = 0.0f; // ms
        uint32_t count = 0;
        float frameAverage = 0.0f; // ms, since beginFrame
        uint32_t frameCount = 0;
        int64_t start = 0;
    };

    struct SectionData {
        std::string name;
        float start; // s since the trace start
        float end;
    };

    // Closes its section when it goes out of scope (nothing for an empty guard).
    class Section {
    public:
        Section() = default;
        Section(std::string name, TimingKPI* kpi) : mName(std::move(name)), mKpi(kpi) {}
        Section(Section&& other) noexcept : mName(std::move(other.mName)), mKpi(other.mKpi) { other.mKpi = nullptr; }
        Section& operator=(Section&&) = delete;
        Section(const Section&) = delete;
        ~Section() {
            if (mKpi)
                mKpi->endSection(mName);
        }

    private:
        std::string mName;
        TimingKPI* mKpi = nullptr;
    };

    TimingKPI();
    explicit TimingKPI(Clock clock);
    ~TimingKPI();
    TimingKPI(const TimingKPI&) = delete;
    TimingKPI& operator=(const TimingKPI&) = delete;

    void init(const bool trace);
    bool isEnabled() const { return enabled; }

    void beginSection(const std::string& key);
    void endSection(const std::string& key);
    Section beginAutoSection(const std::string& key);
    // An absent or disabled instance gives the empty guard.
    static Section autoSection(TimingKPI* kpi, const std::string& key);
    static Section autoSection(const std::shared_ptr<TimingKPI>& kpi, const std::string& key) {
        return autoSection(kpi.get(), key);
    }

    void beginFrame();
    void endFrame();
    void reset();
    void resetTrace();

    // The trace as lines "D<depth>: <cells>", deepest first; the depth-0 line
    // ends with the frame's length in ms. Nothing without depth-0 sections.
    void printFlameChart(size_t width);
    void printFlameChart(std::ostream& out, size_t width) const;

    const std::map<std::string, Stat>& getStats() const { return stats; }
    const std::map<int, std::vector<SectionData>>& getTrace() const { return trace; }

private:
    Stat& statFor(const std::string& key) { return stats[key]; }
    float seconds(int64_t from, int64_t to) const { return float(to - from) / 1e9f; }

    Clock clock;
    bool enabled = false;
    bool traceOn = false;
    std::map<std::string, Stat> stats;
    int64_t traceStart = 0;
    int currentDepth = -1;
    std::map<int, std::vector<SectionData>> trace;
};

} // namespace NewRelocator
