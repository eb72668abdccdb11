// Typed readers of the configuration tree.
#include "AR/Common/ConfigNode.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace AR {
namespace Common {

namespace {

// Skips the same leading white space that strtoull skips, so the sign found here is the one the
// conversion used. An empty or all-blank text counts as not negative.
bool isNegativeText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // The bounds test comes first because the loop may have run to the end of the text.
    return i < text.size() && text[i] == '-';
}

// strtoull keeps negative texts (as configurations expect: "-2" for a 32-bit
// key is 4294967294); a magnitude beyond the type is refused instead of wrapped.
bool fitsUnsigned(const std::string& text, unsigned long long value, unsigned long long maxValue) {
    // strtoull returns a negative text as its 64-bit two's complement, so subtracting from zero
    // gets the magnitude back. "-2" arrives as 18446744073709551614 and gives 2, which fits;
    // "-5000000000" gives 5000000000, which is beyond 4294967295 and is refused.
    if (isNegativeText(text))
        return 0ull - value <= maxValue;
    return value <= maxValue;
}

// The lower bound is signed and the upper unsigned, so one message serves the signed and the
// unsigned readers.
void logOutOfRange(const std::string& key, const std::string& text, long long low, unsigned long long high) {
    AR_LOG_ERROR("Configuration: %s: %s is out of range [%lld, %llu]", key.c_str(), text.c_str(), low, high);
}

// strtol-style reading of a signed decimal, as "%d"/"%lld" read it, with the
// range of the target type checked (sscanf leaves overflow undefined).
enum class SignedRead { Ok, NoNumber, OutOfRange };
// Writes value only on Ok. Reading stops at the first character that is not a decimal digit, so
// "12ms" yields 12 and "0x10" yields 0, both as Ok.
SignedRead readSigned(const std::string& text, long long low, long long high, long long& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long long v = strtoll(start, &end, 10);
    // No character was consumed: the text is empty, blank or does not start with a number.
    if (end == start)
        return SignedRead::NoNumber;
    // On overflow strtoll returns LLONG_MIN or LLONG_MAX, which lie inside the bounds of the
    // 64-bit caller. Only errno tells that case apart; the comparisons serve narrower types.
    if (errno == ERANGE || v < low || v > high)
        return SignedRead::OutOfRange;
    value = v;
    return SignedRead::Ok;
}

// The C library's strtoul with a 32-bit unsigned long, as on the DSP.
uint32_t strtoul32(const std::string& text) {
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    // Both tests are needed. An overflowing negative text returns ULLONG_MAX, whose negation is 1
    // and would pass fitsUnsigned; errno catches it. A text without a number converts to 0 and
    // passes.
    if (errno == ERANGE || !fitsUnsigned(text, v, 0xFFFFFFFFull))
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// The log formats print the description with %s, which must not be given a null pointer.
const char* orEmpty(const char* description) {
    return description ? description : "";
}

// One element as "%f" / "%d" read it; false when nothing converted.
bool readElement(const char*& p, float& out) {
    // %n stores how many characters were consumed and is not counted in sscanf's result, so 1
    // means that the number itself converted. The position p moves only then.
    int used = 0;
    if (sscanf(p, "%f%n", &out, &used) != 1)
        return false;
    p += used;
    return true;
}
bool readElement(const char*& p, double& out) {
    int used = 0;
    if (sscanf(p, "%lf%n", &out, &used) != 1)
        return false;
    p += used;
    return true;
}
bool readElement(const char*& p, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(p, &end, 10);
    // long may be as wide as int or wider: errno catches overflow in the first case, the INT_MIN
    // and INT_MAX comparisons in the second. On failure neither p nor out is changed.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

// Elements separated as the format " " (any white space, also none), ","
// or ", " would separate them; every element must convert.
template <typename T>
bool readElements(const std::string& text, T* out, int n, const char* separator) {
    // Elements are written to out as they convert, so a failure midway leaves the first ones
    // changed. Callers must pass scratch storage, as readVector does.
    const char* p = text.c_str();
    for (int i = 0; i < n; ++i) {
        // The separator is matched between elements only, not before the first or after the last.
        if (i > 0)
            for (const char* s = separator; *s; ++s) {
                // A blank in the separator matches any run of white space, even an empty one.
                // Other characters must match exactly.
                if (*s == ' ') {
                    while (isspace(static_cast<unsigned char>(*p)))
                        ++p;
                } else if (*p++ != *s) {
                    // This also ends the walk when the text runs out: the terminator does not
                    // match the separator, and p is not read again after stepping over it.
                    return false;
                }
            }
        if (!readElement(p, out[i]))
            return false;
    }
    // What follows the last element is not looked at, so "1 2 3 4" read as three elements succeeds
    // with 1, 2 and 3.
    return true;
}

// Overloading on the element type picks the conversion, which lets formatElements stay one
// template for float, double and int.
void appendElement(std::string& line, float v) {
    line += StringTool::format_string("%f", double(v));
}
void appendElement(std::string& line, double v) {
    line += StringTool::format_string("%f", v);
}
void appendElement(std::string& line, int v) {
    line += StringTool::format_string("%d", v);
}

// Builds the bracketed text that readVector logs for old and new values. Without the matrix flag
// all elements are parted by blanks.
template <typename T>
std::string formatElements(const T* v, int n, bool matrix) {
    std::string line = "[";
    for (int i = 0; i < n; ++i) {
        // For a matrix a new row starts at every third element: with nine values, "; " goes before
        // i = 3 and i = 6 and a blank before the others.
        if (i > 0)
            line += (matrix && i % 3 == 0) ? "; " : " ";
        appendElement(line, v[i]);
    }
    return line + "]";
}

} // namespace

// Shared by the 32-bit and 64-bit unsigned readers. It logs its own errors, and oldValue serves
// only those messages. The result is overwritten even when false is returned, so callers pass a
// local and copy it on success.
bool checkForStrtoullErrors(const std::string& text, const std::string& name, const unsigned long long oldValue,
                            unsigned long long& result) {
    const char* start = text.c_str();
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8. The signed
    // readers use base 10 throughout.
    result = strtoull(start, &end, 0);
    if (end == start) {
        AR_LOG_ERROR("Configuration: %s%s (%llu) = %s, no string to integer conversion could be performed", "*",
                     name.c_str(), oldValue, text.c_str());
        return false;
    }
    // strtoull returns this maximum on overflow, so the value stands for the error and errno is
    // not consulted. A text that spells out exactly 18446744073709551615 is refused as well.
    if (result == std::numeric_limits<unsigned long long>::max()) {
        AR_LOG_ERROR("Configuration: %s%s (%llu) = %s is out of range", "*", name.c_str(), oldValue, text.c_str());
        return false;
    }
    return true;
}

// Common path of the scalar readers. The caller supplies parse, which converts the text and logs
// its own failure, and print, which logs the value with a marker: "*" when the configuration set
// it, a blank when it kept its default.
template <typename T, typename Parse, typename Print>
ParseResult ConfigNode::readDescendent(const std::string& key, T& variable, const char* description, Parse parse,
                                       Print print) const {
    // Copied before anything is assigned, because print shows the old value beside the new one.
    const T old = variable;
    // An absent key is not an error. The line is still printed, with the unchanged value in both
    // places, so the log also shows the settings left at their defaults.
    if (!existsDescendentAttribute(key)) {
        print(" ", old, variable, orEmpty(description));
        return ParseResult::DoesNotExist;
    }
    const std::string text = getDescendentAttribute(key);
    // Parsed aside: the variable changes only on success.
    T parsed = old;
    // parsed enters as the old value, and the unsigned readers rely on this: they pass it to
    // checkForStrtoullErrors as the old value for its messages.
    if (!parse(text, parsed))
        return ParseResult::ParseError;
    variable = parsed;
    print("*", old, variable, orEmpty(description));
    return ParseResult::Exists;
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, std::string& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [](const std::string& text, std::string& out) {
            // The text is taken as it stands and the parser cannot fail, so this reader returns
            // Exists or DoesNotExist but not ParseError. An empty attribute sets an empty string.
            out = text;
            return true;
        },
        [&](const char* marker, const std::string& o, const std::string& n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (\"%s\") = \"%s\"    # %s", marker, key.c_str(), o.c_str(), n.c_str(), d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, Path& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [](const std::string& text, Path& out) {
            // Any text is accepted; whether the path exists is not checked here.
            out = Path(text);
            return true;
        },
        [&](const char* marker, const Path& o, const Path& n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (\"%s\") = \"%s\"    # %s", marker, key.c_str(), o.c_str(), n.c_str(), d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, bool& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, bool& out) {
            // Only the two words are accepted, in any letter case. Texts such as "1" or "yes" are
            // a ParseError and leave the variable alone, unlike getAttributeAsBoolean, which turns
            // them into false.
            if (StringTool::isStringIdenticalIgnoreCase(text, "true")) {
                out = true;
                return true;
            }
            if (StringTool::isStringIdenticalIgnoreCase(text, "false")) {
                out = false;
                return true;
            }
            AR_LOG_ERROR("Configuration: %s: Error parsing true/false from %s", key.c_str(), text.c_str());
            return false;
        },
        [&](const char* marker, bool o, bool n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%s) = %s    # %s", marker, key.c_str(), o ? "True" : "False",
                         n ? "True" : "False", d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, double& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, double& out) {
            // Comparing with 1 covers both failures: sscanf returns 0 when the text does not start
            // with a number and EOF when it is empty. Text after the number is ignored, so "1.5m"
            // reads as 1.5.
            if (sscanf(text.c_str(), "%lf", &out) == 1)
                return true;
            AR_LOG_ERROR("Configuration: %s: Error parsing float from %s", key.c_str(), text.c_str());
            return false;
        },
        [&](const char* marker, double o, double n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%f) = %f    # %s", marker, key.c_str(), o, n, d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, float& variable,
                                                       const char* description) const {
    // Delegates to the double reader, which does the parsing and the logging, so a float setting
    // appears in the log in the same form.
    double wide = variable;
    const ParseResult result = ifExistsGetDescendentAttribute(key, wide, description);
    // Narrowed only when the key was read; otherwise the variable is not touched.
    if (result == ParseResult::Exists)
        variable = static_cast<float>(wide);
    return result;
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, ARint32& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, ARint32& out) {
            long long v = 0;
            // Read into a long long first, so the bounds are checked before narrowing.
            // "3000000000" is reported as out of range instead of turning negative.
            switch (readSigned(text, INT32_MIN, INT32_MAX, v)) {
            case SignedRead::Ok:
                out = static_cast<ARint32>(v);
                return true;
            case SignedRead::NoNumber:
                AR_LOG_ERROR("Configuration: %s: Error parsing int from %s", key.c_str(), text.c_str());
                return false;
            default:
                logOutOfRange(key, text, INT32_MIN, INT32_MAX);
                return false;
            }
        },
        [&](const char* marker, ARint32 o, ARint32 n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%d) = %d    # %s", marker, key.c_str(), o, n, d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, ARint64& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, ARint64& out) {
            long long v = 0;
            // The bounds are those of long long itself, so here the overflow report comes from the
            // errno test in readSigned.
            switch (readSigned(text, LLONG_MIN, LLONG_MAX, v)) {
            case SignedRead::Ok:
                out = v;
                return true;
            case SignedRead::NoNumber:
                AR_LOG_ERROR("Configuration: %s: Error parsing int64_t from %s", key.c_str(), text.c_str());
                return false;
            default:
                logOutOfRange(key, text, LLONG_MIN, LLONG_MAX);
                return false;
            }
        },
        [&](const char* marker, ARint64 o, ARint64 n, const char* d) {
            // The set line has two blanks before '#', the absent line four.
            if (*marker == '*')
                AR_LOG_DEBUG("Configuration: %s%s (%lld) = %lld  # %s", marker, key.c_str(), (long long)o,
                             (long long)n, d);
            else
                AR_LOG_DEBUG("Configuration: %s%s (%lld) = %lld    # %s", marker, key.c_str(), (long long)o,
                             (long long)n, d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, ARuint32& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, ARuint32& out) {
            unsigned long long v = 0;
            // Refuses texts without a number and those too large for 64 bits; the narrower 32-bit
            // limit is checked after it.
            if (!checkForStrtoullErrors(text, key, out, v))
                return false;
            // "5000000000" converts well as 64 bits but stops here. "-2" passes by its magnitude
            // 2, and the cast below makes it 4294967294.
            if (!fitsUnsigned(text, v, UINT32_MAX)) {
                logOutOfRange(key, text, 0, UINT32_MAX);
                return false;
            }
            out = static_cast<ARuint32>(v);
            return true;
        },
        [&](const char* marker, ARuint32 o, ARuint32 n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%llu) = %u    # %s", marker, key.c_str(), (unsigned long long)o, n, d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, ARuint64& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, ARuint64& out) {
            unsigned long long v = 0;
            if (!checkForStrtoullErrors(text, key, out, v))
                return false;
            // The target is as wide as the conversion, so no further range test is needed. A
            // negative text keeps its two's complement: "-2" becomes 18446744073709551614.
            out = v;
            return true;
        },
        [&](const char* marker, ARuint64 o, ARuint64 n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%llu) = %llu    # %s", marker, key.c_str(), (unsigned long long)o,
                         (unsigned long long)n, d);
        });
}

ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, ARuchar& variable,
                                                       const char* description) const {
    return readDescendent(
        key, variable, description,
        [&](const std::string& text, ARuchar& out) {
            // Base 10 here, unlike the wider unsigned readers: "010" is 10, not 8.
            const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
            // "300" is refused, while "-2" passes by its magnitude and is stored as 254.
            if (!fitsUnsigned(text, v, UCHAR_MAX)) {
                logOutOfRange(key, text, 0, UCHAR_MAX);
                return false;
            }
            out = static_cast<ARuchar>(v);
            return true;
        },
        [&](const char* marker, ARuchar o, ARuchar n, const char* d) {
            AR_LOG_DEBUG("Configuration: %s%s (%d) = %d    # %s", marker, key.c_str(), o, n, d);
        });
}

