// The pose estimation of the relocaliser beside OpenCV on the same data:
//  - one target's guided three-point RANSAC with the estimators' settings
//    against cv::solvePnPRansac (AP3P, identity K, the same normalised
//    threshold, confidence 0.98, 1000 iterations): n = 100 and 500
//    correspondences, 30 % and 60 % of them wrong; microseconds per target,
//    success rate and pose error over 64 scenes;
//  - the keyframe estimation of 500 query observations against 5 keyframes
//    of which the first four fail, beside cv::BFMatcher + solvePnPRansac per
//    keyframe until one succeeds.
// Run with --benchmark_counters_tabular=true.
#include "NewRelocator/RelativePoseEstimator.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using namespace NewRelocator;
using Base = RelativePoseEstimatorBase;
using Vec2 = AR::Math::Vector<float, 2>;
using Vec3 = AR::Math::Vector<float, 3>;
using Pose = AR::Math::SE3<float>;

// Times pose estimation on synthetic 2D-3D correspondences whose true pose is known. All scenes
// come from fixed seeds and live in function statics, so both sides of a comparison read the same
// input and a benchmark function that is entered again does not rebuild it. The single-target pair
// walks the 64 scenes of scenes() and hands its totals to report(). The keyframe pair shares one
// KeyframeScene, which feeds the estimator through its map and OpenCV through arrays that run
// parallel to that map. Conversions to OpenCV types are done before the timed loops.
constexpr float kFocal = 400.0f;

// The scene generators project with a plain pinhole of focal length kFocal and centre (320, 240).
// This model has to agree with them, or the known poses no longer fit the observations.
Camera camera() {
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(kFocal, kFocal), Cam::Vec2(320, 240),
                                      AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0), Cam::Vec2(0, 0), AR::CV::LINEAR);
    Camera c{AR::CV::CamImageId("cam0")};
    c.init(model, Pose(), AR::CV::CamImageId("cam0"), false, 0.0f, ::CaptureDetails{{640, 480}, 0, 0, 0, 0, 1, 1},
           0.0);
    return c;
}

const Camera& theCamera() {
    static const Camera c = camera();
    return c;
}

// n correspondences of a known pose: points at depth 2 to 6 m inside the
// image, observations with 0.5 px noise, a share of them replaced by random
// image points; strengths random in 1800 .. 2048.
struct Scene {
    // Takes map coordinates to camera coordinates; its inverse places the generated camera points
    // in the map.
    Pose truth;
    Base::Correspondences corrs;
    std::vector<bool> outlier;

    Scene(size_t n, float outliers, uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), depth(2.0f, 6.0f);
        // Observations are in normalised image units, so the pixel noise is divided by the focal
        // length: 0.5 / 400 = 0.00125.
        std::normal_distribution<float> noise(0.0f, 0.5f / kFocal);
        truth = Pose::exp(AR::Math::Vector<float, 6>(0.2f * u(rng), 0.2f * u(rng), 0.2f * u(rng), 0.3f * u(rng),
                                                     0.3f * u(rng), 0.3f * u(rng)));
        const Pose toMap = truth.inverse();
        for (size_t i = 0; i < n; ++i) {
            const float z = depth(rng);
            // The image reaches 320 / 400 = 0.8 and 240 / 400 = 0.6 from the centre in normalised
            // units. Limits of 0.75 and 0.55 leave a margin of 0.05, or 20 px, before noise.
            const Vec3 c(u(rng) * 0.75f * z, u(rng) * 0.55f * z, z);
            // The wrong correspondences stand together at the front of the list, not mixed among
            // the right ones.
            const bool bad = float(i) < outliers * float(n);
            Vec2 img(c[0] / z + noise(rng), c[1] / z + noise(rng));
            if (bad)
                img = Vec2(u(rng) * 0.75f, u(rng) * 0.55f);
            Base::CorrespondenceMetadata m;
            // The strength is drawn without regard to bad, so it gives no hint which
            // correspondences are wrong.
            m.strength = 1800 + rng() % 248;
            // Strength and distance add up to 2048: strength 1800 gives distance 248, and the
            // largest one drawn, 2047, gives 1.
            m.descDistance = float(2048 - m.strength);
            corrs.push_back(Base::Correspondence(toMap * c, img, m));
            outlier.push_back(bad);
        }
    }
};

