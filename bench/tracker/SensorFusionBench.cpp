// The default back-end ("3.2") over a 60 s synthetic stereo + IMU sequence
// (the noisy variant: IMU noise and biases, image noise), beside a plain
// OpenCV stereo visual odometry on the same frames. The sequence is rendered
// once (no supersampling) into a scratch ASL folder; images are read outside
// the timed calls.
// Counters: median, p95 and max ms per frame, ATE (m, after yaw + translation
// alignment) and drift (per metre over 1 m segments) of each.
// The OpenCV odometry has no IMU: it starts at the true first pose (so its
// tilt is right) and then runs on images alone.
#include "EndToEnd.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Asl.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using AR::SceneGen::StampedPose;
using AR::SceneGen::Vec3;
using SE3d = AR::Math::SE3<double>;

// Length in seconds of sequence time, used for the rendered sequence and for the progress message.
const double kSeconds = 60.0;

// Built afresh on each call. The rendering, the device calibration and the odometry's rig all come
// from it, so the cameras assumed by both benchmarks match the images on disk.
AR::SceneGen::SequenceConfig sequenceConfig() { return VIO::EndToEnd::noisySequence(kSeconds); }

// The rendered sequence in a scratch folder, removed at exit.
class Recording {
public:
    // The sequence is rendered on the first call, by whichever benchmark runs first, and both call
    // this before their timed loop. A failed rendering is not tried again: ok() then stays false
    // for the rest of the run.
    static Recording& get() {
        static Recording r;
        return r;
    }
    // Check this before using data(): after a failed rendering the frame lists may be empty, and
    // the odometry benchmark takes front() of one.
    bool ok() const { return mOk; }
    const std::string& root() const { return mRoot; }
    const AR::SceneGen::AslRecording& data() const { return mData; }
    std::vector<StampedPose> truth() const {
        std::vector<StampedPose> t;
        for (const auto& g : mData.groundTruth) t.push_back({g.tNs, g.worldFromBody});
        return t;
    }

private:
    Recording() {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array. On
        // failure mRoot stays empty, which the destructor relies on.
        char pattern[] = "/tmp/sfbench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        mRoot = pattern;
        std::fprintf(stderr, "rendering %.0f s into %s\n", kSeconds, mRoot.c_str());
        mOk = AR::SceneGen::writeAslSequence(sequenceConfig(), mRoot) && AR::SceneGen::readAsl(mRoot, mData);
    }
    ~Recording() {
        // A starts-with test: the recursive delete runs only on a folder made from the pattern
        // above, and an empty mRoot deletes nothing. The error_code overload reports failures
        // through its argument instead of throwing out of the destructor.
        if (mRoot.rfind("/tmp/sfbench-", 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(mRoot, ignored);
        }
    }
    std::string mRoot;
    AR::SceneGen::AslRecording mData;
    bool mOk = false;
};

// Taken by value because it is sorted here. Percentiles are picked by index without interpolation:
// with 10 values the median is ms[5], the upper of the two middle ones, and p95 is ms[9], since
// 9.5 truncates to 9. An empty list sets no counters.
void setTimes(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size())))];
    state.counters["max_ms"] = ms.back();
}

// Only the poses in the estimate are scored, so the errors must be read beside valid_frames: a run
// that loses many frames can still show a small ATE.
void setAccuracy(benchmark::State& state, const std::vector<StampedPose>& estimate) {
    AR::SceneGen::TrajectoryErrors e;
    if (!AR::SceneGen::evaluateTrajectory(estimate, Recording::get().truth(), 1.0, 10000000, e)) {
        state.SkipWithError("too few poses for ATE");
        return;
    }
    state.counters["ATE_m"] = e.ateRmse;
    state.counters["drift_per_m"] = e.driftPerMetre;
    state.counters["gravity_deg"] = e.maxGravityErrorRad * 180.0 / 3.14159265358979;
    state.counters["valid_frames"] = double(estimate.size());
}

