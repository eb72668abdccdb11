// The SLAM configuration: the record SLAM::Config_Vesk with every parameter
// of the SLAM side (map-point finder, keypoint detector, trackers, mapper and
// its tasks, map copying, renderables, coupler), and the keyframe distance
// mode that trackers also read on its own.
//
// Every field is named after the last component of its key and sits in the
// group of the key's path, so "Vesk.SLAM.Mapper.Stereo.enabled" is
// config.SLAM.Mapper.Stereo.enabled. Two exceptions:
// - the keypoint detector group is the corner detector's own CONFIG (the
//   mapper hands it to the detector by reference), so its fields keep the
//   detector's names: "fastThreshold" is fastThresholdLevel0 (the two
//   thresholds of the coarser levels follow it when the key is given),
//   "Dynamic.enabled" is dynamicEnabled, "Dynamic.lowSigma" .. "highBarrier"
//   are lowSigma .. highBarrier, "Dynamic.boostSparseCells" is
//   boostSparseCells;
// - the three InitializationTracker angles are given in degrees and hold
//   cosines once the XML reader has run.
// Fields without a key sit in the group of the key before them.
//
// A plain value: constructed with the defaults below (the ones ConfigDefault
// writes), overwritten once by ConfigFromXML, then read by the components
// built from it, which copy values or keep a reference to one group. No lock:
// it is filled before any of those components exist.
#pragma once

#include "AR/CV/FASTHarris.h"
#include "AR/Common/Path.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace SLAM {

// Which keyframes of the map copy the keyframe distance measures against
// ("Vesk.SLAM.Tracker.KeyframeSelector.keyframeDistanceMode").
enum class KEYFRAME_DISTANCE_CHECK_MODE : uint8_t {
    // Scoped enumeration with fixed numbers and a one-byte type, so a mode converts to or from a
    // number only by an explicit cast. The value 0 is also the default of
    // KeyframeSelector.keyframeDistanceMode.
    All = 0,        // every active keyframe
    LastOnly = 1,   // the last active keyframe
    OnlineOnly = 2, // the active keyframes not loaded from a map file
    GroupOnly = 3,  // the keyframes of the map's active keyframe group
};

// "All", "LastOnly", "OnlineOnly" or "GroupOnly", in any letter case. Any other
// text (or none) is logged and gives false, leaving mode as it was.
bool parseKeyframeDistanceCheckMode(const char* text, KEYFRAME_DISTANCE_CHECK_MODE& mode);

// Values of the enumerations that the configuration gives as words.
enum class MapInitializerTracker : uint8_t { External = 2, InitTracker = 3, DepthMap = 4, DepthMapWithTarget = 5, Stereo = 6 };
// SE2 is rotation plus translation in the image plane, three parameters; Sim2 adds a uniform scale
// as the fourth. The relocator defaults to SE2, while the image alignment and anytime trackers
// default to Sim2.
enum class ESMType : uint8_t { SE2 = 0, Sim2 = 1 };
// The zero value means no weighting, but the tracker's default is TUKEY, so a zero-filled variable
// of this type is not the same as a default-constructed configuration.
enum class ICPWeightFunction : uint32_t { NONE = 0, TUKEY = 1, TUKEY_SINGLE = 2, HUBER_SINGLE = 3 };
// The default used below is NORMAL, not the zero value GRID, so clearing a
// Config_ICPFeatureExtractor to zero would change the method.
enum class ICPReferenceMethod : uint8_t { GRID = 0, NORMAL = 1 };
enum class MapPointsRenderMode : uint8_t { regular = 0, tracking = 1 };
// Shares regular and tracking with MapPointsRenderMode but has normals as well. The two are
// separate scoped types, so a mode for one kind of point can't be assigned to the other by
// accident.
enum class ICPPointsRenderMode : uint8_t { regular = 0, tracking = 1, normals = 2 };

// Bits of "Vesk.SLAM.KPILogger.target".
enum KPILoggerTarget : uint32_t { KPI_TARGET_FILE = 1, KPI_TARGET_CONSOLE = 2 };

// "Vesk.SLAM.Mapper.": handed alone, by reference, to the mapper's map-command manager.
struct Config_Mapper {
    // The initializers in this record repeat the values ConfigDefault writes. A default changed
    // here has to be changed there too, or a record that was only constructed and one that went
    // through ConfigDefault will differ.
    bool enabled = true;
    bool synchronousMode = false; // the large-map test turns it on
    bool attachMapThreadToJniEnv = false;
    // A field without a key gets no value of its own from the XML, so its initializer stands
    // unless code assigns it. This holds for the other unkeyed fields as well.
    bool unkeyedFlag = false;
    int32_t dspLogLevel = 3;

    // The pattern of the whole record: a nested type named Config_ plus the key component, and
    // directly after it one member named exactly like the component. Renaming a member therefore
    // breaks the match between the key's path and the field's path.
    struct Config_Stereo {
        bool enabled = true;
        // Near end of the depth range whose far end is epipolarTestInfinityDepth, so it has to
        // stay below that value: 0.3 against 100 by default.
        float epipolarTestMinDepth = 0.3f;
        float epipolarTestInfinityDepth = 100.f;
        // Measured in pixels, unlike the two depths above it.
        float epipolarPixDistanceThreshold = 2.5f;
    } Stereo;

    struct Config_LargeMapCreationTest {
        bool enabled = false; // forces synchronous mode and no keyframe removal
        // Equal to KeyframeRemoverSyncTask.maxKeyframes by default but independent of it. The test
        // switches the remover off, so that other limit does not hold the map down while the test
        // runs.
        int32_t maxKeyframes = 200;
        int32_t keyframeSteps = 5;
    } LargeMapCreationTest;

