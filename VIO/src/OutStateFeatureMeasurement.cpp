/*
 * Turns the sightings of one feature from window poses earlier than its anchor pose into filter
 * rows, two per observation. setup has to run first: it checks the input, predicts each
 * observation, and stores innovation, Jacobians and noise, or leaves no constraints at all. The
 * later calls read that stored state. blocksOf maps the Jacobians to state columns for computePHt,
 * computeHPHt and addToMeasurement, while computeRobustMeasurementCovariance inflates the noise
 * when the innovation is too large for its predicted covariance.
 */
#include "VIO/OutStateFeatureMeasurement.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <atomic>
#include <cmath>

namespace VIO {

using AR::Common::Logger;

namespace {

bool verbose() { return Logger::getInstance().getLevel() > Logger::INFO; }

// NaN and both infinities fail the test, and n = 0 passes.
bool finite(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// J_pi * B for the 2x3 projection Jacobian J_pi and a 3x3 B.
OutStateFeatureMeasurement::M23 project(const float Jpi[2][3], const M3x3& B) {
    OutStateFeatureMeasurement::M23 out;
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t c = 0; c < 3; ++c)
            out(r, c) = Jpi[r][0] * B(0, c) + Jpi[r][1] * B(1, c) + Jpi[r][2] * B(2, c);
    return out;
}

} // namespace

// The caller in computeRobustMeasurementCovariance passes the number of two-row constraints, not
// the number of rows: 3 constraints (6 rows) read table[2] = 13.97. Counts outside 1..20 are
// logged and clamped, so 0 gives 7.01 and 25 gives 58.13.
SFType getResidualUpperBound(int numDOFs) {
    static const SFType table[20] = {7.01f,  10.71f, 13.97f, 17.01f, 19.92f, 22.74f, 25.49f, 28.19f, 30.84f, 33.46f,
                                     36.05f, 38.61f, 41.15f, 43.66f, 46.16f, 48.64f, 51.11f, 53.56f, 56.0f,  58.13f};
    if (!(numDOFs > 0 && numDOFs <= 20)) {
        AR::Common::logError("numDOFs>0 && numDOFs <= 20", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return numDOFs > 20 ? table[19] : table[0];
    }
    return table[numDOFs - 1];
}

OutStateFeatureMeasurement::~OutStateFeatureMeasurement() {
    _measInfo.clear();
    _innovation = InnovationVector();
    _measCov = DynMatrix();
    _robustWork = DynMatrix();
    _ldl = AR::Math::LDL<float, -1>();
}

// Leaves the object in the state of a setup with zero observations, so the loops over _measInfo
// and _innovation do nothing. numConstraints keeps its length and only its entries become zero.
void OutStateFeatureMeasurement::clearConstraints() {
    _measInfo.clear();
    _innovation = InnovationVector();
    _measCov.resize(0, 0);
    _robustWork.resize(0, 0);
    for (int& n : numConstraints) n = 0;
}

// Carries the point Xa from the anchor camera through the world (M, m) into the body at pose (Rs,
// ps), then its reference camera, then the camera given by refToLocal. The caller computes M, m
// and u once because they do not depend on the observing pose. setup keeps the result: local gives
// the prediction, and anchorBody is used again for the Jacobians.
OutStateFeatureMeasurement::ChainPoints OutStateFeatureMeasurement::computeTcifRTCorrected(
    const V3& Xa, const M3x3& Rbc, const V3& tbc, const V3& u, const M3x3& Rs, const V3& ps, const M3x3& M,
    const V3& m, const SE3Pose& refToLocal) const {
    ChainPoints out;
    out.anchorBody = Rbc * Xa + tbc;
    const V3 Xw = M * Xa + m;
    // X_cs = R_bc^T R_s^T (X_w - p_s) + u
    const V3 Xcs = Rbc.T() * (Rs.T() * (Xw - ps)) + u;
    const M3x3 Rc = refToLocal.rotation().matrix();
    out.local = Rc * Xcs + refToLocal.translation();
    out.camInReference = Rbc * out.local + tbc;
    if (verbose()) {
        AR_LOG_VERBOSE("RTCorrected: Tcif_left = [%3.15f   %3.15f   %3.15f]", double(Xcs[0]), double(Xcs[1]),
                       double(Xcs[2]));
        AR_LOG_VERBOSE("RTCorrected: Oci_right_in_cN_coordinates = [%3.15f   %3.15f   %3.15f]",
                       double(out.camInReference[0]), double(out.camInReference[1]), double(out.camInReference[2]));
        AR_LOG_VERBOSE("RTCorrected: Tcif_right = [%3.15f   %3.15f   %3.15f]", double(out.local[0]),
                       double(out.local[1]), double(out.local[2]));
    }
    return out;
}

// Works in two passes, predictions first and Jacobians second, then fills the noise. A failed
// check sets refusal, which ends in clearConstraints, so a feature contributes all its
// observations or none. The parameters are kept as a pointer, so they must outlive this object's
// use of them.
void OutStateFeatureMeasurement::setup(const ValidMeasurementIndexVector& valid, const V3& taucNf,
                                       bool useInverseDepth, int stateAugIndexAnchor, int featureOffset,
                                       const FullSWObservationsVec& observationsVector,
                                       const FeatMeasCovarVectors& featMeasCovVector, const State& state,
                                       const Rig& cams, const V3& rate, const SensorFusionParameters* p) {
    this->params = p;
    AR_ASSERT(this->params != nullptr);
    _stateAugIndex_anchor = stateAugIndexAnchor;
    AR_ASSERT(_stateAugIndex_anchor > -1);
    const size_t numCamerasForUpdate = cams.size();
    AR_ASSERT(numCamerasForUpdate > 0);
    AR_ASSERT(observationsVector.size() == numCamerasForUpdate);
    _featureOffset = featureOffset;

    // Anything that would read outside the lists or the window leaves no constraint.
    const char* refusal = nullptr;
    if (numCamerasForUpdate == 0 || numCamerasForUpdate > 2 || observationsVector.size() != numCamerasForUpdate ||
        valid.size() != numCamerasForUpdate || featMeasCovVector.size() != numCamerasForUpdate)
        refusal = "camera and list counts differ";
    numConstraints.resize(uint32_t(std::min<size_t>(numCamerasForUpdate, 2)));
    int N = 0, maxLast = -1, lastMeasCam = 0;
    for (uint32_t c = 0; !refusal && c < numCamerasForUpdate; ++c) {
        numConstraints[c] = int(valid[c].size());
        N += numConstraints[c];
        // Only back() is read, so each index list has to be ascending. On a tie between cameras
        // the strict comparison keeps the first one.
        if (!valid[c].empty() && valid[c].back() > maxLast) {
            maxLast = valid[c].back();
            lastMeasCam = int(c);
        }
        if (observationsVector[c].size() != valid[c].size()) refusal = "observation and index lists differ";
        if (featMeasCovVector[c].size() < valid[c].size()) refusal = "covariance list too short";
    }
    // Shifts measurement indices so that the newest one lands in the slot just before the anchor.
    // With the anchor at 10 and maxLast = 7, indexStart is 2: index 7 maps to slot 9 and index 0
    // to slot 2.
    const int indexStart = _stateAugIndex_anchor - 1 - maxLast;
    if (!refusal) {
        AR_ASSERT(indexStart >= 0);
        if (indexStart < 0 || _stateAugIndex_anchor < 0 || _stateAugIndex_anchor >= state.numSlidingWindowItems())
            refusal = "anchor slot outside the window";
        for (uint32_t c = 0; !refusal && c < numCamerasForUpdate; ++c)
            for (int k : valid[c])
                if (k + indexStart < 0)
                    refusal = "measurement index before the window";
                else if (k + indexStart >= _stateAugIndex_anchor)  // an index list out of order
                    refusal = "measurement index at or after the anchor";
    }
    // An offset of -1 means the feature is not part of the state. Otherwise its three columns must
    // lie behind the navigation states and end inside the state: offset 60 needs a size of at
    // least 63.
    if (!refusal && _featureOffset != -1 &&
        (_featureOffset < state.getOffsets().navStateSize() || _featureOffset + 3 > state.size()))
        refusal = "feature offset outside the state";
    if (!refusal && _featureOffset == -1)
        for (uint32_t c = 0; c < numCamerasForUpdate; ++c) {
            // Without the feature in the state, the list carries one entry beyond those of the
            // constraints; the noise step below reads it as C_a.
            AR_ASSERT(featMeasCovVector[c].size() == unsigned(numConstraints[c] + 1));
            if (featMeasCovVector[c].size() != unsigned(numConstraints[c] + 1)) refusal = "covariance list length";
        }
    const float alpha = taucNf[0], beta = taucNf[1], rho = taucNf[2];
    if (!refusal && !(std::isfinite(alpha) && std::isfinite(beta) && std::isfinite(rho) && rho > 0.0f))
        refusal = "inverse depth not positive";
    if (refusal) {
        AR_LOG_ERROR("OutStateFeatureMeasurement::setup - %s; no constraints", refusal);
        clearConstraints();
        return;
    }

    _measInfo.resize(uint32_t(N));
    _innovation = InnovationVector(uint32_t(2 * N));
    _measCov.resize(uint32_t(2 * N), uint32_t(2 * N));
    _robustWork.resize(uint32_t(2 * N), uint32_t(2 * N));
    if (verbose())
        AR_LOG_VERBOSE("OutStateFeatureMeasurement::setup - _featureOffset %d, lastMeasCam %d, num constraints %d",
                       _featureOffset, lastMeasCam, numConstraints.empty() ? 0 : numConstraints[0]);

    const State::NavigationStates& nav = state.getNavStates();
    const auto& window = state.getSlidingWindow();
    const SlidingWindowItem& anchor = window[uint32_t(_stateAugIndex_anchor)];
    const M3x3& Rbc = nav.Ombc;
    const V3& tbc = nav.Tbc;
    // taucNf holds the ray (alpha, beta) and the inverse depth rho, so (0.2, -0.1, 0.5) becomes
    // the point (0.4, -0.2, 2). The rho > 0 check above keeps these divisions defined.
    const V3 Xa(alpha / rho, beta / rho, 1.0f / rho);
    const M3x3 M = anchor.Rsb * Rbc;
    const V3 m = anchor.Rsb * tbc + anchor.Tsb;
    const V3 u = (Rbc.T() * tbc) * -1.0f;

    // First pass: predictions and innovation.
    AR::Common::SmallVector<AR::Common::SmallVector<ChainPoints, 8>, 2> chain;
    chain.resize(uint32_t(numCamerasForUpdate));
    int i = 0;
    for (uint32_t c = 0; c < numCamerasForUpdate; ++c) {
        const SE3Pose& refToLocal = cams[c].getCamReferenceToLocal();
        if (verbose()) {
            const V3 tlb = refToLocal.rotation().matrix() * u + refToLocal.translation();
            const V3 tbl = Rbc * (refToLocal.rotation().matrix().T() * (refToLocal.translation() * -1.0f)) + tbc;
            AR_LOG_VERBOSE("[SlidingWindowUpdate] camera %zu Tlb = [%3.15f, %3.15f, %3.15f]", size_t(c),
                           double(tlb[0]), double(tlb[1]), double(tlb[2]));
            AR_LOG_VERBOSE("[SlidingWindowUpdate] camera %zu Tbl = [%3.10f, %3.10f, %3.10f]", size_t(c),
                           double(tbl[0]), double(tbl[1]), double(tbl[2]));
        }
        chain[c].clear();
        // i runs on across cameras, which fixes the row order: if camera 0 has 3 constraints, the
        // first of camera 1 is i = 3 and owns rows 6 and 7. The Jacobian and noise loops must
        // count in the same order.
        for (uint32_t j = 0; j < valid[c].size(); ++j, ++i) {
            const SlidingWindowItem& item = window[uint32_t(valid[c][j] + indexStart)];
            const ChainPoints pts = computeTcifRTCorrected(Xa, Rbc, tbc, u, item.Rsb, item.Tsb, M, m, refToLocal);
            chain[c].push_back(pts);
            const V3& X = pts.local;
            // Observed minus predicted, in normalised image coordinates. A local point (-1, 0, 2)
            // predicts (-0.5, 0), so an observation of (-0.48, 0) leaves (0.02, 0).
            _innovation[uint32_t(2 * i)] = observationsVector[c][j][0] - X[0] / X[2];
            _innovation[uint32_t(2 * i + 1)] = observationsVector[c][j][1] - X[1] / X[2];
            // Written as a negation so that a NaN depth is refused along with zero and negative
            // ones. It also discards the quotients just formed with such a depth.
            if (!(X[2] > 0.0f)) refusal = "point behind a camera";
        }
    }

    // Second pass: Jacobians of the prediction.
    const EKFOffsets& off = state.getOffsets();
    const V3 omega = angularVelocity(nav, rate);
    i = 0;
    for (uint32_t c = 0; !refusal && c < numCamerasForUpdate; ++c) {
        const M3x3 Rc = cams[c].getCamReferenceToLocal().rotation().matrix();
        const M3x3 RcRbcT = Rc * Rbc.T();
        for (uint32_t j = 0; j < valid[c].size(); ++j, ++i) {
            MeasInfo& mi = _measInfo[uint32_t(i)];
            const int augStateIndex = valid[c][j] + indexStart;
            AR_ASSERT(augStateIndex >= 0);
            AR_ASSERT(augStateIndex < _stateAugIndex_anchor);
            mi.augStateIndex = augStateIndex;
            const SlidingWindowItem& item = window[uint32_t(augStateIndex)];
            const ChainPoints& pts = chain[c][j];
            // The rotation Jacobians need the point as it stands right next to each rotation: Xb
            // in the observing body frame, Xcs in the reference camera before refToLocal is
            // applied.
            const V3 Xb = item.Rsb.T() * (anchor.Rsb * pts.anchorBody + anchor.Tsb - item.Tsb);
            const V3 Xcs = Rbc.T() * (Xb - tbc);
            if (verbose()) {
                AR_LOG_VERBOSE("Tbf = [%3.15f, %3.15f, %3.15f]", double(Xb[0]), double(Xb[1]), double(Xb[2]));
                AR_LOG_VERBOSE("Tcf = [%3.15f, %3.15f, %3.15f]", double(pts.local[0]), double(pts.local[1]),
                               double(pts.local[2]));
                AR_LOG_VERBOSE("Tb0f = [%3.15f, %3.15f, %3.15f]", double(pts.anchorBody[0]),
                               double(pts.anchorBody[1]), double(pts.anchorBody[2]));
                AR_LOG_VERBOSE("stateAugIndexAnchor = %d", _stateAugIndex_anchor);
            }
            const float x = pts.local[0], y = pts.local[1], z = pts.local[2];
            const float Jpi[2][3] = {{1.0f / z, 0.0f, -x / (z * z)}, {0.0f, 1.0f / z, -y / (z * z)}};
            const M3x3 RsT = item.Rsb.T();
            const M3x3 RsTRa = RsT * anchor.Rsb;
            // The signs follow from perturbing rotations on the right, R * (I + skew(theta)). The
            // observing rotation enters transposed, which gives +skew(Xb), while the anchor
            // rotation enters directly, which gives -skew(anchorBody). Both position blocks differ
            // only in sign, so moving the two poses by the same amount leaves the prediction
            // unchanged.
            mi.jacWindowPos = project(Jpi, RcRbcT * RsT * -1.0f);
            mi.jacWindowRot = project(Jpi, RcRbcT * skew(Xb));
            mi.jacAnchorPos = project(Jpi, RcRbcT * RsT);
            mi.jacAnchorRot = project(Jpi, RcRbcT * RsTRa * skew(pts.anchorBody) * -1.0f);
            // The camera-to-body rotation is used twice, at the anchor and at the observing pose,
            // hence the two terms. The same holds for the translation below, whose Jacobian
            // vanishes when both poses have equal rotation.
            if (off.Ombc != -1)
                mi.jacOmbc = project(Jpi, Rc * (skew(Xcs) - Rbc.T() * RsTRa * Rbc * skew(Xa)));
            if (off.Tbc != -1)
                mi.jacTbc = project(Jpi, RcRbcT * (RsTRa - M3x3(AR::Math::IdentityMatrix(3))));
            // D is the derivative of (alpha/rho, beta/rho, 1/rho) by (alpha, beta, rho). For (0.2,
            // -0.1, 0.5) its last column is (-0.8, 0.4, -4).
            M3x3 D = M3x3();
            D(0, 0) = 1.0f / rho;
            D(0, 2) = -alpha / (rho * rho);
            D(1, 1) = 1.0f / rho;
            D(1, 2) = -beta / (rho * rho);
            D(2, 2) = -1.0f / (rho * rho);
            mi.jacFeature = project(Jpi, RcRbcT * RsTRa * Rbc * D);
            // The factor -rho is the chain rule for rho = exp(-l), so the third column becomes the
            // derivative by log depth l. With rho = 0.5, the -4 above turns into 2, the depth
            // itself.
            if (!useInverseDepth)
                for (uint32_t r = 0; r < 2; ++r) mi.jacFeature(r, 2) *= -rho;
            // Time derivative of Xb for a fixed world point: the body's turning and its velocity
            // both move the point the opposite way. It becomes the single Delta column.
            const V3 dXb = (cross(omega, Xb) + RsT * nav.Vsb) * -1.0f;
            const V3 dXl = RcRbcT * dXb;
            for (int r = 0; r < 2; ++r) mi.jacDelta[r] = Jpi[r][0] * dXl[0] + Jpi[r][1] * dXl[1] + Jpi[r][2] * dXl[2];
            const M23* blocks[] = {&mi.jacWindowPos, &mi.jacWindowRot, &mi.jacAnchorPos, &mi.jacAnchorRot,
                                   &mi.jacFeature};
            for (const M23* b : blocks)
                if (!finite(b->data(), 6)) refusal = "non-finite Jacobian";
            if (!finite(mi.jacDelta, 2)) refusal = "non-finite Jacobian";
        }
    }
    if (!refusal && N > 0 && !finite(&_innovation[0], int(_innovation.size()))) refusal = "non-finite innovation";
    if (refusal) {
        AR_LOG_ERROR("OutStateFeatureMeasurement::setup - %s; no constraints", refusal);
        clearConstraints();
        return;
    }

    // Noise.
    const uint32_t rows = uint32_t(2 * N);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t q = 0; q < rows; ++q) _measCov(r, q) = 0.0f;
    if (_featureOffset != -1) {
        if (verbose()) AR_LOG_VERBOSE("feature added to state");
    } else {
        if (verbose()) AR_LOG_VERBOSE("feature not added to state");
        // J_f Sigma J_f^T with Sigma = [[C_a, 0], [0, 1]]: the feature's own uncertainty.
        const FeatMeasCovarVector& covs = featMeasCovVector[uint32_t(lastMeasCam)];
        const M2x2& Ca = covs[covs.size() - 1];
        for (uint32_t a = 0; a < uint32_t(N); ++a) {
            const M23& Ja = _measInfo[a].jacFeature;
            float G[2][3];
            for (uint32_t r = 0; r < 2; ++r) {
                G[r][0] = Ja(r, 0) * Ca(0, 0) + Ja(r, 1) * Ca(1, 0);
                G[r][1] = Ja(r, 0) * Ca(0, 1) + Ja(r, 1) * Ca(1, 1);
                G[r][2] = Ja(r, 2);
            }
            for (uint32_t b = 0; b < uint32_t(N); ++b) {
                const M23& Jb = _measInfo[b].jacFeature;
                for (uint32_t r = 0; r < 2; ++r)
                    for (uint32_t q = 0; q < 2; ++q)
                        _measCov(2 * a + r, 2 * b + q) = G[r][0] * Jb(q, 0) + G[r][1] * Jb(q, 1) + G[r][2] * Jb(q, 2);
            }
        }
    }
    i = 0;
    for (uint32_t c = 0; c < numCamerasForUpdate; ++c)
        for (uint32_t j = 0; j < valid[c].size(); ++j, ++i) {
            const M2x2& C = featMeasCovVector[c][j];
            for (uint32_t r = 0; r < 2; ++r)
                for (uint32_t q = 0; q < 2; ++q) _measCov(uint32_t(2 * i) + r, uint32_t(2 * i) + q) += C(r, q);
        }
}

// Each window slot takes six columns, position then rotation: slot 3 starts at navSize + 18, with
// its rotation at navSize + 21. Optional states with offset -1 are left out. out needs room for
// MAX_BLOCKS entries, and they point into m, so m must outlive them.
int OutStateFeatureMeasurement::blocksOf(const MeasInfo& m, const State& state, JacobianBlock* out) const {
    const EKFOffsets& o = state.getOffsets();
    const int navSize = o.navStateSize();
    AR_ASSERT(navSize >= MIN_STATE_SIZE);
    const int w = navSize + 6 * m.augStateIndex;
    const int a = navSize + 6 * _stateAugIndex_anchor;
    int n = 0;
    out[n++] = JacobianBlock{m.jacWindowPos.data(), w, 3};
    out[n++] = JacobianBlock{m.jacWindowRot.data(), w + 3, 3};
    if (o.Ombc != -1) out[n++] = JacobianBlock{m.jacOmbc.data(), EKFOffsets::checkAndReturn(o.Ombc), 3};
    if (o.Tbc != -1) out[n++] = JacobianBlock{m.jacTbc.data(), EKFOffsets::checkAndReturn(o.Tbc), 3};
    out[n++] = JacobianBlock{m.jacAnchorPos.data(), a, 3};
    out[n++] = JacobianBlock{m.jacAnchorRot.data(), a + 3, 3};
    if (o.Delta != -1) out[n++] = JacobianBlock{m.jacDelta, EKFOffsets::checkAndReturn(o.Delta), 1};
    if (_featureOffset != -1) out[n++] = JacobianBlock{m.jacFeature.data(), _featureOffset, 3};
    return n;
}

template <class F>
void OutStateFeatureMeasurement::forEachConstraint(const State& state, F&& f) const {
    // Tasks take the next constraint from a shared counter; each writes only its own two rows or columns.
    const unsigned count = unsigned(_measInfo.size());
    // Relaxed order is enough because the counter only hands out distinct indices and publishes no
    // other data. Each worker stops on its first index at or past count, so 3 constraints and 4
    // workers leave next at 7.
    std::atomic<unsigned> next{0};
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned) {
            for (unsigned e = next.fetch_add(1, std::memory_order_relaxed); e < count;
                 e = next.fetch_add(1, std::memory_order_relaxed)) {
                JacobianBlock blocks[MAX_BLOCKS];
                const int nb = blocksOf(_measInfo[e], state, blocks);
                f(e, blocks, nb);
            }
        },
        AR::Common::SharedWorkerPool::WORKERPOOL_DEFAULT_WORKERS,
        multiThreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED);
}

void OutStateFeatureMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    forEachConstraint(state, [&](unsigned e, const JacobianBlock* blocks, int nb) {
        twoRowPHt(PHt, state.P(), state.size(), blocks, nb, 2 * e);
    });
}

// Needs PHt already filled by computePHt for the same constraints and state.
void OutStateFeatureMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    forEachConstraint(state, [&](unsigned e, const JacobianBlock* blocks, int nb) {
        twoRowHPHt(HPHt, PHt, blocks, nb, 2 * e);
    });
}

// Only the upper triangle of S is read, and S may be larger than the noise, whereas R must match
// it exactly. Although const, the method overwrites _robustWork and _ldl, so it must not run twice
// at once on the same object.
void OutStateFeatureMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView& S,
                                                                    const SensorFusionParameters& p) const {
    const uint32_t d = _measCov.rows();
    if (R.rows() != d || R.cols() != d || S.rows() < d || S.cols() < d) {
        AR_LOG_ERROR("OutStateFeatureMeasurement: noise view %ux%u does not fit %u rows", unsigned(R.rows()),
                     unsigned(R.cols()), unsigned(d));
        return;
    }
    if (_robustWork.rows() != d || _robustWork.cols() != d) _robustWork.resize(d, d);
    for (uint32_t i = 0; i < d; ++i)
        for (uint32_t j = 0; j < d; ++j) {
            _robustWork(i, j) = _measCov(i, j) + (i <= j ? S(i, j) : S(j, i));
            R(i, j) = _measCov(i, j);
        }
    // Without constraints there is no test to make.
    if (d == 0) return;
    // Without a factorisation the innovation cannot be tested, so the noise is raised a
    // thousandfold to give these rows little weight.
    if (!_ldl.compute(_robustWork, 0.0f, AR::Math::REGULARIZATION_ADDITIVE)) {
        AR_LOG_WARNING("LDL failed in outstate feature measurement");
        for (uint32_t i = 0; i < d; ++i)
            for (uint32_t j = 0; j < d; ++j) R(i, j) *= 1000.0f;
        return;
    }
    // d^2 = r^T (L D L^T)^-1 r through y = L^-1 r; the factor's diagonal holds D.
    const InnovationVector& r = getInnovation();
    const auto& L = _ldl.factor;
    // The pivots storage is reused as scratch space for y, overwriting its contents. With D = (4,
    // 1), L(1,0) = 0.5 and r = (2, 3), y is (2, 2) and d2 = 4/4 + 4/1 = 5, below the
    // one-constraint bound of 7.01.
    float* y = &_ldl.pivots[0];
    float d2 = 0.0f;
    for (uint32_t k = 0; k < d; ++k) {
        float v = r[k];
        for (uint32_t t = 0; t < k; ++t) v -= L(k, t) * y[t];
        y[k] = v;
        d2 += v * v / L(k, k);
    }
    const SFType chi2 = getResidualUpperBound(int(_measInfo.size()));
    if (d2 > chi2) {
        // f is 1 at the bound and grows linearly with the excess, so the noise rises continuously.
        // With d2 at twice the bound and a scale of 1, f = 2 and R is multiplied by 4.
        const float f = 1.0f + p.robust.innovationNoiseScale * (d2 - chi2) / chi2;
        for (uint32_t i = 0; i < d; ++i)
            for (uint32_t j = 0; j < d; ++j) R(i, j) *= f * f;
    }
}

