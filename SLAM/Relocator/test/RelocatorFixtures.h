// Small fixtures of the relocaliser's tests: textured images, hand-made
// "SEARCHU" streams, cameras with distortion, and descriptors of chosen
// directions.
#pragma once

#include "Relocator/Config.h"
#include "Relocator/FeatureExtractor.h"
#include "Relocator/VocabularyTree.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace RelocatorTesting {

using AR::CV::Image8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;

// Random grey blocks of 6 to 20 pixels on a mid-grey ground: corners everywhere.
inline Image8 blocks(int w, int h, uint32_t seed) {
    Image8 im(Vec2I(w, h), static_cast<unsigned char>(128));
    // The engine's raw output is used instead of a standard distribution, because the standard
    // fixes the former but not the latter; one seed thus gives the same picture with any library.
    std::mt19937 engine(seed);
    // One block per 150 pixels, which is 2048 for 640 x 480. Later blocks paint over earlier ones.
    for (int b = 0; b < w * h / 150; ++b) {
        const int bw = 6 + int(engine() % 15), bh = 6 + int(engine() % 15);
        const int x0 = int(engine() % unsigned(w)), y0 = int(engine() % unsigned(h));
        const unsigned char grey = static_cast<unsigned char>(engine() & 0xFF);
        // A block that starts near the right or bottom edge is cut off there. The row offset uses
        // the stride, which may be larger than w.
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x)
                im.pixels()[size_t(y) * size_t(im.stride()) + size_t(x)] = grey;
    }
    return im;
}

inline Relocator::FeatureExtractor::ImagePyramid pyramidOf(const Image8& image, int levels) {
    Relocator::FeatureExtractor::ImagePyramid p;
    p.setup(levels, 0.5f, true, AR::CV::CamImageId());
    p.setImage(image, false, AR::Common::MEMORY_ALIGNMENT_16);
    return p;
}

// A 640 x 480 camera with radial distortion k1 (focal f, centre principal point).
inline Relocator::CameraPtr distortedCamera(float f = 450.0f, float k1 = -0.05f, float p1 = 0.0f, float p2 = 0.0f,
                                            float fy = -1.0f) {
    using Cam = AR::CV::Camera<float>;
    auto camera = std::make_shared<Cam>();
    AR::Math::Vector<float, 6> radial;
    radial[0] = k1;
    // A negative fy, the default, means the same focal length on both axes. EXPECT is used because
    // ASSERT_* cannot stand in a function that returns a value; the camera is therefore returned
    // even when init fails.
    EXPECT_TRUE(camera->init(Cam::Vec2(640, 480), Cam::Vec2(f, fy > 0 ? fy : f), Cam::Vec2(320, 240), radial,
                             Cam::Vec2(p1, p2), AR::CV::RADIAL_3_PARAMETERS));
    return camera;
}

// A descriptor whose direction is given by a few components.
inline Relocator::FeatureDB featureWith(std::initializer_list<std::pair<int, int>> components) {
    Relocator::FeatureDB f;
    // Components that are not listed stay 0. An index must be in 0..35 and a value must fit
    // int8_t.
    std::memset(f.descriptor, 0, 36);
    for (const auto& c : components)
        f.descriptor[c.first] = int8_t(c.second);
    // Has to follow the loop, since it is computed from the finished descriptor.
    f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
    f.valid = true;
    f.inlier = 1;
    return f;
}

// Header fields that a stream states, each one can be spoiled (-1: the true value).
struct StreamHeader {
    uint32_t dataType = 9, indexSize = 4, descriptorLength = 36, branching = 8;
    // Any negative value makes bytes() write the true number. The 64-bit type leaves room for the
    // whole uint32_t range next to that marker, so a test can state a count as large as
    // 0xFFFFFFFF.
    int64_t numINodes = -1, numLNodes = -1, iNodeBytes = -1, lNodeBytes = -1;
};

// "SEARCHU" streams by hand: nodes and leaves in the file's layout.
class StreamBuilder {
public:
    // Serves for leaves too; their children stay empty and are not written to the stream.
    struct Node {
        std::vector<int8_t> centre;
        float stdDev = 0.1f;
        std::vector<uint32_t> children;
    };
    // The top bit of a child entry tells a leaf from an inner node: leaf(3) is 0x80000003, while a
    // plain 3 is node 3.
    static uint32_t leaf(uint32_t index) { return 0x80000000u | index; }

