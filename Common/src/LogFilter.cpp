/*
 * Keeps a tree of log levels keyed by the parts of a method name, so that A::B::f can have a level
 * of its own or take that of A::B or A. Names are split at '::' into portions that point into the
 * caller's string, and each portion selects a child one step down. Setting a level creates the
 * nodes missing on the way, removing prunes a branch from its end upwards, and a lookup stops at
 * the deepest node that matches. The root holds the level for names that match nothing.
 */
#include "AR/Common/LogFilter.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <cstring>

namespace AR {
namespace Common {

namespace {

// Byte order of the keys: unsigned bytes, a proper prefix first.
int compareBytes(const char* a, size_t aLength, const char* b, size_t bLength) {
    // "ab" sorts before "abc", since the shared 2 bytes are equal and it is shorter; "b" sorts
    // after "abc" on its first byte.
    const size_t n = aLength < bLength ? aLength : bLength;
    const int c = n ? std::memcmp(a, b, n) : 0;
    if (c != 0)
        return c;
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

} // namespace

bool StringPortion::operator==(const StringPortion& other) const {
    // Lengths are compared first, so memcmp never reads past the shorter text.
    return length == other.length && (length == 0 || std::memcmp(text, other.text, length) == 0);
}

bool StringPortion::operator<(const StringPortion& other) const {
    return compareBytes(text, length, other.text, other.length) < 0;
}

// Binary search for the first child not less than part, then one test for equality. It depends on
// Children being sorted in the order of compareBytes. With 5 children the first probe is index 2;
// if that is less, the search goes on in the 2 above it.
LogFilterNode* LogFilterNode::findChild(const StringPortion& part) {
    ChildMap::iterator first = Children.begin();
    unsigned length = Children.size();
    while (length > 0) {
        const unsigned half = length / 2;
        ChildMap::iterator middle = first + half;
        if (compareBytes(middle->first.data(), middle->first.size(), part.text, part.length) < 0) {
            first = middle + 1;
            length -= half + 1;
        } else {
            length = half;
        }
    }
    if (first != Children.end() && compareBytes(first->first.data(), first->first.size(), part.text, part.length) == 0)
        return &first->second;
    return nullptr;
}

// The parts are no copies, so name must outlive them. It must be terminated even where maxLength
// cuts it, since strlen runs first; 0 or less means the whole name. "a::" gives "a" and an empty
// part.
unsigned LogFilter::splitUpMethodName(const char* name, StringPortion* parts, unsigned capacity, int maxLength) {
    if (!name || !parts || capacity == 0)
        return 0;
    size_t length = std::strlen(name);
    if (maxLength > 0 && length > static_cast<size_t>(maxLength))
        length = static_cast<size_t>(maxLength);
    unsigned count = 0;
    size_t start = 0;
    for (size_t i = 0; i + 1 < length;) {
        if (name[i] == ':' && name[i + 1] == ':') {
            parts[count++] = StringPortion(name + start, static_cast<unsigned>(i - start));
            // With a capacity of 3, "a::b::c" yields a and b and the rest is dropped. The callers
            // thus get at most MAX_PARTS parts, which leaves removeFilterLevel a place for the
            // root in path.
            if (count + 1 >= capacity)
                return count;
            i += 2;
            start = i;
        } else {
            ++i;
        }
    }
    parts[count++] = StringPortion(name + start, static_cast<unsigned>(length - start));
    return count;
}

void LogFilter::setFilterNodeLevel(LogFilterNode& node, int level, LOG_FILTER_SET mode) {
    switch (mode) {
    case LOG_FILTER_RAISE:
        if (level > node.level)
            node.level = level;
        break;
    case LOG_FILTER_LOWER:
        if (level < node.level)
            node.level = level;
        break;
    case LOG_FILTER_SET_LEVEL:
        node.level = level;
        break;
    case LOG_FILTER_KEEP:
        break;
    }
}

void LogFilter::setFilterLevel(const char* name, int level, LOG_FILTER_SET mode) {
    if (!name) {
        mRoot.level = level;
        return;
    }
    StringPortion parts[MAX_PARTS + 1];
    const unsigned count = splitUpMethodName(name, parts, MAX_PARTS + 1, -1);
    LogFilterNode* node = &mRoot;
    for (unsigned i = 0; i < count; ++i) {
        LogFilterNode* child = node->findChild(parts[i]);
        if (child) {
            // The root is left alone here, because its level applies to all unmatched names.
            if (node != &mRoot)
                setFilterNodeLevel(*node, level, mode);
            node = child;
        } else {
            const std::string key(parts[i].text, parts[i].length);
            // A new node starts at level, so no mode changes it afterwards.
            LogFilterNode::ChildMap::iterator added =
                node->Children.insert(LogFilterNode::ChildMap::value_type(key, LogFilterNode(level)));
            if (added == node->Children.end())
                return;
            node = &added->second;
        }
    }
    setFilterNodeLevel(*node, level, mode);
}

void LogFilter::removeFilterLevel(const char* name) {
    if (!name)
        return;
    StringPortion parts[MAX_PARTS + 1];
    const unsigned count = splitUpMethodName(name, parts, MAX_PARTS + 1, -1);
    LogFilterNode* path[MAX_PARTS + 1];
    unsigned depth = 0;
    path[0] = &mRoot;
    for (unsigned i = 0; i < count; ++i) {
        LogFilterNode* child = path[depth]->findChild(parts[i]);
        if (!child)
            break;
        path[++depth] = child;
    }
    // Goes from the deepest node up and stops at the first one with children, since other names
    // still lead through it.
    for (; depth > 0; --depth) {
        LogFilterNode* node = path[depth];
        LogFilterNode* parentNode = path[depth - 1];
        if (!node->Children.empty())
            break;
        if (!AR_CHECK(parentNode->Children.find_data(*node) != parentNode->Children.end()))
            break;
        parentNode->Children.erase(parentNode->Children.find_data(*node));
    }
}

int LogFilter::getLevel(const char* name, int maxLength) const {
    if (!name)
        return mRoot.level;
    StringPortion parts[MAX_PARTS + 1];
    const unsigned count = splitUpMethodName(name, parts, MAX_PARTS + 1, maxLength);
    LogFilterNode* node = const_cast<LogFilterNode*>(&mRoot);
    for (unsigned i = 0; i < count; ++i) {
        LogFilterNode* child = node->findChild(parts[i]);
        if (!child)
            break;
        node = child;
    }
    return node->level;
}

int LogFilter::getLogLevelFromString(const std::string& word) {
    // The position of a word is its level, so the order must follow the numbers of Logger::LEVEL.
    static const char* const kWords[] = {"off", "error", "warning", "debug", "info", "verbose"};
    for (int level = 0; level < 6; ++level) {
        if (StringTool::isStringIdenticalIgnoreCase(word, std::string(kWords[level])))
            return level;
    }
    AR_LOG_WARNING("Unable to parse logging level: '%s'", word.c_str());
    return 0;
}

} // namespace Common
} // namespace AR
