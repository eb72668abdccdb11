// Resident memory of the default back-end with slice mapping and the
// relocaliser on, over a long generated sequence streamed through the
// remote-call surface as the phone's service streams it (not a CI test: the
// default 600 s take several minutes).
//
//   mapping_memory_study [--seconds S] [--mapping on|off]
//
// Every second of sequence time it reads VmRSS (every 20 s it prints it with
// the heap in use); it prints the peak of the
// second minute, the peak of the last minute and their ratio, the frames
// with a valid pose, and the ATE after alignment against the generator's
// ground truth. Keyframe removal is what keeps the map, and the memory,
// bounded: the last minute's peak should stay within 10 % of the second's.
#include "RemoteFeeder.h"

#include "AR/Common/Logger.h"
#include "dsp_sdk_test.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

// VmRSS of this process, in kB; 0 when unreadable.
long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct Sample {
    double seconds;
    long kb;
};

class SamplingFeeder : public EntryTesting::RemoteFeeder {
public:
    SamplingFeeder(VIO::EndToEnd::Run& run, int64_t startNs) : RemoteFeeder(run), mStartNs(startNs) {}
    std::vector<Sample> samples;

protected:
    void pair(int64_t tNs, AR::CV::Image8 (&images)[2]) override {
        RemoteFeeder::pair(tNs, images);
        const double s = double(tNs - mStartNs) * 1e-9;
        if (samples.empty() || s >= samples.back().seconds + 1.0) {
            samples.push_back({s, residentKb()});
            if (samples.size() % 20 == 0) {
                // Live heap beside RSS: what the gap holds is the allocator's free space, not the map.
                const struct mallinfo2 heap = mallinfo2();
                std::fprintf(stderr, "%.0f s: %ld kB (heap in use %zu kB)\n", s, samples.back().kb,
                             (heap.uordblks + heap.hblkhd) / 1024);
            }
        }
    }

private:
    int64_t mStartNs;
};

long peakBetween(const std::vector<Sample>& samples, double from, double to) {
    long peak = 0;
    for (const Sample& s : samples)
        if (s.seconds >= from && s.seconds < to)
            peak = std::max(peak, s.kb);
    return peak;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 600.0;
    bool mapping = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--mapping" && i + 1 < argc)
            mapping = std::string(argv[++i]) != "off";
        else {
            std::fprintf(stderr, "usage: mapping_memory_study [--seconds S] [--mapping on|off]\n");
            return 1;
        }
    }
    if (seconds < 180.0) {
        std::fprintf(stderr, "mapping_memory_study: at least 180 s (second and last minute apart)\n");
        return 1;
    }
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(seconds);
    VIO::EndToEnd::Device device;
    if (!device.load(c)) {
        std::fprintf(stderr, "mapping_memory_study: no device calibration\n");
        return 1;
    }
    VIO::EndToEnd::VectorUnits units;
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    const std::string sf = mapping ? "<SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>" : "";
    VIO::EndToEnd::Run run;
    std::vector<Sample> samples;
    {
        SamplingFeeder feeder(run, c.startNs);
        if (feeder.init(VIO::EndToEnd::configXml(sf + "<Stateinit outputGravityDirection=\"0 0 -1\"/>"), device.xml) !=
            1) {
            std::fprintf(stderr, "mapping_memory_study: device_init refused\n");
            return 1;
        }
        if (!AR::SceneGen::generateSequence(c, feeder)) {
            std::fprintf(stderr, "mapping_memory_study: the generator stopped\n");
            return 1;
        }
        feeder.finish();
        samples = feeder.samples;
    }
    const long second = peakBetween(samples, 60.0, 120.0);
    const long last = peakBetween(samples, seconds - 60.0, seconds + 1.0);
    size_t valid = 0;
    for (const auto& f : run.frames)
        valid += f.poseValid;
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(run, c.startNs + int64_t(2e9));
    std::printf("mapping %s, %.0f s: %zu frames, %zu with a valid pose; ATE %.4f m; camera update median %.1f ms, "
                "p95 %.1f ms\n",
                mapping ? "on" : "off", seconds, run.frames.size(), valid, f.trajectory.ateRmse, f.medianMs, f.p95Ms);
    std::printf("peak resident memory: second minute %ld kB, last minute %ld kB, ratio %.3f (goal <= 1.10)\n", second,
                last, second > 0 ? double(last) / double(second) : 0.0);
    return 0;
}
