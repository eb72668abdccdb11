// Any bytes as a PNG or JPEG file image in memory, and as PGM, PPM, ZT and PFM
// files on disk: each reader must refuse them or hand back exactly the pixel
// bytes its record announces, never reading or writing outside.
#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/Common/Logger.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Touches every announced byte, so a record that claims more than it holds shows up.
void touch(const ARImageBuffer& b) {
    volatile unsigned sum = 0;
    for (uint32_t i = 0; i < b.bufferSize; ++i)
        sum = sum + b.buffer[i];
}

void loadFromMemory(const uint8_t* data, size_t size, ARenum type) {
    for (ARboolean headerOnly : {ARboolean(1), ARboolean(0)}) {
        ARImageBuffer b{};
        if (AR::CV::arImageLoadFromBuffer(&b, data, size, type, 1, 16, headerOnly) == 0 && !headerOnly) {
            touch(b);
            arMemoryFreeAligned(b.buffer);
        }
    }
}

const std::string& scratchFile() {
    static const std::string path = "/tmp/fuzz_imagefile_" + std::to_string(getpid());
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    loadFromMemory(data, size, AR_IMAGE_FILETYPE_PNG);
    loadFromMemory(data, size, AR_IMAGE_FILETYPE_JPEG);
    loadFromMemory(data, size, AR_IMAGE_FILETYPE_AUTODETECT);

    const std::string& path = scratchFile();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    ARFilePath record{const_cast<char*>(path.c_str()), nullptr};
    for (ARenum type : {AR_IMAGE_FILETYPE_PGM, AR_IMAGE_FILETYPE_PPM, AR_IMAGE_FILETYPE_AUTODETECT}) {
        ARImageBuffer b{};
        // One attempt: a retry would only sleep.
        if (AR::CV::arImageLoadFromFile_internal(&b, &record, type, 1, 16, 0) == AR::CV::AR_IMAGEIO_SUCCESS) {
            touch(b);
            arMemoryFreeAligned(b.buffer);
        }
    }
    const AR::Common::Path p(path);
    AR::CV::Image<float> floats;
    float scale = 0;
    AR::CV::ImageIO::readZT(p, floats);
    AR::CV::ImageIO::readPFM(p, floats, scale);
    AR::CV::Image16 shorts;
    AR::CV::ImageIO::readZT(p, shorts);
    std::remove(path.c_str());
    return 0;
}
