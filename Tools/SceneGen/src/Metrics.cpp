/*
 * Measures how far an estimated pose track lies from ground truth. Both evaluators interpolate the
 * truth at each estimate's stamp, fit one yaw and translation over the paired positions, and then
 * accumulate errors pair by pair. Estimates without usable truth are dropped and do not count as
 * errors, so results should be read together with the pair count. Roll and pitch are never fitted,
 * which keeps tilt errors visible. The evaluators reset their result first, so a refused call
 * leaves default values in it.
 */
#include "AR/SceneGen/Metrics.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace SceneGen {

namespace {

// Turn about the z axis, with the matrix given row by row: a yaw of 90 degrees takes (1, 0, 0) to
// (0, 1, 0).
Mat3 yawMatrix(double yaw) {
    const double c = std::cos(yaw), s = std::sin(yaw);
    return Mat3(c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0);
}

Vec3 rotationVector(const Mat3& r) {
    Vec3 axis;
    double angle;
    Math::matrix2AxisAngle(r, axis, angle);
    return axis * angle;
}

// Estimate poses with their interpolated truth, and both positions.
struct Pairs {
    // All vectors grow together in pairUp, so one index means the same pair in each of them.
    std::vector<int64_t> t;
    std::vector<Math::SE3<double>> est, gt;
    std::vector<Vec3> pe, pt;
};

bool pairUp(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth, int64_t maxGapNs,
            const char* what, Pairs& out) {
    // interpolatePose bisects the truth by stamp and divides by the difference of neighbouring
    // stamps, so equal stamps are refused along with decreasing ones.
    for (size_t i = 1; i < truth.size(); ++i)
        if (truth[i].tNs <= truth[i - 1].tNs) {
            AR_LOG_ERROR("%s refused: truth stamps do not increase at row %u", what, unsigned(i));
            return false;
        }
    for (const StampedPose& e : estimate) {
        Math::SE3<double> g;
        if (!interpolatePose(truth, e.tNs, maxGapNs, g)) continue;
        out.t.push_back(e.tNs);
        out.est.push_back(e.worldFromBody);
        out.gt.push_back(g);
        out.pe.push_back(e.worldFromBody.translation());
        out.pt.push_back(g.translation());
    }
    // A single pair could be aligned without any error by the translation alone, and the step
    // errors need a predecessor.
    if (out.est.size() < 2) {
        AR_LOG_ERROR("%s refused: %u poses have ground truth, 2 needed", what, unsigned(out.est.size()));
        return false;
    }
    return true;
}

double angleOf(const Mat3& r) {
    Vec3 axis;
    double angle;
    Math::matrix2AxisAngle(r, axis, angle);
    return std::fabs(angle);
}

} // namespace

// Closed-form least-squares fit. For centred estimates (1, 0) and (-1, 0) with truths (0, 1) and
// (0, -1), s is 2 and c is 0, so the yaw is 90 degrees. On refusal out is left as it was.
bool alignYawTranslation(const std::vector<Vec3>& est, const std::vector<Vec3>& truth, YawAlignment& out) {
    if (est.empty() || est.size() != truth.size()) {
        AR_LOG_ERROR("Alignment refused: %u estimate and %u truth points", unsigned(est.size()),
                     unsigned(truth.size()));
        return false;
    }
    Vec3 me, mt;
    for (size_t i = 0; i < est.size(); ++i) {
        me = me + est[i];
        mt = mt + truth[i];
    }
    me = me * (1.0 / double(est.size()));
    mt = mt * (1.0 / double(est.size()));
    // Maximise sum q . Rz p over the centred points: tan(yaw) = sum(p x q)_z / sum(p . q)_xy.
    double s = 0.0, c = 0.0;
    for (size_t i = 0; i < est.size(); ++i) {
        const Vec3 p = est[i] - me, q = truth[i] - mt;
        s += p[0] * q[1] - p[1] * q[0];
        c += p[0] * q[0] + p[1] * q[1];
    }
    // Both sums vanish for a single point or for motion along z alone. The yaw is then
    // undetermined, and zero is taken.
    out.yaw = (s == 0.0 && c == 0.0) ? 0.0 : std::atan2(s, c);
    // Maps the mean of the turned estimate onto the mean of the truth.
    out.translation = mt - yawMatrix(out.yaw) * me;
    return true;
}

