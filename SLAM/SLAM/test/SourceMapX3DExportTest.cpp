/*
 * Exports small hand-built maps to an X3D file, reads that file back with TinyXML and checks its
 * groups, colours, coordinates and labels. A test usually fills the fixture's map, sets options in
 * the config, constructs an exporter from it, calls exportMap and opens the result through Saved.
 * The exporter remembers the groups and the newest revision between calls, so a test keeps one
 * exporter to see groups add up and makes a new one to start over. The last test writes no file
 * and asks the exporter for its component colours directly.
 */
#include "SLAM/SourceMapX3DExport.h"

#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include "AR/Common/XML.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Math::Vec3F;

// The saved document, its Switch and revision groups.
struct Saved {
    TiXmlDocument doc;
    // A failed load is only recorded as a test failure, with the path in the message. The object
    // still exists then, and switchElement() gives null when any level of the document is absent.
    explicit Saved(const std::string& path) { EXPECT_TRUE(doc.LoadFile(path.c_str())) << path; }
    TiXmlElement* switchElement() {
        TiXmlElement* x3d = doc.FirstChildElement("X3D");
        TiXmlElement* scene = x3d ? x3d->FirstChildElement("Scene") : nullptr;
        return scene ? scene->FirstChildElement("Switch") : nullptr;
    }
    // The pointers belong to doc, so they hold only as long as this Saved lives. A temporary Saved
    // is fine for reading the size, but elements that are inspected later need a named one.
    // Without a Switch the list is empty.
    std::vector<TiXmlElement*> groups() {
        std::vector<TiXmlElement*> out;
        if (TiXmlElement* s = switchElement())
            for (TiXmlElement* g = s->FirstChildElement(); g; g = g->NextSiblingElement())
                out.push_back(g);
        return out;
    }
};

// A null element and a missing attribute both give "", so lookups can be chained without a check
// at each step. An attribute that is present but empty cannot be told from an absent one.
std::string attribute(const TiXmlElement* e, const char* name) {
    const char* value = e ? e->Attribute(name) : nullptr;
    return value ? value : "";
}

// The DEF (or USE) of each child element, "Shape" for an unnamed one.
std::vector<std::string> childNames(const TiXmlElement* group) {
    // DEF wins over USE, and USE over the tag. An element with USE="Axes" is listed as "USE Axes",
    // which keeps a reference distinct from the definition "Axes".
    std::vector<std::string> names;
    for (const TiXmlElement* c = group->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string name = attribute(c, "DEF");
        if (name.empty())
            name = attribute(c, "USE").empty() ? c->Value() : "USE " + attribute(c, "USE");
        names.push_back(name);
    }
    return names;
}

// nth counts from zero among the children with this DEF. It is decremented only when the name
// matches, because && stops at a mismatch, so nth = 1 gives the second "KeyframesPath" whatever
// stands between the two. Fewer matches give null.
const TiXmlElement* childNamed(const TiXmlElement* group, const std::string& def, int nth = 0) {
    for (const TiXmlElement* c = group->FirstChildElement(); c; c = c->NextSiblingElement())
        if (attribute(c, "DEF") == def && nth-- == 0)
            return c;
    return nullptr;
}

// Reads whitespace-separated floats and stops at the first token that is not one, so callers check
// the size to notice a cut-off list. An empty string gives an empty vector.
std::vector<float> numbers(const std::string& text) {
    std::vector<float> out;
    std::istringstream in(text);
    for (float v; in >> v;)
        out.push_back(v);
    return out;
}

// Every element below e with the tag, in document order.
void collect(const TiXmlElement* e, const char* tag, std::vector<const TiXmlElement*>& out) {
    // ASSERT_NE can only return from a void function, which is why the matches come back through
    // out. It leaves this call alone, not the test. The element e itself is never matched.
    ASSERT_NE(e, nullptr) << "no element to look into for " << tag;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (std::string(c->Value()) == tag)
            out.push_back(c);
        // Descending right after the child was tested puts a parent before its descendants and
        // those before the next sibling. Since out is appended to and not cleared, several calls
        // can gather into one vector.
        collect(c, tag, out);
    }
}

