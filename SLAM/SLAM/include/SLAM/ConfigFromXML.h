// SLAM::ConfigFromXML: overwrites a SLAM configuration record from the keys
// under "Vesk.SLAM." of a configuration tree. Absent keys keep the record's
// values; enumerations are given as words; a few fields are derived from
// others (the InitializationTracker angles become cosines, so run it once, on
// a record ConfigDefault has just filled); the large-map test overrides two
// mapper switches; settings that make the mapper depend on timing are listed.
//
// The first malformed value ends set with false: fields read before keep
// their new values, later fields and derived values are not touched.
//
// set raises the process-wide logger level to INFO for its duration (so that
// every key's line is logged) and puts it back on every way out; other threads
// log at that level meanwhile. Run it on the owner's initialising thread.
#pragma once

#include "SLAM/ConfigSetter.h"

#include "AR/Common/Path.h"

#include <memory>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace SLAM {

class ConfigFromXML : public ConfigSetter {
public:
    ConfigFromXML() = default;
    ~ConfigFromXML() override;
    ConfigFromXML(const ConfigFromXML&) = delete;
    ConfigFromXML& operator=(const ConfigFromXML&) = delete;

    // The tree set reads, owned by the caller, which keeps it alive until set
    // has returned; keys are full dotted paths from this node.
    void setExternalConfigNode(const AR::Common::ConfigNode* node);
    // Reads the XML file at path into a tree of its own, which set then reads.
    // On failure logs "Failure reading SLAM configuration <path>" and keeps no
    // tree of its own.
    bool read(const AR::Common::Path& path);

    // True when every key present parsed (and every enumeration that must
    // match did); false also when no tree was given.
    bool set(Config_Vesk& config) override;

    // One DEBUG line per setting that makes the mapper's results depend on timing.
    void flagNondeterminism(const Config_Vesk& config) const;

private:
    const AR::Common::ConfigNode* mConfigNode = nullptr;
    std::unique_ptr<AR::Common::ConfigNode> mOwnedConfigNode; // made by read
};

} // namespace SLAM
