// Writes the relocaliser's test data set: the maps of every descriptor kind
// and the precomputed DLNET features of the rendered recording.
//
//   relocdata --out FOLDER [--images] [--asl DIR]
//
// --images stores the keyframe images in the maps (for debug pictures);
// --asl also writes the recording itself as an ASL folder (for the replay).
// Exits 1 when something cannot be rendered or written.
#include "RelocData/Dataset.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Sequence.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    RelocData::Dataset dataset = RelocData::defaultDataset();
    std::string out, asl;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--images") {
            dataset.storeImages = true;
        } else if (a == "--asl" && i + 1 < argc) {
            asl = argv[++i];
        } else {
            std::fprintf(stderr, "usage: relocdata --out FOLDER [--images] [--asl DIR]\n");
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: relocdata --out FOLDER [--images] [--asl DIR]\n");
        return 2;
    }
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    if (!RelocData::writeDataset(dataset, out))
        return 1;
    if (!asl.empty() && !AR::SceneGen::writeAslSequence(dataset.sequence, asl))
        return 1;
    std::printf("relocdata: %s_*.bin and QZWDetNetHardNet/ in %s\n", dataset.name.c_str(), out.c_str());
    return 0;
}
