#include "AR/Common/FileSystem.h"

#include "AR/Common/File.h"
#include "AR/Common/Logger.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace AR {
namespace Common {

FileSystemHandler FileSystemHandler::handler;

FileSystemHandler::~FileSystemHandler() {
    delete fileSystem;
    fileSystem = nullptr;
}

namespace {

// The platform call with the path's record built and freed around it.
template <typename F>
int withPathRecord(const Path& path, F call) {
    ARFilePath_ record{};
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

FileSystem& FileSystem::getInstance() {
    if (!FileSystemHandler::handler.fileSystem)
        FileSystemHandler::handler.fileSystem = new FileSystem();
    return *FileSystemHandler::handler.fileSystem;
}

void FileSystem::destroy(FileSystem* fileSystem) {
    if (fileSystem && fileSystem == FileSystemHandler::handler.fileSystem) {
        delete fileSystem;
        FileSystemHandler::handler.fileSystem = nullptr;
    }
}

void FileSystem::registerMemoryInFile(MemoryInFile* file) {
    mMemoryFiles.push_back(file);
}

void FileSystem::unregisterMemoryInFile(MemoryInFile* file) {
    for (auto it = mMemoryFiles.begin(); it != mMemoryFiles.end(); ++it)
        if (*it == file) {
            mMemoryFiles.erase(it);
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
    const std::string prefix = (!text.empty() && text.back() == '/') ? text : text + "/";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat entryInfo;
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
        const uint32_t got = input.read(buffer, want);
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
