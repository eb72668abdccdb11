// NewRelocator::IRelocatorCore: one relocaliser pipeline made of four owned
// stages, which its owner puts in before init: the feature extractor, the
// vocabulary (classifier), the image retriever and the relative pose
// estimator. The stored maps are kept in the core's map database.
//
// SingleFrameRelocatorCore relocalises against the keyframes of its first map;
// FeatureCloudRelocatorCore against whole feature-cloud maps. A core missing
// a stage, a map or a camera refuses to relocalise (false, ERROR line). Every
// operation runs on the caller's thread; the stages may use worker pools.
#pragma once

#include "NewRelocator/FeatureExtractor.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/ImageRetriever.h"
#include "NewRelocator/MapDatabase.h"
#include "NewRelocator/NewRelocatorParams.h"
#include "NewRelocator/RelativePoseEstimator.h"
#include "NewRelocator/TimingKPI.h"

#include "AR/CV/Camera/StereoCamera.h"

#include <memory>
#include <vector>

namespace NewRelocator {

using Rig = AR::CV::FullStereoCameraCalibration<float>;

class IRelocatorCore {
public:
    using PoseMap = RelativePoseEstimatorBase::PoseMap;

    // The stages go in the order pose estimator, retriever, classifier, extractor.
    virtual ~IRelocatorCore() = default;

    virtual void init(const NewRelocatorParams& params, const Rig& rig) = 0;
    // ids, when given, receives the ranked ids on success only.
    virtual bool relocate(const CV::Image8& image, std::vector<UUID>* ids) = 0;
    virtual const MapUPtr& addMap(MapUPtr map) = 0;
    virtual void storeKeyframe(const KeyframeUPtr& keyframe) = 0;
    virtual void storeMap(const MapUPtr& map) = 0;
    virtual const NewRelocatorParams& getParameters() const = 0;
    virtual PoseMap getRelocatedPoses() const = 0;

    std::unique_ptr<FeatureExtractor> extractor;
    std::unique_ptr<FeatureClassifier> classifier;
    std::unique_ptr<ImageRetriever> retriever;
    std::unique_ptr<RelativePoseEstimatorBase> poseEstimator;

    const MapDatabaseUPtr& getMapDatabase() const { return database; }
    const std::shared_ptr<TimingKPI>& getTimingKPI() const { return timing; }

protected:
    // Parameters and rig copied, a new database and timing record; with
    // timing on, the record is started and handed to every stage there is.
    void setUp(const NewRelocatorParams& params, const Rig& rig, const NewRelocatorParams::KPIConfig& timingConfig);
    // False, with an ERROR line naming what is missing, for a core that cannot run.
    bool readyToRelocate(const char* who) const;
    // One timing frame around body; a body that fails ends no frame.
    template <typename F>
    bool inFrame(const F& body) {
        timing->resetTrace();
        timing->beginFrame();
        if (!body())
            return false;
        timing->endFrame();
        timing->printFlameChart(120);
        return true;
    }
    // The success line; ids, when given, takes the ranked ids.
    void relocated(const char* who, size_t observations, const std::vector<UUIDScorePair>& ranking,
                   std::vector<UUID>* ids) const;
    static std::vector<UUID> rankedIds(const std::vector<UUIDScorePair>& ranking);
    const MapUPtr& storeInDatabase(MapUPtr map);
    // Prints the vocabulary and writes it to file in the working directory;
    // a failed write is logged, as nothing else would show it.
    void saveVocabulary(const char* who, const char* file) const;
    PoseMap relocatedPoses() const { return poseEstimator ? poseEstimator->getRelocatedPoses() : PoseMap(); }

    MapDatabaseUPtr database;
    NewRelocatorParams params;
    Rig rig{AR::CV::CalibrationInfo()};
    std::shared_ptr<TimingKPI> timing;
};

} // namespace NewRelocator
