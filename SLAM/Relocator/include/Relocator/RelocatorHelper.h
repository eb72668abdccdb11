// Relocator::RelocatorHelper: what the relocaliser does with one frame's
// matches between matching and pose estimation: split them by map, drop
// duplicates (the same map point joined to the same camera feature), empty
// the lists of maps with too few, and centre-point voting, in which every
// match votes for where its map's centre lies in the image and only the maps
// with the highest peaks keep their matches.
//
// Static operations; none takes a lock (the relocaliser holds the feature
// set's mutex around all of them). Lists of the per-target map are emptied,
// never erased.
#pragma once

#include "Relocator/CenterPointVoting.h"
#include "Relocator/Config.h"
#include "Relocator/Correspondence.h"
#include "Relocator/FeatureSet.h"
#include "Relocator/Identifiers.h"

#include "AR/Common/Map.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace Relocator {

class RelocatorHelper {
public:
    using TargetCorrespondencesMap =
        AR::Common::Map<TargetIdentifier, FeatureCorrespondenceVector, AR::Common::VectorGrowConstant<16>>;
    using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;
    using Voting = CenterPointVoting<TargetIdentifier>;

    struct VotingLine {
        float farX, farY;
        float nearX, nearY;
        uint32_t featureCamIndex;
        FeatureIdentifier featureId;
        int32_t scaleIndex;
    };
    using VotingLineVector = AR::Common::Vector<VotingLine>;

    enum METHOD_WEIGHT_CORRESPONDENCE { WEIGHT_ONE = 0, WEIGHT_HUNDRED_OVER_COUNT = 1, WEIGHT_ONE_OVER_COUNT = 2,
                                        WEIGHT_EXPONENTIAL = 3 };

    // Rebuilds the map from the matches: one list per target, each in input order.
    static bool splitCorrespondencesPerTarget(const FeatureSet& featureSet, const FeatureCorrespondenceVector& matches,
                                              TargetCorrespondencesMap& output);
    // The best match of each (map point, camera feature); the survivors in
    // ascending distance. scratch ends with the input sorted by distance.
    static bool filterDuplicates(FeatureCorrespondenceVector& matches, FeatureCorrespondenceVector& scratch);
    static bool filterDuplicatesAllTargets(TargetCorrespondencesMap& map, FeatureCorrespondenceVector& scratch);
    static void removeTargetsWithTooLittleCorrespondences(TargetCorrespondencesMap& map, int minCount);
    static uint32_t countTotalNbCorrespondences(const TargetCorrespondencesMap& map);
    static uint32_t countCandidateTargets(const TargetCorrespondencesMap& map);
    static bool getDiscardedCorrespondencesForTarget(const FeatureCorrespondenceVector& discarded,
                                                     const TargetIdentifier& identifier, const FeatureSet& featureSet,
                                                     FeatureCorrespondenceVector& output);

    // Centre-point voting over 16 x 12 x 4 cells of the frame's level 0.
    static bool analyseAndVoteForCenter(const FeatureSet& featureSet, TargetCorrespondencesMap& map,
                                        const FeatureCorrespondenceVector& discarded, const ImagePyramid& pyramid,
                                        const Config_Vesk::Config_Relocator& config, int minCount);
    // The pieces of one match's predicted centre segment (all numScales
    // slices for scale < 0, else that one), appended.
    static bool getLineSegments(const FeatureCorrespondence& match, const AR::Math::Vector<float, 3>& point,
                                const AR::Math::Vector<float, 3>& centre, const Keyframe& keyframe,
                                const CameraPtr& camera, int numScales, int scale, VotingLineVector& lines);
    // Whether the match's piece of slice cell[2] passes within one cell of (row cell[0], column cell[1]).
    static bool doesCorrespondenceFitHypothesis(const Voting& voting, const AR::Math::Vector<int, 3>& cell,
                                                const Target& target, const FeatureCorrespondence& match);
    static bool pruneCorrespondenceGivenHypothesis(const Voting& voting, FeatureCorrespondenceVector& matches,
                                                   const AR::Math::Vector<int, 3>& cell, const Target& target);
    static float computeWeightCorrespondences(const FeatureCorrespondence& match, METHOD_WEIGHT_CORRESPONDENCE method);

    static constexpr int VOTING_COLUMNS = 16, VOTING_ROWS = 12, VOTING_SLICES = 4;
};

} // namespace Relocator
