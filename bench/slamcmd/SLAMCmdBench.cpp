// The mapper's background work and its pruning command beside OpenCV:
// - the outlier detector's reprojection test (5000 points seen by 8 keyframes
//   through a six-coefficient radial camera), one whole pass and one 5 ms run,
//   against cv::projectPoints with the same rational model and the squared
//   errors of the same observations;
// - the pruning command's average NCC of one keyframe pair (42 shared wall
//   points, each an 8 x 8 patch warped by the accurate affine warp and searched
//   within one pixel) against cv::warpAffine + cv::matchTemplate
//   (TM_CCOEFF_NORMED) on the same patches and windows;
// - how long the observation finder holds the exclusive lock for its read-out
//   (a 32-keyframe neighbourhood copy) and write-back.
//
// Counters: "tested" points tested per run, "lock_ms" the exclusive-access
// time of one finder run, "copy_kf"/"copy_pts" the copy's size, "ncc" the
// average score (1/128) of the pair.
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"
#include "SLAM/Mapper/MapPointObservationFinder.h"
#include "SLAM/Mapper/OutlierDetector.h"

#include "SLAM/ConfigDefault.h"
#include "SLAM/SourceMap.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"

#include "../../SLAM/SLAM/test/FinderScenes.h"

#include <nubo_test.h>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Pose;

// The constructor of the global object runs before main, so both settings hold before a benchmark
// builds its scene.
struct Quiet {
    Quiet() {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        nubo_test_set_kpe_units(2);
    }
} gQuiet;

struct MapDeleter {
    void operator()(SLAM::SourceMap* map) const { SLAM::SourceMap::destroy(map); }
};

// Lends one map under a lock, as the mapper does.
struct Provider : SLAM::Mapper::ExclusiveSourceMapAccessProvider {
    SLAM::SourceMap* map = nullptr;
    AR::Common::Mutex mutex;
    // Whatever id is asked for, the one map is lent. The accessor runs on the calling thread with
    // the mutex held, so the time it spends in the callback is the time the lock is held.
    bool requestExclusiveSourceMapAccess(const SLAM::MapId&, SLAM::Mapper::ExclusiveSourceMapAccessor* accessor) override {
        mutex.lock();
        accessor->onExclusiveSourceMapAccess(map, nullptr);
        mutex.unlock();
        return true;
    }
};

// A rig of one camera with equal focal lengths and its centre in the middle of the image: 640 x
// 480 gives (320, 240), 320 x 240 gives (160, 120). A camera matrix handed to OpenCV must use the
// same numbers.
SLAM::CameraVectorPtr rigOf(int width, int height, float f, const AR::Math::Vector<float, 6>& radial,
                             AR::CV::DistortionModel model) {
    using Cam = AR::CV::Camera<float>;
    const auto camModel = Cam::makeModel(Cam::Vec2(float(width), float(height)), Cam::Vec2(f, f),
                                         Cam::Vec2(width / 2.f, height / 2.f), radial, Cam::Vec2(0, 0), model);
    AR::CV::FullCamera<float> camera{AR::CV::CamImageId("cam0")};
    const CaptureDetails details{{width, height}, 0, 0, 0, 0, 1, 1};
    camera.init(camModel, Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    rig->push_back(camera);
    return rig;
}

// Takes the camera's place in the world and stores the inverse, so getPose() of the result maps
// world points into the camera. The rig must already hold its camera, because the keyframe is
// given a pointer to the first one.
SLAM::SourceKeyframe::Ptr addKeyframe(SLAM::SourceMap& map, const SLAM::CameraVectorPtr& rig, uint16_t uid,
                                      const Pose& cameraToWorld) {
    auto k = SLAM::SourceKeyframe::createEmpty(cameraToWorld.inverse(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                               SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uid)),
                                               SLAM::SourceKeyframeSet::uuidGenerator()(), SLAM::CameraVelocityF(),
                                               SLAM::FullCameraPtr(rig, &(*rig)[0]), 0, SLAM::KEYFRAME_PRIMARY_CAMERA, 0,
                                               0);
    k->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(1000);
    map.getKeyframeSet().addKeyframe(k);
    return k;
}

