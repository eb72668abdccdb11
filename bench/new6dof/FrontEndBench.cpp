// The New6DOF feature front end against OpenCV on the same inputs.
//  - Detection: keypoints filtered to 250 on a 640 x 480 texture (own Harris
//    and the library Harris) against cv::goodFeaturesToTrack (Harris, 250,
//    minDistance 8); "repeat" is the share of corners found again within 2
//    pixels after a known homography ("rawRepeat" the same for the detector's
//    corners before the filter, which keeps corners of equal score by cell).
//  - Description: 250 oriented 36-byte descriptors against cv::ORB::compute
//    on the same keypoints, per descriptor.
//  - Correspondences: 500 frame descriptors against 500 visible map features
//    (radius 20) against cv::BFMatcher::knnMatch with a 0.8 ratio test;
//    "wrong" counts matches to another feature than the source, "matched"
//    the accepted ones.
#include "New6DOF/CorrespondenceFinder.h"
#include "New6DOF/DescriptorExtractor.h"
#include "New6DOF/KeypointDetector.h"
#include "New6DOF/MapFeature.h"

#include "AR/SceneGen/Rig.h"
#include "NewRelocator/Observation.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#ifdef AR_BENCH_OPENCV
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace New6DOF;

// A smooth random texture, and the same under the homography H.
double textureAt(double x, double y) {
    // Smooth shading plus soft-edged blobs, so that corners exist at every scale.
    const double blobs = std::tanh(3.0 * std::sin(0.31 * x + 0.2 * std::sin(0.07 * y)) * std::sin(0.27 * y));
    // Both sine terms stay within -1 and 1, so the result lies between 28 and 228 and the clamp in
    // render does not cut the texture.
    return 128 + 30 * std::sin(0.071 * x * 0.9 + 0.13 * y) * std::sin(0.11 * x - 0.03 * y) + 70 * blobs;
}
// Maps pixels of the plain image to pixels of the warped one: (0, 0) goes to (12, -7). It is close
// to the identity plus a shift, which the iteration in render relies on.
const double H[3][3] = {{0.98, -0.06, 12.0}, {0.05, 1.01, -7.0}, {1e-5, -2e-5, 1.0}};
// The warped image samples the texture at the inverse of H, so a detail at p in the plain image
// appears at applyH(p) in the warped one.
AR::CV::Image8 render(bool warped) {
    AR::CV::Image8 im(AR::Math::Vec2I(640, 480), 0);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            double u = x, v = y;
            if (warped) { // inverse map: solve H [u v 1] = [x y 1] approximately by iteration
                // Each round moves (u, v) by nearly the whole remaining error. For pixel (0, 0)
                // the first guess maps to (12, -7), so u becomes -11.88 and v 6.93. As H barely
                // scales or rotates, the error shrinks quickly and four rounds suffice.
                for (int k = 0; k < 4; ++k) {
                    const double w = H[2][0] * u + H[2][1] * v + H[2][2];
                    const double hx = (H[0][0] * u + H[0][1] * v + H[0][2]) / w;
                    const double hy = (H[1][0] * u + H[1][1] * v + H[1][2]) / w;
                    u += 0.99 * (x - hx);
                    v += 0.99 * (y - hy);
                }
            }
            // Rows are bufferSize()(0) pixels apart, which need not equal the image width.
            im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(std::max(0.0, std::min(255.0, textureAt(u, v))));
        }
    return im;
}
V2 applyH(const V2& p) {
    const double w = H[2][0] * p(0) + H[2][1] * p(1) + H[2][2];
    return V2(float((H[0][0] * p(0) + H[0][1] * p(1) + H[0][2]) / w),
              float((H[1][0] * p(0) + H[1][1] * p(1) + H[1][2]) / w));
}

// Member order matters: tarq is declared before fa and fb, whose initialisers take it, and both
// images are rendered before the constructor body uses them.
struct Frames {
    Cameras rig{AR::CV::CalibrationInfo()};
    AR::CV::Image8 a = render(false), b = render(true);
    TarqImages tarq;
    FullImageData fa{tarq}, fb{tarq};
    Frames() {
        // Must come first: rig[0] supplies the camera id that the images carry before
        // ImageData::make receives them.
        rig.setupEmptyCalibrationWithDefaultIds(1);
        for (auto* im : {&a, &b}) im->setCamId(rig[0].getCamId());
        VIO::CamImageMap ia, ib;
        ia.addImage(&a);
        ib.addImage(&b);
        fa.imageData = ImageData::make(rig, New6DOFParams(), ia);
        fb.imageData = ImageData::make(rig, New6DOFParams(), ib);
    }
};

