// The relocaliser's test data set: a rendered recording of the synthetic room
// (one SceneGen sequence, distorted cameras, known poses) and, made from it,
//  - one relocaliser map per descriptor kind, <name>_<KIND>.bin: keyframes at
//    chosen frames of camera 0, each observation of the kind's extractor with
//    a feature at the true 3-D point where its pixel's ray meets the scene,
//    keyframe poses world to camera;
//  - the precomputed 128-float features of the DLNET kind
//    (QZWDetNetHardNet/kps/<stamp>.txt and desc/<stamp>.txt) for every
//    frame of a stride, as the precomputed-feature extractor reads them.
// A relocalised pose is then world to camera 0 of the recording at the
// query frame's stamp. Test and tool code: never part of headtrackdsp.
#pragma once

#include "NewRelocator/FeatureExtractor.h"
#include "NewRelocator/Map.h"
#include "NewRelocator/NewRelocatorParams.h"

#include "AR/CV/Image/Image.h"
#include "AR/Math/SE3.h"
#include "AR/SceneGen/Sequence.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RelocData {

struct Dataset {
    std::string name = "relocset";
    AR::SceneGen::SequenceConfig sequence;
    std::vector<int> keyframeFrames; // frame indices of camera 0
    int precomputedStride = 30;      // DLNET files for frames 0, stride, 2 stride, ...
    size_t precomputedFeatures = 400;
    bool storeImages = false;        // keyframe images in the maps (debug pictures)
};

// 4 s at 30 Hz of the moving head (no still start), 640 x 480 with radial and
// tangential distortion; keyframes every 6th frame from frame 3 (20 of them).
Dataset defaultDataset();
// A second pass through the same room with the same rig: the head motion of
// another seed (other phases, same amplitudes), so its views lie among the
// data set's keyframes without repeating them. No maps are made of it; the
// relocaliser is asked about its frames.
Dataset queryDataset();

// "QSD4", "QSD4UR", "PFHQSD4", "HCDPATCH", "DLNET": the kinds the data set has maps of.
const std::vector<std::string>& kinds();
// The extractor the back-end uses for the kind (the stand-in for DLNET); null for another name.
std::unique_ptr<NewRelocator::FeatureExtractor> extractorFor(const std::string& kind,
                                                             const NewRelocator::NewRelocatorParams& params);

struct Frame {
    int index = 0;
    int64_t stamp = 0;
    AR::CV::Image8 image;                  // camera 0
    AR::Math::SE3<double> cameraFromWorld; // truth
};

// Camera 0's frames whose index the predicate keeps, in order, exactly as the
// recording's generator renders them (the noise-free variant only).
bool renderFrames(const Dataset& d, const std::function<bool(int)>& keep, std::vector<Frame>& frames);

// Where the ray of camera 0's pixel meets the room, in the world frame;
// false when the camera has no ray there or the ray meets nothing.
bool rayPoint(const Dataset& d, const AR::Math::SE3<double>& cameraFromWorld, const AR::Math::Vector<double, 2>& pixel,
              AR::Math::Vector<double, 3>& world);

// The truth at a frame stamp of the recording.
AR::Math::SE3<double> cameraFromWorldAt(const Dataset& d, int64_t stamp);

// The map of the kind from the keyframes: false (ERROR line) for an unknown kind.
bool buildMap(const Dataset& d, const std::vector<Frame>& keyframes, const std::string& kind,
              NewRelocator::MapUPtr& map);

// The whole data set under folder: every kind's map and the DLNET files.
bool writeDataset(const Dataset& d, const std::string& folder);

// The DLNET files of the frames under root (root/kps, root/desc), the
// strongest `features` keypoints of each, strongest first.
bool writePrecomputed(const std::string& root, const std::vector<Frame>& frames, size_t features);

} // namespace RelocData
