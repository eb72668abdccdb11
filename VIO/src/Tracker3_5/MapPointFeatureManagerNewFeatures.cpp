// The second half of the map-point feature manager: keypoint masks, the
// image features' filter updates, new features from keypoints and stereo
// matches, promotion of triangulated image features and the keyframe decision.
#include "Tracker3_5/MapPointFeatureManager.h"

#include "Common/VIO/Debugging.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace VIO {

namespace {
// The comparison is strict: loggingAbove(3) is true from level 4 on.
bool loggingAbove(int level) { return int(AR::Common::Logger::getInstance().getLevel()) > level; }

// Gives null when k is past the list, the slot is empty or the image is flagged unavailable, so
// callers need just one test. Here k serves both as list position and as camera index. The pointer
// stays owned by pyramids and must not outlive it.
const ImgPyramid8UWithIdx* availablePyramid(const ImgPyramids& pyramids, uint32_t k) {
    if (k >= pyramids.mImgPyrVector.size() || !pyramids.mImgPyrVector[k] || !pyramids.isAvailable(int(k)))
        return nullptr;
    return pyramids.mImgPyrVector[k].get();
}

// A pointer list's entries as (feature list, index), taken before the feature
// lists grow: a growing list may move its features, and the pointers are then
// set again on the new storage. Entries into neither list stay as they are.
struct PointerSlots {
    std::vector<std::pair<int, uint32_t>> slots;

    // Finds the owning list by address range. A pointer to the third element of lists[0] becomes
    // (0, 2), and one into neither list keeps -1. It must run while the pointers are still valid,
    // that is, before the first append.
    void take(const AR::Common::Vector<MapPointFeature*>& pointers,
              const AR::Common::Vector<MapPointFeature>* const lists[2]) {
        slots.assign(pointers.size(), std::make_pair(-1, 0u));
        for (uint32_t i = 0; i < pointers.size(); ++i)
            for (int l = 0; l < 2; ++l) {
                const MapPointFeature* first = lists[l]->data();
                if (pointers[i] >= first && pointers[i] < first + lists[l]->size())
                    slots[i] = std::make_pair(l, uint32_t(pointers[i] - first));
            }
    }
    // Turns each slot back into an address in the list's present storage. This holds only if the
    // feature lists were just appended to in between: erasing or reordering features would make an
    // index name a different one. Both calls need the lists in the same order.
    void restore(AR::Common::Vector<MapPointFeature*>& pointers,
                 AR::Common::Vector<MapPointFeature>* const lists[2]) const {
        for (uint32_t i = 0; i < pointers.size() && i < slots.size(); ++i)
            if (slots[i].first >= 0)
                pointers[i] = lists[slots[i].first]->data() + slots[i].second;
    }
};

// Correction needs both the switch and recorded velocities; without velocities the camera is
// handled as if all rows were exposed at once.
bool rollingShutter(const AR::CV::FullCamera<float>& camera) {
    const auto& rs = camera.getRSCorrector();
    return rs.rsCorrectionEnable && !rs.velocities().empty();
}

// Both masks: every camera with an available image starts from an empty mask
// and a zero depth sum; fill(k, frame, camera index, mask) then builds it.
template <class Masks, class Depths, class Fill>
void forEachMask(const ImgPyramids& pyramids, Masks& masks, Depths& meanDepth, Fill fill) {
    // A camera without an available image is passed over before the reset, so its mask and depth
    // value stay as they were.
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size() && k < masks.size(); ++k) {
        const ImgPyramid8UWithIdx* pyr = availablePyramid(pyramids, k);
        if (!pyr)
            continue;
        const FrameId frameId = pyr->getFrameId();
        masks[k].clear();
        meanDepth[k] = 0.0f;
        fill(k, frameId, frameId.getCamIdx(), masks[k]);
    }
}

// A feature tracked in the frame masks its measurement and adds its depth to
// the sum; false for one not tracked there.
bool maskTracked(const MapPointFeature& f, const FrameId& frameId, int c, AR::Common::Vector<V2>& mask,
                 float& depthSum) {
    if (!f.getTrackStatus(frameId))
        return false;
    // Mask point and depth are added together, so the depth sum covers exactly the features masked
    // as tracked.
    mask.push_back(f.measurement(c).pix);
    depthSum += f.getDepthEstimate(frameId).depth;
    return true;
}
} // namespace

