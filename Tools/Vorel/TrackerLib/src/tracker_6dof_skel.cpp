// Dispatcher of the tracker interface: checks the shape of a call, unpacks its
// arguments, runs the entry function and packs its outputs. No state, no lock.
#include "tracker_6dof.h"

#include "SkelSupport.h"

#include <cstring>

using namespace TrackerLib;

namespace {

constexpr uint32_t kLastMethod = 19;
// Returned for calls refused here, before the entry has run. Once the entry runs, its own result
// is passed on unchanged.
constexpr int kBad = REMOTE_EBADPARAM;

// Writes the 4-byte result first, then the record behind it.
template <typename T>
void putResult(uint8_t* out, int32_t result, uint32_t offset, const T& record) {
    wr32(out, uint32_t(result));
    // Copied bytewise because out + offset need not be aligned for the record. With offset 8, as
    // the calibration uses, bytes 4 to 7 are not written.
    std::memcpy(out + offset, &record, sizeof record);
}

// Shared by the methods that take no input and answer with one 32-bit word. The entry is passed in
// as a pointer, and the word reaches output 0 only when it returns 0.
int successOnly(const Invocation& c, remote_handle64 h, int (*entry)(remote_handle64, int*)) {
    if (!c.checkShape({0, 1, 0, 0, 0, 4}))
        return kBad;
    int successful = 0;
    const int rc = entry(h, &successful);
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

int deviceInit(const Invocation& c, remote_handle64 h) {
    // Input 0 holds three 32-bit numbers, and inputs 1 to 3 hold the two configurations and the
    // camera ids that those numbers measure.
    if (!c.checkShape({4, 1, 0, 0, 12, 4}))
        return kBad;
    const uint32_t vioLen = rd32(c.in(0)), devLen = rd32(c.in(0) + 4), camCount = rd32(c.in(0) + 8);
    // The first two numbers count bytes and the third counts records, so the record size is passed
    // as the factor. With 64-byte ids, a count of 2 needs 128 bytes in input 3 and a count of 3 is
    // refused there.
    if (!c.checkFits(vioLen, 1, c.inLen(1), "vio_config longer than its buffer") ||
        !c.checkFits(devLen, 1, c.inLen(2), "device_config longer than its buffer") ||
        !c.checkFits(camCount, sizeof(tracker_6dof_camera_id), c.inLen(3), "cam_ids exceed their buffer"))
        return kBad;
    int successful = 0;
    // The entry reads the argument buffers in place. The configurations come as pointer and
    // length, and no terminating zero is added to them.
    const int rc = tracker_6dof_device_init(h, &successful, c.in(1), int(vioLen), c.in(2), int(devLen),
                                            reinterpret_cast<const tracker_6dof_camera_id*>(c.in(3)),
                                            int(camCount));
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

int setFds(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({1, 1, 0, 0, sizeof(tracker_6dof_fds), 4}))
        return kBad;
    tracker_6dof_fds fds;
    // Copied into a local so that the entry gets an aligned struct wherever the argument bytes
    // lie.
    std::memcpy(&fds, c.in(0), sizeof fds);
    int successful = 0;
    const int rc = tracker_6dof_set_fds(h, &successful, &fds);
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

// Input 0 is packed as timestamp at 0, image count at 8 and pose at 12: 8 + 4 + 156 = 168 bytes.
// Input 1 holds one header per image, and the pixels of image i are input 2 + i. The shape
// therefore asks for the two fixed inputs, and the number of pixel buffers is checked once the
// count is known.
int cameraUpdate(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({2, 1, 0, 0, 168, 160}))
        return kBad;
    const int64_t timestamp = int64_t(rd64(c.in(0)));
    const uint32_t n = rd32(c.in(0) + 8);
    namespace hdr = tracker_6dof_image_header;
    // Must precede the loop below, which reads a length out of each header.
    if (!c.checkFits(n, hdr::kSize, c.inLen(1), "image headers exceed their buffer"))
        return kBad;
    // Two images need four inputs. The sum is taken in 64 bits, since 2 + 0xFFFFFFFF in 32 bits
    // would wrap to 1 and pass.
    if (uint64_t(c.numIn()) < 2 + uint64_t(n))
        return c.refuse("fewer pixel buffers than images"), kBad;
    const uint64_t bytes = uint64_t(n) * sizeof(tracker_6dof_gray_image);
    // Keeps the byte count within 32 bits, so that the conversion to size_t for the allocation
    // loses nothing where size_t is 32 bits wide.
    if (bytes > UINT32_MAX)
        return c.refuse("image count overflows"), kBad;
    // Compares the length as unsigned, so a negative one counts as at least 2147483648. All
    // lengths are checked before the allocation, which leaves these refusals nothing to release.
    for (uint32_t i = 0; i < n; ++i)
        if (rd32(c.in(1) + size_t(i) * hdr::kSize + hdr::kBufLen) > c.inLen(2 + i))
            return c.refuse("image pixels exceed their buffer"), kBad;

    tracker_6dof_gray_image* imgs = nullptr;
    if (n) {
        imgs = static_cast<tracker_6dof_gray_image*>(AR::Common::OS::allocMem(size_t(bytes)));
        if (!imgs)
            return c.refuse("no memory for the image records"), kBad;
    }
    // The fields are read one by one because the wire header has no pointer, while the record in
    // memory does. The pixels are not copied: buf points into the argument buffer, and the records
    // themselves are gone after the free below, so both are good for the duration of the entry
    // call.
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* w = c.in(1) + size_t(i) * hdr::kSize;
        tracker_6dof_gray_image& img = imgs[i];
        img.width = int32_t(rd32(w + hdr::kWidth));
        img.height = int32_t(rd32(w + hdr::kHeight));
        img.timestamp = int64_t(rd64(w + hdr::kTimestamp));
        img.buf = const_cast<uint8_t*>(c.in(2 + i));
        img.bufLen = int32_t(rd32(w + hdr::kBufLen));
        img.stride = int32_t(rd32(w + hdr::kStride));
        std::memcpy(img.cam_id.name, w + hdr::kCamId, sizeof img.cam_id.name);
    }
    tracker_6dof_pose pose;
    // The pose is both input and output. At offset 12 it may be misaligned for its type, so the
    // entry works on a local copy.
    std::memcpy(&pose, c.in(0) + 12, sizeof pose);
    int successful = 0;
    const int rc = tracker_6dof_cameraupdate(h, &successful, timestamp, imgs, int(n), &pose);
    // Freed before the result is looked at, so that success and failure both release the records.
    AR::Common::OS::freeMem(imgs);
    if (rc == 0)
        putResult(c.out(0), successful, 4, pose);
    return rc;
}

int imuUpdate(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({2, 1, 0, 0, 160, 160}))
        return kBad;
    // Input 0 is the sample count at 0 and the pose at 4, 4 + 156 = 160 bytes; the reply has the
    // same size, with the success word in place of the count.
    const uint32_t n = rd32(c.in(0));
    if (!c.checkFits(n, sizeof(tracker_6dof_sensor_data), c.inLen(1), "sensor records exceed their buffer"))
        return kBad;
    // The samples are used where they lie unless their 64-bit stamps would be misaligned.
    AlignedSpan samples(const_cast<uint8_t*>(c.in(1)), uint64_t(n) * sizeof(tracker_6dof_sensor_data),
                        alignof(tracker_6dof_sensor_data), true);
    // Fails when the records needed an aligned copy and there was no memory for it.
    if (!samples.ok())
        return c.refuse("no memory for aligned sensor records"), kBad;
    tracker_6dof_pose pose;
    std::memcpy(&pose, c.in(0) + 4, sizeof pose);
    int successful = 0;
    const int rc = tracker_6dof_imuupdate(h, &successful,
                                          reinterpret_cast<const tracker_6dof_sensor_data*>(samples.data()),
                                          int(n), &pose);
    if (rc == 0)
        putResult(c.out(0), successful, 4, pose);
    return rc;
}

