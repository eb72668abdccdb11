/*
 * Turns the currents wanted for two LEDs into torch or flash codes. The compute functions first
 * cut the pair in proportion so that the total fits the mode's limit, then convert each current on
 * a linear scale. The single-current functions convert without any limit on the total. Storing the
 * codes is a separate step, in which negative codes become 0. Null pointers make a function return
 * without writing anything.
 */
#include "FlashRegisters.h"

#include <flash_library.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr int kTorchLimitMa = 150;
constexpr int kFlashLimitMa = 1500;

constexpr int kMinCode = -1;
constexpr int kMaxCode = 127;

// The code is (current - offset) / step, rounded: 100 mA of torch gives 97.45 / 2.91 = 33.49, so
// 33.
struct CodeScale {
    double offsetMa;
    double stepMa;
};
constexpr CodeScale kTorchScale{2.55, 2.91};
constexpr CodeScale kFlashScale{11.35, 11.72};

int currentToCode(int current, const CodeScale& scale) {
    // std::round rounds halves away from zero, as the chip's tables do.
    double x = std::round((current - scale.offsetMa) / scale.stepMa);
    if (x > kMaxCode)
        return kMaxCode;
    if (x < kMinCode)
        return kMinCode;
    return static_cast<int>(x);
}

void computeCodes(int current1, int current2, int limit, const CodeScale& scale, int* code1,
                  int* code2) {
    if (!code1 || !code2)
        return;
    clamp_total_current(&current1, &current2, limit);
    *code1 = currentToCode(current1, scale);
    *code2 = currentToCode(current2, scale);
}

// The sign is tested before the mask, because masking -1 would give 0xFFFF instead of 0.
uint32_t storedCode(int code) {
    return code < 0 ? 0u : static_cast<uint32_t>(code) & 0xFFFFu;
}

} // namespace

void clamp_total_current(int* current1, int* current2, int limit) {
    // A negative limit has no proportional answer (the total may be 0); leave the currents.
    if (!current1 || !current2 || limit < 0)
        return;
    // Two large currents overflow a 32-bit sum.
    const int64_t total = int64_t(*current1) + int64_t(*current2);
    if (total <= limit)
        return;
    // The total is above a limit of at least 0 here, so the divisions below can't be by zero. For
    // 1000 + 700 at 1500 the excess is 200, the reductions are 118 and 83, and 882 + 617 remain.
    const double excess = double(total - limit);
    const double share1 = double(*current1) / double(total);
    const double share2 = double(*current2) / double(total);
    // Rounding the reductions up keeps the new total at or below the limit.
    *current1 = static_cast<int>(*current1 - static_cast<int64_t>(std::ceil(excess * share1)));
    *current2 = static_cast<int>(*current2 - static_cast<int64_t>(std::ceil(excess * share2)));
}

int current_to_torch_register(int current) {
    return currentToCode(current, kTorchScale);
}

int current_to_flash_register(int current) {
    return currentToCode(current, kFlashScale);
}

void compute_torch_register(int current1, int current2, int* code1, int* code2) {
    computeCodes(current1, current2, kTorchLimitMa, kTorchScale, code1, code2);
}

void compute_flash_register(int current1, int current2, int* code1, int* code2) {
    computeCodes(current1, current2, kFlashLimitMa, kFlashScale, code1, code2);
}

void set_flash_kernel_settings(int code1, int code2, void* kernelSettings) {
    auto* settings = static_cast<FlashKernelSettings*>(kernelSettings);
    // Both targets are checked before either is written, so a half-filled record is left
    // unchanged.
    if (!settings || !settings->led1Code || !settings->led2Code)
        return;
    *settings->led1Code = storedCode(code1);
    *settings->led2Code = storedCode(code2);
}