// Replays the recording into the back-end through the end-to-end feeder.
void BM_SensorFusionCore(benchmark::State& state) {
    Recording& rec = Recording::get();
    if (!rec.ok()) {
        state.SkipWithError("sequence not rendered");
        return;
    }
    const AR::SceneGen::SequenceConfig config = sequenceConfig();
    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    if (!device.load(config) ||
        !node.setFromXMLString(VIO::EndToEnd::configXml(
                                   "<Logging level=\"1\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>")
                                   .c_str())) {
        state.SkipWithError("device or configuration refused");
        return;
    }
    const VIO::EndToEnd::VectorUnits units;
    std::vector<StampedPose> estimate;
    for (auto _ : state) {
        // Creating the back-end lies inside the timed region, so it counts in the iteration's
        // total but not in the per-frame figures.
        auto tracker = TrackerInterface::HeadTrackerFactory::create(node, device.calibration, device.camIdView(),
                                                                    nullptr);
        if (!tracker) {
            state.SkipWithError("no 3.2 back-end");
            return;
        }
        VIO::EndToEnd::Run run;
        VIO::EndToEnd::Feeder feeder(*tracker, device, run);
        const auto& d = rec.data();
        // Index of the next IMU sample to send. It lives outside the frame loop so that each
        // sample is fed once, in order.
        size_t nextImu = 0;
        // Left and right images are paired by index, and a surplus frame of either camera is
        // dropped.
        for (size_t k = 0; k < std::min(d.frames[0].size(), d.frames[1].size()); ++k) {
            state.PauseTiming();
            AR::CV::Image8 images[2];
            for (int c = 0; c < 2; ++c)
                AR::SceneGen::readAslImage(rec.root(), c, d.frames[size_t(c)][k], images[c]);
            state.ResumeTiming();
            // Camera 0's time stamps both images. Samples up to and including this time go in
            // before the images, so the back-end already has the motion leading up to the frame
            // when it arrives.
            const int64_t t = d.frames[0][k].tNs;
            while (nextImu < d.imu.size() && d.imu[nextImu].tNs <= t) feeder.imu(d.imu[nextImu++]);
            feeder.frame(0, t, images[0]);
            feeder.frame(1, t, images[1]);
        }
        feeder.finish();
        std::vector<double> ms;
        estimate.clear();
        for (const auto& f : run.frames) {
            // Each recorded frame counts towards the timing, but only those returned with a valid
            // pose join the trajectory, so the two can differ in length.
            ms.push_back(f.ms);
            if (f.returned && f.poseValid) estimate.push_back({f.tNs, f.pose});
        }
        setTimes(state, ms);
    }
    setAccuracy(state, estimate);
}

// Stereo VO: landmarks in the world from left-right Lucas-Kanade matches,
// triangulated; each frame tracks the previous left points into the new left
// image and solves the camera pose from their landmarks with RANSAC PnP.
class OpenCvStereoVo {
public:
    OpenCvStereoVo(const AR::SceneGen::RigConfig& rig, const SE3d& bodyToCam0)
        : mBodyToCam0(bodyToCam0) {
        const AR::SceneGen::RigConfig r = AR::SceneGen::resolved(rig);
        // One camera matrix serves both cameras, and PnP is given no distortion, so the images
        // must be undistorted and rectified.
        mK = (cv::Mat_<double>(3, 3) << r.fx, 0, r.cx, 0, r.fy, r.cy, 0, 0, 1);
        mP0 = cv::Mat::zeros(3, 4, CV_64F);
        mK.copyTo(mP0(cv::Rect(0, 0, 3, 3)));
        // cam1 is baseline along cam0's x: x1 = x0 - b.
        cv::Mat t1 = (cv::Mat_<double>(3, 4) << 1, 0, 0, -r.baseline, 0, 1, 0, 0, 0, 0, 1, 0);
        // A point at depth z appears fx * baseline / z pixels further left in cam1: with fx 400
        // and a baseline of 0.1 m, a point 2 m away shifts by 20 pixels.
        mP1 = mK * t1;
    }

    // Call before the first frame(), which places its landmarks using this pose. As multiplied
    // here, mBodyToCam0 takes camera coordinates into the body frame; frame() applies its inverse
    // to get back to the body pose.
    void start(const SE3d& worldFromBody) { mWorldFromCam = worldFromBody * mBodyToCam0; }

