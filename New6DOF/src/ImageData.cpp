/*
 * Holds one image pyramid per camera for a frame, in objects taken from a pool. The order of calls
 * matters: init gives each slot its camera id, setImage can then route incoming images to slots by
 * that id, and compress later drops cameras and levels to free memory. Readers use getImage, which
 * hands out the full-size level or a shared empty image.
 */
#include "New6DOF/ImageData.h"

#include "AR/Common/Logger.h"
#include "AR/Common/SmartObjectPool.h"

namespace New6DOF {

namespace {

// Never destroyed, like the keyframe pool: a keyframe given back after the
// statics are gone still gives its pyramids back.
AR::Common::SmartObjectPool<ImageData>& pool() {
    static auto* instance = new AR::Common::SmartObjectPool<ImageData>("ImageData");
    return *instance;
}

const AR::CV::Image8& emptyImage() {
    static const AR::CV::Image8 empty;
    return empty;
}

} // namespace

std::shared_ptr<ImageData> ImageData::make(const Cameras& calibration, const New6DOFParams& params,
                                           const VIO::CamImageMap& images) {
    return std::shared_ptr<ImageData>(pool().initNewObject(calibration, params, images));
}

void ImageData::init(const Cameras& calibration, const New6DOFParams& params, const VIO::CamImageMap& images) {
    AR_ASSERT(calibration.isInitialized());
    const int levels = params.NCC.enabled ? params.NCC.levels : 1;
    setup(calibration.size());
    for (uint32_t i = 0; i < calibration.size() && i < mImgPyrVector.size(); ++i) {
        // A pyramid that someone else still references is replaced instead of refilled, so the
        // other holder keeps its pixels. With a count of 1 this slot is the sole owner and the
        // pyramid can be reused.
        if (!mImgPyrVector[i] || mImgPyrVector[i]->getRefCount() > 1)
            mImgPyrVector[i] = new VIO::ImgPyramid8UWithIdx(int32_t(i));
        mImgPyrVector[i]->setup(levels, 0.5f, true, calibration[i].getCamId());
    }
    setImage(images);
}

void ImageData::setImage(const VIO::CamImageMap& images) {
    for (const auto& entry : images.mImageMap) {
        auto iter = mImgPyrVector.begin();
        for (; iter != mImgPyrVector.end(); ++iter)
            if (*iter && (*iter)->numLevels() > 0 && (*iter)->level(0).getCamId() == entry.first)
                break;
        // An image from a camera without a slot trips the check, while a null image for a known
        // camera is skipped quietly. Either way the remaining images are still stored.
        if (!AR_CHECK(iter != mImgPyrVector.end() && *iter) || !entry.second)
            continue;
        (*iter)->setImage(*entry.second, false, AR::Common::MEMORY_ALIGNMENT_16);
    }
}

size_t ImageData::numBytes() const {
    size_t bytes = 0;
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i) {
        if (!isAvailable(int(i)))
            continue;
        const VIO::ImgPyramid8UWithIdx& pyr = *mImgPyrVector[i];
        // Buffer dimensions are used instead of image width and height, so row padding is counted
        // too. Pixels are 8 bits, hence one byte each.
        for (int l = 0; l < pyr.numLevels(); ++l)
            bytes += size_t(pyr.level(l).bufferSize()(0)) * size_t(pyr.level(l).bufferSize()(1));
    }
    return bytes;
}

// Returns the number of bytes freed. A numLevels of 1 keeps just level 0 of the cameras in keep; a
// negative value frees every level, like 0.
size_t ImageData::compress(const CamIdList& keep, int numLevels) {
    const size_t bytesBefore = numBytes();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i) {
        const auto& pyr = mImgPyrVector[i];
        bool wanted = false;
        if (pyr && pyr->numLevels() > 0)
            for (const auto& id : keep)
                wanted = wanted || pyr->level(0).getCamId() == id;
        // Compacts in place: kept never runs ahead of i, so no unread slot is overwritten. With
        // cameras A, B, C and keep holding A and C, C moves to slot 1, so slot numbers no longer
        // follow the calibration order.
        if (wanted)
            mImgPyrVector[kept++] = mImgPyrVector[i];
    }
    for (uint32_t i = kept; i < mImgPyrVector.size(); ++i)
        mImgPyrVector[i] = nullptr;
    mImgPyrVector.resize(kept);
    for (auto& pyr : mImgPyrVector)
        for (int l = numLevels < 0 ? 0 : numLevels; l < pyr->numLevels(); ++l) {
            AR::CV::Image8& level = pyr->level(l);
            // A level that is only a view is detached without freeing, because its pixels belong
            // to another owner.
            if (level.isOwner())
                level.deallocPixels();
            else
                level.setView(nullptr, AR::Math::Vec2I(0, 0), 0, 0);
        }
    AR_ASSERT(bytesBefore >= numBytes());
    return bytesBefore - numBytes();
}

// The result refers into the frame's pyramid, so it must not outlive that. On failure the caller
// gets an image it can recognise by its missing pixels.
const AR::CV::Image8& getImage(const AR::CV::CamImageId& camId, const FullImageData& frame) {
    AR_ASSERT(camId.isInit());
    if (!frame.imageData) {
        AR::Common::logError("imageData", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return emptyImage();
    }
    const VIO::ImgPyramid8UWithIdx& pyr = frame.imageData->getImgPyramid(camId);
    if (pyr.numLevels() == 0) {
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return emptyImage();
    }
    return pyr.level(0);
}

} // namespace New6DOF
