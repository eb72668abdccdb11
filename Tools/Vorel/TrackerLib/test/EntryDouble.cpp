/*
 * Replaces the tracker and map entry functions with recorders, so that a dispatcher can be run
 * without a tracker behind it. A test calls reset with the result it wants, makes a call, and then
 * reads calls() on the same thread. Inside an entry, begin opens the record, block copies the
 * argument bytes, and the outputs are filled afterwards, so that in-out arguments are recorded as
 * they arrived. Outputs are written even when the chosen result is an error, which lets a test see
 * whether the dispatcher holds them back.
 */
#include "EntryDouble.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace EntryDouble {
namespace {

thread_local std::vector<Recorded> tCalls;
// Stays in force for all later calls on this thread until the next reset.
thread_local int tResult = 0;

// The reference points into a vector that may move when it grows, so it must not be used after
// another begin or a reset on the same thread.
Recorded& begin(const char* name, remote_handle64 h) {
    tCalls.emplace_back();
    tCalls.back().name = name;
    tCalls.back().handle = h;
    return tCalls.back();
}

// The bytes are copied because the dispatcher may free or reuse its memory as soon as the entry
// returns; the raw address is kept beside them. A null pointer gives an empty block whatever n
// says, so block positions do not shift.
void block(Recorded& r, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    r.pointers.push_back(p);
    r.blocks.emplace_back(b, b + (p ? n : 0));
}

// Writes the success word before returning the chosen result, also when that result is an error.
int done(int* successful) {
    if (successful)
        *successful = kSuccess;
    return tResult;
}

} // namespace

void reset(int result) {
    // Clearing ends the life of references obtained earlier from calls().
    tCalls.clear();
    tResult = result;
}
int result() { return tResult; }
const std::vector<Recorded>& calls() { return tCalls; }

} // namespace EntryDouble

using namespace EntryDouble;

