// VocabularyTrain: trains the relocaliser's vocabulary and writes its stream,
// the generated source that embeds it and the manifest. Exit 0 on success,
// 1 when the tree does not come out in its full shape or does not read back,
// 2 for a usage error.
#include "VocabularyTrain/VocabularyTrain.h"

#include "Relocator/VocabularyTree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Returns the exit code for a usage error, so that main can leave with a plain return usage().
int usage() {
    std::fprintf(stderr,
                 "usage: VocabularyTrain [--depth N] [--seed S] [--textures N] [--views N] [--photo-views N]\n"
                 "                       [--photographs DIR] [--size WxH] [--max-per-image N] [--iterations N]\n"
                 "                       [--restarts N]\n"
                 "                       [--stream FILE] [--source FILE] [--manifest FILE]\n"
                 "Defaults train the committed vocabulary (depth 4). --photo-views 0 leaves the\n"
                 "photographs out; without python3-skimage they are left out anyway.\n");
    return 2;
}

// A stream that failed to open ignores the write and keeps its fail state, so the one test after
// the close covers opening, writing and flushing. An existing file is overwritten.
bool writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    // The buffered tail reaches the file only at the close, which may fail (a full disk).
    out.close();
    if (out.fail()) {
        std::fprintf(stderr, "VocabularyTrain: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    VocabularyTrain::Options options;
    std::string streamPath, sourcePath, manifestPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option needs a value, so one in last place is a usage error before its name is even
        // looked at. An unknown name that has a value after it gets as far as the last else.
        if (i + 1 >= argc)
            return usage();
        // Advancing i here makes the loop step over the value. The seed is converted with base 0,
        // so 0x10 and 16 give the same seed.
        const char* value = argv[++i];
        if (arg == "--depth")
            options.depth = std::atoi(value);
        else if (arg == "--seed")
            options.seed = uint32_t(std::strtoul(value, nullptr, 0));
        else if (arg == "--textures")
            options.textures = std::atoi(value);
        else if (arg == "--views")
            options.viewsPerTexture = std::atoi(value);
        else if (arg == "--photo-views")
            options.viewsPerPhotograph = std::atoi(value);
        else if (arg == "--photographs")
            options.photographFolder = value;
        else if (arg == "--iterations")
            options.kmeansIterations = std::atoi(value);
        else if (arg == "--restarts")
            options.kmeansRestarts = std::atoi(value);
        else if (arg == "--max-per-image")
            options.maxDescriptorsPerImage = std::atoi(value);
        else if (arg == "--size") {
            if (std::sscanf(value, "%dx%d", &options.width, &options.height) != 2)
                return usage();
        } else if (arg == "--stream")
            streamPath = value;
        else if (arg == "--source")
            sourcePath = value;
        else if (arg == "--manifest")
            manifestPath = value;
        else
            return usage();
    }
    // Tested before the training starts. The depth limit also bounds the node sums below: depth 5
    // means 32768 leaves.
    if (options.depth < VocabularyTrain::MIN_DEPTH || options.depth > VocabularyTrain::MAX_DEPTH ||
        options.width < 64 || options.height < 64 || options.textures < 0 || options.viewsPerTexture < 1)
        return usage();

    const VocabularyTrain::Result result = VocabularyTrain::train(options);
    // A full tree with 8 children per node has 1 + 8 + 64 + 512 = 585 internal nodes at depth 4,
    // and level ends as the number of leaves, 8 * 512 = 4096.
    uint32_t expectedINodes = 0, level = 1;
    for (int d = 0; d < options.depth; ++d, level *= 8)
        expectedINodes += level;
    auto tree = std::make_unique<Relocator::UnivKMeansTree>();
    // The stream is loaded back through the relocaliser's own reader and its shape compared before
    // anything is written, so a run that fails here leaves earlier output files as they were.
    const bool reads = Relocator::prepareVocabularyTree(*tree, result.stream.data(), uint32_t(result.stream.size()));
    if (!reads || tree->iNodes.size() != expectedINodes || tree->getNumLeaves() != level) {
        std::fprintf(stderr, "VocabularyTrain: the tree has %u internal nodes and %u leaves, %u and %u expected\n",
                     unsigned(tree->iNodes.size()), unsigned(tree->getNumLeaves()), expectedINodes, level);
        return 1;
    }
    const std::string summary = result.manifest;
    // An empty path skips that output. The order is stream, source, manifest; the first write that
    // fails ends the run, and files written before it stay.
    if (!streamPath.empty() && !writeFile(streamPath, result.stream.data(), result.stream.size()))
        return 1;
    if (!sourcePath.empty()) {
        const std::string source = VocabularyTrain::generatedSource(result.stream, summary);
        if (!writeFile(sourcePath, source.data(), source.size()))
            return 1;
    }
    if (!manifestPath.empty() && !writeFile(manifestPath, summary.data(), summary.size()))
        return 1;
    std::fputs(summary.c_str(), stdout);
    return 0;
}
