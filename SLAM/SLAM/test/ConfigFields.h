// Test support for the SLAM configuration record: every field by the key
// (or group path) it is named after, the transcribed table of keys, types and
// defaults (test/data/ConfigKeys.tsv), and typed comparison of the two.
#pragma once

#include "SLAM/Config.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace SLAM {
namespace testing {

enum class Kind { Bool, Int32, UInt32, UInt8, Float, Text, Vec };

// A field's value, with the kind of its C++ type.
struct Value {
    Kind kind = Kind::Bool;
    int64_t integer = 0;      // Bool, Int32, UInt32, UInt8
    float real = 0.f;         // Float
    std::string text;         // Text
    std::vector<float> vec;   // Vec
};

inline Value valueOf(bool v) { Value r; r.kind = Kind::Bool; r.integer = v; return r; }
inline Value valueOf(int32_t v) { Value r; r.kind = Kind::Int32; r.integer = v; return r; }
inline Value valueOf(uint32_t v) { Value r; r.kind = Kind::UInt32; r.integer = v; return r; }
inline Value valueOf(uint8_t v) { Value r; r.kind = Kind::UInt8; r.integer = v; return r; }
inline Value valueOf(float v) { Value r; r.kind = Kind::Float; r.real = v; return r; }
inline Value valueOf(const std::string& v) { Value r; r.kind = Kind::Text; r.text = v; return r; }
inline Value valueOf(const AR::Common::Path& v) { return valueOf(v.getString()); }
template <int N>
Value valueOf(const AR::Math::Vector<float, N>& v) {
    Value r;
    r.kind = Kind::Vec;
    for (int i = 0; i < N; ++i) r.vec.push_back(v[i]);
    return r;
}
// Enumerations count as their stored integer.
template <typename E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
Value valueOf(E v) {
    return valueOf(static_cast<std::underlying_type_t<E>>(v));
}

struct Field {
    const char* key;
    Value (*get)(const Config_Vesk&);
};

#define AR_CONFIG_FIELD_AS(key, path) \
    Field { key, [](const Config_Vesk& c) { return valueOf(c.path); } }
#define AR_CONFIG_FIELD(path) AR_CONFIG_FIELD_AS("Vesk." #path, path)

// In the order of the table file. Fields are reached by their key's path; the
// keypoint detector's by the corner detector's names.
inline const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
    AR_CONFIG_FIELD(SLAM.enabled),
    AR_CONFIG_FIELD(SLAM.useThreadManager),
    AR_CONFIG_FIELD(SLAM.networkLayerEnabled),
    AR_CONFIG_FIELD(SLAM.isVIOMapping),
    AR_CONFIG_FIELD(SLAM.uncappedPointSlices),
    AR_CONFIG_FIELD(SLAM.computeReprojectionErrorOnRevision),
    AR_CONFIG_FIELD(SLAM.isTracker3_5),
    AR_CONFIG_FIELD(SLAM.connectivityThresh),
    AR_CONFIG_FIELD(SLAM.relativeDistThresh),
    AR_CONFIG_FIELD(SLAM.relativeAngleThresh),
    AR_CONFIG_FIELD(SLAM.minMapPointCandidateToStartMap),
    AR_CONFIG_FIELD(SLAM.Debug.MapDumpFolderPath.path),
    AR_CONFIG_FIELD(SLAM.Debug.writeReferenceMap),
    AR_CONFIG_FIELD(SLAM.Debug.unkeyedFlag1),
    AR_CONFIG_FIELD(SLAM.Debug.unkeyedFlag2),
    AR_CONFIG_FIELD(SLAM.RandomNumberGenerator.seed),
    AR_CONFIG_FIELD(SLAM.newMapPointSelectionMode.mode),
    AR_CONFIG_FIELD(SLAM.ObservationCacheCfg.numObsCacheBlocks),
    AR_CONFIG_FIELD(SLAM.PopulateSliceFeaturesThresh.translation),
    AR_CONFIG_FIELD(SLAM.PopulateSliceFeaturesThresh.rotation),
    AR_CONFIG_FIELD(SLAM.KPILogger.enabled),
    AR_CONFIG_FIELD(SLAM.KPILogger.extended),
    AR_CONFIG_FIELD(SLAM.KPILogger.target),
    AR_CONFIG_FIELD(SLAM.KPILogger.kpiDeviceLogFile),
    AR_CONFIG_FIELD(SLAM.KPILogger.kpiRendererLogFile),
    AR_CONFIG_FIELD(SLAM.KPILogger.kpiFrontEndLogFile),
    AR_CONFIG_FIELD(SLAM.KPILogger.kpiFrontEndExtLogFile),
    AR_CONFIG_FIELD(SLAM.KPILogger.kpiBackEndLogFile),
    AR_CONFIG_FIELD(SLAM.DataSender.ip),
    AR_CONFIG_FIELD(SLAM.MapPointCache.percentageDropRandom),
    AR_CONFIG_FIELD(SLAM.MapPointCache.percentageDropByScore),
    AR_CONFIG_FIELD(SLAM.MapGraph.essentialGraphThreshold),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.mode", SLAM.KeypointDetector.mode),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.numLevels", SLAM.KeypointDetector.numLevels),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.fastThresholdAlt1", SLAM.KeypointDetector.fastThresholdLevel2),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.fastThresholdAlt2", SLAM.KeypointDetector.fastThresholdLevel1),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.fastThreshold", SLAM.KeypointDetector.fastThresholdLevel0),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.harrisThreshold", SLAM.KeypointDetector.harrisThreshold),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.maxPointsPerCell", SLAM.KeypointDetector.maxPointsPerCell),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.maxPoints", SLAM.KeypointDetector.maxPoints),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.enabled", SLAM.KeypointDetector.dynamicEnabled),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.lowSigma", SLAM.KeypointDetector.lowSigma),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.lowBarrier", SLAM.KeypointDetector.lowBarrier),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.medSigma", SLAM.KeypointDetector.medSigma),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.medBarrier", SLAM.KeypointDetector.medBarrier),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.highSigma", SLAM.KeypointDetector.highSigma),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.highBarrier", SLAM.KeypointDetector.highBarrier),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.unkeyedFlag", SLAM.KeypointDetector.gradientOnLowerLevel),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.boostSparseCells", SLAM.KeypointDetector.boostSparseCells),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.Dynamic.unkeyedText", SLAM.KeypointDetector.staticMaskFileName),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.useRobustFastHarris", SLAM.KeypointDetector.useRobustFastHarris),
    AR_CONFIG_FIELD_AS("Vesk.SLAM.KeypointDetector.skipPointFiltering", SLAM.KeypointDetector.skipPointFiltering),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.useAccuratePatchWarping),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.minContrast),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.limitNccBrightness),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.limitNccContrast),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.patchWarpingMethod),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.ESMMethod.numModelParameters),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.ESMMethod.typeApperance),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.ESMMethod.patchSize),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.ESMMethod.maxIterations),
    AR_CONFIG_FIELD(SLAM.MapPointFinder.ESMMethod.maxRMSE),
    AR_CONFIG_FIELD(SLAM.MapCopier.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.MapCopier.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.MapCopier.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.MapCopier.includeSecondLevelNeighbors),
    AR_CONFIG_FIELD(SLAM.Renderables.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map2d.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map2d.ImagePoints.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map2d.ImagePoints.size),
    AR_CONFIG_FIELD(SLAM.Renderables.Map2d.ImagePoints.visualizeVariance),
    AR_CONFIG_FIELD(SLAM.Renderables.Map2d.ImagePoints.drawDroppedPoint),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.unknownsEnabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Points.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Points.size),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Points.mode),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Points.showOutliers),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Normals.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Normals.size),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Normals.unkeyedFlag),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Keyframes.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.Keyframes.size),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.FilterResults.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.ICPPoints.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.ICPPoints.renderAllPoints),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.ICPPoints.size),
    AR_CONFIG_FIELD(SLAM.Renderables.Map3d.ICPPoints.mode),
    AR_CONFIG_FIELD(SLAM.Renderables.OnscreenText.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.OnscreenText.fontSize),
    AR_CONFIG_FIELD(SLAM.Renderables.Terrain.enabled),
    AR_CONFIG_FIELD(SLAM.Renderables.Terrain.color),
    AR_CONFIG_FIELD(SLAM.Renderables.Terrain.unkeyedByte),
    AR_CONFIG_FIELD(SLAM.Coupler.enabled),
    AR_CONFIG_FIELD(SLAM.Coupler.minCorrespondencesToInitialize),
    AR_CONFIG_FIELD(SLAM.Coupler.minDistance),
    AR_CONFIG_FIELD(SLAM.Coupler.minDistanceAngle),
    AR_CONFIG_FIELD(SLAM.Coupler.minAngleAngle),
    AR_CONFIG_FIELD(SLAM.Coupler.framesDelayForCriteriaTrigger),
    AR_CONFIG_FIELD(SLAM.Coupler.unkeyedFlag1),
    AR_CONFIG_FIELD(SLAM.Coupler.maxKeyframesEverAdded),
    AR_CONFIG_FIELD(SLAM.Coupler.maxKeyframesActive),
    AR_CONFIG_FIELD(SLAM.Coupler.numKeyframesForHighKeyframeScenario),
    AR_CONFIG_FIELD(SLAM.Coupler.minDistanceForHighKeyframeScenario),
    AR_CONFIG_FIELD(SLAM.Coupler.minDistanceAngleForHighKeyframeScenario),
    AR_CONFIG_FIELD(SLAM.Coupler.minAngleAngleForHighKeyframeScenario),
    AR_CONFIG_FIELD(SLAM.Coupler.unkeyedFlag2),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.maxInvDepthVarianceRobustnessCheck),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.maxInvDepthVarianceRobustnessInterimCheck),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.maxProgressVarianceCheck),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.minNumMeasurementsRobustnessCheck),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.minNumMeasurementsProgressCheck),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.minNumMeasurementsForPositionUpdate),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.randomizeNoise),
    AR_CONFIG_FIELD(SLAM.Tracker.Point1DInformationFilter.computeWorld3DCovariance),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.cosMinAngleForRobustPoint),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.cosMinAngleForTriangulation),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.cosMinAngleForEssentialMatrixPose),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.updateThreshold),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.minInitialPoints),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.maxPointsPerCell),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.maxLostPointRatio),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.continuousModeEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.motionThreshold),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.esmEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.motionModelEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.searchTwice),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.stopSearchTwiceRatio),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.enabledTukey),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.fixedMaxTukeyErr),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.confidence),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.outlierRate),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.minIterations),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.maxIterations),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.checkForRepeatedCorrespondences),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.homographyEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.essentialmatrixEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.InitializationTracker.Verifier.maxErrPix),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.tracker),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.framesToSkip),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.addInitialTargetCorrespondencesToMap),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.makeInitialTargetCorrespondencesConstant),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.enforceAccelerometerInDepthmapInit),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.requestAdditionalCorrespondences),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.acceptAnyInitialPose),
    AR_CONFIG_FIELD(SLAM.Tracker.MapInitializer.estimateWorldCoordinateFrame),
    AR_CONFIG_FIELD(SLAM.Tracker.RelocatorSBI.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.RelocatorSBI.ESMType),
    AR_CONFIG_FIELD(SLAM.Tracker.RelocatorSBI.maxError),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.useTrackingStats),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.createPrior),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.maxFrames),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.maxError),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.imageSize),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.minOverlap),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.ESMType),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.tightenMaxError),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.maxReprojErrorToStore),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.minNumTrackedPointsToStore),
    AR_CONFIG_FIELD(SLAM.Tracker.ImageAlignmentTracker.minNumConsecutivesTrackedFrameToStore),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.framesToSkip),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.ESMType),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.maxErr),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.minOverlap),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.minOverlapToSwap),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.minErrToSwap),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.minConfForFixedRef),
    AR_CONFIG_FIELD(SLAM.Tracker.AnytimeTracker.minIntensityVarToTrack),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.newMode),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minDistance),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minDistanceAngle),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minAngleAngle),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minDistanceCoverage),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minDistanceDepthCoverage),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minDepthCoverage),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.framesDelayForCriteriaTrigger),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.addingKeyframesEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.enableTimeMode),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.timeMode),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.timeModeFixedRate),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.checkImageForKeypoints),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.maxKeyframesEverAdded),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.maxkeyframesActive),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.numObsForLowFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.numObsForHighFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minKeyframeDistanceForLowFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minKeyframeAngleForLowFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minKeyframeDistanceForHighFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.minKeyframeAngleForHighFeatureScenario),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.maxAsyncStreamOffset),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.unkeyedInt),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.useImagePointsLikeMapPoints),
    AR_CONFIG_FIELD(SLAM.Tracker.KeyframeSelector.keyframeDistanceMode),
    AR_CONFIG_FIELD(SLAM.Tracker.ImagePoint.nccScoreMinimum),
    AR_CONFIG_FIELD(SLAM.Tracker.MapPoint.nccScoreMinimum),
    AR_CONFIG_FIELD(SLAM.Tracker.MapPoint.nccScoreGood),
    AR_CONFIG_FIELD(SLAM.Tracker.Vorel.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.Vorel.binaryLoggerEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.unkeyedInt),
    AR_CONFIG_FIELD(SLAM.Tracker.forceOutputExternalPose),
    AR_CONFIG_FIELD(SLAM.Tracker.relocateFromExternalTracker),
    AR_CONFIG_FIELD(SLAM.Tracker.relocateOnApproximateTracking),
    AR_CONFIG_FIELD(SLAM.Tracker.generateTrackingMask),
    AR_CONFIG_FIELD(SLAM.Tracker.logPostedPoses),
    AR_CONFIG_FIELD(SLAM.Mapper.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.synchronousMode),
    AR_CONFIG_FIELD(SLAM.Mapper.attachMapThreadToJniEnv),
    AR_CONFIG_FIELD(SLAM.Mapper.unkeyedFlag),
    AR_CONFIG_FIELD(SLAM.Mapper.dspLogLevel),
    AR_CONFIG_FIELD(SLAM.Mapper.Stereo.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.Stereo.epipolarTestMinDepth),
    AR_CONFIG_FIELD(SLAM.Mapper.Stereo.epipolarTestInfinityDepth),
    AR_CONFIG_FIELD(SLAM.Mapper.Stereo.epipolarPixDistanceThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.LargeMapCreationTest.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.LargeMapCreationTest.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.LargeMapCreationTest.keyframeSteps),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.occlusionHandlingEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.storeDepth),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.storeColor),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.copyImagesInMapper),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.serializeCalls),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.addTargetCorrespondencesToMap),
    AR_CONFIG_FIELD(SLAM.Mapper.KeyframeCreator.epipolarConstraintEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.ExportPath.path),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.billboards),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.keyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.keyframePaths),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.mapPoints),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.icp),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.connectivityGraph),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.origin),
    AR_CONFIG_FIELD(SLAM.Mapper.X3DRevisionsExport.unkeyedFlag),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.GroundTruth.poses),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.GroundTruth.depth),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.GroundTruth.normals),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.mapCopyingEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.useCopyAroundMaster),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.useCopyAroundPose),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.maxVotingTimeBeforeWarning),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.shouldIncreaseKeyframeGroupAfterLoadingMap),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.minMasterKeyframeImprovementForCopy),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.mutexLoggingThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.mutexWarningThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.useMapPointRemovalList),
    AR_CONFIG_FIELD(SLAM.Mapper.MapManager.maxMapPointSightings),
    AR_CONFIG_FIELD(SLAM.Mapper.PointsFromDepth.depthMapCamRelAngle),
    AR_CONFIG_FIELD(SLAM.Mapper.PointsFromDepth.depthMinDistance),
    AR_CONFIG_FIELD(SLAM.Mapper.PointsFromDepth.depthMaxDistance),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.referenceMethod),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.sampleGrid),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.maxPoints),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.bilateralFilterWidth),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.samplingStep),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.unkeyedInt),
    AR_CONFIG_FIELD(SLAM.Mapper.ICPFeatureExtractor.unkeyedFlag),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.sleepMilliseconds),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.copyMapAfterMilliseconds),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.PatchNormalEstimator.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.inlierObservationRadius),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.minUrgency),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.covarianceSearchEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.nonmatchingMapPointThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.epipolarConstraintEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.observationInlierRadius),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxPointsToTestPerRun),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxMsPerRun),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.mapPointSkipKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.lowSigma),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.lowBarrier),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.medSigma),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.medBarrier),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.highSigma),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.FastHarris.highBarrier),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.PointEval.nccThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.PointEval.scoreThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.distanceWeight),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.overlapWeight),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.scaleWeight),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.unkeyedFloat1),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.unkeyedFloat2),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.minNumObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.minFactDepth),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.HeightfieldMapMeshMaker.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.HeightfieldMapMeshMaker.size),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.HeightfieldMapMeshMaker.fitPlane),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.HeightfieldMapMeshMaker.use3DFilter),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.HeightfieldMapMeshMaker.textureMesh),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.fixRefKeyframe),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.numAdditionalLinks),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.exportMap),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.doFullBA),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.debugChecksEnabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.MapLoader.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration.targetNumKeyframes),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.numScales),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.useWeightedErrorReport),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.useOldQualityMetric),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.useDistributionErrorQualityMetric),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.TrackingMaskPath.path),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.nrUsedKeyframes),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxScale),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxVisualPoints),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.poseRefinementWeight),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.standaloneEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.standaloneMaxRMSE),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.minInitFrameCoverage),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.minFrameCoverage),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.minRatioOfInliers),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxConditionNumber),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.numKeyframesForConditionNum),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.useDenseVerification),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoiseRange),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxDepthMapMisalignment),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxMotionDistancePerFrame),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.useRapvis),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPKeyframeTracker.weightFunction),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPFusionTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPFusionTracker.standaloneEnabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPFusionTracker.optimized),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ICPFusionTracker.pixelStep),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.useNccWeights),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.useScreenPosWeights),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.unkeyedFlag),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.unkeyedFloat),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.fastMultipleHypotheses),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.earlyGiveUp),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.frameRateAdaption),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.adaptNCCThresholds),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.depthMapAccuracyMinAbs),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.depthMapAccuracyRelative),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.firstLevelRadius),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.firstLevelMaxMatches),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.firstLevelMaxTestsRatio),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.anyLevelRadius),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.anyLevelMaxMatches),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.anyLevelMaxTestsRatio),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.refinementRadius),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.refinementMaxMatches),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.refinementMaxTestsRatio),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.pushSearchRadius),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.nccVarianceThreshold),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.adaptSearchRadius),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.minTrackingNum),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.minGoodTrackedPointNum),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.minTrackedPointsWithImgPtsTracking),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.useMultiCorrespondencesSearch),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.maxMultiCorrespondencesPerPoint),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.enableMultiThreadedRefinement),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.numWorkerThreads),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxIterations),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxChecks),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxErr),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxErrRelaxed),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.minPts),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxRefineErr),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxRefineErrRelaxed),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.minRefinePts),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointTracker.TrackedPointsVerifier.maxPasses),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.legacyMatchingMode),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.minScoreDist),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.generateDebugStr),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.PoseTracking.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.PoseTracking.maxPixCov),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.ImagePointTracker.PoseTracking.maxMatches),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointWithDepthTracker.enabled),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.MapPointWithDepthTracker.poseRefinementWeight),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.PoseRefiner.annealingIterations),
    AR_CONFIG_FIELD(SLAM.Tracker.MapTracker.PoseRefiner.annealingSigmaPix),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.innerLoops),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.initRegularization),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.maxDeltaThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.deltaErrorThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.relErrorThreshold),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.errorBound),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.maxNumIterations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.discardSemiConstantMapPoints),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.semiConstantNumObs),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.semiConstantRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.maxMovableKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.useOnlyInSliceObservation),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.useStereoObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.sliceSelectionMethod),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.resetVelocityOnEachFrame),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.gyroAlpha),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.accelAlpha),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.VsbAlpha),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.addedScaleDrift),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.useTukeyLoss),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.trimInertialConstraints),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat1),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat2),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat3),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat4),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.translationWeight),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.rotationWeight),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumInnerKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumOuterKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterOldSyncTask.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterOldSyncTask.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterOldSyncTask.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.BundleAdjusterOldSyncTask.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.unkeyedInt),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enableApproxAssessment),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.minimumMapSize),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.numLatestKeyframesExcluded),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxObsForImportantMapPt),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxObsForCriticalMapPt),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxImportantMapPts),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxCriticalMapPts),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxObsScaleBin),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxObsAngularBin),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxRebuildHistogram),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxFractionHighImpObs),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.minFractionLowImpObs),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.estimateBlur),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframesInSlice),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.minSharedObservations),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.minObservationsRatio),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.coverageScaleFactor),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.binFactor),
    AR_CONFIG_FIELD(SLAM.Mapper.SynchronousTasks.RelocatorSyncTask.enabled),
    AR_CONFIG_FIELD(SLAM.Mapper.ProcessNoise.varAccelNoise),
    AR_CONFIG_FIELD(SLAM.Mapper.ProcessNoise.varGyroNoise),
    AR_CONFIG_FIELD(SLAM.Mapper.Visualization.mapPoints),
    AR_CONFIG_FIELD(SLAM.Mapper.Visualization.keyframes),
    AR_CONFIG_FIELD(SLAM.Mapper.Visualization.observations),
    AR_CONFIG_FIELD(SLAM.Mapper.Visualization.anchors),
    AR_CONFIG_FIELD(SLAM.Mapper.Visualization.normals),
    };
    return all;
}

