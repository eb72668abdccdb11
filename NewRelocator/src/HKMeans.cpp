/*
 * Builds, searches and stores a vocabulary tree of descriptors made by hierarchical k-means. init
 * takes random samples, given observations or a file as the source; build splits samples level by
 * level, then weights nodes by how few keyframes reach them. insert files features under the leaf
 * reached by the closest centres, and search follows the same path, optionally gathering container
 * and feature pairs from neighbouring leaves. The second half writes and reads the tree as nested
 * binary records. Train before inserting, because build clears what the root holds.
 */
#include "NewRelocator/HKMeans.h"

#include "NewRelocator/Map.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace NewRelocator {

using AR::Common::IO;
using AR::Common::IOHelpers;

// The returned reference lasts only until children grows again, unless room was reserved first as
// buildInternal does.
template <typename DESCRIPTOR>
HKMeanmsNode<DESCRIPTOR>& HKMeanmsNode<DESCRIPTOR>::addChild(const DESCRIPTOR& centre) {
    if (children.empty())
        isLeaf = false;
    children.emplace_back();
    HKMeanmsNode& child = children.back();
    child.descriptor = centre;
    child.isLeaf = true;
    child.level = level + 1;
    return child;
}

// Adds one feature to the entry of its container, which is a keyframe for an inserted observation
// and a map for an inserted feature. Weight, count and ID list grow together: two inserts of
// weight 0.005 into a new entry leave weight 0.01, count 2 and two IDs. Both IDs must be valid, so
// a feature needs its owner map set before insertion.
template <typename DESCRIPTOR>
void HKMeanmsNode<DESCRIPTOR>::addLeafData(const UUID& featureID, const UUID& containerID, SFType w) {
    AR_ASSERT(containerID != INVALID_UUID);
    AR_ASSERT(featureID != INVALID_UUID);
    FeatureClassifier::LeafData& entry = leafData[containerID];
    entry.weight += w;
    ++entry.count;
    entry.featureIDs.push_back(featureID);
}

template <typename D, typename T, typename A>
HKmeans<D, T, A>::HKmeans(const NewRelocatorParams& params) : cfg(params.hkmeans) {
    init(cfg, nullptr);
}

template <typename D, typename T, typename A>
bool HKmeans<D, T, A>::init(const NewRelocatorParams& params) {
    return init(params.hkmeans, nullptr);
}

// Only loading from a file can return false. A missing sample list and an unlisted method both
// return true and leave the tree as it was.
template <typename D, typename T, typename A>
bool HKmeans<D, T, A>::init(const NewRelocatorParams::HKMeansConfig& config,
                            const std::vector<ObservationPtr>* observations) {
    cfg = config;
    switch (cfg.initMethod) {
    case 2:
        return init(AR::Common::Path(cfg.initFile));
    case 1:
        if (!observations) {
            AR::Common::logError("observations", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            return true;
        }
        AR_LOG_DEBUG("HKmeans::init with # samples %zu", observations->size());
        build(*observations, cfg.clusterSize);
        AR_LOG_DEBUG("HKmeans::init - done");
        return true;
    case 0:
        initRandom(cfg.randomKeyframes, cfg.randomObservationsPerKeyframe);
        return true;
    default:
        return true;
    }
}

// Trains on K times N random descriptors, so K = 10 and N = 50 give 500 samples. The local map
// owns the observations behind the raw pointers and must live until build returns.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::initRandom(int K, int N) {
    AR_LOG_DEBUG("HKmeans::init with random samples for test");
    AR::Common::UUIDGenerator ids;
    Map map(ids());
    std::vector<ObservationPtr> observations;
    for (int k = 0; k < K; ++k) {
        const KeyframeUPtr& keyframe = map.createAddKeyframe(ids());
        for (int n = 0; n < N; ++n) {
            const FeatureUPtr& feature = map.createAddFeature(ids());
            const ObservationUPtr& o = map.createAddObservation(IDGenerator::gen<Observation>());
            auto descriptor = std::make_unique<D>();
            descriptor->resetRandom();
            o->setDescriptor(IDescriptorUPtr(std::move(descriptor)));
            // The keyframe comes first: Feature::addObservation records the keyframe link only if
            // the observation already has a keyframe ID.
            keyframe->addObservation(o);
            feature->addObservation(o);
            observations.push_back(o.get());
        }
    }
    AR_LOG_DEBUG("HKmeans::init with # samples %zu", observations.size());
    build(observations, cfg.clusterSize);
    AR_LOG_DEBUG("HKmeans::init - done");
}

