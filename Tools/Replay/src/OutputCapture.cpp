/*
 * Diverts descriptors 1 and 2 into one pipe, from which a thread started by the constructor passes
 * complete lines to the sink. The destructor gives both descriptors back, which ends that thread,
 * and joins it, so no line arrives later. A stream that must stay visible goes through moveOff
 * before the capture is built. If the set-up fails, the descriptors are restored and the
 * destructor does nothing.
 */
#include "AR/Replay/OutputCapture.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace AR {
namespace Replay {

OutputCapture::OutputCapture(Sink sink) : mSink(std::move(sink)) {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    // Text buffered before the capture belongs to the old target; unflushed, it would come out of
    // the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    mSaved[0] = dup(STDOUT_FILENO);
    mSaved[1] = dup(STDERR_FILENO);
    if (mSaved[0] < 0 || mSaved[1] < 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        for (int i = 0; i < 2; ++i) {
            if (mSaved[i] >= 0) {
                dup2(mSaved[i], i + 1);
                close(mSaved[i]);
                mSaved[i] = -1;
            }
        }
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]); // only 1 and 2 write into the pipe now
    // Lines, not blocks: the library's standard output is a pipe now.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    mReadEnd = fds[0];
    mActive = true;
    mReader = std::thread([this] { read(mReadEnd); });
}

OutputCapture::~OutputCapture() {
    if (!mActive)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    // Giving 1 and 2 back closes the pipe's last write ends: the reader sees its end.
    for (int i = 0; i < 2; ++i) {
        dup2(mSaved[i], i + 1);
        close(mSaved[i]);
    }
    mReader.join();
    close(mReadEnd);
}

void OutputCapture::read(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1)
            mSink(pending.substr(start, eol - start));
        // An unfinished line waits for the next read: "ab\ncd" sends "ab" and keeps "cd".
        pending.erase(0, start);
    }
    if (!pending.empty())
        mSink(pending);
}

FILE* OutputCapture::moveOff(FILE* f, bool& owned) {
    owned = false;
    if (!f)
        return f;
    const int fd = fileno(f);
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO)
        return f;
    std::fflush(f);
    // The lowest free descriptor from 3 up, so the copy cannot land on 0, 1 or 2 even when one of
    // them is closed.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return f;
    FILE* moved = fdopen(copy, "w");
    if (!moved) {
        close(copy);
        return f;
    }
    owned = true;
    return moved;
}

} // namespace Replay
} // namespace AR
