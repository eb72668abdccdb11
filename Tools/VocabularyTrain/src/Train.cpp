#include "VocabularyTrain/VocabularyTrain.h"

#include "AR/CV/Descriptor/DescriptorChar.h"
#include "AR/CV/LloydsKMeans.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "AR/Common/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace VocabularyTrain {

// What the clustering needs of its values.
inline void makeZero(UnitDescriptor& d) { std::fill(d.v, d.v + 36, 0.0f); }
inline float ssd(const UnitDescriptor& a, const UnitDescriptor& b) {
    float s = 0.0f;
    for (int k = 0; k < 36; ++k)
        s += (a.v[k] - b.v[k]) * (a.v[k] - b.v[k]);
    return s;
}
inline float euclidean(const UnitDescriptor& a, const UnitDescriptor& b) { return std::sqrt(ssd(a, b)); }
inline bool operator==(const UnitDescriptor& a, const UnitDescriptor& b) {
    for (int k = 0; k < 36; ++k)
        if (!(a.v[k] == b.v[k]))
            return false;
    return true;
}
inline void normalize(UnitDescriptor& d) {
    float s = 0.0f;
    for (float x : d.v)
        s += x * x;
    const float inv = 1.0f / std::sqrt(s);
    for (float& x : d.v)
        x *= inv;
}
inline UnitDescriptor& operator+=(UnitDescriptor& a, const UnitDescriptor& b) {
    for (int k = 0; k < 36; ++k)
        a.v[k] += b.v[k];
    return a;
}
inline UnitDescriptor& operator*=(UnitDescriptor& a, float f) {
    for (float& x : a.v)
        x *= f;
    return a;
}

namespace {

struct Getter {
    static const UnitDescriptor& get(const UnitDescriptor& d) { return d; }
};
using KMeans = AR::CV::LloydsKMeans<UnitDescriptor, UnitDescriptor, Getter>;
using IndexVector = KMeans::IndexVector;

constexpr uint32_t LEAF_BIT = 0x80000000u;
constexpr int K = 8;

struct Centre {
    int8_t bytes[36];
};

struct BuiltNode {
    Centre centre;
    float stdDev = 0.0f;
    uint32_t children[K];
};

// The unit vector in signed bytes, its largest component at +-127; false for
// a vector without length (or not a number).
bool quantise(const UnitDescriptor& u, Centre& c) {
    float largest = 0.0f;
    for (float x : u.v)
        largest = std::max(largest, std::fabs(x));
    if (!(largest > 1e-6f))
        return false;
    bool any = false;
    for (int k = 0; k < 36; ++k) {
        const long b = std::lround(double(u.v[k]) * 127.0 / double(largest));
        c.bytes[k] = int8_t(std::max(-127L, std::min(127L, b)));
        any = any || c.bytes[k] != 0;
    }
    return any;
}

// A distinct neighbour of a centre for a child k-means could not give.
Centre perturbed(const Centre& parent, int j) {
    Centre c = parent;
    const int k = (7 * j + 3) % 36;
    const int step = (j % 2 ? 1 : -1) * (1 + j / 2);
    c.bytes[k] = int8_t(std::max(-127, std::min(127, int(c.bytes[k]) + step)));
    return c;
}

float distanceTo(const UnitDescriptor& u, const Centre& c) {
    float dot = 0.0f, sq = 0.0f;
    for (int k = 0; k < 36; ++k) {
        dot += u.v[k] * float(c.bytes[k]);
        sq += float(c.bytes[k]) * float(c.bytes[k]);
    }
    return 2.0f - 2.0f * dot / std::sqrt(sq);
}

float rmsDistance(const std::vector<UnitDescriptor>& items, const IndexVector& members, const Centre& c) {
    if (members.size() == 0)
        return 0.0f;
    double sum = 0.0;
    for (unsigned i : members) {
        const double d = distanceTo(items[i], c);
        sum += d * d;
    }
    return float(std::sqrt(sum / members.size()));
}

class Builder {
public:
    Builder(const std::vector<UnitDescriptor>& items, const Options& options, TreeStats& stats)
        : mItems(items), mOptions(options), mStats(stats) {}

