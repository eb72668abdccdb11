/*
 * Holds the checks and file access that the calibration formatters build on. A formatter first has
 * size and pointers checked, then the CRC of its block, and passes on the status that a failed
 * check has set. The entry points fill in the table version and copy the status record out through
 * reportStatus. Log lines carry the name of the reporting function, which shared routines take as
 * a parameter. Failures are logged and returned or stored as a status; nothing is thrown or
 * retried.
 */
#include "common/CalCommon.h"

#include <cutils/properties.h>
#include <host_fs.h>

#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace camcal {

// The text is formatted into a fixed buffer first, so a message longer than 1023 characters is cut
// before the function name and line are put in front.
void calLog(int prio, const char* func, int line, const char* fmt, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    __android_log_print(prio, kLogTag, "%s:%d %s", func, line, message);
}

namespace {

// Takes one byte, highest bit first: the byte is XORed into the upper half, and each shift that
// pushes out a set top bit XORs in the polynomial. From crc 0, byte 0x01 gives 0x0100, seven
// shifts make it 0x8000, and the eighth gives 0x8005. The casts drop the bits that int arithmetic
// keeps above bit 15.
uint16_t crcStep(uint16_t crc, uint8_t byte) {
    crc = static_cast<uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
    return crc;
}

uint8_t reverse8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
    return r;
}

// Reversing 16 bits means reversing each byte and swapping the two: 0x8005 becomes 0xA001.
uint16_t reverse16(uint16_t v) {
    return static_cast<uint16_t>((reverse8(static_cast<uint8_t>(v)) << 8) | reverse8(static_cast<uint8_t>(v >> 8)));
}

} // namespace

uint16_t crc16Direct(const uint8_t* data, uint32_t count) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; ++i)
        crc = crcStep(crc, data[i]);
    return crc;
}

// Reversing each input byte and then the final sum gives the reflected CRC with the same crcStep,
// so no second polynomial is needed. The single byte 0x01 leaves 0x8303 in the register, which is
// returned as 0xC0C1.
uint16_t crc16Reflected(const uint8_t* data, uint32_t count) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; ++i)
        crc = crcStep(crc, reverse8(data[i]));
    return reverse16(crc);
}

// Both forms are computed each time so that the log line can show them next to the expected value.
// An expected value above 0xFFFF cannot match, as both sums have 16 bits.
int check_crc16(const uint8_t* data, uint32_t count, uint32_t expected) {
    uint16_t direct = 0;
    uint16_t reflected = 0;
    if (data) {
        direct = crc16Direct(data, count);
        reflected = crc16Reflected(data, count);
    }
    int matches = (expected == direct || expected == reflected) ? 1 : 0;
    CAL_LOG(ANDROID_LOG_INFO, "REF_CRC 0x%x CALC CRC 0x%x CALC Reverse CRC 0x%x matches? %d\n", expected, direct,
            reflected, matches);
    return matches;
}

// Reads up to image[last + 2], so the caller must have checked the image size before. For bytes 65
// to 107 the sum runs over 43 bytes and the stored CRC is at 108 and 109.
bool blockCrcValid(const uint8_t* image, uint32_t first, uint32_t last) {
    return check_crc16(image + first, last - first + 1, be16(image + last + 1)) == 1;
}

const char* statusName(int32_t status) {
    static const char* const kNames[] = {"NOT_AVAILABLE", "OK", "CRC_FAILURE", "LIMIT_FAILURE", "UNKNOWN_FAILURE"};
    // Only -1..3 are ever stored; anything else reads as the catch-all failure.
    if (status < kStatusNotAvailable || status > kStatusUnknownFailure)
        return kNames[4];
    // The names start at status -1, hence the shift by one: status 0 picks entry 1, "OK".
    return kNames[status + 1];
}

// On false nothing has been written, and the caller must not fill in its entries.
bool beginTable(const char* func, EEPROMLibraryTable* table) {
    if (!table) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid argument, null table.");
        return false;
    }
    table->majorVersion = 1;
    table->minorVersion = 0;
    return true;
}

void reportStatus(const char* func, const CalibrationStatusRecord& record, int32_t* out, bool withSensorLists) {
    if (!out) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid argument, null status array.");
        return;
    }
    // The whole record is copied whatever withSensorLists says, which affects the log line only.
    // The caller's array needs room for all kCalibrationStatusWords words.
    std::memcpy(out, record.words, sizeof record.words);
    const int32_t* w = record.words;
    if (withSensorLists) {
        CAL_LOG_AS(func, ANDROID_LOG_INFO,
                   "[FACTORY] [ZEB_CALIBRATION] mnfStatus: %s; wbStatus: %s; afStatus: %s; lsStatus: %s; "
                   "pdafStatus: %s; dualStatus:%s; oisStatus:%s; stereoCalStatus:%s; ovPDCStatus:%s; "
                   "ovXtalkStatus:%s",
                   statusName(w[0]), statusName(w[1]), statusName(w[2]), statusName(w[3]), statusName(w[4]),
                   statusName(w[5]), statusName(w[6]), statusName(w[7]), statusName(w[8]), statusName(w[9]));
    } else {
        CAL_LOG_AS(func, ANDROID_LOG_INFO,
                   "[FACTORY] [ZEB_CALIBRATION] mnfStatus: %s; wbStatus: %s; afStatus: %s; lsStatus: %s; "
                   "pdafStatus: %s; dualStatus:%s; oisStatus:%s; stereoCalStatus:%s",
                   statusName(w[0]), statusName(w[1]), statusName(w[2]), statusName(w[3]), statusName(w[4]),
                   statusName(w[5]), statusName(w[6]), statusName(w[7]));
    }
}

