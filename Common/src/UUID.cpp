#include "AR/Common/UUID.h"

#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iomanip>
#include <vector>

namespace AR {
namespace Common {

const UUID UUID::nilUUID;

namespace {
// sscanf alone takes short digit groups ("...cdef0123456" gives a last byte of
// 0x06), so the 8-4-4-4-12 layout is checked first.
bool isWellFormed(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}
} // namespace

UUID::UUID(const std::string& text) : bytes{} {
    if (text.size() == sizeof(bytes)) {
        memcpy(bytes, text.data(), sizeof(bytes));
        return;
    }
    unsigned char b[16] = {};
    const int read = isWellFormed(text) ? 16 : 0;
    const int scanned = sscanf(text.c_str(),
                            "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &b[0],
                            &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12],
                            &b[13], &b[14], &b[15]);
    if (read < 16 || scanned < 16) {
        AR_ASSERT(0);
        return;
    }
    memcpy(bytes, b, sizeof(bytes));
}

UUID::UUID(const std::pair<uint64_t, uint64_t>& halves) : bytes{} {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(halves.first >> (8 * i));
        bytes[8 + i] = static_cast<unsigned char>(halves.second >> (8 * i));
    }
}

std::string UUID::str() const {
    char text[37];
    snprintf(text, sizeof(text),
             "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
             bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
             bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

std::pair<uint64_t, uint64_t> UUID::asUint64() const {
    uint64_t first = 0, second = 0;
    for (int i = 7; i >= 0; --i) {
        first = first << 8 | bytes[i];
        second = second << 8 | bytes[8 + i];
    }
    return {first, second};
}

std::ostream& operator<<(std::ostream& os, const UUID& id) {
    // The caller's base and fill come back, so numbers written after the
    // UUID are not turned into hexadecimal.
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill();
    os << std::hex << std::setfill('0');
    for (int i = 0; i < 16; ++i) {
        os << std::setw(2) << unsigned(id.bytes[i]);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            os << '-';
    }
    os.fill(fill);
    os.flags(flags);
    return os;
}

bool UUID::operator==(const UUID& other) const {
    return memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

bool UUID::operator<(const UUID& other) const {
    return memcmp(bytes, other.bytes, sizeof(bytes)) < 0;
}

UUIDGenerator::UUIDGenerator() : UUIDGenerator("/dev/urandom") {}

UUIDGenerator::UUIDGenerator(const char* device) {
    try {
        std::random_device source(device);
        std::vector<uint32_t> words(624);
        for (uint32_t& w : words)
            w = source();
        std::seed_seq sequence(words.begin(), words.end());
        mEngine.seed(sequence);
    } catch (const std::exception& e) {
        // Without the device the UUIDs are still unique enough for one process.
        // The clock alone would give every generator made within one reading
        // (the keyframes', the map points', the anchors') the same sequence,
        // so each also takes a number of its own.
        static std::atomic<uint32_t> generatorsSeeded{0};
        const uint64_t t = arTimeGetNanoSeconds();
        AR_LOG_ERROR("UUIDGenerator: random device failed (%s), seeding from the clock", e.what());
        std::seed_seq sequence{uint32_t(t), uint32_t(t >> 32), generatorsSeeded.fetch_add(1) + 1u};
        mEngine.seed(sequence);
    }
}

void UUIDGenerator::setSeed(uint32_t seed) {
    mEngine.seed(seed);
}

UUID UUIDGenerator::operator()() {
    UUID id;
    for (int w = 0; w < 4; ++w) {
        // Raw engine words: the full 32-bit range, the same on every standard library.
        const uint32_t value = static_cast<uint32_t>(mEngine());
        for (int i = 0; i < 4; ++i)
            id.bytes[4 * w + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    id.bytes[6] = static_cast<unsigned char>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<unsigned char>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

} // namespace Common
} // namespace AR
