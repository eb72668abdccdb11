/*
 * Maintains the features kept in the filter state: adds new ones, switches their third parameter
 * between inverse and log depth, and moves them off the oldest window pose. A feature lives both
 * as an InStateFeature in a vector and as three numbers in the state, matched by index, so
 * additions and deletions must hit both in the same order. Changes of parameters are also carried
 * into the error covariance through their Jacobian. The manager methods at the end check
 * mParameters and pass their members to the free functions.
 */
#include "VIO/InStateFeatureParametrization.h"

#include "VIO/InStateFeatureManager.h"

#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"

#include <cmath>

namespace VIO {

using AR::Common::Logger;

namespace {

void setBlock(ReanchorJacobian& J, int col, const AR::Math::Matrix<float, 3, 3>& m) {
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 3; ++c)
            J(r, uint32_t(col) + c) = m(r, c);
}

} // namespace

// Expresses the same 3D point from another window pose, going out through the old anchor and back
// in through the new one. Returns false, with newParams and J untouched, if the point is not in
// front of the new anchor. Both indices must lie inside the window; J may be null when just the
// values are wanted.
bool reanchorFeatureParameters(const State& state, int from, int to, const V3& params, bool inverseDepth,
                               V3& newParams, ReanchorJacobian* J) {
    const auto& nav = state.getNavStates();
    const auto& window = state.getSlidingWindow();
    // The transposes below stand in for inverses, which needs orthonormal matrices, so numerical
    // drift is removed first.
    const M3x3 M = reorthonormalise(nav.Ombc);
    const V3& t = nav.Tbc;
    const M3x3 Ra = reorthonormalise(window[uint32_t(from)].Rsb), Rn = reorthonormalise(window[uint32_t(to)].Rsb);
    const V3& Ta = window[uint32_t(from)].Tsb;
    const V3& Tn = window[uint32_t(to)].Tsb;

    // The third parameter is 1/d or ln d: depth 4 is stored as 0.25 or about 1.386, and both give
    // d = 4 here.
    const float d = inverseDepth ? 1.0f / params[2] : std::exp(params[2]);
    const V3 ray(params[0], params[1], 1.0f);
    const V3 pc = ray * d;
    const V3 pb = M * pc + t;
    const V3 ps = Ra * pb + Ta;
    const M3x3 RnT(Rn.T()), MT(M.T());
    const V3 pbn = RnT * (ps - Tn);
    const V3 pcn = MT * (pbn - t);
    const float dn = pcn[2];
    // The negated test also rejects NaN. A zero or negative depth would break the division or the
    // logarithm below.
    if (!(dn > 0.0f)) return false;
    newParams = V3(pcn[0] / dn, pcn[1] / dn, inverseDepth ? 1.0f / dn : std::log(dn));
    if (!J) return true;

    // g(p') = (x/d, y/d, h(d)) after p' = M^T (R_n^T (R_a (M p + t) + T_a - T_n) - t).
    AR::Math::Matrix<float, 3, 3> G;
    // Quotient rule: x/d changes by 1/d with x and by -x/d² with d. The last row is the slope of
    // the stored depth form.
    G(0, 0) = 1.0f / dn, G(0, 2) = -pcn[0] / (dn * dn);
    G(1, 1) = 1.0f / dn, G(1, 2) = -pcn[1] / (dn * dn);
    G(2, 2) = inverseDepth ? -1.0f / (dn * dn) : 1.0f / dn;
    const M3x3 C = MT * RnT * Ra * M;  // dp'/dp
    AR::Math::Matrix<float, 3, 3> dPc;  // dp/d(alpha, beta, z)
    // Slope of depth against the stored parameter. Inverse depth 0.5 means depth 2 and slope
    // -1/0.25 = -4; for log depth the slope of exp is the depth itself.
    const float dd = inverseDepth ? -1.0f / (params[2] * params[2]) : d;
    for (uint32_t r = 0; r < 3; ++r) {
        dPc(r, 0) = r == 0 ? d : 0.0f;
        dPc(r, 1) = r == 1 ? d : 0.0f;
        dPc(r, 2) = ray[r] * dd;
    }
    *J = ReanchorJacobian();
    setBlock(*J, 0, G * C * dPc);
    const M3x3 MTRnT = MT * RnT;
    setBlock(*J, 3, G * MTRnT);                                  // old anchor position
    // Rotation errors sit on the right, R(I + [e]x), and [e]x p = -[p]x e gives the minus. The new
    // anchor enters transposed, which flips the sign back to plus.
    setBlock(*J, 6, G * (MTRnT * Ra * skew(pb)) * -1.0f);        // old anchor rotation
    setBlock(*J, 9, G * MTRnT * -1.0f);                          // new anchor position
    setBlock(*J, 12, G * (MT * skew(pbn)));                      // new anchor rotation
    // Ombc acts twice, leaving the old camera and entering the new one, so two terms add up. The
    // same holds for Tbc, whose block vanishes when both anchors have equal rotation.
    setBlock(*J, 15, G * (C * skew(pc) * -1.0f + skew(pcn)));    // Ombc
    setBlock(*J, 18, G * (MTRnT * Ra - MT));                     // Tbc
    return true;
}

