// Relocator::LoopDetector: decides whether a newly mapped keyframe group sees
// a region of the map mapped earlier, and with which transform. For each
// reference keyframe (the group's keyframes, already in the map's target) it
// matches the keyframe's features, and extra features extracted from its
// image where the map has none, through the vocabulary tree against the
// other keyframes of the active targets; verifies the candidate pairs with a
// three-point-pose RANSAC per map component (or a RANSAC similarity); checks
// that the inliers cover enough of the reference images; and writes the report.
//
// Owned by the relocaliser, which calls testKeyframe under its feature set's
// mutex (tests never overlap). The three-point-pose verification runs four
// jobs on a borrowed worker pool, each with its own solver. All working
// storage is kept from test to test.
#pragma once

#include "Relocator/Correspondence.h"
#include "Relocator/FeatureSet.h"
#include "Relocator/ILoopDetector.h"
#include "Relocator/Identifiers.h"
#include "Relocator/Target.h"

#include "AR/CV/AbsoluteOrientation.h"
#include "AR/CV/Correspondence.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/CV/ThreePointPose.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace Relocator {

class LoopDetector {
public:
    using Input = ILoopDetector::LoopDetectorTestKeyframeInput;
    using Report = ILoopDetector::Report;
    using V3 = AR::Math::Vector<float, 3>;
    using V2 = AR::Math::Vector<float, 2>;

    struct LoopDetectCorrInfo {
        float distance = 0.0f; // summed over the merged matches; the verification makes it their mean
        uint32_t matchCount = 0;
        float score = 0.0f;
        uint8_t isExtraFeature = 0;
        uint16_t referenceKeyframeId = INVALID_KEYFRAME_ID;
    };
    // (database feature, reference feature, info).
    using Candidate = AR::CV::Correspondence<const FeatureDB*, const FeatureDB*, LoopDetectCorrInfo>;

    // One pair of reference point and database point, per reference
    // keyframe: the kind keeps extra-feature ids apart from map-point ids.
    struct CandidateKey {
        uint16_t keyframeId;
        uint8_t extra;
        uint32_t referenceId;
        uint32_t databaseId;
        bool operator==(const CandidateKey& o) const {
            return keyframeId == o.keyframeId && extra == o.extra && referenceId == o.referenceId &&
                   databaseId == o.databaseId;
        }
    };
    // FNV-1a over every field.
    struct CandidateKeyHash {
        uint32_t operator()(const CandidateKey& k) const;
    };
    using CandidatesMap = AR::Common::FlatMap<CandidateKey, Candidate, CandidateKeyHash>;

    struct CorrespondenceMetadata {
        uint32_t strength = 0;
        float normal[3] = {0, 0, 0};
        bool hasNormal = false;
        uint32_t pointId = 0;     // the database map point
        uint32_t camId = 0;       // a dense index of the reference identity (for the solver's uniqueness marks)
        uint32_t cameraId = 0;    // the reference keyframe's camera
        uint32_t componentId = 0; // the database keyframe's map component
        uint32_t index = 0;
        V3 referencePosition;
        const AR::Math::SE3<float>* relPose = nullptr;
        Candidate* candidate = nullptr;
        uint32_t referenceId = 0; // the reference map point, or the extra-feature id
    };
    using TPPCorrespondence = AR::CV::Correspondence<V3, V2, CorrespondenceMetadata>;
    using PoseSolver = AR::CV::ThreePointPose<float, float, TPPCorrespondence>;

    struct compRange {
        TPPCorrespondence* first = nullptr;
        uint32_t numItems = 0;
        AR::Math::SE3<float> pose;
        AR::Common::Vector<uint32_t> inliers;
    };

    struct Config {
        bool verifyWithThreePointPose = true;
        float minPairCoverage = 0.3f;
        float minCoverage = 0.5f;
        uint32_t minInliers = 25;
        uint32_t minMatches = 70;
        bool useExtraFeatures = true;
    };

