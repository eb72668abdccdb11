/*
 * Turns the features held in the filter state into an EKF update. Each point is carried from its
 * anchor camera through the world into the current camera, where it gives a two-row residual,
 * Jacobian blocks and robustly scaled noise. predict sizes the records in measurements and stores
 * the parameter pointer, then setMeasurements fills residuals and Jacobians. After that either
 * computePHt followed by computeHPHt, or addToMeasurement, reads them.
 * computeRobustMeasurementCovariance needs HPHt and leaves weights that setRobustWeights copies
 * out. PHt_col ties a record to its pair of rows in innovation, so records and innovation must
 * come from the same setMeasurements call.
 */
#include "VIO/InStateFeatureMeasurement.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/MathDebugging.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace VIO {

// A macro rather than a function, so that the function name and line logged are those of the
// failed check. Control carries on after it, so each caller decides whether to return.
#define ISM_REPORT(text) ::AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

namespace {

// Plain 3x3 algebra on row-major arrays.
struct R3 {
    float m[9];
    float operator()(int r, int c) const { return m[3 * r + c]; }
};
struct P3 {
    float v[3];
    float operator[](int i) const { return v[i]; }
};

R3 toR3(const M3x3& a) {
    R3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[3 * i + j] = a(uint32_t(i), uint32_t(j));
    return r;
}
P3 toP3(const V3& a) { return P3{{a(0), a(1), a(2)}}; }
R3 mul(const R3& a, const R3& b) {
    R3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[3 * i + j] = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
    return r;
}
R3 tr(const R3& a) {
    R3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[3 * i + j] = a(j, i);
    return r;
}
P3 mul(const R3& a, const P3& x) {
    return P3{{a(0, 0) * x[0] + a(0, 1) * x[1] + a(0, 2) * x[2], a(1, 0) * x[0] + a(1, 1) * x[1] + a(1, 2) * x[2],
               a(2, 0) * x[0] + a(2, 1) * x[1] + a(2, 2) * x[2]}};
}
P3 add(const P3& a, const P3& b) { return P3{{a[0] + b[0], a[1] + b[1], a[2] + b[2]}}; }
P3 sub(const P3& a, const P3& b) { return P3{{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; }
// Cross-product matrix: skew(a) times b equals a x b. The rotation Jacobians below rely on this
// sign, together with a x b = -(b x a).
R3 skew(const P3& v) { return R3{{0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0}}; }
R3 minus(const R3& a, const R3& b) {
    R3 r;
    for (int i = 0; i < 9; ++i) r.m[i] = a.m[i] - b.m[i];
    return r;
}
const R3 kIdentity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// (2x3) J * (3x3) A into a block, scaled.
void jTimes(const float J[6], const R3& A, float s, InStateFeatureMeasurement::M23& out) {
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            out(uint32_t(r), uint32_t(c)) =
                s * (J[3 * r] * A(0, c) + J[3 * r + 1] * A(1, c) + J[3 * r + 2] * A(2, c));
}

// The geometry of one feature at the current state.
struct Chain {
    float z;     // anchor-frame depth
    // The same point in successive frames: anchor camera, anchor body, world, current body,
    // reference camera, current camera. The intermediate ones are kept because the Jacobians are
    // evaluated at them.
    P3 pa, q, pw, pb, pr, pc;
};

// tau holds x/z, y/z and a depth parameter, which is 1/z or ln z. For inverse depth, tau = (0.1,
// -0.2, 0.5) gives z = 2 and pa = (0.2, -0.4, 2). Rotations are undone by transposing them, so
// they must be orthonormal.
Chain chain(const V3& tau, bool inverseDepth, const R3& Ra, const P3& Ta, const R3& Rbc, const P3& Tbc,
            const R3& Rsb, const P3& Tsb, const R3& Rrl, const P3& trl, bool clampNegative) {
    Chain k;
    if (inverseDepth) {
        k.z = 1.0f / tau(2);
        // With clamping, a negative inverse depth is treated as a very distant point, which lets
        // predict still produce a pixel. setMeasurements passes false and drops such a feature
        // instead.
        if (clampNegative && k.z < 0.0f)
            k.z = 1000.0f;
    } else {
        k.z = std::exp(tau(2));
    }
    k.pa = P3{{k.z * tau(0), k.z * tau(1), k.z}};
    k.q = add(mul(Rbc, k.pa), Tbc);
    k.pw = add(mul(Ra, k.q), Ta);
    k.pb = mul(tr(Rsb), sub(k.pw, Tsb));
    k.pr = mul(tr(Rbc), sub(k.pb, Tbc));
    k.pc = add(mul(Rrl, k.pr), trl);
    return k;
}

// Column of a feature's first component. The state is laid out as navigation states, six per
// window pose, then three per feature: with 10 window poses, feature 2 starts 60 + 6 = 66 past the
// navigation states.
int featureIndex(const State& s, int i) {
    return s.getOffsets().navStateSize() + 6 * s.numSlidingWindowItems() + 3 * i;
}

bool loggingAt(int level) { return AR::Common::Logger::getInstance().getLevel() >= level; }

} // namespace

// Keeps the variance at or above 1e-6, a standard deviation of 0.001. A NaN compares false and
// passes through unchanged.
void clampDepthVar(SFType& var) {
    const float minVar = 0.001f * 0.001f;
    if (var < minVar) {
        if (loggingAt(4))
            AR_LOG_INFO("Clamping depth variance from %f to %f", double(var), double(minVar));
        var = minVar;
    }
}

// Returns the point in its anchor camera frame, using the same parameterisation as chain but
// without the clamp. A non-positive inverse depth is reported yet still converted, so the result
// can lie behind the camera or be infinite.
V3 InStateFeatureMeasurement::stateFeatureTo3d(bool inverseDepth, const V3& tau) {
    float z;
    if (inverseDepth) {
        if (!(tau(2) > 0))
            ISM_REPORT("Tau_c0(2)>0");
        z = 1.0f / tau(2);
    } else {
        z = std::exp(tau(2));
    }
    return V3(z * tau(0), z * tau(1), z);
}

void InStateFeatureMeasurement::predict(InStateFeatureVector& features, const State& state, const FrameId& frameId,
                                        const AR::CV::FullCamera<float>& camera, const M3x3& refRotation,
                                        const V3& refPosition, const SensorFusionParameters* parameters) {
    // The pointer is kept, not the contents, and later calls read through it, so the parameters
    // must outlive them. With null, setMeasurements treats the calibration and delay estimates as
    // off, while computePHt, computeHPHt and addToMeasurement report and return.
    params = parameters;
    if (features.size() == 0) {
        measurements.clear();
        innovation = InnovationVector();
        return;
    }
    // One record per feature, in the same order, so index i means the same feature here, in
    // features and in the state.
    measurements.resize(features.size());
    const State::NavigationStates& nav = state.getNavStates();
    const R3 Rsb = toR3(nav.Rsb), Rbc = toR3(nav.Ombc);
    const P3 Tsb = toP3(nav.Tsb), Tbc = toP3(nav.Tbc);
    const R3 Rrl = toR3(camera.getCamReferenceToLocal().rotation().matrix());
    const P3 trl = toP3(camera.getCamReferenceToLocal().translation());
    const AR::CV::Camera<float>& intr = camera.getIntrinsics();
    const AR::Math::Vec2F size = intr.getSize();
    for (uint32_t i = 0; i < features.size(); ++i) {
        InStateFeature& f = features[i];
        MeasFeatureInfo& m = measurements[i];
        m.featIdx = int(i);
        m.anchorIdx = f.mAnchorPoseIdx;
        if (int(i) >= state.numFeatures())
            continue;  // the invariant's report is the manager's
        const V3& tau = state.getFeature(int(i));
        if (!AR::Math::isGoodVector(tau))
            ISM_REPORT("AR::Math::isGoodVector(TauC0f)");
        // The reference pose is the default and stays in use when the anchor index names no window
        // pose, as with -1.
        R3 Ra = toR3(refRotation);
        P3 Ta = toP3(refPosition);
        if (m.anchorIdx >= 0 && m.anchorIdx < state.numSlidingWindowItems()) {
            const SlidingWindowItem& w = state.getSlidingWindow()[uint32_t(m.anchorIdx)];
            Ra = toR3(w.Rsb);
            Ta = toP3(w.Tsb);
        }
        const Chain k = chain(tau, f.mIsInverseDepth, Ra, Ta, Rbc, Tbc, Rsb, Tsb, Rrl, trl, true);
        if (!AR::Math::isGoodVector(V3(k.pa[0], k.pa[1], k.pa[2])))
            ISM_REPORT("AR::Math::isGoodVector(Tc0f)");
        // Plus 2 selects the depth parameter, the last of the feature's three states, whose
        // variance lies on the diagonal of P.
        const int idx = featureIndex(state, int(i)) + 2;
        const float v = state.P()(uint32_t(idx), uint32_t(idx));
        const float rho = tau(2);
        // Turns the parameter's variance into a depth deviation in metric terms. For inverse depth
        // it is first order, since dz = -d(rho)/rho^2: rho = 0.5 with a deviation of 0.01 gives
        // 0.01 / 0.25 = 0.04 at depth 2. For log depth it is the exact log-normal deviation.
        m.depthStd = f.mIsInverseDepth ? std::sqrt(v) / (rho * rho)
                                       : std::sqrt((std::exp(v) - 1.0f) * std::exp(v + 2.0f * rho));
        // The negative default fails the in-view test below, so a point nearer than 0.01, behind
        // the camera or not projectable counts as out of view.
        V2 pixel(-1.0f, -1.0f);
        if (k.pc[2] >= 0.01f) {
            V2 p;
            if (intr.tryProjectToPix(V3(k.pc[0], k.pc[1], k.pc[2]), p))
                pixel = p;
        }
        const bool inView = pixel(0) >= 0 && pixel(0) < size(0) && pixel(1) >= 0 && pixel(1) < size(1);
        f.prepareTrackingNewFrame(frameId, pixel, inView);
        f.set3DLocation(V3(k.pw[0], k.pw[1], k.pw[2]));
        // Looked up only after prepareTrackingNewFrame has been told about this frame. A feature
        // that is out of view keeps its former depth estimate.
        const FeatureBase::TrackInOneCamera* track = f.mCurrentTrack.find(frameId.getCamIdx());
        if (track && track->mInView)
            f.setDepthEstimate(DepthEst(k.pc[2], m.depthStd, DepthEst::PREDICTED, frameId));
    }
}

void InStateFeatureMeasurement::setMeasurements(const InStateFeatureVector& features,
                                                const AR::CV::FullStereoCameraCalibration<float>& calib,
                                                const State& state, const SE3Pose& refPose, const FrameId& frameId,
                                                const V3& gyro) {
    const int c = frameId.getCamIdx();
    // Emptied before any early return, so a call that bails out leaves no residuals from an
    // earlier frame.
    innovation = InnovationVector();
    if (measurements.empty())
        return;
    if (!(features.size() == measurements.size())) {
        ISM_REPORT("measuredInstateFeatures.size() == measurements.size()");
        return;
    }
    if (c < 0 || uint32_t(c) >= calib.size())
        return;
    const State::NavigationStates& nav = state.getNavStates();
    // The transposes below stand in for inverses, which holds only for orthonormal matrices, so
    // drift in the stored rotations is removed first.
    const R3 Rsb = toR3(reorthonormalise(nav.Rsb)), Rbc = toR3(reorthonormalise(nav.Ombc));
    const P3 Tsb = toP3(nav.Tsb), Tbc = toP3(nav.Tbc);
    const R3 Rrl = toR3(calib[uint32_t(c)].getCamReferenceToLocal().rotation().matrix());
    const P3 trl = toP3(calib[uint32_t(c)].getCamReferenceToLocal().translation());
    // C rotates the current body frame into the current camera, and CRsbT rotates the world into
    // it. All pose Jacobians below are built from these two.
    const R3 C = mul(Rrl, tr(Rbc));
    const R3 RsbT = tr(Rsb);
    const R3 CRsbT = mul(C, RsbT);
    const bool estOmbc = params && params->Autocal.estimateOmbc;
    const bool estTbc = params && params->Autocal.estimateTbc;
    const bool estDelta = params && params->Autocal.estimateDelta;
    // The bias-, scale- and misalignment-corrected body rate.
    const V3 omega = angularVelocity(nav, gyro);
    const P3 w = toP3(omega), vel = toP3(nav.Vsb);

    std::vector<float> rows;
    rows.reserve(2 * measurements.size());
    for (uint32_t i = 0; i < measurements.size(); ++i) {
        MeasFeatureInfo& m = measurements[i];
        m.measured = false;
        const InStateFeature& f = features[i];
        // The const_cast serves only the lookup; the track is then held through a pointer to
        // const.
        const FeatureBase::TrackInOneCamera* track = const_cast<InStateFeature&>(f).mCurrentTrack.find(c);
        if (!track || !track->getTrackStatus(frameId) || int(i) >= state.numFeatures())
            continue;
        // An anchor that names no window pose leaves the feature without a
        // position (and its anchor blocks without state columns).
        if (m.anchorIdx < -1 || m.anchorIdx >= state.numSlidingWindowItems())
            continue;
        R3 Ra = toR3(refPose.rotation().matrix());
        P3 Ta = toP3(refPose.translation());
        const bool anchored = m.anchorIdx >= 0;
        if (anchored) {
            const SlidingWindowItem& wi = state.getSlidingWindow()[uint32_t(m.anchorIdx)];
            Ra = toR3(reorthonormalise(wi.Rsb));
            Ta = toP3(wi.Tsb);
        }
        const V3& tau = state.getFeature(int(i));
        // Negative depths are left as they are, so the test below rejects them rather than using a
        // made-up distance.
        const Chain k = chain(tau, f.mIsInverseDepth, Ra, Ta, Rbc, Tbc, Rsb, Tsb, Rrl, trl, false);
        // Written so that NaN depths are skipped too.
        if (!(k.z >= 0.01f) || !(k.pc[2] >= 0.01f))
            continue;
        m.measured = true;
        // First of this feature's two rows, which is also its column pair in PHt. Skipped features
        // take no rows: if features 0 and 2 are measured and 1 is not, they get 0 and 2, and
        // innovation has four entries.
        m.PHt_col = int(rows.size());
        const PointWithCov& meas = track->getCurrentMeasurement();
        const float iz = 1.0f / k.pc[2];
        // Measured minus predicted, in normalised image coordinates rather than pixels. measCov
        // must be in the same units, since it is added to HPHt later.
        rows.push_back(meas.cam(0) - k.pc[0] * iz);
        rows.push_back(meas.cam(1) - k.pc[1] * iz);
        m.measCov = meas.cov;
        // Derivative of (x/z, y/z) with respect to the point in the current camera, stored as two
        // rows of three. Each block below is this times the derivative of pc.
        const float J[6] = {iz, 0, -k.pc[0] * iz * iz, 0, iz, -k.pc[1] * iz * iz};

        // Rotation errors are small turns applied on the right, R * exp(d). The transpose then
        // moves the body point by pb x d, hence plus skew(pb), while the anchor rotation moves it
        // by -(q x d), hence the minus sign further down.
        jTimes(J, mul(C, skew(k.pb)), 1.0f, m.H_OmSB);
        jTimes(J, CRsbT, -1.0f, m.H_Tsb);
        const R3 CRsbTRa = mul(CRsbT, Ra);
        // Moving the anchor shifts the world point just as moving the current body shifts it the
        // other way, so the two translation blocks are exact opposites. Without a window anchor
        // there are no such states, and blocksOf leaves these blocks out.
        if (anchored) {
            jTimes(J, CRsbT, 1.0f, m.H_anchorTsb);
            jTimes(J, mul(CRsbTRa, skew(k.q)), -1.0f, m.H_anchorOmSB);
        } else {
            m.H_anchorTsb = M23();
            m.H_anchorOmSB = M23();
        }
        // Carries a change of the point in the anchor camera into the current camera.
        const R3 G = mul(CRsbTRa, Rbc);
        // Derivative of depth by its parameter: -z^2 for 1/z, and z for ln z. At depth 2 these are
        // -4 and 2. The third column of dpa scales the whole viewing ray by it, because x and y
        // grow with depth too.
        const float dz = f.mIsInverseDepth ? -k.z * k.z : k.z;
        const R3 dpa{{k.z, 0, tau(0) * dz, 0, k.z, tau(1) * dz, 0, 0, dz}};
        jTimes(J, mul(G, dpa), 1.0f, m.H_feat);
        // The camera-to-body rotation acts twice, once leaving the anchor camera and once entering
        // the current one, so the block is the difference of two effects.
        if (estOmbc)
            jTimes(J, minus(mul(Rrl, skew(k.pr)), mul(G, skew(k.pa))), 1.0f, m.H_Ombc);
        else
            m.H_Ombc = M23();
        // The lever arm also enters twice, with opposite signs. If the body has the same
        // orientation now as at the anchor, RsbT * Ra is the identity and the block vanishes: only
        // rotation makes this offset observable.
        if (estTbc)
            jTimes(J, mul(C, minus(mul(RsbT, Ra), kIdentity)), 1.0f, m.H_Tbc);
        else
            m.H_Tbc = M23();
        // Time derivative of a fixed world point seen from the moving body, taken through C and J
        // to give image motion per unit of delay. It is the only use made of gyro here.
        if (estDelta) {
            // -omega x p_b - R_sb^T v
            const P3 wxp{{w[1] * k.pb[2] - w[2] * k.pb[1], w[2] * k.pb[0] - w[0] * k.pb[2],
                          w[0] * k.pb[1] - w[1] * k.pb[0]}};
            const P3 d = sub(P3{{-wxp[0], -wxp[1], -wxp[2]}}, mul(RsbT, vel));
            const P3 Cd = mul(C, d);
            for (int r = 0; r < 2; ++r) m.H_Delta[r] = J[3 * r] * Cd[0] + J[3 * r + 1] * Cd[1] + J[3 * r + 2] * Cd[2];
        } else {
            m.H_Delta[0] = m.H_Delta[1] = 0.0f;
        }
    }
    // Sized last, because the number of usable features is known only once the loop has finished.
    innovation = InnovationVector(uint32_t(rows.size()));
    for (uint32_t r = 0; r < rows.size(); ++r) innovation[r] = rows[r];
}

void InStateFeatureMeasurement::noMeasReset() {
    measurements.clear();
    innovation = InnovationVector();
}

// Packs the kept records to the front in their old order and renumbers featIdx, which picks the
// state columns, so the state's features must be packed with the same flags. With keep = {1, 0,
// 1}, record 2 becomes record 1. PHt_col and innovation are not renumbered, so setMeasurements has
// to run again before the matrices are built.
void InStateFeatureMeasurement::removeFeatures(const InstateFeatBoolVector& keep) {
    if (!(keep.size() == measurements.size())) {
        ISM_REPORT("featureSave.size() == measurements.size()");
        return;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < measurements.size(); ++i) {
        if (!keep[i])
            continue;
        measurements[n] = measurements[i];
        measurements[n].featIdx = int(n);
        ++n;
    }
    measurements.resize(n);
}

// Pairs each Jacobian block with its first state column and returns how many were written. out
// needs room for seven: two pose, two camera calibration, one feature, two anchor. The entries
// point into m, so m must stay in place while they are used. deltaCol comes back negative when the
// delay is not estimated.
int InStateFeatureMeasurement::blocksOf(const MeasFeatureInfo& m, const State& state, Block* out,
                                        int& deltaCol) const {
    const EKFOffsets& o = state.getOffsets();
    int n = 0;
    out[n++] = Block{&m.H_OmSB, 3};
    out[n++] = Block{&m.H_Tsb, 9};
    if (params && params->Autocal.estimateOmbc && o.Ombc >= 0)
        out[n++] = Block{&m.H_Ombc, o.Ombc};
    if (params && params->Autocal.estimateTbc && o.Tbc >= 0)
        out[n++] = Block{&m.H_Tbc, o.Tbc};
    out[n++] = Block{&m.H_feat, featureIndex(state, m.featIdx)};
    if (m.anchorIdx >= 0) {
        // A window pose holds its translation first and its rotation three columns later, the
        // reverse of the order used for the current pose above.
        const int a = o.navStateSize() + 6 * m.anchorIdx;
        out[n++] = Block{&m.H_anchorTsb, a};
        out[n++] = Block{&m.H_anchorOmSB, a + 3};
    }
    deltaCol = (params && params->Autocal.estimateDelta) ? o.Delta : -1;
    return n;
}

// Multiplies only the state columns that a feature touches, instead of forming the full H. PHt
// must already have a row per state and a column per innovation entry; columns are written only
// for measured features.
void InStateFeatureMeasurement::computePHt(MatView& PHt, const State& state) const {
    if (!(params != nullptr)) {
        ISM_REPORT("params != nullptr");
        return;
    }
    const Mnxn& P = state.P();
    const int n = state.size();
    // Workers draw record numbers from this counter. Relaxed order is enough, as it only has to
    // hand out each number once; each record writes its own two columns of PHt, so no lock is
    // needed.
    std::atomic<unsigned> next{0};
    const unsigned count = unsigned(measurements.size());
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned) {
            for (unsigned e = next.fetch_add(1, std::memory_order_relaxed); e < count;
                 e = next.fetch_add(1, std::memory_order_relaxed)) {
                const MeasFeatureInfo& m = measurements[e];
                if (!m.measured)
                    continue;
                Block blocks[7];
                int deltaCol = -1;
                const int nb = blocksOf(m, state, blocks, deltaCol);
                for (int r = 0; r < n; ++r)
                    for (int k = 0; k < 2; ++k) {
                        float sum = 0.0f;
                        for (int b = 0; b < nb; ++b) {
                            const M23& H = *blocks[b].H;
                            const int s = blocks[b].col;
                            // Reads P(s, r) where the product calls for P(r, s), so the result is
                            // right only while P is symmetric.
                            sum += P(uint32_t(s), uint32_t(r)) * H(uint32_t(k), 0) +
                                   P(uint32_t(s + 1), uint32_t(r)) * H(uint32_t(k), 1) +
                                   P(uint32_t(s + 2), uint32_t(r)) * H(uint32_t(k), 2);
                        }
                        if (deltaCol >= 0)
                            sum += P(uint32_t(deltaCol), uint32_t(r)) * m.H_Delta[k];
                        PHt(uint32_t(r), uint32_t(m.PHt_col + k)) = sum;
                    }
            }
        },
        AR::Common::SharedWorkerPool::WORKERPOOL_DEFAULT_WORKERS, AR::Common::WORKERPOOL_MULTI_THREADED);
}

