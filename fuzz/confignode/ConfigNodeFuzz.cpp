// Any text: parsing must fail cleanly or build a tree that lookups, readers
// and the writer can walk; a failed parse must leave the node as it was.
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    const std::string text(reinterpret_cast<const char*>(data), size);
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
