// Identifier of a tracking camera: its name in a fixed 64-byte array and a
// 32-bit MurmurHash2 (seed 0) of that name.
//
// Trivially copyable, so it travels inside images and records by value.
// Equality and the hash tables compare the stored hash only, never the names.
#pragma once

#include "AR/Common/Hash.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace AR {
namespace CV {

// Camera indices of the stereo pair's left and right camera.
constexpr int DEFAULT_LEFT_CAM_IDX = 0;
constexpr int DEFAULT_RIGHT_CAM_IDX = 1;
// The index of no camera.
constexpr int UNINIT_CAM_IDX = -1;

// MurmurHash2, 32-bit, over the bytes in little-endian 4-byte words.
inline uint32_t murmurHash2(const void* key, size_t length, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995u;
    constexpr int r = 24;
    const unsigned char* data = static_cast<const unsigned char*>(key);
    uint32_t h = seed ^ static_cast<uint32_t>(length);
    while (length >= 4) {
        uint32_t k = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        length -= 4;
    }
    switch (length) {
    case 3:
        h ^= uint32_t(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

class CamImageId {
public:
    struct CamName {
        std::array<char, 64> fixedLengthString{};

        CamName() = default;
        explicit CamName(const char* name) {
            const size_t len = name ? strlen(name) : 0;
            AR_ASSERT(len < fixedLengthString.size());
            // A longer name is cut so the array always ends in a NUL.
            memcpy(fixedLengthString.data(), name ? name : "",
                   len < fixedLengthString.size() ? len : fixedLengthString.size() - 1);
        }
        std::string_view view() const {
            AR_ASSERT(strnlen(fixedLengthString.data(), fixedLengthString.size()) < fixedLengthString.size());
            return std::string_view(fixedLengthString.data(),
                                    strnlen(fixedLengthString.data(), fixedLengthString.size() - 1));
        }
    };

    CamImageId() = default;
    explicit CamImageId(const char* name) : mName(name) {
        const std::string_view stored = mName.view();
        mHash = murmurHash2(stored.data(), stored.size(), 0);
    }

    // The name the system gives a camera that came without one: "default_cam_<index>".
    static CamImageId makeDefaultId(unsigned int index) {
        return CamImageId(AR::Common::StringTool::format_string("default_cam_%zu", size_t(index)).c_str());
    }

    std::string_view getName() const { return mName.view(); }
    bool isInit() const { return mName.fixedLengthString[0] != '\0'; }
    uint32_t getHash() const { return mHash; }

    bool operator==(const CamImageId& other) const { return mHash == other.mHash; }
    bool operator!=(const CamImageId& other) const { return mHash != other.mHash; }

private:
    CamName mName;
    uint32_t mHash = 0;
};

} // namespace CV

namespace Common {
template <>
struct hash<CV::CamImageId> {
    uint32_t operator()(const CV::CamImageId& key) const {
        AR_ASSERT(key.isInit());
        return key.getHash();
    }
};
} // namespace Common
} // namespace AR
