// Any bytes as a --load-map file through the replay driver's checks before
// the run (AR::Replay::loadMapProblem): the container, the library's content
// check, then the map's cameras against a device calibration. Whatever the
// bytes, no record's field is read that is not there (ASan sees a read past
// the input's heap block), and the answer is none or one printable line.
//
// Seeds, written into the corpus folder at start-up: the map a Tracker 3.5 of
// the entry functions saves after mapping a short generated sequence of a
// room (Tracker35Map.h; 320x240, noise free), the round-trip document of the container's tests,
// and that document with each optional table or field of one record left
// out. The device is the saved map's cameras and the round-trip document's,
// with the saved map's device id.
#include "AR/Replay/Replay.h"

#include "FMapTestDocument.h"
#include "FuzzCorpus.h"
#include "Tracker35Map.h"

#include "AR/Common/Logger.h"
#include "FileMap/DeviceCameras.h"
#include "FileMap/FMapData.h"
#include "dsp_sdk_test.h"
#include "tracker_6dof.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

FileMap::DeviceCalibration* device = nullptr;

void quiet() {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    dsp_sdk_test::setMinLevel(1000);
}

void addCameras(const std::vector<uint8_t>& bytes, FileMap::DeviceCalibration& to) {
    const FileMap::FMapData map(bytes.data(), bytes.size());
    for (const FileMap::Camera* camera : *map.getFMap()->cameraData()->cameras())
        to.cameras.push_back(FileMap::cameraRecordOf(*camera));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quiet();
    std::vector<uint8_t> saved;
    {
        // A small, noise-free one: its images are rendered in a few seconds and the seed stays small.
        FuzzTracker::Tracker tracker;
        tracker.sequence.rig.width = 320;
        tracker.sequence.rig.height = 240;
        tracker.sequence.variant = AR::SceneGen::Variant::NoiseFree;
        if (tracker.start())
            saved = tracker.seed;
        int ok = 0;
        tracker_6dof_deinit(0, &ok);
    }
    const FileMap::FMapData savedDocument(saved.data(), saved.size());
    if (saved.empty() || !savedDocument.contentProblem().empty()) {
        std::fprintf(stderr, "fuzz_replay_map: the tracker saved no map a load takes to start from\n");
        __builtin_trap();
    }
    const std::vector<uint8_t> roundTrip = FileMap::Testing::roundTripBytes();
    device = new FileMap::DeviceCalibration;
    addCameras(saved, *device);
    addCameras(roundTrip, *device);
    device->deviceId = savedDocument.getDeviceId();
    FuzzCorpus::addSeed(*argc, *argv, "seed_tracker_map.fmap", saved);
    FuzzCorpus::addSeed(*argc, *argv, "seed_roundtrip.fmap", roundTrip);
    for (const FileMap::Testing::Missing& missing : FileMap::Testing::everyMissingField()) {
        const std::string name = "seed_without_" + FileMap::Testing::nameOf(missing) + ".fmap";
        FuzzCorpus::addSeed(*argc, *argv, name.c_str(), FileMap::Testing::roundTripBytes(&missing));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quiet();
    const std::vector<uint8_t> bytes(data, data + size);
    const std::string refused = AR::Replay::loadMapProblem(bytes, device);
    // The driver prints it after "--load-map FILE: " as one line.
    for (const char c : refused)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            __builtin_trap();
    return 0;
}
