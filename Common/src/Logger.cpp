/*
 * Turns log calls from several threads into finished lines and sends them to the log file or else
 * the console, and to the registered targets. A located call passes the level test, takes the
 * mutex, gets its prefix from the format function chosen by the flags, and is expanded with the
 * caller's arguments before output. The mutex guards the shared buffers, the file settings, the
 * targets and the filter; level and flags are atomic so that they can be read without it. Nothing
 * may log while holding the mutex, so a failed check is kept per thread and reported after
 * release.
 */
#include "AR/Common/Logger.h"

#include "AR/Common/ArrayView.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/LogFilter.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace AR {
namespace Common {

namespace {

// Leaves room for the prefix: up to 1022 characters from messageBuffer plus 900 of text stay below
// the 2046 that lineBuffer takes.
const unsigned MAX_LOG_LINE_LEN = 900;
// Longer method names lose their beginning. escapedMethod is sized from this limit, so the two
// must change together.
const int kMethodNameLimit = 80;

// A format function that met a null name or a bad level leaves its check here;
// the logger reports it once its mutex is released, since the report logs too.
thread_local const char* tPendingCheck = nullptr;

// Indexed by level, so the order must follow Logger::LEVEL; 0 means logging is off and has no
// name.
const char* const kLevelNames[] = {"", "ERROR", "WARNING", "DEBUG", "INFO", "VERBOSE"};

// A level outside 0 to 5 cannot be reported from here, since the mutex is held. The caller of the
// format function sees the pending check and drops the line, so the empty name is not output.
const char* levelName(int nlevel) {
    if (nlevel >= 0 && nlevel <= 5)
        return kLevelNames[nlevel];
    tPendingCheck = "nlevel >= 0 && nlevel <= 5";
    return "";
}

// On null the format function returns 0, which alone would pass for an empty line; the pending
// check is what makes its caller discard it.
bool needFile(const char* file) {
    if (file)
        return true;
    tPendingCheck = "file != nullptr";
    return false;
}

bool needFunc(const char* func) {
    if (func)
        return true;
    tPendingCheck = "func != nullptr";
    return false;
}

bool needBoth(const char* func, const char* file) {
    if (func && file)
        return true;
    tPendingCheck = "func != nullptr && file != nullptr";
    return false;
}

// Takes one reading for the whole line, so that all its date and time fields belong to the same
// moment.
struct Clock {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    Clock() { arTimeGetLocalTime(&year, &month, &day, &hour, &minute, &second); }
};

// One signature lets all variants share a table; arguments that a variant does not print stay
// unnamed. The result is that of snprintf, the length the full text would have had, so a value of
// size or more means that the text was cut.
typedef int (*FormatFunction)(char* buffer, size_t size, int level, const char* file, int methodLength,
                              const char* method, int line, const char* text);

// The plain form adds no line end, unlike the others, so the text must bring its own.
int getFormatString(char* b, size_t n, int, const char*, int, const char*, int, const char* text) {
    return std::snprintf(b, n, "%s", text);
}
int getFormatStringFilename(char* b, size_t n, int, const char* file, int, const char*, int line, const char* text) {
    if (!needFile(file))
        return 0;
    return std::snprintf(b, n, "%s\n%s(%d)\n", text, file, line);
}
// The method name is a slice of a longer string without a terminator, so its length goes in
// through %.*s.
int getFormatStringFunction(char* b, size_t n, int, const char*, int ml, const char* func, int, const char* text) {
    if (!needFunc(func))
        return 0;
    return std::snprintf(b, n, "%.*s(): %s\n", ml, func, text);
}
// The line number appears twice, after the method and after the file: "f() [7]: x", then
// "a.cpp(7)".
int getFormatStringFunctionFilename(char* b, size_t n, int, const char* file, int ml, const char* func, int line,
                                    const char* text) {
    if (!needBoth(func, file))
        return 0;
    return std::snprintf(b, n, "%.*s() [%i]: %s\n%s(%d)\n", ml, func, line, text, file, line);
}
// All fields but the year are padded to two digits, so month 3 prints as 03 and lines keep their
// width.
int getFormatStringTime(char* b, size_t n, int, const char*, int, const char*, int, const char* text) {
    const Clock c;
    return std::snprintf(b, n, "%u-%02u-%02u %02u:%02u:%02u: %s\n", c.year, c.month, c.day, c.hour, c.minute,
                         c.second, text);
}
int getFormatStringTimeFilename(char* b, size_t n, int, const char* file, int, const char*, int line,
                                const char* text) {
    if (!needFile(file))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "%u-%02u-%02u %02u:%02u:%02u: %s\n%s(%d)\n", c.year, c.month, c.day, c.hour,
                         c.minute, c.second, text, file, line);
}
int getFormatStringTimeFunction(char* b, size_t n, int, const char*, int ml, const char* func, int,
                                const char* text) {
    if (!needFunc(func))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "%u-%02u-%02u %02u:%02u:%02u: %.*s(): %s\n", c.year, c.month, c.day, c.hour,
                         c.minute, c.second, ml, func, text);
}
int getFormatStringTimeFunctionFilename(char* b, size_t n, int, const char* file, int ml, const char* func,
                                        int line, const char* text) {
    if (!needBoth(func, file))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "%u-%02u-%02u %02u:%02u:%02u: %.*s() [%i]: %s\n%s(%d)\n", c.year, c.month, c.day,
                         c.hour, c.minute, c.second, ml, func, line, text, file, line);
}
// The level name comes first, as in "AR ERROR: x"; the variants below put the time, the method or
// both between it and the text.
int getFormatStringLevel(char* b, size_t n, int level, const char*, int, const char*, int, const char* text) {
    return std::snprintf(b, n, "AR %s: %s\n", levelName(level), text);
}
int getFormatStringLevelFilename(char* b, size_t n, int level, const char* file, int, const char*, int line,
                                 const char* text) {
    if (!needFile(file))
        return 0;
    return std::snprintf(b, n, "AR %s: %s\n%s(%d)\n", levelName(level), text, file, line);
}
int getFormatStringLevelFunction(char* b, size_t n, int level, const char*, int ml, const char* func, int,
                                 const char* text) {
    if (!needFunc(func))
        return 0;
    return std::snprintf(b, n, "AR %s: %.*s(): %s\n", levelName(level), ml, func, text);
}
int getFormatStringLevelFunctionFilename(char* b, size_t n, int level, const char* file, int ml, const char* func,
                                         int line, const char* text) {
    if (!needBoth(func, file))
        return 0;
    return std::snprintf(b, n, "AR %s: %.*s() [%i]: %s\n%s(%d)\n", levelName(level), ml, func, line, text, file,
                         line);
}
int getFormatStringLevelTime(char* b, size_t n, int level, const char*, int, const char*, int, const char* text) {
    const Clock c;
    return std::snprintf(b, n, "AR %s: %u-%02u-%02u %02u:%02u:%02u: %s\n", levelName(level), c.year, c.month,
                         c.day, c.hour, c.minute, c.second, text);
}
int getFormatStringLevelTimeFilename(char* b, size_t n, int level, const char* file, int, const char*, int line,
                                     const char* text) {
    if (!needFile(file))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "AR %s: %u-%02u-%02u %02u:%02u:%02u: %s\n%s(%d)\n", levelName(level), c.year,
                         c.month, c.day, c.hour, c.minute, c.second, text, file, line);
}
int getFormatStringLevelTimeFunction(char* b, size_t n, int level, const char*, int ml, const char* func, int,
                                     const char* text) {
    if (!needFunc(func))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "AR %s: %u-%02u-%02u %02u:%02u:%02u: %.*s(): %s\n", levelName(level), c.year,
                         c.month, c.day, c.hour, c.minute, c.second, ml, func, text);
}
// The fullest form, at index 15, where all four prefix flags are set.
int getFormatStringLevelTimeFunctionFilename(char* b, size_t n, int level, const char* file, int ml,
                                             const char* func, int line, const char* text) {
    if (!needBoth(func, file))
        return 0;
    const Clock c;
    return std::snprintf(b, n, "AR %s: %u-%02u-%02u %02u:%02u:%02u: %.*s() [%i]: %s\n%s(%d)\n", levelName(level),
                         c.year, c.month, c.day, c.hour, c.minute, c.second, ml, func, line, text, file, line);
}

