/*
 * Holds what relocator cores share: setup of the rig, map database and timing, a readiness check,
 * and the handling of results and storage. setUp must run before relocation, and readyToRelocate
 * uses the timing object as the sign that it did.
 */
#include "NewRelocator/IRelocatorCore.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

void IRelocatorCore::setUp(const NewRelocatorParams& params_, const Rig& rig_,
                           const NewRelocatorParams::KPIConfig& timingConfig) {
    params = params_;
    rig = rig_.clone();
    database = std::make_unique<MapDatabase>();
    // Created even when timing is disabled, because readyToRelocate takes a null timing as not
    // initialised.
    timing = std::make_shared<TimingKPI>();
    if (!timingConfig.enableTimingKPI)
        return;
    timing->init(timingConfig.enableTrace);
    // Stages not set by now are skipped, so they must exist before setUp to receive the timing
    // object.
    for (Processor* stage : {static_cast<Processor*>(extractor.get()), static_cast<Processor*>(classifier.get()),
                             static_cast<Processor*>(retriever.get()), static_cast<Processor*>(poseEstimator.get())})
        if (stage)
            stage->setTimingKPI(timing);
}

bool IRelocatorCore::readyToRelocate(const char* who) const {
    // The first gap found is the one reported. Testing timing first also protects the database
    // access further down, since setUp creates both.
    const char* missing = !timing ? "initialisation"
                          : !extractor ? "extractor"
                          : !classifier ? "vocabulary"
                          : !retriever ? "retriever"
                          : !poseEstimator ? "pose estimator"
                          : database->empty() || !database->begin()->second ? "map to relocalise against"
                          : rig.size() == 0 ? "camera"
                                            : nullptr;
    if (missing)
        AR_LOG_ERROR("%s - no %s", who, missing);
    return !missing;
}

void IRelocatorCore::relocated(const char* who, size_t observations, const std::vector<UUIDScorePair>& ranking,
                               std::vector<UUID>* ids) const {
    AR_LOG_DEBUG("%s::Relocate - features %zu, retKeyframeIds %zu, retPoseEst %d", who, observations, ranking.size(), 1);
    if (ids) {
        std::vector<UUID> found = rankedIds(ranking);
        // Replaces the caller's list instead of appending to it.
        ids->swap(found);
    }
}

std::vector<UUID> IRelocatorCore::rankedIds(const std::vector<UUIDScorePair>& ranking) {
    std::vector<UUID> found;
    found.reserve(ranking.size());
    for (const UUIDScorePair& r : ranking)
        found.push_back(r.first);
    return found;
}

// Creates a database if none exists yet; setUp makes a new one, so maps added earlier are not
// carried over.
const MapUPtr& IRelocatorCore::storeInDatabase(MapUPtr map) {
    if (!database)
        database = std::make_unique<MapDatabase>();
    return database->addMap(std::move(map));
}

// Needs a classifier, which storeMap checks beforehand. A failed write is only logged, and the
// vocabulary in memory stays usable.
void IRelocatorCore::saveVocabulary(const char* who, const char* file) const {
    classifier->print();
    if (!classifier->save(AR::Common::Path(file)))
        AR_LOG_ERROR("%s - failed to write the vocabulary %s", who, file);
}

} // namespace NewRelocator
