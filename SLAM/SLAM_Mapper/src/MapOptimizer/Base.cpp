/*
 * Reports on a finished optimization as text and brings the map back in step with the poses it
 * changed. The system keys its variables by the address of a keyframe's pose field, so solving
 * leaves the inverse pose behind; the update functions recompute it and raise the revision. They
 * reach the live map through the slice's const pointer and change it in place. Primaries must hold
 * their final pose before updateSecondaryKeyframes runs, because a secondary's pose is computed
 * from its primary's.
 */
#include "SLAM/Mapper/MapOptimizer/Base.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

Base::Base() = default;
Base::~Base() = default;

// The returned text lives in mLogText, which the next call clears, so a caller that needs it
// longer has to copy it. A null prefix prints as nothing.
const char* Base::log(const char* prefix) {
    const char* p = prefix ? prefix : "";
    const AR::Math::Optimization::Timings& t = mSolver.getTimings();
    size_t constraints = 0;
    for (const auto& entry : mSystem.constraintSets) constraints += entry.second->constraintNumbers.size();
    mLogText.clear();
    mLogText.appendFormated("%sSolving took: %fms with %d constrains and %d variables \n", p,
                            double(mSolveTiming.getDurationMilliseconds()), int(constraints),
                            int(mSystem.numVariables()));
    const Result& r = mLastResult;
    mLogText.appendFormated("%seval(%d), deriv(%d), inver(%d), deltainf(%f), regularization(%f), initialError(%f), "
                            "error(%f), relError(%f), deltaError(%f), convergence: %s \n",
                            p, int(r.evaluations), int(r.derivatives), int(r.inversions), double(r.deltaInf),
                            double(r.regularization), double(r.initialError), double(r.error), double(r.relError),
                            double(r.deltaError), r.describe().c_str());
    const double ms = 1000.0;
    // Timings are kept in seconds and scaled on printing, so 0.0025 appears as 2.50000. The sum
    // covers these five single values and leaves out the lists printed below.
    const double sum = double(t.systemSetup) + t.solverSetup + t.linearSetup + t.innerLoopsSetup + t.copyback;
    mLogText.appendFormated("%ssystemSetup: %3.5f, solverSetup: %3.5f, linearSetup: %3.5f, innerLoopsSetup: %3.5f, "
                            "copyback: %3.5f, sum: %3.5f \n",
                            p, t.systemSetup * ms, t.solverSetup * ms, t.linearSetup * ms, t.innerLoopsSetup * ms,
                            t.copyback * ms, sum * ms);
    // Each heading is itself the format string and takes the prefix, so a new entry needs exactly
    // one %s.
    const struct {
        const char* heading;
        const AR::Common::Vector<float>* list;
    } lists[] = {{"%s[innerLoops] ", &t.innerLoops},
                 {"%s[linearizations] ", &t.linearizations},
                 {"%s[solve] ", &t.solve},
                 {"%s[update] ", &t.update},
                 {"%s[evaluate] ", &t.evaluate}};
    for (const auto& l : lists) {
        mLogText.appendFormated(l.heading, p);
        for (const float seconds : *l.list) mLogText.appendFormated("%3.5f ", seconds * ms);
        mLogText.append('\n');
    }
    return mLogText.getBuffer();
}

namespace Utils {

// Picks points that are seen often but mostly from outside the slice. With numObs 5 and ratio 0.5,
// a point with 9 observations has the limit unsigned(4.5) = 4: 3 inliers within the slice select
// it, 4 do not. The set is added to, not cleared first.
void selectSemiConstantMapPoints(const SourceMapSlice* slice, unsigned numObs, float ratio,
                                 AR::Common::FlatSet<SourceMapPoint*>& out) {
    if (!slice || !slice->getMap()) return;
    SourceMap& map = *const_cast<SourceMap*>(slice->getMap());
    // The slice's keyframe unique ids.
    AR::Common::FlatSet<int> inSlice;
    for (const KeyframeId& id : slice->getKeyframeIds()) inSlice.insert(int(id.getUniqueId().get()));
    for (const MapPointId& pointId : slice->getMapPointIds()) {
        SourceMapPoint* point = map.getMapPointSet().getMapPoint(pointId);
        if (!point || !point->getIsValid()) continue;
        unsigned count = 0, total = 0;
        for (const SourceMapPoint::Observation* observation : point->getObservations()) {
            if (!observation) continue;
            // The total includes outliers and observers outside the slice, while count takes
            // inliers inside it, so outliers push a point towards selection.
            ++total;
            if (observation->isInlier() &&
                inSlice.find(int(observation->getKeyframeId().getUniqueId().get())) != inSlice.end())
                ++count;
        }
        if (total > numObs && count < unsigned(float(total) * ratio)) out.insert(point);
    }
}

void updateKeyframes(const SourceMapSlice& slice) {
    if (!slice.getMap()) return;
    SourceKeyframeSet& keyframes = const_cast<SourceMap*>(slice.getMap())->getKeyframeSet();
    for (const KeyframeId& id : slice.getKeyframeIds()) {
        SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        if (!keyframe || !keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) continue;
        keyframe->inversePose = keyframe->pose.inverse();
        ++keyframe->revision;
    }
}

void updateSecondaryKeyframes(const SourceMapSlice& slice) {
    if (!slice.getMap()) return;
    SourceMap& map = *const_cast<SourceMap*>(slice.getMap());
    SourceKeyframeSet& keyframes = map.getKeyframeSet();
    for (const KeyframeId& id : slice.getKeyframeIds()) {
        // The table maps a secondary's unique id to its primary; a keyframe without an entry has
        // nothing to follow and keeps its pose.
        const auto entry = map.getPrimaryOfTable().find(id.getUniqueId());
        if (entry == map.getPrimaryOfTable().end()) continue;
        SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        const SourceKeyframe* primary = keyframes.getKeyframe(entry->second);
        if (!keyframe || !primary || keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || !keyframe->getCamera()) continue;
        // The right factor applies first: world to primary camera, then the rig's fixed step into
        // this camera. The inverse has to be taken after this assignment.
        keyframe->pose = keyframe->getCamera()->getCamReferenceToLocal() * primary->getPose();
        ++keyframe->revision;
        keyframe->inversePose = keyframe->pose.inverse();
    }
}

void updateMovedKeyframes(const SourceMapSlice& slice, const AR::Math::Optimization::System<float>& system) {
    if (!slice.getMap()) return;
    SourceKeyframeSet& keyframes = const_cast<SourceMap*>(slice.getMap())->getKeyframeSet();
    // Walks the whole map, not the slice, because a system may also hold poses of keyframes
    // outside it.
    for (const auto& keyframe : keyframes.getKeyframes()) {
        if (!keyframe) continue;
        const KeyframeId& id = keyframe->getId();
        // The slice's primaries are updateKeyframes' work.
        if (slice.hasKeyframeSlot(uint32_t(id.getSlot().get())) && keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA))
            continue;
        // A pose that is absent from the system or held constant was not moved by the solver, so
        // its revision stays as it is.
        const auto variable = system.variables.find(static_cast<void*>(&keyframe->pose));
        if (variable == system.variables.end() || variable->second->isConstant()) continue;
        keyframe->inversePose = keyframe->pose.inverse();
        ++keyframe->revision;
    }
}

} // namespace Utils

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
