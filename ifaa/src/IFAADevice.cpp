// The IFAA device: one secure-world cycle per command through fixed-size records.
#include "IFAADevice.h"

#include <android/log.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#define IFAA_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)
#define IFAA_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)

namespace vendor {
namespace zvw {
namespace hardware {
namespace ifaa {
namespace V1_0 {
namespace implementation {

namespace {

const char kTag[] = "vendor.zvw.hardware.ifaa@1.0-impl";
const char kAppPath[] = "/vendor/firmware_mnt/image";
const char kAppName[] = "ifaa";

constexpr uint32_t kProcessCmdId = 1;
constexpr uint32_t kGetIDListId = 12;
constexpr size_t MAX_INPUT_SIZE = 4096;
constexpr size_t MAX_OUTPUT_SIZE = 4096;
// Larger than MAX_OUTPUT_SIZE, so the longest answer a record can hold still fits what runCommand
// offers.
constexpr size_t kMethodBufferSize = 5120;
constexpr uint32_t kSharedBufferSize = 9232;

// Records shared with the trusted application; little-endian as the processor's.
struct ifaa_msgreq {
    uint32_t cmd_id;
    uint8_t data[MAX_INPUT_SIZE];
    uint32_t input_len;
    uint8_t reserved[56];
};

struct ifaa_msgrsp {
    uint32_t status;
    uint8_t data[MAX_OUTPUT_SIZE];
    uint32_t output_len;
    uint8_t reserved[56];
};

// The layout is a contract with the trusted application: 4 bytes of command or status plus 4096 of
// data put the length at 4100, and 4 + 56 more make 4160. Changing a field on this side alone
// would break it.
static_assert(sizeof(ifaa_msgreq) == 4160 && offsetof(ifaa_msgreq, input_len) == 4100, "request record layout");
static_assert(sizeof(ifaa_msgrsp) == 4160 && offsetof(ifaa_msgrsp, output_len) == 4100, "answer record layout");
constexpr size_t kRspOffset = sizeof(ifaa_msgreq);
// Two records take 8320 of the 9232 bytes.
static_assert(kRspOffset + sizeof(ifaa_msgrsp) <= kSharedBufferSize, "both records fit the shared buffer");

// The buffers come from malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Clears the in-progress flag on every way out of a cycle.
struct InProgressGuard {
    std::atomic<bool>& flag;
    ~InProgressGuard() { flag.store(false); }
};

} // namespace

// Loads nothing: the application is started by the command that needs it, in
// ifaa_tz_invoke_command.
IFAADevice::IFAADevice() {
    IFAA_LOGE("init ifaa device HAL.\n");
}

IFAADevice::~IFAADevice() {
    IFAA_LOGE("finalize ifaa device HAL");
}

// Common body of both interface methods. The command goes down through valtrix_invoke_cmd, which
// checks and copies, ifaa_tz_invoke_command, which loads and unloads the application, and
// vlx_issue_send_cmd_req, which fills the records. The integer that comes back becomes the
// ErrorCode for the callback, with an empty answer on failure.
template <typename Callback>
::android::hardware::Return<void> IFAADevice::runCommand(uint32_t cmdId, const char* method, const uint8_t* input,
                                                         size_t inputLen, Callback& callback) {
    MallocBuffer buffer(static_cast<uint8_t*>(std::malloc(kMethodBufferSize)));
    // Capacity on the way in, length of the answer on the way out.
    size_t length = kMethodBufferSize;
    if (!buffer) {
        IFAA_LOGE("Failed malloc buffer.");
        return ::android::hardware::Void();
    }
    IFAA_LOGE("Calling %s", method);
    int32_t ret = valtrix_invoke_cmd(cmdId, input, inputLen, buffer.get(), &length);
    IFAA_LOGE("process cmd ret = %d", ret);

    ::android::hardware::hidl_vec<uint8_t> answer;
    // The order of the tests matters: on a failed command length may still hold the capacity of
    // 5120, which is no answer length. The vector merely refers to the buffer, so the buffer has
    // to live until the callback has returned.
    if (ret == 0 && length != 0) {
        IFAA_LOGE("return OK");
        answer.setToExternal(buffer.get(), length);
    }
    IFAA_LOGE("set result error code.");
    if (callback) // an in-process caller may hand none
        callback(static_cast<ErrorCode>(ret), answer);
    IFAA_LOGE("free buffer");
    answer = {}; // drop the reference before the buffer goes
    buffer.reset();
    IFAA_LOGE("complent OK");
    return ::android::hardware::Void();
}

::android::hardware::Return<void> IFAADevice::processCmd(const ::android::hardware::hidl_vec<uint8_t>& cmd,
                                                         processCmd_cb _hidl_cb) {
    return runCommand(kProcessCmdId, "processCmd", cmd.data(), cmd.size(), _hidl_cb);
}

::android::hardware::Return<void> IFAADevice::getIDList(getIDList_cb _hidl_cb) {
    // This command has no input; null and 0 end up as an input_len of 0 in the request.
    return runCommand(kGetIDListId, "getIDList", nullptr, 0, _hidl_cb);
}

// Runs the command into a buffer of its own and copies to rsp once the whole cycle has succeeded,
// so a failure leaves rsp untouched.
int32_t IFAADevice::valtrix_invoke_cmd(uint32_t cmdId, const uint8_t* input, size_t inputLen, uint8_t* rsp,
                                       size_t* rspLen) {
    // Checked while the length is still a size_t. The call below narrows it to 32 bits, where
    // 4294967297 would pass as 1.
    if (input != nullptr && inputLen > MAX_INPUT_SIZE) {
        IFAA_LOGE("valtrix_invoke_cmd(), buffer size is too large!");
        return -1;
    }
    MallocBuffer answer(static_cast<uint8_t*>(std::malloc(MAX_OUTPUT_SIZE)));
    if (!answer) {
        IFAA_LOGE("malloc failed!");
        return -1;
    }
    uint32_t answerLen = MAX_OUTPUT_SIZE;
    int32_t ret = ifaa_tz_invoke_command(cmdId, input, static_cast<uint32_t>(inputLen), answer.get(), &answerLen);
    if (ret != 0)
        return ret;

    IFAA_LOGD("onTransact, buf_len:%d", answerLen);
    if (rsp != nullptr && rspLen != nullptr && *rspLen >= answerLen) {
        std::memcpy(rsp, answer.get(), answerLen);
        *rspLen = answerLen;
    } else {
        IFAA_LOGE("rsp_data return Null pointer");
        // Nothing was copied: a caller must not take its buffer for an answer.
        if (rspLen != nullptr)
            *rspLen = 0;
    }
    return 0;
}

// One full cycle: claim the flag, load the application, send one command, unload it. A second
// caller does not wait; it gets -1 at once.
int32_t IFAADevice::ifaa_tz_invoke_command(uint32_t cmdId, const uint8_t* input, uint32_t inputLen, uint8_t* rsp,
                                           uint32_t* rspLen) {
    // An exchange, so two callers can never both pass the check.
    if (mInProgress.exchange(true)) {
        IFAA_LOGE("TA is busy in last cmd, ignore this cmd....");
        return -1;
    }
    // Must come after the exchange has been won. Built earlier, it would let a refused caller
    // clear the flag of the cycle still running.
    InProgressGuard guard{mInProgress};

    // A handle still set from an earlier cycle is used as it is instead of starting the
    // application again.
    if (mHandle == nullptr) {
        IFAA_LOGD("vlx_start_app -%s , buf_size: %d", kAppName, kSharedBufferSize);
        int32_t ret = Valtrix_start_app(&mHandle, kAppPath, kAppName, kSharedBufferSize);
        if (ret == 0 && (mHandle == nullptr || mHandle->shared_buf == nullptr)) {
            // Reported loaded, but nothing to talk to: do not leave it loaded.
            if (mHandle != nullptr)
                Valtrix_shutdown_app(&mHandle);
            mHandle = nullptr;
            ret = -1;
        }
        if (ret != 0) {
            IFAA_LOGE("Loading app -%s failed", kAppName);
            IFAA_LOGE("Start app: fail");
            return ret;
        }
    } else {
        IFAA_LOGD("ifaa TA has been loaded already");
    }

    // Clears both records before the request is written, so nothing of an earlier command is left
    // for either side to read.
    std::memset(mHandle->shared_buf, 0, kSharedBufferSize);
    // Paired with the call after the send. A failed send is therefore just logged and its code
    // kept, so that lowering the bandwidth and the shutdown still happen.
    Valtrix_set_bandwidth(mHandle, true);
    int32_t ret = vlx_issue_send_cmd_req(mHandle, cmdId, input, inputLen, rsp, rspLen);
    if (ret != 0)
        IFAA_LOGE("vlx_issue_send_cmd_req: fail ret: %d", ret);
    Valtrix_set_bandwidth(mHandle, false);

    IFAA_LOGD("vlx_shutdown_app");
    if (mHandle == nullptr) {
        IFAA_LOGE("cannot shutdown as the handle is NULL");
    } else {
        // A failed shutdown outranks the command's own result: even if ret is 0, the caller gets
        // this code and valtrix_invoke_cmd drops the answer already received.
        int32_t down = Valtrix_shutdown_app(&mHandle);
        if (down != 0) {
            IFAA_LOGE("Shutdown app failed with ret = %d", down);
            IFAA_LOGE("Failed to shutdown app: %d", down);
            return down;
        }
    }
    return ret;
}

// Fills the request, sends it and takes the answer out of shared memory. A failure is either the
// send's own code, the application's status, or -1 for a length or handle refused here.
int32_t IFAADevice::vlx_issue_send_cmd_req(Valtrix_handle* handle, uint32_t cmdId, const uint8_t* input,
                                           uint32_t inputLen, uint8_t* rsp, uint32_t* rspLen) {
    IFAA_LOGD("vlx_issue_send_cmd_req");
    if (handle == nullptr || handle->shared_buf == nullptr) {
        IFAA_LOGE("vlx_issue_send_cmd_req: no application handle");
        return -1;
    }
    // This is the bound for the copy into req->data, kept next to it so that it holds for any
    // caller.
    if (input != nullptr && inputLen > MAX_INPUT_SIZE) {
        IFAA_LOGE("vlx_issue_send_cmd_req: input of %u bytes exceeds %zu", inputLen, MAX_INPUT_SIZE);
        return -1;
    }
    // The request lies at the start of the shared buffer and the answer straight after it, at byte
    // 4160.
    auto* req = reinterpret_cast<ifaa_msgreq*>(handle->shared_buf);
    auto* answer = reinterpret_cast<ifaa_msgrsp*>(handle->shared_buf + kRspOffset);

    req->cmd_id = cmdId;
    if (input != nullptr && inputLen != 0) {
        std::memcpy(req->data, input, inputLen);
        req->input_len = inputLen;
    } else {
        req->input_len = 0;
    }
    // Announces the room for the answer; after the send the same field is read as the answer's
    // length.
    answer->output_len = MAX_OUTPUT_SIZE;

    // Both records go at their full fixed size whatever the input length; input_len tells how much
    // of the data counts.
    int32_t ret = Valtrix_send_cmd(handle, req, sizeof(ifaa_msgreq), answer, sizeof(ifaa_msgrsp));
    if (ret != 0) {
        IFAA_LOGE("send command failed with ret = %d\n", ret);
        return ret;
    }
    // The record lives in memory the secure world shares: read it once, so the
    // length checked is the length copied.
    const uint32_t outputLen = answer->output_len;
    const uint32_t status = answer->status;
    IFAA_LOGD("rsp data = 0x%x ; rsp len = %d", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(answer->data)),
              outputLen);