// Both sides of a sighting at the camera's own projection.
bool observe(SLAM::SourceKeyframe& k, SLAM::SourceMapPoint& p) {
    Vec2F pixel;
    const Vec3F c = k.getPose() * p.getPosition();
    // Decided before anything is stored: a point that does not project leaves both the point and
    // the keyframe without a new observation.
    if (!k.getIntrinsicCamera().tryProjectToPix(c, pixel))
        return false;
    // The point's side comes first, since it returns the id under which the keyframe records the
    // sighting. Stored with the pixel are the normalised coordinates and the inverse depth: c =
    // (1, 0.5, 4) gives (0.25, 0.125) and 0.25.
    const SLAM::ObservationId id = p.addObservation(&k, pixel, Vec2F(c[0] / c[2], c[1] / c[2]), 1.f / c[2]);
    SLAM::SourceKeyframe::Observation o;
    o.mapPointId = p.getId();
    o.observationId = id;
    k.addObservation(o);
    return true;
}

// ------------------------------------------------------------------------- outlier detector

const AR::Math::Vector<float, 6> kRadial6(-0.28f, 0.07f, -0.004f, 0.02f, 0.004f, 0.001f);

// Shared by the three outlier benchmarks. The detector works on the map, while the OpenCV peer
// reads the plain copies: observed[k][i] belongs to positions[i]. The config is declared before
// the map and so outlives it. The benchmarks also change it, so each one that runs a detector must
// first set the run limits it depends on.
struct DetectorScene {
    SLAM::Config_Vesk config;
    SLAM::CameraVectorPtr rig = rigOf(640, 480, 400.f, kRadial6, AR::CV::RADIAL_6_PARAMETERS);
    std::unique_ptr<SLAM::SourceMap, MapDeleter> map;
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    std::vector<Vec3F> positions;
    std::vector<std::vector<Vec2F>> observed; // per keyframe, per point
    Provider provider;

    DetectorScene() {
        SLAM::ConfigDefault().set(config);
        map.reset(SLAM::SourceMap::create(config, nullptr));
        for (int i = 0; i < 8; ++i)
            keyframes.push_back(addKeyframe(*map, rig, uint16_t(i), SLAM::Pose(AR::Math::SO3<float>::exp(Vec3F(0.f, 0.02f * float(i), 0.f)),
                                                                             Vec3F(0.1f * float(i), 0.f, 0.f))));
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> xy(-1.2f, 1.2f), z(3.f, 6.f);
        observed.resize(keyframes.size());
        while (positions.size() < 5000) {
            SLAM::SourceMapPoint::Ptr p = map->getMapPointSet().createMapPoint(0, -1, false, true);
            // These ranges keep the points in view of all eight cameras, which the read-back of
            // the observations below depends on. The tightest side is x = -1.2, z = 3 for the last
            // camera, at x = 0.7 and turned by 0.14 rad: without distortion the point falls about
            // 340 pixels left of the centre, beyond the half width of 320, and the negative first
            // radial coefficient pulls it back inside.
            p->position = Vec3F(xy(gen), xy(gen) * 0.8f, z(gen));
            map->getMapPointSet().addMapPoint(p);
            for (auto& k : keyframes)
                observe(*k, *p);
            positions.push_back(p->position);
            for (size_t k = 0; k < keyframes.size(); ++k)
                observed[k].push_back(p->getObservationForKeyframe(keyframes[k]->getId())->location);
        }
        map->getKeyframeSet().rebuildStats();
        provider.map = map.get();
        auto& d = config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector;
        d.mapPointSkipKeyframes = 0; // every point is due at every run
    }
};

DetectorScene& detectorScene() {
    // Built on the first call, which the benchmarks make ahead of their timed loops, and then
    // reused.
    static DetectorScene scene;
    return scene;
}

void BM_OutlierDetectorWholePass(benchmark::State& state) {
    DetectorScene& s = detectorScene();
    auto& d = s.config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector;
    // Limits the run by points instead of time; set explicitly because the timed benchmark changes
    // the same config.
    d.maxTimeBasedRun = false;
    d.maxPointsToTestPerRun = 4999; // 5000 examined: one lap
    SLAM::Mapper::OutlierDetector detector(s.config);
    detector.execute(s.map->getMapInfo().id, &s.provider, nullptr); // the first walk sets the start
    for (auto _ : state)
        detector.execute(s.map->getMapInfo().id, &s.provider, nullptr);
    state.counters["tested"] = double(detector.mAsyncEvent.outlierDetector_numPointsProcessed);
    // Items are reprojections, 5000 x 8 = 40,000 per run, as in the OpenCV benchmark.
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000 * 8);
}
BENCHMARK(BM_OutlierDetectorWholePass)->Unit(benchmark::kMicrosecond);

