// Relocator::KeyframeImageManager: keyframe images that wait, by keyframe
// UUID, for the map update that brings their keyframe to the relocaliser.
// A bounded cache of copies (400), oldest first; the oldest is dropped for a
// new one when it is full. Image objects are reused: those of entries dropped
// by a time-stamp lookup wait in a pool for later insertions; an image handed
// to a caller by a lookup is the caller's and never comes back.
//
// Threads: every operation holds the cache's own mutex.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace Relocator {

using Image8Ptr = AR::Common::SmartPtr<AR::CV::Image8>;

struct CachedImage8Ptr {
    Image8Ptr image;
    AR::Common::UUID uuid;
};

class KeyframeImageManager {
public:
    static constexpr uint32_t MAX_IMAGES = 400;

    KeyframeImageManager() = default;
    KeyframeImageManager(const KeyframeImageManager&) = delete;
    KeyframeImageManager& operator=(const KeyframeImageManager&) = delete;

    // A deep copy of the image under the UUID (the same UUID may be stored twice).
    void insertImage(const AR::CV::Image8& image, const AR::Common::UUID& uuid);
    // Takes the first entry of that UUID out; null, with an ERROR line, when there is none.
    Image8Ptr getKeyframeImage(const AR::Common::UUID& uuid);
    // Takes the entry of exactly that time stamp out, with every entry before
    // it (their image objects are kept for reuse); needs images inserted in
    // rising time-stamp order. Null, with an ERROR line, when there is none.
    Image8Ptr getKeyframeImage(int64_t timeStamp);

    uint32_t size() const;
    uint32_t getNumFreeImages() const;

private:
    mutable AR::Common::Mutex mMutex;
    AR::Common::Vector<CachedImage8Ptr> mImages;
    AR::Common::Vector<Image8Ptr> mFreeImages;
};

} // namespace Relocator
