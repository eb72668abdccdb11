// Trains a relocaliser vocabulary and writes its file.
//
//   HKMeansTrain --out FILE [--kind qsd4|patch|dlnet] [--k N] [--levels L]
//                [--frames N] [--size WxH] [image.pgm|image.png ...]
//
// Without image files it renders N synthetic frames (default 8, 640x480) from
// fixed seeds. Exits 1, leaving no file, when the result is only a root or
// cannot be written and read back.
#include "HKMeansTrain/Training.h"

#include "AR/Common/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Exit status 2 means the command line was refused before any work began, 1 means that frames or
// training failed, and 0 means the file was written and loaded back.
int main(int argc, char** argv) {
    HKMeansTrain::Options options;
    int frames = 8, width = 640, height = 480;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null on the last argument. The value branches below use it unchecked, relying on the
        // takesValue test to have returned first.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Must list each option whose branch reads v. One left out would reach its branch with a
        // null v when it is the last argument.
        const bool takesValue = a == "--out" || a == "--kind" || a == "--k" || a == "--levels" || a == "--frames" ||
                                a == "--size";
        if (takesValue && !v) {
            std::fprintf(stderr, "HKMeansTrain: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--out") {
            options.out = v;
        } else if (a == "--kind") {
            if (!HKMeansTrain::parseKind(v, options.kind)) {
                std::fprintf(stderr, "HKMeansTrain: unknown kind %s (qsd4, patch, dlnet)\n", v);
                return 2;
            }
        } else if (a == "--k") {
            // Text without leading digits converts to 0, so "--k abc" is caught by the k < 2 test
            // after the loop.
            options.k = unsigned(std::strtoul(v, nullptr, 10));
        } else if (a == "--levels") {
            options.maxLevel = int(std::strtol(v, nullptr, 10));
        } else if (a == "--frames") {
            frames = int(std::strtol(v, nullptr, 10));
        } else if (a == "--size") {
            // Both numbers must parse: "640x480" gives 2, while "640" gives 1 and is refused.
            if (std::sscanf(v, "%dx%d", &width, &height) != 2) {
                std::fprintf(stderr, "HKMeansTrain: --size WxH\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "HKMeansTrain: unknown option %s\n", a.c_str());
            return 2;
        } else {
            images.push_back(a);
            // An image path takes up one argument, so this skips the extra step below that passes
            // over an option's value.
            continue;
        }
        ++i;
    }
    if (options.out.empty() || options.k < 2 || frames < 1) {
        std::fprintf(stderr, "usage: HKMeansTrain --out FILE [--kind qsd4|patch|dlnet] [--k N>=2] [--levels L] "
                             "[--frames N] [--size WxH] [images...]\n");
        return 2;
    }
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    std::vector<AR::CV::Image8> input;
    if (images.empty())
        input = HKMeansTrain::renderFrames(frames, width, height);
    else if (!HKMeansTrain::readFrames(images, input))
        return 1;
    // renderFrames reports failure only through an empty vector, so this is where a failed
    // rendering ends the run.
    if (input.empty()) {
        std::fprintf(stderr, "HKMeansTrain: no frames\n");
        return 1;
    }
    NewRelocator::NewRelocatorParams params;
    const auto extractor = HKMeansTrain::makeExtractor(options.kind, params);
    // The set's map keeps the observations that its pointer list refers to, so it has to stay
    // alive until train returns.
    HKMeansTrain::TrainingSet set;
    HKMeansTrain::collect(*extractor, input, set);
    if (!HKMeansTrain::train(options, set))
        return 1;
    std::printf("HKMeansTrain: %zu observations of %zu frames -> %s\n", set.observations.size(), input.size(),
                options.out.c_str());
    return 0;
}
