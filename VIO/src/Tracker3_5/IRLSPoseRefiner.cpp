/*
 * Refines a camera pose from 3D points and their image positions, and estimates the covariance of
 * the result. init() stores the calibration and limits, one of the computeCorrespondences()
 * overloads fills a list per camera, and setupConstraint() lets the shared constraint view those
 * lists. computeIRLSPose() and computePoseMeasurementCov() both go through that setup. Lists may
 * change only after the constraint has been reset, and weights can be read only once the current
 * lists have been set up.
 */
#include "Tracker3_5/IRLSPoseRefiner.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/LDL.h"
#include "AR/Math/Regularization.h"
#include "AR/Math/SVD.h"

#include <cstdio>

namespace VIO {

namespace {
using M2x2 = AR::Math::Matrix<float, 2, 2>;

M2x2 scaledIdentity(float s) { return M2x2(s, 0.0f, 0.0f, s); }

// Writes rotation and translation as three rows of four numbers; %a prints hexadecimal floats,
// which read back without rounding loss.
void writePose(FILE* f, const SE3Pose& T) {
    const auto& R = T.rotation().matrix();
    const V3& t = T.translation();
    for (int r = 0; r < 3; ++r)
        fprintf(f, "%a %a %a %a\n", double(R(r, 0)), double(R(r, 1)), double(R(r, 2)), double(t(r)));
}
} // namespace

IRLSPoseRefiner::IRLSPoseRefiner() : mConstraint(std::make_unique<IRLSConstraint>()) {
    maxIterations = 10;
    minDeltaNorm = 2e-5f;
    weightedError = false;
    pose = SE3Pose();
}

IRLSPoseRefiner::~IRLSPoseRefiner() = default;

// Keeps a pointer to the calibration, so the rig must outlive its use here, and reads parameters
// without a null check. A wrong camera count is reported but does not stop the setup.
void IRLSPoseRefiner::init(const SensorFusionParameters* parameters, const Rig& calibration) {
    if (calibration.size() != uint32_t(NUM_CAMERAS))
        AR_REPORT("cams.size() == AR::CV::MAX_NUM_CAMERAS");
    maxIterations = 10;
    mPixelErrorVar = parameters->SimplifiedTracker.fixedPixelErrorVar;
    const float minThresh = parameters->SimplifiedTracker.minPixelThresholdForTukey;
    const float maxThresh = parameters->SimplifiedTracker.maxPixelThresholdForTukey;
    // Squared because the constraint compares squared errors: a limit of 3 is stored as 9.
    minTukeyOutlierThreshSq = minThresh * minThresh;
    maxTukeyOutlierThreshSq = maxThresh * maxThresh;
    applyLensDistortionCorrectionInIRLS = parameters->SimplifiedTracker.applyLensDistortionCorrectionInIRLS;
    weightedError = true;
    cameras = &calibration;
    mCorrespondences.clear();
}

// Averages the two focal lengths, so 500 and 510 give 505. The cameras pointer must be set and the
// index valid.
float IRLSPoseRefiner::meanFocalLength(int camIdx) const {
    const V2 f = (*cameras)[uint32_t(camIdx)].getIntrinsics().getOriginalFocalLength();
    return 0.5f * (f(0) + f(1));
}

// Adds one feature to the list of the frame's camera, unless the camera index is invalid, the
// feature has no track status in this frame or its covariance cannot be inverted.
void IRLSPoseRefiner::addCorrespondence(const MapPointFeature& feature, bool tracked, const FrameId& frameId) {
    const int c = frameId.getCamIdx();
    if (!(0 <= c && c < NUM_CAMERAS && cameras && uint32_t(c) < cameras->size())) {
        AR_REPORT("0 <= camIdx && camIdx < AR::CV::MAX_NUM_CAMERAS");
        return;
    }
    if (!feature.getTrackStatus(frameId))
        return;
    const PointWithCov& meas = feature.measurement(c);
    M2x2 L;
    if (applyLensDistortionCorrectionInIRLS) {
        // Whitens with the inverse square root of the measurement covariance, so uncertain
        // directions count less. Without a usable root the feature is dropped.
        if (!AR::Math::matrixInvSqrt(meas.cov, L, true)) {
            if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::WARNING)
                AR_LOG_WARNING("Meas covariance inversion failed for feature Id %d", feature.mId);
            return;
        }
    } else {
        // All measurements of the camera get the same scale here: with a focal length of 500, an
        // error of 0.01 counts as 5.
        L = scaledIdentity(meanFocalLength(c));
    }
    CorrespondenceInfo info;
    info.featureId = feature.mId;
    info.isTracked = tracked;
    info.sqrtInformation = L;
    info.reserved = 0;
    camCorrespondences[c].push_back(IRLSCorrespondence(feature.pos3D(), meas.cam, info));
}

