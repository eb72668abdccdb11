/*
 * Keeps a bounded, mutex-guarded cache of images that can be claimed by UUID or by timestamp. New
 * images go to the end, so the front is the oldest insertion. A claimed image leaves the cache and
 * goes to the caller, while images skipped by a timestamp lookup move to a free list, from which
 * later insertions take their buffers.
 */
#include "Relocator/KeyframeImageManager.h"

#include "AR/Common/Logger.h"

#include <cstring>

namespace Relocator {

namespace {

// Unlocks on scope exit, so the early returns below need no unlock of their own.
struct Locked {
    explicit Locked(AR::Common::Mutex& m) : mutex(m) { mutex.lock(); }
    ~Locked() { mutex.unlock(); }
    AR::Common::Mutex& mutex;
};

} // namespace

void KeyframeImageManager::insertImage(const AR::CV::Image8& image, const AR::Common::UUID& uuid) {
    Locked lock(mMutex);
    if (mImages.size() >= MAX_IMAGES) {
        AR_LOG_INFO("Reached max number (%d) of cached images.  Delete the oldest cached image.", int(MAX_IMAGES));
        // This shared pointer keeps the buffer alive while its entry is erased, so it can be
        // refilled and queued again as the newest.
        Image8Ptr object = mImages[0].image;
        mImages.erase(mImages.begin());
        if (object.get() != &image)
            *object = image;
        mImages.push_back(CachedImage8Ptr{object, uuid});
        return;
    }
    if (mFreeImages.size() == 0) {
        mImages.push_back(CachedImage8Ptr{Image8Ptr(new AR::CV::Image8(image, AR::Common::MEMORY_ALIGNMENT_16)), uuid});
        return;
    }
    Image8Ptr object = mFreeImages.back();
    mFreeImages.pop_back();
    *object = image;
    mImages.push_back(CachedImage8Ptr{object, uuid});
}

// Removes only the matching entry; older images stay cached, unlike in the timestamp lookup.
Image8Ptr KeyframeImageManager::getKeyframeImage(const AR::Common::UUID& uuid) {
    Locked lock(mMutex);
    for (auto it = mImages.begin(); it != mImages.end(); ++it)
        if (it->uuid == uuid) {
            Image8Ptr image = it->image;
            mImages.erase(it);
            return image;
        }
    AR_LOG_ERROR("No inserted image found (image UUID: %s)", uuid.str().c_str());
    return Image8Ptr();
}

Image8Ptr KeyframeImageManager::getKeyframeImage(int64_t timeStamp) {
    Locked lock(mMutex);
    // The binary search finds the first entry not older than the request. It relies on ascending
    // timestamps, which insertImage does not enforce, so images must be inserted in time order.
    uint32_t lo = 0, hi = mImages.size();
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (mImages[mid].image->getDataTimestamp() < timeStamp)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == mImages.size() || mImages[lo].image->getDataTimestamp() != timeStamp) {
        AR_LOG_ERROR("No inserted image found (image timestamp: %lld)", (long long)timeStamp);
        return Image8Ptr();
    }
    // With cached times 10, 20 and 30 and a request for 20, the search stops at index 1: image 10
    // is recycled, 20 is returned and 30 remains. A failed lookup returns earlier and changes
    // nothing.
    for (uint32_t i = 0; i < lo; ++i)
        mFreeImages.push_back(mImages[i].image);
    Image8Ptr image = mImages[lo].image;
    mImages.erase(mImages.begin(), mImages.begin() + lo + 1);
    return image;
}

uint32_t KeyframeImageManager::size() const {
    Locked lock(mMutex);
    return mImages.size();
}

uint32_t KeyframeImageManager::getNumFreeImages() const {
    Locked lock(mMutex);
    return mFreeImages.size();
}

} // namespace Relocator
