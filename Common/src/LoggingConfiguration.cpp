// The log filter's settings from the "Vesk.Logging" element (the logger's own are
// read in Logger.cpp, where its lock is).
#include "AR/Common/ConfigNode.h"
#include "AR/Common/LogFilter.h"

namespace AR {
namespace Common {

void LogFilter::initializeFromConfiguration(const ConfigNode& config) {
    const ConfigNode* logging = config.getDescendent("Vesk.Logging");
    if (!logging)
        return;
    if (logging->doesAttributeExists("defaultLevel"))
        setFilterLevel(nullptr, getLogLevelFromString(logging->getAttributeAsString("defaultLevel")),
                       LOG_FILTER_SET_LEVEL);
    for (size_t i = 0; i < logging->getNumChildren(); ++i) {
        const ConfigNode* entry = logging->getChildAt(i);
        if (entry->getName() != "LogLevel" || !entry->doesAttributeExists("name") ||
            !entry->doesAttributeExists("level"))
            continue;
        // Mode 3: the first entry for a name decides its level.
        setFilterLevel(entry->getAttributeAsString("name").c_str(),
                       getLogLevelFromString(entry->getAttributeAsString("level")), LOG_FILTER_KEEP);
    }
}

} // namespace Common
} // namespace AR