    // The application's status is passed up as a signed number, so 0xffffffff arrives as -1, the
    // same value as the local failures.
    if (status != 0)
        return static_cast<int32_t>(status);
    if (rsp == nullptr || rspLen == nullptr)
        return 0;
    // The capacity is saved before the length is zeroed, so every refusal below reports an empty
    // answer.
    const uint32_t capacity = *rspLen;
    *rspLen = 0;
    // Two separate limits: this one keeps the copy from reading past the record's data, the next
    // from writing past the caller's buffer. A length of 4096 passes here, 4097 does not.
    if (outputLen > MAX_OUTPUT_SIZE) {
        // Not an answer we can deliver; never report it as success.
        IFAA_LOGE("msgrsp->output_len exceed MAX_OUTPUT_SIZE!");
        return -1;
    }
    if (outputLen > capacity) {
        IFAA_LOGE("vlx_issue_send_cmd_req: answer of %u bytes exceeds the buffer of %u", outputLen, capacity);
        return -1;
    }
    // Success without data; the length stays 0 and runCommand hands the callback an empty vector.
    if (outputLen == 0)
        return 0;
    std::memcpy(rsp, answer->data, outputLen);
    *rspLen = outputLen;
    return 0;
}

} // namespace implementation
} // namespace V1_0
} // namespace ifaa
} // namespace hardware
} // namespace zvw
} // namespace vendor