    struct Config_KeyframeCreator {
        bool occlusionHandlingEnabled = false;
        bool storeDepth = false;
        bool storeColor = false;
        bool copyImagesInMapper = true;
        bool serializeCalls = false;
        bool addTargetCorrespondencesToMap = false;
        // MapPointObservationFinder has a switch of the same name. The two are separate fields, so
        // turning the constraint off here leaves it on there.
        bool epipolarConstraintEnabled = true;
    } KeyframeCreator;

    struct Config_X3DRevisionsExport {
        bool enabled = false;
        struct Config_ExportPath {
            // The key ends in "path", which is why the value sits in a small struct of its own
            // instead of being a Path member called ExportPath. The default is a bare file name
            // without a folder.
            AR::Common::Path path = AR::Common::Path(std::string("MapRevisions.x3d"));
        } ExportPath;
        bool billboards = true;
        bool keyframes = true;
        bool keyframePaths = true;
        bool mapPoints = true;
        bool icp = false;
        bool connectivityGraph = false;
        bool origin = true;
        bool unkeyedFlag = true;
    } X3DRevisionsExport;

    struct Config_MapManager {
        struct Config_GroundTruth {
            // These three are plain strings, unlike the export and log locations, which are
            // AR::Common::Path values.
            std::string poses;
            std::string depth;
            std::string normals;
        } GroundTruth;
        bool mapCopyingEnabled = true;
        // This and useCopyAroundPose are two independent flags, not one choice. Nothing in the
        // record makes them exclusive, so switching to the other kind of copy means setting both.
        bool useCopyAroundMaster = false;
        bool useCopyAroundPose = true;
        float maxVotingTimeBeforeWarning = 0.001f;
        bool shouldIncreaseKeyframeGroupAfterLoadingMap = false;
        float minMasterKeyframeImprovementForCopy = 0.03f;
        float mutexLoggingThreshold = 1e9f;
        float mutexWarningThreshold = 1e9f;
        bool useMapPointRemovalList = false;
        int32_t maxMapPointSightings = 1000;
    } MapManager;

    struct Config_PointsFromDepth {
        float depthMapCamRelAngle = -1.f;
        // Lower end of the accepted depth range. It has to stay below depthMaxDistance, or no
        // depth could satisfy both limits.
        float depthMinDistance = 0.04f;
        float depthMaxDistance = 2.f;
    } PointsFromDepth;

    // The ICP feature extractor keeps a reference to this group.
    struct Config_ICPFeatureExtractor {
        // The extractor refers to this group instead of copying it, so the record must stay at its
        // address for as long as the extractor lives, and a later write here would be visible to
        // it.
        ICPReferenceMethod referenceMethod = ICPReferenceMethod::NORMAL;
        int32_t sampleGrid = 16;
        int32_t maxPoints = 2000;
        int32_t bilateralFilterWidth = 3;
        int32_t samplingStep = 1;
        int32_t unkeyedInt = 2;
        bool unkeyedFlag = false;
    } ICPFeatureExtractor;

    struct Config_AsynchronousMapperTaskManager {
        // Milliseconds, so 250 is a quarter of a second. Units differ between groups: the bundle
        // adjuster's timeOut is in seconds and its longest preintegration in nanoseconds.
        int32_t sleepMilliseconds = 250;
        int32_t copyMapAfterMilliseconds = 250;
        struct Config_PatchNormalEstimator {
            bool enabled = true;
        } PatchNormalEstimator;
        struct Config_MapPointObservationFinder {
            bool enabled = true;
            // Separate from the OutlierDetector's observationInlierRadius, which is six times as
            // wide by default (12 against 2). Changing one does not move the other.
            float inlierObservationRadius = 2.f;
            int32_t minUrgency = 5;
            bool covarianceSearchEnabled = false;
            // Signed because the default is -1, a value no count can have. Switching to an
            // unsigned type would turn it into a huge threshold.
            int32_t nonmatchingMapPointThreshold = -1;
            int32_t maxKeyframes = 16;
            // This limit and the ratio after it recur in several groups, each with its own copy. A
            // minimum ratio of 0 is met by any share, so with the defaults the number of shared
            // observations is the one that restricts the choice.
            int32_t minSharedObservations = 10;
            float minObservationsRatio = 0.f;
            bool epipolarConstraintEnabled = true;
        } MapPointObservationFinder;
        struct Config_OutlierDetector {
            bool enabled = true;
            float observationInlierRadius = 12.f;
            // Works together with maxMsPerRun: 5 ms spread over 200 points leaves 25 microseconds
            // for each. If a test takes longer than that on average, a time-limited run ends
            // before it reaches this count.
            uint32_t maxPointsToTestPerRun = 200;
            float maxMsPerRun = 5.f;
            int32_t mapPointSkipKeyframes = 5;
            // Turn this off when two runs over the same input have to give the same result; the
            // number of points tested then no longer hangs on the speed of the machine.
            bool maxTimeBasedRun = true; // results then depend on timing
        } OutlierDetector;
        struct Config_MapPointsDensifier {
            struct Config_FastHarris {
                // Three pairs of sigma and barrier, rising from low to high. The names match the
                // dynamic fields of KeypointDetector but the values are separate: of the six only
                // highSigma differs, 25 here and 40 there.
                int32_t lowSigma = 5;
                int32_t lowBarrier = 15;
                int32_t medSigma = 15;
                int32_t medBarrier = 25;
                int32_t highSigma = 25;
                int32_t highBarrier = 35;
            } FastHarris;
            struct Config_PointEval {
                // Lower than scoreThreshold by default, 100 against 110. They are two separate
                // limits, so raising one does not raise the other.
                int32_t nccThreshold = 100;
                int32_t scoreThreshold = 110;
            } PointEval;
            struct Config_KeyframeEval {
                float distanceWeight = 1.f;
                float overlapWeight = 1.f;
                // As a weight, 0 takes the scale term out of a weighted sum, while distance and
                // overlap count equally at 1.
                float scaleWeight = 0.f;
                float unkeyedFloat1 = 0.08726646f;
                float unkeyedFloat2 = 0.f;
            } KeyframeEval;
            bool enabled = true;
            int32_t maxKeyframes = 16;
            int32_t minSharedObservations = 10;
            float minObservationsRatio = 0.f;
            int32_t minNumObservations = 4;
            float minFactDepth = 0.4f;
        } MapPointsDensifier;
        struct Config_MapMeshMaker {
            bool enabled = false;
            struct Config_HeightfieldMapMeshMaker {
                // On by default inside a group that is off, so setting MapMeshMaker.enabled is
                // enough to get the heightfield maker and no second switch is needed.
                bool enabled = true;
                float size = 10.f;
                bool fitPlane = false;
                bool use3DFilter = false;
                bool textureMesh = false;
            } HeightfieldMapMeshMaker;
        } MapMeshMaker;
        struct Config_LoopCloser {
            // Off by default, so the other fields of this group matter only once it is turned on.
            bool enabled = false;
            bool fixRefKeyframe = true;
            uint32_t numAdditionalLinks = 0;
            bool exportMap = false;
            bool doFullBA = true;
            bool debugChecksEnabled = false;
            // No key sets these two: the closing's bundle adjustment goes to
            // the asynchronous loop-closure BA task, and the gap merge is the
            // default one.
            bool scheduleAsyncBA = true;
            // Kept as a field although no key writes it, so code that fills the record by hand can
            // still choose the other merge.
            bool useMergeGapMapPoints3x = false;
        } LoopCloser;
        struct Config_MapSaver {
            bool enabled = true;
        } MapSaver;
        struct Config_MapLoader {
            bool enabled = true;
        } MapLoader;
        struct Config_OnlineCalibration {
            bool enabled = true;
            int32_t targetNumKeyframes = 24;
        } OnlineCalibration;
    } AsynchronousMapperTaskManager;