// The vector counterpart of readDescendent, with the same results and markers. The elements
// pointer must lead to at least N contiguous values, since N are read for the log and N are
// written on success.
template <typename T, int N>
ParseResult ConfigNode::readVector(const std::string& key, T* elements, const char* typeName,
                                   const char* description, bool tryCommaForms, bool matrix, bool errorAtDebug) const {
    // Formatted now because the elements are later overwritten in place.
    const std::string old = formatElements(elements, N, matrix);
    if (!existsDescendentAttribute(key)) {
        AR_LOG_DEBUG("Configuration: %s%s (%s) = %s    # %s", " ", key.c_str(), old.c_str(), old.c_str(),
                     orEmpty(description));
        return ParseResult::DoesNotExist;
    }
    const std::string text = getDescendentAttribute(key);
    // Scratch space: readElements may fill part of it before failing, and the caller's vector must
    // then stay as it was.
    T parsed[N];
    bool ok = readElements(text, parsed, N, " ");
    // Each attempt starts again from the beginning of the text and refills parsed, so leftovers of
    // a failed one do no harm. "1,2,3" fails in the blank form at the first comma and succeeds in
    // the comma form.
    if (!ok && tryCommaForms)
        ok = readElements(text, parsed, N, ",") || readElements(text, parsed, N, ", ");
    if (!ok) {
        // The flags change only the wording and level of the message; the caller gets ParseError
        // in each case.
        if (tryCommaForms)
            AR_LOG_ERROR("ConfigNode::ifExistsGetDescendentAttribute: Failed parsing %s from %s", typeName, text.c_str());
        else if (errorAtDebug)
            AR_LOG_DEBUG("ConfigNode::ifExistsGetDescendentAttribute: Failed parsing %s", typeName);
        else
            AR_LOG_ERROR("ConfigNode::ifExistsGetDescendentAttribute: Failed parsing %s", typeName);
        return ParseResult::ParseError;
    }
    for (int i = 0; i < N; ++i)
        elements[i] = parsed[i];
    AR_LOG_DEBUG("Configuration: %s%s (%s) = %s    # %s", "*", key.c_str(), old.c_str(),
                 formatElements(elements, N, matrix).c_str(), orEmpty(description));
    return ParseResult::Exists;
}