// Rebuilds the lists for one timestamp from both feature sets and returns whether at least 6
// correspondences resulted, the same minimum computeIRLSPose() asks for.
bool IRLSPoseRefiner::computeCorrespondences(const MapPointFeaturePtrVector& tracked,
                                             const MapPointFeatureVector& untracked, int numCameras,
                                             ARTimestamp timestamp) {
    // No view may point into a list about to change.
    mConstraint->reset();
    mListsEvaluated = false;
    for (int c = 0; c < numCameras; ++c) {
        if (!(0 <= c && c < NUM_CAMERAS)) {
            AR_REPORT("0 <= camIdx && camIdx < AR::CV::MAX_NUM_CAMERAS");
            break;
        }
        camCorrespondences[c].clear();
        const FrameId frameId(timestamp, c);
        // Tracked features come as pointers and null entries are skipped; the untracked ones are
        // stored by value.
        for (const MapPointFeature* f : tracked)
            if (f)
                addCorrespondence(*f, true, frameId);
        for (const MapPointFeature& f : untracked)
            addCorrespondence(f, false, frameId);
    }
    // A camera not asked for must not lend an earlier frame's correspondences.
    for (int c = numCameras < 0 ? 0 : numCameras; c < NUM_CAMERAS; ++c)
        camCorrespondences[c].clear();
    return totalCorrespondences() >= 6;
}

// Fills the lists from ready-made records, all marked as tracked. Records with an invalid camera
// index are reported and skipped.
void IRLSPoseRefiner::computeCorrespondences(const AR::Common::Vector<IDnPos>& records, unsigned numCameras) {
    mConstraint->reset();
    mListsEvaluated = false;
    mCorrespondences.clear();
    M2x2 whitening[NUM_CAMERAS] = {scaledIdentity(1.0f), scaledIdentity(1.0f)};
    // Runs over all cameras, not just numCameras, so no list keeps entries from an earlier call.
    // Without calibration the scale stays 1.
    for (unsigned c = 0; c < unsigned(NUM_CAMERAS); ++c) {
        camCorrespondences[c].clear();
        if (c < numCameras && cameras && c < cameras->size())
            whitening[c] = scaledIdentity(meanFocalLength(int(c)));
    }
    for (const IDnPos& r : records) {
        if (!(r.camIdx >= 0 && unsigned(r.camIdx) < numCameras && r.camIdx < NUM_CAMERAS)) {
            AR_REPORT("index<current_size");
            continue;
        }
        CorrespondenceInfo info;
        info.featureId = -1;
        info.isTracked = true;
        info.sqrtInformation = whitening[r.camIdx];
        camCorrespondences[r.camIdx].push_back(IRLSCorrespondence(r.pos3D, r.pos2D, info));
    }
}

