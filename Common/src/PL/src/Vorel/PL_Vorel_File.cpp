// Files through the C library's streams.
#include "AR/Common/PL/ARPlatformInternal.h"
#include "AR/Common/StringTool.h"
#include "PL_Vorel_Private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using AR::Common::StringTool;
using AR::Common::PL::fail;

namespace {

FILE* stream(ARFileHandle file) {
    return static_cast<FILE*>(file);
}

} // namespace

extern "C" int arPlFileModeFromFlags(unsigned long flags, char mode[4]) {
    struct Row {
        unsigned long flags;
        const char* mode;
    };
    static const Row kRows[] = {
        {AR_FILE_READ, "r"},
        {AR_FILE_WRITE | AR_FILE_CREATE | AR_FILE_TRUNCATE, "w"},
        {AR_FILE_APPEND | AR_FILE_CREATE, "a"},
        {AR_FILE_READ | AR_FILE_WRITE, "r+"},
        {AR_FILE_READ | AR_FILE_WRITE | AR_FILE_CREATE | AR_FILE_TRUNCATE, "w+"},
        {AR_FILE_READ | AR_FILE_APPEND | AR_FILE_CREATE, "a+"},
    };
    const unsigned long base = flags & ~(AR_FILE_BINARY | AR_FILE_TEXT);
    for (const Row& row : kRows) {
        if (row.flags != base)
            continue;
        size_t n = std::strlen(row.mode);
        std::memcpy(mode, row.mode, n);
        if (flags & AR_FILE_BINARY)
            mode[n++] = 'b';
        else if (flags & AR_FILE_TEXT)
            mode[n++] = 't';
        mode[n] = '\0';
        return 0;
    }
    return -1;
}

extern "C" ARFileHandle arFileOpen(const ARFilePath_* path, unsigned long flags) {
    if (!path) {
        fail(AR_PL_ERROR_PARAMETER, "arFileOpen(): Path parameter is invalid");
        return nullptr;
    }
    if (!path->name) {
        fail(AR_PL_ERROR_PARAMETER, "arFileOpen(): Name parameter is invalid");
        return nullptr;
    }
    char mode[4];
    if (arPlFileModeFromFlags(flags, mode) != 0) {
        fail(AR_PL_ERROR_PARAMETER,
             StringTool::format_string("arFileOpen(): Invalid mode flags (%d)", static_cast<int>(flags)));
        return nullptr;
    }
    FILE* f = std::fopen(path->name, mode);
    if (!f) {
        fail(AR_PL_ERROR_FAILED, StringTool::format_string("arFileOpen(): Failed to open file: %s\n", path->name));
        return nullptr;
    }
    return f;
}

extern "C" int arFileClose(ARFileHandle file) {
    if (!file)
        return fail(AR_PL_ERROR_PARAMETER, "arFileClose(): Invalid handle value");
    if (std::fclose(stream(file)) != 0)
        return fail(AR_PL_ERROR_FAILED, "arFileClose(): Failed to close file");
    return 0;
}

extern "C" int arFileFlush(ARFileHandle file) {
    if (!file)
        return fail(AR_PL_ERROR_PARAMETER, "arFileFlush(): Invalid handle value");
    if (std::fflush(stream(file)) != 0)
        return fail(AR_PL_ERROR_FAILED, "arFileFlush(): Failed to flush file");
    return 0;
}

extern "C" long arFileRead(ARFileHandle file, void* buffer, size_t size, size_t count) {
    if (!file || !buffer)
        return fail(AR_PL_ERROR_PARAMETER, "arFileRead(): Invalid parameter values");
    size_t n = std::fread(buffer, size, count, stream(file));
    if (n < count && !std::feof(stream(file))) {
        fail(AR_PL_ERROR_FAILED,
             StringTool::format_string("arFileRead(): Failed to read data from file (expected: %d, read: %d)",
                                       static_cast<int>(size * count), static_cast<int>(n)));
    }
    return static_cast<long>(n);
}

extern "C" long arFileWrite(ARFileHandle file, const void* data, size_t size, size_t count) {
    if (!file || !data)
        return fail(AR_PL_ERROR_PARAMETER, "arFileWrite(): Invalid parameter values");
    size_t n = std::fwrite(data, size, count, stream(file));
    if (std::fflush(stream(file)) != 0) {
        // Items left in the stream's buffer never reach the file (a full disk):
        // none count as written, so callers see the short write.
        arLogMessage(4, "AR", "arFileWrite(): Failed to flush file");
        return 0;
    }
    return static_cast<long>(n);
}

