// Host stand-in of the SDK debug log: keeps the newest lines for tests, echoes
// those from HIGH up to stderr. Both are bounded: the vision kernels trace every
// call at MEDIUM, which a tracker run produces by the million.
#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "log_sink.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kKeptLines = 65536;
constexpr int kMaxArgs = 10;          // the corner maximum traces 9
constexpr size_t kPayloadBytes = 80; // the corner maximum's arguments and its name take 71

enum class ArgKind : uint8_t { Int, Long, LongLong, Unsigned, UnsignedLong, UnsignedLongLong, Double, Pointer, String };

// Bytes an argument takes in a record: int-sized values and string offsets 4, the rest 8.
size_t slotBytes(ArgKind k) {
    return k == ArgKind::Int || k == ArgKind::Unsigned || k == ArgKind::String ? 4 : 8;
}

// One kept line, 128 bytes. A deferred line holds its format and file by
// pointer (the run-time entry is called with literals, as the SDK's trace
// macros do) and its arguments packed into the payload: the values from the
// front, the copied strings from the back. Its text is made when the line is
// read. A line formatted by the caller owns its file and text on the heap.
struct Record {
    int level = 0;
    int line = 0;
    const char* format = nullptr; // deferred when set
    const char* fileLiteral = nullptr;
    std::unique_ptr<char[]> fileAndText; // formatted: its file, a NUL, its text
    bool viaV2 = false;
    uint8_t argCount = 0;
    ArgKind kinds[kMaxArgs] = {};
    unsigned char payload[kPayloadBytes] = {};
};

static_assert(sizeof(Record) <= 128, "the kept lines' budget");

struct LogState {
    std::mutex lock;
    std::vector<Record> ring; // grows to kKeptLines, then the oldest is overwritten
    size_t oldest = 0;
    std::atomic<int> minLevel{0};
    std::atomic<bool> echo{true};
};

LogState& logState() {
    static LogState* s = new LogState; // statics log while the process exits
    return *s;
}

Record& nextRecord(LogState& s) {
    if (s.ring.size() < kKeptLines) {
        if (s.ring.capacity() == 0)
            s.ring.reserve(kKeptLines);
        s.ring.emplace_back();
        return s.ring.back();
    }
    Record& r = s.ring[s.oldest];
    s.oldest = (s.oldest + 1) % kKeptLines;
    r = Record();
    return r;
}

// The conversions of a format, one at a time: each is "%...c" with its length
// modifier; false when the store does not handle the conversion.
struct Conversion {
    const char* begin;
    size_t length;
    ArgKind kind;
};

bool nextConversion(const char*& f, Conversion& c, bool& done) {
    done = false;
    while (*f && !(*f == '%' && f[1] != '%')) {
        f += (*f == '%') ? 2 : 1;
    }
    if (!*f) {
        done = true;
        return true;
    }
    const char* start = f++;
    while (*f && std::strchr("-+ #0", *f))
        ++f;
    while (*f >= '0' && *f <= '9')
        ++f;
    if (*f == '.') {
        ++f;
        while (*f >= '0' && *f <= '9')
            ++f;
    }
    int longs = 0;
    bool narrow = false, sized = false;
    for (;; ++f) {
        if (*f == 'l')
            ++longs;
        else if (*f == 'h')
            narrow = true;
        else if (*f == 'z' || *f == 'j' || *f == 't')
            sized = true;
        else
            break;
    }
    const char conv = *f;
    if (!conv || longs > 2)
        return false;
    ++f;
    const bool wide = longs > 0 || sized;
    if (std::strchr("di", conv))
        c.kind = sized || longs == 1 ? ArgKind::Long : longs == 2 ? ArgKind::LongLong : ArgKind::Int;
    else if (std::strchr("ouxX", conv))
        c.kind = sized || longs == 1 ? ArgKind::UnsignedLong : longs == 2 ? ArgKind::UnsignedLongLong : ArgKind::Unsigned;
    else if (conv == 'c' && !wide && !narrow)
        c.kind = ArgKind::Int;
    else if (std::strchr("fFeEgGaA", conv) && longs == 0 && !sized && !narrow)
        c.kind = ArgKind::Double;
    else if (conv == 'p' && !wide && !narrow)
        c.kind = ArgKind::Pointer;
    else if (conv == 's' && !wide && !narrow)
        c.kind = ArgKind::String;
    else
        return false; // %n, %ls, '*' widths and the rest: formatted at once
    c.begin = start;
    c.length = static_cast<size_t>(f - start);
    return true;
}