// The size must be settled before the loop indexes v. A wrong count ends this helper only, and the
// calling test goes on to its next check.
void expectColor(const std::string& text, const Vec3F& expected, const std::string& what) {
    const std::vector<float> v = numbers(text);
    ASSERT_EQ(v.size(), 3u) << what;
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(v[size_t(k)], expected[k], 1e-5f) << what << " channel " << k;
}

// A second opinion from a stricter parser where one is installed. A true result therefore means
// "no objection", not that xmllint has run.
bool xmlWellFormed(const std::string& path) {
    if (std::system("command -v xmllint > /dev/null 2>&1") != 0)
        return true; // no linter on this host; TinyXML has parsed it already
    return std::system(("xmllint --noout '" + path + "' 2> /dev/null").c_str()) == 0;
}

// Gives each test its own directory, a stereo rig and a map without keyframes or points. Members
// are initialised in the order they are declared, so dir has to stay above path, which is built
// from it.
struct ExportTest : ::testing::Test {
    AR::Common::Testing::TempDir dir;
    Config_Vesk config;
    MapPtr map;
    CameraVectorPtr rig = stereoRig();
    std::string path = dir.file("revisions.x3d");

    ExportTest() {
        // The defaults go in first and the export path after them, so that the path set here is
        // the one that stands. The map is created from the finished config and gets its cameras
        // before any keyframe refers to them.
        ConfigDefault().set(config);
        config.SLAM.Mapper.X3DRevisionsExport.ExportPath.path = AR::Common::Path(path);
        map = MapPtr(SourceMap::create(config, nullptr));
        map->initCameras(rig);
    }
    // Adds a keyframe at (x, 0, 0) taken by the given rig camera. Only camera 0 carries the
    // primary camera flag; every other index is stored with no flags.
    SourceKeyframe::Ptr keyframe(unsigned short uid, float x, uint32_t camera = 0) {
        KeyframeRecipe s;
        s.uid = uid;
        s.cameraIndex = camera;
        s.camera = keyframeCamera(rig, camera);
        s.cameraToWorld = poseAt(x, 0.f, 0.f);
        s.flags = camera == 0 ? uint32_t(KEYFRAME_PRIMARY_CAMERA) : 0u;
        return addKeyframe(*map, s);
    }
};

TEST_F(ExportTest, RevisionZeroIsNeverExportedAndOlderRevisionsChangeNothing) {
    // One exporter serves the whole test, because the rules checked here depend on what it
    // exported before.
    SourceMapX3DExport exporter(config);
    EXPECT_TRUE(exporter.exportMap(*map, 0, nullptr));
    EXPECT_FALSE(std::ifstream(path).good()) << "revision 0 writes no file";
    const struct {
        unsigned revision;
        size_t groups;
    } steps[] = {{3, 1}, {2, 1}, {3, 1}, {5, 2}};
    // Revision 3 makes the first group, the older 2 and the repeated 3 add nothing, and 5 adds the
    // second. The skipped calls still return true, so the return value does not tell whether a
    // group was added. The file is loaded anew in each round.
    for (const auto& s : steps) {
        EXPECT_TRUE(exporter.exportMap(*map, s.revision, nullptr));
        Saved saved(path);
        ASSERT_NE(saved.switchElement(), nullptr);
        EXPECT_EQ(attribute(saved.switchElement(), "DEF"), "All Map Revisions");
        EXPECT_EQ(attribute(saved.switchElement(), "whichChoice"), "0");
        EXPECT_EQ(saved.groups().size(), s.groups) << "after revision " << s.revision;
    }
    // New groups are appended, so document order is revision order.
    Saved saved(path);
    EXPECT_EQ(attribute(saved.groups()[0], "DEF"), "Map Revision 3");
    EXPECT_EQ(attribute(saved.groups()[1], "DEF"), "Map Revision 5");
    EXPECT_TRUE(xmlWellFormed(path));
    // A path that cannot be written: false, but the group is kept and counts.
    EXPECT_FALSE(exporter.exportMap(*map, 6, dir.file("missing/x.x3d").c_str(), nullptr));
    // The failed call has already used up revision 6. This one succeeds without writing, and the
    // file still holds 3 and 5.
    EXPECT_TRUE(exporter.exportMap(*map, 6, nullptr));
    EXPECT_EQ(Saved(path).groups().size(), 2u) << "revision 6 counts as exported";
    // Revision 7 is new and triggers a write of everything kept in memory: 3, 5, 6 and 7, hence
    // four groups.
    EXPECT_TRUE(exporter.exportMap(*map, 7, nullptr));
    EXPECT_EQ(Saved(path).groups().size(), 4u) << "the next revision saves both";
}

