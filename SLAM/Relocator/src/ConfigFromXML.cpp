/*
 * Fills the relocaliser's section of the configuration from an XML tree. The node to read comes
 * either from read(), which parses a file and owns the tree, or from setExternalConfigNode(),
 * which borrows the caller's; each replaces the other. set() then reads the keys in a fixed order
 * through a KeyReader whose failure flag is sticky, so checking it at a few points is enough. One
 * of the two sources must be in place before set() is called.
 */
#include "Relocator/ConfigFromXML.h"

#include "Relocator/Config.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <strings.h>
#include <string>

namespace Relocator {

namespace {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

// Reads keys under "Vesk.Relocator." in order; after the first value that
// does not parse it reads nothing more.
class KeyReader {
public:
    explicit KeyReader(const ConfigNode& node) : mNode(node) {}
    bool ok() const { return !mFailed; }

    // True when the key was present and parsed.
    template <typename T>
    bool operator()(const char* name, T& field, const char* help = nullptr) {
        if (mFailed)
            return false;
        // An absent key is no failure: only ParseError sets the flag. The caller gets false for
        // both, so ok() has to tell them apart.
        const ParseResult r = mNode.ifExistsGetDescendentAttribute(std::string("Vesk.Relocator.") + name, field, help);
        if (r == ParseResult::ParseError)
            mFailed = true;
        return r == ParseResult::Exists;
    }

private:
    // Borrowed, so the node must outlive the reader; set() keeps its reader on the stack.
    const ConfigNode& mNode;
    bool mFailed = false;
};

} // namespace

ConfigFromXML::ConfigFromXML() = default;
ConfigFromXML::~ConfigFromXML() = default;

// The node stays the caller's and must live until the last set() that uses it, or until the source
// is replaced.
void ConfigFromXML::setExternalConfigNode(const ConfigNode* node) {
    mOwned.reset();
    mNode = node;
}

// The old source is dropped before the file is parsed, so a failed read() leaves no node and a
// following set() returns false.
bool ConfigFromXML::read(const AR::Common::Path& path) {
    mOwned.reset();
    mNode = nullptr;
    if (!path.c_str())
        AR_REPORT("path.get().c_str()");
    auto tree = std::make_unique<ConfigNode>();
    if (!tree->setFromXMLFile(path.c_str())) {
        AR_LOG_ERROR("Failure reading SLAM Relocator configuration file %s", path.c_str());
        return false;
    }
    // Only a tree that parsed is kept; mNode then points at what mOwned holds, so the two must
    // change together.
    mOwned = std::move(tree);
    mNode = mOwned.get();
    return true;
}

// Values are written straight into config as they are read, so a false return can leave it partly
// changed; a caller that needs all or nothing passes a copy.
bool ConfigFromXML::set(Config_Vesk& config) {
    if (!mNode) {
        AR_LOG_ERROR("Config node is null");
        return false;
    }
    Config_Vesk::Config_Relocator& c = config.Relocator;
    KeyReader key(*mNode);
    key("enabled", c.enabled);
    key("synchronousModeEnabled", c.synchronousModeEnabled);
    key("delayFrames", c.delayFrames);
    key("maxSimultaneousTargets", c.maxSimultaneousTargets);
    key("PoseEstimator.outlierRate", c.PoseEstimator.outlierRate);
    key("PoseEstimator.minIterations", c.PoseEstimator.minIterations);
    key("PoseEstimator.maxIterations", c.PoseEstimator.maxIterations);
    key("PoseEstimator.minInliers", c.PoseEstimator.minInliers);
    key("PoseEstimator.testSetIsFullSet", c.PoseEstimator.testSetIsFullSet);
    key("PoseEstimator.ransacFilterById", c.PoseEstimator.ransacFilterById);
    key("Features.delayFrames", c.Features.delayFrames);
    key("Features.testPoseUsingTracker", c.Features.testPoseUsingTracker);
    key("Features.extractLevel2Features", c.Features.extractLevel2Features);
    key("Features.filterByOrientation", c.Features.filterByOrientation);
    key("Features.filterDuplicates", c.Features.filterDuplicates);
    key("Features.useCenterPointVoting", c.Features.useCenterPointVoting);
    key("Features.numTargetsToVoteFor", c.Features.numTargetsToVoteFor);
    key("Features.useQSD4Features", c.Features.useQSD4Features);
    key("Features.maxTargetsDetectedPerFrame", c.Features.maxTargetsDetectedPerFrame);
    key("Features.dumpCorrespondenceData", c.Features.dumpCorrespondenceData);
    key("Features.correspondenceOutputPath", c.Features.correspondenceOutputPath);
    if (!key.ok())
        return false;

    AR::CV::FASTHarris::CONFIG& d = c.KeypointDetector;
    // An absent mode reads as SCENE; a word that is neither leaves the mode.
    std::string mode = "SCENE";
    key("KeypointDetector.mode", mode, "Keypoint extraction mode: <SCENE> or OBJECT");
    if (!key.ok())
        return false;
    // The comparison ignores case, so scene and SCENE both give mode 1.
    if (strcasecmp(mode.c_str(), "SCENE") == 0)
        d.mode = 1;
    else if (strcasecmp(mode.c_str(), "OBJECT") == 0)
        d.mode = 2;
    // One key serves three levels: a value of 20 goes to levels 0, 1 and 2 alike; without the key
    // the copies are not made.
    if (key("KeypointDetector.fastThreshold", d.fastThresholdLevel0,
            "Fixed value for FAST corner detection - ony used if dynamic.enabled is false!")) {
        d.fastThresholdLevel2 = d.fastThresholdLevel0;
        d.fastThresholdLevel1 = d.fastThresholdLevel0;
    }
    key("KeypointDetector.harrisThreshold", d.harrisThreshold);
    key("KeypointDetector.numLevels", d.numLevels);
    key("KeypointDetector.Dynamic.enabled", d.dynamicEnabled);
    key("KeypointDetector.Dynamic.lowSigma", d.lowSigma);
    key("KeypointDetector.Dynamic.lowBarrier", d.lowBarrier);
    key("KeypointDetector.Dynamic.medSigma", d.medSigma);
    key("KeypointDetector.Dynamic.medBarrier", d.medBarrier);
    key("KeypointDetector.Dynamic.highSigma", d.highSigma);
    key("KeypointDetector.Dynamic.highBarrier", d.highBarrier);
    key("KeypointDetector.Dynamic.boostSparseCells", d.boostSparseCells);
    key("KeypointDetector.maxPointsPerCell", d.maxPointsPerCell);
    key("KeypointDetector.maxPoints", d.maxPoints);
    return key.ok();
}

} // namespace Relocator
