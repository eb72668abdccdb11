// The loop closer writes its debug files into the working directory: tests
// that export run inside a scratch folder, removed with its files at the end.
#pragma once

#include "../../../Common/test/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace SLAM {
namespace Testing {

class InScratchDirectory {
public:
    InScratchDirectory() {
        char buffer[4096];
        if (getcwd(buffer, sizeof(buffer))) mOld = buffer;
        if (mDir.path().empty() || chdir(mDir.path().c_str()) != 0) ADD_FAILURE() << "cannot enter the scratch folder";
    }
    ~InScratchDirectory() {
        if (mOld.empty() || chdir(mOld.c_str()) != 0) ADD_FAILURE() << "cannot return to " << mOld;
    }
    InScratchDirectory(const InScratchDirectory&) = delete;
    InScratchDirectory& operator=(const InScratchDirectory&) = delete;

private:
    AR::Common::Testing::TempDir mDir; // removed after the way back
    std::string mOld;
};

} // namespace Testing
} // namespace SLAM
