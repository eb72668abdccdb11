// NewRelocator::ImageStorage: the keyframe images a map file may carry, keyed
// by keyframe id. While imagesStored is false no image is handed out.
#pragma once

#include "NewRelocator/MapTypes.h"

#include "AR/CV/Image/Image.h"

#include <map>
#include <memory>

namespace NewRelocator {

class ImageStorage {
public:
    using ImageUPtr = std::unique_ptr<AR::CV::Image8>;
    using Images = std::map<UUID, ImageUPtr>;

    // An empty pointer when nothing is stored or the keyframe has no image
    // (the latter reported as "images.count(id) > 0").
    const ImageUPtr& getImage(UUID id) const;

    bool imagesStored = false;
    Images images;
};

} // namespace NewRelocator
