// Captures what a standard stream receives while it lives.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace NewRelocator {
namespace Testing {

class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : mStream(stream), mOld(stream.rdbuf(mBuffer.rdbuf())) {}
    ~StreamCapture() { mStream.rdbuf(mOld); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    std::string text() const { return mBuffer.str(); }

private:
    std::ostream& mStream;
    std::ostringstream mBuffer;
    std::streambuf* mOld;
};

} // namespace Testing
} // namespace NewRelocator