    LoopDetector();
    LoopDetector(const LoopDetector&) = delete;
    LoopDetector& operator=(const LoopDetector&) = delete;

    void testKeyframe(const std::string& mapName, const Input& input, FeatureSet& featureSet,
                      const AR::CV::RollingShutterCorrector<float>& corrector, Report& report);

    const Keyframe* checkReferenceKeyframe(const Target* target, SourceKeyframeId id, Report& report);
    // The keyframe's map features, then its extra features, as candidates;
    // the number of matches that passed the skip rules.
    uint64_t matchKeyframeFeatures(const Keyframe* keyframe, const AR::Common::FlatSet<uint16_t>& ignored,
                                   FeatureSet& featureSet);
    bool verifyCorrespondencesUsingThreePointPose(const Target* target, const Input& input, Report& report);
    bool verifyCorrespondencesUsingAbsoluteOrientiation(const Target* target, const Keyframe* keyframe,
                                                        const CameraPtr& camera, Report& report);
    bool checkProjectedArea(const AR::CV::RollingShutterCorrector<float>& corrector);
    bool checkProjectedAreaLegacy(const Keyframe* keyframe, const CameraPtr& camera,
                                  const AR::CV::RollingShutterCorrector<float>& corrector);
    void createReport(bool verified, Report& report);

    // The process-wide guided sample count: 60 x the keyframe ids of the
    // first verification, then fixed. Tests reset it.
    static uint32_t guidedSampleCount(uint32_t keyframeIds);
    static void resetGuidedSampleCount();
    // The strongest correspondences a run of n draws from: min(n, max(S, n / 8)).
    static size_t guidedPool(size_t n, uint32_t S) { return std::min(n, std::max<size_t>(S, n / 8)); }

    bool dbgNumpyDump = false;
    Config cfg;

    // Working state, kept between tests (read by the tests of its parts).
    DBFeatureCorrespondenceVector matchScratch, matchOutput;
    CandidatesMap candidatesMap;
    AR::Common::Vector<Candidate*> candidatesVector;
    AR::Common::Vector<V3> dbPoints, referencePoints;
    AR::CV::AbsoluteOrientation<float> absoluteOrientation;
    AR::Common::Vector<TPPCorrespondence> tppPointCorrespondences;
    PoseSolver poseSolvers[4];
    AR::Common::ArrayView<TPPCorrespondence> bestComponent;
    AR::Math::SE3<float> bestComponentPose;
    AR::Common::Vector<uint32_t> bestInliers;
    AR::Common::Vector<compRange> compRanges;
    AR::Common::Timing timer;
    AR::Common::FlatMap<uint16_t, const Keyframe*> referenceKeyframes;
    uint32_t nextExtraFeatureId = 0;
    float previousKeyframeCoverage = 0.0f;
    FeatureCamVector extractedFeatures;
    FeatureDBVector extraFeatures;
    AR::Common::Vector<V2> mapFeaturePositions;

private:
    struct SearchBuffers;
    void matchOne(const FeatureDB& query, bool extra, const Keyframe& keyframe,
                  const AR::Common::FlatSet<uint16_t>& ignored, FeatureSet& featureSet, SearchBuffers& buffers,
                  uint64_t& passed);
    void makeExtraFeatures(const Keyframe& keyframe, FeatureSet& featureSet);
    // The first reference keyframe in slot order, or null.
    const Keyframe* firstReferenceKeyframe() const;
    // Pixel of a camera-frame point in K's image; false when it cannot be projected.
    static bool projectInto(const V3& pc, const Keyframe& keyframe, const AR::CV::Camera<float>& camera,
                            const AR::CV::RollingShutterCorrector<float>& corrector, V2& pixel);
    double seconds() const { return double(timer.getDuration(true)); }

    SearchParams mSearchParams;
};

} // namespace Relocator
