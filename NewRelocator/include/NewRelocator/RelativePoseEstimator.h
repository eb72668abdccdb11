// The relative pose estimators: the last stage of a relocaliser core. Given
// the observations of one query image and the retrieved candidates, they
// build 3-D (map point) to 2-D (ideal image point) correspondences per
// candidate and run a guided three-point RANSAC on each.
//
// - RelativePoseEstimatorAgainstMap: every retrieved map of a map database,
//   from the retriever's tentative feature matches; each success is stored in
//   the relocated-pose table (map point X to camera point R X + t).
// - RelativePoseEstimatorAgainstKeyframe: retrieved keyframes of one map,
//   matched by descriptor; stops at the first keyframe that relocates and
//   keeps no pose.
// - RelativePoseEstimator: the same keyframe estimation and, as the plain
//   member estimatePoseAgainstMaps, the same map estimation, with their own
//   log texts; abstract (its database overload stays pure).
//
// An estimation returns true whenever it ran (an overload an estimator does
// not serve returns false at once); the outcome is read from the relocated
// poses, the statistics record ("ransac_success", "relocated_targets") and the
// log. Inputs that do not fit (a missing map, keyframe, feature or
// observation, a descriptor of another kind, a null database) are reported
// with an ERROR line and left out; nothing throws for them.
//
// The base keeps, over the estimator's life: the statistics record (one row
// per estimation), the descriptor distances of inlier and outlier
// correspondences (written as ROC and distance tables when destroyed), two
// grid statistics of the map estimations (written as images when destroyed)
// and the rule that keeps or drops a frame's debug pictures. One thread; one
// estimation at a time.
#pragma once

#include "NewRelocator/BruteForceMatcher.h"
#include "NewRelocator/DebugHelper.h"
#include "NewRelocator/ImageRetriever.h"
#include "NewRelocator/KPI.h"
#include "NewRelocator/MapDatabase.h"
#include "NewRelocator/NewRelocatorParams.h"
#include "NewRelocator/Observation.h"
#include "NewRelocator/Processor.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Correspondence.h"
#include "AR/CV/ThreePointPose.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <map>
#include <string>
#include <vector>

namespace NewRelocator {

using Camera = AR::CV::FullCamera<float>;

namespace CV {
using Image8 = AR::CV::Image<unsigned char>;
}

class RelativePoseEstimatorBase : public virtual Processor {
public:
    // What the three-point solver and the inlier evaluation read of a correspondence.
    struct CorrespondenceMetadata {
        uint32_t strength = 0; // 2048 - descriptor distance, truncated; sampling order
        float normal[3] = {0.0f, 0.0f, 0.0f};
        bool hasNormal = false;
        size_t pointId = size_t(-1);
        size_t camId = size_t(-1);
        size_t cameraId = 0;
        size_t queryIndex = 0;   // map estimations: position in the query observations
        UUID queryObsId;         // keyframe estimations: the query observation
        UUID targetObsId;        // keyframe estimations: the keyframe observation
        uint32_t reserved = 0;
        float descDistance = 0.0f;
        const AR::Math::SE3<float>* relPose = nullptr; // single camera: none
    };
    using Correspondence =
        AR::CV::Correspondence<AR::Math::Vector<float, 3>, AR::Math::Vector<float, 2>, CorrespondenceMetadata>;
    using Correspondences = AR::Common::Vector<Correspondence>;
    using Solver = AR::CV::ThreePointPose<float, float, Correspondence>;
    using PoseMap = std::map<UUID, AR::Math::SE3<float>>;

    // Solver settings of both estimators.
    static constexpr float INLIER_PIXELS = 5.0f;
    static constexpr float CONFIDENCE = 0.98f;
    static constexpr float OUTLIER_RATIO = 0.75f;
    static constexpr unsigned MIN_ITERATIONS = 50;
    static constexpr unsigned MAX_ITERATIONS = 1000;
    static constexpr unsigned MIN_INLIERS = 20;
    static constexpr unsigned DEFERRAL = 2;
    static constexpr size_t GUIDED_PREFIX = 60;
    static constexpr uint32_t STRENGTH_BOUND = 4096;
    static constexpr uint32_t INDEX_BITS = 20;
    static constexpr float RATIO = 0.8f;