// Built on the first call and then shared, so rendering both images is done once and stays out of
// the timed loops.
Frames& frames() {
    static Frames f;
    return f;
}

// Share of the points of a that have a point of b within 2 pixels of their mapped position. The
// break counts each point of a at most once, but one point of b may serve several. Corners that H
// moves out of the picture count as not found. An empty a gives 0 instead of a division by zero.
double repeatability(const Points2& a, const Points2& b) {
    if (a.empty())
        return 0;
    int hit = 0;
    for (const V2& p : a) {
        const V2 q = applyH(p);
        for (const V2& r : b)
            if (AR::Math::norm(V2(q - r)) <= 2.0f) {
                ++hit;
                break;
            }
    }
    return double(hit) / double(a.size());
}

// Warms up, times detection on the plain image, then runs the same detector once, untimed, on the
// warped one. Reusing d carries whatever state it has settled into over to both the timed calls
// and the second image.
void runDetector(benchmark::State& state, int kind) {
    Frames& f = frames();
    New6DOFParams params;
    params.KeypointDetector.kpDetector = uint8_t(kind);
    params.KeypointDetector.harrisThreshold = 100;
    TarqSession session;
    const KeypointDetectorPtr d = KeypointDetector::makeKeypointDetector(params, nullptr, session, 12);
    TrackerCoreStatistics stats(params, "", "bench");
    AllKeypoints ka, kb;
    for (int i = 0; i < 20; ++i) { // let the threshold settle
        ka = AllKeypoints();
        d->detectKeypoints(f.rig[0].getCamId(), f.fa, Points2(), ka, nullptr, stats);
    }
    for (auto _ : state) {
        // Starting from an empty result each time makes the counters below describe the last
        // detection alone.
        ka = AllKeypoints();
        d->detectKeypoints(f.rig[0].getCamId(), f.fa, Points2(), ka, nullptr, stats);
    }
    d->detectKeypoints(f.rig[0].getCamId(), f.fb, Points2(), kb, nullptr, stats);
    state.counters["kept"] = double(ka.maskedFilteredPoints.size());
    state.counters["repeat"] = repeatability(ka.maskedFilteredPoints, kb.maskedFilteredPoints);
    // The detector alone: its raw corners found again among the other raw corners.
    state.counters["rawRepeat"] = repeatability(ka.rawPoints, kb.rawPoints);
}
void BM_Detect_OwnHarris(benchmark::State& state) { runDetector(state, 1); }
void BM_Detect_LibraryHarris(benchmark::State& state) { runDetector(state, 0); }
BENCHMARK(BM_Detect_OwnHarris)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detect_LibraryHarris)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_Detect_OpenCVGoodFeatures(benchmark::State& state) {
    Frames& f = frames();
    // The matrices wrap the existing pixels without copying them, so the row stride has to be
    // passed along.
    const cv::Mat a(480, 640, CV_8UC1, f.a.pixels(), size_t(f.a.bufferSize()(0)));
    const cv::Mat b(480, 640, CV_8UC1, f.b.pixels(), size_t(f.b.bufferSize()(0)));
    std::vector<cv::Point2f> ca, cb;
    for (auto _ : state) cv::goodFeaturesToTrack(a, ca, 250, 0.01, 8, cv::noArray(), 3, true, 0.04);
    // Same settings as the timed call, otherwise the repeat share would compare two different
    // detectors.
    cv::goodFeaturesToTrack(b, cb, 250, 0.01, 8, cv::noArray(), 3, true, 0.04);
    Points2 pa, pb;
    for (const auto& p : ca) pa.push_back(V2(p.x, p.y));
    for (const auto& p : cb) pb.push_back(V2(p.x, p.y));
    state.counters["kept"] = double(pa.size());
    state.counters["repeat"] = repeatability(pa, pb);
}
BENCHMARK(BM_Detect_OpenCVGoodFeatures)->Unit(benchmark::kMillisecond);
#endif

