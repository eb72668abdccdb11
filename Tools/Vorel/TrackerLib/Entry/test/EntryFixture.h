// Shared pieces of the entry-function tests: a two-camera device, the
// configurations, images and IMU records, and a fixture that leaves the
// process-wide entry state idle after each test.
#pragma once

#include "LogCapture.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace EntryTesting {

// Only the right camera has a Rig element. The two cameras also differ in focal length and
// principal point, so values mixed up between them would show.
inline const char* kDevice =
    "<DeviceConfiguration deviceUID=\"uid-7\">"
    "<Camera cam_name=\"left\">"
    "<Calibration size=\"64 48\" focal_length=\"40 41\" principal_point=\"32.5 24.25\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "</Camera>"
    "<Camera cam_name=\"right\">"
    "<Calibration size=\"64 48\" focal_length=\"42 43\" principal_point=\"31 25\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"
    "</Camera>"
    "<SFConfig><Stateinit tbc=\"0.01 0.02 0.03\" ombc=\"0 0 0\" delta=\"0.002\"/></SFConfig></DeviceConfiguration>";

inline const char* kSynthetic = "<Config><SyntheticTracker enabled=\"true\" x=\"1\" y=\"2\" z=\"3\"/></Config>";

constexpr int64_t kMs = 1000000;

inline std::vector<tracker_6dof_camera_id> camIds(std::initializer_list<const char*> names) {
    std::vector<tracker_6dof_camera_id> ids;
    for (const char* n : names) {
        tracker_6dof_camera_id id{};
        // The record was zeroed and at most size - 1 characters are copied, so the name stays
        // terminated and a longer one is cut.
        std::strncpy(id.name, n, sizeof id.name - 1);
        ids.push_back(id);
    }
    return ids;
}

inline int deviceInit(const std::string& config, const char* device, std::initializer_list<const char*> names) {
    const auto ids = camIds(names);
    // The entry functions answer twice: the return value, expected to be 0 here, and this flag.
    // Starting at -1 separates a call that did not write the flag from one that reported failure.
    int successful = -1;
    // A null device is passed on with length 0, so tests can leave out the device configuration.
    // The ids only need to live as long as the call.
    EXPECT_EQ(tracker_6dof_device_init(0, &successful, reinterpret_cast<const uint8_t*>(config.c_str()),
                                       int(config.size()), reinterpret_cast<const uint8_t*>(device),
                                       device ? int(std::strlen(device)) : 0, ids.data(), int(ids.size())),
              0);
    return successful;
}

// One 16-byte aligned grey image per camera.
struct Images {
    std::vector<uint8_t*> buffers;
    std::vector<tracker_6dof_gray_image> records;
    Images(std::initializer_list<const char*> names, int64_t t, int w = 64, int h = 48) {
        for (const char* n : names) {
            // aligned_alloc wants a size that is a multiple of the alignment, so w * h should be
            // divisible by 16: 64 * 48 = 3072 = 192 * 16.
            uint8_t* b = static_cast<uint8_t*>(std::aligned_alloc(16, size_t(w) * h));
            std::memset(b, 0x5a, size_t(w) * h);
            buffers.push_back(b);
            tracker_6dof_gray_image im{};
            im.width = w;
            im.height = h;
            // Rows have no padding, which is why the buffer length below is simply w * h.
            im.stride = w;
            im.timestamp = t;
            im.buf = b;
            im.bufLen = w * h;
            std::strncpy(im.cam_id.name, n, sizeof im.cam_id.name - 1);
            records.push_back(im);
        }
    }
    // The records point into these buffers, so the object must live until the call that uses them
    // is over.
    ~Images() {
        for (uint8_t* b : buffers)
            std::free(b);
    }
    // A copy would hold the same raw pointers and free them a second time.
    Images(const Images&) = delete;
    Images& operator=(const Images&) = delete;
};

inline int cameraUpdate(const Images& images, tracker_6dof_pose* pose) {
    int successful = -1;
    EXPECT_EQ(tracker_6dof_cameraupdate(0, &successful, 0, images.records.data(), int(images.records.size()), pose),
              0);
    return successful;
}

inline tracker_6dof_sensor_data sensor(int64_t t, int32_t type, float x = 0, float y = 0, float z = 0) {
    tracker_6dof_sensor_data d{};
    d.timestamp = t;
    d.type = type;
    d.data[0] = x;
    d.data[1] = y;
    d.data[2] = z;
    return d;
}

inline int imuUpdate(const std::vector<tracker_6dof_sensor_data>& samples, tracker_6dof_pose* pose) {
    int successful = -1;
    EXPECT_EQ(tracker_6dof_imuupdate(0, &successful, samples.data(), int(samples.size()), pose), 0);
    return successful;
}

// A pose record filled with a pattern, to see which fields a call wrote.
inline tracker_6dof_pose poisonedPose() {
    tracker_6dof_pose p;
    // The pattern covers the whole record, padding included, because untouched compares all bytes
    // and not field by field.
    std::memset(&p, 0x7b, sizeof p);
    return p;
}

inline bool untouched(const tracker_6dof_pose& p) {
    const tracker_6dof_pose q = poisonedPose();
    return std::memcmp(&p, &q, sizeof p) == 0;
}

class EntryTest : public ::testing::Test {
protected:
    // Logger state is shared by the process, so each test starts from a fresh one.
    void SetUp() override { AR::Common::Testing::resetLogger(); }
    // Runs after tests that did not initialise anything too, so the flag is ignored. Without it
    // the tracker of one test would still be there in the next.
    void TearDown() override {
        int successful = 0;
        tracker_6dof_deinit(0, &successful);
    }
};

} // namespace EntryTesting
