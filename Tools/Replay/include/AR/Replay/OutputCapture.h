// Takes what the process writes to its standard output and standard error
// (file descriptors 1 and 2) while it lives, and hands it over line by line on
// a reader thread: the tracker library, loaded into the driver, prints there,
// and the driver's console decides what of it is shown.
//
// Streams of the caller that write to descriptor 1 or 2 must be moved to
// descriptors of their own before (moveOff); the sink must not write to 1 or
// 2 either, or the reader would wait on itself. A pipe that cannot be made
// leaves the descriptors alone (active() false).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace AR {
namespace Replay {

class OutputCapture {
public:
    using Sink = std::function<void(const std::string& line)>;

    explicit OutputCapture(Sink sink);
    // Flushes the C streams, gives the descriptors back, reads what is left
    // (a last line without a line end included) and joins the reader.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    bool active() const { return mActive; }

    // A stream on a copy of f's descriptor when that is 1 or 2 (f is flushed
    // first), else f itself. The caller closes a returned copy (owned true).
    static FILE* moveOff(FILE* f, bool& owned);

private:
    void read(int fd);

    Sink mSink;
    bool mActive = false;
    int mSaved[2] = {-1, -1};
    int mReadEnd = -1;
    std::thread mReader;
};

} // namespace Replay
} // namespace AR