    uint32_t build(int level, const IndexVector& members, const Centre& centre) {
        const uint32_t self = uint32_t(mNodes.size());
        mNodes.push_back(BuiltNode());
        mNodes[self].centre = centre;
        mNodes[self].stdDev = rmsDistance(mItems, members, centre);

        Centre centres[K];
        std::vector<IndexVector> groups(K);
        cluster(self, members, centre, centres, groups);
        uint32_t refs[K];
        for (int c = 0; c < K; ++c) {
            if (level + 1 == mOptions.depth) {
                refs[c] = LEAF_BIT | uint32_t(mLeaves.size());
                BuiltNode leaf;
                leaf.centre = centres[c];
                leaf.stdDev = rmsDistance(mItems, groups[c], centres[c]);
                mLeaves.push_back(leaf);
            } else {
                refs[c] = build(level + 1, groups[c], centres[c]);
            }
        }
        std::memcpy(mNodes[self].children, refs, sizeof(refs));
        return self;
    }

    const std::vector<BuiltNode>& nodes() const { return mNodes; }
    const std::vector<BuiltNode>& leaves() const { return mLeaves; }

private:
    void cluster(uint32_t node, const IndexVector& members, const Centre& parent, Centre* centres,
                 std::vector<IndexVector>& groups) {
        bool done = false;
        if (members.size() >= uint32_t(K)) {
            std::vector<UnitDescriptor> found;
            std::vector<std::vector<unsigned>> lists;
            AR::Common::RandEngine32 engine(mOptions.seed ^ (0x9E3779B9u * (node + 1)));
            if (KMeans::cluster(unsigned(mOptions.kmeansRestarts), unsigned(mOptions.kmeansIterations), mItems,
                                members, K, found, lists, true, engine)) {
                done = true;
                for (int c = 0; c < K; ++c) {
                    // An empty cluster's centre is zero: a neighbour of the parent instead.
                    if (!quantise(found[size_t(c)], centres[c]))
                        centres[c] = perturbed(parent, c), done = done && !lists[size_t(c)].empty();
                    groups[c].clear();
                    for (unsigned i : lists[size_t(c)])
                        groups[c].push_back(i);
                }
                if (!done)
                    ++mStats.degenerateNodes;
                return;
            }
        }
        // Too few distinct descriptors: the distinct ones, then neighbours of
        // the parent, with every member at its nearest.
        ++mStats.degenerateNodes;
        int n = 0;
        for (unsigned i : members) {
            if (n == K)
                break;
            Centre c;
            if (!quantise(mItems[i], c))
                continue;
            bool seen = false;
            for (int j = 0; j < n; ++j)
                seen = seen || std::memcmp(centres[j].bytes, c.bytes, 36) == 0;
            if (!seen)
                centres[n++] = c;
        }
        for (; n < K; ++n)
            centres[n] = perturbed(parent, n);
        for (unsigned i : members) {
            int best = 0;
            float bestDistance = distanceTo(mItems[i], centres[0]);
            for (int c = 1; c < K; ++c) {
                const float d = distanceTo(mItems[i], centres[c]);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = c;
                }
            }
            groups[best].push_back(i);
        }
    }

    const std::vector<UnitDescriptor>& mItems;
    const Options& mOptions;
    TreeStats& mStats;
    std::vector<BuiltNode> mNodes;
    std::vector<BuiltNode> mLeaves;
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int b = 0; b < 4; ++b)
        out.push_back(uint8_t(v >> (8 * b)));
}
void putFloat(std::vector<uint8_t>& out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(out, v);
}
void putCentre(std::vector<uint8_t>& out, const Centre& c) {
    for (int8_t b : c.bytes)
        out.push_back(uint8_t(b));
}

} // namespace

std::vector<uint8_t> buildStream(const std::vector<UnitDescriptor>& descriptors, const Options& options,
                                 TreeStats& stats) {
    stats = TreeStats();
    // Below 1 the tree never reaches its leaf level and the recursion does
    // not end; above the range the node count outgrows memory.
    if (options.depth < MIN_DEPTH || options.depth > MAX_DEPTH) {
        AR_LOG_ERROR("VocabularyTrain: depth %d is outside %d to %d", options.depth, MIN_DEPTH, MAX_DEPTH);
        return std::vector<uint8_t>();
    }
    stats.descriptors = descriptors.size();
    IndexVector all;
    UnitDescriptor mean;
    makeZero(mean);
    for (unsigned i = 0; i < descriptors.size(); ++i) {
        all.push_back(i);
        mean += descriptors[i];
    }
    Centre root;
    if (!quantise(mean, root)) {
        std::memset(root.bytes, 0, 36);
        root.bytes[0] = 127;
    }
    Builder builder(descriptors, options, stats);
    builder.build(0, all, root);

    std::vector<uint8_t> out;
    for (const char* c = "SEARCHU"; *c; ++c)
        out.push_back(uint8_t(*c));
    const uint32_t numINodes = uint32_t(builder.nodes().size()), numLNodes = uint32_t(builder.leaves().size());
    const uint32_t iNodeBytes = numINodes * (36 + 8 + 4 * K), lNodeBytes = numLNodes * 40;
    for (uint32_t v : {9u, 4u, 36u, uint32_t(K), numINodes, numLNodes, iNodeBytes, lNodeBytes})
        put32(out, v);
    for (const BuiltNode& node : builder.nodes()) {
        putCentre(out, node.centre);
        putFloat(out, node.stdDev);
        put32(out, uint32_t(K));
        for (uint32_t ref : node.children)
            put32(out, ref);
    }
    for (const BuiltNode& leaf : builder.leaves()) {
        putCentre(out, leaf.centre);
        putFloat(out, leaf.stdDev);
    }
    stats.numINodes = numINodes;
    stats.numLNodes = numLNodes;
    return out;
}

uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes)
        h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::string generatedSource(const std::vector<uint8_t>& stream, const std::string& summary) {
    std::ostringstream s;
    s << "// Generated by Tools/VocabularyTrain (VocabularyTrain --source): do not edit.\n";
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);)
        s << "// " << line << "\n";
    s << "#include \"Relocator/UniversalKMeansData.h\"\n\n"
      << "namespace AR {\nnamespace CV {\nnamespace UniversalKMeansData {\n\n"
      << "alignas(16) const uint8_t universalKmeans4096[" << stream.size() << "] = {\n";
    for (size_t i = 0; i < stream.size(); ++i) {
        if (i % 24 == 0)
            s << "   ";
        s << " " << unsigned(stream[i]) << ",";
        if (i % 24 == 23 || i + 1 == stream.size())
            s << "\n";
    }
    s << "};\nconst uint32_t universalKmeans4096Size = " << stream.size() << ";\n\n"
      << "} // namespace UniversalKMeansData\n} // namespace CV\n} // namespace AR\n";
    return s.str();
}

Result train(const Options& options) {
    Result r;
    const std::vector<Input> inputs = makeInputs(options);
    std::vector<UnitDescriptor> descriptors;
    std::ostringstream inputList;
    int photographs = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        collectDescriptors(inputs[i].image, options.maxDescriptorsPerImage, options.seed + uint32_t(i), descriptors);
        if (inputs[i].name.rfind("photograph", 0) == 0) {
            ++photographs;
            inputList << "input " << inputs[i].name << "\n";
        }
    }
    r.stream = buildStream(descriptors, options, r.stats);
    r.heldOut = heldOutSharedLeaves(r.stream.data(), uint32_t(r.stream.size()));
    char line[256];
    std::ostringstream m;
    m << "vocabulary of the relocaliser, made by Tools/VocabularyTrain\n";
    m << "seed " << options.seed << "\n";
    m << "depth " << options.depth << " branching 8\n";
    m << "image " << (options.width & ~3) << "x" << (options.height & ~3) << "\n";
    m << "photograph folder " << options.photographFolder << " (" << photographs << " views)\n";
    m << inputList.str();
    m << "textures " << options.textures << " views per texture " << options.viewsPerTexture << "\n";
    m << "descriptors " << r.stats.descriptors << " (at most " << options.maxDescriptorsPerImage << " per image, "
      << inputs.size() << " images)\n";
    m << "kmeans restarts " << options.kmeansRestarts << " iterations " << options.kmeansIterations << "\n";
    m << "internal nodes " << r.stats.numINodes << " leaves " << r.stats.numLNodes << " degenerate nodes "
      << r.stats.degenerateNodes << "\n";
    m << "stream bytes " << r.stream.size() << "\n";
    snprintf(line, sizeof(line), "checksum fnv1a64 %016llx\n", (unsigned long long)fnv1a64(r.stream));
    m << line;
    snprintf(line, sizeof(line), "held-out pairs %d correspondences %llu shared %llu rate %.6f\n", r.heldOut.pairs,
             (unsigned long long)r.heldOut.correspondences, (unsigned long long)r.heldOut.shared, r.heldOut.rate());
    m << line;
    snprintf(line, sizeof(line), "held-out within the match threshold %llu shared %llu rate %.6f\n",
             (unsigned long long)r.heldOut.matchable, (unsigned long long)r.heldOut.sharedMatchable,
             r.heldOut.matchableRate());
    m << line;
    r.manifest = m.str();
    return r;
}

} // namespace VocabularyTrain
