#include "AR/Common/OS.h"

#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/StringTool.h"

#include <atomic>
#include <mutex>
#include <set>
#include <cstring>

namespace AR {
namespace Common {

namespace {

std::atomic<unsigned> gUnalignedBuffers{0};
std::atomic<unsigned> gAlignedBuffers{0};

struct AllocationRecord {
    unsigned bytes;
    unsigned elements;
    const char* origin;
};
AllocationRecord gLargest = {0, 0, nullptr};

// Arrays grow on several threads at once (the mapper's, the relocaliser's, the
// camera thread): the record is compared and replaced whole under this lock, so
// no larger request is lost and no line mixes two requests. Kept to process exit.
std::mutex& largestMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

ARFileHandle openWithFlags(const Path& path, unsigned long flags) {
    ARFilePath_ record;
    if (!FileSystem::createFilePathInfo(path, record))
        return nullptr;
    ARFileHandle file = arFileOpen(&record, flags);
    FileSystem::deleteFilePathInfo(record);
    return file;
}

template <typename T>
void reverseBytes(const T* in, T* out) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, in, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) {
        const unsigned char b = bytes[i];
        bytes[i] = bytes[sizeof(T) - 1 - i];
        bytes[sizeof(T) - 1 - i] = b;
    }
    std::memcpy(out, bytes, sizeof(T));
}

} // namespace

void* OS::allocMem(size_t size) {
    ++gUnalignedBuffers;
    return arMemoryAlloc(size);
}

void OS::freeMem(void* ptr) {
    --gUnalignedBuffers;
    if (ptr)
        arMemoryFree(ptr);
}

void* OS::allocMemAligned(size_t size, size_t alignment) {
    void* block = arMemoryAllocAligned(size, alignment);
    ++gAlignedBuffers;
    return block;
}

void OS::freeMemAligned(void* ptr) {
    --gAlignedBuffers;
    if (ptr)
        arMemoryFreeAligned(ptr);
}

unsigned OS::getNumUnalignedBuffers() {
    return gUnalignedBuffers.load();
}

unsigned OS::getNumAlignedBuffers() {
    return gAlignedBuffers.load();
}

size_t OS::getAlignment(const void* ptr) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
    size_t alignment = 1;
    while (alignment < 128 && (address & (alignment * 2 - 1)) == 0)
        alignment *= 2;
    return alignment;
}

uint16_t* OS::createUnicodeString(const char* text) {
    if (!text)
        return nullptr;
    const size_t length = std::strlen(text);
    uint16_t* wide = static_cast<uint16_t*>(allocMem(2 * length + 2));
    if (!wide)
        return nullptr;
    for (size_t i = 0; i < length; ++i)
        wide[i] = static_cast<unsigned char>(text[i]);
    wide[length] = 0;
    return wide;
}

ARFileHandle OS::openFileForReading(const Path& path, unsigned mode) {
    unsigned long flags = AR_FILE_READ;
    if (!(mode & FILE_MODE_TEXT))
        flags |= AR_FILE_BINARY;
    ARFileHandle file = openWithFlags(path, flags);
    if (!file)
        arGetError();
    return file;
}

ARFileHandle OS::openFileForWriting(const Path& path, unsigned mode) {
    unsigned long flags = (mode & FILE_MODE_TRUNCATE) ? (AR_FILE_WRITE | AR_FILE_CREATE | AR_FILE_TRUNCATE)
                                                      : (AR_FILE_READ | AR_FILE_WRITE);
    if (!(mode & FILE_MODE_TEXT))
        flags |= AR_FILE_BINARY;
    return openWithFlags(path, flags);
}

ARFileHandle OS::openFileForAppending(const Path& path, unsigned mode) {
    unsigned long flags = AR_FILE_APPEND | AR_FILE_CREATE;
    if (!(mode & FILE_MODE_TEXT))
        flags |= AR_FILE_BINARY;
    return openWithFlags(path, flags);
}

void OS::byteSwapInt(const int* in, int* out) {
    reverseBytes(in, out);
}

void OS::byteSwapFloat(const float* in, float* out) {
    reverseBytes(in, out);
}

void OS::byteSwapDouble(const double* in, double* out) {
    reverseBytes(in, out);
}

float OS::getTime() {
    return static_cast<float>(static_cast<double>(arTimeGetNanoSeconds()) / 1e9);
}

unsigned OS::getTimeMS() {
    return static_cast<uint32_t>(arTimeGetNanoSeconds()) / 1000000u;
}

void OS::getTimeString(std::string& out) {
    unsigned year, month, day, hour, minute, second;
    if (arTimeGetLocalTime(&year, &month, &day, &hour, &minute, &second) != 0)
        return;
    out = StringTool::format_string("%u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute, second);
}

void printMaxAllocation() {
    AllocationRecord largest;
    {
        std::lock_guard<std::mutex> lock(largestMutex());
        largest = gLargest;
    }
    // Before the first record there is no origin to print.
    AR_LOG_DEBUG("Largest allocation: %zu bytes (%zu elements) from %.100s", static_cast<size_t>(largest.bytes),
                 static_cast<size_t>(largest.elements), largest.origin ? largest.origin : "(none)");
}

void logAllocation(unsigned elements, unsigned bytes, const char* origin) {
    {
        std::lock_guard<std::mutex> lock(largestMutex());
        if (bytes <= gLargest.bytes)
            return;
        gLargest = {bytes, elements, origin};
    }
    printMaxAllocation();
}

namespace {

// Product word, release tag, then the build date and time.
const char* const kLoadTimeVersion = "UDRA-release-36a Nov  1 2021 21:09:42";

// Every text the version has had, never erased: a pointer handed out by get
// stays valid and unchanged while another thread sets a new version (the
// remote caller may ask for it while a back-end is being built).
struct VersionTexts {
    std::mutex mutex;
    std::set<std::string> texts;
    std::atomic<const char*> current{kLoadTimeVersion};
};

VersionTexts& versionTexts() {
    static VersionTexts* texts = new VersionTexts; // read while statics are torn down
    return *texts;
}

} // namespace

const char* Version::get() {
    return versionTexts().current.load(std::memory_order_acquire);
}

void Version::setRuntimeVersion(const char* name) {
    std::string text = kLoadTimeVersion;
    text += " (";
    text += name ? name : "";
    text += ")";
    VersionTexts& v = versionTexts();
    std::lock_guard<std::mutex> lock(v.mutex);
    // Back-end names are few, so the set stays small however often the device is initialised.
    const char* published = v.texts.insert(std::move(text)).first->c_str();
    v.current.store(published, std::memory_order_release);
}

} // namespace Common
} // namespace AR