// The conversions of a format, once: the kinds of its arguments, or not
// deferrable (a conversion the store does not hold, or too many).
struct ParsedFormat {
    bool deferrable = false;
    int count = 0;
    ArgKind kinds[kMaxArgs] = {};
};

ParsedFormat parseFormat(const char* format) {
    ParsedFormat p;
    for (const char* f = format;;) {
        Conversion c{};
        bool done = false;
        if (!nextConversion(f, c, done) || (!done && p.count == kMaxArgs))
            return p;
        if (done)
            break;
        p.kinds[p.count++] = c.kind;
    }
    p.deferrable = true;
    return p;
}

// Formats are literals (they are kept by pointer), so a format's address names
// its parse: each thread keeps the last few, and a trace call parses nothing.
const ParsedFormat& parsedFormat(const char* format) {
    struct Entry {
        const char* format = nullptr;
        ParsedFormat parsed;
    };
    thread_local Entry cache[4];
    thread_local unsigned next = 0;
    for (const Entry& e : cache)
        if (e.format == format)
            return e.parsed;
    Entry& e = cache[next++ % 4];
    e.format = format;
    e.parsed = parseFormat(format);
    return e.parsed;
}

std::string expand(const Record& r) {
    std::string out;
    const char* f = r.format;
    int index = 0;
    size_t at = 0;
    for (;;) {
        const char* literal = f;
        Conversion c{};
        bool done = false;
        const bool known = nextConversion(f, c, done);
        const char* literalEnd = done ? f : c.begin;
        for (const char* q = literal; q < literalEnd; ++q) {
            out += *q;
            if (*q == '%' && q + 1 < literalEnd && q[1] == '%')
                ++q;
        }
        if (done || !known || index >= r.argCount)
            return out;
        const std::string conversion(c.begin, c.length);
        uint64_t a = 0;
        if (slotBytes(r.kinds[index]) == 4) {
            uint32_t v;
            std::memcpy(&v, r.payload + at, sizeof v);
            a = r.kinds[index] == ArgKind::Int ? static_cast<uint64_t>(static_cast<int32_t>(v)) : v;
        } else {
            std::memcpy(&a, r.payload + at, sizeof a);
        }
        at += slotBytes(r.kinds[index]);
        char field[512];
        switch (r.kinds[index]) {
        case ArgKind::Int: snprintf(field, sizeof field, conversion.c_str(), static_cast<int>(a)); break;
        case ArgKind::Long: snprintf(field, sizeof field, conversion.c_str(), static_cast<long>(a)); break;
        case ArgKind::LongLong: snprintf(field, sizeof field, conversion.c_str(), static_cast<long long>(a)); break;
        case ArgKind::Unsigned: snprintf(field, sizeof field, conversion.c_str(), static_cast<unsigned>(a)); break;
        case ArgKind::UnsignedLong:
            snprintf(field, sizeof field, conversion.c_str(), static_cast<unsigned long>(a));
            break;
        case ArgKind::UnsignedLongLong:
            snprintf(field, sizeof field, conversion.c_str(), static_cast<unsigned long long>(a));
            break;
        case ArgKind::Double: {
            double d;
            std::memcpy(&d, &a, sizeof d);
            snprintf(field, sizeof field, conversion.c_str(), d);
            break;
        }
        case ArgKind::Pointer:
            snprintf(field, sizeof field, conversion.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(a)));
            break;
        case ArgKind::String:
            snprintf(field, sizeof field, conversion.c_str(),
                     a == UINT32_MAX ? "(null)" : reinterpret_cast<const char*>(r.payload) + a);
            break;
        }
        out += field;
        ++index;
    }
}

// The line as read: a deferred line is formatted into 4096 characters as the
// formatting entry does.
dsp_sdk_test::LogLine readLine(const Record& r) {
    if (!r.format) {
        const char* file = r.fileAndText.get();
        return {r.level, file, r.line, file + std::strlen(file) + 1, r.viaV2};
    }
    std::string text = expand(r);
    if (text.size() > 4095)
        text.resize(4095);
    return {r.level, r.fileLiteral ? r.fileLiteral : "", r.line, text, r.viaV2};
}

} // namespace