// The order is a contract with formatIndex: 1 adds the file name, 2 the function, 4 the time and 8
// the level. An entry moved elsewhere would give lines the wrong prefix without any error.
const FormatFunction kFormatFunctions[16] = {
    getFormatString,
    getFormatStringFilename,
    getFormatStringFunction,
    getFormatStringFunctionFilename,
    getFormatStringTime,
    getFormatStringTimeFilename,
    getFormatStringTimeFunction,
    getFormatStringTimeFunctionFilename,
    getFormatStringLevel,
    getFormatStringLevelFilename,
    getFormatStringLevelFunction,
    getFormatStringLevelFunctionFilename,
    getFormatStringLevelTime,
    getFormatStringLevelTimeFilename,
    getFormatStringLevelTimeFunction,
    getFormatStringLevelTimeFunctionFilename,
};

// Maps the logger's flag bits to the table's own, so the two need not agree. The initial flags,
// console and level, give 8, which is getFormatStringLevel; level, time and function give 8 + 4 +
// 2 = 14, getFormatStringLevelTimeFunction. Console and filter do not count.
unsigned formatIndex(unsigned flags) {
    return ((flags & Logger::FLAG_FILENAME) ? 1u : 0u) + ((flags & Logger::FLAG_FUNCTION) ? 2u : 0u) +
           ((flags & Logger::FLAG_TIMEDATE) ? 4u : 0u) + ((flags & Logger::FLAG_LEVEL) ? 8u : 0u);
}