// The run is cut off by time, so its duration says little; the figure to read is the mean number
// of points tested in it.
void BM_OutlierDetectorTimedRun(benchmark::State& state) {
    DetectorScene& s = detectorScene();
    auto& d = s.config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector;
    d.maxTimeBasedRun = true;
    d.maxMsPerRun = 5.f;
    SLAM::Mapper::OutlierDetector detector(s.config);
    double tested = 0;
    for (auto _ : state) {
        detector.execute(s.map->getMapInfo().id, &s.provider, nullptr);
        tested += detector.mAsyncEvent.outlierDetector_numPointsProcessed;
    }
    state.counters["tested"] = tested / double(state.iterations());
}
BENCHMARK(BM_OutlierDetectorTimedRun)->Unit(benchmark::kMillisecond);

// The same 40,000 reprojections with OpenCV's rational model and the squared errors.
void BM_CvProjectPointsSquaredError(benchmark::State& state) {
    DetectorScene& s = detectorScene();
    std::vector<cv::Point3f> X;
    for (const Vec3F& p : s.positions)
        X.emplace_back(p[0], p[1], p[2]);
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 400, 0, 320, 0, 400, 240, 0, 0, 1);
    // k1 k2 p1 p2 k3 k4 k5 k6 of the rational model (distortion in r^2).
    const cv::Mat dist = (cv::Mat_<double>(1, 8) << kRadial6[0], kRadial6[1], 0, 0, kRadial6[2], kRadial6[3],
                          kRadial6[4], kRadial6[5]);
    std::vector<cv::Mat> rvecs, tvecs;
    // getPose() is already world to camera, which is what projectPoints expects, so nothing is
    // inverted.
    for (auto& k : s.keyframes) {
        cv::Mat R(3, 3, CV_64F), rvec;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                R.at<double>(i, j) = k->getPose().rotation().matrix()(i, j);
        cv::Rodrigues(R, rvec);
        rvecs.push_back(rvec);
        const auto& t = k->getPose().translation();
        tvecs.push_back((cv::Mat_<double>(3, 1) << t[0], t[1], t[2]));
    }
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        size_t outliers = 0;
        for (size_t k = 0; k < s.keyframes.size(); ++k) {
            cv::projectPoints(X, rvecs[k], tvecs[k], K, dist, out);
            for (size_t i = 0; i < out.size(); ++i) {
                // Squares are compared to save the root: the limit is 12 pixels, 12 x 12 = 144. An
                // error of (9, 8) gives 81 + 64 = 145 and counts, one of (8, 8) gives 128 and does
                // not.
                const float dx = out[i].x - s.observed[k][i][0], dy = out[i].y - s.observed[k][i][1];
                outliers += dx * dx + dy * dy > 144.f ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(outliers);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000 * 8);
}
BENCHMARK(BM_CvProjectPointsSquaredError)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- pruning NCC

// Keyframes at x = -1.5 and 0 in front of the textured wall z = 3; wall points
// 0.5 m apart, each observed by the keyframes that see it well inside.
struct WallScene {
    SLAM::Config_Vesk config;
    SLAM::CameraVectorPtr rig = rigOf(320, 240, 200.f, AR::Math::Vector<float, 6>(), AR::CV::RADIAL_2_PARAMETERS);
    std::unique_ptr<SLAM::SourceMap, MapDeleter> map;
    FinderScenes::Plane plane{FinderScenes::V3d{-4, -4, 3}, FinderScenes::V3d{1, 0, 0}, FinderScenes::V3d{0, 1, 0}, 7,
                              8.0, 384, 1};
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    // Points sighted by both keyframes; the pointers are borrowed from the map and must not be
    // used after it is gone.
    std::vector<const SLAM::SourceMapPoint*> shared;

