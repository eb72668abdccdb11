// The sensor's own OVPDC and crosstalk calibration, handed to the stack as
// register-write lists the sensor driver sends as they are.
#include "ov64b/Ov64b.h"

#include <cstring>

using namespace camcal;

namespace {

constexpr uint32_t kPayloadWrites = 288;
constexpr uint32_t kOvPdcWrites = kPayloadWrites + 2;
constexpr uint32_t kOvXtalkWrites = kPayloadWrites + 4;
constexpr uint32_t kLastWriteDelay = 100000;

struct AddressValue {
    uint32_t address;
    uint32_t value;
};

// One static area per list: a list handed out stays valid until its function runs again.
template <uint32_t N>
struct ListStorage {
    RegisterWrite writes[N];
    uint32_t data[N];
};

ListStorage<kOvPdcWrites> gOvPdc;
ListStorage<kOvXtalkWrites> gOvXtalk;

// prefix writes, then base + i <- payload[i], then suffix writes; the last one waits.
template <uint32_t N>
void buildList(ListStorage<N>& s, const AddressValue* prefix, uint32_t prefixCount, uint32_t base,
               const uint8_t* payload, const AddressValue* suffix, uint32_t suffixCount) {
    std::memset(&s, 0, sizeof s);
    uint32_t n = 0;
    auto add = [&s, &n](uint32_t address, uint32_t value) {
        RegisterWrite& w = s.writes[n];
        s.data[n] = value;
        w.address = address;
        w.dataCount = 1;
        w.data = &s.data[n];
        w.addressWidth = 2;
        w.dataWidth = 1;
        w.operation = 0;
        w.control = 0;
        ++n;
    };
    for (uint32_t i = 0; i < prefixCount; ++i)
        add(prefix[i].address, prefix[i].value);
    for (uint32_t i = 0; i < kPayloadWrites; ++i)
        add(base + i, payload[i]);
    for (uint32_t i = 0; i < suffixCount; ++i)
        add(suffix[i].address, suffix[i].value);
    s.writes[N - 1].settleDelay = kLastWriteDelay;
}

template <uint32_t N>
void handOut(ListStorage<N>& s, SensorSettingList* out) {
    out->count = N;
    out->writes = s.writes;
    out->valid = 1;
}

} // namespace

void zeb_ov64b_format_ovpdc(const uint8_t* data, uint32_t size, SensorSettingList* out) {
    int32_t& status = ov64bStatus().words[kOvPdcStatus];
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!inputValid(__func__, data, size, kOv64bImageSize, out, true, status))
        return;
    if (!blockCrcValid(data, 6390, 7121)) {
        CAL_LOG(ANDROID_LOG_ERROR, "OVPDC DATA CRC INVALID!!!");
        status = kStatusCrcFailure;
        return;
    }
    const uint8_t* payload = data + 6402;
    if (ov64bDebug())
        ov64b_otp_dump_bin("ov64b_ovpdc.bin", 720, payload);
    // The sensor takes the first 288 of the 720 payload bytes.
    const AddressValue prefix[] = {{0x5000, 0xFD}};
    const AddressValue suffix[] = {{0x5000, 0xFF}};
    buildList(gOvPdc, prefix, 1, 0x5F80, payload, suffix, 1);
    handOut(gOvPdc, out);
    status = kStatusOk;
}

void zeb_ov64b_format_ovxtalk(const uint8_t* data, uint32_t size, SensorSettingList* out) {
    int32_t& status = ov64bStatus().words[kOvXtalkStatus];
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!inputValid(__func__, data, size, kOv64bImageSize, out, true, status))
        return;
    if (!blockCrcValid(data, 7124, 7411)) {
        CAL_LOG(ANDROID_LOG_ERROR, "OVXTALK DATA CRC INVALID!!!");
        status = kStatusCrcFailure;
        return;
    }
    const uint8_t* payload = data + 7124;
    if (ov64bDebug())
        ov64b_otp_dump_bin("ov64b_ovxtalk.bin", kPayloadWrites, payload);
    const AddressValue prefix[] = {{0x5000, 0xF7}, {0x5A02, 0x0E}};
    const AddressValue suffix[] = {{0x5000, 0xFF}, {0x5A02, 0x0F}};
    buildList(gOvXtalk, prefix, 2, 0x5A40, payload, suffix, 2);
    handOut(gOvXtalk, out);
    status = kStatusOk;
}
