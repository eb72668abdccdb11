// Builds an X3D scene (XML encoding, profile "Interchange", version "3.2") in memory and
// saves it; used by the mapper's map-revision export and the loop closer's debug maps.
//
// The writer keeps a current element, the top of an element stack: every element it opens
// becomes the last child of the current one and then current itself; pop() makes the
// parent current again but never leaves "Scene". Node operations open one X3D node and
// return a Node handle whose release pops, so handles are released innermost first, as
// nested scopes do. Nothing happens before init(): operations return empty handles and
// write() fails; the attribute setters and generateIndexVector work regardless.
//
// The writer owns its TinyXML document and every node in it. No lock: one thread at a time.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Common/XML.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {

class X3DWriter {
public:
    using Vec2F = AR::Math::Vec2F;
    using Vec3F = AR::Math::Vec3F;
    using Vec4F = AR::Math::Vec4F;
    using Vec2I = AR::Math::Vec2I;

    // An open element; releasing it pops the writer's current element. Moved, not copied.
    class Node {
    public:
        Node() : element(nullptr), parent(nullptr) {}
        Node(TiXmlElement* e, X3DWriter* p) : element(e), parent(p) {}
        Node(Node&& other) noexcept : element(other.element), parent(other.parent) {
            other.element = nullptr;
            other.parent = nullptr;
        }
        Node& operator=(Node&& other) noexcept;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node() { release(); }

        // An empty handle reports "parent != nullptr" and writes nothing.
        template <class T>
        Node& set(const char* name, const T& value) {
            if (!AR_CHECK(parent != nullptr)) return *this;
            parent->set(element, name, value);
            return *this;
        }
        Node& DEF(const char* name) { return set("DEF", name); }

        TiXmlElement* element;
        X3DWriter* parent;

    private:
        void release();
    };

    X3DWriter();
    X3DWriter(const X3DWriter&) = delete;
    X3DWriter& operator=(const X3DWriter&) = delete;

    // Builds the document skeleton and enables the writer; a second call changes nothing.
    void init(bool declareScreenAligned);
    Node create(const char* name);
    void pop();
    void addComment(const std::string& text);
    // False when disabled or when the file cannot be opened.
    bool write(const std::string& path) const;

    // first, first+1, ... up to last (excluded), a -1 after every verticesPerPrimitive
    // values (none for 0); empty when first >= last.
    static Vector<int32_t> generateIndexVector(int32_t first, int32_t last, int32_t verticesPerPrimitive);

    // Attribute texts: "%f" for numbers and 2- to 4-vectors, "%.3f " per element for lists
    // of float vectors (a trailing blank), "%f " for float lists, "%d "/"%u " for integers.
    static void set(TiXmlElement* element, const char* name, const Vec2F& value);
    static void set(TiXmlElement* element, const char* name, const Vec3F& value);
    static void set(TiXmlElement* element, const char* name, const Vec4F& value);
    static void set(TiXmlElement* element, const char* name, float value);
    static void set(TiXmlElement* element, const char* name, int32_t value);
    static void set(TiXmlElement* element, const char* name, const std::string& value);
    static void set(TiXmlElement* element, const char* name, const char* value);
    static void set(TiXmlElement* element, const char* name, const Vector<Vec4F>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<Vec3F>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<Vec2F>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<Vec2I>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<int32_t>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<uint32_t>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<uint16_t>& values);
    static void set(TiXmlElement* element, const char* name, const Vector<float>& values);

    Node addBackground(const Vec3F& skyColor);
    // Material operations leave "Appearance" current and return the "Material" (or
    // "ImageTexture") handle; its release closes "Appearance".
    Node addMaterial(float red, float green, float blue);
    Node addMaterial(const Vec3F& emissiveColor);
    Node addMaterial(const Vec3F& emissiveColor, const Vec3F& diffuseColor);
    Node addTextureMaterial(const std::string& url);
    Node addCone(float bottomRadius, float height);
    Node addSphere(float radius);
    Node addBox(const Vec3F& size);
    Node addNormal(const Vector<Vec3F>& vectors);
    Node addTextureCoordinate(const Vector<Vec2F>& points);
    Node addColor(const Vector<Vec3F>& colors);
    // The text goes unchanged into the X3D string list: the caller quotes it.
    Node addText(const std::string& text);
    Node addDirectionalLight(const Vec3F& direction);
    Node addViewpoint(const std::string& description, const Vec3F& position, const Vec4F& orientation,
                      const Vec3F& centerOfRotation);
    // Children land at R p + t; "rotation" is the unit axis and the angle (all 0 for no turn).
    Node addTransform(const AR::Math::SE3<float>& pose);
    Node addTranslationOnlyTransform(const Vec3F& translation);
    Node addScreenAlignedGroup();
    Node addScreenAlignedChild(Vec3F screenOffset);
    Node addPointSet(const Vector<Vec3F>& points);
    Node addPointSet(const Vec3F& color, const Vector<Vec3F>& points);
    Node addPointSet(const Vector<Vec3F>& colors, const Vector<Vec3F>& points);

    // Indexed sets: "DEF" IndexedLineSet<n> / IndexedFaceSet<n>, "coordIndex" with a -1
    // after every verticesPerPrimitive indices (0: the list unchanged), a "Coordinate"
    // child, and in the colour variants a "Color" or "ColorRGBA" child. The set stays
    // current on return.
    Node addIndexedLineSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedLineSet(const Vector<Vec3F>& points, const Vector<Vec3F>& colors, const Vector<int32_t>& indices,
                           uint8_t verticesPerPrimitive);
    Node addIndexedLineSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedLineSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedLineSet(const Vector<Vec3F>& points, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<int32_t>& indices, const Vec3F& color,
                           uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices, const Vec3F& color,
                           uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint16_t>& indices, const Vec3F& color,
                           uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vec3F& color, uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices, const Vector<Vec3F>& colors,
                           uint8_t verticesPerPrimitive);
    Node addIndexedFaceSet(const Vector<Vec3F>& points, const Vector<uint32_t>& indices, const Vector<Vec4F>& colors,
                           uint8_t verticesPerPrimitive);

    // Setting: the "url" string list of the screen-aligned prototype declaration.
    std::string screenAlignedUrls;

private:
    // Opens an element below the current one without a handle.
    TiXmlElement* open(const char* name);
    Node openMaterial(const char* element);
    template <class Color>
    Node pointSet(const Color* color, const Vector<Vec3F>& points);
    template <class List>
    Node indexedSet(bool face, const Vector<Vec3F>& points, const List& indices, uint8_t verticesPerPrimitive,
                    bool solidFalse, const Vector<Vec3F>* lineColors);
    void addSingleColor(Node& faceSet, const Vec3F& color);
    template <class List>
    void addColorList(Node& faceSet, const char* element, const List& colors);

    uint32_t mPointSetCount;
    uint32_t mIndexedLineSetCount;
    uint32_t mIndexedFaceSetCount;
    bool mEnabled;
    TiXmlDocument mDocument;
    TiXmlElement* mCurrent;
    TiXmlElement* mRoot;
};

} // namespace Common
} // namespace AR