// Despite its name the call carries the record both ways: the caller's 2148 bytes are handed to
// the entry, and the changed record returns behind the success word.
int readWarmStart(const Invocation& c, remote_handle64 h) {
    constexpr uint32_t kSize = sizeof(tracker_6dof_warm_start_params);
    if (!c.checkShape({1, 1, 0, 0, kSize, 4 + kSize}))
        return kBad;
    tracker_6dof_warm_start_params params;
    std::memcpy(&params, c.in(0), kSize);
    int successful = 0;
    const int rc = tracker_6dof_read_warm_start_params(h, &successful, &params);
    if (rc == 0)
        putResult(c.out(0), successful, 4, params);
    return rc;
}

// Methods 8, 9 and 10: an in-out byte sequence whose input is copied into the
// output buffer before the call; `lengths` is the offset of the two lengths.
using BytesEntry = int (*)(remote_handle64, int*, uint64_t, uint8_t*, int);
// One of the two entry pointers is null, and `withMask` is used if it is set. In that case input 0
// must begin with the 64-bit mask, so the lengths sit at 8; without a mask they sit at 0.
int inOutBytes(const Invocation& c, remote_handle64 h, uint32_t primary, uint32_t lengths, BytesEntry withMask,
               int (*withoutMask)(remote_handle64, int*, uint8_t*, int)) {
    if (!c.checkShape({2, 2, 0, 0, primary, 4}))
        return kBad;
    const uint32_t inLen = rd32(c.in(0) + lengths), capacity = rd32(c.in(0) + lengths + 4);
    if (!c.checkFits(inLen, 1, c.inLen(1), "input bytes exceed their buffer") ||
        !c.checkFits(capacity, 1, c.outLen(1), "output capacity exceeds its buffer"))
        return kBad;
    // Both numbers may fit their own buffers and still disagree. With input length 3 and capacity
    // 2, the copy below would write past the size that the entry is told.
    if (capacity < inLen)
        return c.refuse("output capacity below input length"), kBad;
    // memmove allows input and output to share memory. The test on the length avoids handing it
    // pointers when there is nothing to copy.
    if (inLen)
        std::memmove(c.out(1), c.in(1), inLen);
    int successful = 0;
    // The entry is told the capacity, not the input length. The copy has already been made, so
    // output 1 holds the input even when the entry fails.
    const int rc = withMask ? withMask(h, &successful, rd64(c.in(0)), c.out(1), int(capacity))
                            : withoutMask(h, &successful, c.out(1), int(capacity));
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

int enableFasttrace(const Invocation& c, remote_handle64 h) {
    // There is no output buffer; the entry's return value is the whole answer.
    if (!c.checkShape({1, 0, 0, 0, 8, 0}))
        return kBad;
    return tracker_6dof_enable_fasttrace(h, rd64(c.in(0)));
}

int dumpKpe(const Invocation& c, remote_handle64 h) {
    // The shape sets no minimum for output 0, because it is the text itself and the capacity check
    // below measures it. No success word is sent.
    if (!c.checkShape({1, 1, 0, 0, 4, 0}))
        return kBad;
    const uint32_t capacity = rd32(c.in(0));
    if (!c.checkFits(capacity, 1, c.outLen(0), "string capacity exceeds its buffer"))
        return kBad;
    return tracker_6dof_dumpKpe(h, reinterpret_cast<char*>(c.out(0)), int(capacity));
}

int interpretFPBuffer(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({2, 2, 0, 0, 12, 4}))
        return kBad;
    const uint32_t rawLen = rd32(c.in(0)), capacity = rd32(c.in(0) + 4);
    // The reason is a signed number sent as a 32-bit word: 0xFFFFFFFE arrives at the entry as -2.
    const int reason = int(rd32(c.in(0) + 8));
    if (!c.checkFits(rawLen, 1, c.inLen(1), "raw bytes exceed their buffer") ||
        !c.checkFits(capacity, 1, c.outLen(1), "string capacity exceeds its buffer"))
        return kBad;
    int r = 0;
    const int rc = tracker_6dof_interpretFPBuffer(h, c.in(1), int(rawLen), reinterpret_cast<char*>(c.out(1)),
                                                  int(capacity), reason, &r);
    if (rc == 0)
        wr32(c.out(0), uint32_t(r));
    return rc;
}

