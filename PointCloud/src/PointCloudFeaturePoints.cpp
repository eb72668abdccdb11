/*
 * Keeps a map of voxels, each with the sum, count and latest time of the points that fell into it,
 * and hands out their means as a point cloud. addFeatures() drops matches outside the depth range,
 * lets the factory, such as CreateFeature, place the rest in the world and passes them to
 * addPoint(), which finds the voxel by an integer key. finishFrame() then trims the map to its
 * limit, oldest voxels first. init() must have accepted the voxel size before points are added.
 * Nothing here is locked, so reads and additions must not overlap.
 */
#include "PointCloud/PointCloudFeaturePoints.h"

#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "Common/VIO/Debugging.h"
#include "PointCloud/PointCloudParams.h"
#include "tracker_6dof.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

namespace PointCloud {

using AR::Math::Vec3F;
using AR::Math::Vec3I;

namespace {

// The key of one axis before truncation; float at every step on purpose, so
// that keys match those of files written before.
float axisKey(float c, float s) {
    // The key is the centre of the cell times 100. For s = 0.5, c = 1.3 gives q = 2.6, f = 2,
    // centre 1.25 and key 125; c = -0.3 gives f = -1, centre -0.25 and key -25. Floor rather than
    // truncation keeps the cells on both sides of 0 apart.
    const float q = c / s;
    const float f = std::floor(q);
    const float half = s * 0.5f;
    const float base = s * f;
    const float centre = half + base;
    return centre * 100.0f;
}

// -2^31 and 2^31 are exact in float.
bool fitsInt32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// Where tryVoxelCoord() refuses a value, this clamps it for getVoxelCoord(). The tests stand
// before the cast because casting a float that is out of range is undefined.
int32_t saturate(float v) {
    if (std::isnan(v)) return 0;
    if (v < -2147483648.0f) return INT32_MIN;
    if (v >= 2147483648.0f) return INT32_MAX;
    return static_cast<int32_t>(v);
}

std::string stampedName(const std::string& dir, const char* pattern, ARTimestamp t) {
    char name[64];
    std::snprintf(name, sizeof(name), pattern, static_cast<long long>(t));
    return dir + "/" + name;
}

// Writes the header and one vertex line per point, flushing every line.
template <typename Points>
void writePly(const std::string& path, size_t count, const Points& pointAt) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        AR_LOG_ERROR("Open file failed: \"%s\"", path.c_str());
        return;
    }
    out << "ply\n" << std::flush;
    out << "format ascii 1.0\n" << std::flush;
    out << "element vertex " << count << "\n" << std::flush;
    for (const char* axis : {"x", "y", "z"})
        out << "property float " << axis << "\n" << std::flush;
    for (const char* colour : {"red", "green", "blue"})
        out << "property uchar " << colour << "\n" << std::flush;
    out << "end_header\n" << std::flush;
    // The stream operator at the end of the file adds three colour values to each position, which
    // makes up the six properties declared in the header.
    for (size_t i = 0; i < count; ++i)
        out << pointAt(i) << "\n" << std::flush;
}

} // namespace