TEST_F(ExportTest, GroupsComeInTheirFixedOrderAndAxesAreDefinedOnce) {
    // One keyframe per camera is enough to get both kinds of path: the first "KeyframesPath"
    // follows a camera, the second joins stereo partners. The trajectory record is updated once
    // both are in the map.
    keyframe(0, 0.f);
    keyframe(1, 0.1f, 1);
    map->updateTrajectoryRecord();
    {
        SourceMapX3DExport exporter(config);
        ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
        ASSERT_TRUE(exporter.exportMap(*map, 2, nullptr));
        Saved saved(path);
        ASSERT_EQ(saved.groups().size(), 2u);
        const std::vector<std::string> first = {"Keyframes", "KeyframesPath", "KeyframesPath",
                                                "MapPoints", "Billboards",    "Axes"};
        EXPECT_EQ(childNames(saved.groups()[0]), first);
        std::vector<std::string> second = first;
        // Only the last entry differs: the second revision refers to the axes of the first instead
        // of defining them again.
        second.back() = "USE Axes";
        EXPECT_EQ(childNames(saved.groups()[1]), second);
        // childNamed compares DEF only, so null here means that the name is not defined twice
        // among the children of this group.
        EXPECT_EQ(childNamed(saved.groups()[1], "Axes"), nullptr);
    }
    config.SLAM.Mapper.X3DRevisionsExport.icp = true;
    config.SLAM.Mapper.X3DRevisionsExport.connectivityGraph = true;
    // A new exporter reads the changed options and has no revision behind it, so it accepts 1
    // again. The file is replaced, not extended: its first group now shows the full list.
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    // The ICP points are the unnamed "Shape" between the map points and the billboards, and the
    // graph comes after the axes.
    const std::vector<std::string> full = {"Keyframes", "KeyframesPath", "KeyframesPath", "MapPoints",
                                           "Shape",     "Billboards",    "Axes",          "Connectivity Graph"};
    EXPECT_EQ(childNames(saved.groups()[0]), full);
    EXPECT_TRUE(xmlWellFormed(path));
}

TEST_F(ExportTest, AnEmptyMapStillGivesItsGroups) {
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    const std::vector<std::string> names = {"Keyframes", "KeyframesPath", "MapPoints", "Billboards", "Axes"};
    EXPECT_EQ(childNames(saved.groups()[0]), names) << "no stereo chains without keyframes";
}

TEST_F(ExportTest, PointsFarBeyondTheRestAreLeftOut) {
    config.SLAM.Mapper.X3DRevisionsExport.keyframes = false;
    // A hundred steps of 0.0628 rad make 6.28, about one full turn, so the points lie evenly on a
    // unit circle around the origin.
    for (int i = 0; i < 100; ++i) {
        const float a = 0.0628f * float(i);
        addPoint(*map, Vec3F(std::cos(a), std::sin(a), 0.f));
    }
    // Ten units away against a radius of one, this point must be dropped. The outlier at 1.5 is
    // close enough to stay, which separates being far away from being marked as an outlier.
    addPoint(*map, Vec3F(0.f, 0.f, 10.f));
    auto outlier = addPoint(*map, Vec3F(0.f, 1.5f, 0.f));
    outlier->makeOutlier();
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    const TiXmlElement* points = childNamed(saved.groups()[0], "MapPoints");
    ASSERT_NE(points, nullptr);
    std::vector<const TiXmlElement*> coordinates, materials;
    collect(points, "Coordinate", coordinates);
    collect(points, "Material", materials);
    // One coordinate set per kind, inliers first and outliers second, with the materials in the
    // same order.
    ASSERT_EQ(coordinates.size(), 2u);
    EXPECT_EQ(numbers(attribute(coordinates[0], "point")).size(), 100u * 3u) << "the far point is left out";
    EXPECT_EQ(numbers(attribute(coordinates[1], "point")).size(), 3u);
    expectColor(attribute(materials[0], "emissiveColor"), Vec3F(242.f / 255.f, 235.f / 255.f, 199.f / 255.f),
                "inliers");
    expectColor(attribute(materials[1], "emissiveColor"), Vec3F(1.f, 0.1f, 0.f), "outliers");
}