// Copies text into out with every '%' doubled, so that it survives as a
// literal when the prefixed text is used as a format. Cut to fit out.
int escapePercent(const char* text, size_t length, char* out, size_t capacity) {
    size_t o = 0;
    // One place is kept for the terminator, so capacity must be at least 1. "5%" becomes "5%%" and
    // the result is 3.
    for (size_t i = 0; i < length && o + 1 < capacity; ++i) {
        if (text[i] == '%') {
            // A pair that does not fit whole is left out, since half of it would start a
            // conversion with whatever follows.
            if (o + 2 >= capacity)
                break;
            out[o++] = '%';
        }
        out[o++] = text[i];
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

// A format cut inside a conversion must not end in a lone '%'.
void dropTrailingPercent(char* text, size_t length) {
    // Pairs of '%' are literals, so only an odd run ends in a lone one: "a%%%" loses its last
    // sign, while "a%%" stays.
    size_t run = 0;
    while (run < length && text[length - 1 - run] == '%')
        ++run;
    if (run % 2)
        text[length - 1] = '\0';
}

// Holds the logger's mutex for one line; a check raised meanwhile is reported
// once the mutex is released.
class LockedLine {
public:
    explicit LockedLine(Mutex& mutex) : mMutex(mutex) {
        // Clears a check left on this thread earlier, so that the destructor reports only what
        // this line raised.
        tPendingCheck = nullptr;
        mMutex.lock();
    }
    ~LockedLine() {
        mMutex.unlock();
        // The report logs through a LockedLine of its own, which resets tPendingCheck, so the
        // pointer is copied first. Reporting before the unlock would ask for the mutex while this
        // thread still holds it.
        const char* check = tPendingCheck;
        tPendingCheck = nullptr;
        if (check)
            logError(check, __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    LockedLine(const LockedLine&) = delete;
    LockedLine& operator=(const LockedLine&) = delete;

private:
    Mutex& mMutex;
};

// Holds the logger's mutex while a setting changes, so that a line being
// written on another thread sees the old or the new setting, never half of it.
class SettingsLock {
public:
    // Reports no pending check, unlike LockedLine, as no format function runs under it.
    explicit SettingsLock(Mutex& mutex) : mMutex(mutex) { mMutex.lock(); }
    ~SettingsLock() { mMutex.unlock(); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    Mutex& mMutex;
};

} // namespace

// The state behind Logger. The buffers are shared by all threads, so the members that use them
// expect their caller to hold the mutex.
struct LoggerPIMPL {
    Path logFile;
    // Null until a line or openLogFile opens it; logFile alone decides whether there is a file to
    // open.
    ARFileHandle file = nullptr;
    bool closeAfterWrite = false;
    // Not owned: a target must stay alive until it is removed.
    Vector<LogTarget*> targets;
    char lineBuffer[2048];
    // Holds the prefix together with the caller's format, before the arguments are filled in.
    char messageBuffer[1024];
    // Relaxed order is enough for this and for flags, since each value is used by itself and
    // publishes no other data.
    std::atomic<unsigned char> level{Logger::DEBUG};
    unsigned char fastTraceLevel = 0;
    std::atomic<unsigned> flags{Logger::FLAG_CONSOLE | Logger::FLAG_LEVEL};
    // Both pointers are null until chooseFormatFunctions has run, which the Logger constructor
    // does before any line.
    FormatFunction formatFunction = nullptr;
    FormatFunction shortFormatFunction = nullptr;
    Mutex mutex;
    LogFilter filter;
    // Method name and file name with '%' doubled (80 characters of name at most).
    char escapedMethod[2 * kMethodNameLimit + 1];
    char escapedFile[1024];

    // Under the mutex: the finished line to the file, else the console, and to every target.
    void output(int lineLevel, const char* line, size_t length) {
        // If opening fails, file stays null: this line falls through to the console and the next
        // one tries again.
        if (!file && logFile.length() != 0)
            file = OS::openFileForAppending(logFile, OS::FILE_MODE_TEXT);
        if (file) {
            arFileWrite(file, line, 1, length);
            // The next line opens the file again for appending, so earlier lines are kept.
            if (closeAfterWrite) {
                arFileClose(file);
                file = nullptr;
            }
        } else if (flags.load(std::memory_order_relaxed) & Logger::FLAG_CONSOLE) {
            arLogMessage(lineLevel, "AR", line);
        }
        // Targets get the line whether it went to the file, the console or neither. Their write
        // runs with the mutex held, so a slow target delays other threads that log.
        for (LogTarget* target : targets)
            target->write(line);
    }

    // Under the mutex: level and filter test and the prefixed format in the
    // message buffer. For a format, names are escaped first.
    // The short forms (not located) have no method and no filter test.
    bool buildPrefix(int level, const char* file, const char* function, int line, const char* text, bool isFormat,
                     bool located) {
        const char* methodText = nullptr;
        int methodLength = 0;
        if (located) {
            const ArrayView<const char> method = Logger::parseMethodName(function, kMethodNameLimit);
            // With the filter on, the node found for the method decides. Otherwise the level is
            // tested again, since it may have changed between the caller's test and the lock.
            if (flags.load(std::memory_order_relaxed) & Logger::FLAG_FILTER) {
                if (!filter.allowed(method.data(), static_cast<int>(method.size()), level))
                    return false;
            } else if (level > this->level.load(std::memory_order_relaxed)) {
                return false;
            }
            methodText = method.data();
            methodLength = static_cast<int>(method.size());
        }
        // The prefixed text is itself used as a format, so a method named operator% must enter it
        // as operator%%. The caller's own format is not escaped, because its conversions are still
        // to be expanded. Plain messages are not expanded, and their names stay as they are.
        if (isFormat && methodText && std::memchr(methodText, '%', static_cast<size_t>(methodLength))) {
            methodLength = escapePercent(methodText, static_cast<size_t>(methodLength), escapedMethod,
                                         sizeof escapedMethod);
            methodText = escapedMethod;
        }
        if (isFormat && file && std::strchr(file, '%')) {
            escapePercent(file, std::strlen(file), escapedFile, sizeof escapedFile);
            file = escapedFile;
        }
        const size_t size = sizeof messageBuffer - 1;
        const FormatFunction format = located ? formatFunction : shortFormatFunction;
        const int n = format(messageBuffer, size, level, file, methodLength, methodText, line, text);
        // A return of 0 can be a failed null check, so the pending check is tested as well as the
        // sign.
        if (n < 0 || tPendingCheck)
            return false;
        // size is 1023, so a cut text holds 1022 characters, which is the length passed on.
        if (isFormat && static_cast<size_t>(n) >= size)
            dropTrailingPercent(messageBuffer, size - 1);
        return true;
    }

    // Under the mutex: prefix, expansion with the caller's arguments, output.
    void logFormat(int level, const char* file, const char* function, int line, const char* format, va_list args,
                   bool located) {
        if (buildPrefix(level, file, function, line, format, true, located))
            expandAndOutput(level, args);
    }

    // Under the mutex: expands the message buffer as a format into the line and outputs it.
    void expandAndOutput(int level, va_list args) {
        const int n = std::vsnprintf(lineBuffer, sizeof lineBuffer - 1, messageBuffer, args);
        if (n < 0)
            return;
        // vsnprintf returns the length it wanted, which can exceed what was stored. When 3000
        // characters are wanted, 2046 are in the buffer, and only those may be written.
        const size_t length = static_cast<size_t>(n) < sizeof lineBuffer - 2 ? static_cast<size_t>(n)
                                                                              : sizeof lineBuffer - 2;
        output(level, lineBuffer, length);
    }

    // Under the mutex.
    void closeOpenFile() {
        if (!file)
            return;
        arFileFlush(file);
        arFileClose(file);
        file = nullptr;
    }

    // Under the mutex: empties the log file, which is not open.
    void truncateFile() {
        // Opening with truncation is what empties the file. The handle is closed at once, and
        // output later opens its own for appending.
        ARFileHandle truncated = OS::openFileForWriting(logFile, OS::FILE_MODE_TRUNCATE | OS::FILE_MODE_TEXT);
        if (truncated)
            arFileClose(truncated);
    }

    // Must run after each change of flags, or lines keep the old prefix. The short variant drops
    // function and file name, so calls without a location cannot raise a null check.
    void chooseFormatFunctions() {
        const unsigned flagSet = flags.load(std::memory_order_relaxed);
        formatFunction = kFormatFunctions[formatIndex(flagSet)];
        shortFormatFunction = kFormatFunctions[formatIndex(flagSet & ~(Logger::FLAG_FUNCTION | Logger::FLAG_FILENAME))];
    }
};

// The language guarantees that a local static is initialised once, even when several threads make
// the first call together.
Logger& Logger::getInstance() {
    // Never destroyed: objects torn down at exit still log.
    static Logger* instance = new Logger();
    return *instance;
}

// The filter's root starts equal to the level member, and setLevel keeps the two in step, so with
// the filter on a method without a node gets the global level.
Logger::Logger() : pimpl(new LoggerPIMPL) {
    pimpl->chooseFormatFunctions();
    pimpl->filter.getRoot().level = DEBUG;
}

Logger::~Logger() {
    delete pimpl;
}

void Logger::setLevel(LEVEL level) {
    // The filter's root is read by every line under the mutex.
    SettingsLock lock(pimpl->mutex);
    pimpl->level.store(level, std::memory_order_relaxed);
    pimpl->filter.getRoot().level = level;
}

Logger::LEVEL Logger::getLevel() const {
    return static_cast<LEVEL>(pimpl->level.load(std::memory_order_relaxed));
}

void Logger::setFlag(unsigned flag, bool on) {
    {
        // The format functions are read by every line under the mutex; the
        // checks below log, so they come after it is released.
        SettingsLock lock(pimpl->mutex);
        if (on)
            pimpl->flags.fetch_or(flag, std::memory_order_relaxed);
        else
            pimpl->flags.fetch_and(~flag, std::memory_order_relaxed);
        // Chosen under the same lock as the flag change, so no line is formatted with functions
        // that belong to the old flags.
        pimpl->chooseFormatFunctions();
    }
    AR_ASSERT(pimpl->formatFunction != nullptr);
    AR_ASSERT(pimpl->shortFormatFunction != nullptr);
}

bool Logger::getFlag(unsigned flag) const {
    return (pimpl->flags.load(std::memory_order_relaxed) & flag) != 0;
}

// The file settings are read by every line under the mutex; a back-end sets
// them while its threads already log.
void Logger::setFile(const Path& path, bool keepContent, bool closeAfterWrite) {
    SettingsLock lock(pimpl->mutex);
    // The old file is closed before the path changes, because output prefers an open handle and
    // would go on writing there. truncateFile also needs it closed.
    pimpl->closeOpenFile();
    pimpl->logFile = path;
    pimpl->closeAfterWrite = closeAfterWrite;
    if (!keepContent && path.length() != 0)
        pimpl->truncateFile();
}

// Does nothing while the file is open, since truncateFile expects a closed one.
void Logger::clearLogFile() {
    SettingsLock lock(pimpl->mutex);
    if (pimpl->file || pimpl->logFile.length() == 0)
        return;
    pimpl->truncateFile();
}

// Opens the file ahead of the first line, so the caller learns at once whether that works. A file
// that is already open counts as success.
bool Logger::openLogFile() {
    SettingsLock lock(pimpl->mutex);
    if (pimpl->file)
        return true;
    if (pimpl->logFile.length() == 0)
        return false;
    pimpl->file = OS::openFileForAppending(pimpl->logFile, OS::FILE_MODE_TEXT);
    return pimpl->file != nullptr;
}

// The path is kept, so the next line opens the file again; an empty path given to setFile ends
// file logging.
void Logger::closeFile() {
    SettingsLock lock(pimpl->mutex);
    pimpl->closeOpenFile();
}

void Logger::closeLogFile() {
    SettingsLock lock(pimpl->mutex);
    // In this mode output closes the file after each line, so what can still be open is a file
    // from openLogFile that has had no line since.
    if (pimpl->closeAfterWrite)
        pimpl->closeOpenFile();
}

void Logger::addTarget(LogTarget* target) {
    SettingsLock lock(pimpl->mutex);
    // No test for duplicates: a target added twice gets each line twice, and removeTarget takes
    // out one entry per call.
    pimpl->targets.push_back(target);
}

bool Logger::removeTarget(LogTarget* target) {
    SettingsLock lock(pimpl->mutex);
    for (LogTarget** it = pimpl->targets.begin(); it != pimpl->targets.end(); ++it) {
        if (*it == target) {
            pimpl->targets.erase(it);
            // Leaves at once, because the erase makes the iterator unfit for another step.
            return true;
        }
    }
    return false;
}

void Logger::initializeLogSettingsFromConfiguration(const ConfigNode& config) {
    // Without this section all settings stay as they are, the filter included.
    const ConfigNode* logging = config.getDescendent("Vesk.Logging");
    if (!logging)
        return;
    if (logging->doesAttributeExists("defaultLevel")) {
        // An unknown word gives 0, which turns logging off; the warning about it is issued before
        // that, still under the old level.
        const int level = LogFilter::getLogLevelFromString(logging->getAttributeAsString("defaultLevel"));
        setLevel(static_cast<LEVEL>(level)); // the filter's root too
    }
    const struct {
        const char* key;
        unsigned flag;
    } flags[] = {{"timedate", FLAG_TIMEDATE}, {"function", FLAG_FUNCTION}, {"filename", FLAG_FILENAME},
                 {"console", FLAG_CONSOLE},   {"filter", FLAG_FILTER}};
    for (const auto& f : flags) {
        // Starts from the present value, so an absent attribute changes nothing.
        bool on = getFlag(f.flag);
        if (logging->ifExistsGetDescendentAttribute(f.key, on, nullptr) == ParseResult::Exists)
            setFlag(f.flag, on);
    }
    if (logging->doesAttributeExists("logfile")) {
        // Opening the configured file is the job: the path is used as given, and
        // it is opened (never truncated) only when the first line is written.
        setFile(Path(logging->getAttributeAsString("logfile")), true, false);
    }
    // Lines on other threads look the filter up under the mutex: the new one is
    // made on a copy (reading it may log) and put in place under the mutex.
    LogFilter filter;
    {
        SettingsLock lock(pimpl->mutex);
        // Copied after setLevel above, so the copy already carries the configured level in its
        // root.
        filter = pimpl->filter;
    }
    filter.initializeFromConfiguration(config);
    // Held until the function returns, so nothing added after this point may log.
    SettingsLock lock(pimpl->mutex);
    pimpl->filter = std::move(filter);
}

LogFilter& Logger::getLogFilter() {
    return pimpl->filter;
}

void Logger::enableFastTrace(unsigned long long /*mask*/, LEVEL level) {
    SettingsLock lock(pimpl->mutex);
    pimpl->fastTraceLevel = level;
}

void Logger::logEx2(LEVEL level, const char* file, const char* function, int line, const char* format, ...) {
    // A line that is too detailed ends here after one atomic load, before the mutex and any
    // formatting.
    if (level > getLevel() || !format || !function)
        return;
    LockedLine locked(pimpl->mutex);
    va_list args;
    va_start(args, format);
    pimpl->logFormat(level, file, function, line, format, args, true);
    va_end(args);
}

// Takes message as finished text: the prefix step runs with isFormat false and nothing is
// expanded, so a '%' prints as it is. Prefix and message together are cut at the 1022 characters
// that messageBuffer takes.
void Logger::log2(LEVEL level, const char* file, const char* function, int line, const char* message) {
    if (level > getLevel() || !message || !function)
        return;
    LockedLine locked(pimpl->mutex);
    if (pimpl->buildPrefix(level, file, function, line, message, false, true))
        pimpl->output(level, pimpl->messageBuffer, std::strlen(pimpl->messageBuffer));
}

// No method is known here, so the filter is not asked and the short format is used.
void Logger::logEx2(int level, const char* format, ...) {
    if (level > getLevel() || !format)
        return;
    LockedLine locked(pimpl->mutex);
    va_list args;
    va_start(args, format);
    pimpl->logFormat(level, nullptr, nullptr, 0, format, args, false);
    va_end(args);
}

void Logger::log2(LEVEL level, const char* message) {
    if (level > getLevel() || !message)
        return;
    LockedLine locked(pimpl->mutex);
    const size_t size = sizeof pimpl->lineBuffer - 1;
    // Formats straight into the line buffer, as there are no arguments to expand. That allows 2046
    // characters instead of the 1022 of the located form.
    const int n = pimpl->shortFormatFunction(pimpl->lineBuffer, size, level, nullptr, 0, nullptr, 0, message);
    if (n >= 0 && !tPendingCheck) {
        const size_t length = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
        pimpl->output(level, pimpl->lineBuffer, length);
    }
}

// Writes the text as given, with neither a level test nor a prefix. The text needs no terminator,
// since length alone says how much is read.
void Logger::logRawString2(LEVEL level, const char* text, unsigned length) {
    if (!text)
        return;
    pimpl->mutex.lock();
    // The file takes all bytes; console and targets take a terminated copy.
    const size_t kept = length < sizeof pimpl->lineBuffer - 1 ? length : sizeof pimpl->lineBuffer - 1;
    std::memcpy(pimpl->lineBuffer, text, kept);
    pimpl->lineBuffer[kept] = '\0';
    LoggerPIMPL& p = *pimpl;
    // Repeats the steps of output instead of calling it, because output sends one buffer
    // everywhere, while here the file gets the full text and the others the copy cut to 2047
    // characters.
    if (!p.file && p.logFile.length() != 0)
        p.file = OS::openFileForAppending(p.logFile, OS::FILE_MODE_TEXT);
    if (p.file) {
        arFileWrite(p.file, text, 1, length);
        if (p.closeAfterWrite) {
            arFileClose(p.file);
            p.file = nullptr;
        }
    } else if (p.flags.load(std::memory_order_relaxed) & FLAG_CONSOLE) {
        arLogMessage(level, "AR", p.lineBuffer);
    }
    for (LogTarget* target : p.targets)
        target->write(p.lineBuffer);
    pimpl->mutex.unlock();
}

bool Logger::checkAndCreateFormatString(LEVEL level, const char* file, const char* function, int line,
                                        const char* format) {
    if (level > getLevel() || !format || !function)
        return false;
    LockedLine locked(pimpl->mutex);
    // Does the prefix step alone: the format is left in messageBuffer and no line is written. The
    // result tells whether the level, the filter and the null checks let the line pass.
    return pimpl->buildPrefix(level, file, function, line, format, true, true);
}

const char* Logger::getLogLevelString(int nlevel) {
    // The check can report at once, unlike the one in levelName, because this function does not
    // run under the mutex.
    if (!AR_CHECK(nlevel >= 0 && nlevel <= 5))
        return "";
    return kLevelNames[nlevel];
}

// Cuts the name out of a full signature: what stands before the first '(' and after the nearest
// space to its left. "void A::f(int)" gives "A::f". The view points into function, so it lives no
// longer than that string and has no terminator of its own.
ArrayView<const char> Logger::parseMethodName(const char* function, int maxLength) {
    if (!function)
        return ArrayView<const char>();
    const char* end = std::strchr(function, '(');
    if (!end)
        end = function + std::strlen(function);
    const char* begin = end;
    while (begin > function && begin[-1] != ' ')
        --begin;
    // Keeps the end of a long name, where the method itself stands: a limit of 4 turns "Outer::f"
    // into "r::f". A negative limit keeps the whole name.
    if (maxLength >= 0 && end - begin > maxLength)
        begin = end - maxLength;
    return ArrayView<const char>(begin, end);
}

// Logs a failed check as an ERROR line. The place of the check goes into the text, while the
// line's own location is this function. It takes the logger's mutex, so it must not be called with
// that held.
void logError(const char* expression, const char* file, const char* function, int line) {
    Logger& logger = Logger::getInstance();
    if (logger.getLevel() == Logger::OFF)
        return;
    // Null arguments become empty strings, since %s with a null pointer is undefined. %.100s keeps
    // a long signature from filling the line.
    logger.logEx2(Logger::ERROR, __FILE__, __PRETTY_FUNCTION__, __LINE__, "AR_ASSERT %s %s(%d) %.100s",
                  expression ? expression : "", file ? file : "", line, function ? function : "");
}

void logError(size_t currentSize, size_t maxSize, const char* what, size_t bytes) {
    Logger& logger = Logger::getInstance();
    if (logger.getLevel() == Logger::OFF)
        return;
    // The cast is needed because %d reads an int, while the other two sizes are printed with %zu.
    logger.logEx2(Logger::ERROR, __FILE__, __PRETTY_FUNCTION__, __LINE__, "push_back: current_size=%zu, MAX_SIZE=%d. %zub, %s",
                  currentSize, static_cast<int>(maxSize), bytes, what ? what : "");
}

namespace {

// The text goes in as an argument and not as the format, so a '%' in it is printed literally. The
// length goes along because a piece from the middle of a string has no terminator.
void logPiece(const char* text, size_t length, int level) {
    Logger& logger = Logger::getInstance();
    if (level >= Logger::ERROR && level <= Logger::VERBOSE) {
        if (logger.getLevel() >= level)
            logger.logEx2(static_cast<Logger::LEVEL>(level), __FILE__, __PRETTY_FUNCTION__, __LINE__, "%.*s",
                          static_cast<int>(length), text);
        return;
    }
    // With a level outside ERROR to VERBOSE the text is not lost: it is logged as an ERROR with
    // the odd number, and then the assertion fails.
    if (logger.getLevel() != Logger::OFF)
        logger.logEx2(Logger::ERROR, __FILE__, __PRETTY_FUNCTION__, __LINE__, "Unsupported log level %d message %.*s",
                      level, static_cast<int>(length), text);
    AR_ASSERT(0);
}

} // namespace

void logOnelineString(const std::string& string, int level) {
    // A longer string fails this assertion; logMultilineString is the one that splits.
    AR_ASSERT(string.length() <= MAX_LOG_LINE_LEN);
    logPiece(string.data(), string.length(), level);
}

// Each piece is a log call of its own, so lines from other threads can come in between. An empty
// text still logs one empty piece, because the loop runs once before its test.
void logMultilineString(const std::string& text, int level) {
    size_t pos = 0;
    do {
        const size_t newline = text.find('\n', pos);
        size_t length;
        size_t next;
        // A newline exactly 900 characters away still ends this piece and is skipped with it. Left
        // for the next round, it would produce an extra empty piece.
        if (newline != std::string::npos && newline - pos <= MAX_LOG_LINE_LEN) {
            length = newline - pos;
            next = newline + 1;
        } else {
            // No newline is near enough, so the piece is cut by length and nothing is skipped:
            // 2000 characters without a newline go out as 900, 900 and 200.
            length = text.size() - pos < MAX_LOG_LINE_LEN ? text.size() - pos : MAX_LOG_LINE_LEN;
            next = pos + length;
        }
        logPiece(text.data() + pos, length, level);
        // A final newline brings pos to text.size(), so "ab" with a newline logs one piece and no
        // empty one after it.
        pos = next;
    } while (pos < text.size());
}

} // namespace Common
} // namespace AR
