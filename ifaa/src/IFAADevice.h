// The IFAA device: relays the framework's command buffers to the trusted
// application "ifaa" in the secure world and hands back its answers.
//
// Each command is one cycle: load the application, raise the bandwidth, send
// one fixed-size request record, lower the bandwidth, unload. The bytes are
// never interpreted; the HIDL method only chooses the command id. Calls come
// from the one HIDL pool thread; a command that arrives while another cycle
// runs is refused.
#ifndef IFAA_IFAADEVICE_H
#define IFAA_IFAADEVICE_H

#include <ValtrixAPI.h>
#include <vendor/zvw/hardware/ifaa/1.0/IIFAADevice.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vendor {
namespace zvw {
namespace hardware {
namespace ifaa {
namespace V1_0 {
namespace implementation {

class IFAADevice : public IIFAADevice {
public:
    IFAADevice();
    ~IFAADevice() override;

    ::android::hardware::Return<void> processCmd(const ::android::hardware::hidl_vec<uint8_t>& cmd,
                                                 processCmd_cb _hidl_cb) override;
    ::android::hardware::Return<void> getIDList(getIDList_cb _hidl_cb) override;

    // Checks the input (at most 4096 bytes), runs the command and copies the
    // answer out; *rspLen is the capacity on entry and the answer's length on return.
    int32_t valtrix_invoke_cmd(uint32_t cmdId, const uint8_t* input, size_t inputLen, uint8_t* rsp, size_t* rspLen);
    // One secure-world cycle: busy check, load, bandwidth, send, unload. Here
    // too *rspLen is the capacity on entry.
    int32_t ifaa_tz_invoke_command(uint32_t cmdId, const uint8_t* input, uint32_t inputLen, uint8_t* rsp,
                                   uint32_t* rspLen);
    // Fills the request record, sends it and checks the answer record.
    int32_t vlx_issue_send_cmd_req(Valtrix_handle* handle, uint32_t cmdId, const uint8_t* input, uint32_t inputLen,
                                   uint8_t* rsp, uint32_t* rspLen);

private:
    template <typename Callback>
    ::android::hardware::Return<void> runCommand(uint32_t cmdId, const char* method, const uint8_t* input,
                                                 size_t inputLen, Callback& callback);

    Valtrix_handle* mHandle = nullptr; // null while the application is not loaded
    std::atomic<bool> mInProgress{false};
};

} // namespace implementation
} // namespace V1_0
} // namespace ifaa
} // namespace hardware
} // namespace zvw
} // namespace vendor

#endif
