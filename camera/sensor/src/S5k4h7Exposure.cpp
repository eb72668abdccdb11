#include "S5k4h7Exposure.h"

#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace s5k4h7 {
namespace {

constexpr char kTag[] = "S5K4H7";

constexpr float kMinAnalogGain = 1.0f;
constexpr float kMaxAnalogGain = 16.0f;
constexpr float kAnalogCodesPerGain = 32.0f;
constexpr uint32_t kMaxAnalogCode = 512;
// The split never asks the digital stage for more than unity, nor for less.
constexpr float kDigitalGain = 1.0f;
constexpr uint32_t kDigitalCodesPerGain = 256;

constexpr uint32_t kListLimit = 50;

constexpr uint32_t kLineLengthReg = 0x0342;
constexpr uint32_t kFineIntTimeReg = 0x0200;
constexpr uint32_t kPixelClocksPerUs = 272;
constexpr uint32_t kFrameLengthMargin = 5;

struct LineTiming {
    uint32_t lineLength;  // pixel clocks per line
    uint32_t fineIntTime; // pixel clocks
};
constexpr LineTiming kNormalTiming{0x0DFC, 0x0D6C};
// Exposures of a second and more need the longest lines the sensor allows.
constexpr LineTiming kLongTiming{0xFFFC, 0xFF6C};

constexpr uint32_t kWbGainRegs[3] = {0x0D12, 0x0D14, 0x0D16};
constexpr double kWbCodesPerGain = 256.0;

// Appends register writes to the stack's list; callers keep the total within capacity.
class ListWriter {
public:
    explicit ListWriter(RegisterSettingList& list) : mList(list) {}

    void write(uint32_t address, uint32_t data, uint32_t dataWidth) {
        RegisterSetting& s = mList.settings[mCount++];
        s.address = address;
        s.addressWidth = kRegisterAddr16Bit;
        s.dataWidth = dataWidth;
        s.control = 0;
        s.data = data;
    }

    // A 16-bit value into a register pair, high byte first.
    void writeHighLow(uint32_t address, uint32_t value) {
        write(address, (value >> 8) & 0xFF, kRegisterData8Bit);
        write(address + 1, value & 0xFF, kRegisterData8Bit);
    }

    void copy(const RegisterSetting* settings, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            RegisterSetting& s = mList.settings[mCount++];
            s.address = settings[i].address;
            s.addressWidth = settings[i].addressWidth;
            s.dataWidth = settings[i].dataWidth;
            s.control = settings[i].control;
            s.data = settings[i].data;
        }
    }

    uint32_t count() const { return mCount; }

private:
    RegisterSettingList& mList;
    uint32_t mCount = 0;
};

void writeTiming(ListWriter& writer, const LineTiming& timing) {
    writer.writeHighLow(kLineLengthReg, timing.lineLength);
    writer.writeHighLow(kFineIntTimeReg, timing.fineIntTime);
}

// Line timing of the fixed long exposures; null for any other time.
const LineTiming* longExposureTiming(int64_t exposureNs) {
    switch (exposureNs) {
    case 333333333:
    case 500000000:
        return &kNormalTiming;
    case 1000000000:
    case 2000000000:
    case 3000000000:
    case 4000000000:
    case 6000000000:
    case 8000000000:
    case 12000000000:
        return &kLongTiming;
    default:
        return nullptr;
    }
}

// Gain times codes per gain, truncated; NaN and negatives give 0 instead of an undefined conversion.
uint32_t gainCode(float gain, double codesPerGain) {
    const double code = double(gain) * codesPerGain;
    if (!(code >= 0.0))
        return 0;
    if (code >= 4294967296.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(code);
}

} // namespace

