/*
 * Finds the map features visible in one camera again in the current frame, by normalised
 * cross-correlation of 8x8 patches from coarse to fine. NCCTrackerImpl::doNCCTracking builds one
 * TrackableFeature per visible feature, cuts a warped patch per pyramid level out of its keyframe,
 * then calls trackOnLevel from the coarsest level down to 0. Each level queues search items, runs
 * them as one batch and writes result and location back into the feature, where the next finer
 * level picks them up. A result other than CLIPPING (not matched yet) or SUCCESS takes the feature
 * out of the remaining levels. assignMeasurementsToMapPoints reads the features left by that run,
 * so it has to come after it.
 */
#include "New6DOF/NCCTracker.h"

#include "New6DOF/DebugDraw.h"
#include "New6DOF/Keyframe.h"
#include "New6DOF/MapFeature.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/MathDebugging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace New6DOF {

namespace {

using PM = AR::CV::PatchMatch8x8;

// Indexed directly by TrackResult, so the order must follow the enum; a value added there without
// a name here would leave a null pointer at the end.
const char* const kResultNames[NUM_TRACK_RESULTS] = {
    "SUCCESS",          "AREA_TOO_LARGE",      "CLIPPING",           "NO_GOOD_MATCH",        "HIGH_MEAN_RATIO",
    "HIGH_CONTRAST_RATIO", "LOW_PATCH_CONTRAST", "LOW_IMAGE_CONTRAST", "INVALID_METHOD",       "INVALID_SEARCH_REGION",
    "KPE_ERROR",        "AMBIGUOUS",           "TOO_WEAK",           "PATCH_EXTRACT_FAILED", "COMPUTE_WARP_FAILED",
    "BACKFACING_POINT", "NO_RESULTS"};

bool atLeast(AR::Common::Logger::LEVEL level) { return AR::Common::Logger::getInstance().getLevel() >= level; }

// Null means there is nothing to draw on: no debug map, no entry for this camera, or an entry
// without pixels.
AR::CV::Image<AR::CV::Pixel24>* debugImageOf(const DebugImagePtr& debug, const AR::CV::CamImageId& cam) {
    if (!debug)
        return nullptr;
    auto it = debug->find(cam);
    return it == debug->end() || !it->second.pixels() ? nullptr : &it->second;
}

// Null for a camera without images or a level outside the pyramid; only the second case is logged.
// The pointer refers into the pyramid obtained from data, so it must not be kept longer than that.
const AR::CV::Image8* levelOf(const ImageData& data, const AR::CV::CamImageId& cam, int level) {
    if (!data.isAvailable(cam))
        return nullptr;
    const VIO::ImgPyramid8UWithIdx& pyr = data.getImgPyramid(cam);
    if (level < 0 || level >= pyr.numLevels()) {
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
    return &pyr.level(level);
}

} // namespace

TrackResult patchMatchResultToTrackResult(PM::RESULT result) {
    const int32_t code = int32_t(result);
    // The matcher's codes run downwards from -1000 and map onto the first eleven TrackResult
    // values: -1003 gives -1000 + 1003 = 3, which the name table lists as NO_GOOD_MATCH.
    // Reordering those enum values would break this arithmetic.
    if (code <= -1000 && code >= -1010)
        return TrackResult(-1000 - code);
    AR::Common::logError("0 && \"Unhandled enum\"", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return KPE_ERROR;
}

std::string trackResultToString(TrackResult result) {
    if (int(result) >= 0 && int(result) < NUM_TRACK_RESULTS)
        return kResultNames[result];
    AR::Common::logError("0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return "ERROR!";
}

// Logs the tally when the object goes out of scope, so the counts must be complete by then.
// Results that did not occur are left out.
TrackingStats::~TrackingStats() {
    if (!atLeast(AR::Common::Logger::INFO))
        return;
    AR_LOG_INFO("Tracking results at level:");
    for (int i = 0; i < NUM_TRACK_RESULTS; ++i)
        if (counts[i] > 0)
            AR_LOG_INFO("%s: %d", kResultNames[i], counts[i]);
}

TrackingInputs::TrackingInputs(const New6DOFParams& params, TarqSession& /*session*/) : parameters(params) {
    // The index equals the radius, so circles[0] stays unset; setupOneFeature picks from radii 3
    // to 5.
    for (int r = 1; r <= 5; ++r)
        circles[r] = std::make_shared<AR::CV::RasterCircle>(r);
    // The flags in here last only until the first trackOnLevel, which sets them again for its
    // level.
    config = PM::CONFIG{PM::NCC, -128.0f, -1.0f, -1.0f, 5, 0, 70.0f, 8};
    if (params.NCC.useIlmo)
        AR_LOG_WARNING("NCC.useIlmo is set but no visual-analytics engine exists here: no NCC search runs; set "
                       "NCC.useIlmo false to track");
}

// Places four search centres around c, up to 5 pixels away on each axis, and returns them relative
// to c. Centres are kept at least 5 pixels from the low edge and at most at size - 6. For a width
// of 640 and c at 8, lo is max(3, 5) = 5 and hi is min(634, 13) = 13, so the x offsets are -3 and
// +5. The checks only log; the offsets are filled in regardless.
void TrackingInputs::setupOffsets(const AR::Math::Vec2I& size, const AR::Math::Vec2I& c,
                                  AR::Math::Vec2I (&offsets)[4]) const {
    if (!parameters.NCC.support2x2tiles)
        AR::Common::logError("parameters.NCC.support2x2tiles", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    int lo[2], hi[2];
    for (int dim = 0; dim < 2; ++dim) {
        lo[dim] = std::max(c(dim) - 5, 5);
        hi[dim] = std::min(size(dim) - 6, c(dim) + 5);
        if (lo[dim] > c(dim))
            AR::Common::logError("minXY(dim) <= 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        if (hi[dim] < c(dim))
            AR::Common::logError("maxXY(dim) >= 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        if (lo[dim] >= hi[dim])
            AR::Common::logError("minXY(dim) < maxXY(dim)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    offsets[0] = AR::Math::Vec2I(lo[0] - c(0), lo[1] - c(1));
    offsets[1] = AR::Math::Vec2I(lo[0] - c(0), hi[1] - c(1));
    offsets[2] = AR::Math::Vec2I(hi[0] - c(0), hi[1] - c(1));
    offsets[3] = AR::Math::Vec2I(hi[0] - c(0), lo[1] - c(1));
}

// Queues the search items of one feature for level L and returns whether it did. A feature skipped
// for lying too near the border keeps its result, so one still at CLIPPING gets another chance on
// the next finer level, where the same margin covers less of the scene.
bool TrackingInputs::setupOneFeature(const ImageData& imageData, int L, TrackableFeature& feature) {
    if (feature.result != SUCCESS && feature.result != CLIPPING)
        return false;
    const VisibleFeature& vis = *feature.visibleFeature;
    const AR::CV::Image8* image = levelOf(imageData, vis.camIdx, L);
    if (!image)
        return false;
    const int w = image->width(), h = image->height();
    // Locations are held in level 0 pixels; the fraction is dropped before the shift, so 325.7 on
    // level 2 becomes 325 >> 2 = 81.
    const AR::Math::Vec2I locSmall(int(feature.location(0)) >> L, int(feature.location(1)) >> L);
    // This only logs. A point outside the image also fails the border test further down, so it is
    // not queued.
    if (!(0 <= locSmall(0) && locSmall(0) < w && 0 <= locSmall(1) && locSmall(1) < h)) {
        if (atLeast(AR::Common::Logger::ERROR))
            AR::Common::logMultilineString("level=" + std::to_string(L) + " " + AR::Math::to_string(feature.location) +
                                               AR::Math::to_string(locSmall),
                                           AR::Common::Logger::ERROR);
        AR::Common::logError("smallIm.isInside(locSmall)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    if (int(feature.patches.size()) < L + 1)
        return false;
    const bool ilmo = parameters.NCC.useIlmo;
    const int lo = ilmo ? 9 : 8;
    // With useIlmo off, a 640x480 level accepts x from 8 to 629 and y from 8 to 471, limits
    // included.
    if (!(lo <= locSmall(0) && locSmall(0) <= w - (ilmo ? 10 : 11) && lo <= locSmall(1) &&
          locSmall(1) <= h - (ilmo ? 10 : 9)))
        return false;
    if (atLeast(AR::Common::Logger::INFO))
        AR::Common::logMultilineString("level=" + std::to_string(L) + " camIdx=" + std::string(vis.camIdx.getName()) +
                                           " Tracking orig " + AR::Math::to_string(feature.location) + " small " +
                                           AR::Math::to_string(locSmall),
                                       AR::Common::Logger::INFO);
    // The uncertainty is in level 0 pixels as well, so 30 pixels are a radius of 7.5 on level 2.
    // It matters only for a feature without a match so far: above 7 the search is split into four
    // tiles.
    const float r = vis.uncertainty / float(1 << L);
    const bool pending = feature.result == CLIPPING;
    AR::Math::Vec2I offsets[4] = {AR::Math::Vec2I(0, 0), AR::Math::Vec2I(0, 0), AR::Math::Vec2I(0, 0),
                                  AR::Math::Vec2I(0, 0)};
    int numOffsets = 1;
    if (pending && r > 7.0f) {
        setupOffsets(AR::Math::Vec2I(w, h), locSmall, offsets);
        numOffsets = 4;
    }
    // A feature matched on a coarser level is already well placed and needs only the radius 3
    // circle. Otherwise the shape grows with r: 4.5 takes circle 5, and anything above 5 takes the
    // box. These shapes are members of this object, so queued pointers rely on it staying alive.
    AR::CV::RasterShapePtr shape;
    if (!pending)
        shape = circles[3].get();
    else if (r > 5.0f)
        shape = &box;
    else if (r > 4.0f)
        shape = circles[5].get();
    else if (r > 3.0f)
        shape = circles[4].get();
    else
        shape = circles[3].get(); // a NaN radius too
    // The four vectors run in parallel, one entry per tile. Tiles of one feature must stay
    // adjacent, because trackOnLevel finds them by comparing neighbouring feature pointers; those
    // pointers also forbid resizing the feature vector during a level.
    for (int i = 0; i < numOffsets; ++i) {
        templates.push_back(feature.patches[uint32_t(L)]);
        points.push_back(AR::Math::Vec2I(locSmall(0) + offsets[i](0), locSmall(1) + offsets[i](1)));
        shapes.push_back(shape);
        itemFeatures.push_back(&feature);
    }
    return true;
}

void TrackingInputs::doNCCTracking(const FullImageData& frame, int L, const AR::CV::CamImageId& camera) {
    if (!camera.isInit())
        AR_REPORT("camIdx.isInit()");
    // One list per queued item, emptied because resize keeps what the previous level left. The
    // early returns below then leave empty lists, which evalResults turns into NO_RESULTS.
    matchLists.resize(points.size());
    for (auto& list : matchLists) list.clear();
    if (points.empty() || !frame.imageData)
        return;
    if (parameters.NCC.useIlmo) {
        // No search path on the visual-analytics engine here.
        AR::Common::logError("0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    const AR::CV::Image8* image = levelOf(*frame.imageData, camera, L);
    if (!image) {
        AR::Common::logError("iter != mImgPyrVector.end() && *iter", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    const PM::RESULT res = matcher.findAllBatched(*image, templates.data(), points.data(), shapes.data(), config,
                                                  uint32_t(points.size()), 0.0f, matchLists.data());
    if (res != PM::OK)
        AR::Common::logError("res == CV::PatchMatch8x8::RESULT::OK", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// Gives the minimum score for level 0, where alone evalResults applies it. In adaptive mode the
// median of the good scores, times adaptiveThresh, can lower the configured value but not raise
// it. With 0.8 configured and best scores of 0.5, 0.6, 0.7 and 0.9, the median is 0.65; an
// adaptiveThresh of 0.9 makes that 0.585, which is returned.
float TrackingInputs::computeMatchStrengthThresh(int L) {
    const float configured = parameters.NCC.minMatchStrength;
    if (L > 0 || !parameters.NCC.adaptive)
        return configured;
    strongScores.clear();
    // Scores up to half the configured strength are left out, so that failed searches do not drag
    // the median down. Tiles count separately here, so one feature can contribute up to four
    // scores.
    for (const auto& list : matchLists)
        if (!list.empty() && list[0].score > 0.5f * configured)
            strongScores.push_back(list[0].score);
    if (strongScores.empty())
        return configured;
    const size_t n = strongScores.size();
    // nth_element puts the upper middle value at n / 2 with nothing larger before it, so for an
    // even count the largest of the front part is the lower middle value. A full sort is not
    // needed.
    std::nth_element(strongScores.begin(), strongScores.begin() + std::ptrdiff_t(n / 2), strongScores.end());
    float median = strongScores[n / 2];
    if (n % 2 == 0) {
        const float below = *std::max_element(strongScores.begin(), strongScores.begin() + std::ptrdiff_t(n / 2));
        median = 0.5f * (below + median);
    }
    const float adaptive = median * parameters.NCC.adaptiveThresh;
    if (std::isnan(adaptive))
        return configured;
    if (std::isnan(configured))
        return adaptive;
    return std::min(configured, adaptive);
}

// Joins the match lists of items first to last, both included, into one list for the feature, best
// score first. A single item is copied unchanged, including a failure code held in its score.
void TrackingInputs::mergeResults(size_t first, size_t last, PM::MatchSmallVector& merged) const {
    merged.clear();
    if (first == last) {
        merged = matchLists[first];
        return;
    }
    size_t total = 0;
    for (size_t i = first; i <= last; ++i) {
        const auto& list = matchLists[i];
        // A tile without a positive best score has no usable match. From the others two entries
        // are enough, since evalResults compares only the best match with its runner-up.
        if (list.empty() || !(list[0].score > 0.0f))
            continue;
        merged.push_back(list[0]);
        if (list.size() > 1)
            merged.push_back(list[1]);
        total += list.size();
    }
    if (merged.empty()) {
        // When no tile matched, the first tile's list is passed on so that its failure code still
        // reaches evalResults.
        merged = matchLists[first];
        return;
    }
    std::sort(merged.begin(), merged.end(), [](const PM::Match& a, const PM::Match& b) { return a.score > b.score; });
    size_t erased = 0;
    // Overlapping tiles can find the same spot twice, and the copy would make the feature look
    // ambiguous. The runner-up is therefore dropped while it lies less than one pixel from the
    // best: (40.3, 30.2) against (40, 30) has a squared distance of 0.13 and goes, while (52, 31)
    // stays and ends the loop. Later entries are not compared, as they are not used for the
    // decision.
    while (merged.size() > 1) {
        const AR::Math::Vec2F d = merged[1].position - merged[0].position;
        if (!(d(0) * d(0) + d(1) * d(1) < 1.0f))
            break;
        for (uint32_t k = 1; k + 1 < merged.size(); ++k)
            merged[k] = merged[k + 1];
        merged.resize(merged.size() - 1);
        ++erased;
    }
    if (atLeast(AR::Common::Logger::INFO))
        AR_LOG_INFO("Merged %zu matches from %zu tiles into %zu matches. %zu erased.", total, last - first + 1,
                    size_t(merged.size()), erased);
}

// Turns the merged matches into the feature's result and, on SUCCESS alone, a new location; a
// failure keeps the location from the previous level. The order of the tests matters: failure
// codes come first because they are stored as negative scores and would otherwise be judged as
// weak matches.
void TrackingInputs::evalResults(int L, const PM::MatchSmallVector& results, const ImageData& /*imageData*/,
                                 TrackableFeature& feature, float threshold, const DebugImagePtr& debug) const {
    if (results.size() >= 2 && !(results[0].score >= results[1].score))
        AR::Common::logError("results[0].score >= results[1].score", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (results.empty()) {
        feature.result = NO_RESULTS;
        return;
    }
    const float s0 = results[0].score;
    if (s0 < 0.0f) {
        feature.result = patchMatchResultToTrackResult(PM::RESULT(int32_t(s0)));
    } else if (results.size() >= 2 && results[1].score > s0 - parameters.NCC.matchDiffForAmbiguous) {
        feature.result = AMBIGUOUS;
    } else if (L == 0 && threshold > s0) {
        feature.result = TOO_WEAK;
    } else if (!AR::Math::isGoodVector(results[0].position)) {
        // A non-finite position would be taken as the location: refused, the old one kept.
        AR::Common::logError("AR::Math::isGoodVector(results[0].pos)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        feature.result = KPE_ERROR;
    } else {
        if (atLeast(AR::Common::Logger::INFO))
            AR_LOG_INFO("Tracked from %f %f l %d to...", double(feature.location(0)), double(feature.location(1)), L);
        feature.result = SUCCESS;
        // Scaled back to level 0 pixels, the unit the next level expects: (81.5, 40.25) on level 2
        // becomes (326, 161).
        feature.location = results[0].position * float(1 << L);
        if (atLeast(AR::Common::Logger::INFO))
            AR_LOG_INFO("...to %f %f.", double(feature.location(0)), double(feature.location(1)));
    }
    AR::CV::Image<AR::CV::Pixel24>* image = debugImageOf(debug, feature.visibleFeature->camIdx);
    if (!image || !(s0 > 0.0f))
        return;
    const AR::CV::Pixel24 colour = feature.result == TOO_WEAK    ? AR::CV::Pixel24{{0, 128, 0}}
                                   : feature.result == AMBIGUOUS ? AR::CV::Pixel24{{0, 255, 255}}
                                                                 : AR::CV::Pixel24{{0, 255, 0}};
    // An 8 pixel patch on level L covers 8 << L pixels of level 0, so 32 on level 2. For an
    // ambiguous feature both contenders are drawn.
    const int size = 8 << L;
    for (uint32_t k = 0; k < (feature.result == AMBIGUOUS ? 2u : 1u) && k < results.size(); ++k) {
        const AR::Math::Vec2F p = results[k].position * float(1 << L);
        AR::CV::Draw::drawSquare(*image, AR::Math::Vec2I(int(p(0)), int(p(1))), size, colour);
    }
}

// Handles one pyramid level: queue, search as a batch, then judge. The item vectors are reused
// between levels, so they are emptied before anything can return. Features that were not queued
// are not judged and leave with the result they came with.
void TrackingInputs::trackOnLevel(const FullImageData& frame, int L, const AR::CV::CamImageId& camera,
                                  std::vector<TrackableFeature>& features, const DebugImagePtr& debug) {
    config.flags = (L == parameters.NCC.levels - 1 && parameters.NCC.support2x2tiles) ? 2 : 8;
    templates.clear();
    points.clear();
    shapes.clear();
    itemFeatures.clear();
    if (!frame.imageData)
        return;
    for (TrackableFeature& f : features) {
        const bool ok = setupOneFeature(*frame.imageData, L, f);
        if (AR::CV::Image<AR::CV::Pixel24>* image = debugImageOf(debug, f.visibleFeature->camIdx))
            drawPlus(*image, f.location, ok ? AR::CV::Pixel24{{0, 0, 255}} : AR::CV::Pixel24{{0, 0, 128}});
    }
    doNCCTracking(frame, L, camera);
    // Needs the match lists of the whole batch, so it runs after the search and before the first
    // feature is judged.
    const float threshold = computeMatchStrengthThresh(L);
    PM::MatchSmallVector merged;
    for (size_t first = 0; first < itemFeatures.size();) {
        size_t last = first;
        // Extends last over the tiles of the same feature: items A A A A B give the runs 0 to 3
        // and 4 to 4.
        while (last + 1 < itemFeatures.size() && itemFeatures[last + 1] == itemFeatures[first])
            ++last;
        mergeResults(first, last, merged);
        evalResults(L, merged, *frame.imageData, *itemFeatures[first], threshold, debug);
        first = last + 1;
    }
}

std::unique_ptr<NCCTracker> NCCTracker::makeNCCTracker(const New6DOFParams& params, const Cameras& calibration,
                                                       const AR::CV::CamImageId& camId, TarqSession& session) {
    return std::make_unique<NCCTrackerImpl>(params, calibration, camId, session);
}

NCCTrackerImpl::NCCTrackerImpl(const New6DOFParams& params, const Cameras& c, const AR::CV::CamImageId& camId,
                               TarqSession& session)
    : parameters(params), calibration(c), camIdx(camId),
      trackingInputs(std::make_unique<TrackingInputs>(params, session)) {
    AR_ASSERT(camIdx.isInit());
}

// Fills allPatches with one entry per visible feature, ordered by source frame and image row, so
// that neighbouring entries tend to read nearby keyframe pixels.
void NCCTrackerImpl::setupExtractPatches(const VisibleFeatureSet& visible) {
    AR_ASSERT(allVisibleFeat.size()==0);
    for (const VisibleFeaturePtr& vis : visible.features) {
        const MapFeaturePtr mapFeat = vis->mapFeat.lock();
        // A feature without map feature or descriptor keeps key 0 and is still added;
        // extractPatches later marks it COMPUTE_WARP_FAILED, so it shows up in the statistics.
        int64_t key = 0;
        if (AR_CHECK(mapFeat) && mapFeat->getDescriptorPtr()) {
            const PointWithSqrtInfo& loc = mapFeat->getDescriptorPtr()->getLocation();
            key = loc.frameId.timestamp + int64_t(loc.pix(1));
            if (atLeast(AR::Common::Logger::INFO))
                AR_LOG_INFO("Predicted map feature %llu location at %f %f",
                            static_cast<unsigned long long>(mapFeat->getId()), double(vis->pos(0)),
                            double(vis->pos(1)));
        }
        allVisibleFeat.push_back({key, vis});
    }
    std::sort(allVisibleFeat.begin(), allVisibleFeat.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    AR_ASSERT(allPatches.size()==0);
    for (const auto& kv : allVisibleFeat) {
        TrackableFeature f;
        f.visibleFeature = kv.second;
        f.location = kv.second->pos;
        // CLIPPING is the starting value and means no match yet. A feature too close to the border
        // on every level also ends with it.
        f.result = CLIPPING;
        allPatches.push_back(f);
    }
    if (!(parameters.NCC.levels <= MAX_LEVELS))
        AR::Common::logError("parameters.NCC.levels <= MAX_LEVELS", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Drops the extra references to the visible features and leaves the list empty, as the check
    // at the top of the next call requires.
    allVisibleFeat.clear();
}

// Computes the 2x2 warp between the current view and the keyframe the descriptor came from.
// Returns false, leaving the matrix unset, when the map feature, its descriptor or its keyframe is
// gone.
bool NCCTrackerImpl::computeWarpMat(const VisibleFeaturePtr& visibleFeature, const OptimizablePose& trackingPose,
                                    AR::Math::Matrix22F& current2keyframe) const {
    const MapFeaturePtr mapFeat = visibleFeature->mapFeat.lock();
    if (!AR_CHECK(mapFeat) || !mapFeat->getDescriptorPtr())
        return false;
    const DescriptorPtr& desc = mapFeat->getDescriptorPtr();
    const KeyframePtr keyframe = desc->getKeyframe();
    if (!keyframe)
        return false;
    // Only an NCCDescriptor carries a normal; for other descriptor types a zero vector is passed
    // on.
    const auto* ncc = dynamic_cast<const NCCDescriptor*>(desc.get());
    const V3 normal = ncc ? ncc->normal : V3(0.0f, 0.0f, 0.0f);
    // The namespace is needed: inside the class the plain name would find this member function
    // instead of the free one.
    return New6DOF::computeWarpMat(normal, keyframe->pose_s.get(false).inverse(), trackingPose,
                                   calibration[desc->getFrameId().camId], calibration[visibleFeature->camIdx],
                                   mapFeat->getLocation_s(false), current2keyframe);
}

// Runs on several threads at once when multithreading is on, so it may write to its own feature
// only. Failures are recorded in the feature's result, which keeps setupOneFeature from queuing
// it.
void NCCTrackerImpl::extractPatches(TrackableFeature& feature, const OptimizablePose& trackingPose) const {
    AR::Math::Matrix22F W;
    if (!computeWarpMat(feature.visibleFeature, trackingPose, W)) {
        feature.result = COMPUTE_WARP_FAILED;
        return;
    }
    // Gone map feature, keyframe or images: no warp to sample from.
    const MapFeaturePtr mapFeat = feature.visibleFeature->mapFeat.lock();
    // The pointers are fetched again because computeWarpMat released its own on return, and the
    // weak reference may have expired since.
    const DescriptorPtr desc = mapFeat ? mapFeat->getDescriptorPtr() : nullptr;
    const KeyframePtr kf = desc ? desc->getKeyframe() : nullptr;
    const std::shared_ptr<ImageData> imData = kf ? kf->imageData : nullptr;
    if (!imData) {
        if (kf)
            AR::Common::logError("imData", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        feature.result = COMPUTE_WARP_FAILED;
        return;
    }
    const AR::CV::FrameId& id = desc->getFrameId();
    if (!(imData->getTimestamp() == id.timestamp))
        AR::Common::logError("imData.pyramids.getTimestamp() == desc->getFrameId().getTimestamp()", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
    if (!imData->isAvailable(id.camId)) {
        AR::Common::logError("imData.pyramids.isAvailable(desc->getFrameId().getCamIdx())", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
        feature.result = COMPUTE_WARP_FAILED;
        return;
    }
    // Patches for the different levels are all cut from the full resolution keyframe image; the
    // level is handed to extractPatch along with the warp.
    const AR::CV::Image8& refImage = imData->getImgPyramid(id.camId).level(0);
    if (!(refImage.getDataTimestamp() == id.timestamp))
        AR::Common::logError("refImage.getDataTimestamp() == desc->getFrameId().getTimestamp().data()", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
    // Runs upwards from 0 because setupOneFeature reads patches[L] by index. One failed level
    // rules the feature out for tracking altogether.
    for (int L = 0; L < parameters.NCC.levels; ++L)
        if (!extractPatch(desc->getLocation().pix, refImage, W, L, feature.patches)) {
            feature.result = PATCH_EXTRACT_FAILED;
            return;
        }
}

void NCCTrackerImpl::doNCCTracking(const FullImageData& frame, VisibleFeatureSet& visible,
                                   const OptimizablePose& trackingPose, TrackerCoreDebugInfo& debugInfo,
                                   TrackerCoreStatistics& stats) {
    AR_ASSERT(camIdx.isInit());
    // The previous frame's features stay available until here for assignMeasurementsToMapPoints;
    // setupExtractPatches expects an empty list.
    allPatches.clear();
    setupExtractPatches(visible);
    {
        Timer timer(stats.timingStats, "ExtractPatches");
        // Each call touches only allPatches[i], so the vector must not change size while the pool
        // works. The enclosing block ends this timer before the next one starts.
        AR::Common::SharedPoolOfWorkerPool::dispatch(
            [&](unsigned i) { extractPatches(allPatches[i], trackingPose); }, unsigned(allPatches.size()),
            parameters.multithreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED);
    }
    Timer timer(stats.timingStats, "NCCTracking");
    // Coarse levels come first, since a large uncertainty shrinks to a few pixels there: with 3
    // levels the order is 2, 1, 0, and each match narrows the next search.
    for (int level = parameters.NCC.levels - 1; level >= 0; --level)
        trackingInputs->trackOnLevel(frame, level, camIdx, allPatches, debugInfo.trackingImages);
}

// Attaches the tracked locations to their map features as measurements in the keyframe and returns
// how many were attached. Without a keyframe nothing is attached, but the statistics are still
// gathered.
size_t NCCTrackerImpl::assignMeasurementsToMapPoints(const KeyframePtr& keyframe, TrackerCoreStatistics& stats) {
    size_t made = 0;
    int oldFeatures = 0;
    {
        TrackingStats all;
        TrackingStats old; // declared last: logs first
        for (TrackableFeature& f : allPatches) {
            const MapFeaturePtr mapFeat = f.visibleFeature->mapFeat.lock();
            if (!AR_CHECK(mapFeat))
                continue;
            if (f.result == SUCCESS) {
                if (atLeast(AR::Common::Logger::INFO))
                    AR_LOG_INFO("Tracked map feature %llu at %f %f", static_cast<unsigned long long>(mapFeat->getId()),
                                double(f.location(0)), double(f.location(1)));
                PointWithSqrtInfo point;
                point.pix = f.location;
                // The -1 never reaches a map feature, because assign is called only when there is
                // a keyframe.
                point.frameId.timestamp = keyframe ? keyframe->getTimeStamp() : -1;
                point.frameId.camId = camIdx;
                if (!(camIdx == f.visibleFeature->camIdx))
                    AR_REPORT("camIdx == extractedPatches.visibleFeature->camIdx");
                // A match that cannot be converted is not assigned but still counts as SUCCESS
                // below, so the returned number can be smaller than the success statistic.
                if (keyframe && featureToIdeal(point, calibration[camIdx].getIntrinsics(), parameters)) {
                    mapFeat->assign(*keyframe, point, calibration);
                    ++made;
                } else if (atLeast(AR::Common::Logger::WARNING)) {
                    AR::Common::logMultilineString(
                        "featureToIdeal failed. Point tracked to location outside where distort/undistort is valid=" +
                            AR::Math::to_string(f.location),
                        AR::Common::Logger::WARNING);
                }
            }
            ++all.counts[f.result];
            // More than two trajectory entries make a feature old; those are tallied a second time
            // to show how established features fare.
            if (mapFeat->getTrajectory().size() > 2) {
                ++old.counts[f.result];
                ++oldFeatures;
            }
        }
        // Includes features whose map feature has expired, which the loop skips, so they count as
        // failures: 10 entries with 6 successes, 1 ambiguous and 1 expired give 10 - 6 - 1 = 3.
        const float n = float(allPatches.size());
        stats.performanceStats.addStat("CombinedMapFeatTrackSuccess", float(all.counts[SUCCESS]));
        stats.performanceStats.addStat("CombinedMapFeatTrackAmbig", float(all.counts[AMBIGUOUS]));
        stats.performanceStats.addStat("CombinedMapFeatTrackFail", n - float(all.counts[SUCCESS]) - float(all.counts[AMBIGUOUS]));
        stats.performanceStats.addStat("CombinedOldMapFeatTrackSuccess", float(old.counts[SUCCESS]));
        stats.performanceStats.addStat("CombinedOldMapFeatTrackAmbig", float(old.counts[AMBIGUOUS]));
        stats.performanceStats.addStat("CombinedOldMapFeatTrackFail",
                      float(oldFeatures) - float(old.counts[SUCCESS]) - float(old.counts[AMBIGUOUS]));
        AR_LOG_DEBUG("NCC %d/%zu success", all.counts[SUCCESS], allPatches.size());
    }
    return made;
}

} // namespace New6DOF