// Needs the finished PHt from computePHt, with the same state and records. Each measured feature
// fills its own two rows, picking from PHt the rows of the states it depends on.
void InStateFeatureMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    if (!(params != nullptr)) {
        ISM_REPORT("params != nullptr");
        return;
    }
    for (const MeasFeatureInfo& m : measurements) {
        if (!m.measured)
            continue;
        Block blocks[7];
        int deltaCol = -1;
        const int nb = blocksOf(m, state, blocks, deltaCol);
        for (int k = 0; k < 2; ++k)
            for (uint32_t j = 0; j < PHt.cols(); ++j) {
                float sum = 0.0f;
                for (int b = 0; b < nb; ++b) {
                    const M23& H = *blocks[b].H;
                    const uint32_t s = uint32_t(blocks[b].col);
                    sum += H(uint32_t(k), 0) * PHt(s, j) + H(uint32_t(k), 1) * PHt(s + 1, j) +
                           H(uint32_t(k), 2) * PHt(s + 2, j);
                }
                if (deltaCol >= 0)
                    sum += m.H_Delta[k] * PHt(uint32_t(deltaCol), j);
                HPHt(uint32_t(m.PHt_col + k), j) = sum;
            }
    }
}

// Appends to a measurement that may already hold rows from other sources, so the Jacobian rows are
// shifted by first, the innovation size before appending.
void InStateFeatureMeasurement::addToMeasurement(Measurement& meas, const State& state) const {
    if (!(params != nullptr)) {
        ISM_REPORT("params != nullptr");
        return;
    }
    const int first = int(meas.innovation.size());
    for (uint32_t r = 0; r < innovation.size(); ++r) meas.innovation.push_back(innovation[r]);
    // At most seven 2x3 blocks and the 2x1 delay block per row pair, stored up front.
    const uint32_t pairs = innovation.size() / 2;
    // Per row pair, 7 * 6 + 2 = 44 floats and 8 blocks at most: three measured features ask for
    // 132 floats and 24 blocks beyond what is already stored, plus one spare float.
    meas.jacobianBlocks.reserve(meas.jacobianBlocks.storeSize() + pairs * (7 * 6 + 2) + 1,
                                uint32_t(meas.jacobianBlocks.blocks().size()) + pairs * 8);
    int row = 0;
    for (const MeasFeatureInfo& m : measurements) {
        if (!m.measured)
            continue;
        if (!(row == m.PHt_col))
            ISM_REPORT("(int)row == meas.PHt_col");
        Block blocks[7];
        int deltaCol = -1;
        const int nb = blocksOf(m, state, blocks, deltaCol);
        for (int b = 0; b < nb; ++b) {
            BlockMatrix::Block& blk = meas.jacobianBlocks.createBlock(first + m.PHt_col, blocks[b].col, 2, 3);
            float* d = meas.jacobianBlocks.data(blk);
            for (uint32_t r = 0; r < 2; ++r)
                for (uint32_t c = 0; c < 3; ++c) d[r * 3 + c] = (*blocks[b].H)(r, c);
        }
        if (deltaCol >= 0) {
            BlockMatrix::Block& blk = meas.jacobianBlocks.createBlock(first + m.PHt_col, deltaCol, 2, 1);
            float* d = meas.jacobianBlocks.data(blk);
            d[0] = m.H_Delta[0];
            d[1] = m.H_Delta[1];
        }
        row += 2;
    }
    // Noise is passed on as a setter rather than as values: the robust covariance depends on HPHt,
    // which this method does not have.
    meas.noiseSetters.push_back(ownNoiseBlock(this, params, first, dimension()));
}