int CalculateExposure(ExposureInfo* info, const ExposureRequest* request) {
    if (!info || !request) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "[S5K4H7] CalculateExposure: null %s",
                            info ? "request" : "result");
        return 0;
    }
    const float requested = request->realGain;
    // A NaN request takes the analog floor like any request below unity.
    const float analog = std::isnan(requested)
                             ? kMinAnalogGain
                             : std::min(std::max(requested, kMinAnalogGain), kMaxAnalogGain);
    const uint32_t analogCode = static_cast<uint32_t>(analog * kAnalogCodesPerGain);
    const float analogApplied = float(std::min(analogCode, kMaxAnalogCode)) / kAnalogCodesPerGain;

    const uint32_t digitalCode = static_cast<uint32_t>(kDigitalGain * kDigitalCodesPerGain);
    const float digitalApplied = float(digitalCode / kDigitalCodesPerGain);

    info->analogGain = analogApplied;
    info->analogGainCode = analogCode;
    info->digitalGain = digitalApplied;
    info->digitalGainCode = digitalCode;
    // What the sensor cannot apply is left to the ISP.
    info->remainingGain = requested / (analogApplied * digitalApplied);
    info->passThrough = request->passThrough;
    return 1;
}

int FillExposureSettings(RegisterSettingList* list, const ExposureFillRequest* request) {
    if (!list || !request || !request->registerMap) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "[S5K4H7] FillExposureSettings: null %s",
                            !list ? "list" : !request ? "request" : "register map");
        return 0;
    }
    const SensorRegisterMap& map = *request->registerMap;
    // The map has room for ten settings on each side; larger counts would read past it.
    if (map.preCount > kSensorMapSettingsCapacity || map.postCount > kSensorMapSettingsCapacity) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[S5K4H7] FillExposureSettings: register map holds %u and %u "
                            "settings, at most %u each",
                            map.preCount, map.postCount, kSensorMapSettingsCapacity);
        return 0;
    }

    ListWriter writer(*list);
    writer.copy(map.pre, map.preCount);
    writer.writeHighLow(map.frameLengthAddr, request->frameLength & 0xFFFF);
    writer.writeHighLow(map.coarseIntTimeAddr, request->coarseIntTime & 0xFFFF);
    writer.writeHighLow(map.gain1Addr, request->gainCode1 & 0xFFFF);
    writer.writeHighLow(map.gain2Addr, request->gainCode2 & 0xFFFF);

    __android_log_print(ANDROID_LOG_INFO, kTag, "[S5K4H7][ZEB_LONG_EXPOSURE] isLongExposure = %d\n",
                        static_cast<int>(request->isLongExposure));
    if (request->isLongExposure == 0) {
        writeTiming(writer, kNormalTiming);
    } else if (const LineTiming* timing = longExposureTiming(request->exposureTimeNs)) {
        // Unsigned 32-bit arithmetic; 12 s of pixel clocks still fits.
        const uint32_t us = static_cast<uint32_t>(request->exposureTimeNs / 1000);
        const uint32_t coarse = (us * kPixelClocksPerUs - timing->fineIntTime) / timing->lineLength;
        const uint32_t frameLength = coarse + kFrameLengthMargin;
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "[S5K4H7][ZEB_LONG_EXPOSURE] [%x]=0x%x, [%x]=0x%x, [%x]=0x%x, [%x]=0x%x\n",
                            map.frameLengthAddr, frameLength, map.coarseIntTimeAddr, coarse,
                            kLineLengthReg, timing->lineLength, kFineIntTimeReg, timing->fineIntTime);
        // Later writes win, so these replace the frame length and coarse time above.
        writer.writeHighLow(map.frameLengthAddr, frameLength);
        writer.writeHighLow(map.coarseIntTimeAddr, coarse);
        writeTiming(writer, *timing);
    }
    writer.copy(map.post, map.postCount);

    list->count = writer.count();
    return writer.count() < kListLimit ? 1 : 0;
}

int FillAutoWhiteBalanceSettings(RegisterSettingList* list, float gain1, float gain2, float gain3) {
    if (!list) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "[S5K4H7] FillAutoWhiteBalanceSettings: null list");
        return 0;
    }
    const float gains[3] = {gain1, gain2, gain3};
    ListWriter writer(*list);
    for (int i = 0; i < 3; ++i)
        writer.write(kWbGainRegs[i], gainCode(gains[i], kWbCodesPerGain), kRegisterData16Bit);
    list->count = writer.count();
    return 1;
}

} // namespace s5k4h7
