// The synchronous tasks apart from the rest of the mapper: the ICP bundle
// adjuster's header and the KPI logger's each define a statistics record of
// the same name, so no unit may include both.
#include "SLAM/Mapper/Mapper.h"

#include "SLAM/Mapper/BundleAdjusterSyncTask.h"
#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"
#include "SLAM/Mapper/KeyframeRemoverSyncTask.h"
#include "SLAM/Mapper/MapOptimizer/BA.h"
#include "SLAM/Mapper/MapOptimizer/DWO.h"
#include "SLAM/Mapper/RelocatorSyncTask.h"

namespace SLAM {
namespace Mapper {

Mapper::SynchronousTasks::SynchronousTasks() = default;
Mapper::SynchronousTasks::~SynchronousTasks() {
    // Relocator first, local BA last.
    mRelocator.reset();
    mDWO.reset();
    mKeyframeRemover.reset();
    mICPBundleAdjuster.reset();
    mLocalBA.reset();
}

SynchronousTask* Mapper::SynchronousTasks::slot(int index) const {
    if (index < 0 || index > 4)
        return nullptr;
    if (overrides[index])
        return overrides[index];
    switch (index) {
    case 0:
        return mLocalBA.get();
    case 1:
        return mICPBundleAdjuster.get();
    case 2:
        return mKeyframeRemover.get();
    case 3:
        return mDWO.get();
    default:
        return mRelocator.get();
    }
}

void Mapper::SynchronousTasks::create(Config_Vesk& config, bool withRelocator) {
    mLocalBA.reset(new LocalBASyncTask(config));
    mLocalBA->setOptimizer(new MapOptimizer::BA());
    mICPBundleAdjuster.reset(new ICPBundleAdjusterSyncTask(config));
    mKeyframeRemover.reset(new KeyframeRemoverSyncTask(config));
    mDWO.reset(new DWOSyncTask(config));
    mDWO->setOptimizer(new MapOptimizer::DWO());
    mRelocator.reset();
    if (!withRelocator)
        return;
    // Every slice the other tasks change reaches the relocaliser's feature database.
    mRelocator.reset(new RelocatorSyncTask(config));
    SourceMapSliceListener* listener = mRelocator.get();
    mLocalBA->sliceListener = listener;
    mICPBundleAdjuster->sliceListener = listener;
    mKeyframeRemover->sliceListener = listener;
    mDWO->sliceListener = listener;
}

SourceMapSliceListener* Mapper::SynchronousTasks::relocatorListener() const {
    return mRelocator.get();
}

void Mapper::SynchronousTasks::setLogger(Logger* logger) {
    if (mKeyframeRemover && mKeyframeRemover->logger.get() != logger)
        mKeyframeRemover->logger = logger;
}

void Mapper::SynchronousTasks::setFeatureDatabase(const AR::Common::SmartPtr<Relocator::IFeatureDatabase>& database) {
    if (mRelocator)
        mRelocator->featureDatabase = database;
}

void Mapper::SynchronousTasks::listen(const KeyframeIdVector& keyframeIds, const MapPointIdVector& mapPointIds) {
    if (mRelocator)
        mRelocator->listen(keyframeIds, mapPointIds);
}

} // namespace Mapper
} // namespace SLAM