// Replaces the tree by clustering the usable samples, then computes the weights in a second pass.
// The type must still be BASE, which marks a vocabulary not trained yet, so do not call this on a
// trained one.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::build(const std::vector<ObservationPtr>& observations, unsigned k) {
    const auto section = autoSection("HKMeans::build_withObservations");
    AR_ASSERT(observations.size() > 0);
    AR_ASSERT(descriptorType == DescriptorType::BASE);
    if (observations.empty())
        return;
    // Only descriptors of the vocabulary's class can be clustered and searched.
    std::vector<ObservationPtr> usable;
    usable.reserve(observations.size());
    for (const ObservationPtr o : observations)
        if (o && o->getDescriptor() && dynamic_cast<const D*>(o->getDescriptor().get()))
            usable.push_back(o);
    if (usable.size() != observations.size())
        AR_LOG_ERROR("HKMeans::build skipped %zu of %zu observations without a descriptor of type %u",
                     observations.size() - usable.size(), observations.size(), unsigned(D::Type));
    if (usable.empty())
        return;
    descriptorType = usable.front()->getDescriptor()->getType();
    root.id = Node::genId();
    root.level = 0;
    root.descriptor.reset();
    // The root counts as an inner node even before it has children, so if its clustering fails,
    // searches end at the root.
    root.isLeaf = false;
    root.leafData.clear();
    root.children.clear();
    IndexVector indices(usable.size());
    for (uint32_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    KeyframeIds keyframeIds;
    buildInternal(usable, indices, root, keyframeIds, k);
    const auto entropy = autoSection("HKMeans::computeEntropy");
    computeEntropy(keyframeIds, root, root);
}

// Splits one node's samples into children and recurses into each. indices holds positions in
// observations, and the clusters passed down must hold the same kind of positions, not positions
// in indices. keyframeIds gathers the distinct keyframes per node ID for computeEntropy, so node
// IDs must be unique within the tree.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::buildInternal(const std::vector<ObservationPtr>& observations, const IndexVector& indices,
                                     Node& node, KeyframeIds& keyframeIds, unsigned k) {
    const auto section = autoSection(("HKMeans::buildInternal" + std::to_string(node.level)).c_str());
    std::set<UUID>& keyframes = keyframeIds[node.id];
    for (const uint32_t i : indices)
        keyframes.insert(observations[i]->getKeyframeID());
    // A new generator starts from the same default seed at each node, so its random draws repeat
    // from run to run.
    std::mt19937 generator;
    typename A::DescriptorVector centers;
    std::vector<typename A::IndexVector> clusters;
    const bool clustered = A::cluster(10, 100, observations, indices, k, centers, clusters, false, generator);
    if (!clustered)
        AR_LOG_VERBOSE("cluster failed - # indices %zu", indices.size());
    // A negative maxLevel sets no limit, leaving MAX_DEPTH as the bound. With maxLevel 2, levels 0
    // and 1 are split and level 2 stays leaves. MAX_DEPTH also keeps the levels within what
    // readNode accepts.
    const bool deeper = cfg.maxLevel < 0 || uint32_t(cfg.maxLevel) > node.level;
    if (clustered && deeper && node.level + 1 < MAX_DEPTH) {
        // Room for every child first: the children built so far are not moved.
        node.children.reserve(size_t(std::count_if(clusters.begin(), clusters.end(),
                                                   [](const typename A::IndexVector& c) { return !c.empty(); })));
        for (size_t c = 0; c < clusters.size(); ++c) {
            if (clusters[c].empty())
                continue;
            Node& child = node.addChild(centers[c]);
            buildInternal(observations, clusters[c], child, keyframeIds, k);
        }
    }
    printBuildInternalProgress(node);
}