TEST_F(ExportTest, TrajectoryColoursMarkTheFirstAndNewestCaptures) {
    // Two cameras, ids 0..9 alternating between them; 4 left the map, 6 is a candidate.
    for (unsigned short id = 0; id < 10; ++id)
        if (id != 6)
            keyframe(id, 0.1f * id, id % 2);
    // Candidate 6 gets the position x = 0.6 that a keyframe with this id would have had in the
    // row.
    map->addTrajectoryKeyframeCandidate(KeyframeId(KeyframeId::UniqueId(6)), poseAt(0.6f, 0.f, 0.f), 0);
    map->updateTrajectoryRecord();
    // Removal takes 4 out of the map but not out of the trajectory record, so it is still drawn,
    // in a darker grey.
    ASSERT_TRUE(map->getKeyframeSet().removeKeyframe(KeyframeId(KeyframeId::UniqueId(4))));
    map->updateTrajectoryRecord();
    // Adding 6 again gives access to its record entry through the returned iterator. With inMap
    // set, it is expected in the light grey of the captures that are present.
    map->addTrajectoryKeyframeCandidate(KeyframeId(KeyframeId::UniqueId(6)), poseAt(0.6f, 0.f, 0.f), 0)
        .first->second.inMap = true;
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    const TiXmlElement* keyframes = childNamed(saved.groups()[0], "Keyframes");
    ASSERT_NE(keyframes, nullptr);
    std::vector<const TiXmlElement*> materials, cones, boxes;
    collect(keyframes, "Material", materials);
    collect(keyframes, "Cone", cones);
    collect(keyframes, "Box", boxes);
    // Ten record entries give ten materials in id order, so materials[id] below belongs to that
    // id.
    ASSERT_EQ(materials.size(), 10u);
    EXPECT_EQ(cones.size(), 9u);
    EXPECT_EQ(boxes.size(), 1u);
    // The first case that fits decides: 0 and 1 are the oldest capture of the two cameras, 8 and 9
    // the newest, 4 is the removed one and the rest are plain.
    for (unsigned id = 0; id < 10; ++id) {
        const Vec3F expected = id < 2 ? Vec3F(1.f, 0.f, 0.f)
                               : id > 7 ? Vec3F(0.f, 0.f, 1.f)
                               : id == 4 ? Vec3F(0.2f, 0.2f, 0.2f)
                                         : Vec3F(0.7f, 0.7f, 0.7f);
        expectColor(attribute(materials[id], "emissiveColor"), expected, "id " + std::to_string(id));
        expectColor(attribute(materials[id], "diffuseColor"), expected, "id " + std::to_string(id));
    }
    // The camera-0 path joins 0, 2, 4, 6, 8; the stereo chains 0-1, 2-3, 8-9 (4 still has its
    // record entry, 6 is no keyframe).
    const TiXmlElement* path0 = childNamed(saved.groups()[0], "KeyframesPath", 0);
    const TiXmlElement* chains = childNamed(saved.groups()[0], "KeyframesPath", 1);
    std::vector<const TiXmlElement*> lines;
    // Both calls append to the same vector, so lines[0] is the camera path and lines[1] the stereo
    // chains.
    collect(path0, "IndexedLineSet", lines);
    collect(chains, "IndexedLineSet", lines);
    ASSERT_EQ(lines.size(), 2u);
    // Each segment has its own two points and ends with -1. Five captures of camera 0 make four
    // segments: 0-2, 2-4, 4-6 and 6-8.
    EXPECT_EQ(attribute(lines[0], "coordIndex"), "0 1 -1 2 3 -1 4 5 -1 6 7 -1 ");
    // The same text results because there are four chains as well: 0-1, 2-3, 4-5 and 8-9. Id 7 has
    // no partner, as 6 is not a keyframe.
    EXPECT_EQ(attribute(lines[1], "coordIndex"), "0 1 -1 2 3 -1 4 5 -1 6 7 -1 ");
}

