// Consistency and behaviour study of the default back-end ("3.2") on the
// generator's sequences, run in process so that the filter state can be read
// after every frame (not a CI test: a few minutes per set of seeds).
//
//   filter_study [--motion default|pan|walk] [--variant noisy|noise-free|blackout]
//                [--seconds S] [--line-time S] [--seeds FIRST-LAST] [--sf XML]
//                [--skip-instate-update] [--per-frame] [--yaw-deg D] [--yaw-hz F]
//                [--texture-cell M]
//
// For every seed (image noise seed N, IMU noise seed N + 1, the motion's
// phases unchanged) it prints the accuracy figures, the sliding-window
// counts, and the normalised estimation error squared (NEES) of
//  - the relative pose between the oldest sliding-window pose and the
//    current pose (6 degrees of freedom, free of the gauge the filter leaves
//    open: position and yaw in its own frame),
//  - the tilt, the direction of gravity in the body frame (2 degrees of
//    freedom),
//  - the absolute pose in the filter's frame after the 4-DoF alignment of
//    the trajectory (6 degrees of freedom, for reference: its covariance holds
//    the initial uncertainty of the gauge, which no measurement reduces).
// Over the seeds, the mean NEES per frame (ANEES) is compared with the
// two-sided 95 % band of chi-square(M k) / M for M seeds and k degrees of
// freedom; the fraction of frames inside the band and the time average are
// printed.
#include "EndToEnd.h"
#include "SensorFusionCoreTestAccess.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Metrics.h"
#include "TrackerInterface/HeadTrackerFactory.h"
#include "dsp_sdk_test.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Access = VIO::SensorFusionCoreTestAccess;
using AR::SceneGen::Mat3;
using AR::SceneGen::Vec3;
using SE3d = AR::Math::SE3<double>;

constexpr double kStill = 2.0;

struct Options {
    std::string motion = "pan";
    std::string variant = "noisy";
    double seconds = 12.0;
    double lineTime = 0.0;
    int firstSeed = 1, lastSeed = 1;
    std::string sf;
    bool skipInState = false;
    bool perFrame = false;
    double yawDeg = -1.0, yawHz = -1.0, textureCell = 0.0; // < 0: the motion's own
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--skip-instate-update") o.skipInState = true;
        else if (a == "--per-frame") o.perFrame = true;
        else if (!(v = value())) return false;
        else if (a == "--motion") o.motion = v;
        else if (a == "--variant") o.variant = v;
        else if (a == "--seconds") o.seconds = std::atof(v);
        else if (a == "--line-time") o.lineTime = std::atof(v);
        else if (a == "--sf") o.sf = v;
        else if (a == "--yaw-deg") o.yawDeg = std::atof(v);
        else if (a == "--yaw-hz") o.yawHz = std::atof(v);
        else if (a == "--texture-cell") o.textureCell = std::atof(v);
        else if (a == "--seeds") {
            if (std::sscanf(v, "%d-%d", &o.firstSeed, &o.lastSeed) != 2) o.lastSeed = o.firstSeed = std::atoi(v);
        } else return false;
    }
    return o.firstSeed <= o.lastSeed && o.seconds > kStill;
}

// --- small dense algebra (6 x 6 at most)
using Mat = std::vector<std::vector<double>>;

Mat zeros(int r, int c) { return Mat(size_t(r), std::vector<double>(size_t(c), 0.0)); }

Mat multiply(const Mat& a, const Mat& b) {
    Mat out = zeros(int(a.size()), int(b[0].size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t k = 0; k < b.size(); ++k)
            for (size_t j = 0; j < b[0].size(); ++j) out[i][j] += a[i][k] * b[k][j];
    return out;
}

Mat transpose(const Mat& a) {
    Mat out = zeros(int(a[0].size()), int(a.size()));
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a[0].size(); ++j) out[j][i] = a[i][j];
    return out;
}

