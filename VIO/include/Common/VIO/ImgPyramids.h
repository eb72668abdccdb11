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

// What the tracker does with one camera this frame. A task with 0 levels
// does not count as a camera in use.
struct TaskPerCamera {
    int32_t cameraIdx = 0;
    int32_t numPyramidLevels = 0;
    bool trackInStateFeatures = false;
    bool trackOutOfStateFeatures = false;
    bool trackMapFeatures = false;
    // New keypoints are wanted in this camera.
    bool detectKeypoints = false;
};
using TaskPerCameraVector = AR::Common::Vector<TaskPerCamera>;

// The pyramid of one camera; the object lives from frame to frame and only
// its levels are rewritten.
class ImgPyramid8UWithIdx : public AR::Common::RefCounterT<AR::Common::RefCounterHelper::AccessProtector_NoProtection>,
                            public AR::CV::ImagePyramid<unsigned char, 8> {
public:
    // 4 empty levels at scale 0.5, level 0 viewing the caller's pixels.
    explicit ImgPyramid8UWithIdx(int32_t cameraIdx = 0);
    ~ImgPyramid8UWithIdx() override = default;

    int32_t getCameraIdx() const { return mCameraIdx; }
    // Data time stamp and camera of level 0 (unset without levels).
    FrameId getFrameId() const { return FrameId(getDataTimestamp(), mCameraIdx); }

    int32_t mCameraIdx;
};
using ImgPyramid = ImgPyramid8UWithIdx;

class ImgPyramids {
public:
    static constexpr uint32_t MAX_PYRAMIDS = 2;

    // Sizes the set to n pyramids; new entries get a pyramid, existing ones
    // keep theirs.
    void setup(size_t numPyramids);

    // Builds one camera per task on a borrowed worker pool and waits for all
    // of them. copyInput is the pyramids' copy flag: false keeps level 0 a
    // view of the caller's pixels.
    void setImages(const ImgPtrVector& images, const TaskPerCameraVector& tasks, bool copyInput);
    // The same on the calling thread: camera 0, and camera 1 with stereo.
    void setImages(const ImgPtrVector& images, bool useStereoVIO, int maxLevels);

    size_t numImgPyramids() const { return mImgPyrVector.size(); }
    size_t numValidImgPyramids() const;
    bool isAvailable(int cameraIdx) const;
    bool isAvailable(const AR::CV::CamImageId& camId) const;
    // The pyramid whose level 0 belongs to camId (same camera number); a
    // missing one is reported and answered by a shared empty pyramid.
    const ImgPyramid8UWithIdx& getImgPyramid(const AR::CV::CamImageId& camId) const;
    // Level-0 time stamp of the first available pyramid; -1 without one.
    ARTimestamp getTimestamp() const;

    // Looks at the width only (unlike the build rule, which takes the larger side).
    int getTrackingLevels(int width, int height, int levels) const;

    // One available 100 x 100 pyramid of camera "left" (3 levels, pixels 99,
    // time 99) that owns its pixels.
    static ImgPyramids makeEmpty1CamImgPyramidForTesting();

    AR::Common::SmallVector<AR::Common::SmartPtr<ImgPyramid8UWithIdx>, MAX_PYRAMIDS> mImgPyrVector;

private:
    bool pyramidAvailable(uint32_t i) const;
    // Gives entry i a fresh pyramid when somebody else still holds the old one,
    // so that the next frame never rewrites levels another reader is using.
    void detachShared(uint32_t i);
    void buildCamera(const ImgPtrVector& images, int imageIdx, int numLevels, bool copyInput, bool singleThread);
};

} // namespace VIO
