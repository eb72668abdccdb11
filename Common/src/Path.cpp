/*
 * Keeps a path as plain text and cuts it into folder, file name and extension by looking for the
 * last separator or dot. The folder and file name queries and removeLast share lastSeparator,
 * which accepts both slash and backslash. Nothing here touches the file system.
 */
#include "AR/Common/Path.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace Common {

Path::Path(const char* nPath) {
    if (AR_CHECK(nPath))
        mPath = nPath;
}

// Plain concatenation: no separator is put in, so "a" and "b" give "ab".
Path::Path(const Path& base, const char* second) : mPath(base.mPath) {
    if (second)
        mPath += second;
}

void Path::append(const char* text) {
    if (text)
        mPath += text;
}

void Path::set(const char* nPath) {
    if (!AR_CHECK(nPath != nullptr)) {
        AR_LOG_ERROR("Trying to set Path to null string.");
        return;
    }
    mPath = nPath;
}

// Index of whichever separator comes last, 3 for "a/b\c", and 0 when there is none.
size_t Path::lastSeparator() const {
    const size_t slash = mPath.rfind('/');
    const size_t backslash = mPath.rfind('\\');
    const size_t a = slash == std::string::npos ? 0 : slash;
    const size_t b = backslash == std::string::npos ? 0 : backslash;
    return a > b ? a : b;
}

// The separator added is '/', even where the path had a backslash.
std::string Path::getFolder(bool withSeparator) const {
    const size_t sep = lastSeparator();
    if (sep == 0)
        return std::string();
    std::string folder = mPath.substr(0, sep);
    if (withSeparator)
        folder += '/';
    return folder;
}

std::string Path::getFileName() const {
    const size_t sep = lastSeparator();
    return sep == 0 ? mPath : mPath.substr(sep + 1);
}

std::string Path::getExtension() const {
    const size_t dot = mPath.rfind('.');
    return dot == std::string::npos ? std::string() : mPath.substr(dot + 1);
}

std::string Path::getFileNameWithoutExtension() const {
    const std::string name = getFileName();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// "a.txt" becomes "a", or "a." with keepDot.
void Path::removeExtension(bool keepDot) {
    const size_t dot = mPath.rfind('.');
    if (dot == std::string::npos)
        return;
    mPath.erase(keepDot ? dot + 1 : dot);
}

void Path::removeLast(bool keepSeparator) {
    const size_t sep = lastSeparator();
    if (sep == 0) {
        mPath.clear();
        return;
    }
    mPath.erase(keepSeparator ? sep + 1 : sep);
}

} // namespace Common
} // namespace AR
