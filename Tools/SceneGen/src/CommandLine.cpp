/*
 * Turns the argument list of the scene generator into a SequenceConfig and an output folder, or
 * into one error message. Small text parsers in the unnamed namespace check a whole value and
 * report failure by returning false, and parseCommandLine words the message. Its loop writes most
 * settings straight into the config, while the still time, start place, blackout and gyro spike
 * wait in locals. Those are applied after the loop, because they build on the final motion and
 * duration, which a later option may still change.
 */
#include "AR/SceneGen/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace AR {
namespace SceneGen {

namespace {

// The empty check is needed because strtod on "" stops at the terminator and would pass as 0.
// Requiring the stop at the terminator rejects "5s", and isfinite rejects "nan", "inf" and
// overflow such as "1e999". The output is written even when the result is false.
bool number(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

bool integer(const std::string& s, long& v) {
    if (s.empty()) return false;
    // strtol sets errno to ERANGE on overflow but never clears it, so a stale error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// "X,Y,Z,YAW": metres in the room, degrees about world z.
bool startPlace(const std::string& s, double (&v)[4]) {
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t comma = s.find(',', from);
        // The first three fields must end in a comma and the fourth must not, so three or five
        // fields both fail here.
        if ((i < 3) == (comma == std::string::npos)) return false;
        if (!number(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from), v[i]))
            return false;
        // After the last field comma is npos and this wraps to 0, which is harmless because the
        // loop ends there.
        from = comma + 1;
    }
    return true;
}

// "AT,SECONDS": both finite and not negative.
bool blackoutSpan(const std::string& s, double& at, double& seconds) {
    const size_t comma = s.find(',');
    // A third field stays in the second substring, as in "3,0.5,1", and number() rejects it at the
    // comma.
    return comma != std::string::npos && number(s.substr(0, comma), at) && number(s.substr(comma + 1), seconds) &&
           at >= 0.0 && seconds >= 0.0;
}

// "AT,RADS[,AXIS]": seconds from the start (not negative), rad/s, axis x, y or z (default x).
bool gyroSpike(const std::string& s, FaultPlan& spike) {
    const size_t first = s.find(',');
    if (first == std::string::npos) return false;
    const size_t second = s.find(',', first + 1);
    // For "2,5,y" the commas are at 1 and 3, so this takes one character from index 2, "5".
    const std::string size = s.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!number(s.substr(0, first), spike.gyroSpikeAt) || spike.gyroSpikeAt < 0.0 ||
        !number(size, spike.gyroSpikeRadPerS))
        return false;
    spike.gyroSpikeAxis = 0;
    if (second == std::string::npos) return true;
    const std::string axis = s.substr(second + 1);
    // A trailing comma gives an empty axis and is refused; the letters map to 0, 1 and 2, so "y"
    // becomes 1.
    if (axis.size() != 1 || axis[0] < 'x' || axis[0] > 'z') return false;
    spike.gyroSpikeAxis = axis[0] - 'x';
    return true;
}

// "GAIN" or "GAIN,START,SECONDS": gains and seconds not negative.
bool exposurePlan(const std::string& s, Exposure& e) {
    // Parsed into a local so that a bad value leaves the caller's exposure as it was.
    Exposure parsed;
    const size_t first = s.find(',');
    if (first == std::string::npos) {
        if (!number(s, parsed.gain)) return false;
        // A lone gain starts at its final value, so there is no change to settle.
        parsed.startGain = parsed.gain;
    } else {
        const size_t second = s.find(',', first + 1);
        if (second == std::string::npos || !number(s.substr(0, first), parsed.gain) ||
            !number(s.substr(first + 1, second - first - 1), parsed.startGain) ||
            !number(s.substr(second + 1), parsed.settleSeconds))
            return false;
    }
    if (parsed.gain < 0.0 || parsed.startGain < 0.0 || parsed.settleSeconds < 0.0) return false;
    e = parsed;
    return true;
}

} // namespace

const char* commandLineUsage() {
    return "usage: scenegen FOLDER [--duration S] [--size WxH] [--rate HZ] "
           "[--variant noise-free|noisy|faults|blackout] [--motion default|pan|walk|loop|turn] [--start X,Y,Z,YAW] "
           "[--still S] [--texture checker|random|tiled] [--line-time S] [--supersample N] [--seed N] [--blackout AT,SECONDS]"
           " [--gyro-spike AT,RADS[,x|y|z]] [--exposure GAIN[,START,SECONDS]]";
}

