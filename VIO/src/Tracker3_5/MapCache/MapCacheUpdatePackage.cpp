/*
 * Moves an update package by swapping its containers with the source and then emptying the source,
 * so that no elements are copied.
 */
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"

namespace VIO {

MapCacheUpdatePackage::MapCacheUpdatePackage(MapCacheUpdatePackage&& other) noexcept {
    *this = std::move(other);
}

MapCacheUpdatePackage& MapCacheUpdatePackage::operator=(MapCacheUpdatePackage&& other) noexcept {
    // Without this test a self-move would reach the clears below and empty the package.
    if (this == &other)
        return *this;
    // What this package held goes with the source.
    removedMapPointIds.swap(other.removedMapPointIds);
    leftSliceIds.swap(other.leftSliceIds);
    newMapPoints.swap(other.newMapPoints);
    updatedMapPoints.swap(other.updatedMapPoints);
    newKeyframes.swap(other.newKeyframes);
    keyframeUpdates.swap(other.keyframeUpdates);
    removedKeyframeIds.swap(other.removedKeyframeIds);
    other.removedMapPointIds.clear();
    other.leftSliceIds.clear();
    other.newMapPoints.clear();
    other.updatedMapPoints.clear();
    other.newKeyframes.clear();
    other.keyframeUpdates.clear();
    other.removedKeyframeIds.clear();
    // Plain values are copied, so the source keeps its id, transform and version although its
    // lists are now empty.
    updateId = other.updateId;
    mapTransform = other.mapTransform;
    mapVersion = other.mapVersion;
    return *this;
}

} // namespace VIO
