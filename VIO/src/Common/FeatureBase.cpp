/*
 * Holds the state of one tracked image feature: a track per camera, a 3D location, and one stored
 * observation with image patches cut from a pyramid. A feature starts with init; then, for each
 * camera of a new frame, prepareTrackingNewFrame stores the prediction and
 * applyNewMeasurementInternal the result. That order matters, because a measurement has to carry
 * the frame id that was prepared. Calls reach the right track through the camera index inside the
 * frame id, and an index out of range is logged and ignored. Depth estimates take the same route
 * and are kept per camera.
 */
#include "Common/VIO/FeatureBase.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/MathDebugging.h"
#include "Common/VIO/FeatureDebugLogger.h"

#include <cmath>
#include <limits>

namespace VIO {

using AR::Math::isGoodVector;

namespace {
// Marks a pixel location as absent. Zero would not do, since (0, 0) is a real pixel.
const V2 kUnset(-1.0f, -1.0f);

// Lets callers skip building long messages that the current level would suppress.
bool loggingAt(AR::Common::Logger::LEVEL level) { return AR::Common::Logger::getInstance().getLevel() >= level; }
} // namespace

// ---------------------------------------------------------------------------
// TrackInOneCamera

void FeatureBase::TrackInOneCamera::clear() {
    mPredictedLocationPix = kUnset;
    mLastMeasuredLocationPix = kUnset;
    mCurrentMeasurement = PointWithCov(FrameId());
    mDepthEstimate = DepthEst();
    mTrackStatus = mInView = mClipped = mOutlier = mInlier = false;
}

// Starts a track from a detection, whose own location serves as the prediction. The depth estimate
// is not touched, so a reused track needs clear() first, as TrackInStereoCameras::init does.
void FeatureBase::TrackInOneCamera::init(const PointWithCov& meas) {
    mPredictedLocationPix = meas.pix;
    mLastMeasuredLocationPix = kUnset;
    mCurrentMeasurement = meas;
    mTrackStatus = true;
    mInView = true;
    mClipped = false;
    mOutlier = false;
    mInlier = false;
}

void FeatureBase::TrackInOneCamera::prepareForNewFrame(const FrameId& frameId, const V2& predictedloc, bool inView) {
    if (inView)
        AR_ASSERT(!inView || isInit(predictedloc));
    // Time may stand still but not run backwards between frames.
    AR_ASSERT(mCurrentMeasurement.frameId.getTimestamp() <= frameId.getTimestamp());
    // Has to come before the next line, which wipes the location being saved here.
    mLastMeasuredLocationPix = mCurrentMeasurement.pix;
    mCurrentMeasurement.pix = kUnset;
    mCurrentMeasurement.frameId = frameId;
    mPredictedLocationPix = predictedloc;
    mInView = inView;
    // Until a measurement is applied the track counts as lost in the new frame. The depth estimate
    // of the earlier frame stays.
    mTrackStatus = mClipped = mOutlier = mInlier = false;
}

// Completes the frame opened by prepareForNewFrame; the frame ids of both must agree. A failed
// measurement still needs that frame id, so that it can be matched, but must carry no location.
void FeatureBase::TrackInOneCamera::applyNewMeasurementInternal(const PointWithCov& measLoc, bool status,
                                                                bool clipped, int id) {
    if (measLoc.frameId != mCurrentMeasurement.frameId) {
        if (loggingAt(AR::Common::Logger::ERROR))
            AR::Common::logMultilineString("Meas loc id != predicted loc id: meas=" + measLoc.frameId.to_string() +
                                               " pred=" + mCurrentMeasurement.frameId.to_string() +
                                               " status=" + (status ? "1" : "0") + " id=" + std::to_string(id),
                                           AR::Common::Logger::ERROR);
        AR_ASSERT(measLoc.frameId == mCurrentMeasurement.frameId);
    }
    AR_ASSERT(status == measLoc.isInit());
    // A failure also resets the stored frame id, so a second result for the same frame would no
    // longer match. Call this once per prepared frame.
    mCurrentMeasurement = status ? measLoc : PointWithCov(FrameId());
    mTrackStatus = status;
    mClipped = clipped;
}

void FeatureBase::TrackInOneCamera::setDepthEstimate(const DepthEst& newDepth) {
    AR_ASSERT(newDepth.depthEstValid());
    // Within one frame the estimate may be replaced freely, and the two nested tests just log. An
    // estimate for another frame id has to be newer or come from a higher source, as checked
    // below.
    if (newDepth.frameId == mDepthEstimate.frameId) {
        if (newDepth.depthSource == mDepthEstimate.depthSource) {
            if (newDepth.depthSource == DepthEst::SET_FROM_STEREO)
                AR_LOG_VERBOSE("WARNING we stereo match OOS features 2x if we are immediately sorting to upgrade to "
                               "instate. TODO fix.");
            // NaN compares unequal to everything, so without these tests two missing depths would
            // be logged as different.
            if (!std::isnan(newDepth.depth) && !std::isnan(mDepthEstimate.depth) &&
                newDepth.depth != mDepthEstimate.depth)
                AR_LOG_VERBOSE("ERROR We found a different depth to the first time we matched!");
        }
    } else {
        // The order of the source enumerators acts as a ranking here; reordering them changes
        // which estimates are accepted.
        AR_ASSERT(newDepth.frameId.getTimestamp() > mDepthEstimate.frameId.getTimestamp() ||
                  newDepth.depthSource > mDepthEstimate.depthSource);
        if (newDepth.frameId.getTimestamp() == mDepthEstimate.frameId.getTimestamp() &&
            newDepth.depthStd > mDepthEstimate.depthStd)
            AR_LOG_WARNING("Depth uncertainty increases after stereo match (depth %fm std %fm to depth %fm std %fm).",
                           double(mDepthEstimate.depth), double(mDepthEstimate.depthStd), double(newDepth.depth),
                           double(newDepth.depthStd));
    }
    // The log messages above reject nothing: the new estimate replaces the old one even when its
    // deviation is larger.
    mDepthEstimate = newDepth;
}

const DepthEst& FeatureBase::TrackInOneCamera::getDepthEstimate(const FrameId& frameId) const {
    // Demands the exact frame, so that a depth left from an earlier frame is not taken for a
    // current one.
    AR_ASSERT(mDepthEstimate.frameId == frameId);
    return mDepthEstimate;
}

bool FeatureBase::TrackInOneCamera::getTrackStatus(const FrameId& frameId) const {
    // A lost track passes for any frame, since its stored frame id may have been reset. An unset
    // timestamp in the query skips the frame comparison.
    AR_ASSERT(!mTrackStatus || frameId.getTimestamp() == AR::Common::UNINIT_TIMESTAMP ||
              mCurrentMeasurement.frameId == frameId);
    return mTrackStatus;
}

const PointWithCov& FeatureBase::TrackInOneCamera::getCurrentMeasurement() const {
    // An outlier's measurement stays readable even when the track status is false.
    AR_ASSERT(mTrackStatus || mOutlier);
    return mCurrentMeasurement;
}

std::string FeatureBase::TrackInOneCamera::to_string() const {
    if (!mInView)
        return "Not in view\n";
    std::string text = "Last 2D=" + AR::Math::to_string(mLastMeasuredLocationPix) +
                       " Predicted 2D=" + AR::Math::to_string(mPredictedLocationPix);
    return text + (mTrackStatus ? mCurrentMeasurement.to_string() : std::string(" NOT TRACKED\n"));
}

// ---------------------------------------------------------------------------
// TrackInStereoCameras

FeatureBase::TrackInOneCamera* FeatureBase::TrackInStereoCameras::find(int camIdx) {
    if (camIdx < 0 || uint32_t(camIdx) >= mTracks.size()) {
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
    return &mTracks[uint32_t(camIdx)];
}

void FeatureBase::TrackInStereoCameras::clear() {
    for (auto& t : mTracks)
        t.clear();
}

void FeatureBase::TrackInStereoCameras::init(unsigned int numCameras, const PointWithCov& meas) {
    // After the resize: tracks it exposes again hold what they last held.
    mTracks.resize(numCameras);
    clear();
    // Just the camera that made the measurement starts as tracked and in view; the others stay
    // cleared. If its index is not below numCameras, no track starts.
    if (TrackInOneCamera* t = find(meas.frameId.getCamIdx()))
        t->init(meas);
}

// Touches a single camera, so it must be called once per camera; the others keep the flags of
// their previous frame.
void FeatureBase::TrackInStereoCameras::prepareForNewFrame(const FrameId& frameId, const V2& predictedloc,
                                                           bool inView) {
    if (TrackInOneCamera* t = find(frameId.getCamIdx()))
        t->prepareForNewFrame(frameId, predictedloc, inView);
}

void FeatureBase::TrackInStereoCameras::applyNewMeasurementInternal(const PointWithCov& measLoc, bool status,
                                                                    bool clipped, int id) {
    if (TrackInOneCamera* t = find(measLoc.frameId.getCamIdx()))
        t->applyNewMeasurementInternal(measLoc, status, clipped, id);
}

// Adds the flags up as 0 or 1. A camera not yet prepared for the new frame still contributes its
// old flag, which holds for the two counts below as well.
int FeatureBase::TrackInStereoCameras::numCamerasTracked() const {
    int n = 0;
    for (const auto& t : mTracks)
        n += t.mTrackStatus;
    return n;
}

int FeatureBase::TrackInStereoCameras::numCamerasInView() const {
    int n = 0;
    for (const auto& t : mTracks)
        n += t.mInView;
    return n;
}

int FeatureBase::TrackInStereoCameras::numCamerasClipped() const {
    int n = 0;
    for (const auto& t : mTracks)
        n += t.mClipped;
    return n;
}

std::string FeatureBase::TrackInStereoCameras::to_string() const {
    std::string text = "Tracked in " + std::to_string(numCamerasTracked()) + " of " + std::to_string(mTracks.size()) +
                       " cameras\n";
    for (uint32_t i = 0; i < mTracks.size(); ++i)
        text += std::to_string(i) + ": " + mTracks[i].to_string();
    return text;
}

// ---------------------------------------------------------------------------
// FeatureBase

FeatureBase::FeatureBase() {
    mObservations.resize(1);
    clear();
}

// Returns the feature to its unused state. The tracks are reset but their number stays, and the
// zero location is what has3Dlocation reads as "not set".
void FeatureBase::clear() {
    mCurrentTrack.clear();
    mSpatialFrame3Dlocation = V3(0.0f, 0.0f, 0.0f);
    mInitMeasLocPix = kUnset;
    mInitMeasLocCam = kUnset;
    mObservations.clear();
    mId = -1;
    mSourceCameraIndex = -1;
    mFASTHarrisScore = 0;
    mNumFramesMeasured = 0;
    mLastMeasuredTimestamp = AR::Common::UNINIT_TIMESTAMP;
    mDebugLogDir.clear();
    mMapped = false;
}

// Shared start of both init forms. It leaves mObservations alone, so a feature being reused needs
// clear() first; otherwise observationSlot(false) finds the slot taken and asserts.
void FeatureBase::initCommon(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score,
                             unsigned int numCameras) {
    AR_ASSERT(AR::Math::isGoodVector(initMeasLoc.cam));
    AR_ASSERT(AR::Math::isGoodVector(initialPos3D));
    mCurrentTrack.init(numCameras, initMeasLoc);
    mInitMeasLocPix = initMeasLoc.pix;
    mInitMeasLocCam = initMeasLoc.cam;
    mSpatialFrame3Dlocation = initialPos3D;
    mId = id;
    mFASTHarrisScore = score;
    mSourceCameraIndex = initMeasLoc.frameId.getCamIdx();
    // The initial measurement counts as the first frame.
    mNumFramesMeasured = 1;
}

// Starts the feature and cuts its patches from the pyramid of the measuring camera. When this
// returns false, the id, location and track are already set and just the observation is absent.
bool FeatureBase::init(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score,
                       const ImgPyramids& pyramids, const SE3Pose& first, const SE3Pose& second,
                       const SE3Pose* extra) {
    initCommon(initMeasLoc, initialPos3D, id, score, unsigned(pyramids.numImgPyramids()));
    const int cameraIdx = mSourceCameraIndex;
    if (!AR_CHECK(pyramids.isAvailable(cameraIdx)))
        return false;
    const ImgPyramid8UWithIdx& pyramid = *pyramids.mImgPyrVector[uint32_t(cameraIdx)];
    if (!extra)
        return addObservation(pyramid, first, second, false);
    // With extra given, the source pose is second * extra, and the argument first goes unused:
    // both stored poses are derived from the product and are inverses of each other.
    const SE3Pose sourceInSpace = second * *extra;
    return addObservation(pyramid, sourceInSpace.inverse(), sourceInSpace, false);
}

// Takes a ready observation, so no image is needed. A negative camera count becomes 0, in which
// case no track is started.
bool FeatureBase::init(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score,
                       int numCameras, const Observation& observation) {
    initCommon(initMeasLoc, initialPos3D, id, score, unsigned(numCameras < 0 ? 0 : numCameras));
    observationSlot(false) = observation;
    return true;
}

bool FeatureBase::addObservation(const ImgPyramid8UWithIdx& pyramid, const SE3Pose& first, const SE3Pose& second,
                                 bool replace) {
    TrackInOneCamera* track = mCurrentTrack.find(pyramid.getCameraIdx());
    if (!track)
        return false;
    // Cuts at the current measurement in the pyramid's camera, so that camera must be tracked or
    // marked as an outlier.
    return addObservationAt(pyramid, track->getCurrentMeasurement().pix, first, second, replace);
}

// Cuts one patch per pyramid level around pix, which is given in level 0 pixels and halves with
// each level. Returns false without touching the stored observation if the location is not finite
// or too close to the border on level 0.
bool FeatureBase::addObservationAt(const ImgPyramid8UWithIdx& pyramid, const V2& pix, const SE3Pose& first,
                                   const SE3Pose& second, bool replace) {
    // A bad location must not reach the integer conversion below.
    if (!AR_CHECK(isGoodVector(pix)))
        return false;
    const int n = pyramid.numLevels() < int(Observation::MAX_LEVELS) ? pyramid.numLevels() : int(Observation::MAX_LEVELS);
    int usable = 0;
    // Stops at the first level where the patch would leave the image, so the usable levels run
    // from 0 without gaps. With n = 4 and x = 20, the levels see 20, 10, 5 and 2.5; the last is
    // below 4, so three are usable if the other borders are far enough away.
    for (int l = 0; l < n; ++l, ++usable) {
        const AR::CV::Image8& level = pyramid.level(l);
        const float fx = pix(0) / float(1 << l), fy = pix(1) / float(1 << l);
        // Truncation toward zero: x > 3 is fx >= 4, x < w - 4 is fx < w - 4.
        if (!(fx >= 4.0f && fy >= 4.0f && fx < float(level.width() - 4) && fy < float(level.height() - 4)))
            break;
    }
    if (usable == 0)
        return false;
    // Cut straight into the feature's slot: nothing can fail from here on.
    Observation& obs = observationSlot(replace);
    // Sets the count exactly, so that a replaced observation with more levels leaves no old
    // patches behind.
    obs.patches.resize(uint32_t(usable));
    for (int l = 0; l < usable; ++l)
        obs.patches[uint32_t(l)].extractFromImage(pyramid.level(l), int(pix(0) / float(1 << l)),
                                                  int(pix(1) / float(1 << l)), 128);
    obs.pix = pix;
    obs.first = first;
    obs.second = second;
    obs.frameId = pyramid.getFrameId();
    return true;
}

// Hands out the single slot. A taken slot is an error unless replace is set; its old contents are
// not cleared, so the caller has to overwrite every field.
Observation& FeatureBase::observationSlot(bool replace) {
    if (!replace && !mObservations.empty()) {
        AR_LOG_ERROR("To use multiple observations per feature change ObservationVector to use more than 1 element, "
                     "and change the getObservation(0) calls.");
        AR_ASSERT(0);
    }
    mObservations.resize(1);
    return mObservations[0];
}

void FeatureBase::prepareTrackingNewFrame(const FrameId& frameId, const V2& predictedLoc, bool inView) {
    mCurrentTrack.prepareForNewFrame(frameId, predictedLoc, inView);
}

void FeatureBase::applyNewMeasurementInternal(const PointWithCov& measLoc, bool status, bool clipped) {
    TrackInOneCamera* track = mCurrentTrack.find(measLoc.frameId.getCamIdx());
    if (!track)
        return;
    track->applyNewMeasurementInternal(measLoc, status, clipped, mId);
    // Both cameras of one frame share its time stamp: the frame counts once.
    const ARTimestamp t = measLoc.frameId.getTimestamp();
    // Strictly newer: if the first camera of a frame fails, the second can still count it, and a
    // late result from an older frame adds nothing.
    if (status && mLastMeasuredTimestamp < t) {
        ++mNumFramesMeasured;
        mLastMeasuredTimestamp = t;
    }
}

bool FeatureBase::has3Dlocation() const {
    AR_ASSERT(AR::Math::isGoodVector(mSpatialFrame3Dlocation));
    // Exactly zero in all three coordinates means "not set", so (0, 0, 1) is a location and the
    // origin cannot be stored as one.
    return !(mSpatialFrame3Dlocation(0) == 0.0f && mSpatialFrame3Dlocation(1) == 0.0f &&
             mSpatialFrame3Dlocation(2) == 0.0f);
}

const V3 FeatureBase::get3Dlocation() const {
    AR_ASSERT(has3Dlocation());
    return mSpatialFrame3Dlocation;
}

void FeatureBase::set3DLocation(const V3& loc_s) {
    AR_ASSERT(isGoodVector(loc_s));
    // A zero depth coordinate is suspicious but allowed: (0.5, 0, 0) is logged and stored. The
    // zero vector trips the assertion, as it would read as no location at all.
    if (loc_s(2) == 0.0f) {
        const V3& old = mSpatialFrame3Dlocation;
        AR_LOG_ERROR("Set feature 3D location %f %f %f in spatial frame (old position %f %f %f). This may be an error "
                     "or may occur by chance",
                     double(loc_s(0)), double(loc_s(1)), double(loc_s(2)), double(old(0)), double(old(1)),
                     double(old(2)));
        AR_ASSERT(AR::Math::squaredNorm(loc_s) > 0);
    }
    mSpatialFrame3Dlocation = loc_s;
}

void FeatureBase::setDepthEstimate(const DepthEst& newDepth) {
    // Written as a negation so that a NaN deviation, which fails the comparison, also counts as
    // bad.
    if (!(newDepth.getDepthStd() > 0 && newDepth.depthEstValid())) {
        if (loggingAt(AR::Common::Logger::ERROR))
            AR::Common::logMultilineString("Error bad depth estimate " + newDepth.to_string(),
                                           AR::Common::Logger::ERROR);
        AR_ASSERT(0);
    }
    AR_ASSERT(newDepth.depthEstValid());
    AR_ASSERT(newDepth.getDepthStd() > 0);
    // A bad estimate is kept as given, but an infinite or NaN one would poison
    // every later prediction: that one is refused.
    if (!std::isfinite(newDepth.depth) || !std::isfinite(newDepth.depthStd))
        return;
    if (TrackInOneCamera* track = mCurrentTrack.find(newDepth.frameId.getCamIdx()))
        track->setDepthEstimate(newDepth);
}

// Goes straight to the track, because FeatureBase::setDepthEstimate would drop the infinite
// deviation that expresses a depth known by prediction alone.
void FeatureBase::setPredictedDepth(const FrameId& frameId, float depth) {
    if (TrackInOneCamera* track = mCurrentTrack.find(frameId.getCamIdx()))
        track->setDepthEstimate(DepthEst(depth, std::numeric_limits<float>::infinity(), DepthEst::PREDICTED, frameId));
}

// Gives the unit vector from the feature towards the position in the observation's second pose.
// With that position at (0, 0, 0) and the feature at (0, 0, 2) the result is (0, 0, -1). A zero
// vector means that no direction exists.
V3 FeatureBase::viewDirectionFromObservation() const {
    if (mObservations.empty()) {
        AR::Common::logError("index<current_size", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return V3(0.0f, 0.0f, 0.0f);
    }
    if (!AR_CHECK(has3Dlocation()))
        return V3(0.0f, 0.0f, 0.0f);
    const V3 toViewer = mObservations[0].second.translation() - mSpatialFrame3Dlocation;
    const float length = AR::Math::length(toViewer);
    // Catches a viewer placed exactly on the feature, and through the negation NaN as well, before
    // the division.
    if (!(length > 0.0f) || !std::isfinite(length))
        return V3(0.0f, 0.0f, 0.0f);
    return toViewer * (1.0f / length);
}

const DepthEst& FeatureBase::getDepthEstimate(const FrameId& frameId) const {
    AR_ASSERT(mCurrentTrack.getDepthEstimate(frameId).depthEstValid());
    return mCurrentTrack.getDepthEstimate(frameId);
}

// Prefers the source camera and stops as soon as it is found tracked. Otherwise the last tracked
// camera in pyramid order wins: with source 0 lost and cameras 1 and 2 tracked, the result is 2.
// Returns -1 if none is tracked.
int FeatureBase::getBestMeasurementCameraIndex(const ImgPyramids& pyramids) const {
    int best = -1;
    for (uint32_t i = 0; i < pyramids.mImgPyrVector.size(); ++i) {
        const auto& pyr = pyramids.mImgPyrVector[i];
        if (!pyr)
            continue;
        const int c = pyr->getCameraIdx();
        // The cast is needed because find is not const; nothing is modified through the pointer.
        const TrackInOneCamera* track = const_cast<TrackInStereoCameras&>(mCurrentTrack).find(c);
        // The status query asserts matching frame ids for a tracked camera, so the pyramids must
        // belong to the frame measured last.
        if (!track || !track->getTrackStatus(pyr->getFrameId()))
            continue;
        best = c;
        if (c == mSourceCameraIndex)
            break;
    }
    return best;
}

void FeatureBase::setDebugDirectory(const std::string& dir) {
    // The directory can be set once per use of the feature; clear() empties it and allows a new
    // one.
    AR_ASSERT(FeatureDebugLogger::SAVE_FEATURE_LOG_FILES() && mDebugLogDir.length()==0);
    mDebugLogDir = dir;
}

bool FeatureBase::isLoggingToFile() const { return FeatureDebugLogger::SAVE_FEATURE_LOG_FILES() && !mDebugLogDir.empty(); }

void FeatureBase::logMessage(const std::string& message, ARTimestamp timestamp, bool withFeatureText) const {
    // Without a directory the entry would land in "/Feature.log".
    if (!AR_CHECK(isLoggingToFile()))
        return;
    FeatureDebugLogger::logMessage(*this, message, timestamp, withFeatureText);
}

std::string FeatureBase::to_string() const {
    std::string text = "Feature " + std::to_string(mId) + "\t3D location=" + AR::Math::to_string(mSpatialFrame3Dlocation) +
                       "\tFAST/Harris score=" + std::to_string(mFASTHarrisScore) +
                       "\tNumFramesMeasured=" + std::to_string(mNumFramesMeasured);
    // A single observation continues on the same line; zero or several are introduced by their
    // count on a new line.
    if (mObservations.size() == 1)
        text += " Init ";
    else
        text += "\n" + std::to_string(mObservations.size()) + " observations:\n";
    for (const Observation& o : mObservations)
        text += AR::Common::StringTool::format_string("FeatureObservation: Time=%.3fs Cam %d image location (%f,%f)",
                                                      double(o.frameId.getTimestamp()) / 1e9, o.frameId.getCamIdx(),
                                                      double(o.pix(0)), double(o.pix(1))) +
                "\n";
    return text;
}

} // namespace VIO