// Points the constraint at the current lists without copying them, and marks them as evaluated for
// getWeightsForCamera().
void IRLSPoseRefiner::setupConstraint(const PoseRefinerInput& input) {
    mConstraint->reset();
    mListsEvaluated = true;
    mConstraint->setDefaultTukeyOutlierThresholdSquared(minTukeyOutlierThreshSq, maxTukeyOutlierThreshSq);
    for (int c = 0; c < NUM_CAMERAS; ++c) {
        // The camera's own transform is applied after input.B; a camera without calibration uses
        // input.B alone.
        const SE3Pose offset = cameras && uint32_t(c) < cameras->size()
                                   ? (*cameras)[uint32_t(c)].getCamReferenceToLocal() * input.B
                                   : input.B;
        const CorrespondenceVector& list = camCorrespondences[c];
        mConstraint->cameraConstraints[c].set(
            offset, AR::Common::ArrayView<const IRLSCorrespondence>(list.data(), list.size()));
    }
}

// Returns false with out untouched if there are fewer than 6 correspondences or the refinement
// fails.
bool IRLSPoseRefiner::computeIRLSPose(const PoseRefinerInput& input, SE3Pose& out, bool exportInput,
                                      int frameIndex) {
    // Exported before the count check, so inputs that are then rejected are written too.
    if (exportInput)
        exportInputToFile(input, AR::Common::StringTool::format_string("Output_%04d.txt", frameIndex).c_str());
    if (totalCorrespondences() < 6)
        return false;
    setupConstraint(input);
    if (!refine_int(input.initialPose, *mConstraint))
        return false;
    // Statistics cover successful runs only; the iteration count and the pose are read from the
    // members after refine_int().
    ++convergence.succeededRuns;
    convergence.totalIterations += iterations;
    out = pose;
    return true;
}

// Overwrites an existing file and returns silently if it cannot be opened.
void IRLSPoseRefiner::exportInputToFile(const PoseRefinerInput& input, const char* fileName) const {
    FILE* f = fopen(fileName, "w");
    if (!f)
        return;
    const uint32_t numCameras = cameras ? cameras->size() : 0;
    // The two counts come first so that a reader knows how many camera poses and correspondence
    // lines follow.
    fprintf(f, "%u %u\n", unsigned(numCameras), unsigned(mCorrespondences.size()));
    writePose(f, input.initialPose);
    fprintf(f, "\n");
    for (uint32_t c = 0; c < numCameras; ++c) {
        writePose(f, (*cameras)[c].getCamReferenceToLocal() * input.B);
        fprintf(f, "\n");
    }
    for (const IRLSCorrespondence& corr : mCorrespondences)
        fprintf(f, "%a %a %a %a %a %d %d\n", double(corr.obj()[0]), double(corr.obj()[1]), double(corr.obj()[2]),
                double(corr.img()[0]), double(corr.img()[1]), corr.meta().featureId, corr.meta().isTracked ? 1 : 0);
    fclose(f);
}

