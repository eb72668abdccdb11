/*
 * Keeps a configuration as a tree of named nodes with string attributes, filled from XML and
 * addressed by dotted paths whose last part is the attribute. Loading copies a parsed TinyXML
 * document into the tree and then destroys the document; updating merges a file into the tree
 * already there, and command-line pairs set single attributes, creating nodes on the way. Path
 * lookups descend through getChild, which expects a tag to be unique among its siblings. Writing
 * walks the tree depth first and escapes the values.
 */
#include "AR/Common/ConfigNode.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <fstream>
#include <ostream>

namespace AR {
namespace Common {

namespace {

std::vector<std::string> splitTags(const std::string& path) {
    std::vector<std::string> tags;
    std::string tag;
    const char* p = path.c_str();
    while (StringTool::getNextToken(p, '.', tag, &p))
        tags.push_back(tag);
    return tags;
}

// Node path before the last '.', attribute name after it.
void splitAttributePath(const std::string& path, std::string& nodePath, std::string& attribute) {
    // The last dot decides: "camera.left.fps" gives the node path "camera.left" and the attribute
    // "fps". Without a dot the node path is empty and the whole text is the attribute.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        nodePath.clear();
        attribute = path;
    } else {
        nodePath = path.substr(0, dot);
        attribute = path.substr(dot + 1);
    }
}

// The ampersand is escaped too, so a value that already reads "&lt;" goes out as "&amp;lt;" and
// comes back unchanged. Apostrophes can pass because writeNode puts attribute values in double
// quotes.
void writeEscaped(std::ostream& out, const std::string& value) {
    for (char c : value) {
        switch (c) {
        case '&':
            out << "&amp;";
            break;
        case '<':
            out << "&lt;";
            break;
        case '"':
            out << "&quot;";
            break;
        default:
            out << c;
        }
    }
}

} // namespace

ConfigNode::ConfigNode(const char* filenameXML) {
    AR_ASSERT(filenameXML);
    // A null name skips the load. The load stands outside the assertion, so it runs whatever
    // AR_ASSERT expands to.
    const bool wasSet = filenameXML && setFromXMLFile(filenameXML);
    AR_ASSERT(wasSet && "Failed loading/parsing XML from file");
}

ConfigNode::~ConfigNode() {
    while (!children.empty())
        children.pop_back();
}

// The tree copies names and values into its own strings, so the parsed document can be destroyed
// as soon as the copy is done.
bool ConfigNode::setFromXMLString(const char* xml) {
    if (!xml)
        return false;
    XmlDocument* document = XML::parse(xml);
    if (!document)
        return false;
    const bool result = setFromXMLDocument(document);
    XML::destroy(document);
    return result;
}

namespace {
// The file's document, or null after the failure was reported.
XmlDocument* loadFile(const char* filenameXML) {
    if (!filenameXML) {
        AR_ASSERT(filenameXML);
        return nullptr;
    }
    XmlDocument* document = XML::load(Path(filenameXML), 0, nullptr);
    if (!document)
        AR_LOG_ERROR("Failed loading XML from file '%s'", filenameXML);
    return document;
}
} // namespace

bool ConfigNode::setFromXMLFile(const char* filenameXML) {
    XmlDocument* document = loadFile(filenameXML);
    if (!document)
        return false;
    const bool result = setFromXMLDocument(document);
    XML::destroy(document);
    if (!result)
        AR_LOG_ERROR("Parsing XML from file %s returned %d (XML syntax error)", filenameXML, 0);
    return result;
}

// The root element becomes this node itself, not a child of it, so paths start below the root: in
// <config><camera fps="30"/></config> the value is at "camera.fps". Without a root element the
// node stays as it was.
bool ConfigNode::setFromXMLDocument(const TiXmlDocument* document) {
    const TiXmlElement* root = document ? document->FirstChildElement() : nullptr;
    if (!root)
        return false;
    // Built aside first, so this node changes in one step.
    ConfigNode built;
    built.buildFrom(*root, 0);
    // The swaps hand the previous children and attributes to the local node, which releases them
    // on return.
    children.swap(built.children);
    attributes.swap(built.attributes);
    name.swap(built.name);
    return true;
}

void ConfigNode::buildFrom(const TiXmlElement& element, int depth) {
    name = element.ValueStr();
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        addAttribute(a->Name(), a->Value());
    // Bounds the recursion also for documents passed straight to setFromXMLDocument, which need
    // not have gone through XML::parse. The root has depth 0, and an element at depth 256 still
    // keeps its name and attributes because they are read before this test.
    if (depth >= XML::MAX_NESTING_DEPTH) {
        AR_LOG_ERROR("Configuration element '%s' nested deeper than %d levels: children dropped", name.c_str(),
                     XML::MAX_NESTING_DEPTH);
        return;
    }
    for (const TiXmlElement* c = element.FirstChildElement(); c; c = c->NextSiblingElement()) {
        children.emplace_back(new ConfigNode());
        children.back()->buildFrom(*c, depth + 1);
    }
}

bool ConfigNode::updateFromXMLFile(const char* filenameXML) {
    XmlDocument* document = loadFile(filenameXML);
    if (!document)
        return true;
    // The root's own name is neither compared nor taken over; its attributes and children are
    // merged into this node.
    if (const TiXmlElement* root = document->FirstChildElement())
        mergeFrom(*root, 0);
    XML::destroy(document);
    return true;
}

// Nothing is removed: attributes and children that the element does not mention stay. Same-named
// siblings in the element fold together: merging <p a="1"/><p b="2"/> into a node without "p"
// creates one on the first and adds "b" to it on the second, whereas buildFrom would keep two
// nodes.
void ConfigNode::mergeFrom(const TiXmlElement& element, int depth) {
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next())
        addAttribute(a->Name(), a->Value());
    for (const TiXmlElement* c = element.FirstChildElement(); c; c = c->NextSiblingElement()) {
        ConfigNode* target = getDescendent(c->ValueStr());
        if (target && depth < XML::MAX_NESTING_DEPTH) {
            target->mergeFrom(*c, depth + 1);
        } else if (!target) {
            children.emplace_back(new ConfigNode());
            children.back()->buildFrom(*c, depth + 1);
        }
    }
}