// Hues 30 degrees apart; after twelve keyframes the cycle starts 10 degrees
// later with saturation and value lowered by 0.2.
TEST_F(ExportTest, ICPPointsTakeOneHuePerKeyframe) {
    config.SLAM.Mapper.X3DRevisionsExport.icp = true;
    // Thirteen keyframes are one more than a cycle of twelve, so the last shows how the second
    // cycle begins. Each has a single reference point, which makes the point index equal to the
    // keyframe index.
    for (unsigned short id = 0; id < 13; ++id) {
        SourceKeyframe::Ptr k = keyframe(id, float(id));
        ICPFeatures::Ptr f(new ICPFeatures());
        f->mReferencePoints.push_back(AR::Math::Vector<float, 6>(0.f, 0.f, 1.f, 0.f, 0.f, 1.f));
        k->icpFeatures = f;
    }
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    const TiXmlElement* group = saved.groups()[0];
    const TiXmlElement* shape = nullptr;
    // The ICP shape has no DEF and is found by its tag among the direct children, so shapes nested
    // in the named groups are not picked up.
    for (const TiXmlElement* c = group->FirstChildElement(); c; c = c->NextSiblingElement())
        if (std::string(c->Value()) == "Shape")
            shape = c;
    ASSERT_NE(shape, nullptr);
    std::vector<const TiXmlElement*> colors, coordinates;
    collect(shape, "Color", colors);
    collect(shape, "Coordinate", coordinates);
    ASSERT_EQ(colors.size(), 1u);
    const std::vector<float> c = numbers(attribute(colors[0], "color"));
    ASSERT_EQ(c.size(), 13u * 3u);
    // Index 12 has saturation and value 0.8: its highest channel is 0.8 and its lowest 0.8 * (1 -
    // 0.8) = 0.16.
    const struct {
        int keyframe;
        Vec3F color;
    } expected[] = {{0, Vec3F(1.f, 0.f, 0.f)},  {1, Vec3F(1.f, 1.f, 0.f)},    {2, Vec3F(1.f, 1.f, 0.f)},
                    {3, Vec3F(0.f, 1.f, 0.f)},  {11, Vec3F(1.f, 0.f, 0.f)},   {12, Vec3F(0.8f, 0.16f, 0.16f)}};
    for (const auto& e : expected)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(c[size_t(3 * e.keyframe + k)], e.color[k], 1e-3f) << "keyframe " << e.keyframe + 1;
    // Points in the world: the keyframe's camera centre one metre ahead.
    const std::vector<float> p = numbers(attribute(coordinates[0], "point"));
    ASSERT_EQ(p.size(), 13u * 3u);
    // Point 5 occupies numbers 15 to 17. Its x is the keyframe's position 5 and its z the 1 of the
    // reference point.
    EXPECT_NEAR(p[3 * 5], 5.f, 1e-3f);
    EXPECT_NEAR(p[3 * 5 + 2], 1.f, 1e-3f);
}

