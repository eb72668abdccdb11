/*
 * Wraps platform file handles as input and output objects that read, write and seek by bytes. Each
 * open function obtains a handle and stores it with the path in a heap record, which the object
 * owns until it is closed or destroyed; a failed open returns null and creates no object. The
 * methods work through that record and give a neutral result, such as 0, false or an empty path,
 * once it is gone.
 */
#include "AR/Common/File.h"

#include "AR/Common/OS.h"

#include <cstdarg>
#include <cstdio>

namespace AR {
namespace Common {

struct RawInFile::Record {
    ARFileHandle handle;
    uint32_t size;
    std::string path;
};

struct RawOutFile::Record {
    ARFileHandle handle;
    std::string path;
};

RawInFile* RawInFile::open(const Path& path, unsigned mode, uint32_t bytesToLeaveOut) {
    ARFileHandle handle = OS::openFileForReading(path, mode);
    if (!handle)
        return nullptr;
    int64_t length = 0;
    // The length is found by seeking to the end and asking for the position; the seek back lets
    // the first read start at byte 0.
    arFileSetPosition(handle, 0, SEEK_END);
    arFileGetPosition(handle, &length);
    arFileSetPosition(handle, 0, SEEK_SET);
    const uint32_t full = static_cast<uint32_t>(length);
    // With 100 bytes and 16 to leave out, the size is 84. If the amount equals or exceeds the
    // length, nothing is left out. Only the reported size shrinks; read does not consult it.
    const uint32_t size = bytesToLeaveOut < full ? full - bytesToLeaveOut : full;
    return new RawInFile(new Record{handle, size, path.getString()});
}

bool RawInFile::close() {
    if (!mRecord)
        return false;
    arFileClose(mRecord->handle);
    delete mRecord;
    // Clearing the pointer makes a second close, or the one in the destructor, return false
    // without touching the handle again.
    mRecord = nullptr;
    return true;
}

uint32_t RawInFile::getSize() {
    return mRecord ? mRecord->size : 0;
}

bool RawInFile::setPosition(uint32_t position) {
    if (!mRecord)
        return false;
    // A position at or past the size moves to the end of the file instead of failing.
    if (position >= mRecord->size)
        return arFileSetPosition(mRecord->handle, 0, SEEK_END) == 0;
    return arFileSetPosition(mRecord->handle, static_cast<int64_t>(static_cast<int32_t>(position)), SEEK_SET) == 0;
}

uint32_t RawInFile::getPosition() {
    if (!mRecord)
        return 0;
    int64_t position = 0;
    arFileGetPosition(mRecord->handle, &position);
    return static_cast<uint32_t>(position);
}

uint32_t RawInFile::read(void* destination, uint32_t count) {
    if (!mRecord)
        return 0;
    const long got = arFileRead(mRecord->handle, destination, 1, count);
    // Errors and end of file both come back as 0, so callers cannot tell them apart by the count.
    return got > 0 ? static_cast<uint32_t>(got) : 0;
}

Path RawInFile::getPath() {
    return mRecord ? Path(mRecord->path) : Path();
}

bool RawInFile::isEOF() {
    return mRecord && arFileIsEOF(mRecord->handle) == 1;
}

ARFileHandle RawInFile::getPointer() const {
    return mRecord ? mRecord->handle : nullptr;
}

RawInFile::~RawInFile() {
    close();
}

RawOutFile* RawOutFile::open(const Path& path, unsigned mode) {
    // The append bit in the mode decides which open call is used.
    ARFileHandle handle = (mode & OS::FILE_MODE_APPEND) ? OS::openFileForAppending(path, mode)
                                                        : OS::openFileForWriting(path, mode);
    if (!handle)
        return nullptr;
    return new RawOutFile(new Record{handle, path.getString()});
}

bool RawOutFile::setPosition(uint32_t position) {
    if (!mRecord)
        return false;
    return arFileSetPosition(mRecord->handle, static_cast<int64_t>(static_cast<int32_t>(position)), SEEK_SET) == 0;
}

uint32_t RawOutFile::getPosition() {
    if (!mRecord)
        return 0;
    int64_t position = 0;
    arFileGetPosition(mRecord->handle, &position);
    return static_cast<uint32_t>(position);
}

uint32_t RawOutFile::write(const void* data, uint32_t count) {
    if (!mRecord)
        return 0;
    const long put = arFileWrite(mRecord->handle, data, 1, count);
    return put > 0 ? static_cast<uint32_t>(put) : 0;
}

uint32_t RawOutFile::write(const std::string& text) {
    return write(text.data(), static_cast<uint32_t>(text.size()));
}

int RawOutFile::writeFormated(const char* format, ...) {
    if (!mRecord)
        return -1;
    va_list args;
    va_start(args, format);
    // The result is held back so that va_end runs before returning.
    const int result = arFilePrintArgs(mRecord->handle, format, args);
    va_end(args);
    return result;
}

Path RawOutFile::getPath() {
    return mRecord ? Path(mRecord->path) : Path();
}

ARFileHandle RawOutFile::getPointer() const {
    return mRecord ? mRecord->handle : nullptr;
}

RawOutFile::~RawOutFile() {
    if (mRecord) {
        arFileClose(mRecord->handle);
        delete mRecord;
    }
}

} // namespace Common
} // namespace AR
