// One remote call built from the fuzzer's bytes: method, the four argument
// counts, each buffer's length and contents, and misalignment. Every buffer is
// an exact-size block, so any read or write past an announced length is caught.
#include "EntryDouble.h"
#include "FuzzReader.h"
#include "remote_loopback.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef SKELETON
#error "SKELETON names the dispatcher under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader r{data, size};
    remote_call::Loopback lb(SKELETON);
    remote_call::Call c;
    c.method = r.byte() % 24;
    const uint32_t nIn = r.byte() % 8, nOut = r.byte() % 4, nInH = r.byte() % 3, nOutH = r.byte() % 3;
    lb.faults.misalign = r.byte() % 8;
    std::vector<std::vector<uint8_t>> in(nIn), out(nOut);
    for (auto& b : in) {
        // Lengths near the primary sizes are the interesting ones.
        const uint32_t len = r.word() % 9000;
        b.resize(len);
        for (uint32_t i = 0; i < len && r.n; ++i)
            b[i] = r.byte();
        c.in.push_back({b.data(), len});
    }
    for (auto& b : out) {
        const uint32_t len = r.word() % 9000;
        b.resize(len);
        c.out.push_back({b.data(), len});
    }
    std::vector<remote_handle64> outHandles(nOutH);
    for (uint32_t i = 0; i < nInH; ++i)
        c.inHandles.push_back(r.word());
    for (auto& h : outHandles)
        c.outHandles.push_back(&h);
    EntryDouble::reset(r.byte() & 1);
    lb.invoke(c);
    return 0;
}