// Needs truth sorted by strictly increasing stamps. It does not extrapolate: stamps outside the
// truth's range, or inside a gap longer than maxGapNs, give false and leave out alone.
bool interpolatePose(const std::vector<StampedPose>& truth, int64_t t, int64_t maxGapNs, Math::SE3<double>& out) {
    if (truth.empty() || t < truth.front().tNs || t > truth.back().tNs) return false;
    const auto it = std::lower_bound(truth.begin(), truth.end(), t,
                                     [](const StampedPose& p, int64_t v) { return p.tNs < v; });
    // An exact stamp needs no neighbour, so maxGapNs does not apply to it.
    if (it->tNs == t) {
        out = it->worldFromBody;
        return true;
    }
    const StampedPose& b = *it;
    // Stepping back is valid here: t is not before the first stamp and an exact match has
    // returned, so the iterator is past the beginning.
    const StampedPose& a = *(it - 1);
    if (b.tNs - a.tNs > maxGapNs) return false;
    // The stamps are subtracted as integers, which keeps nanoseconds that a large stamp would lose
    // as a double. With a at 100, b at 200 and t at 130, f is 0.3.
    const double f = double(t - a.tNs) / double(b.tNs - a.tNs);
    const Mat3& ra = a.worldFromBody.rotation().matrix();
    // The turn from a to b, expressed in a's frame as a rotation vector. Scaling it by f and
    // applying it after ra turns at a constant rate about one axis.
    const Vec3 w = rotationVector(ra.T() * b.worldFromBody.rotation().matrix());
    const Vec3 p = a.worldFromBody.translation() + (b.worldFromBody.translation() - a.worldFromBody.translation()) * f;
    out = Math::SE3<double>(Math::SO3<double>(ra * Math::SO3<double>::exp(w * f).matrix()), p);
    return true;
}

// Compares the world's z axis as seen from each body. A yaw about z cancels out, so the poses need
// no alignment first. Using atan2 of cross and dot keeps small angles accurate, where an arc
// cosine would lose digits.
double gravityErrorRad(const Mat3& est, const Mat3& truth) {
    const Vec3 a = est.T() * Vec3(0.0, 0.0, 1.0), b = truth.T() * Vec3(0.0, 0.0, 1.0);
    return std::atan2(Math::length(Math::cross(a, b)), Math::dot(a, b));
}

