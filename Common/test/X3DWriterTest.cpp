/*
 * Builds X3D scenes through a writer, saves them to temporary files and checks the XML that comes
 * back. The writer keeps a current element under which new nodes land; the handles it returns hold
 * an element open until they are destroyed, so the braces and the order of declarations in a test
 * decide the nesting. init() has to come first, since until then the operations yield empty
 * handles and write() fails. Attribute formatting and index generation are static and are also
 * tested without a document. The tests that save need a writable /tmp, and several also need the
 * xmllint command.
 */
#include "AR/Common/X3DWriter/X3DWriter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using AR::Common::Vector;
using AR::Common::X3DWriter;
using AR::Math::Vec3F;
using AR::Math::Vec4F;

// Fills the project's Vector from a braced list. The element type has to be spelled out at a call
// with an empty list, as in list<Vec3F>({}), because there is nothing to deduce it from.
template <class T>
Vector<T> list(std::initializer_list<T> items) {
    Vector<T> v;
    for (const T& x : items) v.push_back(x);
    return v;
}

// Copies into a std::vector so that the result can be compared with the expected std::vector.
std::vector<int32_t> std_(const Vector<int32_t>& v) { return std::vector<int32_t>(v.begin(), v.end()); }

// Saves the writer and reads the file back with TinyXML, independently of the writer.
struct Saved {
    // Kept for the destructor and for tests that read the raw file or hand it to xmllint.
    std::string path;
    TiXmlDocument doc;
    // Runs the whole save and load, so the writer must be complete and its handles closed as far
    // as the test wants. The checks are EXPECT_ because the fatal ASSERT_ forms return from the
    // function, which a constructor does not allow; a failure is recorded and the test goes on.
    explicit Saved(const X3DWriter& w) {
        char name[] = "/tmp/x3dXXXXXX";
        // mkstemp() replaces the X's in name and creates the file, which reserves a unique path.
        // The descriptor is not needed, as the writer opens the file by its name.
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        EXPECT_TRUE(w.write(path));
        EXPECT_TRUE(doc.LoadFile(path.c_str()));
    }
    // The file lives only as long as this object, so any use of path, such as the xmllint call,
    // must come before the end of its scope.
    ~Saved() { std::remove(path.c_str()); }
    // Needs a loaded document with a root element. The returned element belongs to doc and must
    // not be used after this object is gone.
    TiXmlElement* scene() { return doc.RootElement()->FirstChildElement("Scene"); }
};

// Joins the attribute names in document order with a space after each one, the last included. That
// is why the expected strings end in a space, and why an element without attributes gives an empty
// string.
std::string attributeOrder(const TiXmlElement* e) {
    std::string names;
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) names += std::string(a->Name()) + " ";
    return names;
}

// Same format as attributeOrder(), for direct children. Comments and text are passed over because
// only elements are visited.
std::string childOrder(const TiXmlElement* e) {
    std::string names;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        names += std::string(c->Value()) + " ";
    return names;
}

TEST(X3DWriter, DisabledWriterDoesNothing) {
    X3DWriter w;
    const std::string path = "/tmp/x3d-disabled-never-written.x3d";
    // A leftover from an earlier run would make the access() check below fail for the wrong
    // reason.
    std::remove(path.c_str());
    EXPECT_FALSE(w.write(path));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(w.create("Group").element, nullptr);
    // Calls on a writer without init() must be silent as well as without effect; compare the empty
    // handle in EmptyHandleSetLogs, which does log.
    AR::Common::Testing::LogCapture log;
    EXPECT_EQ(w.addPointSet(list<Vec3F>({Vec3F(1, 2, 3)})).element, nullptr);
    EXPECT_EQ(w.addIndexedFaceSet(list<Vec3F>({}), 3).element, nullptr);
    EXPECT_EQ(w.addMaterial(1, 0, 0).element, nullptr);
    w.pop();
    w.addComment("x");
    EXPECT_TRUE(log.lines().empty());
    // The counters did not move.
    w.init(false);
    w.addPointSet(list<Vec3F>({}));
    Saved s(w);
    EXPECT_STREQ(s.scene()->FirstChildElement("PointSet")->Attribute("DEF"), "PointSet0");
}

TEST(X3DWriter, EmptyHandleSetLogs) {
    X3DWriter::Node empty;
    AR::Common::Testing::LogCapture log;
    // Each call on the empty handle logs once and still returns a handle to chain on, which gives
    // the count of 2.
    empty.set("a", 1.0f).DEF("n");
    EXPECT_EQ(log.count("parent != nullptr"), 2u);
}

