// An identifier unique within the running system, held as its text: copied and
// compared by the text; the empty text is no id. Maps are told apart by it.
#pragma once

#include <string>
#include <utility>

namespace AR {
namespace Common {

class RuntimeUniqueStringId {
public:
    RuntimeUniqueStringId() = default;
    explicit RuntimeUniqueStringId(std::string text) : mText(std::move(text)) {}

    const std::string& str() const { return mText; }
    bool empty() const { return mText.empty(); }

    bool operator==(const RuntimeUniqueStringId& other) const { return mText == other.mText; }
    bool operator!=(const RuntimeUniqueStringId& other) const { return mText != other.mText; }

private:
    std::string mText;
};

} // namespace Common
} // namespace AR