// Returns how far the typical squared distance exceeds 5, and never less than 1. Distances 8, 12,
// 40 have median 12 and give 2.4; 1, 3, 20 give 1, so a lone outlier does not raise the scale.
// With no distances the factor is 1.
float InStateFeatureMeasurement::computeRobustWeightFactor() const {
    if (normInnovSq.empty())
        return 1.0f;
    // Works on a copy because nth_element reorders it, while the covariance method still reads
    // normInnovSq in measurement order.
    sortBuffer = normInnovSq;
    // The upper median, but of two the smaller: the larger would make one mis-tracked feature the
    // frame's scale, and it would pass at full weight beside the only other one.
    const size_t mid = sortBuffer.size() == 2 ? 0 : sortBuffer.size() / 2;
    std::nth_element(sortBuffer.begin(), sortBuffer.begin() + long(mid), sortBuffer.end());
    const float median = sortBuffer[mid];
    return median > 5.0f ? median / 5.0f : 1.0f;
}

// Two passes: the first finds each feature's squared Mahalanobis distance, the second turns it
// into a weight and a scaled 2x2 noise block, which needs the median of all of them. Blocks
// between different features stay zero. Although const, it writes normInnovSq, sortBuffer and the
// records' robustWeight, so calls on one object must not overlap.
void InStateFeatureMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                                                   const SensorFusionParameters& p) const {
    for (uint32_t i = 0; i < R.rows(); ++i)
        for (uint32_t j = 0; j < R.cols(); ++j) R(i, j) = 0.0f;
    normInnovSq.clear();
    // A singular S has no distance: it stays out of the median and gets the
    // largest weight allowed plus one, so the quality check removes it.
    std::vector<bool> singular;
    int row = 0;
    for (const MeasFeatureInfo& m : measurements) {
        if (!m.measured)
            continue;
        if (!(row == m.PHt_col))
            ISM_REPORT("(int)row == measurement.PHt_col");
        const uint32_t r = uint32_t(m.PHt_col);
        const float s00 = HPHt(r, r) + m.measCov(0, 0), s01 = HPHt(r, r + 1) + m.measCov(0, 1);
        const float s10 = HPHt(r + 1, r) + m.measCov(1, 0), s11 = HPHt(r + 1, r + 1) + m.measCov(1, 1);
        const float det = s00 * s11 - s01 * s10;
        const float y0 = innovation[r], y1 = innovation[r + 1];
        // Innovation times inverse S times innovation, with the 2x2 inverse written out. A zero
        // determinant makes this infinite or NaN, which the next test catches.
        const float d2 = (y0 * (s11 * y0 - s01 * y1) + y1 * (-s10 * y0 + s00 * y1)) / det;
        const bool bad = !std::isfinite(d2) || !(det != 0.0f);
        singular.push_back(bad);
        if (!bad)
            normInnovSq.push_back(d2);
        row += 2;
    }
    const float factor = computeRobustWeightFactor();
    const float threshold = p.robust.robustThreshold, scale = p.robust.innovationNoiseScale;
    // The distances are divided by the full factor, but the noise common to the frame grows by at
    // most 2.
    const float s = factor > 2.0f ? 2.0f : factor;
    // k counts measured features, kept only those with a usable distance. If the second of three
    // is singular, normInnovSq has two entries and the third feature reads entry 1, not 2.
    uint32_t k = 0, kept = 0;
    for (const MeasFeatureInfo& m : measurements) {
        if (!m.measured)
            continue;
        if (!(int(k) * 2 == m.PHt_col))
            ISM_REPORT("(int)row*2 == meas.PHt_col");
        float w;
        float noiseScale;
        if (singular[k]) {
            w = p.robust.maxRobustWeight + 1.0f;
            noiseScale = w * w;
        } else {
            float d2 = normInnovSq[kept++];
            if (factor != 1.0f)
                d2 /= factor;
            // The weight is 1 up to the threshold and grows linearly from there without a jump.
            // With threshold 6, scale 1 and factor 3, a distance of 30 becomes 10, so w = 1 + 4/6
            // = 1.67 and the noise is multiplied by 2 * 1.67^2, about 5.6.
            w = 1.0f;
            if (d2 > threshold)
                w = 1.0f + scale * (d2 - threshold) / threshold;
            noiseScale = s * w * w;
        }
        const uint32_t r = 2 * k;
        if (r + 1 < R.rows()) {
            for (uint32_t a = 0; a < 2; ++a)
                for (uint32_t b = 0; b < 2; ++b) R(r + a, r + b) = noiseScale * m.measCov(a, b);
        }
        m.robustWeight = w;
        if (!(m.robustWeight >= 1))
            ISM_REPORT("meas.robustWeight >= 1");
        ++k;
    }
}

// Meaningful only after computeRobustMeasurementCovariance has set the weights. Features that were
// not measured keep the weight they had.
void InStateFeatureMeasurement::setRobustWeights(InStateFeatureVector& features) const {
    for (const MeasFeatureInfo& m : measurements)
        if (m.measured && m.featIdx >= 0 && uint32_t(m.featIdx) < features.size())
            features[uint32_t(m.featIdx)].mRobustWeight = m.robustWeight;
}

} // namespace VIO