#undef AR_CONFIG_FIELD
#undef AR_CONFIG_FIELD_AS

struct Row {
    bool keyed = false;
    std::string key;
    std::string type;
    std::string value; // the default in the table
};

inline std::vector<Row> tableRows() {
    std::vector<Row> rows;
    std::ifstream in(SLAM_TEST_DATA_DIR "/ConfigKeys.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        Row r;
        std::string keyed;
        std::getline(cols, keyed, '\t');
        std::getline(cols, r.key, '\t');
        std::getline(cols, r.type, '\t');
        std::getline(cols, r.value);
        r.keyed = keyed == "key";
        rows.push_back(r);
    }
    return rows;
}

// The kind a table type is stored as.
inline Kind kindOf(const std::string& type) {
    if (type == "bool") return Kind::Bool;
    if (type == "int32") return Kind::Int32;
    if (type == "uint32" || type == "bits32" || type == "enum32") return Kind::UInt32;
    if (type == "uint8" || type == "enum8") return Kind::UInt8;
    if (type == "float") return Kind::Float;
    if (type == "Path" || type == "string") return Kind::Text;
    return Kind::Vec;
}

// The table text of a value as the given type holds it.
inline Value parseValue(const std::string& type, const std::string& text) {
    Value v;
    v.kind = kindOf(type);
    switch (v.kind) {
    case Kind::Bool: v.integer = text == "true"; break;
    case Kind::Float: v.real = std::strtof(text.c_str(), nullptr); break;
    case Kind::Text: v.text = text == "empty" ? std::string() : text; break;
    case Kind::Vec: {
        std::istringstream in(text);
        std::string number;
        while (in >> number) v.vec.push_back(std::strtof(number.c_str(), nullptr));
        break;
    }
    default: v.integer = std::strtoll(text.c_str(), nullptr, 10); break;
    }
    return v;
}

