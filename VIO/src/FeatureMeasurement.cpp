/*
 * Turns the tracked features of one camera into rows for the filter update: two residuals per
 * feature and the Jacobian blocks with respect to the state. setup must run first; it selects the
 * usable features and stores residuals, Jacobians and covariances. After that the rows are either
 * multiplied with the state covariance directly (computePHt, then computeHPHt) or appended to a
 * larger Measurement. The feature order chosen in setup fixes the row order: feature i owns rows
 * 2i and 2i+1 in the results.
 */
#include "VIO/FeatureMeasurement.h"

#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <atomic>
#include <cmath>

namespace VIO {

namespace {

// D * B for the 2x3 projection derivative D and a 3x3 B.
FeatureMeasurement::M23 project(const float D[2][3], const M3x3& B) {
    FeatureMeasurement::M23 out;
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t c = 0; c < 3; ++c) out(r, c) = D[r][0] * B(0, c) + D[r][1] * B(1, c) + D[r][2] * B(2, c);
    return out;
}

// Rows r x X of the 2x3 A: A [X]x.
FeatureMeasurement::M23 timesSkew(const FeatureMeasurement::M23& A, const V3& X) {
    // For a row r, r [X]x v equals (r x X) . v, so one cross product per row replaces the matrix
    // product.
    FeatureMeasurement::M23 out;
    for (uint32_t r = 0; r < 2; ++r) {
        const V3 row(A(r, 0), A(r, 1), A(r, 2));
        const V3 c = cross(row, X);
        for (uint32_t k = 0; k < 3; ++k) out(r, k) = c[k];
    }
    return out;
}

bool finite3(const V3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

} // namespace

FeatureMeasurement::~FeatureMeasurement() { _innovation = InnovationVector(); }

void FeatureMeasurement::noMeasReset() {
    _numFeatures = 0;
    _measFeatureInfo.clear();
    _innovation = InnovationVector();
}

// The tracker computes each covariance with varPixelNoise; this factor rebases it to the mapping
// noise. A fixed variance of 4 over a varPixelNoise of 2 doubles the stored covariances.
float FeatureMeasurement::noiseScale(const SensorFusionParameters& p) {
    const float fixedVar =
        p.SliceMappingCfg.enabled ? p.SliceMappingCfg.fixedPixelErrorVar : p.MappingCfg.fixedPixelErrorVar;
    return fixedVar / p.Measurementnoise.varPixelNoise;
}

template <class F>
void FeatureMeasurement::forEachFeature(F&& f) const {
    // Tasks take the next feature from a shared counter; each writes only its own entries.
    const unsigned count = _numFeatures;
    // Relaxed order is enough because the counter only hands out each index once. The counter and
    // f are captured by reference from this stack frame, so all tasks must be done when dispatch
    // returns.
    std::atomic<unsigned> next{0};
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned) {
            for (unsigned e = next.fetch_add(1, std::memory_order_relaxed); e < count;
                 e = next.fetch_add(1, std::memory_order_relaxed))
                f(e);
        },
        AR::Common::SharedWorkerPool::WORKERPOOL_DEFAULT_WORKERS,
        multiThreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED);
}

