// VIO::FeatureBase: what every image feature of the filter tracker holds,
// however it enters the filter: one track per camera (at most two) with the
// predicted, last and current measurement, the per-camera depth estimate and
// the per-frame flags; the reference observation (up to three 18x18 patches
// cut at pyramid levels 0..2 with the camera pose of that image); the 3-D
// location in the spatial frame; id, source camera, corner score, frame count.
//
// A flat object of fixed size (only the debug directory string may allocate):
// managers hold features by value and copy them freely. No lock; a feature is
// touched by one thread at a time.
#pragma once

#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"

#include <cstdint>
#include <string>

namespace VIO {

using Patch18x18 = AR::CV::SmallImage<unsigned char, 18, 18>;

// The reference appearance of a feature.
struct Observation {
    static constexpr uint32_t MAX_LEVELS = 3;

    V2 pix{-1.0f, -1.0f};  // level-0 pixel the patches are cut around
    AR::Common::SmallVector<Patch18x18, MAX_LEVELS> patches;  // patch i from pyramid level i
    SE3Pose first;   // spatial frame into the camera that took the image
    SE3Pose second;  // its inverse: the camera's pose in the spatial frame
    FrameId frameId;

    int getScalelevel() const { return int(patches.size()); }
};
using ObservationVector = AR::Common::SmallVector<Observation, 1>;

class FeatureBase {
public:
    class TrackInOneCamera {
    public:
        TrackInOneCamera() { clear(); }

        void clear();
        void init(const PointWithCov& meas);
        void prepareForNewFrame(const FrameId& frameId, const V2& predictedloc, bool inView);
        void applyNewMeasurementInternal(const PointWithCov& measLoc, bool status, bool clipped, int id);
        void setDepthEstimate(const DepthEst& newDepth);
        const DepthEst& getDepthEstimate(const FrameId& frameId) const;
        bool getTrackStatus(const FrameId& frameId) const;
        const PointWithCov& getCurrentMeasurement() const;
        const V2& getCurrentPredictedLocationPix() const { return mPredictedLocationPix; }
        void setPredictedLocationPix(const V2& loc) { mPredictedLocationPix = loc; }
        std::string to_string() const;

        V2 mPredictedLocationPix;
        V2 mLastMeasuredLocationPix;
        PointWithCov mCurrentMeasurement;
        DepthEst mDepthEstimate;
        bool mTrackStatus = false;
        bool mInView = false;
        bool mClipped = false;
        bool mOutlier = false;
        // Agrees with the refined pose (map-point features only).
        bool mInlier = false;
    };

    class TrackInStereoCameras {
    public:
        static constexpr uint32_t MAX_CAMERAS = 2;

        void clear();
        void init(unsigned int numCameras, const PointWithCov& meas);
        void prepareForNewFrame(const FrameId& frameId, const V2& predictedloc, bool inView);
        void applyNewMeasurementInternal(const PointWithCov& measLoc, bool status, bool clipped, int id);
        int numCamerasTracked() const;
        int numCamerasInView() const;
        int numCamerasClipped() const;
        uint32_t size() const { return mTracks.size(); }
        // A camera index without a track is reported ("index<current_size").
        TrackInOneCamera& operator[](int camIdx) { return mTracks[uint32_t(camIdx)]; }
        const TrackInOneCamera& operator[](int camIdx) const { return mTracks[uint32_t(camIdx)]; }
        const DepthEst& getDepthEstimate(const FrameId& frameId) const {
            return (*this)[frameId.getCamIdx()].getDepthEstimate(frameId);
        }
        std::string to_string() const;

        // The track of a camera, or null after the container's report.
        TrackInOneCamera* find(int camIdx);

        AR::Common::SmallVector<TrackInOneCamera, MAX_CAMERAS> mTracks;
    };

    FeatureBase();
    FeatureBase(const FeatureBase&) = default;
    FeatureBase& operator=(const FeatureBase&) = default;
    virtual ~FeatureBase() = default;

    virtual void clear();
    // Each feature kind applies a tracking result its own way and ends in
    // applyNewMeasurementInternal.
    virtual void applyNewMeasurement(const PointWithCov& measLoc, bool status, bool clipped, float score,
                                     const SE3Pose* pose) = 0;