inline std::string show(const Value& v) {
    std::ostringstream out;
    out.precision(9);
    switch (v.kind) {
    case Kind::Float: out << v.real << "f"; break;
    case Kind::Text: out << '"' << v.text << '"'; break;
    case Kind::Vec:
        for (float x : v.vec) out << x << " ";
        break;
    default: out << v.integer; break;
    }
    return out.str();
}

// Same kind and the same value (floats exactly).
inline ::testing::AssertionResult sameValue(const std::string& key, const Value& expected, const Value& actual) {
    bool same = expected.kind == actual.kind;
    if (same) switch (expected.kind) {
        case Kind::Float: same = expected.real == actual.real; break;
        case Kind::Text: same = expected.text == actual.text; break;
        case Kind::Vec: same = expected.vec == actual.vec; break;
        default: same = expected.integer == actual.integer; break;
        }
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key << ": expected " << show(expected) << " (kind "
                                         << static_cast<int>(expected.kind) << "), field holds " << show(actual)
                                         << " (kind " << static_cast<int>(actual.kind) << ")";
}

// A non-default word for every enumeration key and the value it stands for.
struct EnumWord {
    const char* key;
    const char* word;
    int64_t value;
};
inline const std::vector<EnumWord>& nonDefaultWords() {
    static const std::vector<EnumWord> words = {
        {"Vesk.SLAM.KPILogger.target", "file", 1},
        {"Vesk.SLAM.KeypointDetector.mode", "object", 2},
        {"Vesk.SLAM.MapPointFinder.patchWarpingMethod", "esm_method", 4}, // useAccuratePatchWarping is false
        {"Vesk.SLAM.Tracker.MapInitializer.tracker", "depthmapwithtarget", 5},
        {"Vesk.SLAM.Tracker.RelocatorSBI.ESMType", "sim2", 1},
        {"Vesk.SLAM.Tracker.ImageAlignmentTracker.ESMType", "SE2", 0},
        {"Vesk.SLAM.Tracker.AnytimeTracker.ESMType", "se2", 0},
        {"Vesk.SLAM.Tracker.KeyframeSelector.keyframeDistanceMode", "GroupOnly", 3},
        {"Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.weightFunction", "HUBER_SINGLE", 3},
        {"Vesk.SLAM.Mapper.ICPFeatureExtractor.referenceMethod", "GRID", 0},
        {"Vesk.SLAM.Renderables.Map3d.Points.mode", "TRACKING", 1},
        {"Vesk.SLAM.Renderables.Map3d.ICPPoints.mode", "normals", 2},
    };
    return words;
}

