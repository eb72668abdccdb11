// replay FOLDER [options]: an ASL recording through the tracker library; exit codes in Replay.h.
#include "AR/Common/Logger.h"
#include "AR/Replay/Replay.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    AR::Replay::Options options;
    std::string error;
    if (!AR::Replay::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "replay: %s\n%s\n", error.c_str(), AR::Replay::usage());
        return AR::Replay::EXIT_USAGE;
    }
    // The reader's notes only when something is wrong; the library logs on its own.
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    // The poses get the original standard output to themselves; anything else
    // the library prints there goes to standard error.
    std::fflush(stdout);
    const int poseFd = dup(STDOUT_FILENO);
    FILE* poses = poseFd >= 0 ? fdopen(poseFd, "w") : nullptr;
    if (poses == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "replay: cannot set up the pose output\n");
        return AR::Replay::EXIT_USAGE;
    }
    const int code = AR::Replay::run(options, poses, stderr);
    std::fclose(poses);
    return code;
}
