// Shared by the replay tests: small generated recordings (written once per
// test program and duration), and what a stream or text holds.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Sequence.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace AR {
namespace Replay {
namespace Testing {

// seconds of 64x48 noise-free stereo at 20 Hz with ground truth, and a
// configuration of the synthetic back-end (synthetic.xml) beside it.
inline const std::string& smallRecording(double seconds) {
    static std::map<double, std::string> roots;
    static Common::Testing::TempDir* dir = new Common::Testing::TempDir;
    std::string& root = roots[seconds];
    if (root.empty()) {
        Common::Logger::getInstance().setLevel(Common::Logger::WARNING);
        SceneGen::SequenceConfig config;
        config.durationSeconds = seconds;
        config.rig.width = 64;
        config.rig.height = 48;
        config.rig.rateHz = 20.0;
        config.supersample = 1;
        root = dir->path() + "/seq" + std::to_string(roots.size());
        EXPECT_TRUE(SceneGen::writeAslSequence(config, root));
    }
    return root;
}

// Everything written to f so far; f stays open.
inline std::string contentOf(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace Testing
} // namespace Replay
} // namespace AR
