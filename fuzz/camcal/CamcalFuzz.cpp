// Fuzzes every entry-table function of one calibration library.
//
// Input byte 0 picks the mode: bit 0 passes the rest as is (any size), else it
// is cut or zero-padded to the module's image size; bit 1 turns the debug dumps
// on; bit 2 re-seals every block CRC of the module map so the decoders behind
// the checks are reached. The front module's page choices are fixed once at
// start-up (they last as long as the library). The image always sits in a heap block of exactly the
// size passed, so any read outside it is caught.
#include "common/CalCommon.h"

#include <android_test.h>
#include <eeprom_library.h>

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table);

namespace {

struct Block {
    uint32_t first, last;
};

#if defined(CAMCAL_MODULE_OV16A10)
constexpr size_t kImageSize = 6876;
const std::vector<Block> kBlocks = {{0, 36}, {39, 62}, {65, 107}, {247, 2014}, {2017, 2909}, {6390, 6413}};
#elif defined(CAMCAL_MODULE_OV64B)
constexpr size_t kImageSize = 7432;
const std::vector<Block> kBlocks = {{0, 36},      {39, 62},     {65, 107},    {247, 2014},
                                    {2017, 2909}, {2912, 3013}, {6390, 7121}, {7124, 7411}};
#else
constexpr size_t kImageSize = 6027;
const std::vector<Block> kBlocks = {
    {0, 30},   {33, 53},   {56, 112},  {238, 268},  {271, 291},   {294, 350},
    {476, 506}, {509, 529}, {532, 588}, {714, 2482}, {2485, 4253}, {4256, 6024}};
#endif

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
}

std::string gRoot;

void removeSandbox() {
    if (gRoot.compare(0, 17, "/tmp/camcal_fuzz_") == 0)
        nftw(gRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void setUpSandbox() {
    char tmpl[] = "/tmp/camcal_fuzz_XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    gRoot = tmpl;
    for (const char* d : {"/data", "/data/vendor", "/data/vendor/camera"})
        mkdir((gRoot + d).c_str(), 0755);
    android_test::setFsRoot(gRoot);
    std::atexit(removeSandbox);
}

void sealBlocks(uint8_t* image) {
    for (const Block& b : kBlocks) {
        uint16_t crc = camcal::crc16Direct(image + b.first, b.last - b.first + 1);
        image[b.last + 1] = static_cast<uint8_t>(crc >> 8);
        image[b.last + 2] = static_cast<uint8_t>(crc);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpSandbox();
#if defined(CAMCAL_MODULE_S5K4H7)
    // Page choices stick for the life of the process. Fix them on the last pages,
    // which end at the image's end, so every input is decoded from there.
    std::vector<uint8_t> image(kImageSize, 0);
    image[476] = 0x40;
    image[4256] = 0x40;
    sealBlocks(image.data());
    EEPROMLibraryTable table;
    std::memset(&table, 0, sizeof table);
    GetEEPROMLibraryAPIs(&table);
    ManufacturingInfo mnf;
    WhiteBalanceData wb;
    LensShadingData lsc;
    table.formatManufacturing(image.data(), kImageSize, &mnf);
    table.formatWhiteBalance(image.data(), kImageSize, &wb);
    table.formatLensShading(image.data(), kImageSize, &lsc);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    android_test::clearLog();
    android_test::setProperty("persist.vendor.camera.cal.debug", (mode & 2) ? "1" : "0");
    EEPROMLibraryTable table;
    std::memset(&table, 0, sizeof table);
    GetEEPROMLibraryAPIs(&table);

    const size_t n = (mode & 1) ? size : kImageSize;
    uint8_t* image = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    std::memset(image, 0, n);
    std::memcpy(image, data, size < n ? size : n);
    if ((mode & 4) && n == kImageSize)
        sealBlocks(image);
    const uint32_t n32 = static_cast<uint32_t>(n);

    ManufacturingInfo mnf;
    WhiteBalanceData wb;
    AFData af;
    LensShadingData lsc;
    PdafData pdaf;
    DualCameraAecData aec;
    StereoCalibrationData stereo;
    SensorSettingList list;
    int32_t status[kCalibrationStatusWords];
    if (table.formatManufacturing)
        table.formatManufacturing(image, n32, &mnf);
    if (table.formatWhiteBalance)
        table.formatWhiteBalance(image, n32, &wb);
    if (table.formatAutoFocus)
        table.formatAutoFocus(image, n32, &af);
    if (table.formatLensShading)
        table.formatLensShading(image, n32, &lsc);
    if (table.formatPdaf)
        table.formatPdaf(image, n32, &pdaf);
    if (table.formatOvPdc)
        table.formatOvPdc(image, n32, &list);
    if (table.formatOvXtalk)
        table.formatOvXtalk(image, n32, &list);
    if (table.formatDualCameraAec)
        table.formatDualCameraAec(image, n32, &aec);
    if (table.formatStereoCalibration)
        table.formatStereoCalibration(image, n32, &stereo);
    if (table.getCalibrationStatus)
        table.getCalibrationStatus(status);
    std::free(image);
    return 0;
}