    struct Config_SynchronousTasks {
        struct Config_BundleAdjusterSyncTask {
            // This task has no enabled switch of its own. The switches sit one level down, in
            // Local, Inertial and DWO, and of these only Local is on by default.
            bool innerLoops = true;
            float initRegularization = 1.f;
            float maxDeltaThreshold = 1e-5f;
            // A limit of 0 on the absolute change of the error is met at most when the error stops
            // falling altogether, which leaves the relative limit after it as the practical one.
            float deltaErrorThreshold = 0.f;
            // Relative, so it does not depend on the size of the problem: a fall from 100 to
            // 99.9995 is a change of 5e-6 and lies under the limit, while a fall from 100 to 99.99
            // is 1e-4 and lies above it.
            float relErrorThreshold = 1e-5f;
            float errorBound = 1e-5f;
            float timeOut = 0.2f; // seconds; 0: none. Results then depend on timing
            // The second bound beside timeOut. 0.2 s over five iterations is 40 ms each, so on a
            // slice where an iteration takes longer, time runs out before the count does. Raising
            // this alone then changes nothing.
            uint32_t maxNumIterations = 5;
            // The count and the ratio after it describe what is semi-constant; they have a use as
            // long as such points are to be discarded.
            bool discardSemiConstantMapPoints = true;
            uint32_t semiConstantNumObs = 5;
            float semiConstantRatio = 0.6f;
            bool multithreading = true; // results then depend on timing
            struct Config_Local {
                bool enabled = true;
                int32_t minSharedObservations = 10;
                float minObservationsRatio = 0.f;
                // Total size of the slice, of which maxMovableKeyframes may change. At the
                // defaults a full slice has 32 - 16 = 16 keyframes that stay put and tie the
                // moving ones to the rest of the map. Keep the movable number at or below this
                // one.
                uint32_t maxKeyframes = 32;
                uint32_t maxMovableKeyframes = 16;
                bool useOnlyInSliceObservation = true;
                bool useStereoObservations = true;
                // A bare number without an enumeration, so the compiler can't catch an unsupported
                // value.
                int32_t sliceSelectionMethod = 1;
            } Local;
            struct Config_Inertial {
                bool enabled = false;
                bool resetVelocityOnEachFrame = true;
                float gyroAlpha = 0.1f;
                float accelAlpha = 0.1f;
                float VsbAlpha = 0.5f;
                float addedScaleDrift = 0.f;
                bool useTukeyLoss = false;
                bool trimInertialConstraints = false;
                float unkeyedFloat1 = 100.1f;
                float unkeyedFloat2 = 100.25f;
                float unkeyedFloat3 = 0.5f;
                float unkeyedFloat4 = 0.5f;
                float translationWeight = 0.001f;
                // With the default of 0 a rotation term multiplied by this weight drops out, while
                // the translation term keeps its small weight of 0.001.
                float rotationWeight = 0.f;
                // The longest preintegration used, in nanoseconds like the IMU
                // samples' stamps ("SFConfig.SliceMapping.inertial.maxIntegratedTime",
                // 2 s); the preintegrator and the bundle adjuster take it in seconds.
                float unkeyedFloat5 = 2e9f;
            } Inertial;
            struct Config_DWO {
                bool enabled = false;
                // Ten times the requirement of Local: a keyframe sharing 50 observations would
                // pass there and fail here.
                int32_t minSharedObservations = 100;
                float minObservationsRatio = 0.f;
                // maxNumKeyframes holds the sum of this and the next field, 3 + 10 = 13. It is
                // stored, not computed on access, so code that changes either part after the XML
                // reader has run must update the sum as well.
                uint32_t maxNumInnerKeyframes = 3;
                uint32_t maxNumOuterKeyframes = 10;
                uint32_t maxNumKeyframes = 13; // inner + outer, set by the XML reader
            } DWO;
        } BundleAdjusterSyncTask;
        struct Config_BundleAdjusterOldSyncTask {
            // Off by default. Its limits are tighter than those of the Local group: 8 keyframes
            // instead of 32, and 30 shared observations instead of 10.
            bool enabled = false;
            int32_t minSharedObservations = 30;
            float minObservationsRatio = 0.f;
            uint32_t maxKeyframes = 8;
        } BundleAdjusterOldSyncTask;
        // The ICP bundle-adjuster task keeps a reference to this group.
        struct Config_ICPBundleAdjusterSyncTask {
            bool enabled = false;
            int32_t unkeyedInt = 10;
        } ICPBundleAdjusterSyncTask;
        struct Config_KeyframeRemoverSyncTask {
            bool enabled = true; // the large-map test turns it off
            uint32_t maxKeyframes = 200;
            bool enableApproxAssessment = true;
            // Well below maxKeyframes, 20 against 200. It has to stay below it, or the range
            // between the smallest map to thin out and the largest one allowed would be empty.
            uint32_t minimumMapSize = 20;
            uint32_t numLatestKeyframesExcluded = 5;
            // Upper bound on the observations of an important point; the next field is the tighter
            // bound for a critical one. Read that way, a point with 3 observations is both, one
            // with 4 is important only and one with 5 is neither. Keep the critical bound no
            // higher than this, so that critical points remain a subset of the important ones.
            uint32_t maxObsForImportantMapPt = 4;
            uint32_t maxObsForCriticalMapPt = 3;
            uint32_t maxImportantMapPts = 12;
            // Smaller than maxImportantMapPts because critical points have fewer observations left
            // to lose: 5 are tolerated, against 12 important ones.
            uint32_t maxCriticalMapPts = 5;
            uint32_t maxObsScaleBin = 1;
            uint32_t maxObsAngularBin = 1;
            uint32_t maxRebuildHistogram = 300;
            // Tied to minFractionLowImpObs: 0.2 + 0.8 = 1, so where observations are split into
            // just high and low importance, both limits say the same thing. Changing one alone
            // makes the stricter of the two decide.
            float maxFractionHighImpObs = 0.2f;
            float minFractionLowImpObs = 0.8f;
            bool estimateBlur = false;
            uint32_t maxKeyframesInSlice = 32;
            int32_t minSharedObservations = 40;
            float minObservationsRatio = 0.f;
            struct Config_ScaleHistogram {
                float coverageScaleFactor = 1.8f;
                int32_t binFactor = 1;
            } ScaleHistogram;
        } KeyframeRemoverSyncTask;
        struct Config_RelocatorSyncTask {
            bool enabled = true;
        } RelocatorSyncTask;
    } SynchronousTasks;

