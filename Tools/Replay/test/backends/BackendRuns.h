// Shared by the back-end replay tests: generated recordings written once per
// test program, the shipped configurations of Tools/Replay/configs/ with
// attributes set, and one replay inside a scratch working directory.
#pragma once

#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Sequence.h"
#include "ReplayFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace AR {
namespace Replay {
namespace Testing {

// The ASL folder of the sequence, written on the first call with this name.
inline const std::string& recording(const std::string& name, const SceneGen::SequenceConfig& config) {
    static Common::Testing::TempDir* dir = new Common::Testing::TempDir;
    static std::map<std::string, std::string> roots;
    std::string& root = roots[name];
    if (root.empty()) {
        Common::Logger::getInstance().setLevel(Common::Logger::WARNING);
        root = dir->path() + "/" + name;
        EXPECT_TRUE(SceneGen::writeAslSequence(config, root)) << name;
    }
    return root;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shipped configuration with some attributes set (dotted keys).
inline std::string shipped(const std::string& name, const std::vector<std::pair<std::string, std::string>>& set = {}) {
    Common::ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(readText(std::string(AR_REPLAY_CONFIGS) + "/" + name).c_str())) << name;
    for (const auto& kv : set)
        node.setDescendentAttribute(kv.first, kv.second);
    std::ostringstream out;
    node.writeToXML(out, 2);
    return out.str();
}

struct Result {
    int code = -1;
    std::string err;
    Summary summary;
};

// One replay inside a scratch working directory (the back-ends write their
// statistics there), the library's lines captured into err.
inline Result replay(const Common::Testing::TempDir& dir, const std::string& folder, const std::string& config,
                     Options o = Options()) {
    o.folder = folder;
    o.library = AR_TRACKER_LIBRARY;
    o.captureLibraryOutput = true;
    o.configFile = dir.file("config.xml");
    std::ofstream(o.configFile) << config;
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Result r;
    r.code = run(o, out, err, &r.summary);
    r.err = contentOf(err);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(chdir(old), 0);
    return r;
}

} // namespace Testing
} // namespace Replay
} // namespace AR
