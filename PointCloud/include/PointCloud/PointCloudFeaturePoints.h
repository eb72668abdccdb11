// The point store of the point cloud: world points of stereo-matched
// keypoints accumulated in cubic voxels, at most a configured number of them
// (the most recently updated stay), handed out as one mean point per voxel.
// Debug PLY files of the voxels and of handed-out clouds go to the log folder.
//
// Not locked: the point-cloud thread fills it on its worker and reads it only
// while the worker is idle.
#pragma once

#include "AR/Common/FlatMap.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/VIOTypes.h"
#include "VIO/CalibrationResult.h"
#include "VIO/Stereo.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace PointCloud {

class PointCloudParams;

// What the feature factory makes of one stereo match.
struct PointCloudFeature {
    AR::Math::Vec2F pixel;  // camera 0
    int32_t keypointScore = 0;
    AR::Math::Vec3F worldPosition;
};

// Places keypoints in the world: camera 0 unprojection at the stereo depth,
// then camera-to-body from the IMU calibration, then the frame's body pose.
struct CreateFeature {
    // The match's camera-0 pixel and score at its stereo depth.
    bool operator()(PointCloudFeature& feature, const VIO::Stereo::StereoFeatureMatch& match,
                    const AR::Math::SE3<float>& pose, const VIO::CalibrationResult& calibration) const;
    // False when the rig has no camera or camera 0 cannot invert the pixel.
    static bool toWorld(const AR::Math::Vec2F& pixel, float depth, const AR::Math::SE3<float>& pose,
                        const VIO::CalibrationResult& calibration, AR::Math::Vec3F& world);
    // Rodrigues of ombc (series below 0.01 rad), translation tbc.
    static AR::Math::SE3<float> cameraToBody(const VIO::IMUCalibration& imu);
};

class PointCloudFeaturePoints {
public:
    struct Voxel {
        float sum[3] = {0.0f, 0.0f, 0.0f};
        uint32_t count = 0;
        ARTimestamp time = -1;  // of the last update

        AR::Math::Vec3F mean() const {
            const float n = static_cast<float>(count);
            return AR::Math::Vec3F(sum[0] / n, sum[1] / n, sum[2] / n);
        }
    };
    using VoxelMap = AR::Common::FlatMap<AR::Math::Vec3I, Voxel>;
    using funcType = std::function<bool(PointCloudFeature&, const VIO::Stereo::StereoFeatureMatch&,
                                        const AR::Math::SE3<float>&, const VIO::CalibrationResult&)>;

    bool init(funcType factory, const PointCloudParams& params);
    // Copies the store's settings, then removes the log folder with all it
    // holds and, with debug logging on, creates it again. False for a voxel
    // size that is not positive, a log folder that may not be removed ("", "/",
    // the working directory) or one that cannot be created.
    bool init(const PointCloudParams& params);

    // Each match within the depth range that the factory places goes into
    // its voxel at time; then finishFrame.
    void addFeatures(const AR::Common::Vector<VIO::Stereo::StereoFeatureMatch>& matches, const VIO::SE3Pose& pose,
                     const VIO::CalibrationResult& calibration, ARTimestamp time);

    // The depth filter: strict on both ends, off when max <= min.
    bool acceptDepth(float depth) const;
    // One world point of the frame at time; false (nothing stored) for a
    // position whose voxel key does not fit 32 bits.
    bool addPoint(const AR::Math::Vec3F& position, ARTimestamp time);
    // After the frame's points: the time filter, the last time stamp and, at
    // VERBOSE with debug logging, the voxel PLY.
    void finishFrame(ARTimestamp time);

    // Per axis (s/2 + s*floor(c/s))*100 truncated, every step in float; an
    // axis outside the 32-bit range saturates (NaN gives 0).
    AR::Math::Vec3I getVoxelCoord(const AR::Math::Vec3F& position) const;
    // Keeps exactly maxNumVoxels voxels, the newest; ties at the cut-off time
    // are dropped in map order.
    void FilterVoxelsbyTime();
    // Mean points with ids i + 1; the revision is left alone.
    void getPointCloud(VIO::PointCloud& cloud) const;
    void getVoxelMapIdx(std::vector<AR::Math::Vec3I>& keys) const;

    void savePly(const std::string& path) const;
    void savePly(const std::string& path, const VIO::PointCloud& cloud) const;

    const VoxelMap& voxels() const { return mPointsMap; }
    size_t numVoxels() const { return mPointsMap.size(); }
    ARTimestamp lastTimestamp() const { return mLastTimestamp; }

private:
    bool tryVoxelCoord(const AR::Math::Vec3F& position, AR::Math::Vec3I& key) const;

    VoxelMap mPointsMap;
    float mVoxelSize = 0.1f;
    uint32_t m_maxNumVoxels = 1000;
    float mMaxDepth = 10.0f;
    float mMinDepth = 0.0f;
    bool mDebugLogging = false;
    std::string mLogDir;
    ARTimestamp mLastTimestamp = -1;
    funcType mFactory;
};

// x y z 255 255 255, without the line end.
std::ostream& operator<<(std::ostream& os, const AR::Math::Vec3F& p);

} // namespace PointCloud
