// Any bytes as a keyframe creator call file, replayed as both kinds into a
// creator that only takes the arguments: the reader must refuse what it cannot
// use without reading past the file or allocating for counts it does not hold.
#include "FuzzCorpus.h"

#include "SLAM/Mapper/KeyframeCreatorSerializer.h"

#include "AR/Common/Logger.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Serializer = SLAM::Mapper::KeyframeCreatorSerializer;

// Empty, because the Creator below never looks inside it; it only gives the replays a type to pass
// through.
struct FrameInfo {};

// Stands in for the real creator during a replay. Both methods read what they were given and
// return a default KeyframeId, so no map is built or kept.
struct Creator {
    SLAM::KeyframeId createInitialKeyframe(const SLAM::MapId&, const SLAM::InputFrameImages& images,
                                           const SLAM::Pose&, const FrameInfo&, const Serializer::CameraUUIDs&,
                                           const Serializer::RollingShutterCameraVelocities&) {
        touch(images);
        return SLAM::KeyframeId();
    }
    SLAM::KeyframeId addKeyframe(const SLAM::MapId&, const SLAM::InputFrameImages& images,
                                 const Serializer::TrackingResultsVector& results, const SLAM::IMUPreintegrator::Ptr&,
                                 const Serializer::CorrespondenceVectors& corrs, bool, bool,
                                 const AR::Common::SmallVector<FrameInfo, 2>&, bool, const Serializer::CameraUUIDs&,
                                 const Serializer::RollingShutterCameraVelocities&) {
        touch(images);
        // A null correspondence list counts as empty, while results must hold at least one entry.
        sum += unsigned(results[0]->observedMapPoints.size() + (corrs[0] ? corrs[0]->size() : 0));
        return SLAM::KeyframeId();
    }
    // Every pixel of every level, so a level that points outside its buffer shows.
    void touch(const SLAM::InputFrameImages& images) {
        for (int l = 0; l < images.pyramid0->numLevels(); ++l) {
            const AR::CV::Image8& level = images.pyramid0->level(l);
            // An image of no columns holds no bytes, however many rows it claims.
            if (level.width() <= 0)
                continue;
            // Rows start stride bytes apart, but only width bytes of each are read: with width 4
            // and stride 16, row 2 covers bytes 32 to 35 and the padding is left alone.
            for (int r = 0; r < level.height(); ++r)
                for (int c = 0; c < level.width(); ++c)
                    sum += level.pixels()[r * level.stride() + c];
        }
    }
    // Unsigned, so a large image wraps the total instead of overflowing a signed value.
    unsigned sum = 0;
};

// Made on the first call and kept for the life of the process, so seeds and inputs share one
// directory. If mkdtemp fails, /tmp itself is used.
std::string& folder() {
    static std::string path = [] {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/fuzz-callfile-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return path;
}

// A recorded call of each kind, as seeds.
std::vector<uint8_t> recorded(bool add) {
    // The recorded file is opened below by a bare name, so the working directory moves to folder()
    // and must be put back afterwards.
    const std::string old = [] {
        char b[4096];
        return std::string(getcwd(b, sizeof(b)) ? b : ".");
    }();
    if (chdir(folder().c_str()) != 0)
        return {};
    Serializer serializer;
    SLAM::ImagePyramid pyramid, none;
    AR::Common::ImageConstPtrVector images, noImages;
    auto image = AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::GRAYSCALE);
    // The image is 4 by 3, so these 12 bytes get the values 0, 20 and so on up to 220.
    for (int i = 0; i < 12; ++i)
        image->getData()[i] = uint8_t(i * 20);
    images.push_back(AR::Common::SmartPtr<const AR::Common::Image>(image.get()));
    const SLAM::InputFrameImages frame(&pyramid, images, &none, noImages, nullptr, nullptr);
    if (add) {
        SLAM::TrackingResults::Ptr results(SLAM::TrackingResults::makeTrackingResults());
        results->observedMapPoints.resize(2);
        results->mapPointCandidates.resize(1);
        Serializer::CorrespondenceVector corrs;
        corrs.resize(3);
        serializer.write_addKeyframeWithoutDepthMap(frame, results.get(), &corrs, SLAM::MapId(), true);
    } else {
        serializer.write_createInitialKeyframe(frame, SLAM::Pose());
    }
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen("KeyframeCreatorCall_000.bin", "rb")) {
        // An int, so that a 0xFF byte is not taken for EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    if (chdir(old.c_str()) != 0)
        return bytes;
    return bytes;
}

} // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FuzzCorpus::addSeed(*argc, *argv, "seed_initial.bin", recorded(false));
    FuzzCorpus::addSeed(*argc, *argv, "seed_add.bin", recorded(true));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    const std::string path = folder() + "/KeyframeCreatorCall_000.bin";
    // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, which the replays need as they open the file by name.
    std::fclose(f);
    // With index 0 the pattern expands to the 000 name written above.
    const std::string format = folder() + "/KeyframeCreatorCall_%03lu.bin";
    Creator creator;
    size_t index = 0;
    Serializer::execute_createInitialKeyframe(SLAM::MapId(), index, format.c_str(), &creator, FrameInfo());
    // Reset in case the first replay moved it on: index 1 would name a 001 file, which is not
    // written here.
    index = 0;
    Serializer::execute_addKeyframeWithoutDepthMap(SLAM::MapId(), index, format.c_str(), &creator, FrameInfo());
    return 0;
}
