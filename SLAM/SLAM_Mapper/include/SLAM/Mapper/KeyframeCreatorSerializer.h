// SLAM::Mapper::KeyframeCreatorSerializer: records the keyframe creator's
// createInitialKeyframe and addKeyframe (without depth map) calls into
// numbered call files "KeyframeCreatorCall_%03lu.bin" in the current
// directory, and replays such a file into a keyframe creator.
//
// A call file: uint32 kind, the first camera's image list (uint32 count; per
// image int32 width, height, buffer width, buffer height, then the buffer's
// bytes), then the kind's payload: a pose (12 float32: R row by row, t), or
// the first camera's tracking results (five counted vectors of 40-, 8-, 4-,
// 116- and 8-byte elements; int32, pose, uint32, float32, uint32, float32),
// the model correspondences (uint32 count of 24-byte records) and one byte
// addSynchronously. Little-endian, no padding; every record field by field
// in the 32-bit target's layout, padding bytes 0. An image that starts its
// buffer is written with the whole buffer; a window into a larger buffer with
// its visible pixels only, packed (its buffer from its first pixel would reach
// past the storage).
//
// Reading trusts nothing: counts are bounded by the bytes left in the file,
// images by their sizes, at most 8 images (the pyramid's levels), and a name
// format must hold exactly one unsigned long conversion and give a path that
// fits the 256-byte buffer.
//
// Threads: none of its own; one serializer serves one thread at a time.
#pragma once

#include "SLAM/IMUPreintegrator.h"
#include "SLAM/InputFrameImages.h"
#include "SLAM/MapInfo.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/Types.h"

#include "AR/CV/Correspondence.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace SLAM {
namespace Mapper {

class KeyframeCreatorSerializer {
public:
    enum FUNCTION_ID : uint16_t { CREATE_INITIAL_KEYFRAME = 0, ADD_KEYFRAME_WITHOUT_DEPTH_MAP = 1 };

    using Correspondence = AR::CV::Correspondence<AR::Math::Vec3F, AR::Math::Vec2F, int>;
    using CorrespondenceVector = AR::Common::Vector<Correspondence>;
    using CorrespondenceVectors = AR::Common::SmallVector<const CorrespondenceVector*, 2>;
    using TrackingResultsVector = AR::Common::SmallVector<TrackingResults::Ptr, 2>;
    using CameraUUIDs = AR::Common::SmallVector<AR::Common::UUID, 2>;
    using RollingShutterCameraVelocities = AR::Common::SmallVector<AR::CV::CameraVelocity<float>, 8>;
    static constexpr int MAX_IMAGES = 8;
    static constexpr int PATH_SIZE = 256;

    KeyframeCreatorSerializer() = default;
    void reset() { mCallCounter = 0; }
    size_t getCallCounter() const { return mCallCounter; }

    bool write_createInitialKeyframe(const InputFrameImages& images, const Pose& pose);
    bool write_addKeyframeWithoutDepthMap(const InputFrameImages& images, const void* trackingResults,
                                          const CorrespondenceVector* correspondences, const MapId& mapId,
                                          bool addSynchronously);

    // Replays file `index` of nameFormat into the creator (its
    // createInitialKeyframe or addKeyframe); true, with the index advanced,
    // when the creator was called. FrameInfo is passed through unchanged.
    template <typename Creator, typename FrameInfo>
    static bool execute_createInitialKeyframe(const MapId& mapId, size_t& index, const char* nameFormat,
                                              Creator* keyframeCreator, const FrameInfo& frameInfo);
    template <typename Creator, typename FrameInfo>
    static bool execute_addKeyframeWithoutDepthMap(const MapId& mapId, size_t& index, const char* nameFormat,
                                                   Creator* keyframeCreator, const FrameInfo& frameInfo);

    // Positioned after the kind, or null (a failure to open logged when asked).
    static FILE* openFuncFileForReading(size_t index, const char* nameFormat, FUNCTION_ID& id, bool logOpenFailure);

