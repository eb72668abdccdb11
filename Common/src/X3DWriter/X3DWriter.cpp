/*
 * Builds an X3D scene as a TinyXML tree in memory and saves it on write(). init() must come first;
 * until then the add methods return empty handles and change nothing. open() appends an element
 * below mCurrent and makes it current, and pop() goes back up. A Node handle keeps its element
 * open until released, so the nesting of the scene follows the order in which callers create and
 * release handles. The set() overloads turn values into attribute text, and the larger add methods
 * are assembled from these pieces.
 */
#include "AR/Common/X3DWriter/X3DWriter.h"

#include "AR/Math/SO3.h"

#include <cstdarg>
#include <cstdio>

namespace AR {
namespace Common {

namespace {

// Appends printf output; sized by a first pass, so no text is ever cut.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
    char small[128];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // A text of 127 characters still fits beside its terminator; 128 or more takes the second
    // pass.
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
    } else {
        const size_t at = out.size();
        // One extra character gives vsnprintf room for its terminator, which the second resize
        // drops again.
        out.resize(at + size_t(n) + 1);
        std::vsnprintf(&out[at], size_t(n) + 1, format, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
}

// The pieces join into a single string of four entries, each in its own quotes and separated by
// spaces, which is how X3D writes a list of alternative addresses.
const char kDefaultScreenAlignedUrls[] =
    "\"HeadsUpDisplayPrototype.x3d#HeadsUpDisplay\" "
    "\"https://www.web3d.org/x3d/content/examples/Basic/Followers/HeadsUpDisplayPrototype.x3d#HeadsUpDisplay\" "
    "\"HeadsUpDisplayPrototype.wrl#HeadsUpDisplay\" "
    "\"https://www.web3d.org/x3d/content/examples/Basic/Followers/HeadsUpDisplayPrototype.wrl#HeadsUpDisplay\"";

// -1 after every verticesPerPrimitive values taken from the list (0: the list unchanged).
template <class List>
Vector<int32_t> withSeparators(const List& indices, uint8_t verticesPerPrimitive) {
    // The result is signed even for unsigned lists, since -1 has to fit. With 3 per primitive, 4 5
    // 6 7 8 9 becomes 4 5 6 -1 7 8 9 -1; an incomplete last group gets no -1.
    Vector<int32_t> out;
    for (uint32_t i = 0; i < indices.size(); ++i) {
        out.push_back(static_cast<int32_t>(indices.data()[i]));
        if (verticesPerPrimitive > 0 && (i + 1) % verticesPerPrimitive == 0) out.push_back(-1);
    }
    return out;
}

} // namespace

// ---- Node ---------------------------------------------------------------------------------

X3DWriter::Node& X3DWriter::Node::operator=(Node&& other) noexcept {
    // The old element is closed before the new one is taken over. The right-hand side has been
    // evaluated by then, so assigning a fresh create() to a live handle puts the new element
    // inside the old one; release the handle first to get siblings. Without the self check,
    // release() would empty the handle that is being moved.
    if (this != &other) {
        release();
        element = other.element;
        parent = other.parent;
        other.element = nullptr;
        other.parent = nullptr;
    }
    return *this;
}

// Closes the element without deleting it, as the tree owns it. Clearing both pointers makes a
// second release harmless. pop() moves up from whatever is current, not from this handle's
// element, so handles have to be released innermost first.
void X3DWriter::Node::release() {
    if (element && parent) parent->pop();
    element = nullptr;
    parent = nullptr;
}

// ---- document -----------------------------------------------------------------------------

X3DWriter::X3DWriter()
    : screenAlignedUrls(kDefaultScreenAlignedUrls),
      mPointSetCount(0),
      mIndexedLineSetCount(0),
      mIndexedFaceSetCount(0),
      mEnabled(false),
      mCurrent(nullptr),
      mRoot(nullptr) {}

// A second call changes nothing, so a different screenAlignedUrls has to be assigned before the
// first. LinkEndChild hands each new node to the tree, which deletes it with the document.
void X3DWriter::init(bool declareScreenAligned) {
    if (mEnabled) return;
    mDocument.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
    mRoot = new TiXmlElement("X3D");
    mRoot->LinkEndChild(new TiXmlComment("Generated with the Marlune X3DWriter"));
    mRoot->SetAttribute("profile", "Interchange");
    mRoot->SetAttribute("version", "3.2");
    TiXmlElement* scene = new TiXmlElement("Scene");
    mCurrent = scene;
    mRoot->LinkEndChild(scene);
    mDocument.LinkEndChild(mRoot);
    // Has to be set before the declaration below: pop() does nothing while disabled, and each
    // field would then end up inside the one before it.
    mEnabled = true;

    if (declareScreenAligned) {
        // The declaration becomes the first child of Scene, ahead of any ProtoInstance that refers
        // to it by name.
        TiXmlElement* proto = open("ExternProtoDeclare");
        set(proto, "name", "ScreenAligned");
        set(proto, "url", screenAlignedUrls);
        static const char* const fields[4][3] = {{"children", "MFNode", "inputOutput"},
                                                 {"screenOffset", "SFVec3f", "inputOutput"},
                                                 {"position_changed", "SFVec3f", "outputOnly"},
                                                 {"orientation_changed", "SFRotation", "outputOnly"}};
        for (const auto& field : fields) {
            TiXmlElement* e = open("field");
            set(e, "name", field[0]);
            set(e, "type", field[1]);
            set(e, "accessType", field[2]);
            pop();
        }
        // Back to Scene, where the caller's nodes belong.
        pop();
    }
}

// Does not check mEnabled, and mCurrent is null before init(), so callers check first. The
// returned pointer is borrowed from the tree.
TiXmlElement* X3DWriter::open(const char* name) {
    TiXmlElement* element = new TiXmlElement(name);
    mCurrent->LinkEndChild(element);
    mCurrent = element;
    return element;
}

// The handle closes the element on release, whereas a bare open() needs a matching pop().
X3DWriter::Node X3DWriter::create(const char* name) {
    if (!mEnabled) return Node();
    return Node(open(name), this);
}

void X3DWriter::pop() {
    if (!mEnabled) return;
    TiXmlNode* parent = mCurrent->Parent();
    TiXmlElement* element = parent ? parent->ToElement() : nullptr;
    // Scene is the upper limit: its parent is mRoot, so a surplus pop() leaves Scene current and
    // later nodes still land inside it.
    if (element && element != mRoot) mCurrent = element;
}

void X3DWriter::addComment(const std::string& text) {
    if (!mEnabled) return;
    // Goes to the end of the root, after Scene, whatever element is open at the moment.
    mRoot->LinkEndChild(new TiXmlComment(text.c_str()));
}

// The tree is complete after each call, so writing is possible while handles are still open, and
// more than once.
bool X3DWriter::write(const std::string& path) const {
    if (!mEnabled) return false;
    return XML::save(mDocument, path.c_str());
}

// Covers first up to but not including last, and is empty if last is not greater. (0, 7, 3) gives
// 0 1 2 -1 3 4 5 -1 6; as in withSeparators, the incomplete group stays open and 0 per primitive
// adds no -1.
Vector<int32_t> X3DWriter::generateIndexVector(int32_t first, int32_t last, int32_t verticesPerPrimitive) {
    Vector<int32_t> out;
    // The 64-bit counter keeps i - first + 1 from overflowing when the range spans most of the
    // 32-bit values.
    for (int64_t i = first; i < last; ++i) {
        out.push_back(int32_t(i));
        if (verticesPerPrimitive > 0 && (i - first + 1) % verticesPerPrimitive == 0) out.push_back(-1);
    }
    return out;
}

// ---- attribute texts -----------------------------------------------------------------------

void X3DWriter::set(TiXmlElement* element, const char* name, const Vec2F& v) {
    std::string text;
    // Single values get six decimals, while the vector lists below get three to keep long
    // attributes short: 0.0004 is written as 0.000400 here but as 0.000 in a list of points.
    appendf(text, "%f %f", double(v[0]), double(v[1]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vec3F& v) {
    std::string text;
    appendf(text, "%f %f %f", double(v[0]), double(v[1]), double(v[2]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vec4F& v) {
    std::string text;
    appendf(text, "%f %f %f %f", double(v[0]), double(v[1]), double(v[2]), double(v[3]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, float value) {
    std::string text;
    appendf(text, "%f", double(value));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, int32_t value) {
    std::string text;
    appendf(text, "%d", value);
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const std::string& value) {
    element->SetAttribute(name, value.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const char* value) {
    element->SetAttribute(name, value);
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<Vec4F>& values) {
    // The list forms put a space after each entry, the last included, and an empty list gives an
    // empty attribute. The whole text is built in memory before it is handed to the element.
    std::string text;
    for (const Vec4F& v : values)
        appendf(text, "%.3f %.3f %.3f %.3f ", double(v[0]), double(v[1]), double(v[2]), double(v[3]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<Vec3F>& values) {
    std::string text;
    for (const Vec3F& v : values) appendf(text, "%.3f %.3f %.3f ", double(v[0]), double(v[1]), double(v[2]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<Vec2F>& values) {
    std::string text;
    for (const Vec2F& v : values) appendf(text, "%.3f %.3f ", double(v[0]), double(v[1]));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<Vec2I>& values) {
    std::string text;
    for (const Vec2I& v : values) appendf(text, "%d %d ", v[0], v[1]);
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<int32_t>& values) {
    std::string text;
    for (int32_t v : values) appendf(text, "%d ", v);
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<uint32_t>& values) {
    std::string text;
    for (uint32_t v : values) appendf(text, "%u ", v);
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<uint16_t>& values) {
    std::string text;
    for (uint16_t v : values) appendf(text, "%u ", unsigned(v));
    element->SetAttribute(name, text.c_str());
}

void X3DWriter::set(TiXmlElement* element, const char* name, const Vector<float>& values) {
    std::string text;
    // Plain float lists keep six decimals, unlike the lists of vectors.
    for (float v : values) appendf(text, "%f ", double(v));
    element->SetAttribute(name, text.c_str());
}

// ---- simple nodes --------------------------------------------------------------------------

X3DWriter::Node X3DWriter::addBackground(const Vec3F& skyColor) {
    Node n = create("Background");
    // An empty handle means that init() has not run; the simple nodes below use the same check.
    if (n.element) n.set("skyColor", skyColor);
    return n;
}

// Opens two elements but closes just one here; releasing the returned handle closes the other,
// which brings mCurrent back to where it was. While the handle lives, new elements go into
// Appearance beside the material, not into the material.
X3DWriter::Node X3DWriter::openMaterial(const char* element) {
    if (!mEnabled) return Node();
    open("Appearance");
    TiXmlElement* material = open(element);
    pop(); // "Appearance" is current; the handle still names the material
    return Node(material, this);
}

X3DWriter::Node X3DWriter::addMaterial(float red, float green, float blue) {
    return addMaterial(Vec3F(red, green, blue));
}

X3DWriter::Node X3DWriter::addMaterial(const Vec3F& emissiveColor) {
    Node material = openMaterial("Material");
    if (material.element) set(material.element, "emissiveColor", emissiveColor);
    return material;
}

X3DWriter::Node X3DWriter::addMaterial(const Vec3F& emissiveColor, const Vec3F& diffuseColor) {
    Node material = openMaterial("Material");
    if (material.element) {
        set(material.element, "emissiveColor", emissiveColor);
        set(material.element, "diffuseColor", diffuseColor);
    }
    return material;
}

// The url is written as given, so any quotes X3D expects around its entries have to be in the text
// already, as in kDefaultScreenAlignedUrls.
X3DWriter::Node X3DWriter::addTextureMaterial(const std::string& url) {
    Node texture = openMaterial("ImageTexture");
    if (texture.element) set(texture.element, "url", url);
    return texture;
}

X3DWriter::Node X3DWriter::addCone(float bottomRadius, float height) {
    Node n = create("Cone");
    if (n.element) n.set("bottomRadius", bottomRadius).set("height", height);
    return n;
}

X3DWriter::Node X3DWriter::addSphere(float radius) {
    Node n = create("Sphere");
    if (n.element) n.set("radius", radius);
    return n;
}

X3DWriter::Node X3DWriter::addBox(const Vec3F& size) {
    Node n = create("Box");
    if (n.element) n.set("size", size);
    return n;
}

// Like the coordinate and colour nodes, this belongs inside a geometry node, so it has to be
// called while the handle of that set is still open.
X3DWriter::Node X3DWriter::addNormal(const Vector<Vec3F>& vectors) {
    Node n = create("Normal");
    if (n.element) n.set("vector", vectors);
    return n;
}

X3DWriter::Node X3DWriter::addTextureCoordinate(const Vector<Vec2F>& points) {
    Node n = create("TextureCoordinate");
    if (n.element) n.set("point", points);
    return n;
}

X3DWriter::Node X3DWriter::addColor(const Vector<Vec3F>& colors) {
    Node n = create("Color");
    if (n.element) n.set("color", colors);
    return n;
}

// The text goes out unchanged; X3D reads this attribute as a list of quoted strings, so the caller
// supplies the quotes.
X3DWriter::Node X3DWriter::addText(const std::string& text) {
    Node n = create("Text");
    if (n.element) n.set("string", text);
    return n;
}

X3DWriter::Node X3DWriter::addDirectionalLight(const Vec3F& direction) {
    Node n = create("DirectionalLight");
    if (n.element) n.set("direction", direction);
    return n;
}

// orientation holds the rotation axis in its first three values and the angle in the fourth.
X3DWriter::Node X3DWriter::addViewpoint(const std::string& description, const Vec3F& position,
                                        const Vec4F& orientation, const Vec3F& centerOfRotation) {
    Node n = create("Viewpoint");
    if (n.element)
        n.set("description", description)
            .set("position", position)
            .set("orientation", orientation)
            .set("centerOfRotation", centerOfRotation);
    return n;
}

X3DWriter::Node X3DWriter::addTransform(const AR::Math::SE3<float>& pose) {
    // Returns early because the set() calls below are made without checking the handle, and to
    // spare the conversion.
    if (!mEnabled) return Node();
    Vec3F axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(pose.rotation().matrix(), axis, angle);
    Node n = create("Transform");
    n.set("translation", Vec3F(pose.translation()));
    // X3D wants a rotation as axis and angle, hence the conversion from the matrix. Nodes created
    // while this handle is open are placed by the pose.
    n.set("rotation", Vec4F(axis[0], axis[1], axis[2], angle));
    return n;
}

X3DWriter::Node X3DWriter::addTranslationOnlyTransform(const Vec3F& translation) {
    // With no rotation attribute, X3D applies its default, which is no rotation.
    Node n = create("Transform");
    if (n.element) n.set("translation", translation);
    return n;
}

// The name has to match the prototype that init(true) declares; without that declaration the
// instance refers to nothing in the document.
X3DWriter::Node X3DWriter::addScreenAlignedGroup() {
    Node n = create("ProtoInstance");
    if (n.element) n.set("name", "ScreenAligned");
    return n;
}

// Call this while the handle from addScreenAlignedGroup() is open, so that both fieldValue
// elements land inside the ProtoInstance. The offset is finished and closed first; the second
// element stays open, and whatever the caller creates before releasing it becomes the group's
// content.
X3DWriter::Node X3DWriter::addScreenAlignedChild(Vec3F screenOffset) {
    if (!mEnabled) return Node();
    TiXmlElement* offset = open("fieldValue");
    set(offset, "name", "screenOffset");
    set(offset, "value", screenOffset);
    pop();
    Node children = create("fieldValue");
    children.set("name", "children");
    return children;
}

// ---- point sets ----------------------------------------------------------------------------

template <class Color>
X3DWriter::Node X3DWriter::pointSet(const Color* color, const Vector<Vec3F>& points) {
    // Color is either one Vec3F or a list of them; the matching set() overload is chosen by type,
    // and a null pointer means no colour node.
    if (!mEnabled) return Node();
    std::string name;
    appendf(name, "PointSet%u", mPointSetCount);
    Node set = create("PointSet");
    // Each child handle is a temporary that is gone at the end of its statement, so Color and
    // Coordinate become siblings inside the set, which itself stays open for the caller.
    if (color) {
        // Coloured forms name the coordinates, after the colour node.
        create("Color").set("color", *color);
        create("Coordinate").DEF(name.c_str()).set("point", points);
    } else {
        set.DEF(name.c_str());
        create("Coordinate").set("point", points);
    }
    // Advances once per written set, so the names run PointSet0, PointSet1 and so on without
    // repeats in a document.
    ++mPointSetCount;
    return set;
}

X3DWriter::Node X3DWriter::addPointSet(const Vector<Vec3F>& points) {
    // The cast gives the template a colour type to deduce; a bare nullptr would not compile.
    return pointSet(static_cast<const Vec3F*>(nullptr), points);
}

X3DWriter::Node X3DWriter::addPointSet(const Vec3F& color, const Vector<Vec3F>& points) {
    return pointSet(&color, points);
}

X3DWriter::Node X3DWriter::addPointSet(const Vector<Vec3F>& colors, const Vector<Vec3F>& points) {
    return pointSet(&colors, points);
}

// ---- indexed line and face sets --------------------------------------------------------------

template <class List>
X3DWriter::Node X3DWriter::indexedSet(bool face, const Vector<Vec3F>& points, const List& indices,
                                      uint8_t verticesPerPrimitive, bool solidFalse,
                                      const Vector<Vec3F>* lineColors) {
    if (!mEnabled) return Node();
    // Lines and faces are numbered separately, so IndexedLineSet0 and IndexedFaceSet0 can both
    // occur.
    uint32_t& counter = face ? mIndexedFaceSetCount : mIndexedLineSetCount;
    std::string name;
    appendf(name, face ? "IndexedFaceSet%u" : "IndexedLineSet%u", counter);
    Node set = create(face ? "IndexedFaceSet" : "IndexedLineSet");
    set.DEF(name.c_str());
    // With 0 the list goes out as it is, in its own type, for callers whose indices already hold
    // their -1 marks. Otherwise the marks are added: 0 1 2 3 4 5 with 3 per face is written as "0
    // 1 2 -1 3 4 5 -1 ".
    if (verticesPerPrimitive == 0)
        set.set("coordIndex", indices);
    else
        set.set("coordIndex", withSeparators(indices, verticesPerPrimitive));
    // Asks viewers to show both sides of the faces; when the attribute is left out, the X3D
    // default of true applies.
    if (solidFalse) set.set("solid", "false");
    create("Coordinate").set("point", points);
    if (lineColors) create("Color").set("color", *lineColors);
    ++counter;
    return set;
}

// The set must still be the current element, because create() puts the Color node below mCurrent
// and not below faceSet. Callers therefore use it directly on the handle they have just received.
void X3DWriter::addSingleColor(Node& faceSet, const Vec3F& color) {
    if (!faceSet.element) return;
    faceSet.set("colorPerVertex", "false").set("colorIndex", "0").set("solid", "false");
    create("Color").set("color", color);
}

template <class List>
void X3DWriter::addColorList(Node& faceSet, const char* element, const List& colors) {
    if (!faceSet.element) return;
    // An element holds one value per attribute name, so this "true" replaces the "false" that
    // indexedSet() wrote for 32-bit indices.
    faceSet.set("colorPerVertex", "true").set("solid", "true");
    create(element).set("color", colors);
}

X3DWriter::Node X3DWriter::addIndexedLineSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(false, points, indices, verticesPerPrimitive, false, nullptr);
}

// With no colorIndex written, X3D picks colours through coordIndex, so colors needs an entry for
// each point the indices use.
X3DWriter::Node X3DWriter::addIndexedLineSet(const Vector<Vec3F>& points, const Vector<Vec3F>& colors,
                                             const Vector<int32_t>& indices, uint8_t verticesPerPrimitive) {
    return indexedSet(false, points, indices, verticesPerPrimitive, false, &colors);
}

X3DWriter::Node X3DWriter::addIndexedLineSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(false, points, indices, verticesPerPrimitive, false, nullptr);
}

X3DWriter::Node X3DWriter::addIndexedLineSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(false, points, indices, verticesPerPrimitive, false, nullptr);
}

X3DWriter::Node X3DWriter::addIndexedLineSet(const Vector<Vec3F>& points, uint8_t verticesPerPrimitive) {
    const Vector<int32_t> generated = generateIndexVector(0, int32_t(points.size()), verticesPerPrimitive);
    // The generated list already has its separators, so 0 is passed on. For 4 points and 2 per
    // line it is 0 1 -1 2 3 -1; passing 2 again would count the -1 values as indices and give 0 1
    // -1 -1 2 -1 3 -1 -1.
    return indexedSet(false, points, generated, 0, false, nullptr);
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(true, points, indices, verticesPerPrimitive, true, nullptr);
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(true, points, indices, verticesPerPrimitive, true, nullptr);
}

// Writes no solid attribute, unlike the two 32-bit forms, so viewers may hide the back of the
// faces.
X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices,
                                             uint8_t verticesPerPrimitive) {
    return indexedSet(true, points, indices, verticesPerPrimitive, false, nullptr);
}

// Takes the points in order, each group of verticesPerPrimitive forming a face, so a corner shared
// by two faces has to appear twice. No solid attribute is written here either.
X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, uint8_t verticesPerPrimitive) {
    const Vector<int32_t> generated = generateIndexVector(0, int32_t(points.size()), verticesPerPrimitive);
    return indexedSet(true, points, generated, 0, false, nullptr);
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices,
                                             const Vec3F& color, uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, indices, verticesPerPrimitive);
    // Works because set is still open here; the caller gets it open too and can add further
    // children, such as normals.
    addSingleColor(set, color);
    return set;
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices,
                                             const Vec3F& color, uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, indices, verticesPerPrimitive);
    addSingleColor(set, color);
    return set;
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices,
                                             const Vec3F& color, uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, indices, verticesPerPrimitive);
    // The solid attribute comes from this call, since the 16-bit form above leaves it out.
    addSingleColor(set, color);
    return set;
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vec3F& color,
                                             uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, verticesPerPrimitive);
    addSingleColor(set, color);
    return set;
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices,
                                             const Vector<Vec3F>& colors, uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, indices, verticesPerPrimitive);
    // Colours are looked up through coordIndex, so the list runs parallel to points, not to faces.
    addColorList(set, "Color", colors);
    return set;
}

X3DWriter::Node X3DWriter::addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices,
                                             const Vector<Vec4F>& colors, uint8_t verticesPerPrimitive) {
    Node set = addIndexedFaceSet(points, indices, verticesPerPrimitive);
    // Four-component colours need the ColorRGBA element, because Color reads its numbers in
    // threes.
    addColorList(set, "ColorRGBA", colors);
    return set;
}

} // namespace Common
} // namespace AR