// Defines one public overload per vector type. ELEMENT must be the type that data() points to, and
// N must not exceed the number of elements there, because readVector works through the bare
// pointer.
#define AR_CONFIG_VECTOR_READER(TYPE, ELEMENT, N, NAME, COMMA, MATRIX, DEBUGERROR)                              \
    ParseResult ConfigNode::ifExistsGetDescendentAttribute(const std::string& key, TYPE& variable,               \
                                                           const char* description) const {                      \
        return readVector<ELEMENT, N>(key, variable.data(), NAME, description, COMMA, MATRIX, DEBUGERROR);       \
    }
// Three entries differ from the rest: Vec3F also accepts commas, Vec6D reports a failure at debug
// level, and Matrix33F is logged in rows of three. For the others "1,2" is a ParseError.
AR_CONFIG_VECTOR_READER(Math::Vec2F, float, 2, "Vec2F", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec3F, float, 3, "Vec3F", true, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec4F, float, 4, "Vec4F", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec6F, float, 6, "Vec6F", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec8F, float, 8, "Vec8F", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec2I, int, 2, "Vec2I", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec3I, int, 3, "Vec3I", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec4I, int, 4, "Vec4I", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec2D, double, 2, "Vec2D", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec3D, double, 3, "Vec3D", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec4D, double, 4, "Vec4D", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Vec6D, double, 6, "Vec6D", false, false, true)
AR_CONFIG_VECTOR_READER(Math::Vec8D, double, 8, "Vec8D", false, false, false)
AR_CONFIG_VECTOR_READER(Math::Matrix33F, float, 9, "row-major Matrix33F", false, true, false)
#undef AR_CONFIG_VECTOR_READER

