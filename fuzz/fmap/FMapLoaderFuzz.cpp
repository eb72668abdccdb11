// Any bytes as a map file handed to the map loader: refused when scheduled, or
// read (processing) and inserted (write-back) into a source map that holds one
// keyframe, without reading outside the buffer and leaving the map consistent.
// The round-trip document of the container's tests is written into the corpus
// folder at start-up.
#include "FMapTestDocument.h"
#include "FuzzCorpus.h"

#include "SLAM/ConfigDefault.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Lends its one map to every request.
class OneMap : public SLAM::Mapper::ExclusiveSourceMapAccessProvider,
               public SLAM::Mapper::ExclusiveSourceMapAccessCopyMaker {
public:
    explicit OneMap(SLAM::SourceMap* map) : mMap(map) {}
    bool requestExclusiveSourceMapAccess(const SLAM::MapId&, SLAM::Mapper::ExclusiveSourceMapAccessor* a) override {
        a->onExclusiveSourceMapAccess(mMap, this);
        return true;
    }
    void updateMapCopy(const SLAM::SourceMap*) override {}

private:
    SLAM::SourceMap* mMap;
};

SLAM::Config_Vesk& config() {
    static SLAM::Config_Vesk* c = [] {
        auto* made = new SLAM::Config_Vesk();
        SLAM::ConfigDefault().set(*made);
        return made;
    }();
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FuzzCorpus::addSeed(*argc, *argv, "seed_roundtrip.fmap", FileMap::Testing::roundTripBytes());
    // The loader tests' refused documents: one part missing each.
    using FileMap::Testing::Omit;
    bool Omit::*parts[] = {&Omit::keyframes, &Omit::mapPoints, &Omit::observations, &Omit::groups,
                           &Omit::sourceMap, &Omit::anchorData};
    int n = 0;
    for (bool Omit::*part : parts) {
        const std::string name = "seed_without_" + std::to_string(n++) + ".fmap";
        FuzzCorpus::addSeed(*argc, *argv, name.c_str(),
                            FileMap::Testing::documentWithout(FileMap::Testing::omitting(part)));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FileMap::FMapData fmap(data, size);
    SLAM::SourceMap* map = SLAM::SourceMap::create(config(), nullptr);
    {
        auto k = SLAM::SourceKeyframe::createEmpty(SLAM::Pose(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                                   SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(100)),
                                                   AR::Common::UUID(), SLAM::CameraVelocityF(),
                                                   SLAM::FullCameraPtr(), 0, SLAM::KEYFRAME_PRIMARY_CAMERA, 0, 0);
        map->getKeyframeSet().addKeyframe(k);
        OneMap provider(map);
        SLAM::Mapper::MapLoader loader(config());
        const SLAM::MapId id = map->getMapInfo().id;
        if (loader.scheduleLoadMap(id, fmap, 1)) {
            loader.execute(id, &provider, nullptr);
            // Whatever the file holds, what the load put into the map is consistent.
            if (!map->checkIntegrity())
                __builtin_trap();
        }
    }
    SLAM::SourceMap::destroy(map);
    return 0;
}
