// Path records for the platform file functions.
#include "AR/Common/FileSystem.h"
#include "AR/Common/Path.h"

#include <cstring>
#include <new>

namespace AR {
namespace Common {

// On success the record owns a terminated copy of the path text, to be released with
// deleteFilePathInfo. On failed allocation it is left untouched.
bool FileSystem::createFilePathInfo(const Path& path, ARFilePath_& record) {
    const size_t length = path.length();
    char* text = new (std::nothrow) char[length + 1];
    if (!text)
        return false;
    std::memcpy(text, path.c_str(), length);
    text[length] = '\0';
    record.name = text;
    record.data = nullptr;
    return true;
}

void FileSystem::deleteFilePathInfo(ARFilePath_& record) {
    delete record.data;
    // Cleared pointers make a repeated call harmless.
    record.data = nullptr;
    delete[] record.name;
    record.name = nullptr;
}

} // namespace Common
} // namespace AR
