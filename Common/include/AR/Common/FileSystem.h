// AR::Common::FileSystem: the library's view of files on disk.
//
// Every operation that hands a Path to the platform layer builds the
// platform's path record with createFilePathInfo, passes it and frees it with
// deleteFilePathInfo before returning.
#pragma once

#include "AR/Common/PL/ARPlatform.h"

namespace AR {
namespace Common {

class Path;

class FileSystem {
public:
    // Copies the path's text into a new terminated array; the second pointer stays null.
    static bool createFilePathInfo(const Path& path, ARFilePath_& record);
    // Frees what createFilePathInfo made (and a second pointer, when set).
    static void deleteFilePathInfo(ARFilePath_& record);
};

} // namespace Common
} // namespace AR
