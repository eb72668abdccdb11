// AR::Common::Path: a file path as plain text. '/' and '\' both separate
// folders when a path is taken apart; nothing is normalised, resolved or
// compared with the file system. Combining is plain concatenation: a folder
// that is to receive a file name must end in a separator first.
// A value type; it takes no lock.
#pragma once

#include <string>

namespace AR {
namespace Common {

class Path {
public:
    Path() = default;
    // A null text is reported and gives the empty path.
    Path(const char* path);
    Path(const std::string& path) : mPath(path) {}
    Path(const Path& base, const char* second);
    Path(const Path& base, const std::string& second) : mPath(base.mPath + second) {}
    Path(const Path& base, const Path& second) : mPath(base.mPath + second.mPath) {}

    void append(const char* text);
    void append(const std::string& text) { mPath += text; }
    // A null text is reported and leaves the path unchanged.
    void set(const char* path);
    void set(const std::string& path) { mPath = path; }

    bool operator==(const Path& other) const { return mPath == other.mPath; }
    bool operator!=(const Path& other) const { return !(*this == other); }

    size_t length() const { return mPath.length(); }
    bool empty() const { return mPath.empty(); }
    const std::string& getString() const { return mPath; }
    const char* c_str() const { return mPath.c_str(); }

    // The text before the last separator, followed by "/" when withSeparator.
    std::string getFolder(bool withSeparator) const;
    std::string getFileName() const;
    // The text after the last '.' anywhere in the path.
    std::string getExtension() const;
    std::string getFileNameWithoutExtension() const;
    void removeExtension(bool keepDot);
    void removeLast(bool keepSeparator);

private:
    // Position of the last '/' or '\'; 0 means none (also a separator at the start).
    size_t lastSeparator() const;

    std::string mPath;
};

} // namespace Common
} // namespace AR