TEST(X3DWriter, SkeletonAndValidXml) {
    X3DWriter w;
    w.init(false);
    {
        // The named handle keeps "Shape" open to the end of the block, so the material and the
        // cone both land in it.
        auto shape = w.create("Shape");
        // The returned handle is a temporary that ends with this statement and closes
        // "Appearance"; the cone therefore becomes its sibling. The constructor colour goes to
        // emissiveColor, and set() adds diffuseColor to the same "Material".
        w.addMaterial(Vec3F(1, 0, 0)).set("diffuseColor", Vec3F(0, 1, 0));
        w.addCone(0.5f, 2.0f);
    }
    // Comments go to the end of the root element, so this one is expected behind "Scene" and not
    // inside it.
    w.addComment("after");
    Saved s(w);
    const std::string text = [&] {
        std::ifstream f(s.path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }();
    // Checked on the raw text because the declaration is not part of the root element examined
    // below. 21 is the length of the literal, so whatever follows the question mark is not
    // compared.
    EXPECT_EQ(text.compare(0, 21, "<?xml version=\"1.0\" ?"), 0) << text.substr(0, 40);
    TiXmlElement* root = s.doc.RootElement();
    EXPECT_STREQ(root->Value(), "X3D");
    EXPECT_EQ(attributeOrder(root), "profile version ");
    EXPECT_STREQ(root->Attribute("profile"), "Interchange");
    EXPECT_STREQ(root->Attribute("version"), "3.2");
    // FirstChild() is used and not FirstChildElement(), which would step over the comment that has
    // to come first.
    const TiXmlNode* first = root->FirstChild();
    ASSERT_EQ(first->Type(), TiXmlNode::TINYXML_COMMENT);
    EXPECT_STREQ(first->Value(), "Generated with the Marlune X3DWriter");
    EXPECT_STREQ(first->NextSibling()->Value(), "Scene");
    EXPECT_STREQ(root->LastChild()->Value(), "after");
    const TiXmlElement* shape = s.scene()->FirstChildElement("Shape");
    EXPECT_EQ(childOrder(shape), "Appearance Cone ");
    const TiXmlElement* material = shape->FirstChildElement("Appearance")->FirstChildElement("Material");
    EXPECT_STREQ(material->Attribute("emissiveColor"), "1.000000 0.000000 0.000000");
    EXPECT_STREQ(material->Attribute("diffuseColor"), "0.000000 1.000000 0.000000");
    EXPECT_STREQ(shape->FirstChildElement("Cone")->Attribute("bottomRadius"), "0.500000");
    // A second parser judges the file. The result is 0 only if xmllint could be run and accepted
    // the document, so the check also fails where the tool is not installed.
    EXPECT_EQ(std::system(("xmllint --noout '" + s.path + "'").c_str()), 0);
}

// A map revision as the export draws it: keyframe cones under their poses, the map points,
// the trajectory and the covisibility edges in named groups, and a billboard per keyframe.
TEST(X3DWriter, MapLikeDocument) {
    X3DWriter w;
    // With true, the scene starts with the declaration that the screen-aligned nodes refer to;
    // with false it starts empty.
    w.init(true);
    Vector<Vec3F> centres;
    Vector<int32_t> path, edges;
    for (int k = 0; k < 4; ++k) {
        const AR::Math::SE3<float> pose(AR::Math::SO3<float>(Vec3F(0, 0.2f * float(k), 0)), Vec3F(float(k), 0, 1));
        centres.push_back(Vec3F(float(k), 0, 1));
        // Stays open for the whole round. The handles declared after it are destroyed before it,
        // so the next round starts in "Scene" again and the four transforms are siblings.
        auto transform = w.addTransform(pose);
        {
            // The inner block closes this shape before the billboard is opened; otherwise
            // "ProtoInstance" would end up inside "Shape" and not next to it.
            auto shape = w.create("Shape");
            w.addMaterial(Vec3F(0, 0, 1)).set("diffuseColor", Vec3F(0, 0, 1));
            w.addCone(0.05f, 0.1f);
        }
        auto group = w.addScreenAlignedGroup();
        auto children = w.addScreenAlignedChild(Vec3F(0, 0.1f, 0));
        auto shape = w.create("Shape");
        // The quotes are part of the value: X3D writes a list of strings with each string in
        // double quotes, so round 2 passes "kf 2" with its quotes.
        w.addText("\"kf " + std::to_string(k) + "\"");
    }
    // Joins neighbours as pairs: 0 1, 1 2, 2 3. With two indices to a line the writer puts -1
    // behind each pair, which gives the coordIndex text expected below.
    for (int k = 0; k + 1 < 4; ++k) {
        path.push_back(k);
        path.push_back(k + 1);
    }
    edges.push_back(0);
    edges.push_back(3);
    {
        auto shape = w.create("Shape");
        w.addPointSet(Vec3F(1, 1, 1), centres);
    }
    // Pairs each name with a pointer, so the index lists themselves are not copied. Both handles
    // in the body close at the end of a round, which puts the second group beside the first.
    for (const auto& lines : {std::make_pair("Trajectory", &path), std::make_pair("Covisibility", &edges)}) {
        auto group = w.create("Group");
        group.DEF(lines.first);
        auto shape = w.create("Shape");
        w.addMaterial(Vec3F(1, 0, 0));
        w.addIndexedLineSet(centres, *lines.second, 2);
    }
    Saved s(w);
    EXPECT_EQ(std::system(("xmllint --noout '" + s.path + "'").c_str()), 0);
    int keyframes = 0;
    // Looks at direct children of "Scene" only, so a transform nested in another by a handle left
    // open would lower the count.
    for (const TiXmlElement* t = s.scene()->FirstChildElement("Transform"); t; t = t->NextSiblingElement("Transform")) {
        ++keyframes;
        EXPECT_EQ(childOrder(t), "Shape ProtoInstance ");
        EXPECT_EQ(childOrder(t->FirstChildElement("Shape")), "Appearance Cone ");
    }
    EXPECT_EQ(keyframes, 4);
    const TiXmlElement* trajectory = s.scene()->FirstChildElement("Group");
    EXPECT_STREQ(trajectory->Attribute("DEF"), "Trajectory");
    const TiXmlElement* lineSet = trajectory->FirstChildElement("Shape")->FirstChildElement("IndexedLineSet");
    EXPECT_STREQ(lineSet->Attribute("coordIndex"), "0 1 -1 1 2 -1 2 3 -1 ");
    const TiXmlElement* covisibility = trajectory->NextSiblingElement("Group");
    // The name counts line sets from 0 through the document, so the second one carries 1 although
    // it sits in a group of its own.
    EXPECT_STREQ(covisibility->FirstChildElement("Shape")->FirstChildElement("IndexedLineSet")->Attribute("DEF"),
                 "IndexedLineSet1");
}

TEST(X3DWriter, ScreenAlignedDeclaration) {
    X3DWriter w;
    w.init(true);
    {
        auto group = w.addScreenAlignedGroup();
        // Opened within the group's handle; the text below lands in this child's second
        // "fieldValue", while the offset goes into the first.
        auto child = w.addScreenAlignedChild(Vec3F(0.1f, 0.2f, 0.0f));
        w.addText("\"line one\" \"line two\"");
    }
    Saved s(w);
    const TiXmlElement* proto = s.scene()->FirstChildElement();
    EXPECT_STREQ(proto->Value(), "ExternProtoDeclare");
    EXPECT_EQ(attributeOrder(proto), "name url ");
    // Only the first entry of the url list is compared, 44 characters with its quotes; further
    // locations may follow it.
    EXPECT_EQ(std::string(proto->Attribute("url")).compare(0, 44, "\"HeadsUpDisplayPrototype.x3d#HeadsUpDisplay\""), 0);
    // Rows are in the order expected in the file, as the loop moves through the "field" elements
    // in step with them. The check for nullptr after it rules out a fifth field.
    const char* const fields[4][3] = {{"children", "MFNode", "inputOutput"},
                                      {"screenOffset", "SFVec3f", "inputOutput"},
                                      {"position_changed", "SFVec3f", "outputOnly"},
                                      {"orientation_changed", "SFRotation", "outputOnly"}};
    const TiXmlElement* f = proto->FirstChildElement("field");
    for (const auto& row : fields) {
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(attributeOrder(f), "name type accessType ");
        EXPECT_STREQ(f->Attribute("name"), row[0]);
        EXPECT_STREQ(f->Attribute("type"), row[1]);
        EXPECT_STREQ(f->Attribute("accessType"), row[2]);
        f = f->NextSiblingElement("field");
    }
    EXPECT_EQ(f, nullptr);
    const TiXmlElement* instance = proto->NextSiblingElement("ProtoInstance");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(childOrder(instance), "fieldValue fieldValue ");
    const TiXmlElement* offset = instance->FirstChildElement();
    EXPECT_STREQ(offset->Attribute("value"), "0.100000 0.200000 0.000000");
    const TiXmlElement* text = offset->NextSiblingElement()->FirstChildElement("Text");
    EXPECT_STREQ(text->Attribute("string"), "\"line one\" \"line two\"");
    EXPECT_EQ(std::system(("xmllint --noout '" + s.path + "'").c_str()), 0);
}

TEST(X3DWriter, PopNeverLeavesScene) {
    X3DWriter w;
    w.init(false);
    // Nothing is open, so both calls must leave the current element at "Scene"; otherwise the
    // group would land beside it in the root.
    w.pop();
    w.pop();
    w.create("Group");
    Saved s(w);
    EXPECT_EQ(childOrder(s.scene()), "Group ");
    EXPECT_EQ(childOrder(s.doc.RootElement()), "Scene ");
}

TEST(X3DWriter, MaterialHandleScopes) {
    X3DWriter w;
    w.init(false);
    {
        auto group = w.create("Group");
        {
            // Named, so "Appearance" stays open to the end of the block. The handle itself stands
            // for "Material", yet new nodes go into "Appearance", which makes "TextureTransform" a
            // sibling of "Material".
            auto material = w.addMaterial(Vec3F(1, 1, 1));
            w.create("TextureTransform"); // opened before the release: inside "Appearance"
        }
        w.create("Sphere"); // back in "Group"
    }
    Saved s(w);
    const TiXmlElement* group = s.scene()->FirstChildElement("Group");
    EXPECT_EQ(childOrder(group), "Appearance Sphere ");
    EXPECT_EQ(childOrder(group->FirstChildElement("Appearance")), "Material TextureTransform ");
}

TEST(X3DWriter, AttributeTexts) {
    // A free-standing element is enough, since set() is static and needs no writer.
    TiXmlElement e("E");
    X3DWriter::set(&e, "points", list<Vec3F>({Vec3F(1, 2, 3), Vec3F(4, 5, 6)}));
    // Lists of vectors are written with three decimals and a space after each number, the last
    // included. A single vector, as in "v3" below, has six decimals and no space at its end; a
    // list of plain floats has six decimals and the space.
    EXPECT_STREQ(e.Attribute("points"), "1.000 2.000 3.000 4.000 5.000 6.000 ");
    X3DWriter::set(&e, "empty", list<Vec3F>({}));
    EXPECT_STREQ(e.Attribute("empty"), "");
    X3DWriter::set(&e, "floats", list<float>({1.5f, 2.0f}));
    EXPECT_STREQ(e.Attribute("floats"), "1.500000 2.000000 ");
    X3DWriter::set(&e, "v3", Vec3F(1, 2, 3));
    EXPECT_STREQ(e.Attribute("v3"), "1.000000 2.000000 3.000000");
    X3DWriter::set(&e, "v2", AR::Math::Vec2F(-1, 0.5f));
    EXPECT_STREQ(e.Attribute("v2"), "-1.000000 0.500000");
    X3DWriter::set(&e, "rgba", list<Vec4F>({Vec4F(0.1f, 0.2f, 0.3f, 1.0f)}));
    EXPECT_STREQ(e.Attribute("rgba"), "0.100 0.200 0.300 1.000 ");
    X3DWriter::set(&e, "tc", list<AR::Math::Vec2F>({AR::Math::Vec2F(0.25f, 0.75f)}));
    EXPECT_STREQ(e.Attribute("tc"), "0.250 0.750 ");
    X3DWriter::set(&e, "pix", list<AR::Math::Vec2I>({AR::Math::Vec2I(-3, 4)}));
    EXPECT_STREQ(e.Attribute("pix"), "-3 4 ");
    X3DWriter::set(&e, "i", int32_t(-7));
    EXPECT_STREQ(e.Attribute("i"), "-7");
    // 4000000000 is above the largest int32_t, 2147483647, so it would come out negative if it
    // were printed as signed.
    X3DWriter::set(&e, "u", list<uint32_t>({4000000000u, 1u}));
    EXPECT_STREQ(e.Attribute("u"), "4000000000 1 ");
    X3DWriter::set(&e, "s", list<uint16_t>({65535, 0}));
    EXPECT_STREQ(e.Attribute("s"), "65535 0 ");
    // Large numbers are never cut.
    X3DWriter::set(&e, "big", 1e30f);
    // Each number takes 39 digits before the point and six after it, so the four with signs and
    // spaces come to 189 characters. A buffer sized for ordinary coordinates would cut them.
    X3DWriter::set(&e, "bigv", Vec4F(-3e38f, 3e38f, -3e38f, 3e38f));
    char expect[512];
    // The expected text is made with the same float widened to double, because 1e30f is not
    // exactly 1e30 and its printed digits show that.
    std::snprintf(expect, sizeof expect, "%f", double(1e30f));
    EXPECT_STREQ(e.Attribute("big"), expect);
    std::snprintf(expect, sizeof expect, "%f %f %f %f", double(-3e38f), double(3e38f), double(-3e38f), double(3e38f));
    EXPECT_STREQ(e.Attribute("bigv"), expect);
    // Re-setting keeps the attribute's place.
    X3DWriter::set(&e, "points", "x");
    EXPECT_EQ(attributeOrder(&e).compare(0, 7, "points "), 0);
}

TEST(X3DWriter, TransformTexts) {
    X3DWriter w;
    w.init(false);
    // No rotation means no axis, so the expected text is four zeros and not some arbitrary unit
    // axis with angle 0.
    const AR::Math::SE3<float> identity(AR::Math::SO3<float>(), Vec3F(1, 2, 3));
    // The rotation vector is axis times angle, here z times pi / 2. The writer splits it into the
    // unit axis 0 0 1 and the angle 1.570796.
    const AR::Math::SE3<float> quarter(AR::Math::SO3<float>(Vec3F(0, 0, float(M_PI / 2))), Vec3F(0, 0, 0));
    // The result is not kept, so this transform closes at once and the next one becomes its
    // sibling, not its child.
    w.addTransform(identity);
    w.addTransform(quarter);
    Saved s(w);
    const TiXmlElement* first = s.scene()->FirstChildElement("Transform");
    EXPECT_EQ(attributeOrder(first), "translation rotation ");
    EXPECT_STREQ(first->Attribute("translation"), "1.000000 2.000000 3.000000");
    EXPECT_STREQ(first->Attribute("rotation"), "0.000000 0.000000 0.000000 0.000000");
    EXPECT_STREQ(first->NextSiblingElement("Transform")->Attribute("rotation"), "0.000000 0.000000 1.000000 1.570796");
}

TEST(X3DWriter, PointSets) {
    X3DWriter w;
    w.init(false);
    const Vector<Vec3F> pts = list<Vec3F>({Vec3F(1, 2, 3), Vec3F(4, 5, 6)});
    w.addPointSet(pts);
    w.addPointSet(Vec3F(1, 0, 0), pts);
    // The colours are written as given: one colour for two points is neither repeated nor refused.
    w.addPointSet(list<Vec3F>({Vec3F(0, 0, 1)}), pts);
    Saved s(w);
    const TiXmlElement* a = s.scene()->FirstChildElement("PointSet");
    EXPECT_STREQ(a->Attribute("DEF"), "PointSet0");
    EXPECT_STREQ(a->FirstChildElement("Coordinate")->Attribute("point"), "1.000 2.000 3.000 4.000 5.000 6.000 ");
    const TiXmlElement* b = a->NextSiblingElement("PointSet");
    // With colours the name moves from "PointSet" to its "Coordinate" child, but the same counter
    // runs on, so this one is PointSet1.
    EXPECT_EQ(b->Attribute("DEF"), nullptr);
    EXPECT_EQ(childOrder(b), "Color Coordinate ");
    EXPECT_STREQ(b->FirstChildElement("Coordinate")->Attribute("DEF"), "PointSet1");
    // A single colour is written as one vector with six decimals; the colour list of the third set
    // below has three.
    EXPECT_STREQ(b->FirstChildElement("Color")->Attribute("color"), "1.000000 0.000000 0.000000");
    const TiXmlElement* c = b->NextSiblingElement("PointSet");
    EXPECT_STREQ(c->FirstChildElement("Coordinate")->Attribute("DEF"), "PointSet2");
    EXPECT_STREQ(c->FirstChildElement("Color")->Attribute("color"), "0.000 0.000 1.000 ");
}

TEST(X3DWriter, GenerateIndexVector) {
    struct Case {
        int32_t first, last, perPrimitive;
        std::vector<int32_t> expected;
    };
    // The last value is excluded, and -1 follows each complete group: 0 to 5 by 2 gives 0 1 -1 2 3
    // -1 4, with nothing after the incomplete group. A group size of 0 means no separators, and a
    // range that is empty or runs backwards gives no indices.
    const Case cases[] = {{0, 5, 2, {0, 1, -1, 2, 3, -1, 4}}, {0, 4, 2, {0, 1, -1, 2, 3, -1}},
                          {1, 4, 2, {1, 2, -1, 3}},           {2, 5, 0, {2, 3, 4}},
                          {3, 3, 2, {}},                      {5, 2, 2, {}}};
    for (const Case& c : cases)
        EXPECT_EQ(std_(X3DWriter::generateIndexVector(c.first, c.last, c.perPrimitive)), c.expected)
            << c.first << " " << c.last << " " << c.perPrimitive;
}

TEST(X3DWriter, CoordIndexTexts) {
    struct Case {
        // Printed with a failed check to tell which row of the table it came from.
        const char* what;
        std::function<X3DWriter::Node(X3DWriter&)> add;
        const char* element;
        const char* coordIndex;
    };
    const Vector<Vec3F> five = list<Vec3F>({Vec3F(0, 0, 0), Vec3F(1, 0, 0), Vec3F(2, 0, 0), Vec3F(3, 0, 0), Vec3F(4, 0, 0)});
    // Group size 0 writes the indices as they are, so unsigned 4000000000 keeps its value. With a
    // group size they pass through int32_t, which turns 4294967295 into -1, the same text as a
    // separator; 65535 from uint16_t fits and stays positive. An incomplete last group, such as
    // the 6 of seven indices by three, gets no -1.
    const Case cases[] = {
        {"signed pairs", [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), list<int32_t>({0, 1, 1, 2}), 2); },
         "IndexedLineSet", "0 1 -1 1 2 -1 "},
        {"seven by three",
         [](X3DWriter& w) { return w.addIndexedFaceSet(Vector<Vec3F>(), list<int32_t>({0, 1, 2, 3, 4, 5, 6}), 3); },
         "IndexedFaceSet", "0 1 2 -1 3 4 5 -1 6 "},
        {"unchanged", [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), list<int32_t>({4, -1, 2}), 0); },
         "IndexedLineSet", "4 -1 2 "},
        {"unsigned unchanged",
         [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), list<uint32_t>({4000000000u, 1u}), 0); },
         "IndexedLineSet", "4000000000 1 "},
        {"unsigned as signed bits",
         [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), list<uint32_t>({4294967295u, 1u}), 2); },
         "IndexedLineSet", "-1 1 -1 "},
        {"u16 widened", [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), list<uint16_t>({65535, 3}), 2); },
         "IndexedLineSet", "65535 3 -1 "},
        {"points only", [&five](X3DWriter& w) { return w.addIndexedLineSet(five, 2); }, "IndexedLineSet",
         "0 1 -1 2 3 -1 4 "},
        {"no points", [](X3DWriter& w) { return w.addIndexedLineSet(Vector<Vec3F>(), 2); }, "IndexedLineSet", ""},
    };
    for (const Case& c : cases) {
        // A new writer for each row makes the set under test the first element in "Scene".
        X3DWriter w;
        w.init(false);
        c.add(w);
        Saved s(w);
        const TiXmlElement* e = s.scene()->FirstChildElement();
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_STREQ(e->Value(), c.element) << c.what;
        EXPECT_STREQ(e->Attribute("coordIndex"), c.coordIndex) << c.what;
        // "Coordinate" must come first even in the rows with no points.
        EXPECT_EQ(childOrder(e).compare(0, 11, "Coordinate "), 0) << c.what;
    }
}

