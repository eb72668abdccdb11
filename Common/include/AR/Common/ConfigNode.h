// The configuration tree: one node per XML element, with its tag, its
// attributes (name-value texts in ascending name order) and its children in
// document order. Keys are dotted paths resolved below the node they are
// applied to (the root's own tag is never part of a key); empty components
// vanish, and a path through a repeated tag resolves to nothing.
//
// Typed readers overwrite the caller's variable (its default) only when the
// key is present and its text parses, say which through ParseResult, and log
// every read at DEBUG so the log lists each parameter with default and value.
//
// No locks: several threads may read a tree nobody changes; loading, merging
// and changing must not overlap with any other use.
#pragma once

#include "AR/Common/Map.h"
#include "AR/Common/Path.h"
#include "AR/Common/Vector.h"
#include "AR/Common/XML.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace AR {
namespace Common {

typedef int32_t ARint32;
typedef uint32_t ARuint32;
typedef int64_t ARint64;
typedef uint64_t ARuint64;
typedef unsigned char ARuchar;

enum class ParseResult { DoesNotExist = 0, Exists = 1, ParseError = 2 };

// strtoull of text in base 0 into result; false with an ERROR line when
// nothing converted or the value is all ones (overflow).
bool checkForStrtoullErrors(const std::string& text, const std::string& name, const unsigned long long oldValue,
                            unsigned long long& result);

class ConfigNode {
public:
    using AttributeMap = Map<std::string, std::string, VectorGrowConstant<16>, VectorAllocDefault>;
    template <typename T>
    using List = Vector<T, VectorGrowDoubling<16>, VectorAllocDefault>;

    ConfigNode() = default;
    explicit ConfigNode(const char* filenameXML);
    ~ConfigNode();
    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;

    // Each replaces the node's content by the root element; on failure the node is unchanged.
    bool setFromXMLFile(const char* filenameXML);
    bool setFromXMLString(const char* xml);
    bool setFromXMLDocument(const TiXmlDocument* document);
    // Merges the file's root element into this node; true in every case.
    bool updateFromXMLFile(const char* filenameXML);

    // The XML declaration, then the subtree; values and text are escaped.
    void writeToXML(std::ostream& out, int indentation) const;
    bool writeToXML(const char* filename, int indentation) const;

    // Pairs "<prefix>key value" from argv[1] on set attributes; the index where the scan stopped.
    int updateCommonConfigCommandLine(int argc, const char* const* argv, const std::string& prefix);
    // True when the node of the path had to be created.
    bool setDescendentAttribute(const std::string& path, const std::string& value);
    void addAttribute(const std::string& key, const std::string& value) {
        AR_ASSERT(key.length()>0);
        attributes.insert(AttributeMap::value_type(key, value));
    }

    const std::string& getName() const { return name; }
    size_t getNumChildren() const { return children.size(); }
    const ConfigNode* getChildAt(size_t index) const { return index < children.size() ? children[index].get() : nullptr; }
    ConfigNode* getChildAt(size_t index) { return index < children.size() ? children[index].get() : nullptr; }
    const AttributeMap& getAttributes() const { return attributes; }

    const ConfigNode* getChild(const std::string& tag) const;
    ConfigNode* getChild(const std::string& tag);
    const ConfigNode* getDescendent(const std::string& path) const;
    ConfigNode* getDescendent(const std::string& path);

    bool doesAttributeExists(const std::string& name) const;
    // The attribute must exist (an absent one is reported and reads as empty).
    const std::string& getAttributeAsString(const std::string& name) const;
    bool existsDescendentAttribute(const std::string& path) const;
    std::string getDescendentAttribute(const std::string& path) const;

    // Per-node readers: this node's attribute by name, nothing logged.
    ARint32 getAttributeAsInt32(const std::string& name) const;
    size_t getAttributeAsSizeT(const std::string& name) const;
    ARuint32 getAttributeAsUInt32(const std::string& name) const;
    float getAttributeAsFloat(const std::string& name) const;
    bool getAttributeAsBoolean(const std::string& name) const;
    void ifExistsGetAttribute(const std::string& name, std::string& variable) const;
    void ifExistsGetAttribute(const std::string& name, int& variable) const;
    void ifExistsGetAttribute(const std::string& name, unsigned int& variable) const;
    void ifExistsGetAttribute(const std::string& name, float& variable) const;
    void ifExistsGetAttribute(const std::string& name, bool& variable) const;

    // Descendant readers by dotted key.
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, std::string& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Path& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, bool& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, float& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, double& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, ARint32& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, ARuint32& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, ARint64& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, ARuint64& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, ARuchar& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec2F& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec3F& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec4F& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec6F& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec8F& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec2I& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec3I& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec4I& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec2D& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec3D& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec4D& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec6D& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Vec8D& variable, const char* description) const;
    ParseResult ifExistsGetDescendentAttribute(const std::string& key, Math::Matrix33F& variable, const char* description) const;

    // The attribute of every child element "tag" of the parent path, in child order.
    template <typename T>
    List<T> getRepetitiveDescendentAttributes(const std::string& parentPath, const std::string& tagAndAttribute) const;

private:
    template <typename T, typename Parse, typename Print>
    ParseResult readDescendent(const std::string& key, T& variable, const char* description, Parse parse,
                               Print print) const;
    template <typename T, int N>
    ParseResult readVector(const std::string& key, T* elements, const char* typeName, const char* description,
                           bool tryCommaForms, bool matrix, bool errorAtDebug) const;

    void buildFrom(const TiXmlElement& element, int depth);
    void mergeFrom(const TiXmlElement& element, int depth);
    void writeNode(std::ostream& out, int level, int indentation) const;

    std::vector<std::unique_ptr<ConfigNode>> children;
    AttributeMap attributes;
    std::string name;
    std::string text;
};

template <typename T>
ConfigNode::List<T> getRepetitiveDescendentAttributesBase(const ConfigNode& node, const std::string& parentPath,
                                                          const std::string& tagAndAttribute) {
    ConfigNode::List<T> values;
    const ConfigNode* parent = node.getDescendent(parentPath);
    const size_t dot = tagAndAttribute.rfind('.');
    if (!parent || dot == std::string::npos)
        return values;
    const std::string tag = tagAndAttribute.substr(0, dot);
    const std::string attribute = tagAndAttribute.substr(dot + 1);
    for (size_t i = 0; i < parent->getNumChildren(); ++i) {
        const ConfigNode* child = parent->getChildAt(i);
        if (child->getName() != tag)
            continue;
        T value{};
        const ParseResult res = child->ifExistsGetDescendentAttribute(attribute, value, nullptr);
        if (res == ParseResult::Exists)
            values.push_back(value);
        else
            AR_ASSERT(res != ParseResult::ParseError);
    }
    return values;
}

template <typename T>
ConfigNode::List<T> ConfigNode::getRepetitiveDescendentAttributes(const std::string& parentPath,
                                                                  const std::string& tagAndAttribute) const {
    return getRepetitiveDescendentAttributesBase<T>(*this, parentPath, tagAndAttribute);
}

} // namespace Common
} // namespace AR
