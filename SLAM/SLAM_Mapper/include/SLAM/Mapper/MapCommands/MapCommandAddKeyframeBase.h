// SLAM::Mapper::MapCommandAddKeyframeBase: what the commands that add a new
// keyframe to a source map share (MapCommandAddKeyframe: keyframes of one or
// two cameras from tracking results; MapCommandAddKeyframeWithDepth: one
// camera with a depth image). It holds each camera's new keyframe and its
// candidate new map points, a map-point finder, the configuration, the rig,
// the frame information and the table that merges the candidates of all
// cameras by tracker id, and the adding steps: map points from candidates,
// the matches and observations of existing map points, model
// correspondences.
//
// Observations are always added as a pair: the map point's side first
// (SourceMapPoint::addObservation), then the keyframe's with that id. When the
// point refuses (an outlier takes no observation) the keyframe side is left
// out as well, so the two sides never disagree.
//
// Per-camera members have room for MAX_NUM_CAMERAS entries, indexed by camera
// index. Built on the keyframe creator's thread; every step runs on the
// mapper's command thread ("Mapper_SyncTasks") inside execute, with the
// source map to itself. No lock of its own.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/FrameInfo.h"
#include "SLAM/MapPointCandidate.h"
#include "SLAM/MapPointFinder.h"
#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceKeyframeSet.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceMap;
class SourceMapPoint;

namespace Mapper {

// A point measured in one keyframe from its depth image (PointsFromDepth).
struct MapPointCandidateFromOneKeyframe {
    AR::Math::Vec2F pixel; // in the keyframe's grey image
    AR::Math::Vec2F ideal;
    float inverseDepth = 0.f; // 1 / depth along the optical axis
    KeyframeId keyframeId;
    AR::Math::Vec3F position; // world
    AR::Math::Vec3F normal;   // world, facing the camera
};
using MapPointCandidateFromOneKeyframeVector = AR::Common::Vector<MapPointCandidateFromOneKeyframe>;

class MapCommandAddKeyframeBase : public MapCommand {
public:
    using KeyframeVector = AR::Common::SmallVector<SourceKeyframe::Ptr, MAX_NUM_CAMERAS>;
    using CandidateVectors = AR::Common::SmallVector<MapPointCandidateVector, MAX_NUM_CAMERAS>;
    using FrameInfoVector = AR::Common::SmallVector<FrameInfo, MAX_NUM_CAMERAS>;
    using ObservedMapPointVectorOfVectors = AR::Common::SmallVector<ObservedMapPointVector, MAX_NUM_CAMERAS>;
    using UntestedVisibleMapPointIdsVectorOfVectors = AR::Common::SmallVector<AR::Common::Vector<int>, MAX_NUM_CAMERAS>;

    // What the command saw per camera; only the third counter is used (the
    // add-keyframe command zeroes it and reports it in its KPI event).
    struct StatsSingleCamera {
        uint32_t counts[3] = {0, 0, 0};
    };
    // Written by populateMapPointMatches (each call with its camera's figures)
    // and by the add-keyframe command.
    struct Stats {
        uint32_t numTrackedByTracker = 0;
        uint32_t numUntestedVisible = 0;
        uint32_t numTrackedUntestedVisible = 0;
        AR::Common::SmallVector<StatsSingleCamera, MAX_NUM_CAMERAS> cameras;
    };

    // One observation of a merged candidate: the keyframe (unique id) and the
    // position there.
    struct Observation {
        uint16_t keyframeId = KeyframeId::INVALID_UNIQUEID.get();
        AR::Math::Vec2F pixel;
        AR::Math::Vec2F ideal;
    };
    // Each camera's new keyframe and the reference keyframe of each camera's
    // candidate: at most four, each keyframe once.
    using ObservationList = AR::Common::SmallVector<Observation, 2 * MAX_NUM_CAMERAS>;

    // The candidates of every camera that carry one tracker id.
    struct NewMapPointCandidate {
        MapPointCandidate mpc; // from the first camera that reported the id
        ObservationList observations;

        // Adds the observation unless the keyframe already has one.
        void addObservation(uint16_t keyframeId, const AR::Math::Vec2F& pixel, const AR::Math::Vec2F& ideal);
        const Observation* findObservation(uint16_t keyframeId) const;
    };
    using NewMapPointCandidateTable = AR::Common::FlatMap<int, NewMapPointCandidate>;

    ~MapCommandAddKeyframeBase() override;

    AR_TYPE_IDENTITY(MapCommandAddKeyframeBase, MapCommand);

    unsigned int getProperties() const override { return ADDS_KEYFRAMES; }

