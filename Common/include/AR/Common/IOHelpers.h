// Binary records of the library's own files (relocaliser maps, vocabularies):
// raw little-endian values in a fixed order, each record framed by the check
// code 0x3021 at its start and its end.
//
// AR::Common::IO<T> is specialised per record type with a static
// read(std::istream&, T&) (and write(std::ostream&, const T&) where a writer
// exists), each returning the bytes it moved.
//
// A reader that meets a damaged record (a check code that does not match, a
// count the rest of the stream cannot hold, the end of the stream) sets the
// stream's failbit: every later read then fails at once, so one damaged byte
// ends the whole file instead of desynchronising it, and a caller sees the
// failure as !stream. What was read before stays with the caller.
//
// No state: every function may run on any thread with its own stream.
#pragma once

#include "AR/Common/UUID.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <type_traits>
#include <vector>

namespace AR {
namespace Common {

typedef uint32_t ARuint32;

template <typename T>
struct IO;

// The 16 bytes in order, first byte first.
template <>
struct IO<UUID> {
    static size_t read(std::istream& is, UUID& id);
    static size_t write(std::ostream& os, const UUID& id);
};

class IOHelpers {
public:
    static constexpr uint16_t errchkcode = 0x3021;
    // What the stream can still deliver, or UINT64_MAX when it cannot tell.
    static constexpr uint64_t UNKNOWN_SIZE = ~uint64_t(0);

    // One value as its raw bytes. False (and the value unchanged) when the
    // stream ran out; the stream is then failed.
    template <typename T>
    static bool readRaw(std::istream& is, T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "raw values only");
        T tmp;
        if (!is.read(reinterpret_cast<char*>(&tmp), sizeof(T)))
            return false;
        value = tmp;
        return true;
    }
    template <typename T>
    static size_t writeRaw(std::ostream& os, const T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "raw values only");
        os.write(reinterpret_cast<const char*>(&value), sizeof(T));
        return sizeof(T);
    }

    // Bytes between the read position and the end of the stream.
    static uint64_t bytesLeft(std::istream& is);
    // True when count items of at least itemBytes bytes each can still follow;
    // otherwise logs which record's count was refused and fails the stream.
    static bool countFits(std::istream& is, uint64_t count, uint64_t itemBytes, const char* typeName);

    // Both check codes of a framed record. A mismatch logs
    // "File corrupted or reading failed - <type> (read <start>,<end> : correct code 12321)",
    // reports the assertion and fails the stream.
    static bool checkCodes(std::istream& is, uint16_t start, uint16_t end, const char* typeName);

    // A count word, then that many bytes when it equals size. Another count is
    // logged ("IO/reading buffer size mismatch"), reported and fails the
    // stream; no byte is read then.
    static bool readBuffer(std::istream& is, void* destination, ARuint32 size);

    // Signed count n, then n identifiers inserted into the set (not cleared
    // first; a count of 0 or less clears it).
    static size_t smartRead(std::istream& is, std::set<UUID>& ids);
    static size_t smartWrite(std::ostream& os, const std::set<UUID>& ids);
    // Exactly count identifiers in order, replacing what ids held; false when
    // the stream runs out first. The list grows as identifiers arrive, so a
    // count a stream of unknown length cannot hold costs no memory up front.
    static bool readIds(std::istream& is, std::vector<UUID>& ids, uint64_t count);

    // Reads the value from in when in is given, else writes it to out.
    template <typename T>
    static size_t readWrite(std::istream* in, std::ostream* out, T* target, const T* source);

    // Marks the stream as failed (nothing more is read from it).
    static void fail(std::istream& is) { is.setstate(std::ios::failbit); }
};

} // namespace Common
} // namespace AR