TEST_F(ExportTest, LabelsCarryTheRevisionsAndTheQuotedText) {
    // A null text leaves two quoted strings, any other adds a third. Quotes and backslashes inside
    // the text each get a backslash in front, as the field is itself a list of quoted strings. The
    // comparison sees the attribute after TinyXML has resolved the XML entities.
    const struct {
        const char* text;
        std::string label;
    } cases[] = {
        {nullptr, "\"Map Revision: 4\" \"GBA Revision: 0\""},
        {"After Full BundleAdjustment", "\"Map Revision: 4\" \"GBA Revision: 0\" \"After Full BundleAdjustment\""},
        {"say \"hi\" \\o/", "\"Map Revision: 4\" \"GBA Revision: 0\" \"say \\\"hi\\\" \\\\o/\""},
    };
    for (const auto& c : cases) {
        // Needed in each round: an exporter that had done revision 4 already would skip it, and
        // the label of the case before would remain in the file.
        SourceMapX3DExport exporter(config);
        ASSERT_TRUE(exporter.exportMap(*map, 4, c.text));
        Saved saved(path);
        const TiXmlElement* billboards = childNamed(saved.groups()[0], "Billboards");
        ASSERT_NE(billboards, nullptr);
        std::vector<const TiXmlElement*> texts, routes, sensors;
        collect(billboards, "Text", texts);
        collect(billboards, "ROUTE", routes);
        collect(billboards, "ProximitySensor", sensors);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(attribute(texts[0], "string"), c.label);
        // In X3D, orientation_changed is the output by which a ProximitySensor reports the
        // viewer's orientation, and set_translation is an input that moves a Transform. Together
        // they let the label follow the viewer.
        ASSERT_EQ(routes.size(), 2u);
        EXPECT_EQ(attribute(routes[0], "toField"), "set_translation");
        EXPECT_EQ(attribute(routes[1], "fromField"), "orientation_changed");
        ASSERT_EQ(sensors.size(), 1u);
        EXPECT_EQ(attribute(sensors[0], "DEF"), "PROX_SENSOR");
        EXPECT_TRUE(xmlWellFormed(path));
    }
}

TEST_F(ExportTest, GraphEdgesAreDrawnFromBothEnds) {
    config.SLAM.Mapper.X3DRevisionsExport.connectivityGraph = true;
    // Three distinct x positions, so that the coordinates in the file tell which keyframe an edge
    // end belongs to.
    SourceKeyframe::Ptr a = keyframe(0, 0.f), b = keyframe(1, 0.5f), c = keyframe(2, 5.f);
    for (int i = 0; i < 3; ++i) { // a-b share three points, c sees one of them only
        auto p = addPoint(*map, Vec3F(0.1f * float(i), 0.f, 3.f));
        observe(*a, *p);
        observe(*b, *p);
        if (i == 0)
            observe(*c, *p);
    }
    map->incMapRev("test", false);
    SourceMapX3DExport exporter(config);
    ASSERT_TRUE(exporter.exportMap(*map, 1, nullptr));
    Saved saved(path);
    const TiXmlElement* graph = childNamed(saved.groups()[0], "Connectivity Graph");
    ASSERT_NE(graph, nullptr);
    std::vector<const TiXmlElement*> coordinates, lines;
    collect(graph, "Coordinate", coordinates);
    collect(graph, "IndexedLineSet", lines);
    ASSERT_EQ(coordinates.size(), 1u);
    const std::vector<float> p = numbers(attribute(coordinates[0], "point"));
    // a->b and b->a (weight 3); the edges to c weigh 1 and are not drawn.
    ASSERT_EQ(p.size(), 4u * 3u);
    // The x values of the four ends read 0, 0.5 for a->b and 0.5, 0 for b->a. An end at 5 would be
    // an edge to c.
    EXPECT_NEAR(p[0], 0.f, 1e-5f);
    EXPECT_NEAR(p[3], 0.5f, 1e-5f);
    EXPECT_NEAR(p[6], 0.5f, 1e-5f);
    EXPECT_NEAR(p[9], 0.f, 1e-5f);
    EXPECT_EQ(attribute(lines[0], "coordIndex"), "0 1 -1 2 3 -1 ");
}

TEST(X3DExportColors, ComponentTablesAndTheirBounds) {
    Config_Vesk config;
    SourceMapX3DExport exporter(config);
    // The table size is set by hand in place of an export, then the tables are built from it.
    // Valid component indices are 0 and 1.
    exporter.numComponents = 2;
    exporter.makeComponentColors();
    // The roles are swapped here: the literal is the wanted colour and the getter's result goes in
    // as the other operand, because the getter does not return text.
    expectColor("1 0.5 0.5", exporter.getMpColor(1), "map point component");
    expectColor("1 0 0", exporter.getKfColor(0), "keyframe component");
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    // Index 2 equals the table size and is the first one out of bounds. It must be reported
    // exactly once.
    exporter.getMpColor(2);
    EXPECT_EQ(log.count("compNum < mpColorRange.size()"), 1u);
}

} // namespace