// Expects the arguments without the program name, which would be taken for the folder. A repeated
// option overrides the earlier one. On failure the config may already hold the options read before
// the bad one; error is written only on failure.
bool parseCommandLine(const std::vector<std::string>& args, SequenceConfig& c, std::string& folder,
                      std::string& error) {
    folder.clear();
    bool moveStart = false;
    double place[4] = {0.0, 0.0, 0.0, 0.0};
    double still = -1.0;  // negative: the motion's own
    bool blackout = false;
    double blackoutAt = 0.0, blackoutSeconds = 0.0;
    bool spiked = false;
    FaultPlan spike;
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
        // Every option takes one value, consumed whatever it looks like, so "--start -1,0,0,90"
        // works and "--duration --rate" is reported as a malformed value.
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
            // The upper bound keeps both numbers well inside int for the casts below. "x480" fails
            // because integer() refuses the empty width.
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
                error = "motion is default, pan, walk, loop or turn, not " + v;
                return false;
            }
            c.trajectory.seed = seed;
        } else if (a == "--start") {
            if (!startPlace(v, place)) {
                error = "start is X,Y,Z,YAW (metres, degrees), not " + v;
                return false;
            }
            moveStart = true;
        } else if (a == "--texture") {
            if (!textureFromName(v, c.texture)) {
                error = "texture is checker, random or tiled, not " + v;
                return false;
            }
        } else if (a == "--still" && number(v, d) && d >= 0.0) {
            still = d;
        } else if (a == "--blackout") {
            if (!blackoutSpan(v, blackoutAt, blackoutSeconds)) {
                error = "blackout is AT,SECONDS (seconds from the start, not negative), not " + v;
                return false;
            }
            blackout = true;
        } else if (a == "--gyro-spike") {
            if (!gyroSpike(v, spike)) {
                error = "gyro spike is AT,RADS[,x|y|z] (seconds from the start, not negative), not " + v;
                return false;
            }
            spiked = true;
        } else if (a == "--exposure") {
            if (!exposurePlan(v, c.exposure)) {
                error = "exposure is GAIN or GAIN,START,SECONDS (not negative), not " + v;
                return false;
            }
        } else if (a == "--line-time" && number(v, d)) {
            c.rig.lineTime = d;
        } else if (a == "--supersample" && integer(v, n) && n >= 0 && n < 1000) {
            c.supersample = int(n);
        } else if (a == "--seed" && integer(v, n) && n >= 0 && n <= 0xffffffffL) {
            c.seed = uint32_t(n);
            c.trajectory.seed = uint32_t(n);
            // The IMU noise gets a neighbouring seed so that it does not share the number used
            // elsewhere: "--seed 7" gives 7, 7 and 8. The unsigned sum wraps to 0 for the largest
            // seed.
            c.imuNoise.seed = uint32_t(n) + 1u;
        } else if (a == "--duration" || a == "--rate" || a == "--supersample" || a == "--seed" || a == "--line-time" ||
                   a == "--still") {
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
    // Whatever the option order, the motion's start attitude turned about
    // gravity and put at the given place.
    // No still time: the motion is under way at the first frame, at full
    // amplitude, without the ramp.
    if (still >= 0.0) {
        c.trajectory.stillSeconds = still;
        if (still == 0.0)
            c.trajectory.blendSeconds = 0.0;
    }
    if (moveStart) {
        const double yaw = place[3] * 3.14159265358979323846 / 180.0;
        const Math::SO3<double> turn = Math::SO3<double>::exp(Vec3(0.0, 0.0, yaw));
        // Multiplying on the left turns about the world's z axis; on the right it would turn about
        // the start attitude's own z. The position is replaced, not added to.
        c.trajectory.start = Math::SE3<double>(turn * c.trajectory.start.rotation(), Vec3(place[0], place[1], place[2]));
    }
    // The other faults at their times for the final duration; only the
    // blackout variant draws black frames.
    if (blackout) {
        // Defaults are made only when the config has no fault plan, so one already present keeps
        // its other entries.
        if (!c.faults) c.faults = defaultFaults(c.durationSeconds);
        c.faults->blackoutAt = blackoutAt;
        c.faults->blackoutSeconds = blackoutSeconds;
    }
    if (spiked) {
        if (!c.faults) c.faults = defaultFaults(c.durationSeconds);
        // Only the spike's fields are copied, since assigning the whole local plan would wipe out
        // the blackout times set just above.
        c.faults->gyroSpikeAt = spike.gyroSpikeAt;
        c.faults->gyroSpikeRadPerS = spike.gyroSpikeRadPerS;
        c.faults->gyroSpikeAxis = spike.gyroSpikeAxis;
    }
    return true;
}

} // namespace SceneGen
} // namespace AR