    WallScene() {
        SLAM::ConfigDefault().set(config);
        map.reset(SLAM::SourceMap::create(config, nullptr));
        const FinderScenes::Camera cam = FinderScenes::camera(200.f, 320.f, 240.f);
        const float centres[2] = {-1.5f, 0.f};
        for (int i = 0; i < 2; ++i) {
            auto k = addKeyframe(*map, rig, uint16_t(i + 1), Pose(AR::Math::SO3<float>(), Vec3F(centres[i], 0.f, 0.f)));
            AR::CV::Image8 image = FinderScenes::render(plane, k->getPose(), cam, 320, 240);
            k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
            keyframes.push_back(k);
        }
        for (int col = -10; col <= 10; ++col)
            for (int row = -3; row <= 3; ++row) {
                SLAM::SourceMapPoint::Ptr p = map->getMapPointSet().createMapPoint(0, -1, false, true);
                p->position = Vec3F(0.5f * float(col), 0.5f * float(row), 3.f);
                p->normalEstimationStatus = SLAM::SourceMapPoint::HISTOGRAM;
                map->getMapPointSet().addMapPoint(p);
                int seen = 0;
                // The distance test runs first, so observe() is not tried outside it. At depth 3
                // and f = 200, 2.25 is 150 pixels from the centre of a 320-pixel wide image, which
                // leaves 10 pixels at the border for the patch and its search window.
                for (int i = 0; i < 2; ++i)
                    if (std::fabs(p->position[0] - centres[i]) <= 2.25f && observe(*keyframes[size_t(i)], *p))
                        ++seen;
                // The first keyframe takes x from -3.5 to 0.5 and the second from -2 to 2. Both
                // see the six columns from -2 to 0.5, and 6 x 7 rows = 42 points.
                if (seen == 2)
                    shared.push_back(p.get());
            }
    }
};

WallScene& wallScene() {
    static WallScene scene;
    return scene;
}

void BM_PruneAverageNCCPair(benchmark::State& state) {
    WallScene& s = wallScene();
    SLAM::Mapper::MapCommandPruneTrackingKeyframe prune;
    int average = 0, count = 0;
    for (auto _ : state) {
        prune.computeAverageNCC(s.map.get(), s.keyframes[0]->getId(), s.keyframes[1]->getId(), average, count);
        benchmark::DoNotOptimize(average);
    }
    state.counters["ncc"] = average;
    state.counters["points"] = count;
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_PruneAverageNCCPair)->Unit(benchmark::kMicrosecond);

// Wraps the pixels without copying, so the image must outlive the Mat. The cast is needed because
// cv::Mat takes a non-const pointer; callers must only read through it. The stride is passed on
// since rows may be padded.
cv::Mat asMat(const AR::CV::Image8& im) {
    return cv::Mat(im.height(), im.width(), CV_8UC1, const_cast<unsigned char*>(im.pixels()), size_t(im.stride()));
}

