// Files of tests that write: a scratch folder below /tmp, removed with everything in it
// at the end of the test (so that no test writes into the working directory), a guard
// that runs code inside it, and a whole-file reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace AR {
namespace Common {
namespace Testing {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/artest-XXXXXX";
        if (const char* made = mkdtemp(pattern))
            mPath = made;
        else
            ADD_FAILURE() << "no scratch folder";
    }
    ~TempDir() {
        // Only the folder made above, never an empty path or anything wider.
        if (mPath.rfind("/tmp/artest-", 0) != 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // Without a folder the name points into one that does not exist, so nothing is written.
    std::string file(const std::string& name) const {
        return (mPath.empty() ? std::string("/nonexistent-test-scratch") : mPath) + "/" + name;
    }

private:
    std::string mPath;
};

// The current directory while it lives, for code that writes where it runs.
class InFolder {
public:
    explicit InFolder(const std::string& path) : mOld(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~InFolder() { std::filesystem::current_path(mOld); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path mOld;
};

// The whole file, or nothing when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace Testing
} // namespace Common
} // namespace AR
