// Any text: parsing must fail cleanly or build a tree that lookups, readers
// and the writer can walk; a failed parse must leave the node as it was.
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {
// Levels of elements below a node, counting the node's own children as 1.
int depthBelow(const AR::Common::TiXmlNode* node) {
    int depth = 0;
    for (const AR::Common::TiXmlElement* c = node->FirstChildElement(); c; c = c->NextSiblingElement())
        depth = std::max(depth, 1 + depthBelow(c));
    return depth;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Whatever the parser accepted must lie within the depth the check let
    // through: a deeper document means the check misread the text, and on the
    // DSP's stacks a deep enough one would overflow the parser.
    if (AR::Common::XmlDocument* document = AR::Common::XML::parse(text.c_str())) {
        if (depthBelow(document) > AR::Common::XML::MAX_NESTING_DEPTH + 1)
            __builtin_trap();
        AR::Common::XML::destroy(document);
    }
    AR::Common::ConfigNode node;
    node.setFromXMLString("<Kept k=\"v\"/>");
    if (!node.setFromXMLString(text.c_str())) {
        if (node.getName() != "Kept" || node.getAttributeAsString("k") != "v")
            __builtin_trap();
        return 0;
    }
    std::ostringstream out;
    node.writeToXML(out, 1);
    // What the writer emits must read back; the parser's reading of bytes that
    // are not UTF-8 is its own, so only plain ASCII input is held to that.
    bool ascii = true;
    for (size_t i = 0; i < size; ++i)
        ascii = ascii && data[i] < 0x80;
    AR::Common::ConfigNode back;
    if (!back.setFromXMLString(out.str().c_str()) && ascii)
        __builtin_trap();
    int value = 0;
    AR::Math::Vec3F vector;
    node.ifExistsGetDescendentAttribute("a.b", value, nullptr);
    node.ifExistsGetDescendentAttribute("a.v", vector, nullptr);
    node.getRepetitiveDescendentAttributes<std::string>("", "a.b");
    return 0;
}