    // The body pose after the frame; false when the pose could not be solved.
    bool frame(const cv::Mat& left, const cv::Mat& right, SE3d& worldFromBody) {
        // The first frame has no previous image to track from, so it reports the starting pose as
        // solved.
        bool solved = true;
        if (!mPrevLeft.empty() && !mPoints.empty()) {
            std::vector<cv::Point2f> next;
            std::vector<uchar> status;
            std::vector<float> err;
            cv::calcOpticalFlowPyrLK(mPrevLeft, left, mPoints, next, status, err, cv::Size(21, 21), 3);
            std::vector<cv::Point2f> image;
            std::vector<cv::Point3f> world;
            // Lost points and their landmarks are dropped together, keeping both lists matched by
            // index.
            for (size_t i = 0; i < next.size(); ++i)
                if (status[i] && inside(next[i], left)) {
                    image.push_back(next[i]);
                    world.push_back(mLandmarks[i]);
                }
            // Stored before solving: if solve() fails, the tracked points remain for the next
            // frame, and if it succeeds it narrows both members to the inliers.
            mPoints = image;
            mLandmarks = world;
            solved = solve(world, image);
        }
        // Topping up follows the solve because new landmarks are placed in the world with the
        // camera pose just found. 119 remaining points trigger it, 120 do not.
        if (mPoints.size() < 120) addLandmarks(left, right);
        // A deep copy is needed: the caller's matrix only wraps an image buffer that is gone by
        // the next frame.
        mPrevLeft = left.clone();
        worldFromBody = mWorldFromCam * mBodyToCam0.inverse();
        return solved;
    }

private:
    static bool inside(const cv::Point2f& p, const cv::Mat& m) {
        return p.x >= 0 && p.y >= 0 && p.x < float(m.cols) && p.y < float(m.rows);
    }

    bool solve(const std::vector<cv::Point3f>& world, const std::vector<cv::Point2f>& image) {
        // Both failure returns come before any member is written, so the last solved pose and the
        // tracked points stay as they were.
        if (world.size() < 6) return false;
        // The guess: the previous camera pose (world in camera).
        const SE3d camFromWorld = mWorldFromCam.inverse();
        cv::Mat R(3, 3, CV_64F), rvec, tvec(3, 1, CV_64F);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) R.at<double>(i, j) = camFromWorld.rotation().matrix()(i, j);
            tvec.at<double>(i) = camFromWorld.translation()[i];
        }
        cv::Rodrigues(R, rvec);
        std::vector<int> inliers;
        // The `true` makes rvec and tvec the starting guess. A point is an inlier when its
        // landmark reprojects within 2 pixels of it.
        if (!cv::solvePnPRansac(world, image, mK, cv::noArray(), rvec, tvec, true, 100, 2.0f, 0.99, inliers) ||
            inliers.size() < 6)
            return false;
        cv::Rodrigues(rvec, R);
        AR::SceneGen::Mat3 m;
        Vec3 t;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) m(i, j) = R.at<double>(i, j);
            t[i] = tvec.at<double>(i);
        }
        mWorldFromCam = SE3d(AR::Math::SO3<double>(m), t).inverse();
        // Keep the inliers only.
        std::vector<cv::Point2f> p;
        std::vector<cv::Point3f> w;
        for (int i : inliers) {
            p.push_back(image[size_t(i)]);
            w.push_back(world[size_t(i)]);
        }
        mPoints = p;
        mLandmarks = w;
        return true;
    }

    void addLandmarks(const cv::Mat& left, const cv::Mat& right) {
        std::vector<cv::Point2f> corners;
        cv::Mat mask(left.size(), CV_8U, cv::Scalar(255));
        // Blanks a disc of radius 10 around each point still tracked, so new corners do not
        // duplicate existing landmarks.
        for (const auto& p : mPoints) cv::circle(mask, p, 10, cv::Scalar(0), -1);
        cv::goodFeaturesToTrack(left, corners, 300, 0.01, 10, mask);
        if (corners.empty()) return;
        std::vector<cv::Point2f> inRight;
        std::vector<uchar> status;
        std::vector<float> err;
        cv::calcOpticalFlowPyrLK(left, right, corners, inRight, status, err, cv::Size(21, 21), 3);
        std::vector<cv::Point2f> l, r;
        for (size_t i = 0; i < corners.size(); ++i) {
            // Depth is fx * baseline / disparity, so tiny disparities give huge, unstable depths.
            // A corner at x 320 matched at 300 has disparity 20 and passes; one matched at 320.5
            // gives -0.5 and is rejected.
            const float disparity = corners[i].x - inRight[i].x;
            // A rectified rig: the match lies on the same row, to the left.
            if (status[i] && std::fabs(corners[i].y - inRight[i].y) < 1.0f && disparity > 1.0f) {
                l.push_back(corners[i]);
                r.push_back(inRight[i]);
            }
        }
        if (l.empty()) return;
        cv::Mat homogeneous;
        cv::triangulatePoints(mP0, mP1, l, r, homogeneous);
        // Triangulating float points gives a float matrix, which must be converted before
        // at<double> can read it.
        homogeneous.convertTo(homogeneous, CV_64F);
        for (int i = 0; i < homogeneous.cols; ++i) {
            const double w = homogeneous.at<double>(3, i);
            const Vec3 c(homogeneous.at<double>(0, i) / w, homogeneous.at<double>(1, i) / w,
                         homogeneous.at<double>(2, i) / w);
            // Written as a negated range test so that NaN, which fails every comparison, is
            // skipped too, as is the infinity a zero w can produce.
            if (!(c[2] > 0.2 && c[2] < 20.0)) continue;
            // The landmark is fixed in the world from the current pose and not refined later, so
            // any error in that pose carries into the frames solved from it.
            const Vec3 p = mWorldFromCam * c;
            mPoints.push_back(l[size_t(i)]);
            mLandmarks.emplace_back(float(p[0]), float(p[1]), float(p[2]));
        }
    }

    SE3d mBodyToCam0, mWorldFromCam;
    cv::Mat mK, mP0, mP1, mPrevLeft;
    // Parallel lists: mPoints[i] is where mLandmarks[i] was seen in mPrevLeft. Any change to one
    // must be made to the other.
    std::vector<cv::Point2f> mPoints;
    std::vector<cv::Point3f> mLandmarks;
};