    // What a replay reads, each false on a short read or a refused count.
    static bool readInputFrameImages(FILE* file, ImagePyramid& pyramid, AR::Common::ImageConstPtrVector& images);
    static bool readPose(FILE* file, Pose& pose);
    static bool readTrackingResults(FILE* file, TrackingResults& results);
    static bool readCorrespondences(FILE* file, CorrespondenceVector& correspondences);
    static bool readFlag(FILE* file, bool& flag);
    // A printf format with exactly one unsigned long conversion (%lu, with flags or width).
    static bool isCallFileNameFormat(const char* format);
    // Opens file index, checks its kind and reads its image list; null (logged
    // under the replay's name) otherwise.
    static FILE* openCallFile(size_t index, const char* nameFormat, FUNCTION_ID expected, const char* operation,
                              ImagePyramid& pyramid, AR::Common::ImageConstPtrVector& images);

private:
    size_t mCallCounter = 0;
};

// The serializer's file helpers.
bool openFuncFileForWriting(KeyframeCreatorSerializer::FUNCTION_ID id, const char* operation, size_t& callCounter,
                            char* path, int pathSize, FILE*& file);
template <typename T>
bool readVector(FILE* file, AR::Common::Vector<T>& out);

template <typename Creator, typename FrameInfo>
bool KeyframeCreatorSerializer::execute_createInitialKeyframe(const MapId& mapId, size_t& index,
                                                              const char* nameFormat, Creator* keyframeCreator,
                                                              const FrameInfo& frameInfo) {
    ImagePyramid pyramid0, pyramid1;
    AR::Common::ImageConstPtrVector images0, images1;
    FILE* file = openCallFile(index, nameFormat, CREATE_INITIAL_KEYFRAME, "execute_createInitialKeyframe", pyramid0,
                              images0);
    if (!file)
        return false;
    const InputFrameImages images(&pyramid0, images0, &pyramid1, images1, nullptr, nullptr);
    Pose pose;
    if (!readPose(file, pose)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::read_creaexecute_createInitialKeyframeteInitialKeyframe(): Failed "
                     "reading pose from file %zu",
                     index);
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    CameraUUIDs uuids;
    uuids.push_back(AR::Common::UUID::nilUUID);
    uuids.push_back(AR::Common::UUID::nilUUID);
    keyframeCreator->createInitialKeyframe(mapId, images, pose, frameInfo, uuids, RollingShutterCameraVelocities());
    AR_LOG_INFO("KeyframeCreatorSerializer::execute_createInitialKeyframe(): Done with file %zu", index);
    ++index;
    return true;
}

template <typename Creator, typename FrameInfo>
bool KeyframeCreatorSerializer::execute_addKeyframeWithoutDepthMap(const MapId& mapId, size_t& index,
                                                                   const char* nameFormat, Creator* keyframeCreator,
                                                                   const FrameInfo& frameInfo) {
    ImagePyramid pyramid0, pyramid1;
    AR::Common::ImageConstPtrVector images0, images1;
    FILE* file = openCallFile(index, nameFormat, ADD_KEYFRAME_WITHOUT_DEPTH_MAP, "execute_addKeyframeWithoutDepthMap",
                              pyramid0, images0);
    if (!file)
        return false;
    auto fail = [&](const char* what) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::execute_addKeyframeWithoutDepthMap(): %s %zu", what, index);
        std::fclose(file);
        return false;
    };
    const InputFrameImages images(&pyramid0, images0, &pyramid1, images1, nullptr, nullptr);
    TrackingResultsVector trackingResults;
    trackingResults.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
    if (!readTrackingResults(file, *trackingResults[0]))
        return fail("Failed reading tracking results from file");
    AR::Common::SmallVector<CorrespondenceVector, 2> correspondenceStore;
    correspondenceStore.push_back(CorrespondenceVector());
    if (!readCorrespondences(file, correspondenceStore[0]))
        return fail("Failed reading model correspondences from file");
    bool addSynchronously = false;
    if (!readFlag(file, addSynchronously))
        return fail("Failed reading addSynchronously from file");
    std::fclose(file);
    CorrespondenceVectors correspondences;
    correspondences.push_back(correspondenceStore[0].empty() ? nullptr : &correspondenceStore[0]);
    AR::Common::SmallVector<FrameInfo, 2> frameInfos;
    frameInfos.push_back(frameInfo);
    CameraUUIDs uuids;
    uuids.push_back(AR::Common::UUID::nilUUID);
    uuids.push_back(AR::Common::UUID::nilUUID);
    keyframeCreator->addKeyframe(mapId, images, trackingResults, IMUPreintegrator::Ptr(), correspondences, false,
                                 false, frameInfos, addSynchronously, uuids, RollingShutterCameraVelocities());
    AR_LOG_INFO("KeyframeCreatorSerializer::execute_addKeyframeWithoutDepthMap(): Done with file %zu", index);
    ++index;
    return true;
}

} // namespace Mapper
} // namespace SLAM