// Maps a pixel to a cell number, counted row by row, using camera 0's image size for every camera.
// With 8 columns over 640 pixels, x = 200 gives 2.5 and so column 2. Callers must test for -1
// before indexing the grid.
int MapPointFeatureManager::gridCell(const V2& pixel) const {
    const V2 size0 = (*mCalibration)[0].getIntrinsics().getSize();
    const int col = int((float(GRID_COLS) / size0(0)) * pixel(0));
    const int row = int((float(GRID_ROWS) / size0(1)) * pixel(1));
    const int cell = col + GRID_COLS * row;
    // A prediction of another camera may lie past camera 0's grid.
    return cell >= 0 && cell < GRID_COLS * GRID_ROWS ? cell : -1;
}

// Masks each map feature at most once per camera, at the best position known: its measurement if
// tracked, the rejected measurement if it is an outlier, otherwise the prediction if in view.
// Meanwhile mMeanDepth holds the sum of the tracked depths; addNewMapPointFeatures turns it into a
// mean.
void MapPointFeatureManager::createSimpleMask(const ImgPyramids& pyramids) {
    forEachMask(pyramids, mKeypointMasks, mMeanDepth,
                [&](uint32_t k, const FrameId& frameId, int c, AR::Common::Vector<V2>& mask) {
                    for (const MapPointFeature& f : mMapFeatures) {
                        if (maskTracked(f, frameId, c, mask, mMeanDepth[k]))
                            continue;
                        if (f.mCurrentTrack[c].mOutlier)
                            mask.push_back(f.mCurrentTrack[c].mCurrentMeasurement.pix);
                        else if (f.inView(c))
                            mask.push_back(f.predictedPixel(c));
                    }
                });
}

// Masks tracked features just as createSimpleMask does, but untracked ones only in proportion to
// how well tracking works in their cell. Where the selected features were mostly lost, few
// predictions are masked, and new keypoints can be found there.
void MapPointFeatureManager::createMaskForNewFeats(const ImgPyramids& pyramids) {
    constexpr int CELLS = GRID_COLS * GRID_ROWS;
    int32_t* inViewCount = mMaskGrid[0];
    int32_t* trackedRatio = mMaskGrid[1];
    int32_t* counter = mMaskGrid[2];
    forEachMask(pyramids, mKeypointMasks, mMeanDepth,
                [&](uint32_t k, const FrameId& frameId, int c, AR::Common::Vector<V2>& mask) {
                    // Row by row: a pointer walking from one row into the next is out of bounds.
                    for (int32_t(&row)[CELLS] : mMaskGrid)
                        std::fill(row, row + CELLS, 0);
                    // The success rate comes from the selected features alone, while the masking
                    // below runs over all map features.
                    for (const MapPointFeature* f : mSelectedMapFeatures) {
                        if (!f->inView(c))
                            continue;
                        const int cell = gridCell(f->predictedPixel(c));
                        if (cell < 0)
                            continue;
                        ++inViewCount[cell];
                        trackedRatio[cell] += f->getTrackStatus(frameId);
                    }
                    // Converts the counts to tenths, rounded down: 3 tracked out of 4 in view give
                    // int(7.5) = 7. A cell without selected features in view gets 0, which also
                    // avoids dividing by zero.
                    for (int i = 0; i < CELLS; ++i)
                        trackedRatio[i] =
                            inViewCount[i] > 0 ? int(10.0f * float(trackedRatio[i]) / float(inViewCount[i])) : 0;
                    for (const MapPointFeature& f : mMapFeatures) {
                        // maskTracked has to come first in this condition, because it also adds
                        // the mask point and the depth of a tracked feature. Only untracked
                        // features in view go on to the cell rule.
                        if (maskTracked(f, frameId, c, mask, mMeanDepth[k]) || !f.inView(c))
                            continue;
                        // Of every ten untracked features of a cell, as many
                        // are masked as the cell's tracked tenths.
                        const int cell = gridCell(f.predictedPixel(c));
                        if (cell < 0)
                            continue;
                        // With a ratio of 7, the features met at counter values 0 to 6 are masked
                        // and those at 7, 8 and 9 are not; then the counter starts again. A ratio
                        // of 10 masks all of them, a ratio of 0 none.
                        if (trackedRatio[cell] > counter[cell])
                            mask.push_back(f.predictedPixel(c));
                        counter[cell] = counter[cell] == 9 ? 0 : counter[cell] + 1;
                    }
                });
}

