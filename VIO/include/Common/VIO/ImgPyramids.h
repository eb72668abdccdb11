// The images of one camera frame on their way from the remote-call entry to
// the feature trackers:
//  - CamImageMap: the frame's images keyed by camera identifier;
//  - ImgPtrVector: the same images ordered by camera index (the position of
//    the camera in the tracking-camera list given at device initialisation);
//  - ImgPyramids: one pyramid per camera in use (at most two).
//
// Nothing here owns the camera images: the map and the vector hold pointers
// and pyramid level 0 looks at the caller's pixels, so the images must stay
// alive until the frame has been processed. Built and read on one thread; the
// worker-pool setImages spreads the per-camera builds and waits for them.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "Common/VIO/VIOTypes.h"

#include <cstddef>
#include <cstdint>

namespace VIO {

class CamImageMap {
public:
    // Ignores null and empty images; a second image of one camera is
    // reported and the first one kept.
    void addImage(const AR::CV::Image8* im);

    // The frame's time stamp (all images carry the same); -1 when empty.
    ARTimestamp getDataTimestamp() const;
    size_t size() const { return mImageMap.size(); }

    AR::Common::FlatMap<AR::CV::CamImageId, const AR::CV::Image8*> mImageMap;
};

class ImgPtrVector {
public:
    static constexpr uint32_t MAX_IMAGES = 8;

    ImgPtrVector() = default;
    // Entry i is the image of camIds[i]; cameras without an image stay null.
    ImgPtrVector(const CamImageMap& imgMap, const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds);

    // An index past the vector drops the image (warned once per process).
    void addImage(int cameraIdx, const AR::CV::Image8* im);

    size_t numImages() const { return mImages.size(); }
    size_t numImagesInit() const;
    // Time stamp of the first set entry; -1 when none is set.
    ARTimestamp getDataTimestamp() const;

    AR::Common::SmallVector<const AR::CV::Image8*, MAX_IMAGES> mImages;
};

} // namespace VIO
