// A debug frame with every marker kind, labels, a line strip, statistics and a debug
// string, over two scenes; shared by the output tests and the validator's sample writer.
#pragma once

#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <string>
#include <vector>

namespace VisTest {

// Fills the caller's frame through the public add calls only. The vectors behind the views are
// locals that outlive each call they are passed to.
inline void buildSampleScene(::Visualization::Visualization::VisualizationPointer& vis) {
    using namespace ::Visualization;
    using Vertex = ::Visualization::Visualization::Vertex;
    using SceneID = ::Visualization::Visualization::SceneID;
    // Builds a read-only view from pointer and count without copying. decay_t strips the const
    // reference from the parameter type so that value_type can be named.
    auto view = [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        return AR::Common::ArrayView<const T>(v.data(), uint32_t(v.size()));
    };
    // Must come before the calls that use SceneID(1), since this adds the second scene; scene 0 is
    // used without being added here.
    vis->addScene("cam0");
    const std::vector<Vertex> at = {Vertex(0, 0, 1), Vertex(1, 2, 3)};
    const std::vector<AR::Math::SE3<float>> poses = {
        AR::Math::SE3<float>(AR::Math::SO3<float>(AR::Math::Vector<float, 3>(0.1f, 0.2f, 0.3f)),
                             AR::Math::Vector<float, 3>(1, 0, 0))};
    // One colour for each entry of "at"; a count other than that or one would leave the spheres
    // uncoloured.
    const std::vector<RGBA> two = {RED, BLUE};
    vis->addInstancedGeometry(redCross, view(at), "crosses", SceneID(1));
    vis->addInstancedGeometry(blueFrustum, view(poses), "frustum", SceneID(1));
    vis->addInstancedGeometry(redSphere, view(at), view(two), "spheres", SceneID(0));
    vis->addInstancedGeometry(greenAnchor, view(poses), YELLOW, "anchor", SceneID(0));
    vis->addInstancedGeometry(populateCylinder(0.1f, 0.3f, 2, 8, GREY), view(at), "cyl", SceneID(0));
    vis->addInstancedGeometry(populateBox(AR::Math::Vec3F(0.1f, 0.2f, 0.3f), NormalType::PerFace, WHITE), view(at),
                              "box", SceneID(0));
    vis->addInstancedGeometry(populateTriangle(ORANGE), view(at), "tri", SceneID(0));
    // The second label ends in a two-byte UTF-8 character, so the output has to carry text beyond
    // ASCII.
    const std::vector<std::string> labels = {"first", "zweite \xc3\xa4"};
    vis->addTextLabels(view(at), view(labels), WHITE, "labels", SceneID(0));
    vis->addLineStrip(view(at), BLACK, "strip", SceneID(0));
    vis->addStat("keyframes", uint32_t(12), "statistics");
    vis->addDebugString("frame 1");
}

} // namespace VisTest
