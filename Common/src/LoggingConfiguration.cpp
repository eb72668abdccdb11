// The logger's and the log filter's settings from the "Vesk.Logging" element.
#include "AR/Common/ConfigNode.h"
#include "AR/Common/LogFilter.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

namespace AR {
namespace Common {

void Logger::initializeLogSettingsFromConfiguration(const ConfigNode& config) {
    const ConfigNode* logging = config.getDescendent("Vesk.Logging");
    if (!logging)
        return;
    if (logging->doesAttributeExists("defaultLevel")) {
        const int level = LogFilter::getLogLevelFromString(logging->getAttributeAsString("defaultLevel"));
        setLevel(static_cast<LEVEL>(level));
        getLogFilter().setFilterLevel(nullptr, level, LOG_FILTER_SET_LEVEL);
    }
    const struct {
        const char* key;
        unsigned flag;
    } flags[] = {{"timedate", FLAG_TIMEDATE}, {"function", FLAG_FUNCTION}, {"filename", FLAG_FILENAME},
                 {"console", FLAG_CONSOLE},   {"filter", FLAG_FILTER}};
    for (const auto& f : flags) {
        bool on = getFlag(f.flag);
        if (logging->ifExistsGetDescendentAttribute(f.key, on, nullptr) == ParseResult::Exists)
            setFlag(f.flag, on);
    }
    if (logging->doesAttributeExists("logfile")) {
        // Opening the configured file is the job: the path is used as given, and
        // it is opened (never truncated) only when the first line is written.
        setFile(Path(logging->getAttributeAsString("logfile")), true, false);
    }
    getLogFilter().initializeFromConfiguration(config);
}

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
