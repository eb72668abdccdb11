// A whole relocalisation per frame on the relocaliser's data set: a 36-byte
// map of 50 keyframes (every second frame of the recording), the trained
// vocabulary of the test vectors, the single-frame core with the keyframe
// estimator, 10 query frames between the keyframes. Beside it OpenCV 4: ORB
// (2000 features) of the same keyframes with their true 3-D points, the query
// matched against all of them (cv::BFMatcher, Hamming, ratio 0.8) and
// cv::solvePnPRansac (P3P, the distorted camera, 5 px, 1000 iterations, 0.98).
// Counters: ms per frame and the share of frames within 5 cm of the truth.
#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/SimpleRetriever.h"
#include "NewRelocator/SingleFrameRelocatorCore.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Rig.h"
#include "RelocData/Dataset.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using namespace NewRelocator;

// Scores whole-frame relocalisation on rendered frames whose camera poses are known. Data renders
// the keyframes and the queries once, and both benchmarks share them. BM_Relocate builds a map
// from the keyframes, gives it to the core and reads each pose back as text from the estimator's
// KPI strings. BM_OpenCVOrbRelocate makes its own map of ORB descriptors and 3-D points from the
// same keyframes. Both count a frame as a success if its translation is less than 5 cm from the
// truth, and both count failed frames in the total.
struct Data {
    RelocData::Dataset dataset = RelocData::defaultDataset();
    std::vector<RelocData::Frame> keyframes, queries;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    Rig floatRig{AR::CV::CalibrationInfo()};

