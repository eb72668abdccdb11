// Figures of the map manager on a synthetic source map: keyframes on a line
// looking the same way, each map point seen by 8 of them.
#include "SLAM/ConfigDefault.h"
#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/MapManager.h"

#include "AR/Common/Logger.h"

#include "CountingAllocator.h"
#include "LineSourceMap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using namespace SLAM;

// Stands in for a running mapper: nothing handed to it is carried out, so the benchmarks time only
// what the manager does on the calling thread.
struct NullScheduler : Mapper::IMapCommandScheduler {
    // The command is destroyed with its unique_ptr parameter, so it never runs.
    void scheduleMapCommand(const char*, std::unique_ptr<Mapper::MapCommand>) override {}
    // Counts requests and leaves them unanswered. BM_ReturnWithVoteCheck reports the total as
    // "copy requests".
    void scheduleEmptyMapCommand(const char*, const MapId&) override { ++requests; }
    int requests = 0;
};

// Builds a rig with exactly one camera. Scene takes the address of element 0, so the push_back
// must stay.
std::shared_ptr<AR::CV::FullStereoCameraCalibration<float>> rig() {
    auto r = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    using Cam = AR::CV::Camera<float>;
    AR::CV::FullCamera<float> camera{AR::CV::CamImageId("cam0")};
    const CaptureDetails details{{640, 480}, 0, 0, 0, 0, 1, 1};
    camera.init(Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(400, 400), Cam::Vec2(320, 240),
                               AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS),
                Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
    r->push_back(camera);
    return r;
}

// The members are destroyed in reverse order, so the scheduler, which the manager knows by raw
// pointer, outlives the manager. Keep both config and scheduler declared before it.
struct Scene {
    Config_Vesk config;
    NullScheduler scheduler;
    Mapper::MapManager::Ptr manager;
    // Comes from the manager's createSourceMap; Scene never deletes it.
    SourceMap* map = nullptr;
    std::vector<SourceKeyframe::Ptr> keyframes;
    // The ids as plain integers, the form in which the vote benchmark fills its sightings.
    std::vector<uint32_t> pointIds;

    Scene(int numKeyframes, int numPoints) {
        // The logger is a process-wide singleton, so this level stays in force after the Scene is
        // gone.
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        ConfigDefault().set(config);
        // Every keyframe shares about a fifth of its points with each other one:
        // a ratio of 0.1 lets them into a master's neighbourhood.
        config.SLAM.MapCopier.minObservationsRatio = 0.1f;
        manager = Mapper::MapManager::Ptr(new Mapper::MapManager(nullptr, nullptr, nullptr, config));
        // The scheduler is set before any map exists, so every later step already finds it in
        // place.
        manager->setMapCommandScheduler(&scheduler);
        const AR::Common::RuntimeUniqueStringId name(std::string("bench"));
        map = manager->createSourceMap(&name);
        const auto cameras = rig();
        map->initCameras(cameras);
        MapPointIdVector ids;
        // The camera pointer is formed from the owning rig and the address of its first camera, so
        // the rig must be filled by now.
        BenchSupport::fillLineMap(*map, numKeyframes, numPoints, FullCameraPtr(cameras, &(*cameras)[0]),
                                  KEYFRAME_PRIMARY_CAMERA, keyframes, ids);
        for (const MapPointId& id : ids)
            pointIds.push_back(id.getUniqueId().get());
        // The order counts from here on: the finished map gets its trajectory record and a new
        // revision, the voter is brought up to date, and only then is the first copy made. The
        // check-out loops borrow that copy and never ask for one themselves.
        map->updateTrajectoryRecord();
        map->incMapRev("bench", false);
        map->getMapVoter().update(map);
        manager->updateMapCopy(map->getMapInfo().id);
    }
    // The destructor body runs before any member is destroyed, so the scheduler and the config
    // still exist during shutDown.
    ~Scene() { manager->shutDown(); }
    MapId id() const { return map->getMapInfo().id; }
};

// ---- check-out and return