    // Per-axis variances of the inertial sensor.
    struct Config_ProcessNoise {
        // These are variances, not standard deviations. A sensor figure given as a deviation must
        // be squared first: the default of 0.0002 corresponds to a deviation of about 0.0141.
        AR::Math::Vec3F varAccelNoise{0.0002f, 0.0002f, 0.0002f};
        // Corresponds to a standard deviation of about 0.00158 on each axis. The three axes are
        // separate values, so a sensor with one noisier axis can be described.
        AR::Math::Vec3F varGyroNoise{2.5e-6f, 2.5e-6f, 2.5e-6f};
    } ProcessNoise;

    struct Config_Visualization {
        // These five flags belong to the mapper. Config_Renderables has its own switches for
        // points, keyframes and normals, and neither set changes the other.
        bool mapPoints = false;
        bool keyframes = false;
        bool observations = false;
        bool anchors = false;
        bool normals = false;
    } Visualization;
};

// "Vesk.SLAM.": every field of the SLAM side, groups in this order.
struct Config_SLAM {
    // Switch for the whole SLAM side. Mapper.enabled and Tracker.enabled are separate fields, so
    // the record can hold any combination of the three.
    bool enabled = true;
    bool useThreadManager = false;
    bool networkLayerEnabled = false;
    bool isVIOMapping = false;
    // The capped size of 32 is also the default of MapCopier.maxKeyframes.
    bool uncappedPointSlices = false; // copies built from points are not capped at 32 keyframes
    bool computeReprojectionErrorOnRevision = false; // the source map checks itself after every revision
    bool isTracker3_5 = false; // set by the Tracker 3.5 back-end: its map copies follow its own slice rules
    int32_t connectivityThresh = 10;
    float relativeDistThresh = 0.01f;
    float relativeAngleThresh = 0.1f;
    // Not the same limit as InitializationTracker.minInitialPoints, which is 75 by default. Each
    // is set through its own key.
    uint32_t minMapPointCandidateToStartMap = 30;
    struct Config_Debug {
        struct Config_MapDumpFolderPath {
            AR::Common::Path path; // caller text: consumers apply their own path rules
        } MapDumpFolderPath;
        bool writeReferenceMap = false;
        bool unkeyedFlag1 = true;
        bool unkeyedFlag2 = false;
    } Debug;