// Adds a tracked feature anchored at the newest window pose and returns its index in features, or
// -1 if refused. The vector grows after the state has accepted the feature, so a refusal leaves
// the vector as it was.
int appendFeature(StateManager& stateManager, InStateFeatureVector& features, const OutStateFeature& osFeat,
                  const ImgPyramids& pyramids, const FeatWeightsOS& weights, float depthStd, const SE3Pose& poseA,
                  const SE3Pose& poseB, const AR::CV::FullStereoCameraCalibration<float>& rig,
                  const SensorFusionParameters& params) {
    // ln of a negative depth must never enter the state.
    if (!(weights.taucNf[2] > 0.0f) || !std::isfinite(weights.taucNf[2])) {
        AR_LOG_WARNING("Append feature refused: inverse depth %f is not positive", weights.taucNf[2]);
        return -1;
    }
    const float depth = 1.0f / weights.taucNf[2];
    const int c = osFeat.getBestMeasurementCameraIndex(pyramids);
    // c indexes both the tracks and the rig, so it must fit both.
    if (c < 0 || uint32_t(c) >= osFeat.mCurrentTrack.size() || uint32_t(c) >= rig.size()) return -1;
    const PointWithCov& meas = osFeat.mCurrentTrack[c].getCurrentMeasurement();

    // Declared at this level because init receives a pointer to it. The pointer stays null when
    // the correction is off or has no velocities.
    SE3Pose rsPose;
    const SE3Pose* rsPosePtr = nullptr;
    const auto& rs = rig[uint32_t(c)].getRSCorrector();
    if (rs.rsCorrectionEnable && !rs.velocities().empty()) {
        rsPose = rs.getRSTransform(meas.pix[1], false, 0);
        rsPosePtr = &rsPose;
    }
    const State& state = stateManager.getState();
    InStateFeature feature;
    // A depth equal to the threshold counts as inverse depth, the same side that
    // robustFeatureParameterization picks.
    const bool inverse = depth >= params.robust.depthParamThreshold;
    if (!feature.init(osFeat, pyramids, poseA, poseB, state.numSlidingWindowItems() - 1, inverse,
                      params.Features.maxAge, rsPosePtr)) {
        feature.clear();
        return -1;
    }
    feature.mIsMapDuplicate = osFeat.mIsMapDuplicate;
    AR_LOG_INFO("Append feature with depth %f depthStd %f", depth, depthStd);
    const int before = stateManager.getState().size();
    const int result = stateManager.appendNewFeature(V3(weights.taucNf[0], weights.taucNf[1], depth), depthStd, meas.cov);
    if (result < 0 || result == before) {
        feature.clear();
        return -1;
    }
    features.push_back(feature);
    return int(features.size()) - 1;
}

// Switches features to log depth below depthParamThreshold and to inverse depth from it upwards.
// Value, flag and covariance must change together, since the flag decides how the third number is
// read. Returns the number converted.
int robustFeatureParameterization(StateManager& stateManager, InStateFeatureVector& features,
                                  const SensorFusionParameters& params) {
    State& state = stateManager.getState();
    const int n = state.numFeatures();
    if (n == 0) return 0;
    const int navSize = state.getOffsets().navStateSize();
    AR_ASSERT(navSize >= MIN_STATE_SIZE);
    const float T = params.robust.depthParamThreshold;
    // Features follow the navigation part and six entries per window pose. With navSize 30 and 5
    // poses, base is 60 and the depth of feature 2 sits at 60 + 6 + 2 = 68.
    const int base = navSize + 6 * state.numSlidingWindowItems();
    Mnxn& P = stateManager.getFullErrorCovarMatrix(SymmetryRequired::YES);
    int toLog = 0, toInverse = 0;
    for (int i = 0; i < n && uint32_t(i) < features.size(); ++i) {
        InStateFeature& f = features[uint32_t(i)];
        const V3 v = state.getFeature(i);
        const float z = v[2];
        float scale;
        // A negative z passes this test too, as 1/z is then below a positive T; the inner check
        // skips it before the logarithm.
        if (f.mIsInverseDepth && 1.0f / z < T) {
            if (z <= 0.0f) {
                AR_LOG_INFO("Not reparametrizing feature because inverse depth=%f < 0. It is a point at infinity, so "
                            "*should* be inverse depth. It will be removed as a 'bad' feature.",
                            z);
                continue;
            }
            stateManager.setFeature(i, V3(v[0], v[1], std::log(1.0f / z)));
            f.mIsInverseDepth = false;
            AR_LOG_INFO("Converted %d inverse depth to log depth. Depth %fm", i, 1.0f / z);
            // Derivative of ln(1/z). Inverse depth 0.5 becomes about 0.693 with scale -2.
            scale = -1.0f / z;
            ++toLog;
        } else if (!f.mIsInverseDepth && std::exp(z) >= T) {
            const float rho = 1.0f / std::exp(z);
            stateManager.setFeature(i, V3(v[0], v[1], rho));
            f.mIsInverseDepth = true;
            AR_LOG_INFO("Converted %d log depth to inverse depth. Depth %fm", i, std::exp(z));
            // Derivative of exp(-l) for log depth l. Depth 20 gives rho 0.05 and scale -0.05.
            scale = -rho;
            ++toInverse;
        } else {
            continue;
        }
        const int k = base + 3 * i + 2;
        // Applies J P J^T for a Jacobian that is the identity except for scale at k. With scale
        // -2, a variance of 0.01 becomes 0.04 and the cross terms double and change sign.
        for (int j = 0; j < state.size(); ++j) {
            P(size_t(k), size_t(j)) *= scale;
            P(size_t(j), size_t(k)) *= scale;  // the diagonal twice: scale squared
        }
    }
    const int converted = toLog + toInverse;
    if (converted > 0)
        AR_LOG_INFO("Converted %d features from log->inverse depth and %d inverse->log depth", toInverse, toLog);
    return converted;
}

