/*
 * Turns typed calls into Call records, sends them through the Loopback the client was built on and
 * unpacks the reply. Fixed-size fields travel in a small primary buffer, packed at hand-counted
 * offsets, and bulk data is passed by the caller's own pointer. The primary and reply buffers are
 * mostly locals whose addresses sit in the Call, which works because invoke() finishes all copying
 * before it returns. Clients keep only a reference to the transport, so it must outlive them, and
 * faults set on it later affect their next calls. The two interfaces number their methods
 * separately: 2 is device_init in one and add_anchor in the other.
 */
#include "remote_clients.h"

#include <cstring>

namespace remote_call {
namespace {

// Reads the word unsigned and converts at the end, so bytes FF FF FF FF come out as -1.
int32_t s32(const uint8_t* at) { return int32_t(getLE32(at)); }

// Shared by both interfaces. The handle has no place in a reply buffer: it is an output handle,
// which invoke() stores straight through the caller's pointer, so that pointer must be valid even
// if the call fails.
int openCall(const Loopback& t, uint32_t method, const char* uri, remote_handle64* handle) {
    // The terminating NUL is counted and sent, so "ab" announces 3 bytes. uri must not be null,
    // since strlen reads it.
    const uint32_t len = uint32_t(std::strlen(uri)) + 1;
    uint8_t primary[4];
    putLE32(primary, len);
    Call c;
    c.method = method;
    c.in = {{primary, 4}, {uri, len}};
    c.outHandles = {handle};
    return t.invoke(c);
}

// The handle to close travels as an input handle, apart from the interface handle the transport
// passes to the dispatcher. There are no buffers at all, so the only result is the return code.
int closeCall(const Loopback& t, uint32_t method, remote_handle64 handle) {
    Call c;
    c.method = method;
    c.inHandles = {handle};
    return t.invoke(c);
}

} // namespace

int Tracker6dofClient::open(const char* uri, remote_handle64* handle) { return openCall(mT, 0, uri, handle); }
int Tracker6dofClient::close(remote_handle64 handle) { return closeCall(mT, 1, handle); }

// For methods with no input and a single 32-bit reply word. The word is returned as it stands,
// which lets get_max_point_cloud_points use this for a count as well as others for a flag.
int Tracker6dofClient::successOnly(uint32_t method, int32_t* successful) {
    uint8_t out[4];
    Call c;
    c.method = method;
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

// The primary buffer holds three words: two byte lengths and, last, a number of camera ids rather
// than a byte length.
int Tracker6dofClient::device_init(int32_t* successful, const void* vioConfig, uint32_t vioLen,
                                   const void* deviceConfig, uint32_t deviceLen, const void* camIds,
                                   uint32_t camCount) {
    uint8_t in[12], out[4];
    putLE32(in, vioLen);
    putLE32(in + 4, deviceLen);
    putLE32(in + 8, camCount);
    Call c;
    c.method = 2;
    // Each id takes 64 bytes, so camCount 2 makes the fourth buffer 128 bytes long. Buffer order
    // is part of the call format and must match the order of the words above.
    c.in = {{in, 12}, {vioConfig, vioLen}, {deviceConfig, deviceLen}, {camIds, camCount * wire::kCameraId}};
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

// The 72-byte image is itself the primary buffer, with no length word, because its size is fixed
// by the array type.
int Tracker6dofClient::set_fds(int32_t* successful, const uint8_t (&fds)[wire::kSetFds]) {
    uint8_t out[4];
    Call c;
    c.method = 3;
    c.in = {{fds, wire::kSetFds}};
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

int Tracker6dofClient::deinit(int32_t* successful) { return successOnly(4, successful); }

// pose is both input and output: its bytes go out behind the timestamp and count, and are
// overwritten from the reply even when the call fails. A caller that needs the old pose must keep
// a copy.
int Tracker6dofClient::cameraupdate(int32_t* successful, int64_t timestamp, const ClientImage* images, uint32_t n,
                                    uint8_t (&pose)[wire::kPose]) {
    // Input is 8 bytes of timestamp, 4 of count and 156 of pose, 168 in all; output is a 4-byte
    // result word and the pose, 160.
    uint8_t in[168], out[160];
    putLE64(in, uint64_t(timestamp));
    putLE32(in + 8, n);
    std::memcpy(in + 12, pose, wire::kPose);
    // Sized once and never resized, because its address is stored in the Call before the headers
    // are filled in. The late filling works since nothing is read until invoke().
    std::vector<uint8_t> headers(size_t(n) * wire::kImageHeader, 0);
    Call c;
    c.method = 5;
    c.in = {{in, 168}, {headers.data(), uint32_t(headers.size())}};
    // Image i gets header i and input buffer i + 2, so two images give 176 header bytes and four
    // input buffers. The scalars word can count at most 255 input buffers, which leaves room for
    // 253 images.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* h = headers.data() + size_t(i) * wire::kImageHeader;
        putLE32(h, uint32_t(images[i].width));
        putLE32(h + 4, uint32_t(images[i].height));
        putLE64(h + 8, uint64_t(images[i].timestamp));
        // The same length goes into the header and sizes the pixel buffer, so pixels must have at
        // least that many readable bytes, whatever width, height and stride say.
        putLE32(h + 16, images[i].length);
        putLE32(h + 20, uint32_t(images[i].stride));
        std::memcpy(h + 24, images[i].camId, wire::kCameraId);
        c.in.push_back({images[i].pixels, images[i].length});
    }
    c.out = {{out, 160}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    std::memcpy(pose, out + 4, wire::kPose);
    return rc;
}

// Same in-and-out pose as cameraupdate, but the count comes first and the pose starts at offset 4.
// Samples take 64 bytes each: n = 10 sends 640 bytes.
int Tracker6dofClient::imuupdate(int32_t* successful, const void* samples, uint32_t n, uint8_t (&pose)[wire::kPose]) {
    uint8_t in[160], out[160];
    putLE32(in, n);
    std::memcpy(in + 4, pose, wire::kPose);
    Call c;
    c.method = 6;
    c.in = {{in, 160}, {samples, n * wire::kSensorData}};
    c.out = {{out, 160}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    std::memcpy(pose, out + 4, wire::kPose);
    return rc;
}

// The caller's image is sent as input and then replaced by the reply, which carries it 4 bytes in,
// behind the result word.
int Tracker6dofClient::read_warm_start_params(int32_t* successful, uint8_t (&warmStart)[wire::kWarmStart]) {
    std::vector<uint8_t> out(4 + wire::kWarmStart);
    Call c;
    c.method = 7;
    c.in = {{warmStart, wire::kWarmStart}};
    c.out = {{out.data(), uint32_t(out.size())}};
    const int rc = mT.invoke(c);
    *successful = s32(out.data());
    std::memcpy(warmStart, out.data() + 4, wire::kWarmStart);
    return rc;
}

// Common body of get_debug_data and set_debug_data, which differ only in method number. The 64-bit
// mask takes offsets 0 to 7 and the two lengths follow at 8 and 12. The result word has its own
// output buffer, so out receives data from its first byte.
int Tracker6dofClient::debugCall(uint32_t method, int32_t* successful, uint64_t mask, const void* in, uint32_t inLen,
                                 void* out, uint32_t outCapacity) {
    uint8_t primary[16], res[4];
    putLE64(primary, mask);
    putLE32(primary + 8, inLen);
    putLE32(primary + 12, outCapacity);
    Call c;
    c.method = method;
    c.in = {{primary, 16}, {in, inLen}};
    c.out = {{res, 4}, {out, outCapacity}};
    const int rc = mT.invoke(c);
    *successful = s32(res);
    return rc;
}

int Tracker6dofClient::get_debug_data(int32_t* successful, uint64_t mask, const void* in, uint32_t inLen, void* out,
                                      uint32_t outCapacity) {
    return debugCall(8, successful, mask, in, inLen, out, outCapacity);
}

int Tracker6dofClient::set_debug_data(int32_t* successful, uint64_t mask, const void* in, uint32_t inLen, void* out,
                                      uint32_t outCapacity) {
    return debugCall(10, successful, mask, in, inLen, out, outCapacity);
}

// Laid out like debugCall without the mask, so the lengths move up to offsets 0 and 4.
int Tracker6dofClient::get_version(int32_t* successful, const void* in, uint32_t inLen, void* out,
                                   uint32_t outCapacity) {
    uint8_t primary[8], res[4];
    putLE32(primary, inLen);
    putLE32(primary + 4, outCapacity);
    Call c;
    c.method = 9;
    c.in = {{primary, 8}, {in, inLen}};
    c.out = {{res, 4}, {out, outCapacity}};
    const int rc = mT.invoke(c);
    *successful = s32(res);
    return rc;
}

// There is no output buffer, so the return code is all the caller learns.
int Tracker6dofClient::enable_fasttrace(uint64_t pif) {
    uint8_t primary[8];
    putLE64(primary, pif);
    Call c;
    c.method = 11;
    c.in = {{primary, 8}};
    return mT.invoke(c);
}

// The text buffer is output 0 here, with no result word in front. invoke() writes all of its
// capacity, so text must really have that many bytes.
int Tracker6dofClient::dumpKpe(char* text, uint32_t capacity) {
    uint8_t primary[4];
    putLE32(primary, capacity);
    Call c;
    c.method = 12;
    c.in = {{primary, 4}};
    c.out = {{text, capacity}};
    return mT.invoke(c);
}

// The reply word goes to r and the text to a second output. reason is packed through an unsigned
// cast, which keeps the bits of a negative value.
int Tracker6dofClient::interpretFPBuffer(const void* raw, uint32_t rawLen, char* text, uint32_t capacity,
                                         int32_t reason, int32_t* r) {
    uint8_t primary[12], res[4];
    putLE32(primary, rawLen);
    putLE32(primary + 4, capacity);
    putLE32(primary + 8, uint32_t(reason));
    Call c;
    c.method = 13;
    c.in = {{primary, 12}, {raw, rawLen}};
    c.out = {{res, 4}, {text, capacity}};
    const int rc = mT.invoke(c);
    *r = s32(res);
    return rc;
}

// count is in elements of 8 bytes, so 3 entries send 24 bytes.
int Tracker6dofClient::set_tarq_fds(int32_t* successful, const void* bufs, uint32_t count) {
    uint8_t primary[4], res[4];
    putLE32(primary, count);
    Call c;
    c.method = 14;
    c.in = {{primary, 4}, {bufs, count * wire::kCameraBuf}};
    c.out = {{res, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(res);
    return rc;
}

int Tracker6dofClient::get_max_point_cloud_points(int32_t* numPoints) { return successOnly(15, numPoints); }

// capacity counts points, not bytes: 2 points make a 32-byte output. revision is read before the
// call and overwritten after it, so the caller must set it first.
int Tracker6dofClient::get_point_cloud(int32_t* successful, int32_t* revision, int32_t* numPoints, void* points,
                                       uint32_t capacity) {
    uint8_t primary[8], res[12];
    putLE32(primary, uint32_t(*revision));
    putLE32(primary + 4, capacity);
    Call c;
    c.method = 16;
    c.in = {{primary, 8}};
    c.out = {{res, 12}, {points, capacity * wire::kMapPoint}};
    const int rc = mT.invoke(c);
    *successful = s32(res);
    *revision = s32(res + 4);
    *numPoints = s32(res + 8);
    return rc;
}

// Both primary buffers put the calibration at offset 8, making 2760 bytes each. On the way in,
// bytes 0 to 3 hold len and bytes 4 to 7 stay zero; on the way back only the first word is read
// before the calibration.
int Tracker6dofClient::get_device_calibration(int32_t* successful, const void* deviceConfig, uint32_t len,
                                              uint8_t (&calibration)[wire::kDeviceCalibration]) {
    std::vector<uint8_t> in(8 + wire::kDeviceCalibration, 0), out(8 + wire::kDeviceCalibration);
    putLE32(in.data(), len);
    std::memcpy(in.data() + 8, calibration, wire::kDeviceCalibration);
    Call c;
    c.method = 17;
    c.in = {{in.data(), uint32_t(in.size())}, {deviceConfig, len}};
    c.out = {{out.data(), uint32_t(out.size())}};
    const int rc = mT.invoke(c);
    *successful = s32(out.data());
    std::memcpy(calibration, out.data() + 8, wire::kDeviceCalibration);
    return rc;
}

int Tracker6dofClient::suspend_tracking(int32_t* successful) { return successOnly(18, successful); }
int Tracker6dofClient::resume_tracking(int32_t* successful) { return successOnly(19, successful); }

int MapsvcClient::open(const char* uri, remote_handle64* handle) { return openCall(mT, 0, uri, handle); }
int MapsvcClient::close(remote_handle64 handle) { return closeCall(mT, 1, handle); }

// The location goes out as the whole primary buffer; the new id comes back at offset 4 of a
// 40-byte reply and replaces anchorId whatever the result.
int MapsvcClient::add_anchor(int32_t* successful, uint8_t (&anchorId)[wire::kAnchorId],
                             const uint8_t (&loc)[wire::kLocation]) {
    uint8_t out[40];
    Call c;
    c.method = 2;
    c.in = {{loc, wire::kLocation}};
    c.out = {{out, 40}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    std::memcpy(anchorId, out + 4, wire::kAnchorId);
    return rc;
}

int MapsvcClient::remove_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId]) {
    uint8_t out[4];
    Call c;
    c.method = 3;
    c.in = {{anchorId, wire::kAnchorId}};
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

// Sends the full 8808-byte image and overwrites it from an 8812-byte reply, so the large reply
// buffer is kept on the heap.
int MapsvcClient::get_anchors(int32_t* successful, uint8_t (&anchors)[wire::kAnchorData]) {
    std::vector<uint8_t> out(4 + wire::kAnchorData);
    Call c;
    c.method = 4;
    c.in = {{anchors, wire::kAnchorData}};
    c.out = {{out.data(), uint32_t(out.size())}};
    const int rc = mT.invoke(c);
    *successful = s32(out.data());
    std::memcpy(anchors, out.data() + 4, wire::kAnchorData);
    return rc;
}

// The id fills bytes 0 to 35 and the capacity sits at 36. mapSize is taken from the reply
// unchecked against capacity, so callers should test the results before using it as a length.
int MapsvcClient::save_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId], void* map,
                              uint32_t capacity, int32_t* mapSize) {
    uint8_t in[40], out[8];
    std::memcpy(in, anchorId, wire::kAnchorId);
    putLE32(in + 36, capacity);
    Call c;
    c.method = 5;
    c.in = {{in, 40}};
    c.out = {{out, 8}, {map, capacity}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    *mapSize = s32(out + 4);
    return rc;
}

// The map length sits between id and pose: 36 + 4 + 48 gives 88 bytes, with the pose at offset 40.
int MapsvcClient::load_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId], const void* map,
                              uint32_t len, const uint8_t (&currentPose)[wire::kLocation]) {
    uint8_t in[88], out[4];
    std::memcpy(in, anchorId, wire::kAnchorId);
    putLE32(in + 36, len);
    std::memcpy(in + 40, currentPose, wire::kLocation);
    Call c;
    c.method = 6;
    c.in = {{in, 88}, {map, len}};
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

// Like load_anchor with neither id nor pose, so the length is the only primary field.
int MapsvcClient::load_map(int32_t* successful, const void* map, uint32_t len) {
    uint8_t in[4], out[4];
    putLE32(in, len);
    Call c;
    c.method = 7;
    c.in = {{in, 4}, {map, len}};
    c.out = {{out, 4}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    return rc;
}

// The reply matches save_anchor's: result word, then map size, with the map bytes in a second
// output.
int MapsvcClient::save_map(int32_t* successful, void* map, uint32_t capacity, int32_t* mapSize) {
    uint8_t in[4], out[8];
    putLE32(in, capacity);
    Call c;
    c.method = 8;
    c.in = {{in, 4}};
    c.out = {{out, 8}, {map, capacity}};
    const int rc = mT.invoke(c);
    *successful = s32(out);
    *mapSize = s32(out + 4);
    return rc;
}

} // namespace remote_call
