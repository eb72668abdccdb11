// An input stream over fixed bytes that cannot seek or tell its position, as
// a pipe: readers cannot learn how many bytes are left.
#pragma once

#include <istream>
#include <streambuf>
#include <string>

namespace NewRelocator {
namespace Testing {

class OneWayStream : public std::istream {
public:
    explicit OneWayStream(std::string bytes) : std::istream(nullptr), mBuffer(std::move(bytes)) { rdbuf(&mBuffer); }

private:
    // std::streambuf refuses every seek by default.
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(std::string bytes) : mBytes(std::move(bytes)) {
            setg(&mBytes[0], &mBytes[0], &mBytes[0] + mBytes.size());
        }

    private:
        std::string mBytes;
    };
    Buffer mBuffer;
};

} // namespace Testing
} // namespace NewRelocator