    Data() {
        // The default selection is dropped first, so that the list holds just the 50 odd frames 1
        // to 99.
        dataset.keyframeFrames.clear();
        for (int k = 1; k < 100; k += 2)
            dataset.keyframeFrames.push_back(k);
        // The predicate must pick the same frames as the keyframeFrames list filled above.
        RelocData::renderFrames(
            dataset, [](int k) { return k % 2 == 1 && k < 100; }, keyframes);
        // Picks frames 0, 10 and so on up to 90. They are even, so no query is also a keyframe.
        RelocData::renderFrames(
            dataset, [](int k) { return k % 10 == 0 && k < 100; }, queries);
        // Two rigs are made from one calibration: the core is initialised with floatRig, while the
        // OpenCV benchmark reads its intrinsics from rig.
        AR::SceneGen::makeRig(dataset.sequence.rig, rig);
        AR::SceneGen::makeRig(dataset.sequence.rig, floatRig);
    }
    static const Data& get() {
        static const Data d;
        return d;
    }
    // Measures the distance between the translations; rotation does not enter.
    static double error(const AR::Math::SE3<double>& a, const AR::Math::SE3<double>& b) {
        const auto d = a.translation() - b.translation();
        return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
};

void BM_Relocate(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    const Data& data = Data::get();
    MapUPtr map;
    // The map is built anew on each call because its ownership passes to the core below. The
    // shared frames are left for the other benchmark.
    RelocData::buildMap(data.dataset, data.keyframes, "QSD4", map);
    NewRelocatorParams params;
    params.hkmeans.initFile = std::string(NEWRELOCATOR_TEST_VECTORS) + "/hk_trained_qsd4.bin";
    params.singleFrameRelocator.enableTimingKPI = false;
    // Must stay on: the loop takes the estimated pose from the KPI strings of the estimator.
    params.relativePoseEstimator.enableNumericKPI = true;
    params.relativePoseEstimator.nKPIFilnameBase = ""; // statistics kept, no files
    params.relativePoseEstimator.enableGridStat = false;
    size_t frames = 0, near = 0;
    {
    // The inner block destroys the core before the files are removed at the end, so its destructor
    // has finished by then.
    SingleFrameRelocatorCore core;
    core.extractor = std::make_unique<QSD4Extractor>(params.qsd4Extractor);
    core.classifier = std::make_unique<HKmeansQSD4>(params);
    core.retriever = std::make_unique<SimpleRetriever>(params.simpleRetriever);
    core.poseEstimator = std::make_unique<RelativePoseEstimatorAgainstKeyframe>(params);
    // The four components are assigned before init(), and the map is added after it.
    core.init(params, data.floatRig);
    core.storeMap(core.addMap(std::move(map)));
    for (auto _ : state)
        for (const RelocData::Frame& q : data.queries) {
            core.relocate(q.image, nullptr);
            ++frames;
            // The pose is the text under "pose0": six numbers that form the argument of SE3 exp.
            std::istringstream text(core.poseEstimator->getKPI().getStrings().at("pose0"));
            AR::Math::Vector<double, 6> xi;
            bool parsed = true;
            // Stops at the first number that cannot be read. Such a frame is a miss, and the
            // incomplete xi is not used because parsed is tested first.
            for (int i = 0; i < 6 && parsed; ++i)
                parsed = bool(text >> xi[i]);
            if (parsed && Data::error(AR::Math::SE3<double>::exp(xi), q.cameraFromWorld) < 0.05)
                ++near;
        }
    }
    // For example, 30 frames in 1.5 s give the rate 0.03 / 1.5 = 0.02, which is inverted to 50 ms.
    state.counters["ms_per_frame"] =
        benchmark::Counter(double(frames) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["success"] = double(near) / double(frames);
    // What the core and the estimator leave in the working directory.
    for (const char* file : {"hk_with_map.bin", "roc.csv", "ssds.csv"})
        std::remove(file);
}
// The fixed count keeps the library from calling the function repeatedly to find one, which would
// repeat the costly map setup.
BENCHMARK(BM_Relocate)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef AR_BENCH_OPENCV
void BM_OpenCVOrbRelocate(benchmark::State& state) {
    const Data& data = Data::get();
    cv::Ptr<cv::ORB> orb = cv::ORB::create(2000);
    // Row r of mapDescriptors belongs to mapPoints[r]. Both must grow together, since matches
    // index the points by descriptor row.
    cv::Mat mapDescriptors;
    std::vector<cv::Point3f> mapPoints;
    for (const RelocData::Frame& f : data.keyframes) {
        // Wraps the image memory without copying. The const_cast is needed because the constructor
        // takes a mutable pointer; the image is only used as input.
        const cv::Mat image(f.image.height(), f.image.width(), CV_8U, const_cast<unsigned char*>(f.image.pixels()),
                            size_t(f.image.stride()));
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
        for (size_t i = 0; i < keypoints.size(); ++i) {
            AR::Math::Vector<double, 3> p;
            // A keypoint without a 3-D point is skipped before either list grows, which keeps the
            // two in step.
            if (!RelocData::rayPoint(data.dataset, f.cameraFromWorld,
                                     AR::Math::Vector<double, 2>(keypoints[i].pt.x, keypoints[i].pt.y), p))
                continue;
            mapPoints.emplace_back(float(p[0]), float(p[1]), float(p[2]));
            mapDescriptors.push_back(descriptors.row(int(i)));
        }
    }
    const auto& model = data.rig[0].getIntrinsics().getCamModel();
    const cv::Matx33d K(model.mFocalLength[0], 0, model.mPrincipalPoint[0], 0, model.mFocalLength[1],
                        model.mPrincipalPoint[1], 0, 0, 1);
    // OpenCV expects the order k1, k2, p1, p2, so the two radial coefficients come before the
    // tangential ones.
    const cv::Mat distortion =
        (cv::Mat_<double>(1, 4) << model.mRadialCoeffs[0], model.mRadialCoeffs[1], model.mTangentialCoeffs[0],
         model.mTangentialCoeffs[1]);
    // ORB descriptors are bit strings, so they are compared by the number of differing bits.
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    size_t frames = 0, near = 0;
    for (auto _ : state)
        for (const RelocData::Frame& q : data.queries) {
            // Counted before any continue, so frames without a pose lower the success rate.
            ++frames;
            const cv::Mat image(q.image.height(), q.image.width(), CV_8U, const_cast<unsigned char*>(q.image.pixels()),
                                size_t(q.image.stride()));
            std::vector<cv::KeyPoint> keypoints;
            cv::Mat descriptors;
            orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
            std::vector<std::vector<cv::DMatch>> knn;
            matcher.knnMatch(descriptors, mapDescriptors, knn, 2);
            std::vector<cv::Point3f> obj;
            std::vector<cv::Point2f> img;
            for (const auto& m : knn)
                if (m.size() == 2 && 0.8f * m[1].distance >= m[0].distance) {
                    obj.push_back(mapPoints[size_t(m[0].trainIdx)]);
                    img.push_back(keypoints[size_t(m[0].queryIdx)].pt);
                }
            cv::Mat rvec, tvec;
            // P3P needs three points to solve and a fourth to choose among the solutions. The size
            // test comes first, so the solver is not called with fewer.
            if (obj.size() < 4 ||
                !cv::solvePnPRansac(obj, img, K, distortion, rvec, tvec, false, 1000, 5.0f, 0.98, cv::noArray(),
                                    cv::SOLVEPNP_P3P))
                continue;
            const AR::Math::Vector<double, 3> t(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
            const auto d = t - q.cameraFromWorld.translation();
            if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < 0.05)
                ++near;
        }
    state.counters["ms_per_frame"] =
        benchmark::Counter(double(frames) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["success"] = double(near) / double(frames);
}
BENCHMARK(BM_OpenCVOrbRelocate)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

} // namespace
