// Any bytes as a map file: the container must refuse them, or every record a
// loader reads must lie inside the buffer (the input sits in a heap block of
// exactly its size, so ASan sees any read past it). The round-trip document
// of the container's tests is written into the corpus folder at start-up.
#include "FMapTestDocument.h"
#include "FuzzCorpus.h"

#include "AR/Common/Logger.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FuzzCorpus::addSeed(*argc, *argv, "seed_roundtrip.fmap", FileMap::Testing::roundTripBytes());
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
