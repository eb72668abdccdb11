#include "AR/SceneGen/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace AR {
namespace SceneGen {

namespace {

bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

bool integer(const std::string& s, long& v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

} // namespace

const char* commandLineUsage() {
    return "usage: scenegen FOLDER [--duration S] [--size WxH] [--rate HZ] "
           "[--variant noise-free|noisy|faults|blackout] [--motion default|pan|walk] [--line-time S] "
           "[--supersample N] [--seed N]";
}

bool parseCommandLine(const std::vector<std::string>& args, SequenceConfig& c, std::string& folder,
                      std::string& error) {
    folder.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.compare(0, 2, "--") != 0) {
            if (!folder.empty()) {
                error = "more than one folder: " + a;
                return false;
            }
            folder = a;
            continue;
        }
        if (i + 1 >= args.size()) {
            error = "no value for " + a;
            return false;
        }
        const std::string& v = args[++i];
        double d = 0.0;
        long n = 0;
        if (a == "--duration" && number(v, d)) {
            c.durationSeconds = d;
        } else if (a == "--rate" && number(v, d)) {
            c.rig.rateHz = d;
        } else if (a == "--size") {
            const size_t x = v.find('x');
            long w = 0, h = 0;
            if (x == std::string::npos || !integer(v.substr(0, x), w) || !integer(v.substr(x + 1), h) || w < 0 ||
                h < 0 || w > 100000 || h > 100000) {
                error = "size is WIDTHxHEIGHT, not " + v;
                return false;
            }
            c.rig.width = int(w);
            c.rig.height = int(h);
        } else if (a == "--variant") {
            if (!variantFromName(v, c.variant)) {
                error = "variant is noise-free, noisy, faults or blackout, not " + v;
                return false;
            }
        } else if (a == "--motion") {
            // The motion's phases keep a seed given before.
            const uint32_t seed = c.trajectory.seed;
            if (!trajectoryFromName(v, c.trajectory)) {
                error = "motion is default, pan or walk, not " + v;
                return false;
            }
            c.trajectory.seed = seed;
        } else if (a == "--line-time" && number(v, d)) {
            c.rig.lineTime = d;
        } else if (a == "--supersample" && integer(v, n) && n >= 0 && n < 1000) {
            c.supersample = int(n);
        } else if (a == "--seed" && integer(v, n) && n >= 0 && n <= 0xffffffffL) {
            c.seed = uint32_t(n);
            c.trajectory.seed = uint32_t(n);
            c.imuNoise.seed = uint32_t(n) + 1u;
        } else if (a == "--duration" || a == "--rate" || a == "--supersample" || a == "--seed" || a == "--line-time") {
            error = "malformed value for " + a + ": " + v;
            return false;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    if (folder.empty()) {
        error = "no output folder";
        return false;
    }
    return true;
}

} // namespace SceneGen
} // namespace AR
