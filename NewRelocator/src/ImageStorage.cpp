/*
 * Looks up a stored image by id.
 */
#include "NewRelocator/ImageStorage.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

const ImageStorage::ImageUPtr& ImageStorage::getImage(UUID id) const {
    // Static, because the returned reference must outlive the call.
    static const ImageUPtr none;
    if (!imagesStored)
        return none;
    AR_ASSERT(images.count(id) > 0);
    const auto it = images.find(id);
    return it == images.end() ? none : it->second;
}

} // namespace NewRelocator