ARint32 ConfigNode::getAttributeAsInt32(const std::string& name) const {
    // The 32-bit pattern is reinterpreted as signed: "-2" is read as 4294967294 and comes back as
    // -2. A text out of range gives 0xFFFFFFFF, hence -1.
    return static_cast<ARint32>(strtoul32(getAttributeAsString(name)));
}

size_t ConfigNode::getAttributeAsSizeT(const std::string& name) const {
    // Limited to 32 bits even where size_t is wider; larger numbers give 4294967295.
    return strtoul32(getAttributeAsString(name));
}

ARuint32 ConfigNode::getAttributeAsUInt32(const std::string& name) const {
    return strtoul32(getAttributeAsString(name));
}

float ConfigNode::getAttributeAsFloat(const std::string& name) const {
    // Reports no errors: a text that does not start with a number gives 0.
    return static_cast<float>(strtod(getAttributeAsString(name).c_str(), nullptr));
}

bool ConfigNode::getAttributeAsBoolean(const std::string& name) const {
    // Anything other than "true" in some letter case is false, without a message.
    return StringTool::isStringIdenticalIgnoreCase(getAttributeAsString(name), "true");
}

// The attribute readers from here on return nothing and log nothing. An absent attribute leaves
// the variable alone, so callers set the default beforehand; a present one overwrites it, even if
// its text does not convert.
void ConfigNode::ifExistsGetAttribute(const std::string& name, std::string& variable) const {
    if (doesAttributeExists(name))
        variable = getAttributeAsString(name);
}

void ConfigNode::ifExistsGetAttribute(const std::string& name, int& variable) const {
    if (doesAttributeExists(name))
        variable = getAttributeAsInt32(name);
}

void ConfigNode::ifExistsGetAttribute(const std::string& name, unsigned int& variable) const {
    if (doesAttributeExists(name))
        variable = getAttributeAsUInt32(name);
}

void ConfigNode::ifExistsGetAttribute(const std::string& name, float& variable) const {
    if (doesAttributeExists(name))
        variable = getAttributeAsFloat(name);
}

void ConfigNode::ifExistsGetAttribute(const std::string& name, bool& variable) const {
    if (doesAttributeExists(name))
        variable = getAttributeAsBoolean(name);
}

} // namespace Common
} // namespace AR