extern "C" int arFilePrintArgs(ARFileHandle file, const char* format, va_list args) {
    if (!file)
        return fail(AR_PL_ERROR_PARAMETER, "arFilePrint(): Invalid handle value");
    if (!format)
        return 0;
    int n = std::vfprintf(stream(file), format, args);
    if (std::fflush(stream(file)) != 0) {
        arLogMessage(4, "AR", "arFilePrint(): Failed to flush file");
        return 0;
    }
    return n < 0 ? 0 : n;
}

extern "C" int arFilePrint(ARFileHandle file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = arFilePrintArgs(file, format, args);
    va_end(args);
    return n;
}

extern "C" int arFileIsEOF(ARFileHandle file) {
    if (!file) {
        fail(AR_PL_ERROR_PARAMETER, "arFileIsEOF(): Invalid handle value");
        return 1;
    }
    return std::feof(stream(file)) != 0;
}

extern "C" int arFileSetPosition(ARFileHandle file, int64_t offset, int origin) {
    if (!file)
        return fail(AR_PL_ERROR_PARAMETER, "arFileSetPosition(): Invalid handle value");
    if (std::fseek(stream(file), static_cast<long>(offset), origin) != 0)
        return fail(AR_PL_ERROR_FAILED, "arFileSetPosition(): Failed to reposition file position indicator");
    return 0;
}

extern "C" int arFileGetPosition(ARFileHandle file, int64_t* position) {
    if (!file || !position)
        return fail(AR_PL_ERROR_PARAMETER, "arFileGetPosition(): Invalid handle value");
    long p = std::ftell(stream(file));
    if (p < 0)
        return fail(AR_PL_ERROR_FAILED, "arFileGetPosition(): Failed to get current file position");
    *position = static_cast<int64_t>(p);
    return 0;
}

extern "C" int arFileExists(const ARFilePath_* path) {
    if (!path) {
        fail(AR_PL_ERROR_PARAMETER, "arFileExists(): Path parameter is invalid");
        return 0;
    }
    if (!path->name || path->name[0] == '\0')
        return 0;
    errno = ENOENT;
    struct stat st;
    if (stat(path->name, &st) == 0)
        return 1;
    // Something is there when the query failed for another reason than absence.
    return errno != ENOENT;
}

extern "C" int arFileDeleteFile(const ARFilePath_* path) {
    if (!path)
        return fail(AR_PL_ERROR_PARAMETER, "arFileDeleteFile(): Path parameter is invalid");
    if (!path->name)
        return fail(AR_PL_ERROR_PARAMETER, "arFileDeleteFile(): Path name is invalid");
    return unlink(path->name) == 0 ? 0 : -1;
}

extern "C" int arFileCreateDirectory(const ARFilePath_* path) {
    if (!path)
        return fail(AR_PL_ERROR_PARAMETER, "arFileCreateDirectory(); Path parameter is invalid");
    if (!path->name)
        return fail(AR_PL_ERROR_PARAMETER, "arFileCreateDirectory(): Path name is invalid");
    return mkdir(path->name, 0750) == 0 ? 0 : -1;
}

extern "C" int arFileDeleteEmptyDirectory(const ARFilePath_* path) {
    if (!path)
        return fail(AR_PL_ERROR_PARAMETER, "arFileDeleteEmptyDirectory(): Path parameter is invalid");
    if (!path->name)
        return fail(AR_PL_ERROR_PARAMETER, "arFileDeleteEmptyDirectory(): Path name is invalid");
    return rmdir(path->name) == 0 ? 0 : -1;
}

extern "C" int arFileGetPathInfo(const ARFilePath_* /*path*/, void* /*info*/) {
    return fail(AR_PL_ERROR_FAILED, "arFileGetPathInfo(): Not implemented for Vorel.");
}

extern "C" int arFileGetAbsolutePath(const ARFilePath_* /*path*/, char* /*buffer*/, unsigned* /*length*/) {
    return fail(AR_PL_ERROR_FAILED, "arFileGetAbsolutePath(): Not implemented for Vorel.");
}
