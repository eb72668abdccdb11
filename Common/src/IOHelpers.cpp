/*
 * Moves ids and sized buffers through binary streams and tests the sizes and codes found there
 * before they are acted on. A set of ids is stored as a count followed by the ids, so reading
 * takes the count first, compares it with the bytes left in the stream, and only then reads the
 * items one by one. A mismatch is logged, the stream is handed to fail, and the caller gets a
 * result that shows it.
 */
#include "AR/Common/IOHelpers.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace Common {

// Fills a temporary first, so a read that breaks off part way returns 0 and leaves id as it was.
size_t IO<UUID>::read(std::istream& is, UUID& id) {
    UUID tmp;
    for (unsigned char& b : tmp.bytes)
        if (!IOHelpers::readRaw(is, b))
            return 0;
    id = tmp;
    return sizeof(tmp.bytes);
}

size_t IO<UUID>::write(std::ostream& os, const UUID& id) {
    for (const unsigned char b : id.bytes)
        IOHelpers::writeRaw(os, b);
    return sizeof(id.bytes);
}

uint64_t IOHelpers::bytesLeft(std::istream& is) {
    if (!is)
        return 0;
    // Measures by seeking to the end and back, so the caller's read position is kept. With the
    // position at 100 and the end at 340 the result is 240.
    const std::istream::pos_type here = is.tellg();
    if (here == std::istream::pos_type(-1)) {
        // The stream was good on entry, so the only failbit to clear here is one left by tellg; a
        // stream that cannot seek stays readable.
        is.clear(is.rdstate() & ~std::ios::failbit);
        return UNKNOWN_SIZE;
    }
    is.seekg(0, std::ios::end);
    const std::istream::pos_type end = is.tellg();
    is.seekg(here);
    if (end == std::istream::pos_type(-1) || !is) {
        // The error bits must go first, since seekg does not move a failed stream.
        is.clear();
        is.seekg(here);
        return UNKNOWN_SIZE;
    }
    return end >= here ? uint64_t(end - here) : 0;
}

bool IOHelpers::countFits(std::istream& is, uint64_t count, uint64_t itemBytes, const char* typeName) {
    const uint64_t left = bytesLeft(is);
    if (!is)
        return false;
    // Dividing avoids the overflow that count * itemBytes could have: with 100 bytes left and 16
    // per item, 6 pass and 7 do not. An unknown size passes, and the reads that follow meet the
    // end themselves.
    if (left == UNKNOWN_SIZE || itemBytes == 0 || count <= left / itemBytes)
        return true;
    AR_LOG_ERROR("File corrupted - %s count %llu exceeds the %llu bytes left", typeName,
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(left));
    fail(is);
    return false;
}

bool IOHelpers::checkCodes(std::istream& is, uint16_t start, uint16_t end, const char* typeName) {
    if (start == errchkcode && end == errchkcode)
        return true;
    AR_LOG_ERROR("File corrupted or reading failed - %s (read %u,%u : correct code %u)", typeName, unsigned(start),
                 unsigned(end), unsigned(errchkcode));
    logError("errchkcode == errchkcode_start_read && errchkcode == errchkcode_end_read", __FILE__,
             __PRETTY_FUNCTION__, __LINE__);
    fail(is);
    return false;
}

bool IOHelpers::readBuffer(std::istream& is, void* destination, ARuint32 size) {
    ARuint32 size_read = 0;
    if (!readRaw(is, size_read))
        return false;
    // The stored size must equal the caller's before any byte reaches destination.
    if (size_read != size) {
        AR_LOG_ERROR("IO/reading buffer size mismatch %u vs %u (read)", unsigned(size), unsigned(size_read));
        logError("size_read == size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        fail(is);
        return false;
    }
    if (size == 0)
        return true;
    if (!destination) {
        fail(is);
        return false;
    }
    return bool(is.read(static_cast<char*>(destination), std::streamsize(size)));
}

size_t IOHelpers::smartRead(std::istream& is, std::set<UUID>& ids) {
    int32_t count = 0;
    if (!readRaw(is, count))
        return 0;
    if (count <= 0) {
        ids.clear();
        return sizeof(count);
    }
    if (!countFits(is, uint64_t(count), sizeof(UUID::bytes), "std::set<AR::Common::UUID>"))
        return sizeof(count);
    size_t bytes = sizeof(count);
    for (int32_t i = 0; i < count; ++i) {
        UUID id;
        const size_t n = IO<UUID>::read(is, id);
        if (n == 0)
            break;
        // A repeated id is kept once, yet its bytes still count as read.
        ids.insert(id);
        bytes += n;
    }
    return bytes;
}

bool IOHelpers::readIds(std::istream& is, std::vector<UUID>& ids, uint64_t count) {
    const uint64_t left = bytesLeft(is);
    // Limits the reservation to what the stream can supply, so a damaged count cannot ask for huge
    // memory. With an unknown size at most 1024 ids are reserved and the vector grows from there.
    const uint64_t fit = left == UNKNOWN_SIZE ? 1024 : left / sizeof(UUID::bytes);
    ids.clear();
    ids.reserve(size_t(count < fit ? count : fit));
    for (uint64_t i = 0; i < count; ++i) {
        UUID id;
        if (IO<UUID>::read(is, id) == 0)
            return false;
        ids.push_back(id);
    }
    return true;
}

// The count goes first as int32_t, the form smartRead expects.
size_t IOHelpers::smartWrite(std::ostream& os, const std::set<UUID>& ids) {
    size_t bytes = writeRaw(os, int32_t(ids.size()));
    for (const UUID& id : ids)
        bytes += IO<UUID>::write(os, id);
    return bytes;
}

} // namespace Common
} // namespace AR
