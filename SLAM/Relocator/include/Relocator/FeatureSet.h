// Relocator::FeatureSet: the relocaliser's feature database. One target per
// known map, each with its keyframes and their database features; while a
// target is active its features are filed in the vocabulary tree, so that a
// query feature finds candidates of all active maps at once. The feature set
// also owns the keypoint detector and the extractor that make camera and
// database features, and matches query features against tree candidates.
//
// Locking: no operation locks. Every caller holds getMutex() (the feature-set
// mutex) around every use of targets, features and the tree. match and
// getFeature only read and may run on several threads at once under one
// holder of the mutex (the relocaliser's matching jobs).
#pragma once

#include "Relocator/Config.h"
#include "Relocator/Correspondence.h"
#include "Relocator/FeatureExtractor.h"
#include "Relocator/IFeatureDatabase.h"
#include "Relocator/Identifiers.h"
#include "Relocator/Target.h"
#include "Relocator/VocabularyTree.h"

#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/VectorWithUniqueId.h"

#include <cstdint>
#include <memory>
#include <string>

namespace SLAM {
class SourceKeyframe;
} // namespace SLAM

namespace Relocator {

class FeatureSet {
public:
    using TargetContainer = AR::Common::VectorWithUniqueID<Target::Ptr, TargetContainerId>;
    using BlockVector = UnivKMeansTree::BlockVector;
    using CountVector = UnivKMeansTree::CountVector;
    using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;
    static constexpr uint32_t MATCH_SCRATCH_SIZE = 10000;
    static constexpr uint32_t MAX_MATCHES_PER_QUERY = 6;

    explicit FeatureSet(const Config_Vesk::Config_Relocator& config);
    ~FeatureSet();
    FeatureSet(const FeatureSet&) = delete;
    FeatureSet& operator=(const FeatureSet&) = delete;

    // Loads the embedded vocabulary; false, with "Failed to load internal
    // UniversalKMeansTree", when it does not read.
    bool loadTree();
    // The same from a caller's "SEARCHU" stream (tests, tools). Targets keep
    // their features; their cached leaves are forgotten and active ones are
    // filed again in the new tree.
    bool loadTree(const uint8_t* data, uint32_t size);

    // A new inactive, empty target; null when the identifier exists or the
    // container is full.
    Target* addTarget(const TargetIdentifier& identifier, const char* name);
    bool removeTarget(const TargetIdentifier& identifier);
    bool activateTarget(const TargetIdentifier& identifier);
    bool deactivateTarget(const TargetIdentifier& identifier);
    bool isTargetActive(const TargetIdentifier& identifier) const;
    unsigned getNumActiveTargets() const;
    bool resetTarget(const TargetIdentifier& identifier);
    Target* getTarget(const TargetIdentifier& identifier);
    const Target* getTarget(const TargetIdentifier& identifier) const;
    Target* getTarget(const std::string& mapName);
    const Target* getTarget(const std::string& mapName) const;
    // By container id: the slot when it lies inside the container (a target
    // of another unique id there gives null), else the unique id, whose slot
    // is written back into id.
    Target* getTarget(const TargetContainerId& id) const;
    void linkMapIdTotarget(const TargetIdentifier& identifier, const SourceTargetId& mapName);
    void unlinkMapIdTotarget(const TargetIdentifier& identifier, const SourceTargetId& mapName);

    bool getFeaturesCam(const ImagePyramid& pyramid, const CameraPtr& camera, bool extractLevel2,
                        FeatureCamVector& features);
    // Database features of a whole source keyframe (passes 0 to 2, and 3
    // with extractLevel2 when the keyframe has a third image level).
    bool addFromKeyframe(const TargetIdentifier& identifier, const SLAM::SourceKeyframe& keyframe,
                         const FeatureExtractor::MapPointSet& points, bool extractLevel2);
    // Database features for new observations of a keyframe the target holds;
    // a feature the tree refuses is dropped from the keyframe.
    bool addToKeyframe(Target* target, SourceKeyframeId keyframeId, IFeatureDatabase::MsgObsNewArrayView observations,
                       bool extractLevel2);

    // What addToKeyframe extracts for one keyframe, made beforehand from its
    // image stack so that the set's mutex need not be held meanwhile.
    struct PreparedFeatures {
        CameraImage images; // the stack to describe, set by the caller
        FeatureDBVector features;
        IndexRecordVector indices; // relative to the first prepared feature
        bool ok = true;
        bool described = false;
    };
    // Needs neither the set nor its mutex: the extractor and work image are
    // the caller's, one caller at a time. The stack is only read.
    static void prepareForKeyframe(IFeatureDatabase::MsgObsNewArrayView observations, bool extractLevel2,
                                   FeatureExtractor& extractor, AR::CV::Image8& workImage, PreparedFeatures& prepared);
    // addToKeyframe with the features prepared from the keyframe's current
    // stack; a keyframe whose stack has changed since is described afresh.
    bool addToKeyframe(Target* target, SourceKeyframeId keyframeId, IFeatureDatabase::MsgObsNewArrayView observations,
                       bool extractLevel2, const PreparedFeatures& prepared);
    bool releaseKeyframe(Target* target, SourceKeyframeId keyframeId);
    bool releaseKeyframe(const TargetIdentifier& identifier, SourceKeyframeId keyframeId);

    // The feature an identifier names, or null.
    const FeatureDB* getFeature(const FeatureIdentifier& id) const;

    // Matches one camera feature against the candidate leaves: every
    // candidate within threshold, the best six (seven or more: sorted by
    // distance) appended to results with numMatches = their number, the rest
    // to second (emptied first) when given. The number of candidates examined.
    size_t match(const FeatureCam* feature, const BlockVector& blocks, const CountVector& counts, float threshold,
                 FeatureCorrespondenceVector& scratch, FeatureCorrespondenceVector& results,
                 FeatureCorrespondenceVector* second) const;
    // A database-feature query (loop tests): only candidates whose inlier
    // flag is set; the total item count of the leaves.
    uint32_t match(const FeatureDB* query, const BlockVector& blocks, const CountVector& counts, float threshold,
                   DBFeatureCorrespondenceVector& scratch, DBFeatureCorrespondenceVector& results,
                   DBFeatureCorrespondenceVector* rejected) const;

    UnivKMeansTree& getTree() { return *mTree; }
    const UnivKMeansTree& getTree() const { return *mTree; }
    const SearchParams& getSearchParams() const { return mSearchParams; }
    AR::Common::Mutex& getMutex() const { return mMutex; }
    uint32_t getNumFeatures() const { return mNumFeatures; }
    const TargetContainer& getTargets() const { return mTargets; }
    FeatureExtractor& getExtractor() { return mExtractor; }

private:
    // The pass of a feature from the scale recorded in it.
    static int passOfScale(float scale);
    void fileNewFeatures(Target& target, Keyframe& keyframe, uint32_t from, bool dropRefused);

    std::unique_ptr<UnivKMeansTree> mTree;
    TargetContainer mTargets;
    SearchParams mSearchParams;
    // The detector keeps a reference to its settings: they live as long as it.
    AR::CV::FASTHarris::CONFIG mDetectorConfig;
    std::unique_ptr<AR::CV::FASTHarris> mDetector;
    uint32_t mNumFeatures = 0;
    mutable AR::Common::Mutex mMutex;
    AR::CV::Image8 mWorkImage;
    AR::Common::Mutex mCreationMutex;
    uint32_t mCreationCounter = 0;
    FeatureExtractor mExtractor;
};

} // namespace Relocator