void OutStateFeatureMeasurement::addToMeasurement(Measurement& meas, const State& state) const {
    AR_ASSERT(params != nullptr);
    if (params == nullptr) return;
    // Must be read before the innovation is appended, since it is the first row of this feature.
    // With 6 rows already present, constraint 1 goes to rows 8 and 9.
    const int m0 = int(meas.innovation.size());
    for (uint32_t r = 0; r < _innovation.size(); ++r) meas.innovation.push_back(_innovation[r]);
    const uint32_t N = _measInfo.size();
    // Worst case for one constraint: seven 2x3 blocks and the 2x1 Delta block, 44 values.
    meas.jacobianBlocks.reserve(meas.jacobianBlocks.storeSize() + N * (7 * 6 + 2),
                                uint32_t(meas.jacobianBlocks.blocks().size()) + N * MAX_BLOCKS);
    for (uint32_t i = 0; i < N; ++i) {
        JacobianBlock blocks[MAX_BLOCKS];
        const int nb = blocksOf(_measInfo[i], state, blocks);
        appendTwoRowBlocks(meas, m0 + 2 * int(i), blocks, nb);
    }
    // The noise is not written here; the setter receives this object and params as pointers, so
    // both must stay alive, and setup must not run again, while meas can still use it.
    meas.noiseSetters.push_back(ownNoiseBlock(this, params, m0, dimension()));
}

} // namespace VIO