int setTarqFds(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({2, 1, 0, 0, 4, 4}))
        return kBad;
    const uint32_t n = rd32(c.in(0));
    if (!c.checkFits(n, sizeof(tracker_6dof_camera_buf), c.inLen(1), "buffer records exceed their buffer"))
        return kBad;
    AlignedSpan bufs(const_cast<uint8_t*>(c.in(1)), uint64_t(n) * sizeof(tracker_6dof_camera_buf),
                     alignof(tracker_6dof_camera_buf), true);
    // As for the sensor records, an aligned copy is needed only when the argument bytes are
    // misaligned, and this fails when no memory is left for it.
    if (!bufs.ok())
        return c.refuse("no memory for aligned buffer records"), kBad;
    int successful = 0;
    const int rc = tracker_6dof_set_tarq_fds(
        h, &successful, reinterpret_cast<const tracker_6dof_camera_buf*>(bufs.data()), int(n));
    if (rc == 0)
        wr32(c.out(0), uint32_t(successful));
    return rc;
}

int getPointCloud(const Invocation& c, remote_handle64 h) {
    if (!c.checkShape({1, 2, 0, 0, 8, 12}))
        return kBad;
    // The revision goes in here and comes back in the second word of output 0, so the entry gets a
    // pointer to this local.
    int revision = int(rd32(c.in(0)));
    const uint32_t capacity = rd32(c.in(0) + 4);
    if (!c.checkFits(capacity, sizeof(tracker_6dof_mappoint), c.outLen(1), "points exceed their buffer"))
        return kBad;
    AlignedSpan points(c.out(1), uint64_t(capacity) * sizeof(tracker_6dof_mappoint), alignof(tracker_6dof_mappoint),
                       true);
    if (!points.ok())
        return c.refuse("no memory for aligned points"), kBad;
    int successful = 0, numPoints = 0;
    const int rc = tracker_6dof_get_point_cloud(h, &successful, &revision, &numPoints,
                                                reinterpret_cast<tracker_6dof_mappoint*>(points.data()),
                                                int(capacity));
    // Returning here skips both the copy back and the three reply words. On success, toCaller
    // brings the points into output 1 if the entry worked on an aligned copy.
    if (rc != 0)
        return rc;
    points.toCaller();
    wr32(c.out(0), uint32_t(successful));
    wr32(c.out(0) + 4, uint32_t(revision));
    wr32(c.out(0) + 8, uint32_t(numPoints));
    return 0;
}

