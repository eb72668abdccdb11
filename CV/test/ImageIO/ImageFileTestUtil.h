// Helpers of the image-file tests: a scratch folder per test, whole-file
// reads and writes, outside tools run through the shell, and a record of the
// retry sleeps so no test waits.
#pragma once

#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/Path.h"

#include "nubo_test.h"

#include "../../../Common/test/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace ImageFileTest {

using Bytes = std::vector<unsigned char>;

// A scratch folder per test, removed at its end.
using ScratchDir = AR::Common::Testing::TempDir;

inline void writeFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes readFile(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

inline bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Standard output of a shell command; ok is false when it exits non-zero.
inline Bytes run(const std::string& command, bool* ok = nullptr) {
    Bytes out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) {
        if (ok)
            *ok = false;
        return out;
    }
    int c;
    while ((c = std::fgetc(p)) != EOF)
        out.push_back(static_cast<unsigned char>(c));
    const int status = pclose(p);
    if (ok)
        *ok = status == 0;
    return out;
}

inline std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Records the platform sleeps of the retries instead of sleeping; an optional
// action runs at each sleep (for a file that appears between attempts).
class SleepRecorder {
public:
    SleepRecorder() { nubo_test_set_sleep_hook(&SleepRecorder::hook, this); }
    ~SleepRecorder() { nubo_test_set_sleep_hook(nullptr, nullptr); }
    std::vector<unsigned long long> sleeps;
    std::function<void()> onSleep;

private:
    static void hook(unsigned long long microseconds, void* context) {
        auto* self = static_cast<SleepRecorder*>(context);
        self->sleeps.push_back(microseconds);
        if (self->onSleep)
            self->onSleep();
    }
};

inline ARImageBuffer record(ARenum format, int w, int h, unsigned char* data, uint32_t size, int stride) {
    ARImageBuffer b{};
    b.imgInfo.size.x = w;
    b.imgInfo.size.y = h;
    b.imgInfo.format = format;
    b.buffer = data;
    b.bufferSize = size;
    b.stride = stride;
    return b;
}

struct PathRecord {
    explicit PathRecord(const std::string& p) : text(p) { record.name = const_cast<char*>(text.c_str()); }
    std::string text;
    ARFilePath record{nullptr, nullptr};
    const ARFilePath* get() const { return &record; }
};

// A memory-backed file registered under a name of our choosing (the file
// system finds registered files by their path).
class NamedMemoryFile : public AR::Common::MemoryInFile {
public:
    NamedMemoryFile(const AR::Common::MemoryBlock::Ptr& block, const AR::Common::Path& name)
        : MemoryInFile(block), mName(name) {}
    AR::Common::Path getPath() override { return mName; }

private:
    AR::Common::Path mName;
};

inline AR::Common::MemoryBlock::Ptr blockOf(const Bytes& bytes) {
    auto block = AR::Common::MemoryBlock::create(uint32_t(bytes.size()), AR::Common::MEMORY_ALIGNMENT_16);
    if (block && block->getData() && !bytes.empty())
        std::memcpy(block->getData(), bytes.data(), bytes.size());
    return block;
}

} // namespace ImageFileTest
