/*
 * Turns a measured position and rotation into an EKF measurement. One of the two setup methods
 * must run first: it fills the innovation, position in rows 0 to 2 and rotation in rows 3 to 5,
 * and four 6x3 Jacobian blocks. The remaining methods read these and use usedBlocks to find the
 * state columns they belong to, so the products skip the zero columns of the Jacobian. The results
 * serve a dense update, a distance test or a stacked Measurement.
 */
#include "VIO/PoseMeasurement.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Math/LDL.h"
#include "AR/Math/SO3.h"
#include "AR/Math/ad.h"

#include <limits>

namespace VIO {

namespace {

V3 rotationVector(const M3x3& Q) {
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(Q, axis, angle);
    return axis * angle;
}

// An index of -1 marks a block that the state does not hold; other indices must lie within the two
// size limits.
bool presentBlock(int index) {
    return index != -1 && EKFOffsets::checkAndReturn(index) >= MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE;
}

void setIdentityRows(PoseMeasurement::M6x3& H, int firstRow) {
    H = PoseMeasurement::M6x3();
    for (int k = 0; k < 3; ++k) H(firstRow + k, k) = 1.0f;
}

using AD = AR::Math::ad<float, 12>;
using V3a = AR::Math::Vector<AD, 3>;
using M3a = AR::Math::Matrix<AD, 3, 3>;

// R Exp(d) with d seeded on lanes first..first+2: to first order R (I + [d]x), then re-orthonormalised.
M3a makeADSO3(const M3x3& R, int first) {
    M3a e;
    for (int i = 0; i < 3; ++i) e(i, i) = AD(1.0f);
    const AD dx = AD::variable(0.0f, first), dy = AD::variable(0.0f, first + 1), dz = AD::variable(0.0f, first + 2);
    e(0, 1) = -dz, e(0, 2) = dy, e(1, 0) = dz, e(1, 2) = -dx, e(2, 0) = -dy, e(2, 1) = dx;
    M3a r = M3a(R) * e;
    AR::Math::enforceRotation(r);
    return r;
}

V3a seeded(const V3& v, int first) {
    return V3a(AD::variable(v(0), first), AD::variable(v(1), first + 1), AD::variable(v(2), first + 2));
}

// Rotation vector of Q; near the identity its skew part, which has the same
// first derivatives and avoids the square root of zero.
V3a rotationVector(const M3a& Q) {
    // The skew part has length sin(angle): a turn of 0.1 rad about z gives (0, 0, 0.0998). The
    // test on its square therefore switches at about 1e-6 rad from the identity.
    const V3a s((Q(2, 1) - Q(1, 2)) * 0.5f, (Q(0, 2) - Q(2, 0)) * 0.5f, (Q(1, 0) - Q(0, 1)) * 0.5f);
    const float sn2 = s(0).v * s(0).v + s(1).v * s(1).v + s(2).v * s(2).v;
    if (sn2 < 1e-12f) return s;
    V3a axis;
    AD angle;
    AR::Math::matrix2AxisAngle(Q, axis, angle);
    return axis * angle;
}

} // namespace

// Chains the body pose with the body-camera calibration to predict the camera pose. The position
// error is expressed in the frame of Tsb, the rotation error in the predicted camera frame.
void PoseMeasurement::setupCamPoseMeasurement(const State& state) {
    const State::NavigationStates& n = state.getNavStates();
    const M3x3 Ombc = reorthonormalise(n.Ombc);
    // Value of the innovation in plain floats.
    const M3x3 Rpred = n.Rsb * Ombc;
    const V3 tpred = n.Rsb * n.Tbc + n.Tsb;
    const V3 dt = pose.translation() - tpred;
    const V3 dr = rotationVector(M3x3(Rpred.T() * pose.rotation().matrix()));
    setInnovation(dt, dr);

    // The same innovation on derivative lanes: 0..2 Tsb, 3..5 body rotation
    // (right), 6..8 Tbc, 9..11 Ombc (right); H = -d(innovation)/d(lanes).
    const M3a Rsb = makeADSO3(n.Rsb, 3);
    const M3a Rbc = makeADSO3(Ombc, 9);
    const V3a tsb = seeded(n.Tsb, 0), tbc = seeded(n.Tbc, 6);
    const M3a Rp = Rsb * Rbc;
    const V3a tp = Rsb * tbc + tsb;
    const V3a rt = V3a(pose.translation()) - tp;
    const V3a rr = rotationVector(M3a(Rp.T() * M3a(pose.rotation().matrix())));
    // lanes and H are parallel lists: Hombc reads lanes 9..11 and Htbc 6..8, so reordering one
    // means reordering the other. The innovation is measured minus predicted, hence the minus
    // signs that turn its derivative into that of the prediction.
    const int lanes[4] = {0, 3, 9, 6};
    M6x3* H[4] = {&Hpos, &Hrot, &Hombc, &Htbc};
    for (int b = 0; b < 4; ++b)
        for (int k = 0; k < 3; ++k) {
            (*H[b])(0, k) = -rt(0).d[lanes[b] + k], (*H[b])(1, k) = -rt(1).d[lanes[b] + k];
            (*H[b])(2, k) = -rt(2).d[lanes[b] + k];
            (*H[b])(3, k) = -rr(0).d[lanes[b] + k], (*H[b])(4, k) = -rr(1).d[lanes[b] + k];
            (*H[b])(5, k) = -rr(2).d[lanes[b] + k];
        }
}

// Lists the blocks with the state column where each starts: rotation at 3, position at 9, then the
// calibration blocks that the state holds. The count is 2 to 4, and the pointers refer to members
// of this object.
int PoseMeasurement::usedBlocks(const State& state, UsedBlock (&out)[4]) const {
    int n = 0;
    out[n++] = {&Hrot, 3};
    out[n++] = {&Hpos, 9};
    const EKFOffsets& o = state.getOffsets();
    if (o.Ombc != -1 && presentBlock(o.Ombc)) out[n++] = {&Hombc, o.Ombc};
    if (o.Tbc != -1 && presentBlock(o.Tbc)) out[n++] = {&Htbc, o.Tbc};
    return n;
}

void PoseMeasurement::setInnovation(const V3& dt, const V3& dr) {
    for (int k = 0; k < 3; ++k) {
        innovation[k] = dt(k);
        innovation[3 + k] = dr(k);
    }
    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("Debug SBI residual %.4f %.4f %.4f %.4f %.4f %.4f", innovation[0], innovation[1], innovation[2],
                    innovation[3], innovation[4], innovation[5]);
}

// With the body pose measured directly the Jacobian is taken as identity, which for rotation holds
// to first order while the error is small. The calibration blocks are zeroed because usedBlocks
// may still list them, and values from an earlier camera setup would otherwise enter the products.
void PoseMeasurement::setupBodyPoseMeasurement(const State& state) {
    const State::NavigationStates& n = state.getNavStates();
    const V3 dt = pose.translation() - n.Tsb;
    const V3 dr = rotationVector(M3x3(reorthonormalise(n.Rsb).T() * pose.rotation().matrix()));
    setInnovation(dt, dr);
    setIdentityRows(Hrot, 3);
    setIdentityRows(Hpos, 0);
    Hombc = M6x3();
    Htbc = M6x3();
}

// Each entry is row i of P times row r of H. H is zero outside the used blocks, so two blocks cost
// 6 products per entry, whatever the state size.
void PoseMeasurement::computePHt(MatView& PHt, const State& state) const {
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    UsedBlock used[4];
    const int count = usedBlocks(state, used);
    const Mnxn& P = state.P();
    for (int i = 0; i < state.size(); ++i)
        for (int r = 0; r < 6; ++r) {
            float sum = 0.0f;
            for (int b = 0; b < count; ++b) {
                const M6x3& H = *used[b].H;
                const int s = used[b].start;
                sum += P(i, s) * H(r, 0) + P(i, s + 1) * H(r, 1) + P(i, s + 2) * H(r, 2);
            }
            PHt(i, r) = sum;
        }
}

// Expects the PHt that computePHt made for the same state, and reads just its rows under the used
// blocks.
void PoseMeasurement::computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const {
    UsedBlock used[4];
    const int count = usedBlocks(state, used);
    for (uint32_t j = 0; j < PHt.cols(); ++j)
        for (int r = 0; r < 6; ++r) {
            float sum = 0.0f;
            for (int b = 0; b < count; ++b) {
                const M6x3& H = *used[b].H;
                const int s = used[b].start;
                sum += H(r, 0) * PHt(s, j) + H(r, 1) * PHt(s + 1, j) + H(r, 2) * PHt(s + 2, j);
            }
            HPHt(r, j) = sum;
        }
}

void PoseMeasurement::computeRobustMeasurementCovariance(MatView& R, const MatView&,
                                                         const SensorFusionParameters&) const {
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) R(i, j) = poseCov(i, j);
}