int getDeviceCalibration(const Invocation& c, remote_handle64 h) {
    // The same layout size serves both directions: input 0 has the configuration length at 0 and
    // the calibration at 8, and the reply has the success word at 0 and the calibration at 8, 2760
    // bytes each.
    constexpr uint32_t kSize = 8 + sizeof(DeviceCalibrationWQT);
    if (!c.checkShape({2, 1, 0, 0, kSize, kSize}))
        return kBad;
    const uint32_t len = rd32(c.in(0));
    if (!c.checkFits(len, 1, c.inLen(1), "device_config longer than its buffer"))
        return kBad;
    DeviceCalibrationWQT calibration;
    std::memcpy(&calibration, c.in(0) + 8, sizeof calibration);
    int successful = 0;
    const int rc = tracker_6dof_get_device_calibration(h, &successful, c.in(1), int(len), &calibration);
    if (rc == 0)
        putResult(c.out(0), successful, 8, calibration);
    return rc;
}

int getMaxPoints(const Invocation& c, remote_handle64 h) {
    // The word handed back here is a number of points and not a success flag, but it has the same
    // shape on the wire.
    return successOnly(c, h, tracker_6dof_get_max_point_cloud_points);
}

} // namespace

extern "C" int tracker_6dof_skel_handle_invoke(remote_handle64 h, uint32_t scalars, remote_arg* args) {
    const Invocation c("tracker_6dof", scalars, args);
    // Open and close are handled by shared helpers and do not receive h. In methods 8 to 10 the
    // two numbers are the size of input 0 and the offset of its lengths: 16 and 8 behind a mask, 8
    // and 0 without one.
    switch (c.method()) {
    case 0: return invokeOpen(c, tracker_6dof_open);
    case 1: return invokeClose(c, tracker_6dof_close);
    case 2: return deviceInit(c, h);
    case 3: return setFds(c, h);
    case 4: return successOnly(c, h, tracker_6dof_deinit);
    case 5: return cameraUpdate(c, h);
    case 6: return imuUpdate(c, h);
    case 7: return readWarmStart(c, h);
    case 8: return inOutBytes(c, h, 16, 8, tracker_6dof_get_debug_data, nullptr);
    case 9: return inOutBytes(c, h, 8, 0, nullptr, tracker_6dof_get_version);
    case 10: return inOutBytes(c, h, 16, 8, tracker_6dof_set_debug_data, nullptr);
    case 11: return enableFasttrace(c, h);
    case 12: return dumpKpe(c, h);
    case 13: return interpretFPBuffer(c, h);
    case 14: return setTarqFds(c, h);
    case 15: return getMaxPoints(c, h);
    case 16: return getPointCloud(c, h);
    case 17: return getDeviceCalibration(c, h);
    case 18: return successOnly(c, h, tracker_6dof_suspend_tracking);
    case 19: return successOnly(c, h, tracker_6dof_resume_tracking);
    default:
        // A new method needs its case above and a matching change to both the constant and this
        // check.
        static_assert(kLastMethod == 19, "the table above ends at the last method");
        return REMOTE_EUNSUPPORTED;
    }
}