inline bool isEnumType(const std::string& type) { return type == "enum8" || type == "enum32" || type == "bits32"; }

// A text for the key of row number index that differs from its default and
// from every other key's text.
inline std::string distinctText(const Row& row, size_t index) {
    if (isEnumType(row.type)) {
        for (const EnumWord& w : nonDefaultWords())
            if (row.key == w.key) return w.word;
        ADD_FAILURE() << row.key << " has no non-default word";
        return "";
    }
    switch (kindOf(row.type)) {
    case Kind::Bool: return row.value == "true" ? "false" : "true";
    case Kind::Int32: return std::to_string(1000 + index);
    case Kind::UInt32: return std::to_string(2000 + index);
    case Kind::Float: return std::to_string(0.5 + 0.25 * static_cast<double>(index));
    case Kind::Text: return "text_" + std::to_string(index);
    default: {
        std::string text;
        const size_t n = parseValue(row.type, row.value).vec.size();
        for (size_t i = 0; i < n; ++i)
            text += (i ? " " : "") + std::to_string(static_cast<double>(index) + 0.25 * static_cast<double>(i + 1));
        return text;
    }
    }
}

// Every key of the table with its distinct text.
inline std::map<std::string, std::string> everyKeyTexts() {
    std::map<std::string, std::string> texts;
    const std::vector<Row> rows = tableRows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].keyed) texts[rows[i].key] = distinctText(rows[i], i);
    return texts;
}

// A configuration tree holding the given keys.
inline void fillTree(AR::Common::ConfigNode& root, const std::map<std::string, std::string>& texts) {
    for (const auto& kv : texts) root.setDescendentAttribute(kv.first, kv.second);
}

inline const Field* fieldOf(const std::string& key) {
    for (const Field& f : fields())
        if (key == f.key) return &f;
    return nullptr;
}
inline const Row* rowOf(const std::vector<Row>& rows, const std::string& key) {
    for (const Row& r : rows)
        if (key == r.key) return &r;
    return nullptr;
}

} // namespace testing
} // namespace SLAM
