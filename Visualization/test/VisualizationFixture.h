// Each test holds the debug scene's lock for its whole body and starts from a cleared
// scene with no document extras.
#pragma once

#include "LogCapture.h"
#include "Visualization/Visualization.h"

#include <gtest/gtest.h>

namespace VisTest {

using V = ::Visualization::Visualization;
using Vertex = V::Vertex;
using RGBA = ::Visualization::RGBA;
using AR::Common::Testing::LogCapture;

class SceneTest : public ::testing::Test {
protected:
    SceneTest() : vis(V::getInstance()) {
        vis->clear();
        vis->getGLTF().extraMembers = nullptr;
    }
    ~SceneTest() override {
        vis->clear();
        vis->getGLTF().extraMembers = nullptr;
    }

    ::Visualization::gltf::Document& doc() { return vis->getGLTF(); }

    V::VisualizationPointer vis;
};

template <class T>
AR::Common::ArrayView<const T> view(const std::vector<T>& v) {
    return AR::Common::ArrayView<const T>(v.data(), uint32_t(v.size()));
}

// Elements of an accessor read back through its view and buffer.
template <class T>
std::vector<T> readAccessor(const ::Visualization::gltf::Document& d, size_t accessorIndex) {
    const auto& a = d.accessors.at(accessorIndex);
    const auto& bv = d.bufferViews.at(size_t(a.bufferView));
    const auto& b = d.buffers.at(size_t(bv.buffer));
    std::vector<T> out(a.count);
    EXPECT_LE(size_t(bv.byteOffset) + a.count * sizeof(T), b.data.size());
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), b.data.data() + bv.byteOffset, a.count * sizeof(T));
    return out;
}

} // namespace VisTest
