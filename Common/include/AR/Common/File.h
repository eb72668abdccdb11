// Abstract file objects and the ones over platform file handles.
//
// InFile and OutFile are what readers and writers of the library take; the
// file system hands out RawInFile/RawOutFile for platform files and clones of
// registered MemoryInFiles. A file object belongs to one user at a time; an
// output file is closed by destroying it.
#pragma once

#include "AR/Common/PL/ARPlatform.h"
#include "AR/Common/Path.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {

class InFile {
public:
    virtual bool close() = 0;
    virtual uint32_t getSize() = 0;
    virtual bool setPosition(uint32_t position) = 0;
    virtual uint32_t getPosition() = 0;
    // The bytes read.
    virtual uint32_t read(void* destination, uint32_t count) = 0;
    virtual Path getPath() = 0;
    virtual bool canSetPosition() = 0;
    virtual bool isEOF() = 0;
    virtual ~InFile() {}

    static void destroy(InFile* file) { delete file; }
};

class OutFile {
public:
    virtual bool setPosition(uint32_t position) = 0;
    virtual uint32_t getPosition() = 0;
    virtual uint32_t write(const void* data, uint32_t count) = 0;
    virtual uint32_t write(const std::string& text) = 0;
    virtual int writeFormated(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual Path getPath() = 0;
    virtual ~OutFile() {}

    static void destroy(OutFile* file) { delete file; }
};

class RawInFile : public InFile {
public:
    // Null when the platform file cannot be opened. The size leaves out the
    // last bytesToLeaveOut bytes (all of them are kept when that is not below the length).
    static RawInFile* open(const Path& path, unsigned mode, uint32_t bytesToLeaveOut);

    bool close() override;
    uint32_t getSize() override;
    bool setPosition(uint32_t position) override;
    uint32_t getPosition() override;
    uint32_t read(void* destination, uint32_t count) override;
    Path getPath() override;
    bool canSetPosition() override { return true; }
    bool isEOF() override;
    ~RawInFile() override;

    ARFileHandle getPointer() const;

private:
    struct Record;
    explicit RawInFile(Record* record) : mRecord(record) {}
    Record* mRecord;
};

// Every operation of a file that is not open answers false, 0 or the empty Path.
class RawOutFile : public OutFile {
public:
    // Bit 0 of mode appends; the other bits are the OS facade's.
    static RawOutFile* open(const Path& path, unsigned mode);

    bool setPosition(uint32_t position) override;
    uint32_t getPosition() override;
    uint32_t write(const void* data, uint32_t count) override;
    uint32_t write(const std::string& text) override;
    int writeFormated(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    Path getPath() override;
    ~RawOutFile() override;

    ARFileHandle getPointer() const;

private:
    struct Record;
    explicit RawOutFile(Record* record) : mRecord(record) {}
    Record* mRecord;
};

} // namespace Common
} // namespace AR
