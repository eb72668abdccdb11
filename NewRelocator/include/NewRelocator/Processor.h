// NewRelocator::Processor: the base every processing stage shares, through
// which one timing record (NewRelocator::TimingKPI) reaches the stage. Without
// a record (the start) a stage times nothing.
#pragma once

#include "NewRelocator/TimingKPI.h"

#include <memory>

namespace NewRelocator {

class Processor {
public:
    // Takes a share of kpi, releasing the previous one; empty switches timing off.
    virtual void setTimingKPI(const std::shared_ptr<TimingKPI>& kpi) { tkpi = kpi; }
    virtual ~Processor() = default;

protected:
    TimingKPI::Section autoSection(const char* name) const { return TimingKPI::autoSection(tkpi.get(), name); }

    std::shared_ptr<TimingKPI> tkpi;
};

} // namespace NewRelocator
