// replay FOLDER [options]: an ASL recording through the tracker library; the
// options and exit codes are in usage.txt (replay --help).
#include "AR/Common/Logger.h"
#include "AR/Replay/Replay.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    AR::Replay::Options options;
    std::string error;
    switch (AR::Replay::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case AR::Replay::CommandLine::Help:
        std::fputs(AR::Replay::usage(), stdout);
        return AR::Replay::EXIT_TRACKED;
    case AR::Replay::CommandLine::Error:
        std::fprintf(stderr, "replay: %s\n\n%s", error.c_str(), AR::Replay::usage());
        return AR::Replay::EXIT_USAGE;
    case AR::Replay::CommandLine::Run:
        break;
    }
    // The driver's own reading is quiet unless something is wrong; the library logs on its own.
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    options.captureLibraryOutput = true;
    const int code = AR::Replay::run(options, stdout, stderr);
    // What the library still prints while the process ends (counters of its
    // static objects) must not land among the poses.
    std::fflush(stdout);
    const int sink = options.verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    return code;
}
