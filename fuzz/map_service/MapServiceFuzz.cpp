// Any bytes as a map file loaded into a running Tracker 3.5 through
// mapsvcCmd_load_map, then the running map saved through mapsvcCmd_save_map,
// as the phone's service would do next. At start-up the tracker (the mapper in
// step with the frames) maps a short generated sequence of a room; its saved
// map is the seed, so the mutations are of a real map. Whatever a load took,
// the save must succeed with a document that verifies. The running map is
// started again when loads have made it much larger than the seed.
#include "Tracker35Map.h"

#include "FuzzCorpus.h"
#include "FileMap/FMapData.h"
#include "dsp_sdk_test.h"
#include "mapsvcCmd.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using FuzzTracker::Tracker;

Tracker* tracker = nullptr;

void quiet() {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    dsp_sdk_test::setMinLevel(1000);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet();
    tracker = new Tracker;
    if (!tracker->start()) {
        std::fprintf(stderr, "fuzz_map_service: the tracker made no map to start from\n");
        __builtin_trap();
    }
    FuzzCorpus::addSeed(*argc, *argv, "seed_tracker_map.fmap", tracker->seed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quiet();
    int loaded = -1;
    mapsvcCmd_load_map(0, &loaded, size ? data : nullptr, int(size > size_t(INT32_MAX) ? INT32_MAX : size));
    const std::vector<uint8_t> saved = tracker->save();
    // Whatever was taken in saves again, as a document a reader can take.
    if (saved.empty() || !FileMap::FMapData(saved.data(), saved.size()).problem().empty())
        __builtin_trap();
    if (saved.size() > 4 * tracker->seed.size() && !tracker->start())
        __builtin_trap();
    return 0;
}