// Evaluates the constraint at output.pose, which the caller must have set, and sums the weighted
// information of the inliers. Inlier counts are written to output even when no matrix is returned.
std::optional<IRLSPoseRefiner::M6x6> IRLSPoseRefiner::accumulateJacobians(const PoseRefinerInput& input,
                                                                          PoseRefinerOutput& output) {
    setupConstraint(input);
    if (totalCorrespondences() < 6)
        AR_REPORT("camCorrespondences[0].size() + camCorrespondences[1].size() >= 6");
    // setupConstraint() has just cleared the stored errors and weights, so they are computed again
    // here, with a fresh threshold.
    mConstraint->evaluatePose(output.pose, true, true);

    output.numInliersTrackedL = output.numInliersTrackedR = 0;
    output.numInliersUntrackedL = output.numInliersUntrackedR = 0;
    M6x6 H;
    for (int c = 0; c < NUM_CAMERAS; ++c) {
        const IRLSConstraint::CameraConstraint& cc = mConstraint->cameraConstraints[c];
        const SE3Pose T = cc.cameraTransform(output.pose);
        const uint32_t n = cc.evaluatedCount();
        for (uint32_t i = 0; i < n; ++i) {
            const auto& info = cc.correspondenceInfos[i];
            // Weight 0 marks an outlier, which neither adds information nor counts as an inlier.
            if (!(info.weight > 0.0f))
                continue;
            AR::Math::Matrix<float, 2, 6> J;
            M6x6 JtJ;
            AR::Math::Vector<float, 6> Jte;
            IRLSConstraint::CameraConstraint::computeJacobian(T, cc.correspondences[i], J);
            IRLSConstraint::CameraConstraint::computeJacobianRelatedValues(J, info.reprojErr, info.weight, JtJ, Jte);
            for (int r = 0; r < 6; ++r)
                for (int k = r; k < 6; ++k)
                    H(r, k) += JtJ(r, k);
            const bool tracked = cc.correspondences[i].meta().isTracked;
            int32_t& count = c == 0 ? (tracked ? output.numInliersTrackedL : output.numInliersUntrackedL)
                                    : (tracked ? output.numInliersTrackedR : output.numInliersUntrackedR);
            ++count;
        }
    }
    output.numCorrespondences = int32_t(totalCorrespondences());
    output.numInliers = output.numInliersTrackedL + output.numInliersTrackedR + output.numInliersUntrackedL +
                        output.numInliersUntrackedR;
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO)
        AR_LOG_INFO("total corres %d, inlier %d", output.numCorrespondences, output.numInliers);
    // Six inliers are the least that is accepted, in line with the minimum for correspondences.
    if (output.numInliers > 5)
        return H;
    return std::nullopt;
}

// Inverts the information matrix and scales it by the pixel error variance. The covariance is
// written only on success, so after a false return it still holds its former values.
bool IRLSPoseRefiner::computePoseMeasurementCov(const PoseRefinerInput& input, PoseRefinerOutput& output) {
    std::optional<M6x6> information = accumulateJacobians(input, output);
    if (!information)
        return false;
    M6x6& H = *information;
    // accumulateJacobians() fills just the entries with k >= r, so the lower triangle is mirrored
    // before the decomposition.
    for (int r = 0; r < 6; ++r)
        for (int k = 0; k < r; ++k)
            H(r, k) = H(k, r);
    AR::Math::LDL<float, 6> ldl;
    if (!ldl.compute(H, 0.0f, AR::Math::REGULARIZATION_ADDITIVE))
        return false;
    M6x6 inverse;
    ldl.inverse(inverse);
    // An inverse entry of 0.01 with an error variance of 4 becomes 0.04.
    for (int r = 0; r < 6; ++r)
        for (int k = 0; k < 6; ++k)
            output.covariance(r, k) = inverse(r, k) * mPixelErrorVar;
    return true;
}

// Maps feature ids to the weights of the latest evaluation. An invalid camera index is reported
// and gives an empty map.
AR::Common::FlatMap<int, SFType> IRLSPoseRefiner::getWeightsForCamera(int camIdx) const {
    AR::Common::FlatMap<int, SFType> weights;
    if (camIdx < 0 || camIdx >= NUM_CAMERAS) {
        AR_REPORT("index<current_size");
        return weights;
    }
    // Lists no pose was refined on (a frame of fewer than 6 correspondences)
    // have no weights; the records are those of an earlier frame or none.
    if (!mListsEvaluated)
        return weights;
    const CorrespondenceVector& list = camCorrespondences[camIdx];
    const auto& infos = mConstraint->cameraConstraints[camIdx].correspondenceInfos;
    if (list.size() != infos.size())
        AR_REPORT("correspond.size() == corresInfo.size()");
    // Entry i of the list belongs to entry i of the infos; on a size mismatch only the common
    // front part is read.
    const uint32_t n = list.size() < infos.size() ? list.size() : infos.size();
    for (uint32_t i = 0; i < n; ++i)
        weights.insert(std::pair<const int, SFType>(list[i].meta().featureId, infos[i].weight));
    return weights;
}

} // namespace VIO