// Runs the frame's feature creation in a fixed order: masks, filter updates of the image features,
// keypoint detection, keyframe decision, new features, promotion. Each step reads what earlier
// ones left in the members or in stats. Returns whether the frame became a keyframe.
bool MapPointFeatureManager::addNewMapPointFeatures(const SE3Pose& pose, const ImgPyramids& pyramids,
                                                    bool firstKeyframe, bool stereoMapper, KPI::Stats& stats) {
    const SensorFusionParameters& p = *mParameters;
    const uint32_t previousSize = mMapFeatures.size();

    // The frame's selections are still read after this call (tracking results
    // for the mapper, coverage); new features must not leave them dangling.
    AR::Common::Vector<MapPointFeature>* const lists[2] = {&mMapFeatures, &mImageFeatures};
    // Slot 0 holds the selected features, followed by three lists per camera, so camera 1 uses
    // slots 4 to 6. Any further list of pointers into the feature lists must be added here, with
    // the array sizes and both loops adjusted.
    AR::Common::Vector<MapPointFeature*>* pointerLists[1 + 3 * MAX_CAMERAS] = {&mSelectedMapFeatures};
    for (uint32_t c = 0; c < MAX_CAMERAS; ++c) {
        pointerLists[1 + 3 * c] = &mSelectionCandidates[c];
        pointerLists[2 + 3 * c] = &mCameraSelections[c];
        pointerLists[3 + 3 * c] = &mInliers[c];
    }
    PointerSlots slots[1 + 3 * MAX_CAMERAS];
    for (uint32_t k = 0; k < 1 + 3 * MAX_CAMERAS; ++k)
        slots[k].take(*pointerLists[k], lists);

    mStatsTiming.beginSection(true);
    // Remembers whether mMeanDepth now holds fresh sums or still the means of an earlier call.
    // Dividing an old mean by the track count would shrink it with each frame.
    const bool depthSumsGathered = p.SimplifiedTracker.maskMapFeatures;
    if (p.SimplifiedTracker.maskMapFeatures) {
        // Either mask has to be complete before the keypoint detector runs, as the detector
        // receives mKeypointMasks.
        if (p.SimplifiedTracker.useGridMask)
            createMaskForNewFeats(pyramids);
        else
            createSimpleMask(pyramids);
    }
    stats.timeMaskForKeypoint = mStatsTiming.getDurationMilliseconds(true);

    mStatsTiming.beginSection(true);
    temporaries.imageFeaturePositions.clear();
    bool reportedFull = false;
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size() && k < mMeanDepth.size(); ++k) {
        const ImgPyramid8UWithIdx* pyr = availablePyramid(pyramids, k);
        if (!pyr)
            continue;
        const FrameId frameId = pyr->getFrameId();
        const int c = frameId.getCamIdx();
        const SE3Pose T = cameraPose(c, pose);
        const int trackedMap = k == 0 ? stats.numMapTrackedL : stats.numMapTrackedR;
        // A sum of 30 over 12 tracked map features gives 2.5. With nothing tracked the default of
        // 2 applies, which also prevents a division by zero. The result is the starting depth for
        // new features without a stereo partner.
        if (depthSumsGathered)
            mMeanDepth[k] = trackedMap > 0 ? mMeanDepth[k] / float(trackedMap) : 2.0f;
        else if (!(mMeanDepth[k] > 0.0f))
            mMeanDepth[k] = 2.0f;  // without masks no sum was gathered: keep the last mean

        for (const MapPointFeature& f : mImageFeatures) {
            if (!f.inView(c))
                continue;
            const auto& track = f.mCurrentTrack[c];
            // A tracked or rejected feature has a measurement in this frame, which is closer to
            // the image than the prediction; only a feature with neither falls back on the
            // predicted pixel.
            const V2 pix = (!f.getTrackStatus(frameId) && !track.mOutlier) ? track.mPredictedLocationPix
                                                                           : track.mCurrentMeasurement.pix;
            // Positions beyond the limit are dropped, and the report appears once per call however
            // many are lost. A dropped feature cannot keep new keypoints away from itself later.
            if (temporaries.imageFeaturePositions.size() >= MAX_IMAGE_FEATURE_POSITIONS) {
                if (!reportedFull)
                    AR_REPORT("current_size<MAX_SIZE");
                reportedFull = true;
                continue;
            }
            temporaries.imageFeaturePositions.push_back(pix + mCameraOffsets[k]);
        }

        // Each work item changes only its own feature, so the items need no lock among themselves.
        // They refer to the loop's local T and frameId, so all of them must be done before this
        // iteration ends.
        AR::Common::SharedPoolOfWorkerPool::dispatch(
            [&](unsigned i) {
                MapPointFeature& f = mImageFeatures[i];
                if (f.getTrackStatus(frameId))
                    f.updateFilter(f.measurement(c), &T);
            },
            unsigned(mImageFeatures.size()), AR::Common::WORKERPOOL_MULTI_THREADED);

        int triangulated = 0;
        // Counted after the filter updates, so a feature that converges with this very measurement
        // is included. One tracked in both cameras adds to both counts.
        for (const MapPointFeature& f : mImageFeatures)
            triangulated += f.getTrackStatus(frameId) && f.isFilterConverged();
        (k == 0 ? stats.numImageFeatsTriangulatedL : stats.numImageFeatsTriangulatedR) = triangulated;
    }
    stats.timeImageFeatsUpdate = mStatsTiming.getDurationMilliseconds(true);

    mKeypointDetector->detectKeypointsAndFindStereoMatches(mParameters, *mCalibration, mStereo, mKeypointMasks,
                                                           pyramids, stats);
    const Stereo::StereoFeatureMatchVector& matches = mKeypointDetector->mFeaturesToMatch;
    // Counts only matches that start from the left camera. This figure enters the keyframe
    // decision below.
    int stereoMatched = 0;
    for (const Stereo::StereoFeatureMatch& m : matches)
        stereoMatched += m.foundMatch() && m.mSourceCameraIdx == AR::CV::DEFAULT_LEFT_CAM_IDX;
    stats.numNewKeypointsStereoMatched = stereoMatched;

    // Decided before any feature is created, because stereo matches become map features only on a
    // keyframe.
    const bool keyframe = keyframeDue(p, stats, mNumTrackedMapFeatures, firstKeyframe, stereoMapper);

    mStatsTiming.beginSection(true);
    spawnNewMapPointFeatureTracks(matches, pyramids, pose, keyframe, stats);
    stats.timeCreateNewFeats = mStatsTiming.getDurationMilliseconds(true);

    if (keyframe) {
        const ImgPyramid8UWithIdx* p0 = availablePyramid(pyramids, 0);
        const ImgPyramid8UWithIdx* p1 = availablePyramid(pyramids, 1);
        // A promoted copy is appended before the original is marked.
        for (uint32_t i = 0; i < mImageFeatures.size(); ++i) {
            // Tracks in camera 1 matter only with the stereo mapper; without it, a feature seen by
            // camera 1 alone is neither promoted nor given a new keyframe observation.
            const bool tracked0 = p0 && mImageFeatures[i].getTrackStatus(p0->getFrameId());
            const bool tracked1 = stereoMapper && p1 && mImageFeatures[i].getTrackStatus(p1->getFrameId());
            if (!tracked0 && !tracked1)
                continue;
            // A converged feature moves to the map as a copy that keeps its id. The original is
            // only marked and stays in place, so the indices held in slots remain valid.
            if (mImageFeatures[i].isFilterConverged()) {
                mMapFeatures.push_back(mImageFeatures[i]);
                mImageFeatures[i].mMarkedForRemoval = true;
            } else {
                // A feature not yet converged takes its current measurement as keyframe
                // observation, from camera 0 if it was tracked there and otherwise from camera 1.
                mImageFeatures[i].setKfObservation(mImageFeatures[i].measurement(tracked0 ? 0 : 1));
            }
        }
    }

    // Covers stereo features created by spawnNewMapPointFeatureTracks as well as promoted image
    // features. All three statistics receive this same total.
    const int added = int(mMapFeatures.size()) - int(previousSize);
    stats.numStateFeaturesAdded = added;
    stats.numOSFeatAdded = added;
    stats.numOSFeatAddedWithStereo = added;
    if (loggingAbove(3)) {
        AR_LOG_INFO("addNewMapPointFeatures:: num new features added = %d, new size of slice = %zu, previous size of "
                    "slice = %d",
                    added, size_t(mMapFeatures.size()), int(previousSize));
        AR_LOG_INFO("addNewMapPointFeatures:: adding keyframe or not %d", keyframe ? 1 : 0);
    }
    // Must follow the last append to either feature list. A return added anywhere between take and
    // this loop would leave the selections pointing at old storage.
    for (uint32_t k = 0; k < 1 + 3 * MAX_CAMERAS; ++k)
        slots[k].restore(*pointerLists[k], lists);
    return keyframe;
}

