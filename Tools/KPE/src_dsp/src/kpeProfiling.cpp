// The exported C entries of the profiler and the text log.
#include "KPE/kpeProfiling.h"

#include "KPE/DomainProfiling.h"
#include "KPE/KpeLogger1M.h"

namespace {

// The C entries pass the domain as an untyped pointer, and this cast checks nothing, so a handle
// must be null or really point to a KpeProfilingDomain.
KpeProfilingDomain* domainOf(void* domain) {
    return static_cast<KpeProfilingDomain*>(domain);
}

// Words whose addresses the libbase entries report.
const volatile uint32_t kKpeLibBaseMark = 0x6B706500u;
const volatile uint32_t kKpeMathLibBaseMark = 0x6B706D00u;

} // namespace

extern "C" {

void* kpeProfilingDomainGet(void) {
    return &kpeGlobalProfilingDomain();
}

// Always yields null. The entries below accept a null domain: those with a result return -1 and
// the others do nothing, so code that uses this handle runs on without recording.
void* kpeProfilingDomainCreate(void) {
    return nullptr;
}

// Frees nothing: the handle from kpeProfilingDomainGet is the address of a shared object, which is
// only asked to dump and stays usable afterwards.
void kpeProfilingDomainRelease(void* domain) {
    if (domain)
        domainOf(domain)->dump();
}

int kpeProfilingRegisterLib(void* domain, const char* name, uint32_t offset) {
    return domain ? domainOf(domain)->registerLib(name, offset) : -1;
}

// The returned index is what kpeProfilingEnd takes to close the section. With a null domain it is
// -1, and the matching end call on that same null domain is ignored.
int kpeProfilingBegin(void* domain, const char* name) {
    return domain ? domainOf(domain)->begin(name) : -1;
}

int kpeProfilingBeginII(void* domain, const char* name, int a, int b) {
    return domain ? domainOf(domain)->beginII(name, a, b) : -1;
}

void kpeProfilingEnd(void* domain, int index) {
    if (domain)
        domainOf(domain)->end(index);
}

int kpeProfilingLogI(void* domain, const char* name, int a) {
    return domain ? domainOf(domain)->logI(name, a) : -1;
}

int kpeProfilingLogII(void* domain, const char* name, int a, int b) {
    return domain ? domainOf(domain)->logII(name, a, b) : -1;
}

int kpeProfilingDomainGetNextCountingSlot(void* domain, const char* name) {
    return domain ? domainOf(domain)->nextCountingSlot(name) : -1;
}

void kpeProfilingDomainUpdateCountingSlot(void* domain, int slot, uint64_t cycles, uint64_t microseconds) {
    if (domain)
        domainOf(domain)->updateCountingSlot(slot, cycles, microseconds);
}

void kpeLoggerLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    KpeLogger1M::vLog(format, ap);
    va_end(ap);
}

// The caller keeps ownership of args and must call va_end itself; after this call its value must
// not be read again.
void kpeLoggerVLog(const char* format, va_list args) {
    KpeLogger1M::vLog(format, args);
}

void kpeLoggerLogAddNewLineIfNeeded(void) {
    KpeLogger1M::logAddNewLineIfNeeded();
}

int dumpLog(char* buffer, int size) {
    return KpeLogger1M::dump(buffer, size);
}

// Reads the same log as dumpLog, so text taken through one entry is gone for the other.
int kpeMath_dumpLog(char* buffer, int size) {
    return KpeLogger1M::dump(buffer, size);
}

void registerDumpBuffer(void) {}

void kpeTest(void) {}

// Gives the run-time address of a constant inside the binary, not the load base itself; the
// constant's own offset has to be subtracted to get that.
uintptr_t kpe_cal_libbase(void) {
    return reinterpret_cast<uintptr_t>(&kKpeLibBaseMark);
}

uintptr_t kpeMath_cal_libbase(void) {
    return reinterpret_cast<uintptr_t>(&kKpeMathLibBaseMark);
}

} // extern "C"