// A grid of 25 columns and 10 rows: i = 0 lies at (30, 30) and i = 249 at (582, 390), so each
// point keeps at least 30 pixels to the image border.
Points2 keypoints250() {
    Points2 k;
    for (int i = 0; i < 250; ++i) k.push_back(V2(30.0f + 23.0f * (i % 25), 30.0f + 40.0f * (i / 25)));
    return k;
}

void BM_Describe_Oriented(benchmark::State& state) {
    Frames& f = frames();
    New6DOFParams params;
    params.Descriptor.useNewRelocatorDescriptor = false;
    params.Descriptor.orientationEstThreshold = 1;
    OrientedVectorFeatureExtracterOneFrame e(params);
    TrackerCoreStatistics stats(params, "", "bench");
    const Points2 k = keypoints250();
    std::vector<ObservationUPtr> none;
    AR::CV::FrameId id;
    size_t made = 0;
    for (auto _ : state) {
        // A fresh output for each round, so made is the count from one extraction and not a
        // running total.
        ExtractedFeatOneFrame out;
        e.extractDescriptorsOneFrame(f.a, nullptr, k, none, id, out, nullptr, stats);
        made = out.descriptors.size();
    }
    state.counters["made"] = double(made);
    // The rate is based on the 250 keypoints requested; the made counter shows how many
    // descriptors really came out.
    state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_Describe_Oriented)->Unit(benchmark::kMicrosecond);

#ifdef AR_BENCH_OPENCV
void BM_Describe_OpenCVORB(benchmark::State& state) {
    Frames& f = frames();
    const cv::Mat a(480, 640, CV_8UC1, f.a.pixels(), size_t(f.a.bufferSize()(0)));
    auto orb = cv::ORB::create();
    std::vector<cv::KeyPoint> kps;
    for (const V2& p : keypoints250()) kps.emplace_back(p(0), p(1), 31.0f);
    cv::Mat desc;
    size_t made = 0;
    for (auto _ : state) {
        // compute removes keypoints it cannot describe from the vector it is given, so each round
        // works on a copy. That copy is part of the measured time.
        std::vector<cv::KeyPoint> k = kps;
        orb->compute(a, k, desc);
        made = k.size();
    }
    state.counters["made"] = double(made);
    state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_Describe_OpenCVORB)->Unit(benchmark::kMicrosecond);
#endif

// 500 map features with random signatures, 500 frame descriptors: noisy
// copies 0..3 pixels from their source's prediction.
struct Matching {
    Cameras rig{AR::CV::CalibrationInfo()};
    New6DOFParams params;
    std::vector<MapFeaturePtr> features;
    SimpleVisibleFeatureSet visible;
    ExtractedFeatOneFrame frame;
    std::vector<size_t> source;
    // Map features are anchored in keyframe 1 and frame descriptors belong to keyframe 2; the
    // latter's time is the key under which matches are looked up afterwards.
    KeyframePtr anchor = std::make_shared<Keyframe>(1), current = std::make_shared<Keyframe>(2);
    std::vector<std::array<int8_t, 36>> mapSig, frameSig;
    Matching() {
        rig.setupEmptyCalibrationWithDefaultIds(1);
        params.Descriptor.useNewRelocatorDescriptor = false;
        // The fixed seed gives the two matching benchmarks equal data, although each builds its
        // own instance.
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> px(20, 620), py(20, 460), off(-3, 3);
        for (int i = 0; i < 500; ++i) {
            std::array<int8_t, 36> s;
            for (auto& v : s) v = int8_t(int(rng() % 200) - 100);
            mapSig.push_back(s);
            int8_t raw[36];
            std::copy(s.begin(), s.end(), raw);
            PointWithSqrtInfo loc;
            loc.pix = V2(px(rng), py(rng));
            loc.frameId.camId = rig[0].getCamId();
            auto d = std::make_shared<VectorDescriptor>(loc, anchor, raw, std::nullopt);
            features.push_back(std::make_shared<MapFeature>(i + 1, V3(0, 0, 1), d));
            visible.addFeature(VisibleFeature::make(features.back(), loc.pix, rig[0].getCamId(), 20.0f));
        }
        for (int i = 0; i < 500; ++i) {
            std::array<int8_t, 36> s = mapSig[size_t(i)];
            // Adds noise from -15 to 15 to each entry. Map entries run from -100 to 99, so the
            // sums stay within -115 to 114 and the clamp only guards the int8_t range.
            for (auto& v : s) v = int8_t(std::max(-128, std::min(127, int(v) + int(rng() % 31) - 15)));
            frameSig.push_back(s);
            int8_t raw[36];
            std::copy(s.begin(), s.end(), raw);
            PointWithSqrtInfo loc;
            // Descriptor i is derived from map feature i, so equal indices mean a correct match.
            // The offset of at most 3 pixels per axis keeps it well inside the search radius of
            // 20.
            loc.pix = visible.features[uint32_t(i)]->pos + V2(off(rng), off(rng));
            loc.frameId.camId = rig[0].getCamId();
            loc.frameId.timestamp = 2;
            frame.descriptors.push_back(std::make_shared<VectorDescriptor>(loc, current, raw, std::nullopt));
            source.push_back(size_t(i));
        }
    }
};

