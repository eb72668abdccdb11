/*
 * Fake camera-stack host for the calibration libraries: a sandbox for the fixed
 * device directories, a memory-image builder with its own CRC-16 code, and a
 * loader that opens a private copy of a library (fresh statics per test) and
 * fills an entry table poisoned with 0xA5.
 */
#ifndef CAMCAL_TEST_CAMCALHOST_H
#define CAMCAL_TEST_CAMCALHOST_H

#include <android/log.h>
#include <eeprom_library.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camcal_test {

// Reference CRCs, written differently from the library: table-driven direct form
// and the right-shifting 0xA001 form of the reflected one.
uint16_t refCrcDirect(const uint8_t* data, size_t count);
uint16_t refCrcReflected(const uint8_t* data, size_t count);

// A temporary directory under which the fixed device paths resolve.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    const std::string& root() const { return mRoot; }
    // Host path of a fixed device path.
    std::string path(const std::string& fixed) const { return mRoot + fixed; }
    void makeDir(const std::string& fixedDir) const;
    void writeFile(const std::string& fixed, const std::vector<uint8_t>& bytes) const;
    bool readFile(const std::string& fixed, std::vector<uint8_t>& bytes) const;
    bool exists(const std::string& fixed) const;

private:
    std::string mRoot;
};

// A memory image with big-endian fields and block CRCs.
struct Image {
    explicit Image(size_t size, uint8_t fill = 0) : bytes(size, fill) {}
    void put16(size_t at, uint16_t v) {
        bytes.at(at) = static_cast<uint8_t>(v >> 8);
        bytes.at(at + 1) = static_cast<uint8_t>(v);
    }
    void put(size_t at, const std::vector<uint8_t>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            bytes.at(at + i) = v[i];
    }
    // Stores the CRC of bytes first..last right after them.
    void seal(size_t first, size_t last, bool reflected = false) {
        const uint8_t* p = bytes.data() + first;
        put16(last + 1, reflected ? refCrcReflected(p, last - first + 1) : refCrcDirect(p, last - first + 1));
    }
    std::vector<uint8_t> bytes;
};

// A private copy of one calibration library.
class Library {
public:
    Library(const std::string& soPath, const std::string& copyDir);
    ~Library();
    bool loaded() const { return mHandle != nullptr; }
    void* symbol(const char* name) const;
    // Entry table filled over 0xA5 bytes.
    EEPROMLibraryTable table() const;

private:
    void* mHandle = nullptr;
};

// Sandboxed log, properties and device paths around each test.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    bool logged(const std::string& text) const;
    int loggedAt(const std::string& text) const; // priority of the first line with text, or -1
    std::vector<int32_t> status(const EEPROMLibraryTable& t) const;

    Sandbox mSandbox;
};

// One calibration library loaded afresh for each test (and on load()).
class LibraryFixture : public HostFixture {
protected:
    explicit LibraryFixture(const char* soPath) : mSoPath(soPath) {}
    void SetUp() override;
    void TearDown() override;
    void load();
    // Checks words 1 and 0, the filled slots (offset, export), the null ones and
    // that every other byte still holds the 0xA5 poison.
    void expectTable(const std::vector<std::pair<size_t, const char*>>& filled, const std::vector<size_t>& nulls) const;

    const char* mSoPath;
    std::unique_ptr<Library> mLib;
    EEPROMLibraryTable mTable;
};

} // namespace camcal_test

#endif
