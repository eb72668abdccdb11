// SLAM::Logger: a reference-counted sink of formatted text lines that the
// mapper's owner may hand to the mapper (Mapper::setLogger). Users only write
// lines; where they go is the implementation's business.
#pragma once

#include "AR/Common/RefCounter.h"

#include <cstdarg>

namespace SLAM {

class Logger : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<Logger>;

    // One line from a printf format and its arguments.
    void logFormatted(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        logFormattedV(format, args);
        va_end(args);
    }

protected:
    virtual void logFormattedV(const char* format, va_list args) = 0;
};

} // namespace SLAM
