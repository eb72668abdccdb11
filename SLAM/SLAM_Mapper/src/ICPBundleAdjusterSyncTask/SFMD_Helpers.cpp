/*
 * Aligns the reference points of one keyframe with the depth image of another and decides whether
 * the resulting pose is good enough to use. An estimate checks its inputs, points a single
 * reusable constraint at the points, the camera and the depth pixels, and lets the pose refiner
 * iterate from the given start pose. Error, image coverage, inlier ratio and conditioning are then
 * compared with limits from the configuration. The refined pose stays in poseRefiner, where the
 * caller picks it up before the next estimate overwrites it.
 */
#include "SLAM/Mapper/SFMD_Helpers.h"

#include "SLAM/Config.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/CV/PoseConstraints.h"
#include "AR/Common/Logger.h"
#include "AR/Math/SVD.h"

#include <cmath>
#include <limits>

namespace SLAM {
namespace SFMD_Helpers {

namespace {

using AR::Common::Logger;

bool atLeast(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

const auto& icpConfig(const Config_Vesk& c) {
    return c.SLAM.Tracker.MapTracker.ICPKeyframeTracker;
}

} // namespace

// The distance limit is the sum of sensor noise range and motion per frame, and the error limit
// grows with the square root of that sum: a sum of 0.25 allows an RMSE of 0.033 * 0.5 = 0.0165.
ICPPoseEstimator::ICPPoseEstimator(const Config_Vesk& config)
    : maxRMSE(0.033f * std::sqrt(icpConfig(config).sensorNoiseRange + icpConfig(config).maxMotionDistancePerFrame)),
      minCoverage(icpConfig(config).minFrameCoverage), minInlierRatio(icpConfig(config).minRatioOfInliers),
      maxDistance(icpConfig(config).sensorNoiseRange + icpConfig(config).maxMotionDistancePerFrame),
      maxConditionNumber(icpConfig(config).maxConditionNumber), useRapvis(icpConfig(config).useRapvis),
      weightFunctionType(int(icpConfig(config).weightFunction)) {}

ICPPoseEstimator::~ICPPoseEstimator() {
    // The constraint points at the weight function: it goes first.
    constraint.weightFunction = nullptr;
}

// Type 0 means unweighted, 1 and 2 both select Tukey and 3 selects Huber. An unknown type leaves
// the previous function in place.
void ICPPoseEstimator::setWeightFunction(const int type) {
    std::unique_ptr<AR::Math::Optimization::WeightFunction<float>> made;
    switch (type) {
    case 0: break;
    case 1:
    case 2: made.reset(new AR::Math::Optimization::TukeyWeight<float>()); break;
    case 3: made.reset(new AR::Math::Optimization::HuberWeight<float>()); break;
    default:
        if (atLeast(Logger::ERROR)) AR_LOG_ERROR("ICPKeyframeTracker::setWeightFunction unknwon weight function type %d", type);
        AR_ASSERT(false);
        return;
    }
    // The constraint is switched to the new function first; the move below then frees the old one,
    // which nothing points at any more.
    constraint.weightFunction = made.get();
    weightFunction = std::move(made);
}

// Returns the camera resized to the depth image, reusing the one held by the constraint while
// source object, size and hash are all unchanged. The caller has to store the result in
// constraint.camera, since that is where the next call looks for it.
std::shared_ptr<AR::CV::Camera<float>> ICPPoseEstimator::scaledCamera(const CameraPtr& camera, int width,
                                                                      int height) {
    // The same camera object may have been given better values since: its hash tells.
    const AR::Math::Vec2F size{float(width), float(height)};
    const unsigned long long hash = camera->getHash<unsigned long long>(0ull);
    if (constraint.camera && mScaledFrom == camera && mScaledSize == size && mScaledHash == hash)
        return constraint.camera;
    mScaledFrom = camera;
    mScaledSize = size;
    mScaledHash = hash;
    return AR::CV::changeSize(*camera, size);
}

// Returns true only if the refinement converged and its figures pass the gates. The pose in
// poseRefiner is meaningful to the caller only then, because a result rejected by the gates is
// left there too.
bool ICPPoseEstimator::estimateTransformation(const CameraPtr& camera, ICPFeatures::ConstPtr features,
                                              const Pose& referencePose, const KeyframeId& keyframeId,
                                              const AR::Common::Image& depthImage, const Pose& initialPose) {
    if (atLeast(Logger::INFO)) AR_LOG_INFO("ICPPoseEstimator::estimateTransformation() - start");
    if (!features) {
        if (atLeast(Logger::INFO)) AR_LOG_INFO("ICPPoseEstimator::estimateTransformation() - dataSet invalid");
        return false;
    }
    const AR::Common::PIXEL_FORMAT format = depthImage.getFormat();
    if (format != AR::Common::DEPTH_USHORT && format != AR::Common::DEPTH_FLOAT) return false;
    const ICPFeatures::ReferenceVector& points = features->mReferencePoints;
    constraint.setPointsNormals(&points, referencePose, true);
    constraint.keyframeId = keyframeId;
    if (points.empty()) return false;
    if (atLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("ICPPoseEstimator::estimateTransformation() constraints -  points normals %u", 1u);

    // Rows are read through the image's stride; one that is no whole number of pixels is refused.
    const uint32_t pixelSize = format == AR::Common::DEPTH_USHORT ? 2u : 4u;
    // The stride is in bytes. A 640 pixel wide DEPTH_USHORT image with a stride of 1300 is read as
    // rows of 650 pixels; a stride of 1281 is no whole number of pixels and 1200 holds only 600,
    // so both are refused.
    const int width = depthImage.getWidth(), height = depthImage.getHeight();
    if (!camera || !depthImage.getData() || width <= 0 || height <= 0 || depthImage.getStride() % pixelSize != 0 ||
        depthImage.getStride() / pixelSize < uint32_t(width)) {
        AR_REPORT("a camera and a depth image of whole rows");
        return false;
    }
    constraint.camera = scaledCamera(camera, width, height);
    constraint.useRapvis = useRapvis;
    constraint.maxDistance = maxDistance;
    setWeightFunction(weightFunctionType);
    const int bufferWidth = int(depthImage.getStride() / pixelSize);
    if (format == AR::Common::DEPTH_FLOAT) {
        constraint.depthmapFloat.setView(reinterpret_cast<const float*>(depthImage.getData()),
                                         AR::Math::Vec2I(width, height), bufferWidth, height);
        // The constraint is reused between calls, so the view of the other format is cleared;
        // otherwise it could still refer to an earlier image.
        AR::CV::ICPHelpers::clearView(constraint.depthmapUShort);
    } else {
        constraint.depthmapUShort.setView(reinterpret_cast<const unsigned short*>(depthImage.getData()),
                                          AR::Math::Vec2I(width, height), bufferWidth, height);
        AR::CV::ICPHelpers::clearView(constraint.depthmapFloat);
    }

    AR::CV::CombinedPoseConstraint<float> combined;
    combined.addConstraint(&constraint, 1.f);
    if (!poseRefiner.refine_int(initialPose, combined)) {
        if (atLeast(Logger::INFO)) AR_LOG_INFO("ICPPoseEstimator::estimateTransformation: Pose estimate failed ?");
        return false;
    }
    poseRefiner.convergence.totalIterations += poseRefiner.iterations;
    ++poseRefiner.convergence.succeededRuns;

    const int inliers = constraint.inlierCount;
    // Dividing by at least 1 avoids a division by zero when there are no inliers. An error of 0.04
    // over 400 inliers gives an RMSE of 0.01.
    figures.rmse = std::sqrt(poseRefiner.error / float(inliers > 1 ? inliers : 1));
    figures.coverage = computeCoverage(poseRefiner.pose);
    figures.inlierRatio = float(inliers) / float(points.size());
    figures.conditionNumber = conditionNumber(constraint.normalMatrix);
    if (atLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("ICPPoseEstimator::estimateTransformation,used keyframes,%d,RMSE,%f/%f,coverage,%.2f/%.2f,"
                       "inliers,%.2f/%.2f,condition,%.2f/%.2f",
                       int(constraint.keyframeId.getSlot().get()), double(figures.rmse), double(maxRMSE),
                       double(figures.coverage), double(minCoverage), double(figures.inlierRatio),
                       double(minInlierRatio), double(figures.conditionNumber), double(maxConditionNumber));
    const bool result = passesGates(figures.rmse, figures.coverage, figures.inlierRatio, figures.conditionNumber);
    if (atLeast(Logger::VERBOSE))
        AR_LOG_VERBOSE("ICPPoseEstimator::estimateTransformation: %s after iterations %d",
                       result ? "succeeded" : "failed", poseRefiner.iterations);
    return result;
}

// The limits themselves still pass. A NaN figure fails its comparison and so rejects the pose.
bool ICPPoseEstimator::passesGates(float rmse, float coverage, float inlierRatio, float condition) const {
    return rmse <= maxRMSE && coverage >= minCoverage && inlierRatio >= minInlierRatio &&
           condition <= maxConditionNumber;
}

// Ratio of the largest to the smallest singular value of the upper left 3x3 block: values 8, 4 and
// 2 give 4. Elements below the diagonal are taken from their mirror above it, so only the upper
// triangle of the normal matrix has to be filled.
float ICPPoseEstimator::conditionNumber(const AR::Math::Matrix<float, 6, 6>& normalMatrix) {
    AR::Math::Matrix<float, 3, 3> block;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) block(i, j) = i <= j ? normalMatrix(i, j) : normalMatrix(j, i);
    AR::Math::Vector<float, 3> singular;
    AR::Math::Matrix<float, 3, 3> v;
    // Flags 3: sorted values, largest first.
    if (!AR::Math::SVD<float, 3, 3>::jacobi(block, singular, v, 3u)) return std::numeric_limits<float>::infinity();
    // Keeps a singular block from dividing by zero; the result is large but finite, unlike the
    // infinity returned when the decomposition fails.
    if (singular[2] == 0.f) return 999.f;
    return singular[0] / singular[2];
}

// Share of a grid of 12 rows and 16 columns that holds at least 5 projected inliers per cell. It
// reads the observed points left by the last refinement, so it belongs after refine_int. In a
// 640x480 image, pixel (320, 240) falls into column 8, row 6.
float ICPPoseEstimator::computeCoverage(const AR::Math::SE3<float>& pose) {
    if (!constraint.camera) return 0.f;
    const AR::CV::Camera<float>& camera = *constraint.camera;
    const float W = camera.getSize()[0], H = camera.getSize()[1];
    int cells[12][16] = {};
    for (const auto& o : constraint.observedPoints) {
        if (o.outlier) continue;
        const AR::Math::Vec3F q = pose * o.point;
        if (q[2] < 0.f) continue;
        AR::Math::Vec2F pixel;
        if (!camera.tryProjectToPix(q, pixel)) continue;
        // Truncated toward zero: a pixel just left of the image lands in column 0.
        const float cf = pixel[0] * (16.f / W), rf = pixel[1] * (12.f / H);
        // Checked as floats before the conversion, since converting an out-of-range value to int
        // is undefined; written as a negation so that NaN is skipped as well.
        if (!(cf > -1.f && cf < 16.f && rf > -1.f && rf < 12.f)) continue;
        const int column = int(cf), row = int(rf);
        ++cells[row][column];
    }
    int sparse = 0;
    for (const auto& row : cells)
        for (const int count : row) sparse += count <= 4 ? 1 : 0;
    // With 48 cells filled, 144 are sparse and the coverage is 1 - 144 / 192 = 0.25.
    return 1.f - float(sparse) / 192.f;
}

} // namespace SFMD_Helpers
} // namespace SLAM
