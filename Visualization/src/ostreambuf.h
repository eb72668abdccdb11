// A stream buffer whose put area is the caller's block. Output beyond the block is not
// stored but counted, so the stream stays good and the writer learns the full length
// without reading the block back. Owns nothing.
#pragma once

#include <cstddef>
#include <streambuf>

namespace Visualization {

template <class CharT>
class ostreambuf : public std::basic_streambuf<CharT> {
public:
    using Base = std::basic_streambuf<CharT>;
    using int_type = typename Base::int_type;
    using traits_type = typename Base::traits_type;

    ostreambuf(CharT* block, std::size_t length) { this->setp(block, block + length); }
    ~ostreambuf() override = default;

    // Characters put so far, stored or not.
    std::size_t total() const { return std::size_t(this->pptr() - this->pbase()) + mDropped; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++mDropped;
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const CharT* s, std::streamsize n) override {
        const std::streamsize room = this->epptr() - this->pptr();
        const std::streamsize stored = n < room ? n : room;
        if (stored > 0) {
            traits_type::copy(this->pptr(), s, std::size_t(stored));
            this->pbump(int(stored));
        }
        mDropped += std::size_t(n - stored);
        return n;
    }

private:
    std::size_t mDropped = 0;
};

} // namespace Visualization