// e^T S^-1 e by Cholesky; NaN when S is not positive definite.
double mahalanobis(Mat S, std::vector<double> e) {
    const size_t n = e.size();
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < j; ++k) S[j][j] -= S[j][k] * S[j][k];
        if (!(S[j][j] > 0.0)) return std::nan("");
        S[j][j] = std::sqrt(S[j][j]);
        for (size_t i = j + 1; i < n; ++i) {
            for (size_t k = 0; k < j; ++k) S[i][j] -= S[i][k] * S[j][k];
            S[i][j] /= S[j][j];
        }
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < i; ++k) e[i] -= S[i][k] * e[k];
        e[i] /= S[i][i];
        sum += e[i] * e[i];
    }
    return sum;
}

Mat3 toMat3(const VIO::M3x3& m) {
    Mat3 d;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d(i, j) = m(i, j);
    return d;
}
Vec3 toVec3(const VIO::V3& v) { return Vec3(v[0], v[1], v[2]); }

Vec3 logRotation(const Mat3& R) {
    Vec3 axis;
    double angle = 0.0;
    AR::Math::matrix2AxisAngle(R, axis, angle);
    return axis * angle;
}

void putBlock(Mat& m, int r, int c, const Mat3& b, double scale = 1.0) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[size_t(r + i)][size_t(c + j)] = scale * b(i, j);
}

Mat3 skew(const Vec3& v) {
    Mat3 s;
    s(0, 0) = 0, s(0, 1) = -v[2], s(0, 2) = v[1];
    s(1, 0) = v[2], s(1, 1) = 0, s(1, 2) = -v[0];
    s(2, 0) = -v[1], s(2, 1) = v[0], s(2, 2) = 0;
    return s;
}

Mat covarianceOf(const VIO::Mnxn& P, const std::vector<int>& index) {
    Mat out = zeros(int(index.size()), int(index.size()));
    for (size_t i = 0; i < index.size(); ++i)
        for (size_t j = 0; j < index.size(); ++j)
            out[i][j] = 0.5 * (double(P(size_t(index[i]), size_t(index[j]))) +
                               double(P(size_t(index[j]), size_t(index[i]))));
    return out;
}

// One frame's filter state and the truth at its stamps.
struct Sample {
    int64_t tNs = 0;
    double relative = std::nan(""), tilt = std::nan(""), absolute = std::nan("");
    SE3d estimate; // body in the filter's frame
    Mat absoluteCov;
};

struct SeedResult {
    VIO::EndToEnd::Figures figures;
    std::map<int64_t, Sample> samples; // by frame stamp
    long swUpdates = 0, keyframes = 0, added = 0, trackedSum = 0, frames = 0;
};

double chiSquareQuantile(double p, double n) {
    // Wilson-Hilferty; z for the two quantiles used here.
    const double z = p < 0.5 ? -1.959963985 : 1.959963985;
    const double h = 2.0 / (9.0 * n);
    const double c = 1.0 - h + z * std::sqrt(h);
    return n * c * c * c;
}

// One line per frame: feature counts (in-state, tracked in each camera,
// out-of-state), keyframe and window-update counts, and against the truth
// the body-frame velocity error and the rolling-shutter corrector's rate.
void printFrame(VIO::SensorFusionCore& core, const VIO::EndToEnd::FrameResult& r, double t,
                const AR::SceneGen::TrajectoryState& truth) {
    const VIO::KPI::Stats& st = Access::stats(core);
    const VIO::State::NavigationStates& n = Access::state(core).getNavStates();
    const auto trackedIn = [&](int cam) {
        int k = 0;
        for (const VIO::InStateFeature& f : Access::inState(core).features())
            k += uint32_t(cam) < f.mCurrentTrack.size() && f.mCurrentTrack[cam].mTrackStatus;
        return k;
    };
    const auto& rs = Access::cameras(core)[0].getRSCorrector();
    const double rsRate = rs.rsCorrectionEnable && rs.getLineTime() > 0
                              ? double(AR::Math::length(rs.velocities()[0].angular)) / double(rs.getLineTime())
                              : 0.0;
    const Vec3 vb = toMat3(n.Rsb).T() * toVec3(n.Vsb), trueVb = truth.R.T() * truth.v;
    std::printf("frame %.3f valid %d IS %d tracked %d (L %d R %d) OS %d kf %d SW %d added %d |dv| %.4f m/s "
                "delta %.5f s accel bias %.3f %.3f %.3f rs rate %.4f true rate %.4f rad/s\n",
                t, int(r.poseValid), st.numISFeatures, st.numISFeaturesMatching, trackedIn(0), trackedIn(1),
                st.numTotalOSFeatures, int(Access::newKeyframe(core)), st.numSWUpdateMeas, st.numStateFeaturesAdded,
                AR::Math::length(vb - trueVb), double(n.Delta), double(n.Abias[0]), double(n.Abias[1]),
                double(n.Abias[2]), rsRate, AR::Math::length(truth.omega));
}

