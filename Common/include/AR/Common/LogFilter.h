// AR::Common::LogFilter: log levels per namespace, class and method, as a tree
// keyed by the parts of a qualified name ("SLAM::Mapper::Mapper::work" has the
// parts "SLAM", "Mapper", "Mapper", "work"). The most specific node that
// matches a method's name decides; the root holds the default level, which the
// logger keeps equal to its own. At most 15 parts of a name count.
//
// Child keys are owned strings, so they stay valid however the tree changes
// or is copied. Not locked: set up at start-up, read under the logger's mutex.
#pragma once

#include "AR/Common/Map.h"

#include <string>

namespace AR {
namespace Common {

class ConfigNode;

// A view of part of a text. Ordered byte by byte as unsigned bytes, a proper
// prefix first, the empty portion before every other.
struct StringPortion {
    const char* text = nullptr;
    unsigned length = 0;

    StringPortion() = default;
    StringPortion(const char* t, unsigned n) : text(t), length(n) {}
    bool operator==(const StringPortion& other) const;
    bool operator<(const StringPortion& other) const;
};

enum LOG_FILTER_SET {
    LOG_FILTER_RAISE = 0, // take the new level when it is greater
    LOG_FILTER_LOWER = 1, // take the new level when it is smaller
    LOG_FILTER_SET_LEVEL = 2,
    LOG_FILTER_KEEP = 3,
};

class LogFilterNode {
public:
    typedef Map<std::string, LogFilterNode, VectorGrowConstant<16>, VectorAllocDefault> ChildMap;

    LogFilterNode() : level(2) {}
    explicit LogFilterNode(int nodeLevel) : level(nodeLevel) {}
    LogFilterNode(const LogFilterNode& other) = default;
    LogFilterNode(LogFilterNode&& other) : level(other.level) { Children.swap(other.Children); }
    LogFilterNode& operator=(const LogFilterNode& other) = default;
    // Node identity, not content.
    bool operator!=(const LogFilterNode& other) const { return this != &other; }

    // The child for a part, or null.
    LogFilterNode* findChild(const StringPortion& part);

    ChildMap Children;
    int level;
};

class LogFilter {
public:
    static const unsigned MAX_PARTS = 15;

    LogFilter() = default;

    // A null name sets the root's level whatever the mode.
    void setFilterLevel(const char* name, int level, LOG_FILTER_SET mode);
    void removeFilterLevel(const char* name);
    // Only the first maxLength characters count when maxLength > 0.
    int getLevel(const char* name, int maxLength) const;
    bool allowed(const char* name, int level) const { return getLevel(name, -1) >= level; }
    bool allowed(const char* name, int maxLength, int level) const { return getLevel(name, maxLength) >= level; }

    LogFilterNode& getRoot() { return mRoot; }
    const LogFilterNode& getRoot() const { return mRoot; }

    // Cuts name at each "::" into at most capacity parts (see the header comment).
    static unsigned splitUpMethodName(const char* name, StringPortion* parts, unsigned capacity, int maxLength);
    static void setFilterNodeLevel(LogFilterNode& node, int level, LOG_FILTER_SET mode);
    // "off" 0 ... "verbose" 5, any case; anything else logs a warning and gives 0.
    static int getLogLevelFromString(const std::string& word);

    void initializeFromConfiguration(const ConfigNode& node);

private:
    LogFilterNode mRoot;
};

} // namespace Common
} // namespace AR