void FeatureMeasurement::setup(const FeatureBasePtrVector& features, const State& state,
                               const AR::CV::FullCamera<float>& camera, int camIdx, const V3& gyro,
                               const SensorFusionParameters* p) {
    params = p;
    // Old results are dropped before anything can return early, so a call that keeps no feature
    // leaves an empty measurement.
    _numFeatures = 0;
    _measFeatureInfo.clear();

    // Poses, each rotation first pulled back toward a rotation.
    const State::NavigationStates& nav = state.getNavStates();
    const M3x3 Rsb = reorthonormalise(nav.Rsb);
    const M3x3 Rbc = reorthonormalise(nav.Ombc);
    const SE3Pose& refToLocal = camera.getCamReferenceToLocal();
    const M3x3 Rrl = reorthonormalise(refToLocal.rotation().matrix());
    const V3 trl = refToLocal.translation();
    const M3x3 Rbw = Rsb.T();
    const V3 tbw = (Rbw * nav.Tsb) * -1.0f;
    // The extrinsic block holds the camera in the body; the chain needs body to camera.
    const M3x3 R1 = Rbc.T() * Rbw;
    const V3 t1 = Rbc.T() * (tbw - nav.Tbc);
    const M3x3 Rcw = Rrl * R1;
    const V3 tcw = Rrl * t1 + trl;
    const M3x3 Rcb = Rrl * Rbc.T();

    // The tracked candidates that can be measured, in candidate order. The
    // callers' budgets keep them far below the row limit; a feature without a
    // point or not in front of the camera would only give non-finite rows.
    AR::Common::SmallVector<const FeatureBase*, MAX_FEATURES> kept;
    bool overflowReported = false;
    for (const FeatureBase* f : features) {
        if (f == nullptr || camIdx < 0 || uint32_t(camIdx) >= f->mCurrentTrack.size()) continue;
        if (!f->mCurrentTrack[camIdx].mTrackStatus) continue;
        if (!f->has3Dlocation()) {
            AR::Common::logError("has3Dlocation()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            continue;
        }
        const V3 Xc = Rcw * f->get3Dlocation() + tcw;
        // The negated comparison also refuses a NaN depth, and it guards the divisions by z in the
        // loop below.
        if (!(Xc[2] > 0.0f) || !finite3(Xc)) {
            AR::Common::logError("Xl(2) > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            continue;
        }
        if (kept.size() == MAX_FEATURES) {
            // Surplus features are dropped from the end of the candidate order, and the overflow
            // is reported once per call instead of once per feature.
            if (!overflowReported)
                AR::Common::logError("new_size<=MAX_SIZE", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            overflowReported = true;
            continue;
        }
        kept.push_back(f);
    }
    const uint32_t N = kept.size();
    _numFeatures = N;
    _innovation = InnovationVector(2 * N);
    if (N == 0) return;
    _measFeatureInfo.resize(N);

    const V3 omega = angularVelocity(nav, gyro);
    const V3 vb = Rbw * nav.Vsb;
    const EKFOffsets& off = state.getOffsets();
    const bool withOmbc = off.Ombc != -1, withTbc = off.Tbc != -1;
    // Each task writes only innovation entries 2i and 2i+1 and info entry i, so the parallel loop
    // needs no lock.
    forEachFeature([&](unsigned i) {
        const FeatureBase& f = *kept[i];
        const V3 X = f.get3Dlocation();
        const V3 Xb = Rbw * X + tbw;
        const V3 X1 = R1 * X + t1;
        const V3 Xc = Rcw * X + tcw;
        const float x = Xc[0], y = Xc[1], z = Xc[2];
        const PointWithCov& meas = f.mCurrentTrack[camIdx].getCurrentMeasurement();
        // The residual is measured minus predicted, in normalised camera coordinates and not in
        // pixels.
        _innovation[2 * i] = meas.cam[0] - x / z;
        _innovation[2 * i + 1] = meas.cam[1] - y / z;
        // Derivative of (x/z, y/z) with respect to the camera point. For Xc = (1, 2, 4) the rows
        // are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
        const float D[2][3] = {{1.0f / z, 0.0f, -x / (z * z)}, {0.0f, 1.0f / z, -y / (z * z)}};
        MeasFeatureInfo& m = _measFeatureInfo[i];
        const M23 DRcb = project(D, Rcb);
        // A small rotation w applied on the right of Rsb moves the body point by Xb x w, which
        // gives the skew matrix of Xb with a plus sign. The extrinsic rotation below follows the
        // same rule with X1.
        m.jacRot = timesSkew(DRcb, Xb);
        m.jacPos = project(D, Rcw * -1.0f);
        if (withOmbc) m.jacOmbc = timesSkew(project(D, Rrl), X1);
        if (withTbc) m.jacTbc = project(D, Rcb * -1.0f);
        for (uint32_t r = 0; r < 2; ++r) {
            float d = 0.0f;
            // Time derivative of the projection: the body turns with omega and moves with vb, so a
            // static point moves by Xb x omega - vb in the body frame.
            for (uint32_t k = 0; k < 3; ++k) d += m.jacRot(r, k) * omega[k] - DRcb(r, k) * vb[k];
            m.jacDelta[r] = d;
        }
        m.measCov = meas.cov;
    });
}

// Lists the Jacobian blocks of one feature with their state column and width. Rotation and
// position sit at fixed columns 3 and 9; an offset of -1 means that part is not estimated and gets
// no block. The offsets must be those setup saw, as it fills the extrinsic Jacobians only for
// estimated parts.
int FeatureMeasurement::blocksOf(const MeasFeatureInfo& m, const EKFOffsets& o, JacobianBlock* out) const {
    int n = 0;
    out[n++] = JacobianBlock{m.jacRot.data(), 3, 3};
    out[n++] = JacobianBlock{m.jacPos.data(), 9, 3};
    if (o.Ombc != -1) out[n++] = JacobianBlock{m.jacOmbc.data(), EKFOffsets::checkAndReturn(o.Ombc), 3};
    if (o.Tbc != -1) out[n++] = JacobianBlock{m.jacTbc.data(), EKFOffsets::checkAndReturn(o.Tbc), 3};
    if (o.Delta != -1) out[n++] = JacobianBlock{m.jacDelta, EKFOffsets::checkAndReturn(o.Delta), 1};
    return n;
}

void FeatureMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    for (uint32_t i = 0; i < _numFeatures; ++i) {
        JacobianBlock blocks[MAX_BLOCKS];
        const int nb = blocksOf(_measFeatureInfo[i], state.getOffsets(), blocks);
        twoRowPHt(PHt, state.P(), state.size(), blocks, nb, 2 * i);
    }
}

// PHt must come from computePHt for the same features and state.
void FeatureMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    for (uint32_t i = 0; i < _numFeatures; ++i) {
        JacobianBlock blocks[MAX_BLOCKS];
        const int nb = blocksOf(_measFeatureInfo[i], state.getOffsets(), blocks);
        twoRowHPHt(HPHt, PHt, blocks, nb, 2 * i);
    }
}

void FeatureMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                            const SensorFusionParameters& p) const {
    const uint32_t d = uint32_t(dimension());
    // A view of the wrong size is left untouched, so the caller gets no noise values from this
    // call.
    if (R.rows() != d || R.cols() != d) {
        AR_LOG_ERROR("FeatureMeasurement: noise view %ux%u does not fit %u rows", unsigned(R.rows()),
                     unsigned(R.cols()), unsigned(d));
        return;
    }
    // Features are treated as independent: all entries outside the 2x2 diagonal blocks stay zero.
    for (uint32_t i = 0; i < d; ++i)
        for (uint32_t j = 0; j < d; ++j) R(i, j) = 0.0f;
    const float s = noiseScale(p);
    for (uint32_t i = 0; i < _numFeatures; ++i)
        for (uint32_t r = 0; r < 2; ++r)
            for (uint32_t q = 0; q < 2; ++q) R(2 * i + r, 2 * i + q) = s * _measFeatureInfo[i].measCov(r, q);
}

void FeatureMeasurement::addToMeasurement(Measurement& meas, const State& state) const {
    AR_ASSERT(params != nullptr);
    if (params == nullptr) return;
    // Rows already present from other measurements shift ours, so the start row has to be read
    // before the residuals are appended.
    const int r0 = int(meas.innovation.size());
    for (uint32_t r = 0; r < _innovation.size(); ++r) meas.innovation.push_back(_innovation[r]);
    // Room per feature for up to four 2x3 blocks and one 2x1 block, which is 4 * 6 + 2 = 26
    // values.
    meas.jacobianBlocks.reserve(meas.jacobianBlocks.storeSize() + _numFeatures * (4 * 6 + 2),
                                uint32_t(meas.jacobianBlocks.blocks().size()) + _numFeatures * MAX_BLOCKS);
    for (uint32_t i = 0; i < _numFeatures; ++i) {
        JacobianBlock blocks[MAX_BLOCKS];
        const int nb = blocksOf(_measFeatureInfo[i], state.getOffsets(), blocks);
        appendTwoRowBlocks(meas, r0 + 2 * int(i), blocks, nb);
    }
    meas.noiseSetters.push_back(ownNoiseBlock(this, params, r0, dimension()));
}

} // namespace VIO
