// AR::CV::ImageStackT: up to 16 8-bit images of one view, the levels of a
// keyframe's camera image. Unlike a pyramid it is reference counted across
// threads (tracking copies share it with the mapper's keyframe) and its levels
// may be views that share a caller's images, holding a reference to each.
//
// Threads: the count is thread-safe; the levels are changed only by their
// owner while no other thread reads them.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace AR {
namespace Common {
using ImageConstPtrVector = Vector<SmartPtr<const Image>>;
} // namespace Common

namespace CV {

class ImageStackT : public Common::RefCounterThreadSafe {
public:
    static constexpr uint32_t MAX_LEVELS = 16;
    using Ptr = Common::SmartPtr<ImageStackT>;
    using ConstPtr = Common::SmartPtr<const ImageStackT>;
    using Pyramid = ImagePyramid<unsigned char, 8>;

    ImageStackT() = default;
    ImageStackT(const ImageStackT&) = delete;
    ImageStackT& operator=(const ImageStackT&) = delete;

    // Copies of the pyramid's levels (16-byte aligned).
    static Ptr create(const Pyramid& pyramid);
    // One view per image, sharing its pixels and holding it; images past 16
    // are left out, and an image that is not 8-bit gives an empty level.
    static Ptr create(const Common::ImageConstPtrVector& images);
    // A deep copy: every level owns 16-byte aligned pixels of its own.
    static Ptr create(const ImageStackT& other);
    // Level 0 takes over image's pixels (image is left empty), every further
    // level is the half of the one above. Null for more than 16 levels or a
    // level that cannot be halved (an odd size); image is then kept.
    static Ptr createWithOwnership(Image8& image, int numLevels);

    // Takes the pyramid's level count and copies its levels in place: a level
    // that owns a large enough, aligned buffer keeps it, a view gets pixels of
    // its own, and an empty pyramid level frees the level's pixels.
    void clone(const Pyramid& pyramid);
    // Makes pyramid a set of views of this stack's levels (scale 0.5, no
    // pixels copied; pixels a level owned are freed first), as many levels as
    // the pyramid holds (8) at most. The views are valid while the stack
    // keeps its levels; they are only to be read.
    void cloneRef(Pyramid& pyramid) const;

    uint32_t numLevels() const { return mNumLevels; }
    // Past the levels in use: reported, level 0 answered.
    const Image8& level(uint32_t i) const;
    Image8& level(uint32_t i);

private:
    Image8 mLevels[MAX_LEVELS];
    uint32_t mNumLevels = 0;
};

// The name the tracker's map-point features hold their keyframe images by.
using ImageStackRefCountedThreadSafe = ImageStackT;

} // namespace CV
} // namespace AR
