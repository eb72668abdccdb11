// The relocaliser's vocabulary: a tree of descriptor cluster centres built by
// hierarchical k-means. Each node has an identifier, a centre, a level, an
// inverse-document-frequency weight ln(root keyframes / node keyframes) and,
// at the leaves, the map items inserted through it (per container: keyframe
// for observations, map for features). A descriptor is classified by descending
// to the nearest child at each level.
//
// FeatureClassifier is the abstract face; HKmeans implements it for the 36-byte,
// 128-float and 64-byte patch descriptors. A vocabulary is empty (the root leaf,
// type BASE) until a file is loaded or a tree is built; afterwards insert only
// adds leaf data. Used from one thread at a time; search is const and may run
// on several threads once no insert runs. Trees are at most 64 levels deep.
//
// The vocabulary file: the descriptor type byte, then the root's node record,
// depth first (records framed by the check code, see AR/Common/IOHelpers.h).
// Loading refuses another descriptor type, a framing error or a cut file: it
// returns false and leaves the vocabulary empty.
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/Feature.h"
#include "NewRelocator/KMeans.h"
#include "NewRelocator/NewRelocatorParams.h"
#include "NewRelocator/Observation.h"
#include "NewRelocator/Processor.h"

#include "AR/Common/IOHelpers.h"
#include "AR/Common/Path.h"

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace NewRelocator {

class FeatureClassifier : public virtual Processor {
public:
    struct LeafData {
        SFType weight = 0.0f;  // sum of the inserts' weights
        uint16_t count = 0;    // number of inserts (wraps at 65536)
        std::vector<UUID> featureIDs;
    };
    using LeafDataMap = std::map<UUID, LeafData>;
    using UUIDPairList = std::vector<std::pair<UUID, UUID>>;

    class NodeBase {
    public:
        virtual ~NodeBase() = default;
        virtual const LeafDataMap& getLeafData() const = 0;
        virtual SFType getNodeWeight() const = 0;
        virtual uint32_t getID() const = 0;
    };

    virtual bool init(const NewRelocatorParams& params) = 0;
    virtual bool save(const AR::Common::Path& path) = 0;
    virtual void insert(const Observation& obs, SFType weight) = 0;
    virtual void insert(const Feature& feat, SFType weight) = 0;
    // The leaf of the descriptor (of the vocabulary's class: another raises std::bad_cast).
    virtual const NodeBase& search(const IDescriptor& desc) const = 0;
    // The same leaf; appends (container, feature) pairs of the nearest leaves,
    // best first, until "HKMeans.maxCorrespondencesPerFeature" are collected.
    virtual const NodeBase& search(const IDescriptor& desc, UUIDPairList& pairs) const = 0;
    virtual void print() const = 0;
};

template <typename DESCRIPTOR>
class HKMeanmsNode : public FeatureClassifier::NodeBase {
public:
    HKMeanmsNode() : id(genId()) {}
    HKMeanmsNode(const HKMeanmsNode&) = default;
    HKMeanmsNode& operator=(const HKMeanmsNode&) = default;
    // Moves, so that a growing child list does not copy whole subtrees.
    HKMeanmsNode(HKMeanmsNode&&) = default;
    HKMeanmsNode& operator=(HKMeanmsNode&&) = default;

    const FeatureClassifier::LeafDataMap& getLeafData() const override { return leafData; }
    SFType getNodeWeight() const override { return weight; }
    uint32_t getID() const override { return id; }

    HKMeanmsNode& addChild(const DESCRIPTOR& centre);
    // Reports invalid identifiers and adds the item anyway.
    void addLeafData(const UUID& featureID, const UUID& containerID, SFType weight);

    // One counter per descriptor class, for every node made (never reset).
    static uint32_t genId() {
        static uint32_t nextid = 0;
        return nextid++;
    }

    uint32_t id;
    DESCRIPTOR descriptor;
    bool isLeaf = true;
    uint32_t level = 0;
    SFType weight = 0.0f;
    FeatureClassifier::LeafDataMap leafData;
    std::vector<HKMeanmsNode> children;
};

template <typename DESCRIPTOR_, typename DIST_TYPE = float,
          typename ALGORITHM = LloydsKMeans<DESCRIPTOR_, DIST_TYPE>>
class HKmeans : public FeatureClassifier {
public:
    using Node = HKMeanmsNode<DESCRIPTOR_>;
    using IndexVector = std::vector<uint32_t>;
    static constexpr uint32_t MAX_DEPTH = 64;

    // Defaults, the vocabulary group of params, then initialised by its method.
    explicit HKmeans(const NewRelocatorParams& params);

    bool init(const NewRelocatorParams& params) override;
    // By "HKMeans.initMethod": 2 the file, 1 build from observations, 0 random.
    bool init(const NewRelocatorParams::HKMeansConfig& cfg, const std::vector<ObservationPtr>* observations);
    bool init(const AR::Common::Path& path);
    bool save(const AR::Common::Path& path) override;

    // K keyframes of N observations with random descriptors, built and discarded.
    void initRandom(int K, int N);
    // Trains the tree on the observations that have a descriptor of this class
    // (the others are counted in one ERROR line) with k clusters per node.
    void build(const std::vector<ObservationPtr>& observations, unsigned k);

    void insert(const Observation& obs, SFType weight) override;
    void insert(const Feature& feat, SFType weight) override;
    const NodeBase& search(const IDescriptor& desc) const override;
    const NodeBase& search(const IDescriptor& desc, UUIDPairList& pairs) const override;
    void print() const override;

    const Node& getRoot() const { return root; }
    DescriptorType getDescriptorType() const { return descriptorType; }
    const NewRelocatorParams::HKMeansConfig& getConfig() const { return cfg; }

private:
    using KeyframeIds = std::map<uint32_t, std::set<UUID>>;

    void buildInternal(const std::vector<ObservationPtr>& observations, const IndexVector& indices, Node& node,
                       KeyframeIds& keyframeIds, unsigned k);
    void computeEntropy(const KeyframeIds& keyframeIds, const Node& onode, Node& node);
    void printBuildInternalProgress(const Node& node);
    static size_t findClosestChild(const Node& node, const DESCRIPTOR_& query);
    const Node& descend(const DESCRIPTOR_& query) const;
    const Node& searchInternal(const Node& node, const DESCRIPTOR_& query, UUIDPairList& pairs) const;
    void print(const Node& node) const;

    Node root;
    DescriptorType descriptorType = DescriptorType::BASE;
    NewRelocatorParams::HKMeansConfig cfg;
    uint32_t levelOneDone = 0;
    uint32_t levelTwoDone = 0;
};

using HKmeansQSD4 = HKmeans<QSD4Descriptor>;
using HKmeansDLNET = HKmeans<DLNETDescriptor>;
using HKmeansPATCH = HKmeans<PATCHDescriptor>;

extern template class HKmeans<QSD4Descriptor>;
extern template class HKmeans<DLNETDescriptor>;
extern template class HKmeans<PATCHDescriptor>;

} // namespace NewRelocator

namespace AR {
namespace Common {

template <typename DESCRIPTOR>
struct IO<NewRelocator::HKMeanmsNode<DESCRIPTOR>> {
    static size_t read(std::istream& is, NewRelocator::HKMeanmsNode<DESCRIPTOR>& node);
    static size_t write(std::ostream& os, const NewRelocator::HKMeanmsNode<DESCRIPTOR>& node);
};
template <>
struct IO<NewRelocator::FeatureClassifier::LeafDataMap> {
    static size_t read(std::istream& is, NewRelocator::FeatureClassifier::LeafDataMap& map);
    static size_t write(std::ostream& os, const NewRelocator::FeatureClassifier::LeafDataMap& map);
};
template <>
struct IO<NewRelocator::FeatureClassifier::LeafData> {
    static size_t read(std::istream& is, NewRelocator::FeatureClassifier::LeafData& data);
};
template <>
size_t IOHelpers::readWrite<NewRelocator::FeatureClassifier::LeafData>(
    std::istream* in, std::ostream* out, NewRelocator::FeatureClassifier::LeafData* target,
    const NewRelocator::FeatureClassifier::LeafData* source);

} // namespace Common
} // namespace AR