// Weights a node with the log of all keyframes over those that reach it. If 10 of 100 keyframes
// reach a node, its weight is log(10), about 2.30; a node reached by all of them, such as the
// root, gets log(1) = 0. onode stays the root throughout the recursion, and the test for an empty
// set avoids a division by zero.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::computeEntropy(const KeyframeIds& keyframeIds, const Node& onode, Node& node) {
    AR_ASSERT(keyframeIds.count(onode.getID()) > 0);
    AR_ASSERT(keyframeIds.count(node.getID()) > 0);
    const auto all = keyframeIds.find(onode.getID()), here = keyframeIds.find(node.getID());
    if (all != keyframeIds.end() && here != keyframeIds.end() && !here->second.empty())
        node.weight = std::log(float(all->second.size()) / float(here->second.size()));
    if (!node.isLeaf)
        for (Node& child : node.children)
            computeEntropy(keyframeIds, onode, child);
}

// Estimates progress from the finished nodes of one level, with a full tree as the goal: k * k
// nodes at level 2 or k at level 1. With k = 10 and maxLevel 3, the 25th finished node at level 2
// prints 25 %. Empty clusters get no node, so the last figure can stay below 100.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::printBuildInternalProgress(const Node& node) {
    const unsigned k = cfg.clusterSize;
    const int L = cfg.maxLevel;
    float progress = 0.0f;
    if (L > 2 && node.level == 2) {
        ++levelTwoDone;
        progress = float(int(levelTwoDone * 100)) / float(k * k);
    } else if (L <= 1 && node.level == 1) {
        ++levelOneDone;
        progress = float(int(levelOneDone * 100)) / float(k);
    } else {
        return;
    }
    std::cerr << "HKMeans training progress " << progress << " %" << std::endl;
}

