// A Tracker 3.5 of the entry functions in this process, with the mapper in
// step with the frames, that maps a short generated sequence of a room as the
// phone's service would feed it: the map it then saves through
// mapsvcCmd_save_map is a real map for the harnesses that take map files.
// Needs the Tracker 3.5 entry test headers on the include path
// (Tools/Vorel/TrackerLib/Entry/test, TrackerInterface/test, Common/test).
#pragma once

#include "MappingScenarios.h"

#include "mapsvcCmd.h"
#include "tracker_6dof.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace FuzzTracker {

// The generated sequence streamed into the entry functions, as the service does:
// the IMU pairs since the last frame, then the stereo pair.
class EntryFeeder : public VIO::EndToEnd::PairFeeder {
public:
    explicit EntryFeeder(VIO::EndToEnd::Run& run) : PairFeeder(run) {}
    size_t tracked = 0;

protected:
    void sample(const AR::SceneGen::ImuSample& s) override {
        for (int type : {1, 0}) {
            tracker_6dof_sensor_data d{};
            d.timestamp = s.tNs;
            const AR::SceneGen::Vec3& v = type == 1 ? s.gyro : s.accel;
            for (int i = 0; i < 3; ++i)
                d.data[i] = float(v[i]);
            d.type = type;
            mImu.push_back(d);
        }
    }
    void pair(int64_t tNs, AR::CV::Image8 (&pair)[2]) override {
        tracker_6dof_pose pose{};
        int ok = 0;
        if (!mImu.empty())
            tracker_6dof_imuupdate(0, &ok, mImu.data(), int(mImu.size()), &pose);
        mImu.clear();
        tracker_6dof_gray_image images[2] = {};
        for (int c = 0; c < 2; ++c) {
            images[c].width = pair[c].width();
            images[c].height = pair[c].height();
            images[c].stride = pair[c].stride();
            images[c].timestamp = tNs;
            images[c].buf = pair[c].pixels();
            images[c].bufLen = pair[c].stride() * pair[c].height();
            std::snprintf(images[c].cam_id.name, sizeof images[c].cam_id.name, "cam%d", c);
        }
        tracker_6dof_cameraupdate(0, &ok, tNs, images, 2, &pose);
        tracked += ok == 1 && pose.pose_quality == 1.0f;
    }

private:
    std::vector<tracker_6dof_sensor_data> mImu;
};

struct Tracker {
    VIO::EndToEnd::VectorUnits units;
    AR::SceneGen::SequenceConfig sequence;
    VIO::EndToEnd::Device device;
    std::vector<uint8_t> seed;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(size_t(8) << 20);

    // 2.5 s in the room of random cell greys, with the noisy variant's figures.
    Tracker() {
        sequence = VIO::EndToEnd::noisySequence(2.5);
        sequence.texture = AR::SceneGen::Texture::Random;
    }

    // The saved running map, or empty.
    std::vector<uint8_t> save() {
        int ok = 0, size = 0;
        mapsvcCmd_save_map(0, &ok, buffer.data(), int(buffer.size()), &size);
        if (!ok && size > int(buffer.size())) {
            buffer.resize(size_t(size));
            mapsvcCmd_save_map(0, &ok, buffer.data(), int(buffer.size()), &size);
        }
        return ok == 1 ? std::vector<uint8_t>(buffer.begin(), buffer.begin() + size) : std::vector<uint8_t>();
    }

    // A new tracker that has mapped the sequence, its map saved in seed; false
    // when it could not.
    bool start() {
        int ok = 0;
        tracker_6dof_deinit(0, &ok);
        if (device.xml.empty() && !device.load(sequence))
            return false;
        const std::string config = MappingScenarios::steppedTracker35Config(false);
        tracker_6dof_camera_id ids[2] = {};
        std::strcpy(ids[0].name, "cam0");
        std::strcpy(ids[1].name, "cam1");
        tracker_6dof_device_init(0, &ok, reinterpret_cast<const uint8_t*>(config.data()), int(config.size()),
                                 reinterpret_cast<const uint8_t*>(device.xml.data()), int(device.xml.size()), ids, 2);
        if (ok != 1)
            return false;
        VIO::EndToEnd::Run run;
        EntryFeeder feeder(run);
        AR::SceneGen::generateSequence(sequence, feeder);
        feeder.finish();
        seed = save();
        return feeder.tracked > 0 && !seed.empty();
    }
};

} // namespace FuzzTracker
