// The loop closer's X3D snapshots: the map points sorted into their five
// coloured sets by the keyframes of the loop, the line between them, and
// the pose graph's group.
#include "BAScene.h"
#include "InScratchDirectory.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "AR/Common/XML.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

namespace SLAM {
namespace Mapper {
namespace {

using namespace SLAM::Testing;

// Three keyframes side by side and one point of each class: seen by the
// reference keyframe only, by the other only, by both, by neither (the third
// keyframe sees it), and an outlier seen by both.
struct SnapshotMap : OwnMap {
    CameraVectorPtr rig = stereoRig(400.f);
    SourceKeyframe::Ptr ref, other, third;
    SourceKeyframe::Ptr keyframe(unsigned short uid, float x) {
        KeyframeRecipe s;
        s.uid = uid;
        s.cameraToWorld = poseAt(x, 0.f, 0.f);
        s.camera = keyframeCamera(rig, 0);
        return addKeyframe(*map, s);
    }
    SourceMapPoint::Ptr point(std::initializer_list<SourceKeyframe::Ptr> observers, const AR::Math::Vec3F& x) {
        SourceMapPoint::Ptr p = addPoint(*map, x);
        for (const SourceKeyframe::Ptr& k : observers) observe(*k, *p);
        return p;
    }
    SnapshotMap() {
        map->initCameras(rig);
        ref = keyframe(0, 0.f);
        other = keyframe(1, 0.3f);
        third = keyframe(2, 0.6f);
        point({ref}, AR::Math::Vec3F(0.f, 0.f, 5.f));
        point({other}, AR::Math::Vec3F(0.3f, 0.f, 5.f));
        point({ref, other}, AR::Math::Vec3F(0.1f, 0.1f, 5.f));
        point({third}, AR::Math::Vec3F(0.6f, 0.f, 5.f));
        point({third}, AR::Math::Vec3F(0.6f, 0.1f, 5.f));
        const SourceMapPoint::Ptr outlier = point({ref, other}, AR::Math::Vec3F(0.2f, -0.1f, 5.f));
        map->makeMapPointOutlier(outlier->getId());
    }
};

// The number of points of each material colour in the snapshot's "MapPoints" group.
std::map<std::string, int> pointsByColour(const TiXmlElement* group) {
    std::map<std::string, int> out;
    for (const TiXmlElement* shape = group->FirstChildElement("Shape"); shape; shape = shape->NextSiblingElement("Shape")) {
        const TiXmlElement* appearance = shape->FirstChildElement("Appearance");
        const TiXmlElement* material = appearance ? appearance->FirstChildElement("Material") : nullptr;
        const TiXmlElement* set = shape->FirstChildElement("PointSet");
        const TiXmlElement* coordinate = set ? set->FirstChildElement("Coordinate") : nullptr;
        const char* colour = material ? material->Attribute("emissiveColor") : nullptr;
        const char* points = coordinate ? coordinate->Attribute("point") : nullptr;
        if (!colour || !points) {
            ADD_FAILURE() << "a shape without material or points";
            continue;
        }
        std::istringstream s(points);
        int values = 0;
        for (float v; s >> v;) ++values;
        out[colour] += values / 3;
    }
    return out;
}

const TiXmlElement* findGroup(const TiXmlElement* e, const char* def) {
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (std::string(c->Value()) == "Group" && c->Attribute("DEF") && std::string(c->Attribute("DEF")) == def)
            return c;
        if (const TiXmlElement* inner = findGroup(c, def)) return inner;
    }
    return nullptr;
}

TEST(LoopCloserX3D, PointsFallIntoOneClassEachAndTheLoopIsDrawn) {
    InScratchDirectory scratch;
    SnapshotMap m;
    m.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.exportMap = true;
    LoopCloser closer(m.config);
    MapOptimizer::PoseGraph empty;
    closer.addGroupX3DMap(m.map.get(), "Stage", m.ref.get(), m.other.get(), &empty);
    closer.addGroupX3DMap(m.map.get(), "No loop", m.ref.get(), nullptr, nullptr);
    ASSERT_TRUE(closer.x3dExport.write("scene.x3d"));

    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile("scene.x3d"));
    const TiXmlElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    const TiXmlElement* points = findGroup(root, "MapPoints");
    ASSERT_NE(points, nullptr);
    const std::map<std::string, int> classes = pointsByColour(points);
    const std::map<std::string, int> expected = {{"0.949020 0.921569 0.780392", 2}, // neither: beige
                                                 {"1.000000 0.000000 0.000000", 1}, // the outlier: red only
                                                 {"0.400000 0.400000 1.000000", 1}, // the reference only
                                                 {"1.000000 0.000000 1.000000", 1}, // the other only
                                                 {"0.000000 1.000000 0.000000", 1}}; // both: green only
    EXPECT_EQ(classes, expected);
    EXPECT_NE(findGroup(root, "Reference Keyframes"), nullptr);
    const TiXmlElement* tree = findGroup(root, "SpanningTree");
    ASSERT_NE(tree, nullptr) << "an empty pose graph still gives its group";

    // The second snapshot, without the other keyframe: every inlier point beige, no loop line.
    const TiXmlElement* second = points->Parent()->NextSiblingElement();
    ASSERT_NE(second, nullptr);
    const TiXmlElement* points2 = findGroup(second, "MapPoints");
    ASSERT_NE(points2, nullptr);
    const std::map<std::string, int> expected2 = {{"0.949020 0.921569 0.780392", 5}, {"1.000000 0.000000 0.000000", 1}};
    EXPECT_EQ(pointsByColour(points2), expected2);
    EXPECT_EQ(findGroup(second, "Reference Keyframes"), nullptr);
    EXPECT_EQ(findGroup(second, "SpanningTree"), nullptr);
}

TEST(LoopCloserX3D, NothingWithoutTheExportSetting) {
    InScratchDirectory scratch;
    SnapshotMap m;
    LoopCloser closer(m.config);
    closer.addGroupX3DMap(m.map.get(), "Stage", m.ref.get(), m.other.get(), nullptr);
    ASSERT_TRUE(closer.x3dExport.write("scene.x3d"));
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile("scene.x3d"));
    EXPECT_EQ(findGroup(doc.RootElement(), "MapPoints"), nullptr);
}

} // namespace
} // namespace Mapper
} // namespace SLAM
