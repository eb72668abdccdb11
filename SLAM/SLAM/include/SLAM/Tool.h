// SLAM::Tool: the pyramid-level choice of the map-point search and of the
// point densifier, and the processor-affinity and acceleration switches
// (without effect on this platform). SLAM::getNCCPatchOnCircle: the vision
// library's NCC search of an 8 x 8 patch on a disc. Stateless; any thread.
#pragma once

#include "SLAM/Types.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/Math/Vector.h"

namespace SLAM {

class Keyframe;
class SourceKeyframe;

class Tool {
public:
    // Of min(numLevels, 8) levels, each half the size of the one above, the
    // one whose factor 2^-i is closest to scale (ties to the lower level);
    // fewer than 2 levels give level 0, scale 1.
    static void findBestScale(unsigned numLevels, float scale, unsigned& level, float& levelScale);
    // The same over a keyframe's camera image stack (none counts as one level).
    static bool findBestKeyframeScale(const SourceKeyframe& keyframe, float scale, unsigned& level, float& levelScale);
    static bool findBestKeyframeScale(const Keyframe& keyframe, float scale, unsigned& level, float& levelScale);
    static bool findBestKeyframeScale(const AR::CV::ImageStackT* stack, float scale, unsigned& level,
                                      float& levelScale);

    static int getCPUAffinity() { return 0; }
    // Only reports the request.
    static void setCPUAffinity(int affinity);
    static int getCPUId() { return 0; }
    static void enableRapvisAcceleration() {}
    static void disableRapvisAcceleration() {}
};

// The best NCC match of patch on the disc of radius around centre, position
// refined to sub-pixel. Results: the NCC score (in 1/128); 2 when the disc
// with the patch margin does not fit the image; -129 or -127 for the library's
// refusals. position is cleared first.
int getNCCPatchOnCircle(const AR::CV::NCCPatch8x8& patch, const AR::CV::Image8& image, const AR::Math::Vec2I& centre,
                        int radius, AR::Math::Vec2F& position);

} // namespace SLAM