TEST(X3DWriter, IndexedSetNamesAndAttributes) {
    X3DWriter w;
    w.init(false);
    const Vector<Vec3F> pts = list<Vec3F>({Vec3F(0, 0, 0), Vec3F(1, 0, 0), Vec3F(0, 1, 0)});
    // The overloads differ in index type and colour form. The attribute order differs with them:
    // with int32_t indices solid comes before the colour attributes, with uint16_t after them, as
    // the checks below fix.
    w.addIndexedFaceSet(pts, list<int32_t>({0, 1, 2}), Vec3F(1, 0, 0), 3);
    w.addIndexedFaceSet(pts, list<uint16_t>({0, 1, 2}), 3);
    w.addIndexedFaceSet(pts, list<uint16_t>({0, 1, 2}), Vec3F(0, 1, 0), 3);
    // Four-component colours select "ColorRGBA". There is one for each of the three vertices, so
    // colorPerVertex is expected to be true here and false for the single colours.
    w.addIndexedFaceSet(pts, list<uint32_t>({0, 1, 2}), list<Vec4F>({Vec4F(1, 0, 0, 1), Vec4F(0, 1, 0, 1), Vec4F(0, 0, 1, 1)}), 3);
    w.addIndexedLineSet(pts, list<Vec3F>({Vec3F(1, 1, 1)}), list<int32_t>({0, 1}), 2);
    {
        X3DWriter disabled;
        EXPECT_EQ(disabled.addIndexedLineSet(pts, 2).element, nullptr);
    }
    Saved s(w);
    const TiXmlElement* f0 = s.scene()->FirstChildElement("IndexedFaceSet");
    EXPECT_EQ(attributeOrder(f0), "DEF coordIndex solid colorPerVertex colorIndex ");
    EXPECT_STREQ(f0->Attribute("DEF"), "IndexedFaceSet0");
    EXPECT_STREQ(f0->Attribute("solid"), "false");
    EXPECT_STREQ(f0->Attribute("colorPerVertex"), "false");
    // Three indices at three to a face make one face, and it takes colour 0, the only one.
    EXPECT_STREQ(f0->Attribute("colorIndex"), "0");
    EXPECT_EQ(childOrder(f0), "Coordinate Color ");
    EXPECT_STREQ(f0->FirstChildElement("Color")->Attribute("color"), "1.000000 0.000000 0.000000");
    const TiXmlElement* f1 = f0->NextSiblingElement("IndexedFaceSet");
    EXPECT_EQ(attributeOrder(f1), "DEF coordIndex ");
    const TiXmlElement* f2 = f1->NextSiblingElement("IndexedFaceSet");
    EXPECT_EQ(attributeOrder(f2), "DEF coordIndex colorPerVertex colorIndex solid ");
    const TiXmlElement* f3 = f2->NextSiblingElement("IndexedFaceSet");
    EXPECT_STREQ(f3->Attribute("DEF"), "IndexedFaceSet3");
    EXPECT_STREQ(f3->Attribute("solid"), "true");
    EXPECT_STREQ(f3->Attribute("colorPerVertex"), "true");
    EXPECT_EQ(childOrder(f3), "Coordinate ColorRGBA ");
    EXPECT_STREQ(f3->FirstChildElement("ColorRGBA")->Attribute("color"),
                 "1.000 0.000 0.000 1.000 0.000 1.000 0.000 1.000 0.000 0.000 1.000 1.000 ");
    // Line sets count on their own.
    const TiXmlElement* line = s.scene()->FirstChildElement("IndexedLineSet");
    EXPECT_STREQ(line->Attribute("DEF"), "IndexedLineSet0");
    EXPECT_EQ(childOrder(line), "Coordinate Color ");
    EXPECT_EQ(std::system(("xmllint --noout '" + s.path + "'").c_str()), 0);
}