SeedResult runOne(const Options& o, int seed) {
    SeedResult out;
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = o.seconds;
    c.supersample = 1;
    c.seed = uint32_t(seed);
    c.imuNoise.seed = uint32_t(seed + 1);
    AR::SceneGen::Variant variant;
    if (!AR::SceneGen::variantFromName(o.variant, variant)) {
        std::fprintf(stderr, "unknown variant %s\n", o.variant.c_str());
        std::exit(2);
    }
    c.variant = variant;
    if (!AR::SceneGen::trajectoryFromName(o.motion, c.trajectory)) {
        std::fprintf(stderr, "unknown motion %s\n", o.motion.c_str());
        std::exit(2);
    }
    c.rig.lineTime = o.lineTime;
    if (o.yawDeg >= 0.0) c.trajectory.yawAmplitude = o.yawDeg * M_PI / 180.0;
    if (o.yawHz >= 0.0) c.trajectory.yawFrequency = o.yawHz;
    c.textureCell = o.textureCell;

    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    if (!device.load(c) ||
        !node.setFromXMLString(
            VIO::EndToEnd::configXml("<Logging level=\"1\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>" + o.sf)
                .c_str())) {
        std::fprintf(stderr, "device or configuration refused\n");
        std::exit(2);
    }
    const VIO::EndToEnd::VectorUnits units;
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    auto tracker = TrackerInterface::HeadTrackerFactory::create(node, device.calibration, device.camIdView(), nullptr);
    auto* core = dynamic_cast<VIO::SensorFusionCore*>(tracker.get());
    if (!core) {
        std::fprintf(stderr, "no 3.2 back-end\n");
        std::exit(2);
    }
    if (o.skipInState) Access::skipInStateUpdate(*core) = true;

    // Truth at any stamp from the closed-form motion (the streamed rows are 5 ms apart).
    const std::optional<AR::SceneGen::Trajectory> trajectory = AR::SceneGen::Trajectory::create(c.trajectory);
    const auto truthAt = [&](int64_t tNs) { return trajectory->pose(double(tNs - c.startNs) * 1e-9); };

    VIO::EndToEnd::Run run;
    VIO::EndToEnd::Feeder feeder(*tracker, device, run);
    feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& r) {
        const VIO::KPI::Stats& st = Access::stats(*core);
        if (!Access::stateVectorInitialized(*core)) return;
        ++out.frames;
        out.trackedSum += st.numISFeaturesMatching;
        if (Access::newKeyframe(*core)) {
            ++out.keyframes;
            out.swUpdates += st.numSWUpdateMeas;
            out.added += st.numStateFeaturesAdded;
        }
        if (o.perFrame)
            printFrame(*core, r, double(r.tNs - c.startNs) * 1e-9, trajectory->at(double(r.tNs - c.startNs) * 1e-9));
        if (!r.poseValid || r.tNs < c.startNs + int64_t(kStill * 1e9)) return;
        const VIO::State& state = Access::state(*core);
        const VIO::State::NavigationStates& n = state.getNavStates();
        Sample s;
        s.tNs = r.tNs;
        const Mat3 Rc = toMat3(VIO::reorthonormalise(n.Rsb));
        const Vec3 pc = toVec3(n.Tsb);
        s.estimate = SE3d(AR::Math::SO3<double>(Rc, AR::Math::detail::NoEnforce()), pc);
        s.absoluteCov = covarianceOf(state.P(), {3, 4, 5, 9, 10, 11});
        const SE3d truthNow = truthAt(r.tNs);

        // Tilt: gravity in the body, g_b = Rsb^T g_s; d g_b = [g_b]x dtheta + Rsb^T dg.
        const int gamma = state.getOffsets().Gamma;
        if (gamma >= 0) {
            const Vec3 gb = Rc.T() * toVec3(n.Gravity);
            const Vec3 u = gb * (1.0 / AR::Math::length(gb));
            const Vec3 trueU = truthNow.rotation().matrix().T() * Vec3(0.0, 0.0, -1.0);
            const Vec3 e = AR::Math::cross(u, trueU); // rotation taking the estimate onto the truth
            Mat J = zeros(3, 6);
            putBlock(J, 0, 0, skew(gb));
            putBlock(J, 0, 3, Rc.T());
            const Mat Pg = covarianceOf(state.P(), {3, 4, 5, gamma, gamma + 1, gamma + 2});
            Mat Sg = multiply(multiply(J, Pg), transpose(J)); // of d g_b
            // e = u x d u, d u = (I - u u^T) d g_b / |g_b|: e = [u]x d g_b / |g_b|.
            Mat E = zeros(3, 3);
            putBlock(E, 0, 0, skew(u), 1.0 / AR::Math::length(gb));
            const Mat Se = multiply(multiply(E, Sg), transpose(E));
            // Two directions across u.
            Vec3 a = std::fabs(u[0]) < 0.9 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
            Vec3 b1 = AR::Math::cross(u, a);
            b1 = b1 * (1.0 / AR::Math::length(b1));
            const Vec3 b2 = AR::Math::cross(u, b1);
            Mat B = zeros(2, 3);
            for (int k = 0; k < 3; ++k) B[0][size_t(k)] = b1[k], B[1][size_t(k)] = b2[k];
            s.tilt = mahalanobis(multiply(multiply(B, Se), transpose(B)),
                                 {AR::Math::dot(b1, e), AR::Math::dot(b2, e)});
        }

        // Relative pose from the oldest window pose to now.
        const VIO::State::WindowVector& window = state.getSlidingWindow();
        if (window.size() > 0 && window[0].timestamp > 0) {
            {
                const SE3d truthThen = truthAt(window[0].timestamp);
                const int nav = state.getOffsets().navStateSize();
                const Mat3 Rk = toMat3(VIO::reorthonormalise(window[0].Rsb));
                const Vec3 pk = toVec3(window[0].Tsb);
                const Mat3 Rrel = Rk.T() * Rc;
                const Vec3 prel = Rk.T() * (pc - pk);
                const SE3d trueRel = truthThen.inverse() * truthNow;
                const Vec3 eTheta = logRotation(Rrel.T() * trueRel.rotation().matrix());
                const Vec3 eP = trueRel.translation() - prel;
                // Columns: dtheta_c, dp_c, dtheta_k, dp_k (window: position first, then rotation).
                const Mat P = covarianceOf(state.P(), {3, 4, 5, 9, 10, 11, nav + 3, nav + 4, nav + 5, nav, nav + 1,
                                                      nav + 2});
                Mat J = zeros(6, 12);
                putBlock(J, 0, 0, Mat3(AR::Math::IdentityMatrix(3)));
                putBlock(J, 0, 6, Rrel.T(), -1.0);
                putBlock(J, 3, 3, Rk.T());
                putBlock(J, 3, 6, skew(prel));
                putBlock(J, 3, 9, Rk.T(), -1.0);
                s.relative = mahalanobis(multiply(multiply(J, P), transpose(J)),
                                         {eTheta[0], eTheta[1], eTheta[2], eP[0], eP[1], eP[2]});
            }
        }
        out.samples[r.tNs] = s;
    };
    if (!AR::SceneGen::generateSequence(c, feeder)) {
        std::fprintf(stderr, "sequence not generated\n");
        std::exit(2);
    }
    feeder.finish();
    out.figures = VIO::EndToEnd::evaluate(run, c.startNs + int64_t(kStill * 1e9));

    // Absolute pose: the truth carried into the filter's frame by the rigid
    // transform that puts the first sample's truth onto its estimate (the
    // filter's frame is the body frame at the bootstrap, gravity a state).
    if (!out.samples.empty()) {
        const Sample& first = out.samples.begin()->second;
        const SE3d align = first.estimate * truthAt(first.tNs).inverse();
        double sumTheta = 0.0, sumP = 0.0;
        for (auto& [t, s] : out.samples) {
            const SE3d truth = align * truthAt(t);
            const Vec3 eTheta = logRotation(s.estimate.rotation().matrix().T() * truth.rotation().matrix());
            const Vec3 eP = truth.translation() - s.estimate.translation();
            s.absolute = mahalanobis(s.absoluteCov, {eTheta[0], eTheta[1], eTheta[2], eP[0], eP[1], eP[2]});
            sumTheta += s.absoluteCov[0][0] + s.absoluteCov[1][1] + s.absoluteCov[2][2];
            sumP += s.absoluteCov[3][3] + s.absoluteCov[4][4] + s.absoluteCov[5][5];
        }
        const double n = double(out.samples.size());
        std::printf("  absolute pose: mean sqrt(trace/3) of the covariance %.4f rad, %.4f m\n",
                    std::sqrt(sumTheta / n / 3.0), std::sqrt(sumP / n / 3.0));
    }
    return out;
}