void BM_OpenCvStereoVo(benchmark::State& state) {
    Recording& rec = Recording::get();
    if (!rec.ok()) {
        state.SkipWithError("sequence not rendered");
        return;
    }
    const AR::SceneGen::SequenceConfig config = sequenceConfig();
    const std::vector<StampedPose> truth = rec.truth();
    std::vector<StampedPose> estimate;
    for (auto _ : state) {
        OpenCvStereoVo vo(config.rig, config.rig.bodyToCam0);
        const auto& d = rec.data();
        SE3d start;
        // The true trajectory serves only to give the first pose here; afterwards it is used just
        // for scoring.
        AR::SceneGen::interpolatePose(truth, d.frames[0].front().tNs, 10000000, start);
        vo.start(start);
        std::vector<double> ms;
        estimate.clear();
        for (size_t k = 0; k < std::min(d.frames[0].size(), d.frames[1].size()); ++k) {
            state.PauseTiming();
            AR::CV::Image8 images[2];
            for (int c = 0; c < 2; ++c)
                AR::SceneGen::readAslImage(rec.root(), c, d.frames[size_t(c)][k], images[c]);
            // Wraps the pixels without copying, with the image's stride as row step. The
            // const_cast is there because cv::Mat takes a non-const pointer; the odometry only
            // reads the image.
            const cv::Mat left(images[0].height(), images[0].width(), CV_8U, const_cast<uint8_t*>(images[0].pixels()),
                               size_t(images[0].stride()));
            const cv::Mat right(images[1].height(), images[1].width(), CV_8U, const_cast<uint8_t*>(images[1].pixels()),
                                size_t(images[1].stride()));
            state.ResumeTiming();
            // A separate clock gives the per-frame times, which the benchmark's own total cannot;
            // image reading stays outside both.
            const auto t0 = std::chrono::steady_clock::now();
            SE3d pose;
            const bool ok = vo.frame(left, right, pose);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (ok) estimate.push_back({d.frames[0][k].tNs, pose});
        }
        setTimes(state, ms);
    }
    setAccuracy(state, estimate);
}

} // namespace

// One iteration is one pass over the whole sequence, so the reported time is for the full replay
// in seconds, while the per-frame counters are in milliseconds.
BENCHMARK(BM_SensorFusionCore)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OpenCvStereoVo)->Iterations(1)->Unit(benchmark::kSecond);
