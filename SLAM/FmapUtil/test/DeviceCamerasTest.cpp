// "A map of this device" on the round-trip document: its own cameras are the
// device's; a camera out by more than the tolerance, another device id, or a
// camera record without a table the comparison reads is named, never read.
#include "FileMap/DeviceCameras.h"

#include "FMapTestDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using FileMap::DeviceCalibration;
using FileMap::FMapData;
using namespace FileMap::Testing;

// The device the round-trip document was made on: its camera records and id.
DeviceCalibration deviceOf(const std::vector<uint8_t>& bytes) {
    const FMapData map(bytes.data(), bytes.size());
    DeviceCalibration device;
    for (const FileMap::Camera* camera : *map.getFMap()->cameraData()->cameras())
        device.cameras.push_back(FileMap::cameraRecordOf(*camera));
    device.deviceId = map.getDeviceId();
    return device;
}

TEST(DeviceCameras, TheMapsOwnCamerasAreTheDevicesAndOthersAreNamed) {
    const std::vector<uint8_t> bytes = roundTripBytes();
    const FMapData map(bytes.data(), bytes.size());
    ASSERT_EQ(map.contentProblem(), "");
    struct Case {
        const char* name;
        std::function<void(DeviceCalibration&)> change;
        const char* problem; // a part of it; empty: none
    } cases[] = {
        {"the same", [](DeviceCalibration&) {}, ""},
        {"focal length 1 % longer",
         [](DeviceCalibration& d) {
             for (CameraCalibrationWQT& c : d.cameras)
                 c.intrinsics.focal_length[0] *= 1.01;
         },
         ""},
        {"focal length 10 % longer",
         [](DeviceCalibration& d) {
             for (CameraCalibrationWQT& c : d.cameras)
                 c.intrinsics.focal_length[0] *= 1.1;
         },
         "the map was made with another device calibration: its camera (left 8x6 f 5.00 5.05"},
        {"another size",
         [](DeviceCalibration& d) {
             for (CameraCalibrationWQT& c : d.cameras)
                 c.intrinsics.size[0] = 16;
         },
         "is none of the device's (left 16x6"},
        {"another device id", [](DeviceCalibration& d) { d.deviceId = "dev-0043"; },
         "the map was made on device dev-0042, not on this device dev-0043"},
        // Texts of the file stand in one line.
        {"an id with a line end", [](DeviceCalibration& d) { d.deviceId = "dev\n\x1b[2J"; },
         "not on this device dev\\x0a\\x1b[2J"},
        {"no device id", [](DeviceCalibration& d) { d.deviceId.clear(); }, ""},
    };
    for (const Case& c : cases) {
        DeviceCalibration device = deviceOf(bytes);
        c.change(device);
        const std::string problem = FileMap::otherCalibrationProblem(map, device);
        if (std::string(c.problem).empty())
            EXPECT_EQ(problem, "") << c.name;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": '" << problem << "'";
    }
}

// The container lets a camera record without its intrinsics or pose through
// (only the content check refuses it): the comparison names the record
// instead of reading the missing table.
TEST(DeviceCameras, ACameraRecordWithoutATableIsNamedNotRead) {
    const DeviceCalibration device = deviceOf(roundTripBytes());
    for (const char* field : {"intrinsics", "pose"}) {
        const Missing missing{"camera", field, Missing::ContentRefused, "", ""};
        const std::vector<uint8_t> bytes = roundTripBytes(&missing);
        const FMapData map(bytes.data(), bytes.size());
        ASSERT_EQ(map.problem(), "") << field;
        EXPECT_EQ(FileMap::otherCalibrationProblem(map, device), std::string("camera left: no ") + field);
    }
}

// The record's line time (ns) and time-stamp row come from the file's
// doubles, which no check reads: one that no integer holds becomes 0.
TEST(DeviceCameras, TheRecordsIntegersAreTheFilesOrZero) {
    const struct Case {
        double lineTime, timestampRow;
        int64_t wantLineTime;
        int32_t wantRow;
    } cases[] = {
        {18500.0, 3.0, 18500, 3},
        {-5.0, -1.0, -5, -1},
        {NAN, NAN, 0, 0},
        {INFINITY, -INFINITY, 0, 0},
        {1e300, 1e300, 0, 0},
        {9.3e18, 3e9, 0, 0},
        {-9.3e18, -3e9, 0, 0},
        {9.2e18, 2.1e9, 9200000000000000000LL, 2100000000},
    };
    for (const Case& c : cases) {
        TestMap m = makeRoundTripMap();
        for (TestCamera& camera : m.cameras) {
            camera.lineTime = c.lineTime;
            camera.timestampRow = c.timestampRow;
        }
        FMapData data;
        writeTestMap(m, data);
        const CameraCalibrationWQT record = FileMap::cameraRecordOf(*data.getFMap()->cameraData()->cameras()->Get(0));
        EXPECT_EQ(record.line_time, c.wantLineTime) << c.lineTime;
        EXPECT_EQ(record.timestamp_row, c.wantRow) << c.timestampRow;
    }
}

} // namespace
