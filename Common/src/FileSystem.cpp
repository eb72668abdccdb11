/*
 * Provides a shared file system object for file and directory operations, and opens files from
 * disk or from registered memory. The instance is created on first use and held by a static
 * handler, which deletes it at exit. Most path operations build a temporary platform record, make
 * one call and free the record, while directory queries go through stat and readdir. Reading tries
 * the disk first and falls back to the registered memory files.
 */
#include "AR/Common/FileSystem.h"

#include "AR/Common/File.h"
#include "AR/Common/Logger.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>

namespace AR {
namespace Common {

FileSystemHandler FileSystemHandler::handler;

FileSystemHandler::~FileSystemHandler() {
    // The pointer is swapped for null as it is taken, so the handler no longer refers to the
    // deleted object.
    delete fileSystem.exchange(nullptr);
}

namespace {

// The platform call with the path's record built and freed around it.
template <typename F>
int withPathRecord(const Path& path, F call) {
    ARFilePath_ record{};
    // Returns -1 without making the call. Callers compare with exactly 0 or 1, so this counts as
    // failure or as "does not exist".
    if (!FileSystem::createFilePathInfo(path, record))
        return -1;
    const int result = call(&record);
    FileSystem::deleteFilePathInfo(record);
    return result;
}

// stat of the text, logging a failure; null when it failed.
bool statPath(const std::string& text, struct stat& info) {
    if (stat(text.c_str(), &info) == 0)
        return true;
    AR_LOG_ERROR("Failed to stat path '%s'", text.c_str());
    return false;
}

} // namespace

namespace {

// Threads of the mapper, the relocaliser and the debug writers can all be the first user.
std::mutex& instanceMutex() {
    // A local static is built on first call, and the language makes that thread-safe, so the mutex
    // is ready however early getInstance runs.
    static std::mutex mutex;
    return mutex;
}

} // namespace

FileSystem& FileSystem::getInstance() {
    std::atomic<FileSystem*>& held = FileSystemHandler::handler.fileSystem;
    // Usual path without the lock. The acquire pairs with the release store below, so a thread
    // that sees the pointer also sees the finished object.
    if (FileSystem* fileSystem = held.load(std::memory_order_acquire))
        return *fileSystem;
    std::lock_guard<std::mutex> lock(instanceMutex());
    // Looked up again because another thread may have created the instance while this one waited.
    // The mutex already gives the ordering, so relaxed is enough.
    FileSystem* fileSystem = held.load(std::memory_order_relaxed);
    if (!fileSystem) {
        fileSystem = new FileSystem();
        held.store(fileSystem, std::memory_order_release);
    }
    return *fileSystem;
}

void FileSystem::destroy(FileSystem* fileSystem) {
    std::lock_guard<std::mutex> lock(instanceMutex());
    // Only the current instance is deleted; null or any other pointer is ignored. References
    // obtained from getInstance are invalid afterwards.
    if (fileSystem && fileSystem == FileSystemHandler::handler.fileSystem.load(std::memory_order_relaxed)) {
        FileSystemHandler::handler.fileSystem.store(nullptr, std::memory_order_relaxed);
        delete fileSystem;
    }
}

void FileSystem::registerMemoryInFile(MemoryInFile* file) {
    // The pointer is kept and used later by openFileForReading, so a file must be unregistered
    // before it is destroyed.
    mMemoryFiles.push_back(file);
}

void FileSystem::unregisterMemoryInFile(MemoryInFile* file) {
    for (auto it = mMemoryFiles.begin(); it != mMemoryFiles.end(); ++it)
        if (*it == file) {
            mMemoryFiles.erase(it);
            // Leaving at once matters, since erase invalidates the iterator. Only the first match
            // is removed.
            return;
        }
}

Path FileSystem::getWorkingDirectory() {
    return Path();
}

bool FileSystem::deleteFile(const Path& path) {
    return withPathRecord(path, [](const ARFilePath_* r) { return arFileDeleteFile(r); }) == 0;
}

bool FileSystem::isDirectory(const Path& path) {
    struct stat info;
    if (!statPath(path.getString(), info))
        return false;
    return (info.st_mode & 0x4000) != 0;
}

bool FileSystem::createDirectory(const Path& path, bool recursive) {
    if (recursive) {
        Path parent(path);
        parent.removeLast(false);
        // Missing parents are created first; the recursion ends at an empty path or an existing
        // directory. Testing a missing parent logs a stat error even when creation then succeeds.
        if (!parent.empty() && !isDirectory(parent) && !createDirectory(parent, true))
            return false;
    }
    return withPathRecord(path, [](const ARFilePath_* r) { return arFileCreateDirectory(r); }) == 0;
}

bool FileSystem::removeEmptyDirectory(const Path& path) {
    return withPathRecord(path, [](const ARFilePath_* r) { return arFileDeleteEmptyDirectory(r); }) == 0;
}

Vector<std::string> FileSystem::getSubDirectories(const Path& path) {
    Vector<std::string> names;
    const std::string& text = path.getString();
    struct stat info;
    if (!statPath(text, info))
        return names;
    if (!(info.st_mode & 0x4000)) {
        AR_LOG_ERROR("Path '%s' not a directory", text.c_str());
        return names;
    }
    DIR* dir = opendir(text.c_str());
    if (!dir) {
        AR_LOG_ERROR("Failed opening directory '%s' with error %u", text.c_str(), unsigned(errno));
        return names;
    }
    // Entry names are relative to the directory, so stat needs them with its path in front, joined
    // by a single slash.
    const std::string prefix = (!text.empty() && text.back() == '/') ? text : text + "/";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat entryInfo;
        // stat follows links, so a link to a directory is listed. An entry that cannot be examined
        // is skipped silently.
        if (stat((prefix + name).c_str(), &entryInfo) == 0 && (entryInfo.st_mode & 0x4000))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool FileSystem::doesFileExist(const Path& path) {
    return withPathRecord(path, [](const ARFilePath_* r) { return arFileExists(r); }) == 1;
}

bool FileSystem::copyFile(InFile& input, OutFile& output, uint32_t byteCount) {
    constexpr uint32_t kChunk = 65536;
    // A byteCount of 0 means the whole input; if that is empty too, the copy succeeds without
    // writing.
    uint32_t expected = byteCount ? byteCount : input.getSize();
    if (expected == 0)
        return true;
    unsigned char* buffer = static_cast<unsigned char*>(OS::allocMem(kChunk));
    if (!buffer)
        return false;
    bool ok = false;
    for (;;) {
        // Never more than remains: a part copy must not write past its count.
        const uint32_t want = expected < kChunk ? expected : kChunk;
        // 150000 bytes go as 65536, 65536 and 18928. Short reads are fine, since the loop counts
        // what actually arrived.
        const uint32_t got = input.read(buffer, want);
        // Input that ends before the expected count makes the copy fail, though the bytes already
        // written stay in the output.
        if (got == 0)
            break;
        if (output.write(buffer, got) != got)
            break;
        expected -= got;
        if (expected == 0) {
            ok = true;
            break;
        }
    }
    OS::freeMem(buffer);
    return ok;
}

InFile* FileSystem::openFileForReading(const Path& path, unsigned mode, uint32_t bytesToLeaveOut) {
    if (InFile* file = RawInFile::open(path, mode, bytesToLeaveOut))
        return file;
    for (MemoryInFile* registered : mMemoryFiles)
        if (registered->getPath() == path) {
            auto* clone = new MemoryInFile();
            // Each reader gets its own clone, so its position does not disturb the registered file
            // or other readers. The caller owns the returned object.
            clone->clone(*registered);
            clone->setPosition(0);
            return clone;
        }
    return nullptr;
}

OutFile* FileSystem::openFileForWriting(const Path& path, unsigned mode) {
    return RawOutFile::open(path, mode);
}

} // namespace Common
} // namespace AR
