/*
 * Times named sections of code, keeping a running mean per key and, when tracing is on, each
 * section's start and end for a text flame chart. A begin and an end on the same key bracket one
 * measurement, and a nesting depth shared by all keys picks the chart row. The per-frame means
 * restart at beginFrame while the overall ones run on. While enabled is false the measuring calls
 * return at once; init turns it on.
 */
#include "NewRelocator/TimingKPI.h"

#include "AR/Common/Logger.h"

#include <chrono>
#include <cmath>
#include <iostream>

namespace NewRelocator {

namespace {

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TimingKPI::TimingKPI() : TimingKPI(&steadyNanoseconds) {}

// The clock must be set before resetTrace, which reads it for the trace origin. A null pointer
// falls back to the steady clock.
TimingKPI::TimingKPI(Clock clock_) : clock(clock_ ? clock_ : &steadyNanoseconds) { resetTrace(); }

TimingKPI::~TimingKPI() {
    if (!enabled)
        return;
    for (const auto& it : stats) {
        AR_ASSERT(!it.second.active);
        AR_LOG_DEBUG("TimingKPI final: average, %.2f, count, %zu, total, %.2f, [%s]", double(it.second.average),
                     size_t(it.second.count), double(it.second.average * float(it.second.count)),
                     it.first.c_str());
    }
}

void TimingKPI::init(const bool trace_) {
    AR_ASSERT(!enabled);
    traceOn = trace_;
    enabled = true;
    // Moves the trace origin from construction to now, so charted times leave out the set-up
    // before init.
    resetTrace();
}

void TimingKPI::beginSection(const std::string& key) {
    if (!enabled)
        return;
    Stat& stat = statFor(key);
    if (stat.active) {
        AR_LOG_WARNING("TimingKPI %s not closed", key.c_str());
        AR::Common::logError("!stats[key].active", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    // The clock is read after the lookup and any logging, so their cost stays out of the section.
    stat.start = clock();
    stat.active = true;
    ++currentDepth;
}

void TimingKPI::endSection(const std::string& key) {
    if (!enabled)
        return;
    Stat& stat = statFor(key);
    if (!stat.active)
        AR::Common::logError("stats[key].active", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const int64_t now = clock();
    const float d_ms = seconds(stat.start, now) * 1000.0f;
    // Running mean in milliseconds: an average of 2 over 3 runs and a new 6 give (6 + 2 * 3) / 4 =
    // 3. The count goes up only afterwards.
    stat.average = (d_ms + stat.average * float(stat.count)) / float(stat.count + 1);
    ++stat.count;
    stat.frameAverage = (d_ms + stat.frameAverage * float(stat.frameCount)) / float(stat.frameCount + 1);
    ++stat.frameCount;
    stat.active = false;
    // Filed under the depth that the begin reached, 0 for an outermost section, so the depth may
    // drop only after this.
    if (traceOn)
        trace[currentDepth].push_back(SectionData{key, seconds(traceStart, stat.start), seconds(traceStart, now)});
    --currentDepth;
}

TimingKPI::Section TimingKPI::beginAutoSection(const std::string& key) {
    if (!enabled)
        return Section();
    beginSection(key);
    return Section(key, this);
}

TimingKPI::Section TimingKPI::autoSection(TimingKPI* kpi, const std::string& key) {
    return kpi ? kpi->beginAutoSection(key) : Section();
}

void TimingKPI::beginFrame() {
    if (!enabled)
        return;
    for (auto& it : stats) {
        it.second.frameAverage = 0.0f;
        it.second.frameCount = 0;
    }
}

void TimingKPI::endFrame() {
    if (!enabled)
        return;
    for (const auto& it : stats)
        if (it.second.active) {
            AR_LOG_WARNING("TimingKPI %s not closed", it.first.c_str());
            AR::Common::logError("!it.second.active", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        }
}

// Leaves start and active alone, so a section open across the call can still be ended.
void TimingKPI::reset() {
    if (!enabled)
        return;
    for (auto& it : stats) {
        it.second.average = 0.0f;
        it.second.count = 0;
        it.second.frameAverage = 0.0f;
        it.second.frameCount = 0;
    }
}

void TimingKPI::resetTrace() {
    traceStart = clock();
    currentDepth = -1;
    trace.clear();
}

void TimingKPI::printFlameChart(size_t width) { printFlameChart(std::cout, width); }

void TimingKPI::printFlameChart(std::ostream& out, size_t width) const {
    if (trace.empty())
        return;
    const auto top = trace.find(0);
    if (top == trace.end() || top->second.empty())
        return;
    const int D = trace.rbegin()->first;
    const float frameEnd = top->second.back().end;
    const float step = frameEnd / float(width);
    // A zero-length frame or no cells would never advance the cell time.
    if (!(step > 0.0f) || !std::isfinite(step))
        return;
    for (int d = D; d >= 0; --d) {
        out << "D";
        out.width(2);
        out << d << ": ";
        const auto level = trace.find(d);
        if (level != trace.end()) {
            const std::vector<SectionData>& list = level->second;
            float t = 0.0f;
            size_t i = 0;
            while (i < list.size()) {
                const SectionData& s = list[i];
                char cell = ' ';
                // With a step of 1, a section "abcdef" from 2 to 6 prints two blanks, then "abc",
                // then ">>": at t = 5 the offset is 3 and the span 4, so the name stops before the
                // section does.
                if (!(s.end < t || t < s.start)) {
                    const float off = std::floor((t - s.start) / step);
                    const float span = std::floor((s.end - s.start) / step);
                    cell = (span > off + 1.0f && off < float(s.name.size())) ? s.name[size_t(off)] : '>';
                }
                out << cell;
                const float next = t + step;
                if (!(next > t)) // the cell time no longer moves at this magnitude
                    break;
                t = next;
                // At most one section is passed per cell, so one that ended before t still uses up
                // a blank cell.
                if (t > s.end)
                    ++i;
            }
        }
        if (d == 0) {
            out << ": ";
            out.precision(4);
            out << frameEnd * 1000.0f << " ms";
        }
        out << std::endl;
    }
}

} // namespace NewRelocator
