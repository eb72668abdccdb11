// Helpers shared by the kernel tests.
#pragma once

#include "dsp_sdk_test.h"

#include <string>

namespace kpe_test {

inline int countLogLines(const std::string& text) {
    int n = 0;
    for (const dsp_sdk_test::LogLine& l : dsp_sdk_test::logLines())
        if (l.text.find(text) != std::string::npos)
            ++n;
    return n;
}

} // namespace kpe_test