    // "Vesk.SLAM.MapPointFinder.".
    struct Config_MapPointFinder {
        // An unscoped enumeration inside the struct, so its names are reached as
        // Config_MapPointFinder::NEW_METHOD without METHOD in between, and they convert to
        // integers implicitly.
        enum METHOD : uint8_t {
            OLD_METHOD = 0,
            NEW_METHOD = 1,
            NEW_METHOD_CENTRAL_DIFFERENCE = 2,
            NEW_METHOD_RADIAL_DIST = 3,
            ESM_METHOD = 4,
        };
        bool useAccuratePatchWarping = true; // forces NEW_METHOD_RADIAL_DIST
        int32_t minContrast = 0;
        float limitNccBrightness = -1.f; // -1: off
        float limitNccContrast = -1.f;   // -1: off
        // Has a say only while useAccuratePatchWarping is false. To get ESM_METHOD, for example,
        // both fields have to be set; with the flag left on, the choice is replaced by
        // NEW_METHOD_RADIAL_DIST.
        METHOD patchWarpingMethod = NEW_METHOD_RADIAL_DIST;
        struct Config_ESMMethod {
            // The ESMMethod group holds settings for ESM_METHOD, which is not the default patch
            // warping method.
            uint32_t numModelParameters = 8;
            uint32_t typeApperance = 0;
            uint32_t patchSize = 12;
            uint32_t maxIterations = 25;
            float maxRMSE = 20.f;
        } ESMMethod;
    } MapPointFinder;

    struct Config_RandomNumberGenerator {
        // A fixed seed makes the random draws repeat from run to run. It does not make the whole
        // system repeatable, since the fields marked as timing-dependent can still change the
        // results.
        int32_t seed = 100;
    } RandomNumberGenerator;
    struct Config_newMapPointSelectionMode {
        // The type and member start with a lower-case letter because they follow the key component
        // exactly. The mode is a bare number without an enumeration.
        int32_t mode = 2;
    } newMapPointSelectionMode;
    struct Config_ObservationCacheCfg {
        uint32_t numObsCacheBlocks = 10;
    } ObservationCacheCfg;
    struct Config_PopulateSliceFeaturesThresh {
        float translation = 0.1f;
        float rotation = 0.15f;
    } PopulateSliceFeaturesThresh;
    struct Config_KPILogger {
        bool enabled = false;
        bool extended = false;
        // Stored as uint32_t, not as the enumeration, so that bits can be combined: file and
        // console together are 1 | 2 = 3, and 0 selects neither.
        uint32_t target = KPI_TARGET_CONSOLE; // KPILoggerTarget bits
        // The five file names belong to the file target. The default target has only the console
        // bit set, so KPI_TARGET_FILE must be added before they matter.
        AR::Common::Path kpiDeviceLogFile = AR::Common::Path(std::string("KPILogger_Device.txt"));
        AR::Common::Path kpiRendererLogFile = AR::Common::Path(std::string("KPILogger_Renderer.txt"));
        AR::Common::Path kpiFrontEndLogFile = AR::Common::Path(std::string("KPILogger_FrontEnd.txt"));
        AR::Common::Path kpiFrontEndExtLogFile = AR::Common::Path(std::string("KPILogger_FrontEndExt.txt"));
        AR::Common::Path kpiBackEndLogFile = AR::Common::Path(std::string("KPILogger_BackEnd.txt"));
    } KPILogger;

    // The mapper's corner detector configuration (see the file comment for the names).
    struct Config_KeypointDetector : AR::CV::FASTHarris::CONFIG {
        // The base constructor runs first and the body then overwrites its values. Members of a
        // base class can't be named in this initializer list, hence the assignments. A detector
        // field that is not assigned here keeps the detector's own default, so a new field there
        // takes effect without a change to this record.
        Config_KeypointDetector() : AR::CV::FASTHarris::CONFIG() {
            mode = AR::CV::FASTHarris::SCENE;
            numLevels = 2;
            fastThresholdLevel2 = 17;
            fastThresholdLevel1 = 60;
            // The thresholds fall towards the coarser levels: 80, 60, 17. Assigning this field in
            // code does not move the other two; that coupling belongs to the reading of the key.
            fastThresholdLevel0 = 80;
            harrisThreshold = 2000;
            maxPointsPerCell = -1; // chosen from the image height at the first detection
            maxPoints = 400;
            dynamicEnabled = true;
            lowSigma = 5;
            lowBarrier = 15;
            medSigma = 15;
            medBarrier = 25;
            // Together with highBarrier the last of three pairs, after 5 with 15 and 15 with 25.
            highSigma = 40;
            highBarrier = 35;
            gradientOnLowerLevel = true;
            boostSparseCells = false;
            useStaticMask = false;
        }
        // This and skipPointFiltering belong to the derived struct, not to the detector's CONFIG.
        // Code that receives the group as a CONFIG reference, as the detector does, can't see
        // them, so the owner of the record has to act on them. Copying the group into a plain
        // CONFIG drops them.
        bool useRobustFastHarris = false;
        bool skipPointFiltering = false;
    } KeypointDetector;

    struct Config_DataSender {
        std::string ip; // the default setter leaves it alone
    } DataSender;

    struct Config_MapPointCache {
        // Whole percent, so 5 means 5 in 100, unlike the ratios elsewhere in the record, which run
        // from 0 to 1.
        int32_t percentageDropRandom = 5;
        int32_t percentageDropByScore = 5;
    } MapPointCache;
    struct Config_MapCopier {
        int32_t maxKeyframes = 32;
        // Unlike the other groups with this field, the minimum is not 0 by default, so here the
        // share of common observations restricts the choice in addition to their number: 0.3 of
        // 200 observations is 60.
        float minObservationsRatio = 0.3f;
        int32_t minSharedObservations = 10;
        bool includeSecondLevelNeighbors = false;
    } MapCopier;
    struct Config_MapGraph {
        uint32_t essentialGraphThreshold = 100;
    } MapGraph;