extern "C" {

// No handle exists yet, so 0 is recorded for it. The uri must be zero-terminated, and its block
// includes that zero: "map" gives four bytes.
static int openEntry(const char* name, const char* uri, remote_handle64* handle) {
    Recorded& r = begin(name, 0);
    block(r, uri, std::strlen(uri) + 1);
    *handle = kOpenedHandle;
    return result();
}

int tracker_6dof_open(const char* uri, remote_handle64* handle) { return openEntry("tracker_6dof_open", uri, handle); }
int mapsvcCmd_open(const char* uri, remote_handle64* handle) { return openEntry("mapsvcCmd_open", uri, handle); }

int tracker_6dof_close(remote_handle64 handle) {
    // The handle being closed is recorded as an argument, so tests find it in scalars[0], while
    // the handle field stays 0.
    begin("tracker_6dof_close", 0).scalars.push_back(handle);
    return result();
}
int mapsvcCmd_close(remote_handle64 handle) {
    begin("mapsvcCmd_close", 0).scalars.push_back(handle);
    return result();
}

int tracker_6dof_device_init(remote_handle64 h, int* successful, const uint8_t* vio, int vioLen, const uint8_t* dev,
                             int devLen, const tracker_6dof_camera_id* ids, int idsLen) {
    Recorded& r = begin("tracker_6dof_device_init", h);
    // The lengths come first as scalars, then one block for each array. The last length counts
    // ids, so its block has idsLen times the id size in bytes.
    r.scalars = {uint64_t(vioLen), uint64_t(devLen), uint64_t(idsLen)};
    block(r, vio, size_t(vioLen));
    block(r, dev, size_t(devLen));
    block(r, ids, size_t(idsLen) * sizeof *ids);
    return done(successful);
}

int tracker_6dof_set_fds(remote_handle64 h, int* successful, const tracker_6dof_fds* fds) {
    block(begin("tracker_6dof_set_fds", h), fds, sizeof *fds);
    return done(successful);
}

static int successOnly(const char* name, remote_handle64 h, int* successful) {
    begin(name, h);
    return done(successful);
}
int tracker_6dof_deinit(remote_handle64 h, int* s) { return successOnly("tracker_6dof_deinit", h, s); }
int tracker_6dof_suspend_tracking(remote_handle64 h, int* s) { return successOnly("tracker_6dof_suspend_tracking", h, s); }
int tracker_6dof_resume_tracking(remote_handle64 h, int* s) { return successOnly("tracker_6dof_resume_tracking", h, s); }

// Changes two fields and leaves the others as received, so a test can tell an in-out pose from one
// that was built afresh. It has to run after the pose has been recorded.
static void writePose(tracker_6dof_pose* p) {
    p->pose_quality = kQuality;
    p->tracker_status = 3;
}

int tracker_6dof_cameraupdate(remote_handle64 h, int* successful, int64_t timestamp,
                              const tracker_6dof_gray_image* imgs, int n, tracker_6dof_pose* p) {
    Recorded& r = begin("tracker_6dof_cameraupdate", h);
    // The scalars are the timestamp and the count, then five per image; the blocks are the pose,
    // then name and pixels per image. Two images give 2 + 2 * 5 = 12 scalars and 1 + 2 * 2 = 5
    // blocks.
    r.scalars = {uint64_t(timestamp), uint64_t(n)};
    block(r, p, sizeof *p);
    for (int i = 0; i < n; ++i) {
        const tracker_6dof_gray_image& img = imgs[i];
        // Widening through a signed type keeps negative values recognisable: -1 is recorded as 64
        // one bits.
        for (int64_t v : {int64_t(img.width), int64_t(img.height), img.timestamp, int64_t(img.bufLen),
                          int64_t(img.stride)})
            r.scalars.push_back(uint64_t(v));
        block(r, img.cam_id.name, sizeof img.cam_id.name);
        block(r, img.buf, size_t(img.bufLen));
    }
    writePose(p);
    return done(successful);
}

int tracker_6dof_imuupdate(remote_handle64 h, int* successful, const tracker_6dof_sensor_data* sens, int n,
                           tracker_6dof_pose* p) {
    Recorded& r = begin("tracker_6dof_imuupdate", h);
    // The second scalar is the address modulo the alignment of the record; 0 means that the
    // records were handed over aligned.
    r.scalars = {uint64_t(n), uint64_t(reinterpret_cast<uintptr_t>(sens) % alignof(tracker_6dof_sensor_data))};
    block(r, p, sizeof *p);
    block(r, sens, size_t(n) * sizeof *sens);
    writePose(p);
    return done(successful);
}

int tracker_6dof_read_warm_start_params(remote_handle64 h, int* successful, tracker_6dof_warm_start_params* w) {
    // Recorded before `initialized` is overwritten, so the block shows the caller's value.
    block(begin("tracker_6dof_read_warm_start_params", h), w, sizeof *w);
    w->initialized = kInitialized;
    return done(successful);
}

// The data is recorded over the whole length the entry was given and is not changed, so a caller
// gets its own input back.
static int bytesEntry(const char* name, remote_handle64 h, int* successful, uint64_t mask, uint8_t* data, int len) {
    Recorded& r = begin(name, h);
    r.scalars = {mask, uint64_t(len)};
    block(r, data, size_t(len));
    return done(successful);
}
int tracker_6dof_get_debug_data(remote_handle64 h, int* s, uint64_t mask, uint8_t* d, int len) {
    return bytesEntry("tracker_6dof_get_debug_data", h, s, mask, d, len);
}
int tracker_6dof_set_debug_data(remote_handle64 h, int* s, uint64_t mask, uint8_t* d, int len) {
    return bytesEntry("tracker_6dof_set_debug_data", h, s, mask, d, len);
}
int tracker_6dof_get_version(remote_handle64 h, int* s, uint8_t* d, int len) {
    // This method has no mask; 0 takes its place so that the length is scalars[1] for all three
    // byte entries.
    return bytesEntry("tracker_6dof_get_version", h, s, 0, d, len);
}

int tracker_6dof_enable_fasttrace(remote_handle64 h, uint64_t pif) {
    begin("tracker_6dof_enable_fasttrace", h).scalars = {pif};
    return result();
}

int tracker_6dof_dumpKpe(remote_handle64 h, char* text, int capacity) {
    begin("tracker_6dof_dumpKpe", h).scalars = {uint64_t(capacity)};
    // With no room there is no place even for the terminating zero. Otherwise snprintf cuts the
    // text to fit: a capacity of 3 gives "kp".
    if (capacity > 0)
        std::snprintf(text, size_t(capacity), "kpe");
    return result();
}

int tracker_6dof_interpretFPBuffer(remote_handle64 h, const uint8_t* raw, int rawLen, char* text, int capacity,
                                   int reason, int* r) {
    Recorded& rec = begin("tracker_6dof_interpretFPBuffer", h);
    rec.scalars = {uint64_t(rawLen), uint64_t(capacity), uint64_t(int64_t(reason))};
    block(rec, raw, size_t(rawLen));
    if (capacity > 0)
        std::snprintf(text, size_t(capacity), "fp");
    // r takes the place of the success word, so it too receives kSuccess.
    return done(r);
}

int tracker_6dof_set_tarq_fds(remote_handle64 h, int* successful, const tracker_6dof_camera_buf* bufs, int n) {
    Recorded& r = begin("tracker_6dof_set_tarq_fds", h);
    r.scalars = {uint64_t(n), uint64_t(reinterpret_cast<uintptr_t>(bufs) % alignof(tracker_6dof_camera_buf))};
    block(r, bufs, size_t(n) * sizeof *bufs);
    return done(successful);
}

int tracker_6dof_get_max_point_cloud_points(remote_handle64 h, int* numPoints) {
    // Does not go through done, which would write kSuccess where this method returns a number of
    // points.
    begin("tracker_6dof_get_max_point_cloud_points", h);
    *numPoints = kMaxPoints;
    return result();
}

int tracker_6dof_get_point_cloud(remote_handle64 h, int* successful, int* revision, int* numPoints,
                                 tracker_6dof_mappoint* points, int capacity) {
    Recorded& r = begin("tracker_6dof_get_point_cloud", h);
    // The revision is recorded before it is raised below. The third scalar is the address
    // remainder, as for the sensor records.
    r.scalars = {uint64_t(int64_t(*revision)), uint64_t(capacity),
                 uint64_t(reinterpret_cast<uintptr_t>(points) % alignof(tracker_6dof_mappoint))};
    *numPoints = std::min(capacity, kPoints);
    // The points differ by index, so a shifted or swapped record shows: with capacity 3 two are
    // written, (0, 0.5, -1) with 100 and (1, 0.5, -1) with 101.
    for (int i = 0; i < *numPoints; ++i)
        points[i] = {{float(i), 0.5f, -1.0f}, 100 + i};
    // The caller's revision is any 32-bit value: the next one wraps, as unsigned words do.
    *revision = int(uint32_t(*revision) + 1u);
    return done(successful);
}

int tracker_6dof_get_device_calibration(remote_handle64 h, int* successful, const uint8_t* dev, int len,
                                        DeviceCalibrationWQT* calibration) {
    Recorded& r = begin("tracker_6dof_get_device_calibration", h);
    r.scalars = {uint64_t(len)};
    // Block 0 is the configuration and block 1 the calibration as it came in, before the camera
    // count is changed.
    block(r, dev, size_t(len));
    block(r, calibration, sizeof *calibration);
    calibration->num_cameras = kNumCameras;
    return done(successful);
}

int mapsvcCmd_add_anchor(remote_handle64 h, int* successful, mapsvcCmd_anchor_id* id, const mapsvcCmd_location* loc) {
    block(begin("mapsvcCmd_add_anchor", h), loc, sizeof *loc);
    // Copies the 36 characters of the id without the literal's terminating zero, so readers must
    // give the length themselves.
    std::memcpy(id->uuid, "00112233-4455-6677-8899-aabbccddeeff", sizeof id->uuid);
    return done(successful);
}

int mapsvcCmd_remove_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* id) {
    block(begin("mapsvcCmd_remove_anchor", h), id, sizeof *id);
    return done(successful);
}