AR::Math::SE3<float> CreateFeature::cameraToBody(const VIO::IMUCalibration& imu) {
    const VIO::IMUCalibration::V3& w = imu.ombc;
    const float theta2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    const float theta = std::sqrt(theta2);
    float a, b;
    // For small angles 1 - cos(theta) loses its digits, and at 0 both quotients would divide by 0,
    // so their series are used. For w = 0 this gives a = 1, b = 0.5 and r = I.
    if (theta < 0.01f) {
        a = 1.0f - theta2 / 6.0f;
        b = 0.5f - theta2 / 24.0f;
    } else {
        a = std::sin(theta) / theta;
        b = (1.0f - std::cos(theta)) / theta2;
    }
    // R = I + a [w]x + b [w]x^2, with [w]x^2 = w w^T - theta^2 I.
    AR::Math::Matrix<float, 3, 3> r;
    const float k[3][3] = {{0, -w[2], w[1]}, {w[2], 0, -w[0]}, {-w[1], w[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const float k2 = w[i] * w[j] - (i == j ? theta2 : 0.0f);
            r(i, j) = (i == j ? 1.0f : 0.0f) + a * k[i][j] + b * k2;
        }
    return AR::Math::SE3<float>(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()), imu.tbc);
}

bool CreateFeature::operator()(PointCloudFeature& feature, const VIO::Stereo::StereoFeatureMatch& match,
                               const AR::Math::SE3<float>& pose, const VIO::CalibrationResult& calibration) const {
    feature.pixel = match.mKeypoint;
    feature.keypointScore = match.getKeypointScore();
    return toWorld(match.mKeypoint, match.getDepthEst().getDepth(), pose, calibration, feature.worldPosition);
}

// Lifts the pixel to its depth in camera 0, moves it to the body frame and then by pose to the
// world. Returns false if there is no camera or the pixel cannot be unprojected; world is then
// left as it was.
bool CreateFeature::toWorld(const AR::Math::Vec2F& pixel, float depth, const AR::Math::SE3<float>& pose,
                            const VIO::CalibrationResult& calibration, Vec3F& world) {
    const auto& rig = calibration.getCameraCalibration();
    if (rig.empty()) return false;
    Vec3F inCamera;
    if (!rig[0].getIntrinsics().tryUnprojectFromPix(pixel, inCamera, depth)) return false;
    world = pose * (cameraToBody(calibration.getImuCalibration()) * inCamera);
    return true;
}

bool PointCloudFeaturePoints::init(funcType factory, const PointCloudParams& params) {
    mFactory = std::move(factory);
    return init(params);
}

bool PointCloudFeaturePoints::init(const PointCloudParams& params) {
    mVoxelSize = params.PointCloudConfig.voxelSize;
    m_maxNumVoxels = params.PointCloudConfig.maxNumVoxels;
    mMaxDepth = params.PointCloudConfig.maxDepth;
    mMinDepth = params.PointCloudConfig.minDepth;
    mDebugLogging = params.PointCloudConfig.debugLogging;
    mLogDir = params.PointCloudConfig.logDir;

    // The key divides by the size.
    if (!(mVoxelSize > 0.0f) || !std::isfinite(mVoxelSize)) {
        AR_LOG_ERROR("PointCloudConfig.voxelSize %f must be above 0", static_cast<double>(mVoxelSize));
        return false;
    }
    // The folder is cleared at every start, debug logging or not; the paths
    // the safe removal refuses fail the start as a folder that cannot be made.
    if (VIO::isProtectedDirectory(mLogDir)) {
        AR_LOG_ERROR("Failed to create directory %s", mLogDir.c_str());
        return false;
    }
    VIO::remove_directory(mLogDir);
    if (!mDebugLogging) return true;
    if (!AR::Common::FileSystem::createDirectory(AR::Common::Path(mLogDir), false)) {
        AR_LOG_ERROR("Failed to create directory %s", mLogDir.c_str());
        return false;
    }
    return true;
}

// A match outside the depth range, or one the factory rejects, is skipped and the others go on.
// finishFrame() runs even with no matches, so that the last timestamp follows each call.
void PointCloudFeaturePoints::addFeatures(const AR::Common::Vector<VIO::Stereo::StereoFeatureMatch>& matches,
                                          const VIO::SE3Pose& pose, const VIO::CalibrationResult& calibration,
                                          ARTimestamp time) {
    const bool filterDepth = mMaxDepth > mMinDepth;
    for (const VIO::Stereo::StereoFeatureMatch& match : matches) {
        if (filterDepth && !acceptDepth(match.getDepthEst().getDepth())) continue;
        PointCloudFeature feature;
        if (!mFactory || !mFactory(feature, match, pose, calibration)) {
            AR_LOG_ERROR("PointCloudFeaturePoints::addFeatures feature init failed");
            continue;
        }
        addPoint(feature.worldPosition, time);
    }
    finishFrame(time);
}

// Both ends are excluded: with a range of 0.5 to 5, a depth of 0.5 is refused and 0.6 taken. A
// maximum not above the minimum turns the filter off. With the filter on, NaN is refused, as it
// fails the comparisons.
bool PointCloudFeaturePoints::acceptDepth(float depth) const {
    if (!(mMaxDepth > mMinDepth)) return true;
    return mMinDepth < depth && depth < mMaxDepth;
}

// NaN or a value too large for an int32 ends in false. The axes before the failing one are already
// written by then, so key counts only after true.
bool PointCloudFeaturePoints::tryVoxelCoord(const Vec3F& position, Vec3I& key) const {
    for (int i = 0; i < 3; ++i) {
        const float v = axisKey(position[i], mVoxelSize);
        if (!fitsInt32(v)) return false;
        key[i] = static_cast<int32_t>(v);
    }
    return true;
}

Vec3I PointCloudFeaturePoints::getVoxelCoord(const Vec3F& position) const {
    Vec3I key;
    for (int i = 0; i < 3; ++i)
        key[i] = saturate(axisKey(position[i], mVoxelSize));
    return key;
}

bool PointCloudFeaturePoints::addPoint(const Vec3F& position, ARTimestamp time) {
    Vec3I key;
    if (!tryVoxelCoord(position, key)) {
        AR_LOG_ERROR("PointCloudFeaturePoints::addFeatures position (%f, %f, %f) has no voxel",
                     static_cast<double>(position[0]), static_cast<double>(position[1]),
                     static_cast<double>(position[2]));
        return false;
    }
    // The points themselves are not kept: x values 1.0 and 1.25 in one voxel leave sum 2.25 and
    // count 2, a mean of 1.125. The time is overwritten, so a voxel that is hit again counts as
    // new for the filter.
    Voxel& v = mPointsMap[key];
    for (int i = 0; i < 3; ++i)
        v.sum[i] += position[i];
    ++v.count;
    v.time = time;
    return true;
}

// Runs once after the points of a frame, so the map may exceed its limit while they are being
// added. The timestamp stored here later names the file that getPointCloud() writes.
void PointCloudFeaturePoints::finishFrame(ARTimestamp time) {
    FilterVoxelsbyTime();
    mLastTimestamp = time;
    if (mDebugLogging && AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE)
        savePly(stampedName(mLogDir, "%013lld.ply", time));
}

// Keeps whole time groups, newest first, while they fit. With a limit of 100 and groups of 60, 50
// and 20 voxels, the 60 fit and leave a budget of 40; of the 50 at the cut-off 10 are dropped, and
// the oldest 20 go entirely, which leaves 100.
void PointCloudFeaturePoints::FilterVoxelsbyTime() {
    if (mPointsMap.size() <= m_maxNumVoxels) return;

    std::map<ARTimestamp, uint32_t, std::greater<ARTimestamp>> perTime;
    for (const auto& entry : mPointsMap)
        ++perTime[entry.second.time];

    uint32_t budget = m_maxNumVoxels;
    // Only a starting value: the map holds more than the budget, so the loop meets a group that
    // does not fit.
    ARTimestamp cutOff = perTime.rbegin()->first;
    for (const auto& [time, count] : perTime) {
        if (count > budget) {
            cutOff = time;
            break;
        }
        budget -= count;
    }
    uint32_t toDropAtCutOff = perTime[cutOff] - budget;

    VoxelMap kept;
    for (const auto& entry : mPointsMap) {
        const ARTimestamp t = entry.second.time;
        if (t < cutOff) continue;
        if (t == cutOff && toDropAtCutOff > 0) {
            --toDropAtCutOff;
            continue;
        }
        kept[entry.first] = entry.second;
    }
    mPointsMap.swap(kept);
    AR_ASSERT(mPointsMap.size() <= m_maxNumVoxels);
}

void PointCloudFeaturePoints::getPointCloud(VIO::PointCloud& cloud) const {
    // A record without storage takes nothing, whatever capacity it claims.
    const size_t capacity = cloud.points ? cloud.maxPoints : 0;
    // A cloud with less room than there are voxels gets the first ones in map order.
    const size_t n = std::min({mPointsMap.size(), static_cast<size_t>(m_maxNumVoxels), capacity});
    size_t i = 0;
    for (auto it = mPointsMap.begin(); i < n; ++it, ++i) {
        const Vec3F p = it->second.mean();
        tracker_6dof_mappoint& out = cloud.points[i];
        out.translation[0] = p[0];
        out.translation[1] = p[1];
        out.translation[2] = p[2];
        // Numbered from 1 by place in this output, so the same voxel can have another id in a
        // later call.
        out.id = static_cast<int32_t>(i + 1);
    }
    cloud.numPoints = static_cast<uint32_t>(n);
    if (mDebugLogging) savePly(stampedName(mLogDir, "getPointCloud_%013lld.ply", mLastTimestamp), cloud);
}

void PointCloudFeaturePoints::getVoxelMapIdx(std::vector<Vec3I>& keys) const {
    for (const auto& entry : mPointsMap)
        keys.push_back(entry.first);
}

void PointCloudFeaturePoints::savePly(const std::string& path) const {
    std::vector<Vec3F> means;
    means.reserve(mPointsMap.size());
    for (const auto& entry : mPointsMap)
        means.push_back(entry.second.mean());
    writePly(path, means.size(), [&](size_t i) { return means[i]; });
}

void PointCloudFeaturePoints::savePly(const std::string& path, const VIO::PointCloud& cloud) const {
    // Settled before writing, because the header states the count and records past maxPoints must
    // not be read.
    size_t count = cloud.points ? cloud.numPoints : 0;
    if (count > cloud.maxPoints) {
        AR_LOG_ERROR("PointCloudFeaturePoints::savePly cloud claims %u points but holds %u",
                     unsigned(cloud.numPoints), unsigned(cloud.maxPoints));
        count = cloud.maxPoints;
    }
    writePly(path, count, [&](size_t i) {
        const float* t = cloud.points[i].translation;
        return Vec3F(t[0], t[1], t[2]);
    });
}

std::ostream& operator<<(std::ostream& os, const Vec3F& p) {
    return os << p[0] << " " << p[1] << " " << p[2] << " 255 255 255";
}

} // namespace PointCloud
