#include "New6DOF/DebugDraw.h"

#include "AR/CV/Image/Draw.h"

namespace New6DOF {

void circleFeature(const DebugImagePtr& debug, const Descriptor& desc, int radius, const AR::CV::Pixel24& colour) {
    if (!debug)
        return;
    auto it = debug->find(desc.getFrameId().camId);
    if (it == debug->end())
        return;
    const V2& p = desc.getLocation().pix;
    AR::CV::Draw::drawCircle(it->second, AR::Math::Vec2I(int(p(0)), int(p(1))), radius, colour);
}

void markAssignedFeatures(const ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo) {
    if (!debugInfo.debugImages)
        return;
    for (const auto& cam : extractedFeat.featuresAllFrames)
        for (const DescriptorPtr& d : cam.second.descriptors) {
            const auto c = assignmentColor(d->getAssignmentStatus());
            circleFeature(debugInfo.debugImages, *d, 2, AR::CV::Pixel24{{c(0), c(1), c(2)}});
        }
}

} // namespace New6DOF