namespace dsp_sdk_internal {

void keepLine(int level, const char* file, int line, const char* text, bool viaV2) {
    LogState& s = logState();
    if (level < s.minLevel.load())
        return;
    std::lock_guard<std::mutex> g(s.lock);
    Record& r = nextRecord(s);
    r.level = level;
    r.line = line;
    r.viaV2 = viaV2;
    const char* f = file ? file : "";
    const char* t = text ? text : "";
    const size_t fileBytes = std::strlen(f) + 1, textBytes = std::strlen(t) + 1;
    r.fileAndText.reset(new char[fileBytes + textBytes]);
    std::memcpy(r.fileAndText.get(), f, fileBytes);
    std::memcpy(r.fileAndText.get() + fileBytes, t, textBytes);
    // The plain entry marks run-time traces with bit 5 on top of the severity.
    if (s.echo.load() && (level & JQA_LEVEL_RUNTIME_SEVERITY_MASK) >= JQA_LEVEL_HIGH)
        std::fputs(text ? text : "", stderr);
}

void keepDeferred(int level, const char* file, int line, const char* format, va_list ap) {
    LogState& s = logState();
    if (level < s.minLevel.load())
        return;
    const bool echo = s.echo.load() && (level & JQA_LEVEL_RUNTIME_SEVERITY_MASK) >= JQA_LEVEL_HIGH;
    // The arguments first, outside the lock; anything the store cannot hold is formatted now.
    Record r;
    r.level = level;
    r.line = line;
    r.viaV2 = true;
    r.format = format ? format : "";
    r.fileLiteral = file;
    size_t front = 0, back = kPayloadBytes; // values grow from the front, strings from the back
    const ParsedFormat& parsed = parsedFormat(r.format);
    bool deferred = !echo && parsed.deferrable;
    va_list args;
    va_copy(args, ap);
    for (int i = 0; deferred && i < parsed.count; ++i) {
        const ArgKind kind = parsed.kinds[i];
        if (front + slotBytes(kind) > back) {
            deferred = false;
            break;
        }
        r.kinds[r.argCount++] = kind;
        uint64_t a = 0;
        switch (kind) {
        case ArgKind::Int: a = static_cast<uint32_t>(va_arg(args, int)); break;
        case ArgKind::Long: a = static_cast<uint64_t>(va_arg(args, long)); break;
        case ArgKind::LongLong: a = static_cast<uint64_t>(va_arg(args, long long)); break;
        case ArgKind::Unsigned: a = va_arg(args, unsigned); break;
        case ArgKind::UnsignedLong: a = va_arg(args, unsigned long); break;
        case ArgKind::UnsignedLongLong: a = va_arg(args, unsigned long long); break;
        case ArgKind::Double: {
            const double d = va_arg(args, double);
            std::memcpy(&a, &d, sizeof a);
            break;
        }
        case ArgKind::Pointer: a = reinterpret_cast<uintptr_t>(va_arg(args, void*)); break;
        case ArgKind::String: {
            const char* text = va_arg(args, const char*);
            if (!text) {
                a = UINT32_MAX;
                break;
            }
            const size_t n = std::strlen(text) + 1;
            if (front + 4 + n > back) {
                deferred = false;
                break;
            }
            back -= n;
            std::memcpy(r.payload + back, text, n);
            a = back;
            break;
        }
        }
        if (!deferred)
            break;
        if (slotBytes(kind) == 4) {
            const uint32_t v = static_cast<uint32_t>(a);
            std::memcpy(r.payload + front, &v, sizeof v);
        } else {
            std::memcpy(r.payload + front, &a, sizeof a);
        }
        front += slotBytes(kind);
    }
    va_end(args);
    if (!deferred) {
        char text[4096];
        vsnprintf(text, sizeof text, format ? format : "", ap);
        keepLine(level, file, line, text, true);
        return;
    }
    std::lock_guard<std::mutex> g(s.lock);
    nextRecord(s) = std::move(r);
}

} // namespace dsp_sdk_internal

extern "C" void JQA_debug(const char* message, int level, const char* file, int line) {
    dsp_sdk_internal::keepLine(level, file, line, message, false);
}

namespace {
std::atomic<int> gDspDomain{0};
}

extern "C" int JQA_get_dsp_domain(void) {
    return gDspDomain.load();
}

namespace dsp_sdk_test {

std::vector<LogLine> logLines() {
    LogState& s = logState();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<LogLine> lines;
    lines.reserve(s.ring.size());
    for (size_t k = 0; k < s.ring.size(); ++k)
        lines.push_back(readLine(s.ring[(s.oldest + k) % s.ring.size()]));
    return lines;
}

void clearLog() {
    LogState& s = logState();
    std::lock_guard<std::mutex> g(s.lock);
    s.ring.clear();
    s.oldest = 0;
}

void setMinLevel(int level) {
    logState().minLevel = level;
}

void setEcho(bool on) {
    logState().echo = on;
}

void setDspDomain(int domain) {
    gDspDomain = domain;
}

} // namespace dsp_sdk_test

extern "C" void dsp_sdk_test_set_echo(int on) {
    dsp_sdk_test::setEcho(on != 0);
}