// Compares the points that a keyframe would add with the larger of a fixed threshold and a fifth
// of the tracked points. With a threshold of 20 and 150 tracked points, 30 new ones are needed;
// with 50 tracked points the threshold of 20 decides.
bool MapPointFeatureManager::keyframeDue(const SensorFusionParameters& p, const KPI::Stats& stats,
                                         int numTrackedMapFeatures, bool firstKeyframe, bool stereoMapper) {
    const int threshold = firstKeyframe ? int(p.SimplifiedTracker.minNewFeaturesForFirstKfinMapComp)
                                        : p.SimplifiedTracker.minNewFeaturesForKfCreation;
    int newPoints = stats.numNewKeypointsStereoMatched;
    // For the first keyframe only stereo matches count as new points; triangulated image features
    // join in from the second on.
    if (!firstKeyframe) {
        newPoints += stats.numImageFeatsTriangulatedL;
        if (stereoMapper)
            newPoints += stats.numImageFeatsTriangulatedR;
    }
    // With the stereo mapper this adds the image features tracked in both cameras to the tracked
    // map features, otherwise it is just the map features tracked in the left image.
    const int trackedPoints = stereoMapper ? stats.numImageFeatsTrackedL + stats.numImageFeatsTrackedR +
                                                 numTrackedMapFeatures
                                           : stats.numMapTrackedL;
    return newPoints >= std::max(threshold, int(0.2f * float(trackedPoints)));
}

