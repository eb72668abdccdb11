// Any bytes as a map file on disk, loaded as the debug command channel loads
// one (loadFMapFile, by file and by folder): refused, or read by a loader
// without a read outside the document; a valid document saved again must read
// back byte for byte.
#include "FMapTestDocument.h"
#include "FuzzCorpus.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string gFolder;

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FuzzCorpus::addSeed(*argc, *argv, "seed_roundtrip.fmap", FileMap::Testing::roundTripBytes());
    char pattern[] = "/tmp/fuzz_fmap_file-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    gFolder = pattern;
    // The folder form names "<folder>/map.fmap".
    mkdir((gFolder + "/in").c_str(), 0700);
    mkdir((gFolder + "/out").c_str(), 0700);
    std::atexit([] {
        for (const char* f : {"/in/map.fmap", "/out/map.fmap", "/file.fmap"})
            unlink((gFolder + f).c_str());
        rmdir((gFolder + "/in").c_str());
        rmdir((gFolder + "/out").c_str());
        rmdir(gFolder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = gFolder + "/file.fmap";
    if (!writeFile(file, data, size) || !writeFile(gFolder + "/in/map.fmap", data, size))
        std::abort();
    FileMap::FMapData byFile, byFolder;
    const bool loaded = byFile.loadFMapFile(AR::Common::Path(file));
    if (byFolder.loadFMapFile(AR::Common::Path(gFolder + "/in")) != loaded)
        __builtin_trap();
    if (!loaded)
        return 0;
    FileMap::Testing::readLikeALoader(byFile, true);
    if (!byFile.saveFMapFile(AR::Common::Path(gFolder + "/out"), false))
        __builtin_trap();
    const std::vector<uint8_t> saved = readFile(gFolder + "/out/map.fmap");
    if (saved.size() != size || !std::equal(saved.begin(), saved.end(), data))
        __builtin_trap();
    return 0;
}