float PoseMeasurement::normalisedInnovationSquared(const State& state) const {
    UsedBlock used[4];
    const int count = usedBlocks(state, used);
    const Mnxn& P = state.P();
    M6x6 S = poseCov;
    for (int a = 0; a < count; ++a)
        for (int b = 0; b < count; ++b) {
            const M6x3& Ha = *used[a].H;
            const M6x3& Hb = *used[b].H;
            const int sa = used[a].start, sb = used[b].start;
            for (int r = 0; r < 6; ++r)
                for (int c = 0; c < 6; ++c) {
                    float sum = 0.0f;
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j) sum += Ha(r, i) * P(sa + i, sb + j) * Hb(c, j);
                    S(r, c) += sum;
                }
        }
    AR::Math::LDL<float, 6> ldl;
    if (!ldl.compute(S, 0.0f, AR::Math::REGULARIZATION_ADDITIVE))
        return std::numeric_limits<float>::infinity();
    AR::Math::Vector<float, 6> y, x;
    for (int k = 0; k < 6; ++k) y[k] = innovation[k];
    ldl.solve(y, x);
    float d2 = 0.0f;
    for (int k = 0; k < 6; ++k) d2 += y[k] * x[k];
    return d2;
}

void PoseMeasurement::addToMeasurement(Measurement& measurement, const State& state) const {
    // Read before the innovation grows: with 12 rows already stacked, this measurement fills rows
    // 12 to 17.
    const int r = static_cast<int>(measurement.innovation.size());
    for (int k = 0; k < 6; ++k) measurement.innovation.push_back(innovation[k]);
    UsedBlock used[4];
    const int count = usedBlocks(state, used);
    // Position first, then rotation, then the calibration blocks.
    const int order[4] = {1, 0, 2, 3};
    for (int k = 0; k < count; ++k) {
        const UsedBlock& u = used[order[k]];
        BlockMatrix::Block& block = measurement.jacobianBlocks.createBlock(r, u.start, 6, 3);
        float* d = measurement.jacobianBlocks.data(block);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 3; ++j) d[i * 3 + j] = (*u.H)(i, j);
    }
    // The setter is stored for later use, so the lambda holds copies of r and the covariance and
    // does not depend on this object staying alive or unchanged.
    const M6x6 cov = poseCov;
    measurement.noiseSetters.push_back([r, cov](MatView& R, const MatView&) {
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) R(r + i, r + j) = cov(i, j);
    });
}

} // namespace VIO
