/*
 * Stateless helpers that compare, search, parse, split and format text. The functions taking C
 * strings test for null before reading, and the two vector parsers and getNextToken write their
 * outputs only on success. Case is folded byte by byte through lowerByte, so multi-byte characters
 * are not folded as a whole.
 */
#include "AR/Common/StringTool.h"

#include "AR/Common/Logger.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace AR {
namespace Common {

namespace {

int lowerByte(char c) {
    // tolower is undefined for negative values other than EOF, which a signed char above 127 would
    // give.
    return std::tolower(static_cast<unsigned char>(c));
}

} // namespace

// An empty prefix matches any text that is not null.
bool StringTool::startsWith(const char* text, const char* prefix) {
    if (!text || !prefix)
        return false;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool StringTool::startsWithIgnoreCase(const char* text, const char* prefix) {
    if (!text || !prefix)
        return false;
    for (; *prefix; ++text, ++prefix) {
        // The test for the end of text stops the loop from reading past a text shorter than the
        // prefix.
        if (*text == '\0' || lowerByte(*text) != lowerByte(*prefix))
            return false;
    }
    return true;
}

// Two nulls count as identical, but null and an empty string do not.
bool StringTool::isStringIdentical(const char* a, const char* b) {
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Does not stop at a terminator, so both blocks must have length readable bytes.
bool StringTool::isStringIdentical(const char* a, const char* b, size_t length) {
    if (!a || !b)
        return a == b;
    return std::memcmp(a, b, length) == 0;
}

bool StringTool::isStringIdentical(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool StringTool::isStringIdenticalIgnoreCase(const char* a, const char* b) {
    if (!a || !b)
        return a == b;
    for (; *a && *b; ++a, ++b) {
        if (lowerByte(*a) != lowerByte(*b))
            return false;
    }
    // At least one string has ended here; they match only if both have. "abc" against "ABCD"
    // compares the terminator with 'D' and gives false.
    return *a == *b;
}

bool StringTool::isStringIdenticalIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerByte(a[i]) != lowerByte(b[i]))
            return false;
    }
    return true;
}

// Accepts ASCII letters and digits only, whatever the locale. Empty text gives true.
bool StringTool::isAlphaNumeric(const char* text) {
    if (!text)
        return false;
    for (; *text; ++text) {
        const char c = *text;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

const char* StringTool::findFirst(const char* text, char ch) {
    return text ? std::strchr(text, ch) : nullptr;
}

const char* StringTool::findLast(const char* text, char ch) {
    return text ? std::strrchr(text, ch) : nullptr;
}

const char* StringTool::searchStringInString(const char* haystack, const char* needle) {
    if (!haystack || !needle)
        return nullptr;
    return std::strstr(haystack, needle);
}

// Null sorts before any string, and two nulls compare equal.
int StringTool::compareStringCharacters(const char* a, const char* b, size_t n) {
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    return std::strncmp(a, b, n);
}

bool StringTool::parseVec2F(const char* text, Math::Vec2F& vector, bool commaSeparated) {
    if (!text)
        return false;
    // Parsed into locals first, so a text with one number leaves the vector untouched. Text after
    // the last number is ignored.
    float x, y;
    if (std::sscanf(text, commaSeparated ? "%f, %f" : "%f %f", &x, &y) != 2)
        return false;
    vector[0] = x;
    vector[1] = y;
    return true;
}

bool StringTool::parseVec3F(const char* text, Math::Vec3F& vector, bool commaSeparated) {
    if (!text)
        return false;
    float x, y, z;
    if (std::sscanf(text, commaSeparated ? "%f, %f, %f" : "%f %f %f", &x, &y, &z) != 3)
        return false;
    vector[0] = x;
    vector[1] = y;
    vector[2] = z;
    return true;
}

// Leading delimiters are skipped, so empty tokens never appear: ",,a,b" gives "a" and leaves next
// at ",b", which can be passed in again for "b".
bool StringTool::getNextToken(const char* text, char delimiter, std::string& token, const char** next) {
    if (!text)
        return false;
    while (*text && *text == delimiter)
        ++text;
    const char* end = text;
    while (*end && *end != delimiter)
        ++end;
    if (end == text)
        return false;
    token.assign(text, static_cast<size_t>(end - text));
    if (next)
        *next = end;
    return true;
}

std::string StringTool::format_string(const char* format, ...) {
    if (!format)
        return std::string();
    char local[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // Copied before the first print, which uses args up; the second print needs a fresh list.
    va_copy(again, args);
    const int length = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    std::string result;
    // 511 characters still fit beside the terminator; 512 go to the heap buffer.
    if (length >= 0 && length < static_cast<int>(sizeof local)) {
        result.assign(local, static_cast<size_t>(length));
    } else if (length >= 0) {
        std::vector<char> larger(static_cast<size_t>(length) + 1);
        const int larger_length = std::vsnprintf(larger.data(), larger.size(), format, again);
        AR_ASSERT(larger_length == length);
        if (larger_length == length)
            result.assign(larger.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return result;
}

// Replaces from left to right and does not search the inserted text again: "aaa" with "aa" to "b"
// gives "ba".
std::string StringTool::replace(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match without advancing start, and the loop would never end.
    if (from.empty())
        return text;
    std::string result;
    size_t start = 0;
    for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
        result.append(text, start, hit - start);
        result.append(to);
        start = hit + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// Pads on the right: "ab" with '0' to size 5 gives "ab000". Longer text comes back unchanged,
// since size - in.length() would wrap around.
std::string StringTool::padString(const std::string& in, char ch, size_t size) {
    if (!AR_CHECK(in.length() <= size))
        return in;
    std::string result(in);
    result.append(size - in.length(), ch);
    return result;
}

} // namespace Common
} // namespace AR