// Turns keypoints into features: with a stereo partner into map features, on keyframes only, and
// without one into image features while the camera's budget lasts. A keypoint that fails any step
// is skipped. Appending may move the feature lists, so the caller must restore its pointers
// afterwards.
void MapPointFeatureManager::spawnNewMapPointFeatureTracks(const Stereo::StereoFeatureMatchVector& matches,
                                                           const ImgPyramids& pyramids, const SE3Pose& pose,
                                                           bool keyframe, KPI::Stats& stats) {
    const SensorFusionParameters& p = *mParameters;
    temporaries.camFromWorld.clear();
    temporaries.worldFromCam.clear();
    temporaries.numMonoCandidates.clear();
    const uint32_t numPyramids = std::min<uint32_t>(uint32_t(pyramids.mImgPyrVector.size()), MAX_CAMERAS);
    for (uint32_t k = 0; k < numPyramids; ++k)
        temporaries.numMonoCandidates.push_back(0);

    const int maxImageFeatures = int(p.SimplifiedTracker.maxImageFeatures);
    int room = maxImageFeatures - int(mImageFeatures.size());
    if (room < 0) {
        AR_REPORT("mParameters->SimplifiedTracker.maxImageFeatures >= mImageFeatures.size()");
        room = 0;
    }
    // A full image feature list does not stop a keyframe, since stereo matches go into the map
    // list. Returning here leaves the statistics on newly created features untouched.
    if ((room == 0 && !keyframe) || !mImageFeatureTree)
        return;

    // Each item writes only the stack of its own camera. A camera without an image keeps its
    // former stack, which is not used because its keypoints are skipped below.
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned k) {
            const ImgPyramid8UWithIdx* pyr = availablePyramid(pyramids, k);
            if (pyr && k < mImageStacks.size())
                mImageStacks[k] = AR::CV::ImageStackT::create(*pyr);
        },
        numPyramids, AR::Common::WORKERPOOL_MULTI_THREADED);

    for (uint32_t k = 0; k < numPyramids; ++k) {
        // One transform is stored for each k, even without a calibration entry, so that both lists
        // can be indexed by camera. The plain pose only fills the gap: keypoints of such a camera
        // are skipped.
        const SE3Pose T = k < mCalibration->size() ? cameraPose(int(k), pose) : pose;
        temporaries.camFromWorld.push_back(T);
        temporaries.worldFromCam.push_back(T.inverse());
        int mono = 0;
        // With no room left the candidate counts stay 0, so both budgets are 0 and only stereo
        // matches can produce features.
        if (room > 0)
            for (const Stereo::StereoFeatureMatch& m : matches)
                mono += !m.foundMatch() && m.mSourceCameraIdx == int(k);
        temporaries.numMonoCandidates[k] = mono;
    }

    // Both cameras' positions share one quadtree through their offsets.
    mImageFeatureTree->reset();
    const V2 size0 = (*mCalibration)[0].getIntrinsics().getSize();
    const V2 lower(0.0f, 0.0f), upper = size0 * 2.0f;
    // Only image features that existed before this call enter the tree. Those created below are
    // not added, so they do not keep later keypoints away.
    for (const V2& q : temporaries.imageFeaturePositions)
        if (q(0) > lower(0) && q(1) > lower(1) && !(q(0) > upper(0)) && !(q(1) > upper(1)))
            mImageFeatureTree->addPoint(&q);

    // The budget of new image features, split between the cameras.
    AR::Common::SmallVector<int, MAX_CAMERAS> budget = temporaries.numMonoCandidates;
    // Padded with zeros because the split below reads entries 0 and 1 even when there is just one
    // pyramid.
    while (budget.size() < MAX_CAMERAS)
        budget.push_back(0);
    // With room for 100, candidates of 80 and 70 are cut to 50 each. For 80 and 30 the smaller
    // side keeps its 30 and the larger gets the remaining 70. If both exceed half of an odd room,
    // one place stays free.
    if (budget[0] + budget[1] > room) {
        const int half = room / 2;
        if (budget[0] > half && budget[1] > half) {
            budget[0] = budget[1] = half;
        } else if (budget[0] > half) {
            if (budget[1] > room)
                AR_REPORT("numImageFeaturestoAdd >= temporaries.numMonoCandidates[AR::CV::DEFAULT_RIGHT_CAM_IDX]");
            budget[0] = room - budget[1];
        } else {
            if (budget[0] > room)
                AR_REPORT("numImageFeaturestoAdd >= temporaries.numMonoCandidates[AR::CV::DEFAULT_LEFT_CAM_IDX]");
            budget[1] = room - budget[0];
        }
    }
    // These are the budgets, written before the loop; candidates dropped there can make the number
    // actually created smaller.
    stats.numImageFeatsNewlyCreatedL = budget[0];
    stats.numImageFeatsNewlyCreatedR = budget[1];

    const float varPixelNoise = p.Measurementnoise.varPixelNoise;
    int stereoCreated = 0;
    for (const Stereo::StereoFeatureMatch& m : matches) {
        const int c = m.mSourceCameraIdx;
        const bool partner = m.foundMatch();
        if (c < 0 || uint32_t(c) >= numPyramids || uint32_t(c) >= mCalibration->size())
            continue;
        const ImgPyramid8UWithIdx* pyr = availablePyramid(pyramids, uint32_t(c));
        if (!pyr)
            continue;
        // A stereo match needs a keyframe but no budget, while a keypoint without partner needs
        // budget but no keyframe.
        if (partner ? !keyframe : budget[uint32_t(c)] <= 0)
            continue;
        const V2& q = m.mKeypoint;
        if (!partner) {
            // The keypoint gets the same camera offset as the positions in the tree; without it,
            // it would be compared with features in the wrong part of the tree. Stereo matches
            // skip this distance test.
            const V2 shifted = q + mCameraOffsets[uint32_t(c)];
            const auto& nearest = mImageFeatureTree->getKNearestNeighboursWithDistanceNR(&shifted, 1);
            if (nearest.size() > 0 && nearest[0].distance < 4.0f)
                continue;
        }
        const FrameId frameId = pyr->getFrameId();
        DepthEst depth;
        if (partner) {
            depth = m.mDepthEst;
        } else {
            const float d = mMeanDepth[uint32_t(c)];
            // Starts from the camera's mean depth d with a spread chosen so that the inverse depth
            // has variance 3 for any d. For d = 2 the deviation is about 6.93; divided by d * d =
            // 4 this gives 1.732, whose square is 3. The check below confirms it.
            depth = DepthEst(d, std::sqrt(3.0f) * d * d, DepthEst::DEFAULTPRIOR, frameId);
            const float invSd = depth.depthStd / (d * d);
            if (!(std::fabs(invSd * invSd - 3.0f) < 1e-5f))
                AR_REPORT("fabs(AR::Math::sq(initDepthEst.getInverseDepthSD()) - initInvDepthVar) < 1e-5");
        }

        const AR::CV::FullCamera<float>& camera = (*mCalibration)[uint32_t(c)];
        const bool rs = rollingShutter(camera);
        V3 pointInCamera;
        // Both branches yield the 3D point in the camera's frame for the pixel and depth. The
        // corrector also fills two pixel outputs that are not needed further on. The negated
        // comparison in the other branch rejects a depth that is not a number along with zero and
        // negative ones.
        if (rs) {
            V2 pixelGS, idealGS;
            if (!camera.getRSCorrector().correct(pointInCamera, pixelGS, idealGS, q, depth.depth,
                                                 camera.getIntrinsics(), 0))
                continue;
        } else if (!(depth.depth > 0.0f) ||
                   !camera.getIntrinsics().tryUnprojectFromPix(q, pointInCamera, depth.depth)) {
            continue;
        }
        const V3 P = temporaries.worldFromCam[uint32_t(c)] * pointInCamera;
        PointWithCov meas(frameId);
        if (!getMeasurementWithCov(q, varPixelNoise, camera.getIntrinsics(), frameId, meas))
            continue;

        // Taken before init, so a failed init leaves a gap in the ids but never a duplicate. Steps
        // of 2 keep all ids from this counter equally odd or even.
        mNextImageFeatureId += 2;
        SE3Pose rsTransform;
        // The row q(1) selects the transform, as rows are exposed at different times. Without
        // rolling shutter init receives a null pointer instead of this default transform.
        if (rs)
            rsTransform = camera.getRSCorrector().getRSTransform(q(1), false, 0);
        MapPointFeature f;
        // Without a reference patch the feature could never be tracked.
        if (!f.init(meas, P, mNextImageFeatureId, pyramids, mImageStacks[uint32_t(c)],
                    temporaries.camFromWorld[uint32_t(c)], temporaries.worldFromCam[uint32_t(c)], -1,
                    rs ? &rsTransform : nullptr))
            continue;
        if (loggingAbove(4))
            AR_LOG_VERBOSE(partner ? " Stereo spawnNewFeatureTracks image features: id %d coordsToMatch[k]=%f,%f "
                                     "camera=%d"
                                   : " Mono spawnNewFeatureTracks image features: id %d coordsToMatch[k]=%f,%f "
                                     "camera=%d",
                           mNextImageFeatureId, double(q(0)), double(q(1)), c);

        if (partner) {
            // The match supplies the partner's pixel with its own frame id, so the new map feature
            // starts with observations in both cameras.
            const PointWithCov& other = m.mKeypointCovRight;
            // The partner's track belongs to the same frame of the other camera.
            f.prepareTrackingNewFrame(other.frameId, other.pix, true);
            f.applyNewMeasurement(other, true, false, 0.0f, nullptr);
            f.setDepthEstimate(depth, false);
            mMapFeatures.push_back(f);
            // Reaching the limit ends the whole loop, so keypoints without partner that come later
            // in the list are not handled either.
            if (++stereoCreated >= p.SimplifiedTracker.maxSliceFeaturesToTrack)
                return;
        } else {
            if (budget[uint32_t(c)] <= 0)
                AR_REPORT("temporaries.numMonoCandidates[camIdx] > 0");
            f.setDepthEstimate(depth, true);
            // Budget is spent only on features actually stored; keypoints skipped earlier leave
            // their place to later ones of the same camera.
            mImageFeatures.push_back(f);
            --budget[uint32_t(c)];
        }
    }
}

} // namespace VIO