TEST(X3DWriter, SimpleNodes) {
    struct Case {
        const char* what;
        std::function<void(X3DWriter&)> add;
        // The chain of first children, so a material reads "Appearance Material".
        const char* path; // element names from "Scene" down
        const char* attributes;
        const char* first; // value of the first attribute
    };
    const Case cases[] = {
        {"background", [](X3DWriter& w) { w.addBackground(Vec3F(0.5f, 0.5f, 1)); }, "Background", "skyColor ",
         "0.500000 0.500000 1.000000"},
        {"two colours", [](X3DWriter& w) { w.addMaterial(Vec3F(1, 0, 0), Vec3F(0, 0, 1)); }, "Appearance Material",
         "emissiveColor diffuseColor ", "1.000000 0.000000 0.000000"},
        {"texture", [](X3DWriter& w) { w.addTextureMaterial("\"kf.png\""); }, "Appearance ImageTexture", "url ",
         "\"kf.png\""},
        {"sphere", [](X3DWriter& w) { w.addSphere(0.25f); }, "Sphere", "radius ", "0.250000"},
        {"box", [](X3DWriter& w) { w.addBox(Vec3F(1, 2, 3)); }, "Box", "size ", "1.000000 2.000000 3.000000"},
        {"normal", [](X3DWriter& w) { w.addNormal(list<Vec3F>({Vec3F(0, 0, 1)})); }, "Normal", "vector ",
         "0.000 0.000 1.000 "},
        {"texcoord", [](X3DWriter& w) { w.addTextureCoordinate(list<AR::Math::Vec2F>({AR::Math::Vec2F(1, 0)})); },
         "TextureCoordinate", "point ", "1.000 0.000 "},
        {"color", [](X3DWriter& w) { w.addColor(list<Vec3F>({Vec3F(1, 1, 0)})); }, "Color", "color ",
         "1.000 1.000 0.000 "},
        {"light", [](X3DWriter& w) { w.addDirectionalLight(Vec3F(0, -1, 0)); }, "DirectionalLight", "direction ",
         "0.000000 -1.000000 0.000000"},
        {"viewpoint",
         [](X3DWriter& w) { w.addViewpoint("top", Vec3F(0, 10, 0), Vec4F(1, 0, 0, -1.5708f), Vec3F(0, 0, 0)); },
         "Viewpoint", "description position orientation centerOfRotation ", "top"},
        {"translation", [](X3DWriter& w) { w.addTranslationOnlyTransform(Vec3F(1, 2, 3)); }, "Transform",
         "translation ", "1.000000 2.000000 3.000000"},
    };
    for (const Case& c : cases) {
        X3DWriter w;
        w.init(false);
        c.add(w);
        // Without a stray open element this is the last child of "Scene", and the walk below never
        // meets it because the node under test comes first.
        w.create("Marker"); // lands where the operation left the current element: back in "Scene"
        Saved s(w);
        const TiXmlElement* e = s.scene()->FirstChildElement();
        std::string path;
        const TiXmlElement* last = nullptr;
        // Goes down through first children until there are none; last is then the innermost
        // element, the one whose attributes are compared.
        for (; e; e = e->FirstChildElement()) {
            path += std::string(e->Value()) + " ";
            last = e;
        }
        EXPECT_EQ(path, std::string(c.path) + " ") << c.what;
        EXPECT_EQ(attributeOrder(last), c.attributes) << c.what;
        EXPECT_STREQ(last->FirstAttribute()->Value(), c.first) << c.what;
        EXPECT_STREQ(s.scene()->LastChild()->Value(), "Marker") << c.what;
    }
}