bool evaluateTrajectory(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                        double segmentMetres, int64_t maxGapNs, TrajectoryErrors& out) {
    out = TrajectoryErrors();
    // The negated comparison refuses NaN as well.
    if (!(segmentMetres > 0.0)) {
        AR_LOG_ERROR("Trajectory errors refused: segment length %f m", segmentMetres);
        return false;
    }
    Pairs pairs;
    if (!pairUp(estimate, truth, maxGapNs, "Trajectory errors", pairs)) return false;
    const std::vector<Math::SE3<double>>&est = pairs.est, &gt = pairs.gt;
    const std::vector<Vec3>&pe = pairs.pe, &pt = pairs.pt;
    out.pairs = est.size();
    alignYawTranslation(pe, pt, out.alignment);
    const Mat3 rz = yawMatrix(out.alignment.yaw);
    double sq = 0.0;
    for (size_t i = 0; i < est.size(); ++i) {
        sq += Math::sqrLength(rz * pe[i] + out.alignment.translation - pt[i]);
        out.maxGravityErrorRad = std::max(
            out.maxGravityErrorRad, gravityErrorRad(est[i].rotation().matrix(), gt[i].rotation().matrix()));
    }
    out.ateRmse = std::sqrt(sq / double(est.size()));
    out.endPointError = Math::length(rz * pe.back() + out.alignment.translation - pt.back());

    // Travelled truth distance up to each pair.
    std::vector<double> along(est.size(), 0.0);
    for (size_t i = 1; i < est.size(); ++i) along[i] = along[i - 1] + Math::length(pt[i] - pt[i - 1]);
    double sum = 0.0;
    size_t j = 0;
    for (size_t i = 0; i < est.size(); ++i) {
        // j becomes the first pair at least segmentMetres of true travel after i. It never moves
        // back, because the travelled distance does not decrease. For distances 0, 0.6, 1.1, 1.5
        // and a segment of 1, i = 0 gives j = 2, then i = 1 runs off the end and the loop stops,
        // as later starts would fail too.
        j = std::max(j, i + 1);
        while (j < est.size() && along[j] - along[i] < segmentMetres) ++j;
        if (j >= est.size()) break;
        // Each segment's end is expressed in the frame of its own start pose, so the global
        // alignment plays no part. The error is divided by the distance actually travelled, which
        // can exceed segmentMetres.
        const Vec3 de = est[i].inverse() * est[j].translation(), dt = gt[i].inverse() * gt[j].translation();
        sum += Math::length(de - dt) / (along[j] - along[i]);
        ++out.segments;
    }
    // A track too short for one segment reports zero drift; only the segment count tells this from
    // a perfect result.
    out.driftPerMetre = out.segments > 0 ? sum / double(out.segments) : 0.0;
    return true;
}

bool evaluateImuRatePoses(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                          int64_t maxGapNs, ImuRateErrors& out) {
    out = ImuRateErrors();
    // Jumps are taken between consecutive pairs, so the estimate has to be in time order. Equal
    // stamps are accepted here, unlike in the truth.
    for (size_t i = 1; i < estimate.size(); ++i)
        if (estimate[i].tNs < estimate[i - 1].tNs) {
            AR_LOG_ERROR("IMU-rate errors refused: estimate stamps go backwards at row %u", unsigned(i));
            return false;
        }
    Pairs p;
    if (!pairUp(estimate, truth, maxGapNs, "IMU-rate errors", p)) return false;
    out.pairs = p.est.size();
    alignYawTranslation(p.pe, p.pt, out.alignment);
    const Mat3 rz = yawMatrix(out.alignment.yaw);
    double sq = 0.0;
    for (size_t i = 0; i < p.est.size(); ++i) {
        sq += Math::sqrLength(rz * p.pe[i] + out.alignment.translation - p.pt[i]);
        const Mat3 re = rz * p.est[i].rotation().matrix();
        out.maxRotationErrorRad = std::max(out.maxRotationErrorRad, angleOf(re.T() * p.gt[i].rotation().matrix()));
        if (i == 0) continue;
        // Difference between the estimated and the true step since the previous pair. The
        // alignment's translation cancels, so only its yaw is applied. If estimates were dropped
        // in between, the step spans that gap.
        const double jump = Math::length(rz * (p.pe[i] - p.pe[i - 1]) - (p.pt[i] - p.pt[i - 1]));
        if (jump > out.maxJumpMetres) {
            // The stamp kept is that of the later pose of the step; among equal jumps the first
            // one stays.
            out.maxJumpMetres = jump;
            out.maxJumpAtNs = p.t[i];
        }
        // Steps are relative turns in the body frame, in which the alignment's yaw cancels.
        const Mat3 stepE = p.est[i - 1].rotation().matrix().T() * p.est[i].rotation().matrix();
        const Mat3 stepT = p.gt[i - 1].rotation().matrix().T() * p.gt[i].rotation().matrix();
        out.maxJumpRad = std::max(out.maxJumpRad, angleOf(stepE.T() * stepT));
    }
    out.positionRmse = std::sqrt(sq / double(p.est.size()));
    return true;
}

} // namespace SceneGen
} // namespace AR