void BM_CheckoutReturn(benchmark::State& state) {
    Scene s(32, 2000);
    const int clients = int(state.range(0));
    std::vector<Mapper::MapClientId> ids;
    for (int i = 0; i < clients; ++i)
        ids.push_back(s.manager->registerMapClient("client"));
    // Two slots, one for each client, so an Arg above 2 would need a larger array.
    const Map* copies[2] = {};
    // Read after the scene and the clients are set up, so their allocations stay out of the
    // counter.
    const long before = allocationCalls();
    for (auto _ : state) {
        size_t size = 0;
        // All clients check out before the first one returns, so with two clients both loans are
        // open at the same time.
        for (int i = 0; i < clients; ++i)
            copies[i] = s.manager->getLatestMap(s.id(), ids[size_t(i)], size, AR::Common::TimeStamp());
        for (int i = 0; i < clients; ++i)
            s.manager->returnMap(ids[size_t(i)], copies[i], nullptr, nullptr, nullptr, false);
        benchmark::DoNotOptimize(copies);
    }
    // The average covers a whole pass: with two clients that is two check-outs and two returns.
    // For example, 3000 calls in 1000 passes give 3.
    state.counters["allocs/iter"] = double(allocationCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_CheckoutReturn)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

// The simplest peer: the newest copy behind a mutex, lent as a shared_ptr.
void BM_MutexSharedPtrSwap(benchmark::State& state) {
    std::mutex mutex;
    // An empty Map is enough, since the loop touches only the reference count and never the
    // contents.
    std::shared_ptr<const Map> newest = std::make_shared<Map>();
    const int clients = int(state.range(0));
    std::shared_ptr<const Map> lent[2];
    for (auto _ : state) {
        for (int i = 0; i < clients; ++i) {
            // The lock is taken anew for each client and each direction, so a pass with two
            // clients locks four times. No other thread competes for it.
            std::lock_guard<std::mutex> lock(mutex);
            lent[i] = newest;
        }
        for (int i = 0; i < clients; ++i) {
            std::lock_guard<std::mutex> lock(mutex);
            // Never frees the map, because newest still holds a reference.
            lent[i].reset();
        }
        benchmark::DoNotOptimize(lent);
    }
}
BENCHMARK(BM_MutexSharedPtrSwap)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

// ---- a return with the vote check on 500 sighted points

void BM_ReturnWithVoteCheck(benchmark::State& state) {
    Scene s(32, 20000);
    const Mapper::MapClientId client = s.manager->registerMapClient("tracker");
    MapPoint::SightingVector sightings;
    // The stride of 37 spreads the sightings over the map. The last index is 499 * 37 = 18463, so
    // with 20000 ids no point is sighted twice and the modulo changes nothing; it matters only for
    // a shorter list.
    for (int i = 0; i < 500; ++i)
        sightings.push_back(MapPoint::Sighting{s.pointIds[size_t(i * 37) % s.pointIds.size()],
                                               AR::Math::Vec3F(0.f, 0.f, 1.f)});
    std::vector<float> votes;
    for (auto _ : state) {
        size_t size = 0;
        const Map* copy = s.manager->getLatestMap(s.id(), client, size, AR::Common::TimeStamp());
        s.manager->returnMap(client, copy, nullptr, &sightings, nullptr, true);
        // Takes the voter's own duration for this return, apart from the benchmark's time, which
        // also covers the check-out.
        votes.push_back(s.map->getMapVoter().getVoteDuration());
        // Clearing the list outside the timed part lets each pass start with no sightings left
        // over from the one before.
        state.PauseTiming();
        s.manager->getSourceMapDetails(s.id())->mapPointSightings.clear(); // what the next copy would apply
        state.ResumeTiming();
    }
    // The percentiles are read by index from the sorted list: with 1000 samples the median is
    // element 500 and the p99 element 990. With a single sample both are element 0.
    std::sort(votes.begin(), votes.end());
    state.counters["median vote ms"] = double(votes[votes.size() / 2]) * 1000.0;
    state.counters["p99 vote ms"] = double(votes[votes.size() * 99 / 100]) * 1000.0;
    // A total over all passes of this run, not a rate. Each run builds a new Scene, so the count
    // starts from zero.
    state.counters["copy requests"] = double(s.scheduler.requests);
    state.counters["warning limit ms"] = double(s.config.SLAM.Mapper.MapManager.maxVotingTimeBeforeWarning) * 1000.0;
}
BENCHMARK(BM_ReturnWithVoteCheck)->Unit(benchmark::kMicrosecond);

// ---- the copy update

void BM_UpdateMapCopy(benchmark::State& state) {
    const int keyframes = int(state.range(0));
    Scene s(keyframes, 20000);
    // The source map is not changed between passes, so each one does the same copying work.
    for (auto _ : state)
        s.manager->updateMapCopy(s.id());
    const Map* newest = nullptr;
    // Looks through the pool for the copy with the highest revision. The >= lets the later entry
    // win when two revisions are equal.
    for (const auto& e : s.manager->getSourceMapDetails(s.id())->mapPool)
        if (!newest || e.map->mapInfo.rev >= newest->mapInfo.rev)
            newest = e.map;
    // The two counters show how much one copy holds, so that the times for 16 and 40 keyframes can
    // be read against the amount copied.
    state.counters["copied keyframes"] = double(newest->keyframes.size());
    state.counters["copied points"] = double(newest->mapPoints.size());
}
// 16 keyframes: the whole map; 40: a 32-keyframe slice around the pose-closest keyframe.
BENCHMARK(BM_UpdateMapCopy)->Arg(16)->Arg(40)->Unit(benchmark::kMillisecond);

// ---- the change check

struct NoObserver : Mapper::IMapObserver {
    void onMapAdded(SourceMap*) override {}
    void onMapChanged(SourceMap*) override {}
    void onMapRemoved(const MapId&) override {}
    void onKeyframeAdded(SourceMap*, SourceKeyframe*) override {}
    void onKeyframeRemoved(SourceMap*, uint16_t) override {}
    void onKeyframesChanged(SourceMap*, const KeyframeList&) override {}
    void onMapPointsAdded(SourceMap*, const MapPointList&) override {}
    void onMapPointsRemoved(SourceMap*, const MapPointIdList&) override {}
    // The only callback with an effect. It adds up list sizes, so a point reported in two calls
    // counts twice.
    void onMapPointsChanged(SourceMap*, const MapPointList& points) override { changed += points.size(); }
    size_t changed = 0;
};

// Times the check on a map that does not change. The call before the loop takes in the map's
// initial content, and the allocation count starts after it, so both figures describe repeated
// checks only.
void BM_CheckForMapChanges(benchmark::State& state) {
    Scene s(32, 20000);
    NoObserver observer;
    Mapper::MapObserverList observers;
    observers.push_back(observer);
    s.manager->checkForMapChanges(observers);
    const long before = allocationCalls();
    for (auto _ : state)
        s.manager->checkForMapChanges(observers);
    state.counters["allocs/iter"] = double(allocationCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_CheckForMapChanges)->Unit(benchmark::kMicrosecond);

// The same diff with std::unordered_map tables of the revisions.
void BM_UnorderedMapDiff(benchmark::State& state) {
    Scene s(32, 20000);
    // Each entry holds the last known revision and a flag telling whether the current pass has
    // seen the id.
    std::unordered_map<uint16_t, std::pair<uint32_t, bool>> keyframes;
    std::unordered_map<uint32_t, std::pair<uint64_t, bool>> points;
    std::vector<SourceMapPoint*> changed;
    std::vector<uint32_t> removed;
    // Works by mark and sweep: clear all flags, set them for what the map still holds, then treat
    // points left unmarked as removed.
    auto diff = [&] {
        for (auto& e : keyframes)
            e.second.second = false;
        for (const SourceKeyframe::Ptr& k : s.map->getKeyframeSet().getKeyframes()) {
            // operator[] creates the entry for a new keyframe, so new and known ones take the same
            // path.
            auto& entry = keyframes[k->getId().getUniqueId().get()];
            entry.first = k->revision;
            entry.second = true;
        }
        for (auto& e : points)
            e.second.second = false;
        changed.clear();
        for (const SourceMapPoint::Ptr& p : s.map->getMapPointSet().getMapPoints()) {
            // Packs both revisions into one key, so a single comparison notices a change in
            // either. Observation revision 3 and position revision 5 give 3 * 2^32 + 5 =
            // 12884901893.
            const uint64_t revision = uint64_t(p->observationRevision) << 32 | p->positionRevision;
            auto found = points.find(p->getId().getUniqueId().get());
            // A new point is stored as already seen and is not listed as changed.
            if (found == points.end()) {
                points.emplace(p->getId().getUniqueId().get(), std::make_pair(revision, true));
                continue;
            }
            found->second.second = true;
            if (found->second.first != revision) {
                found->second.first = revision;
                changed.push_back(p.get());
            }
        }
        // The ids are collected first and erased afterwards, because erasing the current element
        // inside the range-for would invalidate its iterator.
        removed.clear();
        for (const auto& e : points)
            if (!e.second.second)
                removed.push_back(e.first);
        for (uint32_t id : removed)
            points.erase(id);
    };
    // Fills the tables before timing starts, so the timed passes compare an unchanged map and
    // insert nothing.
    diff();
    for (auto _ : state) {
        diff();
        benchmark::DoNotOptimize(changed.size());
    }
}
BENCHMARK(BM_UnorderedMapDiff)->Unit(benchmark::kMicrosecond);

} // namespace