// Compares translations only, so two poses that differ just in rotation give 0. The result is in
// the unit of the map, metres here.
float poseError(const Pose& a, const Pose& b) {
    const Vec3 d = a.translation() - b.translation();
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Returns a reference into a static std::map, which stays valid when other keys are added later.
// Seeds 1 to 64 are used for each setting and the pose is drawn first, so scene k has the same
// true pose whatever n and the outlier share are.
const std::vector<Scene>& scenes(size_t n, float outliers) {
    static std::map<std::pair<size_t, int>, std::vector<Scene>> cache;
    // The share becomes a whole percentage because a float would be a fragile key: 0.3f gives 30.
    // A new key yields an empty list, which the next step fills once.
    auto& list = cache[{n, int(outliers * 100)}];
    if (list.empty())
        for (uint32_t s = 0; s < 64; ++s)
            list.emplace_back(n, outliers, s + 1);
    return list;
}

void report(benchmark::State& state, size_t successes, size_t runs, double error) {
    state.counters["success"] = runs ? double(successes) / double(runs) : 0.0;
    // The error sum holds successful runs only, so this is their mean, turned from metres to
    // millimetres. With no success it is 0, which must be read together with the success counter.
    state.counters["error_mm"] = successes ? 1000.0 * error / double(successes) : 0.0;
    // Seconds per (runs / 10^6): microseconds per target.
    state.counters["us_per_target"] =
        benchmark::Counter(double(runs) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GuidedRansac(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    const auto& list = scenes(size_t(state.range(0)), float(state.range(1)) / 100.0f);
    size_t runs = 0, successes = 0;
    double error = 0.0;
    // One iteration covers all 64 scenes, so the reported time is for 64 targets; us_per_target
    // divides it down.
    for (auto _ : state)
        for (const Scene& s : list) {
            // A new solver is made and configured for each target, so this cost is part of the
            // measured time.
            Base::Solver solver;
            Base::configureSolver(solver, theCamera());
            const size_t n = s.corrs.size();
            Pose pose;
            // The prefix is an eighth of the list, but at least GUIDED_PREFIX and at most n. For n
            // = 500 the eighth is 62.
            const bool ok = solver.ransacGuided(s.corrs.data(), n, std::min(n, std::max(n / 8, Base::GUIDED_PREFIX)),
                                                pose, Base::STRENGTH_BOUND, Base::INDEX_BITS);
            ++runs;
            // The solver's own verdict is not enough: a pose 5 cm or more off counts as a run but
            // not as a success.
            if (ok && poseError(pose, s.truth) < 0.05f) {
                ++successes;
                error += poseError(pose, s.truth);
            }
        }
    report(state, successes, runs, error);
}
// The arguments are the number of correspondences and the percentage of wrong ones.
BENCHMARK(BM_GuidedRansac)->Args({100, 30})->Args({100, 60})->Args({500, 30})->Args({500, 60})->Unit(
    benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCVSolvePnPRansac(benchmark::State& state) {
    const auto& list = scenes(size_t(state.range(0)), float(state.range(1)) / 100.0f);
    // With an identity K the reprojection error is in normalised units, so the pixel threshold is
    // scaled by the inverse focal length; at focal length 400 one pixel is 0.0025.
    const float threshold = Base::INLIER_PIXELS * theCamera().getIntrinsics().getInvFocalLength();
    std::vector<std::vector<cv::Point3f>> obj(list.size());
    std::vector<std::vector<cv::Point2f>> img(list.size());
    for (size_t k = 0; k < list.size(); ++k)
        for (size_t i = 0; i < list[k].corrs.size(); ++i) {
            const auto& c = list[k].corrs[i];
            obj[k].emplace_back(c.obj()[0], c.obj()[1], c.obj()[2]);
            img[k].emplace_back(c.img()[0], c.img()[1]);
        }
    size_t runs = 0, successes = 0;
    double error = 0.0;
    for (auto _ : state)
        for (size_t k = 0; k < list.size(); ++k) {
            cv::Mat rvec, tvec;
            const bool ok = cv::solvePnPRansac(obj[k], img[k], cv::Matx33d::eye(), cv::noArray(), rvec, tvec, false,
                                               1000, threshold, 0.98, cv::noArray(), cv::SOLVEPNP_AP3P);
            ++runs;
            if (!ok)
                continue;
            // solvePnPRansac writes tvec as doubles, so at<double> must be kept. Like truth, it
            // takes object points into the camera frame, which lets the translations be compared
            // directly.
            const Vec3 t(float(tvec.at<double>(0)), float(tvec.at<double>(1)), float(tvec.at<double>(2)));
            const Vec3 d = t - list[k].truth.translation();
            const float e = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            if (e < 0.05f) {
                ++successes;
                error += e;
            }
        }
    report(state, successes, runs, error);
}
BENCHMARK(BM_OpenCVSolvePnPRansac)->Args({100, 30})->Args({100, 60})->Args({500, 30})->Args({500, 60})->Unit(
    benchmark::kMillisecond);
#endif

// 500 query observations with 36-byte descriptors and 5 keyframes: the first
// four hold random points (they fail), the last the true ones with descriptor
// noise and 30 % wrong points.
struct KeyframeScene {
    std::vector<ObservationUPtr> query;
    MapUPtr map = std::make_unique<Map>(UUID(std::make_pair(uint64_t(1), uint64_t(1))));
    std::vector<UUID> ids;
    Pose truth;
    std::vector<Vec3> points[5];                   // per keyframe, in the order made
    // Plain pointers to observations made through the map, so they depend on the map staying
    // alive.
    std::vector<const Observation*> observations[5]; // the same order

    KeyframeScene() {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), depth(2.0f, 6.0f);
        truth = Pose::exp(AR::Math::Vector<float, 6>(0.1f, -0.1f, 0.2f, 0.1f, 0.2f, -0.1f));
        const Pose toMap = truth.inverse();
        const size_t n = 500;
        std::vector<QSD4Descriptor> descriptors(n);
        std::vector<Vec3> truePoints;
        for (size_t i = 0; i < n; ++i) {
            for (int e = 0; e < QSD4Descriptor::Size; ++e)
                descriptors[i].data[e] = static_cast<unsigned char>(rng() & 0xFF);
            const float z = depth(rng);
            const Vec3 c(u(rng) * 0.75f * z, u(rng) * 0.55f * z, z);
            truePoints.push_back(toMap * c);
            auto o = std::make_unique<Observation>(UUID(std::make_pair(uint64_t(i + 1), uint64_t(2))));
            // The same projection as in camera(): x = 1.5 at depth 3 lands at 400 * 0.5 + 320 =
            // 520. No noise is added to the query pixels.
            o->setPosPix(Vec2(kFocal * c[0] / z + 320.0f, kFocal * c[1] / z + 240.0f));
            o->setDescriptor(std::make_unique<QSD4Descriptor>(descriptors[i]));
            query.push_back(std::move(o));
        }
        for (uint64_t k = 0; k < 5; ++k) {
            const UUID id(std::make_pair(k + 1, uint64_t(3)));
            ids.push_back(id);
            const KeyframeUPtr& kf = map->createAddKeyframe(id);
            for (size_t i = 0; i < n; ++i) {
                // Steps of 1000 keep the ids of different keyframes apart while n is at most 1000:
                // the first uses 1 to 500, the second 1001 to 1500.
                const UUID oid(std::make_pair(k * 1000 + i + 1, uint64_t(4)));
                const FeatureUPtr& f = map->createAddFeature(oid);
                // Only the last keyframe has true points, and there the indices ending in 0, 1 or
                // 2 are wrong, which leaves 350 of 500 right.
                const bool good = k == 4 && i % 10 >= 3;
                f->setPosition(good ? truePoints[i] : Vec3(3 * u(rng), 3 * u(rng), 4 + 2 * u(rng)));
                // Each keyframe gets nearly the query's descriptors, with at most four elements
                // overwritten since an index can repeat. The first four therefore match well by
                // descriptor and are wrong only in their geometry.
                auto d = std::make_unique<QSD4Descriptor>(descriptors[i]);
                for (int e = 0; e < 4; ++e)
                    d->data[rng() % QSD4Descriptor::Size] = static_cast<unsigned char>(rng() & 0xFF);
                const ObservationUPtr& o = map->createAddObservation(oid);
                o->setPosPix(query[i]->getPosPix());
                o->setDescriptor(IDescriptorUPtr(std::move(d)));
                kf->addObservation(o);
                f->addObservation(o);
                points[k].push_back(f->getPosition());
                observations[k].push_back(o.get());
            }
        }
    }
};

const KeyframeScene& keyframeScene() {
    static const KeyframeScene s;
    return s;
}

// The ids are passed in creation order, so the one keyframe with true points comes last. The
// estimator is built once and reused by all iterations.
void BM_EstimateAgainstKeyframes(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    const KeyframeScene& s = keyframeScene();
    NewRelocatorParams::RelativePoseEstimatorConfig cfg;
    cfg.enableNumericKPI = false;
    RelativePoseEstimatorAgainstKeyframe estimator(cfg);
    for (auto _ : state)
        estimator.estimatePose(s.query, s.map, theCamera(), s.ids, nullptr);
}
BENCHMARK(BM_EstimateAgainstKeyframes)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCVMatchAndSolvePnPRansac(benchmark::State& state) {
    const KeyframeScene& s = keyframeScene();
    // Row r holds descriptor r of the list, so the indices in a DMatch can be used directly on the
    // query, points and observations arrays. The cast is unchecked and needs QSD4 descriptors
    // throughout.
    const auto rows = [](const auto& list) {
        cv::Mat m(int(list.size()), QSD4Descriptor::Size, CV_32F);
        for (size_t r = 0; r < list.size(); ++r) {
            const auto& d = static_cast<const QSD4Descriptor&>(*list[r]->getDescriptor());
            for (int i = 0; i < QSD4Descriptor::Size; ++i)
                m.at<float>(int(r), i) = float(d.data[i]);
        }
        return m;
    };
    const cv::Mat q = rows(s.query);
    std::vector<cv::Mat> train;
    for (size_t k = 0; k < s.ids.size(); ++k)
        train.push_back(rows(s.observations[k]));
    const cv::Matx33d K(kFocal, 0, 320, 0, kFocal, 240, 0, 0, 1);
    size_t found = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < s.ids.size(); ++k) {
            cv::BFMatcher matcher(cv::NORM_L2SQR);
            std::vector<std::vector<cv::DMatch>> knn;
            matcher.knnMatch(q, train[k], knn, 2);
            std::vector<cv::Point3f> obj;
            std::vector<cv::Point2f> img;
            for (const auto& m : knn) {
                // Distances are squared, so the factor 0.8 corresponds to about 0.89 on plain
                // distances. A best of 70 against a second of 100 passes, since 80 >= 70. A lone
                // neighbour passes without a ratio test.
                if (m.empty() || (m.size() == 2 && !(0.8f * m[1].distance >= m[0].distance)))
                    continue;
                const Vec3& p = s.points[k][size_t(m[0].trainIdx)];
                obj.emplace_back(p[0], p[1], p[2]);
                const Vec2& px = s.query[size_t(m[0].queryIdx)]->getPosPix();
                img.emplace_back(px[0], px[1]);
            }
            // Too few matches send the loop to the next keyframe without the cost of a RANSAC.
            if (obj.size() < 23)
                continue;
            cv::Mat rvec, tvec;
            std::vector<int> inliers;
            // K is in pixels here, so the threshold is in pixels too, unlike in the single-target
            // benchmark. A pose with fewer than 20 inliers is refused and the next keyframe is
            // tried.
            if (cv::solvePnPRansac(obj, img, K, cv::noArray(), rvec, tvec, false, 1000, 5.0f, 0.98, inliers,
                                   cv::SOLVEPNP_P3P) &&
                inliers.size() >= 20) {
                ++found;
                break;
            }
        }
    }
    // The break allows one hit per iteration at most, so 1 means that each iteration found a pose.
    state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_OpenCVMatchAndSolvePnPRansac)->Unit(benchmark::kMillisecond);
#endif

} // namespace
