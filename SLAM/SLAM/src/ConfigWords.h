// Words that the configuration gives for enumeration values.
#pragma once

#include "AR/Common/StringTool.h"

#include <cstddef>
#include <cstdint>

namespace SLAM {
namespace ConfigWords {

struct Word {
    const char* text;
    uint32_t value;
};

// The value of the first word equal to text (letter case ignored or exact);
// false, value untouched, when none is.
template <size_t N>
bool match(const char* text, const Word (&words)[N], bool ignoreCase, uint32_t& value) {
    if (!text)
        return false;
    for (const Word& w : words)
        if (ignoreCase ? AR::Common::StringTool::isStringIdenticalIgnoreCase(text, w.text)
                       : AR::Common::StringTool::isStringIdentical(text, w.text)) {
            value = w.value;
            return true;
        }
    return false;
}

// The word of value, or "" when it has none.
template <size_t N>
const char* wordOf(uint32_t value, const Word (&words)[N]) {
    for (const Word& w : words)
        if (w.value == value)
            return w.text;
    return "";
}

constexpr Word kKeyframeDistanceModes[] = {{"All", 0}, {"LastOnly", 1}, {"OnlineOnly", 2}, {"GroupOnly", 3}};

} // namespace ConfigWords
} // namespace SLAM