    // Enables the statistics record (name "RelativePoseEstimatorBase", path
    // nKPIFilnameBase + logFilePostfix) with its columns when enableNumericKPI.
    explicit RelativePoseEstimatorBase(const NewRelocatorParams::RelativePoseEstimatorConfig& cfg);
    // The parameters' estimator group with the general "Log.logFilePostfix" as postfix.
    explicit RelativePoseEstimatorBase(const NewRelocatorParams& params);
    // The ROC and distance tables when the record is on and distances were kept.
    ~RelativePoseEstimatorBase() override;
    RelativePoseEstimatorBase(const RelativePoseEstimatorBase&) = delete;
    RelativePoseEstimatorBase& operator=(const RelativePoseEstimatorBase&) = delete;

    virtual bool estimatePose(const std::vector<ObservationUPtr>& observations, const MapDatabaseUPtr& database,
                              const Camera& camera, const std::vector<UUID>& mapIds,
                              const std::vector<TentativeCorrs>& tentative, const CV::Image8* queryImage) = 0;
    virtual bool estimatePose(const std::vector<ObservationUPtr>& observations, const MapUPtr& map,
                              const Camera& camera, const std::vector<UUID>& keyframeIds,
                              const CV::Image8* queryImage) = 0;

    // Keeps, drops (frames the interval does not select) or marks "_fail" +
    // name (failures) the picture of one candidate.
    void writeDebugImageEnd(const bool success, ImageWriter& writer, const std::string& name);

    // The solver with the estimators' settings for a camera.
    static void configureSolver(Solver& solver, const Camera& camera);

    const PoseMap& getRelocatedPoses() const { return relocatedPoses; }
    const KPI& getKPI() const { return kpi; }
    const std::vector<float>& getInlierSSDs() const { return inlierSSDs; }
    const std::vector<float>& getOutlierSSDs() const { return outlierSSDs; }
    int getFrameCounter() const { return frameCounter; }
    int getFailureStreak() const { return failureStreak; }
    const GridStat<float>& getReprojectionErrorGrid() const { return reprojErrGrid; }
    const GridStat<float>& getInlierRatioGrid() const { return inlierRatioGrid; }
    const NewRelocatorParams::RelativePoseEstimatorConfig& getConfig() const { return config; }

protected:
    // The log texts of the two map bodies and the two keyframe bodies.
    struct MapTexts {
        const char* entry;        // null: no entry line
        const char* section;      // the whole-call timing section
        const char* camPrefix;    // before "cam size %s" and "compute observation cam pos"
        const char* targetPrefix; // before "%zu, queryImage %p" and "matching map %lu"
        const char* resultPrefix; // before the database, RANSAC and summary lines
    };
    struct KeyframeTexts {
        const char* entry;        // null: no entry line
        const char* name;         // "<name> frame %d, ...", "<name> - %zu, queryImage %p", ...
        const char* resultPrefix; // before the RANSAC result and the two success-count lines
    };
    static const MapTexts AGAINST_MAP_TEXTS;
    static const MapTexts AGAINST_MAPS_TEXTS;
    static const KeyframeTexts AGAINST_KEYFRAME_TEXTS;
    static const KeyframeTexts RELATIVE_TEXTS;

    bool estimateAgainstMaps(const MapTexts& texts, const std::vector<ObservationUPtr>& observations,
                             const MapDatabaseUPtr& database, const Camera& camera, const std::vector<UUID>& mapIds,
                             const std::vector<TentativeCorrs>& tentative, const CV::Image8* queryImage);
    bool estimateAgainstKeyframes(const KeyframeTexts& texts, const std::vector<ObservationUPtr>& observations,
                                  const MapUPtr& map, const Camera& camera, const std::vector<UUID>& keyframeIds,
                                  const CV::Image8* queryImage);

    // The marker colour of map index of count in the all-maps picture: the jet
    // ramp at index / count, each channel times 255 in float, truncated.
    static AR::CV::Pixel24 mapColour(size_t index, size_t count);
    // Each observation's pixel to the camera plane (setPosCam); onConverted(i)
    // for the ones that converted, in order.
    template <typename F>
    static void computeCamCoords(const std::vector<ObservationUPtr>& observations, const Camera& camera,
                                 const F& onConverted);

    // The query side of a keyframe estimation: the converted observations, in
    // input order and by id (the last of equal ids).
    struct QueryKeyframeSide {
        std::vector<ObservationPtr> valid;
        std::map<UUID, ObservationPtr> byUUID;
    };

