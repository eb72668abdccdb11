// Any bytes as a map file: the container must refuse them, or every record a
// loader reads must lie inside the buffer (the input sits in a heap block of
// exactly its size, so ASan sees any read past it). The round-trip document
// of the container's tests is written into the corpus folder at start-up.
#include "FMapTestDocument.h"

#include "AR/Common/Logger.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        struct stat info;
        if (arg[0] == '-' || stat(arg, &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // The first folder is the corpus libFuzzer writes to.
        const std::string seed = std::string(arg) + "/seed_roundtrip.fmap";
        if (stat(seed.c_str(), &info) != 0) {
            const std::vector<uint8_t> bytes = FileMap::Testing::roundTripBytes();
            if (FILE* f = std::fopen(seed.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), f);
                std::fclose(f);
            }
        }
        break;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FileMap::FMapData fmap(data, size);
    if (fmap.isValid())
        FileMap::Testing::readLikeALoader(fmap, true);
    else
        fmap.getDeviceId();
    return 0;
}