    struct Config_Tracker {
        struct Config_Point1DInformationFilter {
            // Variance of the inverse depth, so the square root is the deviation: 0.0003 is about
            // 0.0173. The interim limit is ten times looser at 0.003, about 0.055, and the
            // progress limit of 0.0225 is a deviation of 0.15.
            float maxInvDepthVarianceRobustnessCheck = 0.0003f;
            float maxInvDepthVarianceRobustnessInterimCheck = 0.003f;
            float maxProgressVarianceCheck = 0.0225f;
            // Stricter than the two minimums after it: after two measurements a point can meet the
            // counts for progress and position update, while the robustness check asks for four.
            uint32_t minNumMeasurementsRobustnessCheck = 4;
            uint32_t minNumMeasurementsProgressCheck = 2;
            uint32_t minNumMeasurementsForPositionUpdate = 2;
            bool randomizeNoise = true;
            bool computeWorld3DCovariance = false;
        } Point1DInformationFilter;

        struct Config_InitializationTracker {
            // Degrees until the XML reader has run, then cosines (the last of
            // the cosine of 90 degrees minus the angle).
            float cosMinAngleForRobustPoint = 4.f;
            // 2.4 degrees becomes a cosine of about 0.99912. Cosines fall as angles grow, so after
            // the conversion a wide enough angle is one whose cosine lies below this value. Code
            // that skips the XML reader still finds degrees here and must convert them itself.
            float cosMinAngleForTriangulation = 2.4f;
            // Becomes cos(90 - 2) = cos(88), about 0.0349, which is the sine of 2 degrees. It
            // grows with the angle, so the comparison runs the opposite way from the two fields
            // above.
            float cosMinAngleForEssentialMatrixPose = 2.f;
            float updateThreshold = 0.7f;
            uint32_t minInitialPoints = 75;
            uint32_t maxPointsPerCell = 20;
            float maxLostPointRatio = 0.5f;
            bool continuousModeEnabled = false;
            float motionThreshold = 0.4f;
            bool esmEnabled = false;
            bool motionModelEnabled = true;
            bool searchTwice = false;
            float stopSearchTwiceRatio = -0.2f;
            bool enabledTukey = false;
            // Belongs to the Tukey weighting, which enabledTukey leaves off by default.
            float fixedMaxTukeyErr = 5.f;
            struct Config_Verifier {
                float confidence = 0.995f;
                float outlierRate = 0.7f;
                uint32_t minIterations = 25;
                // In the usual sample-consensus formula, ln(1 - 0.995) / ln(1 - 0.3^4) gives about
                // 651 draws for samples of four points at an outlier rate of 0.7. With such a
                // count the cap of 500 decides, and raising the confidence alone would change
                // nothing.
                uint32_t maxIterations = 500;
                bool checkForRepeatedCorrespondences = false;
                // The homography and the essential matrix have separate switches, both on. A
                // homography fits planar scenes or pure rotation, an essential matrix general
                // scenes with translation.
                bool homographyEnabled = true;
                bool essentialmatrixEnabled = true;
                float maxErrPix = 1.5f;
            } Verifier;
        } InitializationTracker;

        struct Config_MapInitializer {
            // The enumeration starts at 2, so a zero-filled field names none of its trackers; this
            // initializer is needed to get a valid choice.
            MapInitializerTracker tracker = MapInitializerTracker::External;
            int32_t framesToSkip = 0;
            bool addInitialTargetCorrespondencesToMap = false;
            bool makeInitialTargetCorrespondencesConstant = false;
            bool enforceAccelerometerInDepthmapInit = true;
            bool requestAdditionalCorrespondences = false;
            bool acceptAnyInitialPose = true;
            bool estimateWorldCoordinateFrame = true;
        } MapInitializer;

        struct Config_MapTracker {
            bool enabled = true;
            int32_t numScales = -1;
            bool useWeightedErrorReport = true;
            bool useOldQualityMetric = false;
            bool useDistributionErrorQualityMetric = true;
            struct Config_TrackingMaskPath {
                AR::Common::Path path;
            } TrackingMaskPath;

            struct Config_ICPKeyframeTracker {
                bool enabled = false;
                // Also the ceiling for numKeyframesForConditionNum, applied when the configuration
                // is read: a requested 5 with 3 keyframes in use ends up as 3. Code that lowers
                // this value later has to lower the other itself.
                int32_t nrUsedKeyframes = 3;
                int32_t maxScale = 0;
                int32_t maxVisualPoints = 50;
                float poseRefinementWeight = 0.1f;
                bool standaloneEnabled = false;
                float standaloneMaxRMSE = 0.01f;
                float minInitFrameCoverage = 0.2f;
                float minFrameCoverage = 0.3f;
                float minRatioOfInliers = 0.3f;
                float maxConditionNumber = 5.f;
                int32_t numKeyframesForConditionNum = 1; // at most nrUsedKeyframes after reading
                bool useDenseVerification = false;
                // Part of a stored sum: with maxDepthMapMisalignment it gives
                // sensorNoisePlusMisalignment, 0.04 + 0.01 = 0.05. Code that changes either part
                // after the reading must also write the sum, or consumers of the sum keep the old
                // tolerance.
                float sensorNoiseRange = 0.04f;
                float maxDepthMapMisalignment = 0.01f;
                float maxMotionDistancePerFrame = 0.1f;
                // sensorNoiseRange + maxDepthMapMisalignment, set by the XML
                // reader; the default setter leaves it alone.
                float sensorNoisePlusMisalignment = 0.04f + 0.01f;
                bool useRapvis = false;
                ICPWeightFunction weightFunction = ICPWeightFunction::TUKEY;
            } ICPKeyframeTracker;

            struct Config_ICPFusionTracker {
                bool enabled = false;
                bool standaloneEnabled = false;
                bool optimized = false;
                int32_t pixelStep = 4;
            } ICPFusionTracker;

