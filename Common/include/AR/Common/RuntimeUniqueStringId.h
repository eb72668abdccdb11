// A text that names one run-time object (a source map) for the life of the
// process: copied and compared by its text; the empty text is no id.
#pragma once

#include <string>
#include <utility>

namespace AR {
namespace Common {

class RuntimeUniqueStringId {
public:
    RuntimeUniqueStringId() = default;
    explicit RuntimeUniqueStringId(std::string text) : mId(std::move(text)) {}

    // The low 32 bits of the nanosecond clock as at least 8 decimal digits,
    // then 8 characters of the Base64 alphabet drawn at random, then "_" and
    // the suffix when there is one. Any thread may call it.
    static RuntimeUniqueStringId generate(const std::string& suffix);

    const std::string& str() const { return mId; }
    bool isValid() const { return !mId.empty(); }

    bool operator==(const RuntimeUniqueStringId& other) const { return mId == other.mId; }
    bool operator!=(const RuntimeUniqueStringId& other) const { return mId != other.mId; }
    // By the texts' bytes (unsigned) over the common length, then the shorter first:
    // the order of tables keyed by map name.
    bool operator<(const RuntimeUniqueStringId& other) const { return mId < other.mId; }

private:
    std::string mId;
};

} // namespace Common
} // namespace AR
