// The sensor-fusion core's bridge to the SLAM mapper, and the seam through
// which the core gets its mapping and relocalisation adapters.
//
// The SLAM adapters live with the mapping bridge; until a build links them,
// the core can only run with them switched off, or with factories installed
// here (tests install scripted fakes). Installing is process-wide and meant
// for start-up, before any core is initialised.
#pragma once

#include "VIO/IVIOMapper.h"

#include <functional>
#include <memory>

namespace VIO {

// The relocaliser's feature database; only the relocaliser knows its layout.
class RelocatorFeatureDatabase;

class VIOMapping {
public:
    // Links the mapper to the relocaliser's feature database (shared with it).
    void setRelocatorFeatureDatabase(std::shared_ptr<RelocatorFeatureDatabase> database) {
        mRelocatorFeatureDatabase = std::move(database);
    }
    const std::shared_ptr<RelocatorFeatureDatabase>& getRelocatorFeatureDatabase() const {
        return mRelocatorFeatureDatabase;
    }

private:
    std::shared_ptr<RelocatorFeatureDatabase> mRelocatorFeatureDatabase;
};

struct MappingFactories {
    // The SLAM mapper over the core's mapping bridge.
    std::function<std::unique_ptr<IVIOMapper>(VIOMapping& mapping)> slamMapper;
    // The SLAM relocaliser; it links its feature database into the bridge.
    std::function<std::unique_ptr<IVIORelocator>(VIOMapping& mapping)> slamRelocator;
    // The feature mapper used with SFConfig.Mapping.enabled.
    std::function<std::unique_ptr<IVIOMapper>()> featureMapper;
};

// Replaces the installed factories; an empty member means "not available".
void setMappingFactories(const MappingFactories& factories);
MappingFactories getMappingFactories();
// The real adapters; installed until setMappingFactories replaces them.
MappingFactories defaultMappingFactories();

} // namespace VIO