// The same warps; the 8 x 8 patch by cv::warpAffine, its best correlation in
// the 10 x 10 window (one pixel around the observation) by cv::matchTemplate.
void BM_CvWarpAffineMatchTemplatePair(benchmark::State& state) {
    WallScene& s = wallScene();
    const SLAM::SourceKeyframe& a = *s.keyframes[0];
    const SLAM::SourceKeyframe& b = *s.keyframes[1];
    const cv::Mat imageA = asMat(a.cameraImage->level(0)), imageB = asMat(b.cameraImage->level(0));
    // Kept outside the loop so that their buffers are reused; result becomes 3 x 3, since 10 - 8 +
    // 1 = 3.
    cv::Mat patch(8, 8, CV_8UC1), result;
    double sum = 0;
    int count = 0;
    for (auto _ : state) {
        sum = 0;
        count = 0;
        for (const SLAM::SourceMapPoint* p : s.shared) {
            AR::Math::Matrix<float, 2, 2> M;
            // A point whose warp cannot be computed is left out of both the sum and the count.
            if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(p->getPosition(), p->getPatchNormal(),
                                                                          a.getPose(), a.getIntrinsicCamera(),
                                                                          b.getPose(), b.getIntrinsicCamera(), M))
                continue;
            const float det = M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0);
            // M takes offsets in A to offsets in B, but the patch is laid out in B and has to look
            // up its pixels in A, hence the inverse, written out for 2 x 2.
            const float i00 = M(1, 1) / det, i01 = -M(0, 1) / det, i10 = -M(1, 0) / det, i11 = M(0, 0) / det;
            const Vec2F pa = p->getObservationForKeyframe(a.getId())->location;
            const Vec2F pb = p->getObservationForKeyframe(b.getId())->location;
            // Destination (c, r) samples A at pa + inverse (c - 4, r - 4).
            const cv::Mat map = (cv::Mat_<double>(2, 3) << i00, i01, pa[0] - 4 * i00 - 4 * i01, i10, i11,
                                 pa[1] - 4 * i10 - 4 * i11);
            // WARP_INVERSE_MAP says that the map already runs from patch to image; without it
            // warpAffine would invert it once more. Patch pixel (4, 4) samples exactly pa.
            cv::warpAffine(imageA, patch, map, cv::Size(8, 8), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            // The patch centre is its pixel 4, so the three positions per axis put it at int(pb) -
            // 1, int(pb) and int(pb) + 1. OpenCV throws when a region leaves the image, which the
            // limits on the wall points in WallScene prevent.
            const cv::Rect window(int(pb[0]) - 5, int(pb[1]) - 5, 10, 10);
            cv::matchTemplate(imageB(window), patch, result, cv::TM_CCOEFF_NORMED);
            double best = 0;
            cv::minMaxLoc(result, nullptr, &best);
            sum += best;
            ++count;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Scaled to the 1/128 unit of the pruning command: a mean of 0.75 is shown as 96. The test
    // avoids a division by zero when no point was scored.
    state.counters["ncc"] = count ? 128.0 * sum / count : 0.0;
    state.counters["points"] = count;
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_CvWarpAffineMatchTemplatePair)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- finder lock hold

// 40 keyframes that all see 2000 points: the neighbourhood copy around the
// first one is capped at 32 keyframes. No images: processing finds nothing,
// so the write-back has no links to add.
void BM_FinderExclusiveAccess(benchmark::State& state) {
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    SLAM::CameraVectorPtr rig = rigOf(640, 480, 400.f, AR::Math::Vector<float, 6>(), AR::CV::RADIAL_2_PARAMETERS);
    std::unique_ptr<SLAM::SourceMap, MapDeleter> map(SLAM::SourceMap::create(config, nullptr));
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    // The cameras span 0.39 in x and face +z. A point lies at most about (1 + 0.39) / 3 * 400 =
    // 185 pixels from the centre in x, within the half width of 320, so the sightings below
    // succeed.
    for (int i = 0; i < 40; ++i)
        keyframes.push_back(addKeyframe(*map, rig, uint16_t(i), Pose(AR::Math::SO3<float>(), Vec3F(0.01f * float(i), 0.f, 0.f))));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> xy(-1.f, 1.f), z(3.f, 5.f);
    for (int i = 0; i < 2000; ++i) {
        SLAM::SourceMapPoint::Ptr p = map->getMapPointSet().createMapPoint(0, -1, false, true);
        p->position = Vec3F(xy(gen), xy(gen) * 0.7f, z(gen));
        map->getMapPointSet().addMapPoint(p);
        for (auto& k : keyframes)
            observe(*k, *p);
    }
    map->getKeyframeSet().rebuildStats();
    Provider provider;
    provider.map = map.get();
    SLAM::Mapper::MapPointObservationFinder finder(config, nullptr);
    const SLAM::MapId id = map->getMapInfo().id;
    double lock = 0;
    for (auto _ : state) {
        // The finder keeps its progress per map. Clearing it makes each iteration start over with
        // the same neighbourhood instead of carrying on from the previous run.
        SLAM::Mapper::MapPointObservationFinder::MapData& data = finder.getMapData(id);
        data.lastKeyframeUid = SLAM::KeyframeId::INVALID_UNIQUEID.get();
        data.lastProcessed.clear();
        finder.execute(id, &provider, nullptr);
        // The two lock phases as the finder clocked them, turned from seconds into milliseconds:
        // 0.002 + 0.0005 gives 2.5. The benchmark's own time covers the whole execute call,
        // including the work between them.
        lock += double(finder.mStats.tRead + finder.mStats.tWrite) * 1000.0;
    }
    state.counters["lock_ms"] = lock / double(state.iterations());
    state.counters["copy_kf"] = double(finder.getMapCopy().keyframes.size());
    state.counters["copy_pts"] = double(finder.getMapCopy().mapPoints.size());
}
BENCHMARK(BM_FinderExclusiveAccess)->Unit(benchmark::kMillisecond);

} // namespace
