// The library's one logger and the assertion sink.
//
// Calling pattern: test the level first so that nothing is formatted for a
// suppressed message, then log with the source location. The AR_LOG_* macros
// below do exactly that; AR_ASSERT hands a failed expression to logError and
// execution continues.
//
// Thread safety: the logging forms serialise on the logger's mutex. setLevel,
// setFlag, enableFastTrace, addTarget, removeTarget and the file operations
// (setFile, clearLogFile, openLogFile, closeFile, closeLogFile) take it too,
// so they may be called while other threads log (a device initialisation
// does); the filter (getLogFilter) is set up before other threads log. A LogTarget is called under the mutex and must
// neither log nor change the logger's settings.
#pragma once

#include <cstddef>
#include <string>

namespace AR {
namespace Common {

class ConfigNode;
class LogFilter;
template <typename ITEM>
class ArrayView;
class Path;
struct LoggerPIMPL;

class LogTarget {
public:
    virtual void write(const char* line) = 0;
    virtual ~LogTarget() = default;
};

class Logger {
public:
    enum LEVEL : unsigned char { OFF = 0, ERROR = 1, WARNING = 2, DEBUG = 3, INFO = 4, VERBOSE = 5 };
    enum FLAG : unsigned {
        FLAG_TIMEDATE = 1,
        FLAG_CONSOLE = 2,
        FLAG_FUNCTION = 4,
        FLAG_FILENAME = 8,
        FLAG_FILTER = 16,
        FLAG_LEVEL = 32,
    };

    static Logger& getInstance();

    void setLevel(LEVEL level);
    LEVEL getLevel() const;
    void setFlag(unsigned flag, bool on);
    bool getFlag(unsigned flag) const;

    void setFile(const Path& path, bool keepContent, bool closeAfterWrite);
    void clearLogFile();
    bool openLogFile();
    void closeFile();
    void closeLogFile();

    void addTarget(LogTarget* target);
    bool removeTarget(LogTarget* target);
    LogFilter& getLogFilter();
    void enableFastTrace(unsigned long long mask, LEVEL level);
    void initializeLogSettingsFromConfiguration(const ConfigNode& node);
    void logBegin(const char*) {}
    void logEnd() {}

    void logEx2(LEVEL level, const char* file, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    void log2(LEVEL level, const char* file, const char* function, int line, const char* message);
    void logEx2(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log2(LEVEL level, const char* message);
    void logRawString2(LEVEL level, const char* text, unsigned length);
    bool checkAndCreateFormatString(LEVEL level, const char* file, const char* function, int line,
                                    const char* format);

    static const char* getLogLevelString(int level);
    // The method name inside a pretty function: from after the last space
    // before the first "(" up to it; its last maxLength characters when longer.
    static ArrayView<const char> parseMethodName(const char* function, int maxLength);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger();
    LoggerPIMPL* pimpl;
};

// The assertion sink: logs "AR_ASSERT %s %s(%d) %.100s" at ERROR and returns.
void logError(const char* expression, const char* file, const char* function, int line);
// A fixed-capacity container refused an element.
void logError(size_t currentSize, size_t maxSize, const char* what, size_t bytes);
void logOnelineString(const std::string& text, int level);
void logMultilineString(const std::string& text, int level);

} // namespace Common
} // namespace AR

#define AR_LOG(level, ...)                                                                         \
    do {                                                                                           \
        ::AR::Common::Logger& ar_logger_ = ::AR::Common::Logger::getInstance();                    \
        if (ar_logger_.getLevel() >= (level))                                                      \
            ar_logger_.logEx2((level), __FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__);      \
    } while (0)
#define AR_LOG_ERROR(...) AR_LOG(::AR::Common::Logger::ERROR, __VA_ARGS__)
#define AR_LOG_WARNING(...) AR_LOG(::AR::Common::Logger::WARNING, __VA_ARGS__)
#define AR_LOG_DEBUG(...) AR_LOG(::AR::Common::Logger::DEBUG, __VA_ARGS__)
#define AR_LOG_INFO(...) AR_LOG(::AR::Common::Logger::INFO, __VA_ARGS__)
#define AR_LOG_VERBOSE(...) AR_LOG(::AR::Common::Logger::VERBOSE, __VA_ARGS__)

// Reports a failed check and continues; the caller decides what happens next.
#define AR_ASSERT(expr)                                                                            \
    ((expr) ? (void)0 : ::AR::Common::logError(#expr, __FILE__, __PRETTY_FUNCTION__, __LINE__))
// The same as an expression: true when expr holds. `if (!AR_CHECK(i < n)) return false;`
#define AR_CHECK(expr)                                                                             \
    ((expr) ? true : (::AR::Common::logError(#expr, __FILE__, __PRETTY_FUNCTION__, __LINE__), false))
// Reports a failure in the assertion sink under a text of the caller's (the
// expression it stands for), where the condition is not one expression.
#define AR_REPORT(text) ::AR::Common::logError((text), __FILE__, __PRETTY_FUNCTION__, __LINE__)