int mapsvcCmd_get_anchors(remote_handle64 h, int* successful, mapsvcCmd_anchordata* anchors) {
    block(begin("mapsvcCmd_get_anchors", h), anchors, sizeof *anchors);
    // One field changes; the rest of the record returns as the caller sent it.
    anchors->num_anchors = kNumAnchors;
    return done(successful);
}

// A capacity of 16 gives five bytes and a size of 5; a capacity of 4 gives four and a size of 4,
// so the buffer is not overrun.
static void writeMap(uint8_t* buf, int capacity, int* size) {
    *size = std::min(capacity, kMapBytes);
    std::memset(buf, 'M', size_t(*size));
}

int mapsvcCmd_save_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* id, uint8_t* buf,
                          int capacity, int* size) {
    Recorded& r = begin("mapsvcCmd_save_anchor", h);
    r.scalars = {uint64_t(capacity)};
    block(r, id, sizeof *id);
    writeMap(buf, capacity, size);
    return done(successful);
}

int mapsvcCmd_load_anchor(remote_handle64 h, int* successful, const mapsvcCmd_anchor_id* id, const uint8_t* buf,
                          int len, const mapsvcCmd_location* pose) {
    Recorded& r = begin("mapsvcCmd_load_anchor", h);
    r.scalars = {uint64_t(len)};
    // The blocks are id, map, pose, in the order of the arguments.
    block(r, id, sizeof *id);
    block(r, buf, size_t(len));
    block(r, pose, sizeof *pose);
    return done(successful);
}

int mapsvcCmd_load_map(remote_handle64 h, int* successful, const uint8_t* buf, int len) {
    Recorded& r = begin("mapsvcCmd_load_map", h);
    r.scalars = {uint64_t(len)};
    block(r, buf, size_t(len));
    return done(successful);
}

int mapsvcCmd_save_map(remote_handle64 h, int* successful, uint8_t* buf, int capacity, int* size) {
    begin("mapsvcCmd_save_map", h).scalars = {uint64_t(capacity)};
    writeMap(buf, capacity, size);
    return done(successful);
}

} // extern "C"