    // The steps the bodies share.
    void setupGrids(const Camera& camera);
    // The correspondences of one map from the tentative matches, into corrs.
    void buildMapCorrespondences(const Map& map, const std::vector<ObservationUPtr>& observations,
                                 const std::vector<size_t>& valid, const std::vector<TentativeCorrs>& tentative,
                                 ImageWriter& writer, Correspondences& corrs);
    void buildKeyframeCorrespondences(const Keyframe& keyframe, const QueryKeyframeSide& query,
                                      BruteForceMatcherMT& matcher, ImageWriter& writer, Correspondences& corrs);
    bool runRansac(Solver& solver, const Correspondences& corrs, const char* section, AR::Math::SE3<float>& pose);
    void evaluateTarget(const Correspondences& corrs, const Solver& solver, const AR::Math::SE3<float>& pose,
                        const std::vector<ObservationUPtr>& observations, const Camera& camera, ImageWriter& mapWriter,
                        ImageWriter& allWriter, const AR::CV::Pixel24& mapColour);
    void evaluateKeyframe(bool success, const Correspondences& corrs, const Solver& solver,
                          const QueryKeyframeSide& query, const Keyframe& keyframe, ImageWriter& writer);
    void appendScores(const Correspondences& corrs, const Solver& solver);

private:
    void writeRocFiles() const;

    PoseMap relocatedPoses;
    KPI kpi;
    std::vector<float> inlierSSDs;
    std::vector<float> outlierSSDs;
    int failureStreak = 0;
    int frameCounter = 0;
    GridStat<float> reprojErrGrid;
    GridStat<float> inlierRatioGrid;
    NewRelocatorParams::RelativePoseEstimatorConfig config;
};

class RelativePoseEstimator : public RelativePoseEstimatorBase {
public:
    using RelativePoseEstimatorBase::RelativePoseEstimatorBase;
    using RelativePoseEstimatorBase::estimatePose;

    // Keyframes of one map, stopping at the first that relocates.
    bool estimatePose(const std::vector<ObservationUPtr>& observations, const MapUPtr& map, const Camera& camera,
                      const std::vector<UUID>& keyframeIds, const CV::Image8* queryImage) override;
    // Every map of the list, with the texts of this class.
    bool estimatePoseAgainstMaps(const std::vector<ObservationUPtr>& observations, const MapDatabaseUPtr& database,
                                 const Camera& camera, const std::vector<UUID>& mapIds,
                                 const std::vector<TentativeCorrs>& tentative, const CV::Image8* queryImage);
};

class RelativePoseEstimatorAgainstMap : public RelativePoseEstimatorBase {
public:
    using RelativePoseEstimatorBase::RelativePoseEstimatorBase;

    bool estimatePose(const std::vector<ObservationUPtr>& observations, const MapDatabaseUPtr& database,
                      const Camera& camera, const std::vector<UUID>& mapIds,
                      const std::vector<TentativeCorrs>& tentative, const CV::Image8* queryImage) override;
    // Not served.
    bool estimatePose(const std::vector<ObservationUPtr>&, const MapUPtr&, const Camera&, const std::vector<UUID>&,
                      const CV::Image8*) override {
        return false;
    }
};

class RelativePoseEstimatorAgainstKeyframe : public RelativePoseEstimatorBase {
public:
    using RelativePoseEstimatorBase::RelativePoseEstimatorBase;

    // Not served.
    bool estimatePose(const std::vector<ObservationUPtr>&, const MapDatabaseUPtr&, const Camera&,
                      const std::vector<UUID>&, const std::vector<TentativeCorrs>&, const CV::Image8*) override {
        return false;
    }
    bool estimatePose(const std::vector<ObservationUPtr>& observations, const MapUPtr& map, const Camera& camera,
                      const std::vector<UUID>& keyframeIds, const CV::Image8* queryImage) override;
};

template <typename F>
void RelativePoseEstimatorBase::computeCamCoords(const std::vector<ObservationUPtr>& observations,
                                                 const Camera& camera, const F& onConverted) {
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    for (size_t i = 0; i < observations.size(); ++i) {
        Observation* ob = observations[i].get();
        if (!AR_CHECK(ob != nullptr))
            continue;
        AR::Math::Vector<float, 2> ideal;
        // The camera refuses pixels that are not finite (no spline range holds them).
        if (!intrinsics.tryPixel2ideal(ob->getPosPix(), ideal)) {
            AR_LOG_VERBOSE("- ob %zu id %lu pixel 2 ideal failed", i,
                           static_cast<unsigned long>(ob->getID().asUint64().first));
            continue;
        }
        ob->setPosCam(ideal);
        onConverted(i);
    }
}

} // namespace NewRelocator
