// Writes the relocaliser's test data set: the maps of every descriptor kind
// and the precomputed DLNET features of the rendered recording.
//
//   relocdata [--out FOLDER] [--images] [--asl DIR] [--query-asl DIR]
//
// --images stores the keyframe images in the maps (for debug pictures);
// --asl also writes the recording itself as an ASL folder (for the replay),
// --query-asl the second pass through the same room (queryDataset) that the
// replay relocalises against the maps. At least one of --out, --asl and
// --query-asl.
// Exits 1 when something cannot be rendered or written.
#include "RelocData/Dataset.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Sequence.h"

#include <cstdio>
#include <string>

namespace {
const char* const kUsage = "usage: relocdata [--out FOLDER] [--images] [--asl DIR] [--query-asl DIR]\n";
} // namespace

int main(int argc, char** argv) {
    RelocData::Dataset dataset = RelocData::defaultDataset();
    std::string out, asl, query;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--images") {
            dataset.storeImages = true;
        } else if (a == "--asl" && i + 1 < argc) {
            asl = argv[++i];
        } else if (a == "--query-asl" && i + 1 < argc) {
            query = argv[++i];
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (out.empty() && asl.empty() && query.empty()) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    if (!out.empty()) {
        if (!RelocData::writeDataset(dataset, out))
            return 1;
        std::printf("relocdata: %s_*.bin and QZWDetNetHardNet/ in %s\n", dataset.name.c_str(), out.c_str());
    }
    if (!asl.empty() && !AR::SceneGen::writeAslSequence(dataset.sequence, asl))
        return 1;
    if (!query.empty()) {
        if (!AR::SceneGen::writeAslSequence(RelocData::queryDataset().sequence, query))
            return 1;
        std::printf("relocdata: the second pass through the room in %s\n", query.c_str());
    }
    return 0;
}