// Moves features anchored at window pose 0 to the newest pose and deletes those that cannot be
// expressed there. Parameters and Jacobians are taken from the unchanged state first, then the
// covariance is updated, then values and anchor indices. Deletion comes last because it shifts
// feature indices.
void reanchorOldFeatures(StateManager& stateManager, InStateFeatureVector& features,
                         const SensorFusionParameters& params) {
    State& state = stateManager.getState();
    const int n = state.numFeatures();
    const int W = state.numSlidingWindowItems();
    if (n == 0 || W == 0) return;
    const int navSize = state.getOffsets().navStateSize();
    const int base = navSize + 6 * W;
    const int size = state.size();
    const int newest = W - 1;
    const bool autocal = params.Autocal.estimateOmbc || params.Autocal.estimateTbc;
    const EKFOffsets& off = state.getOffsets();

    InstateFeatBoolVector featureStatus;
    featureStatus.resize(uint32_t(n));
    // A moved feature, held back until the covariance is done. cols[k] is the state column that
    // Jacobian column k refers to, or -1 when that column is not used.
    struct Moved {
        int feature;
        V3 params;
        int cols[21];
        float J[3][21];
    };
    AR::Common::SmallVector<Moved, InStateFeature::MAX_IN_STATE> moved;
    for (int i = 0; i < n; ++i) {
        featureStatus[uint32_t(i)] = true;
        if (uint32_t(i) >= features.size() || features[uint32_t(i)].mAnchorPoseIdx != 0) continue;
        Moved m;
        ReanchorJacobian J;
        if (!reanchorFeatureParameters(state, 0, newest, state.getFeature(i), features[uint32_t(i)].mIsInverseDepth,
                                       m.params, &J)) {
            featureStatus[uint32_t(i)] = false;
            continue;
        }
        m.feature = i;
        // Must follow the block order of reanchorFeatureParameters: feature, old position, old
        // rotation, new position, new rotation, Ombc, Tbc. A mismatch would apply derivatives to
        // the wrong states.
        const int groups[7] = {base + 3 * i,
                               navSize + 0,
                               navSize + 3,
                               navSize + 6 * newest,
                               navSize + 6 * newest + 3,
                               autocal ? off.Ombc : -1,
                               autocal ? off.Tbc : -1};
        for (int g = 0; g < 7; ++g)
            for (int k = 0; k < 3; ++k) {
                m.cols[3 * g + k] = groups[g] >= 0 ? groups[g] + k : -1;
                for (uint32_t r = 0; r < 3; ++r)
                    m.J[r][3 * g + k] = J(r, uint32_t(3 * g + k));
            }
        moved.push_back(m);
    }

    if (!moved.empty()) {
        Mnxn& P = stateManager.getFullErrorCovarMatrix(SymmetryRequired::YES);
        // Rows of J P for the moved features, from the old P.
        AR::Common::SmallVector<AR::Math::Vector<float, MAX_STATE_SIZE>, 3 * InStateFeature::MAX_IN_STATE> JP;
        // All rows are computed before P is written. Moved features share correlations, so
        // updating them one at a time in place would mix new values into later products.
        JP.resize(3 * moved.size());
        for (uint32_t m = 0; m < moved.size(); ++m)
            for (uint32_t r = 0; r < 3; ++r) {
                auto& row = JP[3 * m + r];
                row = AR::Math::Vector<float, MAX_STATE_SIZE>();
                for (int k = 0; k < 21; ++k) {
                    const int c = moved[m].cols[k];
                    const float j = moved[m].J[r][k];
                    if (c < 0 || j == 0.0f) continue;
                    for (int s = 0; s < size; ++s)
                        row[uint32_t(s)] += j * P(size_t(c), size_t(s));
                }
            }
        // P' rows/columns of moved features: J P against the others, J P J^T among themselves.
        for (uint32_t m = 0; m < moved.size(); ++m)
            for (uint32_t r = 0; r < 3; ++r) {
                // Entries between two moved features have J on one side at this point; the next
                // loop overwrites them with the full product.
                const int pr = base + 3 * moved[m].feature + int(r);
                for (int s = 0; s < size; ++s) {
                    P(size_t(pr), size_t(s)) = JP[3 * m + r][uint32_t(s)];
                    P(size_t(s), size_t(pr)) = JP[3 * m + r][uint32_t(s)];
                }
            }
        for (uint32_t a = 0; a < moved.size(); ++a)
            for (uint32_t r = 0; r < 3; ++r)
                for (uint32_t b = 0; b < moved.size(); ++b)
                    for (uint32_t q = 0; q < 3; ++q) {
                        // Applies the second Jacobian, that of feature b, to row r of feature a.
                        // With a == b this gives the feature's own covariance block.
                        float v = 0.0f;
                        for (int k = 0; k < 21; ++k) {
                            const int c = moved[b].cols[k];
                            if (c >= 0) v += JP[3 * a + r][uint32_t(c)] * moved[b].J[q][k];
                        }
                        P(size_t(base + 3 * moved[a].feature + int(r)), size_t(base + 3 * moved[b].feature + int(q))) = v;
                    }
        for (const Moved& m : moved) {
            stateManager.setFeature(m.feature, m.params);
            features[uint32_t(m.feature)].mAnchorPoseIdx = newest;
        }
    }

    bool anyFailed = false;
    for (bool ok : featureStatus)
        anyFailed = anyFailed || !ok;
    if (anyFailed) {
        // The same flags thin both the vector and the state, so the lengths must agree.
        AR_ASSERT(featureStatus.size() == features.size());
        uint32_t out = 0;
        // Survivors keep their order, which the index match with the state relies on. Flags true,
        // false, true move entry 2 to slot 1 and leave size 2.
        for (uint32_t i = 0; i < features.size(); ++i)
            if (i >= featureStatus.size() || featureStatus[i]) {
                if (out != i) features[out] = features[i];
                ++out;
            }
        features.resize(out);
        stateManager.deleteFeatures(featureStatus);
    }
}