// Ties go to the earlier child: distances 5, 3, 3 give index 1. Without children the result is 0,
// which is then no valid index, so callers must check first as descend does.
template <typename D, typename T, typename A>
size_t HKmeans<D, T, A>::findClosestChild(const Node& node, const D& query) {
    size_t best = 0;
    SFType bestDistance = 0.0f;
    for (size_t c = 0; c < node.children.size(); ++c) {
        const SFType d = node.children[c].descriptor.distance(query);
        if (c == 0 || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

// Both insert methods and the plain search come through here, so equal descriptors reach the same
// node as long as the tree is unchanged.
template <typename D, typename T, typename A>
const typename HKmeans<D, T, A>::Node& HKmeans<D, T, A>::descend(const D& query) const {
    const Node* node = &root;
    // A node that is no leaf but has no children (its clustering failed) ends the descent.
    while (!node->isLeaf && !node->children.empty())
        node = &node->children[findClosestChild(*node, query)];
    return *node;
}

template <typename D, typename T, typename A>
void HKmeans<D, T, A>::insert(const Observation& obs, SFType w) {
    const auto section = autoSection("HKMeans::insertObservation");
    if (!obs.getDescriptor()) {
        AR::Common::logError("obs.getDescriptor() != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    // A descriptor of another class makes this reference cast throw std::bad_cast, unlike a
    // missing one, which is only logged.
    const D& query = dynamic_cast<const D&>(*obs.getDescriptor());
    const_cast<Node&>(descend(query)).addLeafData(obs.getFeatureID(), obs.getKeyframeID(), w);
}

// Files the feature by its mean descriptor under its map ID, so a leaf entry groups the features
// of one map, where the observation overload groups by keyframe.
template <typename D, typename T, typename A>
void HKmeans<D, T, A>::insert(const Feature& feat, SFType w) {
    if (!feat.getMeanDescriptor()) {
        AR::Common::logError("feat.getMeanDescriptor() != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    const auto section = autoSection("HKMeans::insertFeature");
    const D& query = dynamic_cast<const D&>(*feat.getMeanDescriptor());
    const_cast<Node&>(descend(query)).addLeafData(feat.getID(), feat.getMapID(), w);
}

template <typename D, typename T, typename A>
const FeatureClassifier::NodeBase& HKmeans<D, T, A>::search(const IDescriptor& desc) const {
    if (root.isLeaf)
        return root;
    return descend(dynamic_cast<const D&>(desc));
}

template <typename D, typename T, typename A>
const FeatureClassifier::NodeBase& HKmeans<D, T, A>::search(const IDescriptor& desc, UUIDPairList& pairs) const {
    return searchInternal(root, dynamic_cast<const D&>(desc), pairs);
}

// Visits the closest child first, then its siblings by distance until pairs holds M entries. Take
// distances 0.7, 0.2 and 0.5 with M = 5: child 1 comes first, and if it gives 3 pairs, child 2
// follows; if that adds 2 more, child 0 is skipped. The result is the node at the end of the
// closest path; siblings only add pairs. pairs is not cleared, so entries already in it count
// towards M.
template <typename D, typename T, typename A>
const typename HKmeans<D, T, A>::Node& HKmeans<D, T, A>::searchInternal(const Node& node, const D& query,
                                                                        UUIDPairList& pairs) const {
    const size_t M = cfg.maxCorrespondencesPerFeature;
    if (node.isLeaf) {
        for (const auto& entry : node.leafData)
            for (const UUID& feature : entry.second.featureIDs) {
                pairs.emplace_back(entry.first, feature);
                if (pairs.size() >= M)
                    break;
            }
        return node;
    }
    if (node.children.empty()) {
        AR::Common::logError("children.size() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return node;
    }
    std::vector<std::pair<size_t, SFType>> order(node.children.size());
    for (size_t c = 0; c < order.size(); ++c)
        order[c] = {c, node.children[c].descriptor.distance(query)};
    // Stability keeps equal distances in child order, as findClosestChild does, so both searches
    // return the same node.
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<size_t, SFType>& a, const std::pair<size_t, SFType>& b) {
                         return a.second < b.second;
                     });
    const Node& found = searchInternal(node.children[order[0].first], query, pairs);
    for (size_t i = 1; i < order.size() && pairs.size() < M; ++i)
        searchInternal(node.children[order[i].first], query, pairs);
    return found;
}

template <typename D, typename T, typename A>
void HKmeans<D, T, A>::print() const {
    print(root);
}

template <typename D, typename T, typename A>
void HKmeans<D, T, A>::print(const Node& node) const {
    std::ostringstream line;
    for (uint32_t l = 0; l < node.level; ++l)
        line << "|               ";
    line << node.id << "-etrp:" << node.weight << " > ";
    for (const auto& entry : node.leafData)
        line << entry.first.asUint64().first << ":# " << entry.second.featureIDs.size() << ", ";
    AR_LOG_DEBUG("%s", line.str().c_str());
    for (const Node& child : node.children)
        print(child);
}

// Writes one byte for the descriptor type, then the root record, which nests the whole tree.
// Closing before the check flushes the buffer, so a write that fails only at the end, say on a
// full disk, still returns false.
template <typename D, typename T, typename A>
bool HKmeans<D, T, A>::save(const AR::Common::Path& path) {
    const auto section = autoSection("HKMeans::save");
    std::ofstream os(path.getString(), std::ios::binary | std::ios::trunc);
    if (!os)
        return false;
    IOHelpers::writeRaw(os, uint8_t(descriptorType));
    IO<Node>::write(os, root);
    os.close();
    return !os.fail();
}

template <typename D, typename T, typename A>
bool HKmeans<D, T, A>::init(const AR::Common::Path& path) {
    const auto section = autoSection("HKMeans::init_fromFile");
    std::ifstream is(path.getString(), std::ios::binary);
    if (!is) {
        AR_LOG_ERROR("HKMeans::init from file failed - file not existing? : %s", path.c_str());
        return false;
    }
    uint8_t type = 0;
    // BASE is accepted beside D's own type because an untrained vocabulary is saved with it.
    const bool typeOk = IOHelpers::readRaw(is, type) &&
                        (type == uint8_t(D::Type) || type == uint8_t(DescriptorType::BASE));
    if (!typeOk)
        AR_LOG_ERROR("HKMeans::init from file failed - descriptor type %u, this vocabulary holds type %u: %s",
                     unsigned(type), unsigned(D::Type), path.c_str());
    // The old tree is dropped even if the type byte was refused, so a failed load never leaves
    // earlier content in use.
    root = Node();
    descriptorType = DescriptorType::BASE;
    if (!typeOk || IO<Node>::read(is, root) == 0) {
        // A refused or damaged file leaves the vocabulary empty.
        root = Node();
        return false;
    }
    descriptorType = DescriptorType(type);
    return true;
}

} // namespace NewRelocator

namespace AR {
namespace Common {

using NewRelocator::FeatureClassifier;
using NewRelocator::HKMeanmsNode;

namespace {

// Smallest leaf map entry: container ID 16 bytes, marker 2, weight 4, count 2, number of feature
// IDs 4 and closing marker 2, together 30. A map of 100 entries thus takes at least 3000 bytes.
constexpr uint64_t LEAF_ENTRY_MIN_BYTES = 16 + 2 + 4 + 2 + 4 + 2;

// The node record's fixed fields with an empty leaf map and no children.
template <typename DESCRIPTOR>
constexpr uint64_t minNodeBytes() {
    // The fixed fields add up to 29 bytes, in the order IO::write emits them, so a 64-byte
    // descriptor would make 93. Keep this sum in step with the node record, or countFits judges
    // child counts by a wrong size.
    return 2 + 4 + 2 + sizeof(typename DESCRIPTOR::Format) * DESCRIPTOR::Size + 2 + 1 + 4 + 4 + 4 + 4 + 2;
}

template <typename DESCRIPTOR>
const char* descriptorTypeName() {
    return "NewRelocator::DescriptorBase<FORMAT_, SIZE, TYPE, DIST, DMIN_, DMAX_>";
}

template <typename DESCRIPTOR>
size_t writeDescriptor(std::ostream& os, const DESCRIPTOR& d) {
    const size_t bytes = sizeof(typename DESCRIPTOR::Format) * DESCRIPTOR::Size;
    IOHelpers::writeRaw(os, IOHelpers::errchkcode);
    os.write(reinterpret_cast<const char*>(d.data.data()), std::streamsize(bytes));
    IOHelpers::writeRaw(os, IOHelpers::errchkcode);
    return bytes + 4;
}

template <typename DESCRIPTOR>
bool readDescriptor(std::istream& is, DESCRIPTOR& d) {
    const size_t bytes = sizeof(typename DESCRIPTOR::Format) * DESCRIPTOR::Size;
    uint16_t start = 0, end = 0;
    if (!IOHelpers::readRaw(is, start) || !is.read(reinterpret_cast<char*>(d.data.data()), std::streamsize(bytes)) ||
        !IOHelpers::readRaw(is, end))
        return false;
    return IOHelpers::checkCodes(is, start, end, descriptorTypeName<DESCRIPTOR>());
}

// Reads the fields in exactly the order IO::write emits them. A false result can leave the node
// partly filled, so the caller must discard it, as init does. depth counts the real nesting while
// node.level is just the value stored in the file, hence the separate checks against MAX_DEPTH.
template <typename DESCRIPTOR>
bool readNode(std::istream& is, HKMeanmsNode<DESCRIPTOR>& node, uint32_t depth) {
    uint16_t start = 0, end = 0;
    uint8_t leaf = 0;
    int32_t childCount = 0;
    if (!IOHelpers::readRaw(is, start) || !IOHelpers::readRaw(is, node.id) || !readDescriptor(is, node.descriptor) ||
        !IOHelpers::readRaw(is, leaf) || !IOHelpers::readRaw(is, node.level) || !IOHelpers::readRaw(is, node.weight))
        return false;
    node.isLeaf = leaf != 0;
    // The level indents the node's print line: a damaged one must not run away.
    if (node.level >= NewRelocator::HKmeans<DESCRIPTOR>::MAX_DEPTH) {
        AR_LOG_ERROR("File corrupted - %s level %u, at most %u levels", "typename NewRelocator::HKMeanmsNode<DESCRIPTOR>",
                     unsigned(node.level), unsigned(NewRelocator::HKmeans<DESCRIPTOR>::MAX_DEPTH));
        IOHelpers::fail(is);
        return false;
    }
    if (IO<FeatureClassifier::LeafDataMap>::read(is, node.leafData) == 0 || !IOHelpers::readRaw(is, childCount))
        return false;
    if (childCount < 1) {
        node.children.clear();
    } else {
        // Children would sit at depth + 1, which must stay below MAX_DEPTH; this bounds the
        // recursion whatever the file holds.
        if (depth + 1 >= NewRelocator::HKmeans<DESCRIPTOR>::MAX_DEPTH) {
            AR_LOG_ERROR("File corrupted - %s deeper than %u levels", "typename NewRelocator::HKMeanmsNode<DESCRIPTOR>",
                         unsigned(NewRelocator::HKmeans<DESCRIPTOR>::MAX_DEPTH));
            IOHelpers::fail(is);
            return false;
        }
        if (!IOHelpers::countFits(is, uint64_t(childCount), minNodeBytes<DESCRIPTOR>(),
                                  "typename NewRelocator::HKMeanmsNode<DESCRIPTOR>"))
            return false;
        // A fresh child is made only when its record is due: sizing the list
        // up front would let every level of a damaged file hold a count of
        // nodes that the rest of the file merely could hold.
        static_assert(std::is_nothrow_move_constructible<HKMeanmsNode<DESCRIPTOR>>::value,
                      "a growing child list must move its subtrees");
        const size_t count = size_t(childCount);
        if (node.children.size() > count)
            node.children.resize(count);
        // The list grows before the recursive call takes its reference to the child, so no
        // reference in use is moved.
        for (size_t c = 0; c < count; ++c) {
            if (c == node.children.size())
                node.children.emplace_back();
            if (!readNode(is, node.children[c], depth + 1))
                return false;
        }
    }
    if (!IOHelpers::readRaw(is, end))
        return false;
    return IOHelpers::checkCodes(is, start, end, "typename NewRelocator::HKMeanmsNode<DESCRIPTOR>");
}

} // namespace

// Returns the bytes consumed. If the stream cannot tell its position, 1 stands in, so that 0 means
// failure alone.
template <typename DESCRIPTOR>
size_t IO<HKMeanmsNode<DESCRIPTOR>>::read(std::istream& is, HKMeanmsNode<DESCRIPTOR>& node) {
    const std::istream::pos_type begin = is.tellg();
    if (!readNode(is, node, 0))
        return 0;
    const std::istream::pos_type end = is.tellg();
    return begin != std::istream::pos_type(-1) && end != std::istream::pos_type(-1) ? size_t(end - begin) : 1;
}

// Writes the node and, by recursion, its whole subtree. The stream state is not checked here; save
// tests it once at the end.
template <typename DESCRIPTOR>
size_t IO<HKMeanmsNode<DESCRIPTOR>>::write(std::ostream& os, const HKMeanmsNode<DESCRIPTOR>& node) {
    size_t n = IOHelpers::writeRaw(os, IOHelpers::errchkcode) + IOHelpers::writeRaw(os, node.id);
    n += writeDescriptor(os, node.descriptor);
    n += IOHelpers::writeRaw(os, uint8_t(node.isLeaf ? 1 : 0)) + IOHelpers::writeRaw(os, node.level) +
         IOHelpers::writeRaw(os, node.weight);
    n += IO<FeatureClassifier::LeafDataMap>::write(os, node.leafData);
    n += IOHelpers::writeRaw(os, uint32_t(node.children.size()));
    for (const HKMeanmsNode<DESCRIPTOR>& child : node.children)
        n += write(os, child);
    return n + IOHelpers::writeRaw(os, IOHelpers::errchkcode);
}

// The template members are defined in this source file, so each descriptor type needs its
// instantiation here and in the list at the end, or other sources using it fail to link.
template struct IO<HKMeanmsNode<NewRelocator::QSD4Descriptor>>;
template struct IO<HKMeanmsNode<NewRelocator::DLNETDescriptor>>;
template struct IO<HKMeanmsNode<NewRelocator::PATCHDescriptor>>;

// Reads into target if in is given, otherwise writes source to out; the markers around the body
// are the callers' task. The fixed part takes 10 bytes (weight 4, count 2, number of IDs 4) and
// each ID 16, so 3 IDs make 58. An empty list still returns 10, which leaves 0 free to mean
// failure.
template <>
size_t IOHelpers::readWrite<FeatureClassifier::LeafData>(std::istream* in, std::ostream* out,
                                                         FeatureClassifier::LeafData* target,
                                                         const FeatureClassifier::LeafData* source) {
    if (in) {
        if (!target)
            return 0;
        int32_t count = 0;
        if (!readRaw(*in, target->weight) || !readRaw(*in, target->count) || !readRaw(*in, count))
            return 0;
        if (count < 1) {
            target->featureIDs.clear();
            return 10;
        }
        if (!countFits(*in, uint64_t(count), 16, "NewRelocator::FeatureClassifier::LeafData"))
            return 0;
        if (!readIds(*in, target->featureIDs, uint64_t(count)))
            return 0;
        return 10 + 16 * size_t(count);
    }
    if (!out || !source)
        return 0;
    size_t n = writeRaw(*out, source->weight) + writeRaw(*out, source->count) +
               writeRaw(*out, uint32_t(source->featureIDs.size()));
    for (const UUID& id : source->featureIDs)
        n += IO<UUID>::write(*out, id);
    return n;
}

// The two markers add 4 bytes, so a body with 3 IDs returns 62.
size_t IO<FeatureClassifier::LeafData>::read(std::istream& is, FeatureClassifier::LeafData& data) {
    uint16_t start = 0, end = 0;
    if (!IOHelpers::readRaw(is, start))
        return 0;
    const size_t body = IOHelpers::readWrite<FeatureClassifier::LeafData>(&is, nullptr, &data, nullptr);
    if (body == 0 || !IOHelpers::readRaw(is, end))
        return 0;
    return IOHelpers::checkCodes(is, start, end, "NewRelocator::FeatureClassifier::LeafData") ? body + 4 : 0;
}

// Returns the bytes read, or 0 on failure: one entry with 3 IDs gives 4 + 16 + 62 = 82. A
// container ID that occurs twice keeps the later entry. A positive count does not clear the map
// first, so pass an empty one to get just the file's content.
size_t IO<FeatureClassifier::LeafDataMap>::read(std::istream& is, FeatureClassifier::LeafDataMap& map) {
    int32_t count = 0;
    if (!IOHelpers::readRaw(is, count))
        return 0;
    if (count < 1) {
        map.clear();
        return 4;
    }
    if (!IOHelpers::countFits(is, uint64_t(count), LEAF_ENTRY_MIN_BYTES, "NewRelocator::FeatureClassifier::LeafData"))
        return 0;
    size_t n = 4;
    for (int32_t i = 0; i < count; ++i) {
        UUID key;
        FeatureClassifier::LeafData value;
        if (IO<UUID>::read(is, key) == 0)
            return 0;
        const size_t bytes = IO<FeatureClassifier::LeafData>::read(is, value);
        if (bytes == 0)
            return 0;
        map[key] = std::move(value);
        n += 16 + bytes;
    }
    return n;
}

// Writes the markers itself because it calls the bare body function; the layout must stay what
// IO<LeafData>::read expects.
size_t IO<FeatureClassifier::LeafDataMap>::write(std::ostream& os, const FeatureClassifier::LeafDataMap& map) {
    size_t n = IOHelpers::writeRaw(os, uint32_t(map.size()));
    for (const auto& entry : map) {
        n += IO<UUID>::write(os, entry.first) + IOHelpers::writeRaw(os, IOHelpers::errchkcode);
        n += IOHelpers::readWrite<FeatureClassifier::LeafData>(nullptr, &os, nullptr, &entry.second);
        n += IOHelpers::writeRaw(os, IOHelpers::errchkcode);
    }
    return n;
}

} // namespace Common
} // namespace AR

namespace NewRelocator {

// Explicit instantiation covers only members already defined at this point, so the list has to
// stay below all the definitions.
template class HKMeanmsNode<QSD4Descriptor>;
template class HKMeanmsNode<DLNETDescriptor>;
template class HKMeanmsNode<PATCHDescriptor>;
template class HKmeans<QSD4Descriptor>;
template class HKmeans<DLNETDescriptor>;
template class HKmeans<PATCHDescriptor>;

} // namespace NewRelocator