    // Depth points to candidates: pixel, ideal, position, normal and inverse
    // depth from the point, no reference observation (-1, -1; inverse depth
    // 1.0; no reference keyframe), hasPosition. Entries already in the list
    // keep the fields that are not written (VIOid, kind, marker, covariance).
    static void convertPoints(const MapPointCandidateFromOneKeyframeVector& points,
                              MapPointCandidateVector& candidates);
    // Rebuilds newMapPointCandidates from candidates and newKeyframes.
    void createNewMapPointCandidateList();

    // One camera's candidates (the keyframe is in the map's keyframe set):
    // reuses the map point of the candidate's tracker id or creates one, adds
    // the reference and current observations, triangulates from the two and
    // keeps the point when it lies in front of every observing keyframe.
    // Always true.
    bool addMapPoints(const MapPointCandidateVector& candidateList, int cameraIndex, SourceKeyframe& keyframe,
                      SourceMap& map);
    // The merged table: each entry triangulated from all its observations and
    // added as a new map point. Always true.
    bool addNewMapPoints(SourceMap& map);
    // The many-ray midpoint of the observations whose keyframe still exists,
    // kept only in front of every one of them; with fewer than two such
    // observations position (the candidate's own) stands and the answer is
    // true.
    static bool triangulateFromObservations(const ObservationList& observations,
                                            const SourceKeyframeSet::Keyframes& keyframes, AR::Math::Vec3F& position);

    // Camera c's match list: the tracker's located points (status 6), then the
    // untested visible points searched in the keyframe's image, stereo-tested
    // against the cameras below c. Always true.
    bool populateMapPointMatches(const ObservedMapPointVector& observed, const MapPointUniqueIdVector& untestedVisible,
                                 const int cameraIndex, const Vec2FVector& trackedPixels, SourceMap* map,
                                 ObservedMapPointVectorOfVectors& matches,
                                 UntestedVisibleMapPointIdsVectorOfVectors& matchedIds);
    // The observations of the located entries of a match list. Always true.
    bool addAllMapPointsObservations(const ObservedMapPointVector& matches, SourceKeyframe* keyframe, SourceMap* map);
    // The single-keyframe form: the tracker's located points, then the
    // untested visible points searched in the keyframe. Always true.
    bool addObservations(const ObservedMapPointVector& observed, const MapPointUniqueIdVector& untestedVisible,
                         const int cameraIndex, SourceKeyframe* keyframe, SourceMap* map);
    static void logMapStatus(const SourceMap* map);

    // Model correspondences that reproject within 3 pixels become observations
    // of the map point of their id (created at the model point when missing).
    // Always true.
    bool addCorrespondences(const CorrespondenceVectorOfVectors& newModelCorrsVector,
                            const KeyframeVector& keyframes, SourceMap* map, bool holdModelCorrsConstant);

    // The inverse depth at a level-0 pixel from the keyframe's depth image:
    // 16-bit millimetres 1000 / d, float metres 1 / d (a negative sample 0, a
    // missing one 0); 0 without a depth image, for another format and for a
    // pixel outside it.
    static float inverseDepthAt(const SourceKeyframe& keyframe, const AR::Math::Vec2F& pixel);

    // Each camera's candidate new map points (index = camera index).
    CandidateVectors candidates;
    // Each camera's new keyframe.
    KeyframeVector newKeyframes;
    MapPointFinder mapPointFinder;
    Config_Vesk& config;
    CameraVectorPtr cameras;
    Stats stats;
    FrameInfoVector frameInfos;
    NewMapPointCandidateTable newMapPointCandidates;

    // The observation pair; false, adding nothing to the keyframe, when the map
    // point refuses the observation (the densifier's write-back uses it too).
    static bool addObservationPair(SourceMapPoint& point, SourceKeyframe& keyframe, const AR::Math::Vec2F& pixel,
                                   const AR::Math::Vec2F& ideal, float inverseDepth);

protected:
    // Only the derived commands build one. More than two frame informations
    // are reported and the first two kept.
    MapCommandAddKeyframeBase(Config_Vesk& config, const FrameInfoVector& frameInfos, const CameraVectorPtr& cameras);

    // The observations of a list's located points (status 6); how many were added.
    static size_t addLocatedObservations(const ObservedMapPointVector& list, SourceKeyframe& keyframe,
                                         SourceMap& map);
    // Rig camera c's ideal point of a pixel: through its rolling-shutter
    // correction at the point's depth in the keyframe when that is on, else
    // the plain undistortion. False when the conversion fails.
    bool pixelToIdeal(int cameraIndex, const SourceKeyframe& keyframe, const AR::Math::Vec3F& worldPoint,
                      const AR::Math::Vec2F& pixel, AR::Math::Vec2F& ideal) const;
    // Frame number of camera c's frame information (-1 without one).
    int32_t frameNumber(int cameraIndex) const;
    const AR::CV::FullCamera<float>* rigCamera(int cameraIndex) const;
};

} // namespace Mapper
} // namespace SLAM