            struct Config_MapPointTracker {
                bool enabled = true;
                bool useNccWeights = true;
                bool useScreenPosWeights = false;
                bool unkeyedFlag = false;
                float unkeyedFloat = 1.05f;
                bool fastMultipleHypotheses = true;
                bool earlyGiveUp = true;
                int32_t frameRateAdaption = 100;
                bool adaptNCCThresholds = true;
                // Absolute floor beside the relative accuracy in the next field. 0.07 times the
                // depth reaches 0.06 at a depth of about 0.86; nearer than that the floor is the
                // larger of the two, farther away the relative part is.
                float depthMapAccuracyMinAbs = 0.06f;
                float depthMapAccuracyRelative = 0.07f;
                // Three search stages with a radius, a match limit and a test ratio each: first
                // level, any level and refinement. The last has the smallest radius, 3 instead of
                // 5, and the highest match limit, 300 instead of 40.
                int32_t firstLevelRadius = 5;
                uint32_t firstLevelMaxMatches = 40;
                // A ratio, not a count. Taken as tests per allowed match, 40 matches times 5
                // permits 200 tests, while the refinement's 300 times 2 permits 600. Raising a
                // match limit therefore raises the possible work as well.
                float firstLevelMaxTestsRatio = 5.f;
                int32_t anyLevelRadius = 5;
                uint32_t anyLevelMaxMatches = 40;
                float anyLevelMaxTestsRatio = 4.f;
                int32_t refinementRadius = 3;
                uint32_t refinementMaxMatches = 300;
                float refinementMaxTestsRatio = 2.f;
                bool pushSearchRadius = false;
                int32_t nccVarianceThreshold = 1500;
                bool adaptSearchRadius = true;
                uint32_t minTrackingNum = 0;
                uint32_t minGoodTrackedPointNum = 0;
                uint32_t minTrackedPointsWithImgPtsTracking = 6;
                bool useMultiCorrespondencesSearch = true;
                uint32_t maxMultiCorrespondencesPerPoint = 1; // at most 3 after reading
                bool enableMultiThreadedRefinement = true;
                // Counts for the refinement only while enableMultiThreadedRefinement is on.
                int32_t numWorkerThreads = 4;
                struct Config_TrackedPointsVerifier {
                    bool enabled = false;
                    int32_t maxIterations = 25;
                    int32_t maxChecks = 40;
                    float maxErr = 2.f;
                    // The relaxed limits are one unit wider than the plain ones, here 3 against 2
                    // and for the refinement 2.5 against 1.5. Keep each relaxed value at or above
                    // its plain one, or relaxing would reject more points.
                    float maxErrRelaxed = 3.f;
                    int32_t minPts = 20;
                    float maxRefineErr = 1.5f;
                    float maxRefineErrRelaxed = 2.5f;
                    int32_t minRefinePts = 300;
                    int32_t maxPasses = 3;
                } TrackedPointsVerifier;
            } MapPointTracker;

            struct Config_ImagePointTracker {
                bool legacyMatchingMode = true;
                int32_t minScoreDist = 15;
                bool generateDebugStr = false;
                struct Config_PoseTracking {
                    bool enabled = false;
                    float maxPixCov = 2.f;
                    uint32_t maxMatches = 9999;
                } PoseTracking;
            } ImagePointTracker;

            struct Config_MapPointWithDepthTracker {
                bool enabled = false;
                // A tenth of the weight of the same name in ICPKeyframeTracker. The two fields are
                // set independently.
                float poseRefinementWeight = 0.01f;
            } MapPointWithDepthTracker;

            struct Config_PoseRefiner {
                int32_t annealingIterations = 3;
                float annealingSigmaPix = 1.f;
            } PoseRefiner;
        } MapTracker;

        struct Config_RelocatorSBI {
            bool enabled = true;
            // The type is written with its namespace because the member has the same name and
            // hides it inside the struct; without the qualifier the declaration would be
            // ill-formed.
            SLAM::ESMType ESMType = SLAM::ESMType::SE2;
            float maxError = 0.03f;
        } RelocatorSBI;

        struct Config_ImageAlignmentTracker {
            bool enabled = true;
            bool useTrackingStats = true;
            bool createPrior = true;
            int32_t maxFrames = 15;
            float maxError = 0.1f;
            int32_t imageSize = 1500;
            int32_t minOverlap = 35;
            SLAM::ESMType ESMType = SLAM::ESMType::Sim2;
            float tightenMaxError = 0.99f;
            float maxReprojErrorToStore = 2.f;
            uint32_t minNumTrackedPointsToStore = 50;
            uint32_t minNumConsecutivesTrackedFrameToStore = 10;
        } ImageAlignmentTracker;

        struct Config_AnytimeTracker {
            bool enabled = false;
            int32_t framesToSkip = 5;
            SLAM::ESMType ESMType = SLAM::ESMType::Sim2;
            float maxErr = 0.1f;
            int32_t minOverlap = 60;
            // Swapping the reference asks for more than tracking against it: an overlap of 90
            // instead of 60, and an error figure of 0.025 where tracking accepts up to 0.1. Keep
            // that order when tuning, or frames that barely track could become the reference.
            int32_t minOverlapToSwap = 90;
            float minErrToSwap = 0.025f;
            float minConfForFixedRef = 60.f;
            float minIntensityVarToTrack = 128.f;
        } AnytimeTracker;