TEST(X3DWriter, WriteFailuresAndRewrite) {
    X3DWriter w;
    w.init(false);
    EXPECT_FALSE(w.write("/nonexistent-folder-x3d/a.x3d"));
    // Opened but never written: the document is lost, so the save failed.
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        EXPECT_FALSE(w.write("/dev/full"));
    }
    // Saving does not end the document: the sphere is added afterwards and the second save holds
    // the whole scene again. Each Saved has its own file and parsed copy, so the first still shows
    // the empty scene.
    Saved first(w);
    w.addSphere(1.0f);
    Saved second(w);
    EXPECT_EQ(first.scene()->FirstChildElement(), nullptr);
    EXPECT_STREQ(second.scene()->FirstChildElement()->Value(), "Sphere");
}

} // namespace

namespace {

// Texts go into attributes unchanged: the saved file escapes what XML needs,
// so it stays well formed and reads back as the text.
TEST(X3DWriter, TextsWithXmlSpecialsReadBackUnchanged) {
    // Covers the characters that can break an attribute: markup signs, both kinds of quote in one
    // text, the end mark of a CDATA section, and a tab with a line end.
    const char* const texts[] = {"a < b & c > d", "\"Map\" \"it's\"", "]]> end", "tab\tand\nline"};
    for (const char* t : texts) {
        // Adds the text to any failure message from this round, since the table has no names for
        // its rows.
        SCOPED_TRACE(t);
        X3DWriter w;
        w.init(false);
        w.addText(t);
        // The same text also goes through a second operation, so that both attributes are checked
        // and not just the one of "Text".
        w.addViewpoint(t, Vec3F(0, 0, 1), Vec4F(0, 0, 1, 0), Vec3F(0, 0, 0));
        Saved s(w);
        EXPECT_STREQ(s.scene()->FirstChildElement("Text")->Attribute("string"), t);
        EXPECT_STREQ(s.scene()->FirstChildElement("Viewpoint")->Attribute("description"), t);
        EXPECT_EQ(std::system(("xmllint --noout '" + s.path + "'").c_str()), 0);
    }
}

} // namespace
