// VIO::OutStateFeature: a feature tracked outside the filter state. Its depth
// comes from its own 1-D inverse-depth filter along the ray of its first
// observation; frame by frame it records its normalised measurements and their
// covariances per camera (at most 32 frames) for the sliding-window update.
//
// Pooled and recycled by the out-of-state feature manager; one thread at a time.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "VIO/Point1DInformationFilter.h"
#include "VIO/State.h"

#include "AR/Common/SmallVector.h"
#include "AR/Math/Matrix.h"

#include <array>
#include <cstdint>

namespace VIO {

class OutStateFeature : public FeatureBase {
public:
    static constexpr int MAX_TRAJECTORY = 32;
    static constexpr uint32_t MAX_CAMERAS = 2;
    using M2 = AR::Math::Matrix<float, 2, 2>;
    using MeasRows = AR::Math::Matrix<float, MAX_TRAJECTORY, 2>;
    using CovRows = std::array<M2, MAX_TRAJECTORY>;

    OutStateFeature();
    ~OutStateFeature() override;
    OutStateFeature(const OutStateFeature&) = default;
    OutStateFeature& operator=(const OutStateFeature&) = default;

    void clear() override;

    // T maps world points into the first observing camera, Tinv is its inverse.
    bool init(const PointWithCov& firstMeas, const V3& initialPosition, const DepthEst& depth, unsigned int score,
              const ImgPyramids& pyramids, const SE3Pose& T, const SE3Pose& Tinv, int id,
              const SE3Pose* rollingShutterPose);

    // curPose_w2c: world-to-camera pose of the measuring camera; without it
    // the measurement is stored but the depth filter is not run.
    void applyNewMeasurement(const PointWithCov& meas, bool tracked, bool setAsCurrent, SFType deltaFrameTime,
                             const SE3Pose* curPose_w2c) override;

    // Records the current frame in the trajectory.
    void prepareForSlidingWindow(int minMeasForPartialUpdate, int minMeasForUpdate, int numCameras);

    bool hasGN3Dlocation() const;
    void setGN3DLocation(const V3& loc_s);
    const V3& getGN3Dlocation() const { return mSpatial3DlocationfromGN; }

    bool mMovedToState = false;
    bool mReadyForUpdate = false;
    bool mReadyForPartialUpdate = false;
    bool mUsedInGN = false;
    uint32_t mNumSlidingWindowUpdates = 0;
    float mFilterDepthVar = 100.0f;
    V3 mSpatial3DlocationfromGN;
    int32_t mNumMissedMeas = 0;
    int32_t mNumAnchorMeas = 0;
    int32_t mLastUpdateMeasIdx = 0;
    bool mSelectedBy1DEKF = false;
    bool mIsMapDuplicate = false;
    AR::Common::SmallVector<MeasRows, MAX_CAMERAS> mUndistortedMeas;
    AR::Common::SmallVector<CovRows, MAX_CAMERAS> mUndistortedMeasCov;
    Point1DInformationFilter mTriangulationFilter;

private:
    void zeroTrajectory();
};

} // namespace VIO
