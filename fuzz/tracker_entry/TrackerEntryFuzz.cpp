// The real entry functions of both interfaces, through their dispatchers and
// the client stubs as the application-processor service calls them, in one
// scripted run per input: a device initialisation with the fuzzed device text
// (a back-end chosen by the first byte), then a fuzzed stream of IMU and
// camera updates and queries, then deinit. Numbers are drawn from the kinds
// that hurt; stamps advance in small steps with fuzzed jumps. Whatever comes
// in, an answer marked successful never carries a pose that is not finite.
#include "AR/Common/Logger.h"
#include "FuzzCorpus.h"
#include "FuzzReader.h"
#include "dsp_sdk_test.h"
#include "nubo_test.h"
#include "remote_clients.h"
#include "tracker_6dof.h"
#include "mapsvcCmd.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace wire = remote_call::wire;

// Draws one number for a sensor field. Residues 0 to 6 give the hostile kinds: not a number, both
// infinities, two huge magnitudes, a value below the smallest normal float, and any bit pattern at
// all. Residues 7 to 9 give a plain value from -8 to 7.9375 in steps of 1/16, so a drawn byte of
// 24 reads as 1.5.
float value(FuzzReader& r) {
    switch (r.byte() % 10) {
    case 0: return std::nanf("");
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return 1e30f;
    case 4: return 1e10f;
    case 5: return 1e-40f;
    case 6: {
        const uint32_t bits = r.word();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    default: return float(int8_t(r.byte())) / 16.0f;
    }
}

// Script::run picks an entry with the input's first byte modulo 3, and the seeds name entries by
// the same index through cleanRun. Reordering the table changes what each seed exercises, and a
// new entry needs the modulus in run raised with it.
const char* const kConfigs[] = {
    "<Config><SyntheticTracker enabled=\"true\" x=\"1\" y=\"2\" z=\"3\"/></Config>",
    "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/></SFConfig></Config>",
    "<Config><SyntheticTracker enabled=\"true\" mode=\"sine\"/><PointCloud enabled=\"true\"/></Config>",
};
// The first two names are the cameras kDevice describes; the other two are unknown to that device.
// Names are copied with strcpy into fixed id fields, so a longer one must still fit there with its
// terminator.
const char* const kCameras[] = {"cam0", "cam1", "left", "default_cam_0"};

// Writes one sensor record in place: the stamp at byte 0, three floats from byte 8 and the type at
// byte 56. Bytes it does not write keep the caller's contents, which imu() has zeroed. With plain
// draws it uses four input bytes, one per float and one for the type; cleanRun counts on that.
void putSample(uint8_t* at, int64_t t, int32_t type, FuzzReader& r) {
    remote_call::putLE64(at, uint64_t(t));
    for (int i = 0; i < 3; ++i) {
        // One draw in four is replaced by value(); otherwise type 0 gets (0, -9.81, 0) and type 1
        // gets zeros, so most records describe a device at rest.
        const float f = r.byte() % 4 == 0 ? value(r) : (type == 0 && i == 1 ? -9.81f : 0.0f);
        std::memcpy(at + 8 + 4 * i, &f, 4);
    }
    // About one record in sixteen gets a type from 0 to 2 whatever its slot, which breaks the
    // strict 1, 0 alternation and brings in type 2, which imu() never asks for itself.
    remote_call::putLE32(at + 56, uint32_t(r.byte() % 16 == 0 ? r.byte() % 3 : type));
}

// A successful answer never has a pose that is not finite.
void check(int32_t successful, const uint8_t (&pose)[wire::kPose]) {
    // Callers start ok at -1, so a call that never sets it is not judged by its pose.
    if (successful != 1)
        return;
    // The pose begins with twelve packed floats, bytes 0 to 47. They are copied out because the
    // byte array promises no float alignment.
    for (int i = 0; i < 12; ++i) {
        float f;
        std::memcpy(&f, pose + 4 * i, 4);
        if (!std::isfinite(f))
            __builtin_trap();
    }
}

class Script {
public:
    Script() : mTracker(tracker_6dof_skel_handle_invoke), mMaps(mapsvcCmd_skel_handle_invoke), mT(mTracker), mM(mMaps) {}

    // Plays one input from initialisation to deinit. The order of the draws is the input format,
    // and cleanRun writes the same order by hand, so adding, removing or moving a draw here or in
    // the steps shifts every later byte of the seeds.
    void run(FuzzReader& r) {
        const char* config = kConfigs[r.byte() % 3];
        const std::string device = r.bytes(r.half() % 4096);
        // Two zeroed slots match the limit of two ids drawn below, and the zeros pad each name to
        // the full field.
        std::vector<uint8_t> ids(wire::kCameraId * 2, 0);
        const uint32_t numIds = r.byte() % 3;
        for (uint32_t i = 0; i < numIds; ++i)
            std::strcpy(reinterpret_cast<char*>(ids.data()) + i * wire::kCameraId, kCameras[r.byte() % 4]);
        int32_t ok = -1;
        // The result is deliberately not a condition for going on: the steps below also reach a
        // tracker that has refused its device.
        mT.device_init(&ok, config, uint32_t(std::strlen(config)), device.data(), uint32_t(device.size()), ids.data(),
                       numIds);
        // r.n is what remains of the input. The cap of 200 steps bounds the time of a long input
        // made of cheap calls.
        for (int step = 0; step < 200 && r.n; ++step)
            one(r);
        // The entry functions outlive this Script, so the tracker is shut down before the next
        // input initialises it again.
        mT.deinit(&ok);
    }

private:
    // Makes one call, chosen by a byte modulo 12. IMU updates hold three residues and camera
    // updates two, so a random stream feeds the tracker more often than it queries it.
    void one(FuzzReader& r) {
        int32_t ok = -1;
        switch (r.byte() % 12) {
        case 0:
        case 1:
        case 2: imu(r); break;
        case 3:
        case 4: camera(r); break;
        case 5: {
            int32_t revision = int32_t(r.word()), points = 0;
            // Room for 0 to 255 points, allocated to the exact size so that ASan can see a write
            // past the announced capacity.
            std::vector<uint8_t> out(size_t(r.byte()) * wire::kMapPoint);
            mT.get_point_cloud(&ok, &revision, &points, out.data(), uint32_t(out.size() / wire::kMapPoint));
            break;
        }
        case 6: {
            // The output is never shorter than the input: its length is the input's plus 0 to 15
            // bytes.
            std::vector<uint8_t> in(r.byte() % 16), out(in.size() + r.byte() % 16);
            for (uint8_t& b : in)
                b = r.byte();
            // A shift of 0 to 32 moves the drawn word anywhere from the low to the high half of
            // the 64-bit argument; 32 is still defined because the word is widened first.
            mT.get_debug_data(&ok, uint64_t(r.word()) << (r.byte() % 33), in.data(), uint32_t(in.size()), out.data(),
                              uint32_t(out.size()));
            break;
        }
        case 7: {
            // The command channel without its file commands (1 and 2 name paths).
            uint8_t command[2] = {uint8_t(r.byte() % 8), 0};
            if (command[0] == 1 || command[0] == 2)
                command[0] = 0;
            uint8_t out[2];
            mT.set_debug_data(&ok, r.word(), command, 2, out, 2);
            break;
        }
        case 8:
            if (r.byte() & 1)
                mT.suspend_tracking(&ok);
            else
                mT.resume_tracking(&ok);
            break;
        case 9: {
            uint8_t calibration[wire::kDeviceCalibration];
            // An odd byte asks with no text at all, an even one with up to 2047 fuzzed bytes.
            const std::string text = r.bytes(r.byte() % 2 ? 0 : r.half() % 2048);
            mT.get_device_calibration(&ok, text.data(), uint32_t(text.size()), calibration);
            break;
        }
        case 10: maps(r); break;
        default: {
            uint8_t warm[wire::kWarmStart] = {};
            mT.read_warm_start_params(&ok, warm);
            char version[16];
            // The announced length runs from 0 to 16, the whole array, and so covers the empty
            // buffer and every truncation.
            mT.get_version(&ok, nullptr, 0, version, r.byte() % 17);
            break;
        }
        }
    }

    // Sends up to 23 pairs in one call, each a type 1 record followed by a type 0 record. The
    // clock is a member, so the next call goes on from the last stamp.
    void imu(FuzzReader& r) {
        const uint32_t pairs = r.byte() % 24;
        // One call in sixteen gets an extra record at the end, left all zero, so the count is odd:
        // 10 pairs make 20 records, or 21.
        std::vector<uint8_t> records((2 * pairs + (r.byte() % 16 == 0 ? 1 : 0)) * wire::kSensorData, 0);
        for (uint32_t i = 0; i < pairs; ++i) {
            mImuNs += stepNs(r);
            // Now and then the second record of a pair is moved by -128 to 127 ms, so stamps
            // within one call can run backwards.
            const int64_t skew = r.byte() % 32 == 0 ? int64_t(int8_t(r.byte())) * 1000000 : 0;
            putSample(records.data() + 2 * i * wire::kSensorData, mImuNs, 1, r);
            putSample(records.data() + (2 * i + 1) * wire::kSensorData, mImuNs + skew, 0, r);
        }
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        mT.imuupdate(&ok, records.data(), uint32_t(records.size() / wire::kSensorData), pose);
        check(ok, pose);
    }

    // Sends 0 to 3 images under one frame stamp that advances 33 ms a call, with an occasional
    // jump of up to about 32.8 s either way. Sizes, strides, stamps and lengths are each bent
    // separately, so one bad field can reach the checks among good ones.
    void camera(FuzzReader& r) {
        const uint32_t count = r.byte() % 4;
        mCameraNs += 33 * 1000000 + (r.byte() % 16 == 0 ? int64_t(int16_t(r.half())) * 1000000 : 0);
        std::vector<remote_call::ClientImage> images(count);
        // Owns the pixel blocks the images point to; it must outlive the cameraupdate call.
        std::vector<std::vector<uint8_t>> pixels(count);
        for (uint32_t i = 0; i < count; ++i) {
            remote_call::ClientImage& im = images[i];
            const bool odd = r.byte() % 8 == 0;
            // The size of the recording's cameras, or a fuzzed one.
            im.width = odd ? int32_t(int16_t(r.half()) % 700) : 320;
            im.height = odd ? int32_t(int16_t(r.half()) % 500) : 240;
            im.stride = r.byte() % 16 == 0 ? int32_t(r.half() % 800) : im.width;
            im.timestamp = mCameraNs + (r.byte() % 16 == 0 ? int64_t(int8_t(r.byte())) * 1000000 : 0);
            // Computed in 64 bits, with a negative stride or height counted as no bytes, so a
            // negative size cannot turn into a huge allocation.
            const int64_t want = int64_t(im.stride > 0 ? im.stride : 0) * (im.height > 0 ? im.height : 0);
            const size_t length = size_t(want < 800 * 500 ? want : 800 * 500) + (r.byte() % 16 == 0 ? r.byte() : 0);
            pixels[i].assign(length, r.byte());
            // One input byte for every 97 pixels gives the image texture cheaply: a 320x240 image
            // of 76800 bytes takes 792 of them, the rest being the fill byte.
            for (size_t k = 0; k < length; k += 97)
                pixels[i][k] = r.byte();
            im.pixels = pixels[i].data();
            // Sometimes announces one byte less than was allocated. The test of length keeps an
            // empty image from wrapping round to 4294967295.
            im.length = uint32_t(length) - (r.byte() % 32 == 0 && length ? 1u : 0u);
            std::memset(im.camId, 0, sizeof im.camId);
            std::strcpy(im.camId, kCameras[r.byte() % 4]);
        }
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        mT.cameraupdate(&ok, mCameraNs, images.data(), count, pose);
        check(ok, pose);
    }

    // Makes one call on the map interface. The location is drawn before the choice of call, so it
    // uses input bytes even where the call has no use for it.
    void maps(FuzzReader& r) {
        int32_t ok = -1, size = 0;
        uint8_t id[wire::kAnchorId] = {};
        uint8_t location[wire::kLocation] = {};
        for (uint8_t& b : location)
            b = r.byte();
        switch (r.byte() % 5) {
        case 0: mM.add_anchor(&ok, id, location); break;
        case 1: mM.remove_anchor(&ok, id); break;
        case 2: {
            static uint8_t anchors[wire::kAnchorData];
            mM.get_anchors(&ok, anchors);
            break;
        }
        case 3: {
            // A capacity of 0 to 8191 bytes, often too small for a real map, so refusals for lack
            // of room are tried as well.
            std::vector<uint8_t> map(r.half() % 8192);
            mM.save_map(&ok, map.data(), uint32_t(map.size()), &size);
            break;
        }
        default: {
            const std::string map = r.bytes(r.half() % 4096);
            mM.load_map(&ok, map.data(), uint32_t(map.size()));
            break;
        }
        }
    }

    // 1 ms steps with now and then a gap, a repeat or a step back.
    int64_t stepNs(FuzzReader& r) {
        // Of the 256 byte values, 8 (multiples of 32) give a jump of up to about 32.8 s either
        // way, 4 (1, 65, 129 and 193) repeat the stamp, and the others step 1 ms.
        const uint8_t b = r.byte();
        if (b % 32 == 0)
            return int64_t(int16_t(r.half())) * 1000000;
        return b % 64 == 1 ? 0 : 1000000;
    }

    // The loopbacks must stay declared before the clients: members are built in this order, and
    // each client is handed its loopback.
    remote_call::Loopback mTracker, mMaps;
    remote_call::Tracker6dofClient mT;
    remote_call::MapsvcClient mM;
    int64_t mImuNs = 1000000000;
    int64_t mCameraNs = 1000000000;
};

// Seeds that a Script reads as a clean run: a valid two-camera device, then
// frames of IMU pairs 1 ms apart and two images each, 33 ms apart.
const char* const kDevice =
    "<DeviceConfiguration deviceUID=\"seed\"><Camera cam_name=\"cam0\"><Calibration size=\"320 240\" "
    "principal_point=\"160 120\" focal_length=\"224 224\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>"
    "</Camera><Camera cam_name=\"cam1\"><Calibration size=\"320 240\" principal_point=\"160 120\" "
    "focal_length=\"224 224\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/><Rig translation=\"-0.1 0 0\" "
    "rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera><SFConfig><Stateinit tbc=\"-0.05 0 0\" ombc=\"0 0 0\" "
    "delta=\"0.001\"/></SFConfig></DeviceConfiguration>";

// Encodes a well-behaved run in the byte order Script draws it. A 1 is the usual filler because it
// misses the "modulo is 0" tests that switch a fault on.
std::vector<uint8_t> cleanRun(uint8_t config, int frames) {
    // The length of the device text goes low byte first, as half() reads it, and must stay below
    // the 4096 that run() reduces it by.
    std::vector<uint8_t> b = {config, uint8_t(std::strlen(kDevice) & 0xff), uint8_t(std::strlen(kDevice) >> 8)};
    b.insert(b.end(), kDevice, kDevice + std::strlen(kDevice));
    b.insert(b.end(), {2, 0, 1});  // two camera ids: cam0, cam1
    for (int f = 0; f < frames; ++f) {
        // Together 33 pairs, one camera interval at 1 ms each. They are split because imu() takes
        // its count modulo 24, so a single 33 would be read as 9.
        for (uint8_t pairs : {23, 10}) {
            b.insert(b.end(), {0, pairs, 1});  // IMU call, no odd record
            for (int i = 0; i < pairs; ++i)
                b.insert(b.end(), {2, 1, 1, 1, 1, 1, 1, 1, 1, 1});  // 1 ms step, no skew, plain values and types
        }
        b.insert(b.end(), {3, 2, 1});  // camera call: two images, no jump
        for (uint8_t camera : {0, 1}) {
            // The fill rises by 32 a frame, from 64 to 224 over six frames; a seventh would wrap
            // to 0.
            b.insert(b.end(), {1, 1, 1, 1, uint8_t(64 + 32 * f)});  // plain size, stride, stamp, length; fill
            // The stride and bounds must equal those of the loop in camera(), or the bytes after
            // the pixels are read as something else.
            for (size_t k = 0; k < size_t(320 * 240); k += 97)
                b.push_back(uint8_t((k * 7 + size_t(f) * 13 + camera) & 0xff));
            b.insert(b.end(), {1, camera});  // whole length; name
        }
    }
    // 5 asks for the point cloud with revision 0 and room for 16 points; 9 then asks for the
    // calibration, where the even byte and a zero length give empty text.
    b.insert(b.end(), {5, 0, 0, 0, 0, 16, 9, 0, 0, 0, 0, 0});  // point cloud, device calibration (cached)
    return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzCorpus::addSeed(*argc, *argv, "seed_synthetic", cleanRun(0, 6));
    FuzzCorpus::addSeed(*argc, *argv, "seed_filter", cleanRun(1, 6));
    FuzzCorpus::addSeed(*argc, *argv, "seed_pointcloud", cleanRun(2, 3));
    nubo_test_set_kpe_units(2);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    return 0;
}

// A new Script for each input starts both clocks at the same stamp again, so a finding does not
// depend on the times of earlier inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    FuzzReader r{data, size};
    Script().run(r);
    return 0;
}