void BM_Correspondences_Ours(benchmark::State& state) {
    // Static because the library may call this function several times while choosing an iteration
    // count; the data is then built only once.
    static Matching m;
    SimpleCorrespondenceFinder finder(m.params);
    TrackerCoreStatistics stats(m.params, "", "bench");
    int wrong = 0, matched = 0;
    for (auto _ : state) {
        // Undoes the previous round: without clearing the assignments and trajectories, later
        // rounds would start from already matched data. This reset is included in the measured
        // time.
        for (const DescriptorPtr& d : m.frame.descriptors) d->setAssignmentStatus(AssignmentStatus::UNASSIGNED);
        for (auto& f : m.features) f->mutableTrajectory().clear();
        finder.findCorrespondencesToMapOneCam(m.rig, m.visible, m.frame, nullptr, stats);
    }
    for (size_t i = 0; i < m.features.size(); ++i) {
        // Looks up the observation at the frame's timestamp 2; a feature without one was left
        // unmatched. Only the last round's matches are still there to be counted.
        ObservationsOneFrame* obs = m.features[i]->mutableTrajectory().find(2);
        if (!obs)
            continue;
        ++matched;
        const V2 pix = obs->begin()->second.meas.pix;
        // Feature i should have received the pixel of descriptor i; a different pixel means that
        // another descriptor was assigned to it.
        wrong += !(pix == m.frame.descriptors[uint32_t(i)]->getLocation().pix);
    }
    state.counters["matched"] = matched;
    state.counters["wrong"] = wrong;
}
BENCHMARK(BM_Correspondences_Ours)->Unit(benchmark::kMicrosecond);

#ifdef AR_BENCH_OPENCV
void BM_Correspondences_OpenCVKnnRatio(benchmark::State& state) {
    static Matching m;
    // Row i of q is the noisy copy of row i of t, so a match is right when trainIdx equals
    // queryIdx. Unlike the finder above, the brute-force matcher compares every pair and uses no
    // positions.
    cv::Mat q(500, 36, CV_32F), t(500, 36, CV_32F);
    for (int i = 0; i < 500; ++i)
        for (int j = 0; j < 36; ++j) {
            q.at<float>(i, j) = m.frameSig[size_t(i)][size_t(j)];
            t.at<float>(i, j) = m.mapSig[size_t(i)][size_t(j)];
        }
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    for (auto _ : state) {
        knn.clear();
        matcher.knnMatch(q, t, knn, 2);
    }
    int wrong = 0, matched = 0;
    // The ratio test runs after timing, on the last result. With a second distance of 110 the
    // limit is 88, so a best distance of 80 is accepted and 90 is rejected. The size check comes
    // first because k[1] exists only when two neighbours were found.
    for (const auto& k : knn)
        if (k.size() == 2 && k[0].distance < 0.8f * k[1].distance) {
            ++matched;
            wrong += k[0].trainIdx != k[0].queryIdx;
        }
    state.counters["matched"] = matched;
    state.counters["wrong"] = wrong;
}
BENCHMARK(BM_Correspondences_OpenCVKnnRatio)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
