// Relocator::ConfigFromXML: overwrites the relocaliser section from the
// "Vesk.Relocator." keys of a configuration tree. Absent keys keep their
// values, except "KeypointDetector.mode", whose absence means SCENE. The first
// value that does not parse ends set with false; keys read before it keep
// their new values.
//
// The source is a caller's node (setExternalConfigNode; the caller keeps it
// alive until the last set) or a tree the setter read from a file and owns.
#pragma once

#include "Relocator/ConfigSetter.h"

#include "AR/Common/Path.h"

#include <memory>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace Relocator {

class ConfigFromXML : public ConfigSetter {
public:
    ConfigFromXML();
    ~ConfigFromXML() override;
    ConfigFromXML(const ConfigFromXML&) = delete;
    ConfigFromXML& operator=(const ConfigFromXML&) = delete;

    // Frees an owned tree; node becomes the source of later set calls.
    void setExternalConfigNode(const AR::Common::ConfigNode* node);
    // Reads the XML file into an owned tree, which becomes the source. On
    // failure the setter is left with no source.
    bool read(const AR::Common::Path& path);
    bool set(Config_Vesk& config) override;

private:
    const AR::Common::ConfigNode* mNode = nullptr;
    std::unique_ptr<AR::Common::ConfigNode> mOwned;
};

} // namespace Relocator