// A status is stored only on failure; on success the caller's value stays, and the caller sets the
// final one itself.
bool pointersValid(const char* func, const void* data, const void* record, int32_t& status) {
    if (data && record)
        return true;
    CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid argument, null image or record.");
    status = kStatusUnknownFailure;
    return false;
}

bool sizeValid(const char* func, uint32_t size, size_t expected, bool otpLengthLine, int32_t& status) {
    if (size == expected)
        return true;
    CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid buffer size %u. Expected %zu.", size, expected);
    if (otpLengthLine)
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "OTP DATA LENGTH INVALID!!!");
    status = kStatusUnknownFailure;
    return false;
}

// atoi reads leading digits only, so "1" turns debugging on while a word such as "true" counts as
// 0.
bool debugPropertySet() {
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.vendor.camera.cal.debug", value, "0");
    return std::atoi(value) != 0;
}

// The target is filled directly by fread, so after a short read buf may hold part of the file
// although 0 is returned. Callers must go by the result, not by the buffer.
int read_data_from_file(const char* path, uint8_t* buf, uint32_t count) {
    if (!path || !buf) {
        CAL_LOG(ANDROID_LOG_ERROR, "Failed, invalid parameter when reading.");
        return 0;
    }
    char host[PATH_MAX];
    FILE* f = host_fs_path(path, host, sizeof host) ? std::fopen(host, "rb") : nullptr;
    if (!f) {
        CAL_LOG(ANDROID_LOG_ERROR, "Failed, truncate or other error when reading a file, %s readSize = %d.", path, 0);
        return 0;
    }
    // With an element size of 1 the result is a byte count, which can be compared with count.
    size_t got = std::fread(buf, 1, count, f);
    CAL_LOG(ANDROID_LOG_INFO, "read calidata %s readSize = %d", path, static_cast<int>(got));
    std::fclose(f);
    if (got != count) {
        CAL_LOG(ANDROID_LOG_ERROR, "Failed, truncate or other error when reading a file, %s readSize = %d.", path,
                static_cast<int>(got));
        return 0;
    }
    CAL_LOG(ANDROID_LOG_INFO, " %s:%d: (OUT) success !", path, static_cast<int>(count));
    return 1;
}

void writeCameraFile(const char* reporter, const char* fileName, const uint8_t* data, size_t count,
                     bool identityFile) {
    if (identityFile)
        CAL_LOG_AS(reporter, ANDROID_LOG_INFO, " start writing file");
    else
        CAL_LOG_AS(reporter, ANDROID_LOG_INFO, "start writing file");
    char path[128] = {};
    std::snprintf(path, sizeof path, "%s%s", kCameraDataDir, fileName);
    char host[PATH_MAX];
    // Opening with "wb" empties an existing file at once, so a write that fails later does not
    // leave the old contents behind.
    FILE* f = host_fs_path(path, host, sizeof host) ? std::fopen(host, "wb") : nullptr;
    if (f) {
        // The mode given to a new file depends on the process umask, so it is set explicitly to
        // let other users read the file.
        if (identityFile)
            chmod(host, 0644);
        // Null data or a count of 0 leaves an empty file and counts as written.
        bool written = !(data && count) || std::fwrite(data, 1, count, f) == count;
        CAL_LOG_AS(reporter, ANDROID_LOG_INFO, " Writing to %s", path);
        // A full or failing disk may only show at the flush; a short file must not pass unnoticed.
        if (std::fclose(f) != 0 || !written)
            CAL_LOG_AS(reporter, ANDROID_LOG_ERROR, "Failed writing to %s", path);
    } else {
        CAL_LOG_AS(reporter, ANDROID_LOG_ERROR, "Cannot open file name: %s", path);
    }
    CAL_LOG_AS(reporter, ANDROID_LOG_INFO, " end writing file");
}

void fillField(const char* func, char* field, const char* failText, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(field, kManufacturingFieldSize, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had. With a 40-byte field 39
    // characters fit, while 40 leave no room for the terminator; the field is then emptied, so a
    // cut value is never taken for a real one.
    if (n < 0 || static_cast<size_t>(n) >= kManufacturingFieldSize) {
        field[0] = '\0';
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "%s", failText);
    }
}

} // namespace camcal