void ConfigNode::writeToXML(std::ostream& out, int indentation) const {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    writeNode(out, 0, indentation);
}

bool ConfigNode::writeToXML(const char* filename, int indentation) const {
    if (!filename)
        return false;
    std::ofstream out(filename, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    writeToXML(out, indentation);
    // Buffered output may fail only when it reaches the file, so it is flushed before the stream
    // state decides the result.
    out.flush();
    return !out.fail();
}

// The level is a column in spaces, not a depth: with an indentation of 2, the root, its children
// and their children start at 0, 2 and 4. Text takes precedence over children, and no white space
// is put around it, since that would become part of the value.
void ConfigNode::writeNode(std::ostream& out, int level, int indentation) const {
    // A negative level, possible with a negative indentation, would turn into a huge size_t; it is
    // taken as 0.
    const std::string pad(level > 0 ? size_t(level) : 0, ' ');
    out << pad << '<' << name;
    for (const auto& attribute : attributes) {
        out << ' ' << attribute.first << "=\"";
        writeEscaped(out, attribute.second);
        out << '"';
    }
    if (!text.empty()) {
        out << '>';
        writeEscaped(out, text);
        out << "</" << name << '>';
    } else if (!children.empty()) {
        out << '>';
        for (const auto& child : children) {
            out << '\n';
            child->writeNode(out, level + indentation, indentation);
        }
        out << '\n' << pad << "</" << name << '>';
    } else {
        out << "/>";
    }
}

// Consumes pairs of prefixed key and value, starting after the program name; other arguments are
// stepped over. With prefix "--cfg." the arguments "app --cfg.camera.fps 30" set "fps" on the node
// "camera" and return 3, which is argc. If the last argument is not consumed as a value, the
// result is argc - 1 for two or more arguments.
int ConfigNode::updateCommonConfigCommandLine(int argc, const char* const* argv, const std::string& prefix) {
    int i = 1;
    // Stops one short of the end because a key needs a value behind it.
    while (i < argc - 1) {
        const char* argument = argv[i];
        // An empty prefix would take every argument for a key: it matches none.
        if (!prefix.empty() && argument && StringTool::startsWith(argument, prefix.c_str())) {
            const std::string key = argument + prefix.size();
            const std::string value = argv[i + 1] ? argv[i + 1] : "";
            const bool created = setDescendentAttribute(key, value);
            AR_LOG_DEBUG("AR::Common::setCommonConfigCommandLine set %s = %s -> %s", key.c_str(), value.c_str(),
                         created ? "created" : "updated");
            i += 2;
        } else {
            i += 1;
        }
    }
    return i;
}

// Returns true when the node path had to be extended, false when the node was already there,
// whether or not the attribute was new. With only "a" present, "a.b.c.x" reuses "a", creates "b"
// and "c" below it, sets "x" on "c" and returns true.
bool ConfigNode::setDescendentAttribute(const std::string& path, const std::string& value) {
    std::string nodePath, attribute;
    splitAttributePath(path, nodePath, attribute);
    if (ConfigNode* node = getDescendent(nodePath)) {
        node->addAttribute(attribute, value);
        return false;
    }
    ConfigNode* current = this;
    bool creating = false;
    for (const std::string& tag : splitTags(nodePath)) {
        // Once one node has been created, everything below it is missing as well, so the lookups
        // end there.
        ConfigNode* next = creating ? nullptr : current->getChild(tag);
        if (!next) {
            creating = true;
            current->children.emplace_back(new ConfigNode());
            next = current->children.back().get();
            next->name = tag;
        }
        current = next;
    }
    current->addAttribute(attribute, value);
    return true;
}

// The scan goes on after a match in order to detect a second one. Null therefore means either no
// such child or an ambiguous tag, and only the latter is logged.
const ConfigNode* ConfigNode::getChild(const std::string& tag) const {
    const ConfigNode* found = nullptr;
    for (const auto& child : children) {
        if (child->name != tag)
            continue;
        if (found) {
            AR_LOG_ERROR("Duplicate tag '%s'. Unique tag expected. Fix the input XML file, or manually walk the "
                         "hierarchy, or use getRepetitive*.",
                         tag.c_str());
            AR_ASSERT(0);
            return nullptr;
        }
        found = child.get();
    }
    return found;
}

ConfigNode* ConfigNode::getChild(const std::string& tag) {
    // Casting const away is valid here because this overload is called on a non-const node.
    return const_cast<ConfigNode*>(static_cast<const ConfigNode*>(this)->getChild(tag));
}

const ConfigNode* ConfigNode::getDescendent(const std::string& path) const {
    // A path that splits into no tags yields this node itself, which is how an attribute path
    // without a dot reaches the node's own attributes.
    const ConfigNode* node = this;
    for (const std::string& tag : splitTags(path)) {
        node = node->getChild(tag);
        if (!node)
            return nullptr;
    }
    return node;
}

ConfigNode* ConfigNode::getDescendent(const std::string& path) {
    return const_cast<ConfigNode*>(static_cast<const ConfigNode*>(this)->getDescendent(path));
}

bool ConfigNode::doesAttributeExists(const std::string& name) const {
    AR_ASSERT(name.length()>0);
    return attributes.find(name) != attributes.end();
}

const std::string& ConfigNode::getAttributeAsString(const std::string& name) const {
    return attributes[name];
}

// Tells a missing attribute from an empty one, which the empty string from getDescendentAttribute
// cannot do.
bool ConfigNode::existsDescendentAttribute(const std::string& path) const {
    std::string nodePath, attribute;
    splitAttributePath(path, nodePath, attribute);
    const ConfigNode* node = getDescendent(nodePath);
    return node && node->doesAttributeExists(attribute);
}

std::string ConfigNode::getDescendentAttribute(const std::string& path) const {
    std::string nodePath, attribute;
    splitAttributePath(path, nodePath, attribute);
    const ConfigNode* node = getDescendent(nodePath);
    // Returned by value, since a missing node has no stored string to refer to.
    return node ? node->getAttributeAsString(attribute) : std::string();
}

} // namespace Common
} // namespace AR
