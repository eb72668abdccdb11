// The loop closer's X3D snapshots: one revision group per stage of a
// closing, with the map points coloured by which keyframe of the loop sees
// them, the line between the loop's two keyframes and the pose graph.
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "LoopCloserSupport.h"

namespace SLAM {
namespace Mapper {

using AR::Common::X3DWriter;
using Vec3F = AR::Math::Vec3F;

// Runs after addGroupX3DMap has opened the revision group. refKf and otherKf only matter as a
// pair: with either one null, valid points keep the neutral colour and no loop line is drawn.
void LoopCloser::populateX3DMap(const SourceMap* map, const char* name, const SourceKeyframe* refKf,
                                const SourceKeyframe* otherKf) {
    x3dExport.addKeyframes(map->getKeyframeSet());
    x3dExport.addBillboards(map->getMapInfo().gbaRev, name);
    x3dExport.addAxes(AR::Math::SE3<float>());
    x3dExport.addConnectivityGraph(map->getKeyframeSet(), *map);

    // The index is the point's class: 0 cream for a valid point that neither keyframe sees (or
    // when no pair is given), 1 red for an invalid one, 2 light blue for refKf alone, 3 magenta
    // for otherKf alone, 4 green for both.
    static const Vec3F colours[5] = {Vec3F(242.f / 255.f, 235.f / 255.f, 199.f / 255.f), Vec3F(1.f, 0.f, 0.f),
                                     Vec3F(0.4f, 0.4f, 1.f), Vec3F(1.f, 0.f, 1.f), Vec3F(0.f, 1.f, 0.f)};
    AR::Common::Vector<Vec3F> classes[5];
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
        int c = 0;
        // Validity is tested first, so an invalid point is red even when both keyframes observe
        // it.
        if (!p->getIsValid()) {
            c = 1;
        } else if (refKf && otherKf) {
            const bool inRef = p->getObservationForKeyframe(refKf->getId()) != nullptr;
            const bool inOther = p->getObservationForKeyframe(otherKf->getId()) != nullptr;
            c = inRef && inOther ? 4 : inRef ? 2 : inOther ? 3 : 0;
        }
        classes[c].push_back(p->getPosition());
    }
    X3DWriter& w = x3dExport.getWriter();
    {
        X3DWriter::Node group = w.create("Group");
        group.DEF("MapPoints");
        for (int c = 0; c < 5; ++c) {
            if (classes[c].empty()) continue;
            X3DWriter::Node shape = w.create("Shape");
            w.addMaterial(colours[c]);
            w.addPointSet(classes[c]);
        }
    }
    if (refKf && otherKf) {
        X3DWriter::Node group = w.create("Group");
        group.DEF("Reference Keyframes");
        X3DWriter::Node shape = w.create("Shape");
        w.addMaterial(1.f, 0.f, 0.f);
        AR::Common::Vector<Vec3F> ends;
        // getPose() takes world to camera, so the translation of its inverse is the camera's
        // centre in the world, which is where the line has to end.
        ends.push_back(refKf->getInversePose().translation());
        ends.push_back(otherKf->getInversePose().translation());
        AR::Common::Vector<int32_t> indices;
        indices.push_back(0);
        indices.push_back(1);
        w.addIndexedLineSet(ends, indices, 2);
    }
}

// Each drawn edge brings two points of its own, even when it shares a keyframe with another edge:
// the first uses indices 0 and 1, the second 2 and 3. k advances only for drawn edges, which keeps
// the indices in step with the points after a skip.
void LoopCloser::addSpanningTreeToX3D(const SourceMap* map, const MapOptimizer::PoseGraph& poseGraph) {
    AR::Common::Vector<Vec3F> points;
    AR::Common::Vector<int32_t> indices;
    int32_t k = 0;
    for (const MapOptimizer::PoseGraph::Edge& e : poseGraph.poseGraph) {
        const SourceKeyframe* a = map->getKeyframeSet().getKeyframe(LoopCloserSupport::keyframeId(e.from));
        const SourceKeyframe* b = map->getKeyframeSet().getKeyframe(LoopCloserSupport::keyframeId(e.to));
        if (!a || !b) continue; // an edge of a keyframe removed since the build is not drawn
        points.push_back(a->getInversePose().translation());
        points.push_back(b->getInversePose().translation());
        indices.push_back(k);
        indices.push_back(k + 1);
        k += 2;
    }
    X3DWriter& w = x3dExport.getWriter();
    X3DWriter::Node group = w.create("Group");
    group.DEF("SpanningTree");
    X3DWriter::Node shape = w.create("Shape");
    w.addMaterial(0.f, 0.f, 1.f);
    w.addIndexedLineSet(points, indices, 2);
}

void LoopCloser::addGroupX3DMap(const SourceMap* map, const char* name, const SourceKeyframe* refKf,
                                const SourceKeyframe* otherKf, const MapOptimizer::PoseGraph* poseGraph) {
    if (!loopCloserConfig.exportMap) return;
    // Opened before anything is written and held to the end of the function, so that the map and
    // the spanning tree belong to the same revision.
    X3DWriter::Node revision = x3dExport.newGroupRevision(map->getMapRevision());
    populateX3DMap(map, name, refKf, otherKf);
    if (poseGraph) addSpanningTreeToX3D(map, *poseGraph);
}

} // namespace Mapper
} // namespace SLAM
