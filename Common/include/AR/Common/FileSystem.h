// AR::Common::FileSystem: the library's view of files on disk and in memory.
//
// One process-wide instance (getInstance) opens platform files and, for a
// path that no platform file answers, the registered MemoryInFiles (each
// reader gets its own clone at position 0). Directories are created, tested,
// listed and removed through the static operations.
//
// Every operation that hands a Path to the platform layer builds the
// platform's path record with createFilePathInfo, passes it and frees it with
// deleteFilePathInfo before returning.
//
// Threads: the instance is made on first use, and destroyed, under a lock;
// the registered files are not guarded, and file objects belong to one user.
#pragma once

#include "AR/Common/PL/ARPlatform.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace AR {
namespace Common {

class InFile;
class OutFile;
class MemoryInFile;
class Path;

class FileSystem {
public:
    static FileSystem& getInstance();
    // Deletes the process-wide instance when given it; any other pointer is ignored.
    static void destroy(FileSystem* fileSystem);

    virtual ~FileSystem() = default;

    // Not owned; no check for duplicates.
    void registerMemoryInFile(MemoryInFile* file);
    // Removes the first registration of file only.
    void unregisterMemoryInFile(MemoryInFile* file);

    // Copies the path's text into a new terminated array; the second pointer stays null.
    static bool createFilePathInfo(const Path& path, ARFilePath_& record);
    // Frees what createFilePathInfo made (and a second pointer, when set).
    static void deleteFilePathInfo(ARFilePath_& record);

    static Path getWorkingDirectory();
    static bool deleteFile(const Path& path);
    // With recursive, missing parents are made first (mode 0750, the platform layer's).
    static bool createDirectory(const Path& path, bool recursive);
    static bool isDirectory(const Path& path);
    static bool removeEmptyDirectory(const Path& path);
    // Names (not paths) of the directories inside path, never "." or "..".
    static Vector<std::string> getSubDirectories(const Path& path);
    static bool doesFileExist(const Path& path);
    // byteCount 0 copies the input's whole size. False on a short read or write;
    // what was written stays written.
    static bool copyFile(InFile& input, OutFile& output, uint32_t byteCount);

    // A platform file wins over a registered memory file of the same path.
    // The caller destroys the result with InFile::destroy; null when nothing answers.
    InFile* openFileForReading(const Path& path, unsigned mode, uint32_t bytesToLeaveOut);
    OutFile* openFileForWriting(const Path& path, unsigned mode);

private:
    Vector<MemoryInFile*> mMemoryFiles;
};

// Owns the process-wide FileSystem; its destructor at exit deletes it.
class FileSystemHandler {
public:
    ~FileSystemHandler();
    std::atomic<FileSystem*> fileSystem{nullptr};
    static FileSystemHandler handler;
};

} // namespace Common
} // namespace AR