struct Summary {
    double sum = 0.0;
    long n = 0;
};

void band(const char* name, const std::vector<SeedResult>& results, double Sample::*field, int dof) {
    std::map<int64_t, Summary> perFrame;
    for (const SeedResult& r : results)
        for (const auto& [t, s] : r.samples)
            if (std::isfinite(s.*field)) {
                perFrame[t].sum += s.*field;
                ++perFrame[t].n;
            }
    const int M = int(results.size());
    const double lo = chiSquareQuantile(0.025, double(M * dof)) / M, hi = chiSquareQuantile(0.975, double(M * dof)) / M;
    long frames = 0, inside = 0, below = 0, above = 0;
    double total = 0.0;
    for (const auto& [t, s] : perFrame) {
        if (s.n != M) continue; // frames every seed has
        const double anees = s.sum / M;
        ++frames;
        total += anees;
        inside += anees >= lo && anees <= hi;
        below += anees < lo;
        above += anees > hi;
    }
    if (frames == 0) {
        std::printf("%s NEES: no frames common to all seeds\n", name);
        return;
    }
    std::printf("%s NEES (%d dof, %d seeds, %ld frames): mean ANEES %.3f (per dof %.3f), 95%% band [%.3f, %.3f]; "
                "%.1f%% of frames inside, %.1f%% below, %.1f%% above\n",
                name, dof, M, frames, total / double(frames), total / double(frames) / dof, lo, hi,
                100.0 * double(inside) / double(frames), 100.0 * double(below) / double(frames),
                100.0 * double(above) / double(frames));
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--motion default|pan|walk] [--variant noisy|noise-free|blackout] "
                             "[--seconds S] [--line-time S] [--seeds A-B] [--sf XML] [--skip-instate-update] "
                             "[--per-frame] [--yaw-deg D] [--yaw-hz F] [--texture-cell M]\n",
                     argv[0]);
        return 2;
    }
    std::vector<SeedResult> results;
    for (int seed = o.firstSeed; seed <= o.lastSeed; ++seed) {
        results.push_back(runOne(o, seed));
        const SeedResult& r = results.back();
        const VIO::EndToEnd::Figures& f = r.figures;
        std::printf("seed %d: %zu valid frames, ATE %.4f m, drift %.4f /m, gravity %.3f deg, IMU-rate RMSE %.4f m, "
                    "jump %.4f m / %.3f deg, cameraUpdate median %.1f p95 %.1f ms; %ld keyframes, %.2f SW updates "
                    "and %.2f promotions per keyframe, %.1f in-state tracked per frame\n",
                    seed, f.validFrames, f.trajectory.ateRmse, f.trajectory.driftPerMetre,
                    f.trajectory.maxGravityErrorRad * 180.0 / M_PI, f.imuRate.positionRmse, f.imuRate.maxJumpMetres,
                    f.imuRate.maxJumpRad * 180.0 / M_PI, f.medianMs, f.p95Ms, r.keyframes,
                    r.keyframes ? double(r.swUpdates) / double(r.keyframes) : 0.0,
                    r.keyframes ? double(r.added) / double(r.keyframes) : 0.0,
                    r.frames ? double(r.trackedSum) / double(r.frames) : 0.0);
        std::fflush(stdout);
    }
    band("relative pose", results, &Sample::relative, 6);
    band("tilt", results, &Sample::tilt, 2);
    band("absolute pose", results, &Sample::absolute, 6);
    return 0;
}
