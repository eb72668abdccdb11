#include "Common/VIO/ImgPyramids.h"

#include "AR/Common/Logger.h"

#include <atomic>

namespace VIO {

namespace {
// True the first time per flag; the flag is set whether or not the caller's
// line then passes the log level, so a suppressed warning never comes later.
bool firstTime(std::atomic<bool>& flag) { return !flag.exchange(true); }

std::atomic<bool> sUnusedImageWarned{false};
} // namespace

void CamImageMap::addImage(const AR::CV::Image8* im) {
    if (!im || int64_t(im->width()) * im->height() == 0)
        return;
    if (!AR_CHECK(mImageMap.count(im->getCamId()) == 0))
        return;
    AR_ASSERT(im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP);
    mImageMap.insert({im->getCamId(), im});
}

ARTimestamp CamImageMap::getDataTimestamp() const {
    if (mImageMap.empty()) {
        AR_ASSERT(0);
        return AR::Common::UNINIT_TIMESTAMP;
    }
    return mImageMap.begin()->second->getDataTimestamp();
}

ImgPtrVector::ImgPtrVector(const CamImageMap& imgMap, const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds) {
    size_t n = imgMap.size();
    if (n > MAX_IMAGES) {
        mImages.resize(uint32_t(n)); // reports "new_size<=MAX_SIZE"
        n = MAX_IMAGES;
    }
    mImages.resize(uint32_t(n));
    for (auto& p : mImages)
        p = nullptr;
    AR_ASSERT(imgMap.size() >= camIds.size());
    for (uint32_t i = 0; i < camIds.size(); ++i) {
        auto it = imgMap.mImageMap.find(camIds[i]);
        const AR::CV::Image8* img = it != imgMap.mImageMap.end() ? it->second : nullptr;
        AR_ASSERT(img != nullptr);
        addImage(int(i), img);
    }
}

void ImgPtrVector::addImage(int cameraIdx, const AR::CV::Image8* im) {
    if (!im || int64_t(im->width()) * im->height() == 0)
        return;
    if (cameraIdx < 0 || size_t(cameraIdx) >= mImages.size()) {
        if (firstTime(sUnusedImageWarned))
            AR_LOG_WARNING("Image %d (1=Right) is available but unused when only %zu cameras are specified in config",
                           cameraIdx, size_t(mImages.size()));
        return;
    }
    AR_ASSERT(!mImages[cameraIdx]);
    AR_ASSERT(im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP);
    mImages[cameraIdx] = im;
}

size_t ImgPtrVector::numImagesInit() const {
    size_t n = 0;
    for (const auto* p : mImages)
        n += p != nullptr;
    return n;
}

ARTimestamp ImgPtrVector::getDataTimestamp() const {
    for (const auto* p : mImages)
        if (p)
            return p->getDataTimestamp();
    AR_ASSERT(0);
    return AR::Common::UNINIT_TIMESTAMP;
}

} // namespace VIO