int InStateFeatureManager::appendFeature(const OutStateFeature& osFeat, const ImgPyramids& pyramids,
                                         const FeatWeightsOS& weights, float depthStd, const SE3Pose& poseA,
                                         SE3Pose poseB) {
    if (!AR_CHECK(mParameters)) return -1;
    return VIO::appendFeature(mStateMgrRef, mInStateFeatures, osFeat, pyramids, weights, depthStd, poseA, poseB,
                              mStereoCalib, *mParameters);
}

int InStateFeatureManager::robustFeatureParameterization() {
    if (!AR_CHECK(mParameters)) return 0;
    return VIO::robustFeatureParameterization(mStateMgrRef, mInStateFeatures, *mParameters);
}

void InStateFeatureManager::reanchorOldFeatures() {
    if (!AR_CHECK(mParameters)) return;
    VIO::reanchorOldFeatures(mStateMgrRef, mInStateFeatures, *mParameters);
}

// Gives features tracked in this frame a new patch from Pyr. The pose is inverted once, since the
// inverse is the same for all of them.
void InStateFeatureManager::createNewAnchorFrame(const ImgPyramid8UWithIdx& Pyr, const SE3Pose& pose, bool enable) {
    if (!enable || mInStateFeatures.empty()) return;
    const FrameId frameId = Pyr.getFrameId();
    const SE3Pose inverse = pose.inverse();
    for (uint32_t i = 0; i < mInStateFeatures.size(); ++i) {
        InStateFeature& f = mInStateFeatures[i];
        AR_ASSERT(mInStateFeatures[i].getSourceCameraIndex() == Pyr.getFrameId().getCamIdx());
        const int cam = frameId.getCamIdx();
        // A feature without a track in this very frame keeps its old observation.
        if (cam < 0 || uint32_t(cam) >= f.mCurrentTrack.size() || !f.mCurrentTrack[cam].getTrackStatus(frameId)) continue;
        // A feature holds one observation: the new patch takes its place.
        f.addObservation(Pyr, pose, inverse, true);
    }
}

} // namespace VIO