    void clearObservations() { mObservations.clear(); }

    // From a detection: true when a reference observation could be cut.
    // extra, when given, is the source camera's pose relative to the camera
    // whose pose second is.
    bool init(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score,
              const ImgPyramids& pyramids, const SE3Pose& first, const SE3Pose& second, const SE3Pose* extra);
    // From a stored observation of a map point.
    bool init(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score, int numCameras,
              const Observation& observation);

    // Cuts the reference patches around the pyramid camera's current
    // measurement. False (observation untouched) within 4 pixels of a border.
    bool addObservation(const ImgPyramid8UWithIdx& pyramid, const SE3Pose& first, const SE3Pose& second,
                        bool replace);
    // The same around a given level-0 pixel of the pyramid.
    bool addObservationAt(const ImgPyramid8UWithIdx& pyramid, const V2& pix, const SE3Pose& first,
                          const SE3Pose& second, bool replace);

    void prepareTrackingNewFrame(const FrameId& frameId, const V2& predictedLoc, bool inView);
    void applyNewMeasurementInternal(const PointWithCov& measLoc, bool status, bool clipped);

    bool has3Dlocation() const;
    const V3 get3Dlocation() const;
    void set3DLocation(const V3& loc_s);

    void setDepthEstimate(const DepthEst& newDepth);
    // A projected point's depth in frameId's camera: PREDICTED with an
    // infinite deviation (no uncertainty of its own), which setDepthEstimate
    // refuses for filter features. For map and slice features.
    void setPredictedDepth(const FrameId& frameId, float depth);
    const DepthEst& getDepthEstimate(const FrameId& frameId) const;
    // Unit vector from the 3-D location towards the camera that took the
    // observation; zero (reported) without either.
    V3 viewDirectionFromObservation() const;
    const PointWithCov& getMeasuredLocation(int camIdx) const { return mCurrentTrack[camIdx].getCurrentMeasurement(); }
    // The source camera when it measured the feature in the pyramids' frame,
    // else the last camera (in set order) that did, else -1.
    int getBestMeasurementCameraIndex(const ImgPyramids& pyramids) const;

    int getSourceCameraIndex() const { return mSourceCameraIndex; }
    // A feature holds one observation: index 0.
    const Observation& getObservation(uint32_t index = 0) const { return mObservations[index]; }
    int getNumObservations() const { return int(mObservations.size()); }
    int getId() const { return mId; }
    unsigned int getFASTHarrisScore() const { return mFASTHarrisScore; }
    int getNumFramesMeasured() const { return mNumFramesMeasured; }
    ARTimestamp getLastMeasuredTimestamp() const { return mLastMeasuredTimestamp; }
    bool mapped() const { return mMapped; }
    void setMapped(bool mapped) { mMapped = mapped; }

    void setDebugDirectory(const std::string& dir);
    const std::string& getDebugLogDir() const { return mDebugLogDir; }
    bool isLoggingToFile() const;
    void logMessage(const std::string& message, ARTimestamp timestamp, bool withFeatureText) const;

    std::string to_string() const;

    TrackInStereoCameras mCurrentTrack;
    V3 mSpatialFrame3Dlocation;
    V2 mInitMeasLocPix;
    V2 mInitMeasLocCam;
    ObservationVector mObservations;
    int32_t mId = -1;
    int32_t mSourceCameraIndex = -1;
    uint32_t mFASTHarrisScore = 0;
    int32_t mNumFramesMeasured = 0;
    ARTimestamp mLastMeasuredTimestamp = AR::Common::UNINIT_TIMESTAMP;
    std::string mDebugLogDir;
    bool mMapped = false;

private:
    void initCommon(const PointWithCov& initMeasLoc, const V3& initialPos3D, int id, unsigned int score,
                    unsigned int numCameras);
    // The single observation slot, reported first when it is taken and
    // replace is false.
    Observation& observationSlot(bool replace);
};

// Features held elsewhere (map features), by pointer.
using FeatureBasePtrVector = AR::Common::Vector<FeatureBase*>;

} // namespace VIO
