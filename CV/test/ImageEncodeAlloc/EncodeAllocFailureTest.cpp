// libjpeg allocates its growing output block with the C library's malloc, out
// of reach of our allocation hooks: this program replaces malloc and free
// themselves (glibc only, no sanitizer runtime) to fail one growth of that
// block and to watch what happens to the blocks before it.
#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/Common/Logger.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);

namespace {

constexpr int kMaxTracked = 64;
// The memory destination starts at 4096 bytes and doubles.
constexpr size_t kFirstBlock = 4096, kFailedGrowth = 4 * kFirstBlock;

bool gArmed = false;
int gInjected = 0;
int gTracked = 0;
void* gBlocks[kMaxTracked];
int gFrees[kMaxTracked];

int find(void* p) {
    for (int i = 0; i < gTracked; ++i)
        if (gBlocks[i] == p)
            return i;
    return -1;
}

} // namespace

extern "C" void* malloc(size_t n) noexcept {
    if (gArmed && n == kFailedGrowth) {
        ++gInjected;
        return nullptr;
    }
    void* p = __libc_malloc(n);
    if (gArmed && p && (n == kFirstBlock || n == 2 * kFirstBlock) && gTracked < kMaxTracked) {
        gBlocks[gTracked] = p;
        gFrees[gTracked++] = 0;
    }
    return p;
}

extern "C" void free(void* p) noexcept {
    if (gArmed && p) {
        const int i = find(p);
        if (i >= 0)
            ++gFrees[i];
    }
    __libc_free(p);
}

TEST(JpegEncodeAllocation, FailedGrowthOfTheOutputFreesEachBlockOnce) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    // Noise compresses badly: the output passes 8192 bytes early.
    const int w = 128, h = 128;
    std::vector<unsigned char> pixels(size_t(w) * h * 3);
    uint32_t state = 1;
    for (unsigned char& p : pixels) {
        state = state * 1103515245u + 12345u;
        p = static_cast<unsigned char>(state >> 16);
    }
    ARImageBuffer image{};
    image.imgInfo.size.x = w;
    image.imgInfo.size.y = h;
    image.imgInfo.format = AR_IMAGE_FORMAT_RGB888;
    image.buffer = pixels.data();
    image.bufferSize = uint32_t(pixels.size());
    image.stride = w * 3;
    unsigned char* output = nullptr;
    uint32_t outputSize = 0;
    gArmed = true;
    const ARResult result = AR::CV::arImageEncode(&image, AR_IMAGE_FILETYPE_JPEG, &output, &outputSize, 100);
    gArmed = false;
    ASSERT_EQ(gInjected, 1) << "the output block did not grow as expected";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output, nullptr);
    ASSERT_GE(gTracked, 2); // the first block and its first growth
    for (int i = 0; i < gTracked; ++i)
        EXPECT_EQ(gFrees[i], 1) << "block " << i << " of " << gTracked;
}
