// Static text helpers used across the library, among them format_string, the
// library's printf into a std::string. Null C strings are treated as "no text":
// predicates answer false and searches answer null.
#pragma once

#include "AR/Math/Vector.h"

#include <cstddef>
#include <string>

namespace AR {
namespace Common {

class StringTool {
public:
    // Byte comparison over the prefix's length; never reads past a shorter text.
    static bool startsWith(const char* text, const char* prefix);
    static bool startsWithIgnoreCase(const char* text, const char* prefix);

    static bool isStringIdentical(const char* a, const char* b);
    // The first length bytes (a plain memory comparison).
    static bool isStringIdentical(const char* a, const char* b, size_t length);
    static bool isStringIdentical(const std::string& a, const std::string& b);
    static bool isStringIdenticalIgnoreCase(const char* a, const char* b);
    static bool isStringIdenticalIgnoreCase(const std::string& a, const std::string& b);

    // Every character is 0-9, a-z or A-Z; true for the empty text.
    static bool isAlphaNumeric(const char* text);

    static const char* findFirst(const char* text, char ch);
    static const char* findLast(const char* text, char ch);
    static const char* searchStringInString(const char* haystack, const char* needle);
    static int compareStringCharacters(const char* a, const char* b, size_t n);

    // Two or three whole numbers, separated by ", " (commaSeparated) or by
    // blanks. The vector changes only when all were read.
    static bool parseVec2F(const char* text, Math::Vec2F& vector, bool commaSeparated);
    static bool parseVec3F(const char* text, Math::Vec3F& vector, bool commaSeparated);

    // Skips leading delimiters; the token runs to the next delimiter or the end.
    // When one is found, token receives it and next (when not null) the position
    // just after it. Without a token, token keeps its content and false is returned.
    static bool getNextToken(const char* text, char delimiter, std::string& token, const char** next);

    // printf into a string; the empty string when printing fails.
    static std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Every occurrence of from, left to right without overlap, replaced by to.
    // An empty from returns the text unchanged.
    static std::string replace(const std::string& text, const std::string& from, const std::string& to);

    // in followed by copies of ch up to size characters. A longer in is
    // reported and returned unchanged.
    static std::string padString(const std::string& in, char ch, size_t size);
};

} // namespace Common
} // namespace AR
