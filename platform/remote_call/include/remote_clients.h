/*
 * Client stubs of the two DSP interfaces, packed as the application-processor
 * service packs its calls: scalars little-endian at fixed offsets of the
 * primary buffers, variable-length data in buffers of their own. Records are
 * passed as byte images of their wire size; this side knows nothing of the
 * DSP's own types.
 *
 * The outputs are unpacked whatever the call's result, so a test sees what the
 * dispatcher left (the transport's poison where it wrote nothing).
 */
#ifndef PLATFORM_REMOTE_CLIENTS_H
#define PLATFORM_REMOTE_CLIENTS_H

#include "remote_loopback.h"

#include <cstdint>
#include <vector>

namespace remote_call {

namespace wire {
constexpr uint32_t kCameraId = 64;
constexpr uint32_t kPose = 156;
constexpr uint32_t kSensorData = 64;
constexpr uint32_t kImageHeader = 88;
constexpr uint32_t kMapPoint = 16;
constexpr uint32_t kCameraBuf = 8;
constexpr uint32_t kWarmStart = 2148;
constexpr uint32_t kSetFds = 72;
constexpr uint32_t kDeviceCalibration = 2752;
constexpr uint32_t kAnchorId = 36;
constexpr uint32_t kLocation = 48;
constexpr uint32_t kAnchorData = 8808;
} // namespace wire

// One grey image as the service hands it over.
struct ClientImage {
    int32_t width;
    int32_t height;
    int64_t timestamp;
    const uint8_t* pixels;
    uint32_t length;  // pixel bytes announced in the header
    int32_t stride;
    char camId[wire::kCameraId];
};

class Tracker6dofClient {
public:
    explicit Tracker6dofClient(const Loopback& transport) : mT(transport) {}

    int open(const char* uri, remote_handle64* handle);
    int close(remote_handle64 handle);
    int device_init(int32_t* successful, const void* vioConfig, uint32_t vioLen, const void* deviceConfig,
                    uint32_t deviceLen, const void* camIds, uint32_t camCount);
    int set_fds(int32_t* successful, const uint8_t (&fds)[wire::kSetFds]);
    int deinit(int32_t* successful);
    int cameraupdate(int32_t* successful, int64_t timestamp, const ClientImage* images, uint32_t n,
                     uint8_t (&pose)[wire::kPose]);
    int imuupdate(int32_t* successful, const void* samples, uint32_t n, uint8_t (&pose)[wire::kPose]);
    int read_warm_start_params(int32_t* successful, uint8_t (&warmStart)[wire::kWarmStart]);
    int get_debug_data(int32_t* successful, uint64_t mask, const void* in, uint32_t inLen, void* out,
                       uint32_t outCapacity);
    int get_version(int32_t* successful, const void* in, uint32_t inLen, void* out, uint32_t outCapacity);
    int set_debug_data(int32_t* successful, uint64_t mask, const void* in, uint32_t inLen, void* out,
                       uint32_t outCapacity);
    int enable_fasttrace(uint64_t pif);
    int dumpKpe(char* text, uint32_t capacity);
    int interpretFPBuffer(const void* raw, uint32_t rawLen, char* text, uint32_t capacity, int32_t reason,
                          int32_t* r);
    int set_tarq_fds(int32_t* successful, const void* bufs, uint32_t count);
    int get_max_point_cloud_points(int32_t* numPoints);
    int get_point_cloud(int32_t* successful, int32_t* revision, int32_t* numPoints, void* points, uint32_t capacity);
    int get_device_calibration(int32_t* successful, const void* deviceConfig, uint32_t len,
                               uint8_t (&calibration)[wire::kDeviceCalibration]);
    int suspend_tracking(int32_t* successful);
    int resume_tracking(int32_t* successful);

private:
    int debugCall(uint32_t method, int32_t* successful, uint64_t mask, const void* in, uint32_t inLen, void* out,
                  uint32_t outCapacity);
    int successOnly(uint32_t method, int32_t* successful);
    const Loopback& mT;
};

class MapsvcClient {
public:
    explicit MapsvcClient(const Loopback& transport) : mT(transport) {}

    int open(const char* uri, remote_handle64* handle);
    int close(remote_handle64 handle);
    int add_anchor(int32_t* successful, uint8_t (&anchorId)[wire::kAnchorId], const uint8_t (&loc)[wire::kLocation]);
    int remove_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId]);
    int get_anchors(int32_t* successful, uint8_t (&anchors)[wire::kAnchorData]);
    int save_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId], void* map, uint32_t capacity,
                    int32_t* mapSize);
    int load_anchor(int32_t* successful, const uint8_t (&anchorId)[wire::kAnchorId], const void* map, uint32_t len,
                    const uint8_t (&currentPose)[wire::kLocation]);
    int load_map(int32_t* successful, const void* map, uint32_t len);
    int save_map(int32_t* successful, void* map, uint32_t capacity, int32_t* mapSize);

private:
    const Loopback& mT;
};

} // namespace remote_call

#endif
