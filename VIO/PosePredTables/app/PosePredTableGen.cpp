// Build step: turns the committed weights text file into the built-in tables' source.
//
//   PosePredTableGen WEIGHTS.txt OUT.cpp
//
// Refuses (exit 1, one "error:" line on stderr, no output left behind) a malformed or
// truncated file and any weight outside (-1, 1), so that such a file fails the build.
#include "VIO/DLPoseTablesSource.h"
#include "VIO/DLPoseWeightsFile.h"

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WEIGHTS.txt OUT.cpp\n", argv[0]);
        return 2;
    }
    const std::string in = argv[1], out = argv[2];
    std::string text, comment, source, error;
    auto w = std::make_unique<VIO::DLPoseNetWeights>();
    if (!VIO::readTextFile(in, text, error) || !VIO::parseDLPoseWeights(text, *w, comment, error)) {
        std::fprintf(stderr, "%s: error: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    // The file's name only, so that the source is the same in every checkout.
    const size_t slash = in.find_last_of('/');
    const std::string name = slash == std::string::npos ? in : in.substr(slash + 1);
    const std::string header = "Built-in tables of the pose predictor. Generated at build time by PosePredTableGen\n"
                               "from " + name + "; do not edit.\n" + comment;
    // Written under a temporary name so that a failed write never leaves a partial source
    // that a later build would take as up to date.
    const std::string tmp = out + ".tmp";
    if (!VIO::dlPoseTablesSource(*w, header, source, error) || !VIO::writeTextFile(tmp, source, error)) {
        std::fprintf(stderr, "%s: error: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "%s: error: cannot rename %s to %s\n", in.c_str(), tmp.c_str(), out.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