    uint32_t addNode(const std::vector<int8_t>& centre, const std::vector<uint32_t>& children, float stdDev = 0.1f) {
        nodes.push_back(Node{pad(centre), stdDev, children});
        return uint32_t(nodes.size() - 1);
    }
    // Returns the bare leaf index; it has to go through leaf() before it is used as a child.
    uint32_t addLeaf(const std::vector<int8_t>& centre, float stdDev = 0.05f) {
        leaves.push_back(Node{pad(centre), stdDev, {}});
        return uint32_t(leaves.size() - 1);
    }

    using Header = StreamHeader;
    // Builds the body first, because the header in front of it states the body's sizes. An inner
    // node takes 36 + 4 + 4 bytes plus 4 per child, a leaf 36 + 4. The tree of twoLevelTree() has
    // 9 nodes of 76 bytes and 64 leaves of 40, so 684 and 2560 bytes follow a header of 7 + 8 * 4
    // = 39.
    std::vector<uint8_t> bytes(const Header& h = Header(), const char* identifier = "SEARCHU") const {
        std::vector<uint8_t> body;
        uint32_t iBytes = 0;
        for (const Node& n : nodes) {
            append(body, n.centre.data(), 36);
            put(body, n.stdDev);
            put(body, uint32_t(n.children.size()));
            for (uint32_t c : n.children)
                put(body, c);
            iBytes += 44 + 4 * uint32_t(n.children.size());
        }
        for (const Node& l : leaves) {
            append(body, l.centre.data(), 36);
            put(body, l.stdDev);
        }
        // The identifier is written without its terminating zero.
        std::vector<uint8_t> out(identifier, identifier + std::strlen(identifier));
        for (uint32_t v : {h.dataType, h.indexSize, h.descriptorLength, h.branching,
                           h.numINodes < 0 ? uint32_t(nodes.size()) : uint32_t(h.numINodes),
                           h.numLNodes < 0 ? uint32_t(leaves.size()) : uint32_t(h.numLNodes),
                           h.iNodeBytes < 0 ? iBytes : uint32_t(h.iNodeBytes),
                           h.lNodeBytes < 0 ? uint32_t(40 * leaves.size()) : uint32_t(h.lNodeBytes)})
            put(out, v);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    std::vector<Node> nodes, leaves;

private:
    static std::vector<int8_t> pad(std::vector<int8_t> v) {
        // Fills up with zeros and also cuts a longer vector, so that bytes() can read 36 values
        // from it.
        v.resize(36, 0);
        return v;
    }
    template <class T>
    static void put(std::vector<uint8_t>& out, T v) {
        // Writes the value in the machine's byte order and in the width of T. Callers therefore
        // cast counts to uint32_t; a size_t would take 8 bytes on a 64-bit build and shift what
        // follows.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof(T));
    }
    static void append(std::vector<uint8_t>& out, const int8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out.push_back(uint8_t(p[i]));
    }
};

// A unit vector along axis a (bytes 100), with a small part along axis b.
inline std::vector<int8_t> axis(int a, int b = -1, int small = 0) {
    std::vector<int8_t> v(36, 0);
    v[size_t(a)] = 100;
    // The second component is written last, so with b equal to a it would replace the 100.
    if (b >= 0)
        v[size_t(b)] = int8_t(small);
    return v;
}

// Depth 2: node i (i = 0..7) along axis i; its leaf j along axis i with 30 of axis 8 + j.
inline StreamBuilder twoLevelTree() {
    StreamBuilder s;
    std::vector<uint32_t> rootChildren;
    // The root goes in first to get index 0; its children are filled in at the end, once their
    // indices are known.
    s.addNode(axis(0, 1, 1), {});
    for (int i = 0; i < 8; ++i) {
        std::vector<uint32_t> leaves;
        for (int j = 0; j < 8; ++j)
            leaves.push_back(StreamBuilder::leaf(s.addLeaf(axis(i, 8 + j, 30))));
        // Node i gets index i + 1 and its leaf j index 8 * i + j: leaf 5 of node 2 is leaf 21,
        // along axis 2 with 30 of axis 13.
        rootChildren.push_back(s.addNode(axis(i), leaves));
    }
    s.nodes[0].children = rootChildren;
    return s;
}

inline std::unique_ptr<Relocator::UnivKMeansTree> prepared(const std::vector<uint8_t>& stream) {
    auto tree = std::make_unique<Relocator::UnivKMeansTree>();
    EXPECT_TRUE(Relocator::prepareVocabularyTree(*tree, stream.data(), uint32_t(stream.size())));
    return tree;
}

} // namespace RelocatorTesting