        struct Config_KeyframeSelector {
            bool newMode = true;
            float minDistance = 0.1f;
            float minDistanceAngle = 0.1f;
            float minAngleAngle = 0.2f;
            float minDistanceCoverage = 0.15f;
            float minDistanceDepthCoverage = 0.05f;
            float minDepthCoverage = 0.5f;
            uint32_t framesDelayForCriteriaTrigger = 8;
            bool addingKeyframesEnabled = true;
            bool enableTimeMode = false;
            int32_t timeMode = 1;
            float timeModeFixedRate = 0.f;
            bool checkImageForKeypoints = false;
            // The largest int32_t, so in practice there is no limit. Don't add to it without
            // widening first, since signed overflow is undefined.
            int32_t maxKeyframesEverAdded = 2147483647;
            // The letter case follows the key and differs from maxKeyframesActive in the Coupler
            // group.
            int32_t maxkeyframesActive = 2147483647;
            int32_t numObsForLowFeatureScenario = 200;
            int32_t numObsForHighFeatureScenario = 0;
            // In the low-feature case keyframes may lie close together, 0.1 for both distance and
            // angle. With many features they are spaced wider, 0.4 and 0.3, since fewer keyframes
            // then suffice to cover the scene.
            float minKeyframeDistanceForLowFeatureScenario = 0.1f;
            float minKeyframeAngleForLowFeatureScenario = 0.1f;
            float minKeyframeDistanceForHighFeatureScenario = 0.4f;
            float minKeyframeAngleForHighFeatureScenario = 0.3f;
            float maxAsyncStreamOffset = 0.f;
            int32_t unkeyedInt = 8;
            bool useImagePointsLikeMapPoints = false;
            // parseKeyframeDistanceCheckMode leaves its output alone on an unknown word, so
            // passing this field to it keeps the previous mode, All by default, when the text is
            // misspelt.
            KEYFRAME_DISTANCE_CHECK_MODE keyframeDistanceMode = KEYFRAME_DISTANCE_CHECK_MODE::All;
        } KeyframeSelector;

        struct Config_ImagePoint {
            int32_t nccScoreMinimum = 90;
        } ImagePoint;
        struct Config_MapPoint {
            // Two steps on one scale: a score of 95 passes this minimum but falls short of
            // nccScoreGood at 105. Image points have their own minimum, which is stricter at 90.
            int32_t nccScoreMinimum = 85;
            int32_t nccScoreGood = 105;
        } MapPoint;

        struct Config_Vorel {
            bool enabled = false;
            bool binaryLoggerEnabled = false;
        } Vorel;
        // The tracker's own fields follow its nested groups. Several of those groups have an
        // enabled flag too, so this one should not be mistaken for the flag of Vorel just above.
        bool enabled = true;
        int32_t unkeyedInt = -1;
        bool forceOutputExternalPose = false;
        bool relocateFromExternalTracker = false;
        bool relocateOnApproximateTracking = false;
        bool generateTrackingMask = false;
        bool logPostedPoses = false;
    } Tracker;

    Config_Mapper Mapper;

    struct Config_Renderables {
        // Off by default while Map2d, Map3d and Terrain below are on, so this one switch brings up
        // the usual drawing. OnscreenText and FilterResults stay off until set themselves.
        bool enabled = false;
        struct Config_Map2d {
            bool enabled = true;
            struct Config_ImagePoints {
                bool enabled = true;
                float size = 4.f;
                bool visualizeVariance = false;
                bool drawDroppedPoint = false;
            } ImagePoints;
        } Map2d;
        struct Config_Map3d {
            bool enabled = true;
            bool unknownsEnabled = false;
            struct Config_Points {
                bool enabled = true;
                float size = 0.015f;
                MapPointsRenderMode mode = MapPointsRenderMode::regular;
                bool showOutliers = true;
            } Points;
            struct Config_Normals {
                bool enabled = true;
                float size = 0.02f;
                bool unkeyedFlag = false;
            } Normals;
            struct Config_Keyframes {
                bool enabled = true;
                float size = 0.04f;
            } Keyframes;
            struct Config_FilterResults {
                bool enabled = false;
            } FilterResults;
            struct Config_ICPPoints {
                bool enabled = true;
                bool renderAllPoints = false;
                float size = 0.004f;
                ICPPointsRenderMode mode = ICPPointsRenderMode::regular;
            } ICPPoints;
        } Map3d;
        struct Config_OnscreenText {
            bool enabled = false;
            AR::Math::Vec2F fontSize{0.8f, 0.8f};
        } OnscreenText;
        struct Config_Terrain {
            bool enabled = true;
            // Read as red, green, blue and alpha, this is a half-transparent blue.
            AR::Math::Vec4F color{0.f, 0.f, 1.f, 0.5f};
            uint8_t unkeyedByte = 2;
        } Terrain;
    } Renderables;

    struct Config_Coupler {
        bool enabled = false;
        int32_t minCorrespondencesToInitialize = -1;
        // The Coupler repeats fields of the KeyframeSelector with its own, wider values, for
        // example 0.3 here against 0.1 there. Tuning the tracker's keyframes leaves these
        // untouched.
        float minDistance = 0.3f;
        float minDistanceAngle = 0.2f;
        float minAngleAngle = 0.4f;
        uint32_t framesDelayForCriteriaTrigger = 10;
        bool unkeyedFlag1 = false;
        int32_t maxKeyframesEverAdded = 2147483647;
        int32_t maxKeyframesActive = 2147483647;
        // At the largest int32_t the high-keyframe case is practically never reached, so the three
        // distances after it need this lowered before they matter. They are twice the normal ones:
        // 0.6 for 0.3, 0.4 for 0.2 and 0.8 for 0.4.
        int32_t numKeyframesForHighKeyframeScenario = 2147483647;
        float minDistanceForHighKeyframeScenario = 0.6f;
        float minDistanceAngleForHighKeyframeScenario = 0.4f;
        float minAngleAngleForHighKeyframeScenario = 0.8f;
        bool unkeyedFlag2 = false;
    } Coupler;
};

// The SLAM configuration record; its one part holds the keys under "Vesk.SLAM.".
struct Config_Vesk {
    // Held by value, so copying a Config_Vesk copies the whole configuration. Components that keep
    // a reference to a group go on pointing into the record they were built from, which therefore
    // has to outlive them.
    Config_SLAM SLAM;
};

} // namespace SLAM
