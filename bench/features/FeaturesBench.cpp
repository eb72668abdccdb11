// Pyramids, corner detection and NCC search against OpenCV on synthetic images.
// Counters: "max_diff" the largest grey-level difference between our pyramid
// levels and cv::resize INTER_AREA; "corners" the corners per frame;
// "repeat" the share of corners found again within 1.5 px after a known
// translation of the scene; "same_pos" the share of searches in which both
// methods pick the same position; "score_diff" the largest difference of the
// best scores in 1/128.
#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/NCC.h"

#include "FASTHarrisTestSupport.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::CV::FASTHarris;
using AR::CV::Image8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;

// Smooth texture plus bright rectangles, shifted by (sx, sy) pixels.
Image8 scene(int w, int h, float sx = 0, float sy = 0) {
    Image8 im(Vec2I(w, h), 0);
    // The fixed seed draws the same boxes for each call of one size, so two scenes differ by their
    // shift alone.
    std::mt19937 rng(7);
    struct Box {
        float x, y, bw, bh;
        int v;
    };
    std::vector<Box> boxes;
    for (int i = 0; i < 60; ++i)
        boxes.push_back(Box{float(rng() % w), float(rng() % h), float(8 + rng() % 40), float(8 + rng() % 40),
                            int(60 + rng() % 150)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The pixel shows the content found at (x - sx, y - sy): with sx = 3 a box at 100
            // starts at 103. Content entering at a border is computed like the rest, not left
            // blank.
            const float X = x - sx, Y = y - sy;
            float v = 60 + 20 * std::sin(X / 7.f) * std::cos(Y / 9.f);
            // Where boxes overlap the last one in the list wins, so their order is part of the
            // scene.
            for (const Box& b : boxes)
                if (X >= b.x && X < b.x + b.bw && Y >= b.y && Y < b.y + b.bh)
                    v = float(b.v);
            im.atInternal(x, y) = static_cast<unsigned char>(std::min(255.f, std::max(0.f, v)));
        }
    return im;
}

// Wraps the image without copying. The image must outlive the result, and writing through the
// result would change the image despite its const. Callers that want independent, packed pixels
// clone it.
cv::Mat asMat(const Image8& im) {
    return cv::Mat(im.height(), im.width(), CV_8UC1, const_cast<unsigned char*>(im.pixels()), size_t(im.stride()));
}

void BM_Pyramid640x480_6Levels(benchmark::State& state) {
    const Image8 frame = scene(640, 480);
    FASTHarris::ImagePyramid p;
    p.setup(6, 0.5f, true, AR::CV::CamImageId("bench"));
    for (auto _ : state) {
        p.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
        benchmark::DoNotOptimize(p.level(5).pixels());
    }
    // Each level against OpenCV's area resize of our level above (OpenCV rounds,
    // we truncate, so chained levels would drift apart by design).
    int maxDiff = 0;
    // Starts at 1 because level 0 has no level above it to be resized from.
    for (int i = 1; i < 6; ++i) {
        cv::Mat next;
        // The target takes its size from our level, so the pixel loops below cover both images.
        cv::resize(asMat(p.level(i - 1)), next, cv::Size(p.level(i).width(), p.level(i).height()), 0, 0,
                   cv::INTER_AREA);
        for (int y = 0; y < next.rows; ++y)
            for (int x = 0; x < next.cols; ++x)
                maxDiff = std::max(maxDiff, std::abs(int(next.at<unsigned char>(y, x)) - p.level(i).atInternal(x, y)));
    }
    state.counters["max_diff"] = maxDiff;
}
BENCHMARK(BM_Pyramid640x480_6Levels);

void BM_CvResizeArea640x480_6Levels(benchmark::State& state) {
    const Image8 frame = scene(640, 480);
    cv::Mat src = asMat(frame).clone();
    std::vector<cv::Mat> levels(6);
    for (auto _ : state) {
        // Copies the header, not the pixels. The other levels keep their buffers between
        // iterations because their sizes do not change, so allocation falls on the first
        // iteration.
        levels[0] = src;
        // Halves down from 640 x 480 to 20 x 15 at level 5, each level made from OpenCV's own
        // previous one.
        for (int i = 1; i < 6; ++i)
            cv::resize(levels[i - 1], levels[i], cv::Size(levels[i - 1].cols / 2, levels[i - 1].rows / 2), 0, 0,
                       cv::INTER_AREA);
        benchmark::DoNotOptimize(levels[5].data);
    }
}
BENCHMARK(BM_CvResizeArea640x480_6Levels);

// The tests' scene configuration: two levels, dynamic barriers.
FASTHarris::CONFIG detectorConfig() {
    // Both corner benchmarks take their configuration from here; the OpenCV one needs it to learn
    // how many corners to aim for.
    FASTHarris::CONFIG c = fastharris_test::sceneConfig(2, true);
    c.lowSigma = 2;
    return c;
}

// Share of the corners in a that have a partner in b at the shifted position. The tolerance is a
// square: (100, 50) shifted by (3, 2) accepts (104.5, 52) but not (104.6, 52). Corners that the
// shift carries out of the image stay in the divisor, so a perfect detector can score below 1.
double repeatability(const std::vector<Vec2F>& a, const std::vector<Vec2F>& b, float sx, float sy) {
    if (a.empty())
        return 0;
    size_t hits = 0;
    for (const Vec2F& p : a)
        for (const Vec2F& q : b)
            if (std::abs(p(0) + sx - q(0)) <= 1.5f && std::abs(p(1) + sy - q(1)) <= 1.5f) {
                ++hits;
                // Counts p once however many partners it has. One q may still serve several p.
                break;
            }
    return double(hits) / double(a.size());
}

// Detects on a freshly built pyramid and returns a copy of the keypoints, so that a result does
// not depend on later calls with the same detector.
std::vector<Vec2F> ourCorners(FASTHarris& d, const Image8& im) {
    FASTHarris::ImagePyramid p;
    p.setup(3, 0.5f, true, AR::CV::CamImageId("bench"));
    p.setImage(im, false, AR::Common::MEMORY_ALIGNMENT_16);
    FASTHarris::STATS stats{};
    d.detect(p, stats, true);
    return std::vector<Vec2F>(d.getKeypoints().begin(), d.getKeypoints().end());
}

void BM_DetectFastHarris2Levels(benchmark::State& state) {
    const Image8 frame = scene(640, 480), moved = scene(640, 480, 3, 2);
    FASTHarris::CONFIG c = detectorConfig();
    auto d = std::make_unique<FASTHarris>(c);
    FASTHarris::ImagePyramid p;
    p.setup(3, 0.5f, true, AR::CV::CamImageId("bench"));
    // The pyramid is built once, ahead of the loop, so the time is that of detection alone.
    p.setImage(frame, false, AR::Common::MEMORY_ALIGNMENT_16);
    FASTHarris::STATS stats{};
    for (auto _ : state) {
        d->detect(p, stats, true);
        benchmark::DoNotOptimize(d->getKeypoints().data());
    }
    const std::vector<Vec2F> a = ourCorners(*d, frame), b = ourCorners(*d, moved);
    state.counters["corners"] = double(a.size());
    state.counters["repeat"] = repeatability(a, b, 3, 2);
}
BENCHMARK(BM_DetectFastHarris2Levels)->Unit(benchmark::kMillisecond);

// FAST proposes corners at full resolution with non-maximum suppression, the Harris response
// replaces their FAST score, and the strongest `count` are kept. If FAST finds fewer, they are
// returned as they are.
std::vector<Vec2F> cvCorners(const cv::Mat& m, size_t count, int threshold) {
    std::vector<cv::KeyPoint> kps;
    cv::FAST(m, kps, threshold, true);
    cv::Mat harris;
    // Computed over the whole image, not just at the keypoints, and so part of the measured time.
    cv::cornerHarris(m, harris, 5, 3, 0.04);
    for (auto& k : kps)
        k.response = harris.at<float>(int(k.pt.y), int(k.pt.x));
    std::sort(kps.begin(), kps.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    if (kps.size() > count)
        kps.resize(count);
    std::vector<Vec2F> out;
    for (const auto& k : kps)
        out.push_back(Vec2F(k.pt.x, k.pt.y));
    return out;
}

void BM_CvFastHarrisEqualCount(benchmark::State& state) {
    const Image8 frame = scene(640, 480), moved = scene(640, 480, 3, 2);
    FASTHarris::CONFIG c = detectorConfig();
    auto d = std::make_unique<FASTHarris>(c);
    const size_t count = ourCorners(*d, frame).size();
    const cv::Mat m = asMat(frame).clone(), mm = asMat(moved).clone();
    // The highest FAST threshold that still gives our count, so that both
    // detectors are compared at an equal number of corners.
    int threshold = 20;
    // Steps down from 20, so 20 is the result whenever it already yields enough corners, even if a
    // higher value would too. At 1 the search gives up, and the corners counter then shows the
    // smaller number.
    while (threshold > 1 && cvCorners(m, count, threshold).size() < count)
        --threshold;
    for (auto _ : state)
        benchmark::DoNotOptimize(cvCorners(m, count, threshold).data());
    // The moved image uses the threshold found for the first one, as a detector with fixed
    // settings would.
    const std::vector<Vec2F> a = cvCorners(m, count, threshold), b = cvCorners(mm, count, threshold);
    state.counters["corners"] = double(a.size());
    state.counters["fast_threshold"] = threshold;
    state.counters["repeat"] = repeatability(a, b, 3, 2);
}
BENCHMARK(BM_CvFastHarrisEqualCount)->Unit(benchmark::kMillisecond);

// One search: a patch and the position in the frame around which to look for it.
struct Search {
    Vec2I centre;
    AR::CV::NCCPatch8x8 patch;
};

// Cuts patches from the moved image at grid positions, to be found again in the unmoved frame.
// With the shift (2, -1) the match lies at (-2, +1) from the centre, well within radius 5. The
// margin of 30 keeps the 18 x 18 areas inside the image; 640 x 480 gives 15 x 12 = 180 searches.
std::vector<Search> searches(const Image8& im, const Image8& moved) {
    std::vector<Search> s;
    for (int y = 30; y < im.height() - 30; y += 37)
        for (int x = 30; x < im.width() - 30; x += 41) {
            Search q;
            q.centre = Vec2I(x, y);
            q.patch.extractFromImage(moved, unsigned(x), unsigned(y));
            s.push_back(q);
        }
    return s;
}

void BM_NccFindRadius5(benchmark::State& state) {
    const Image8 frame = scene(640, 480), moved = scene(640, 480, 2, -1);
    std::vector<Search> s = searches(frame, moved);
    AR::CV::NCC ncc;
    Vec2F out;
    for (auto _ : state)
        for (const Search& q : s)
            benchmark::DoNotOptimize(ncc.find(q.patch, frame, q.centre, 5, out, false, false, 0));
    // Against matchTemplate over the 18 x 18 area and its best position.
    size_t same = 0, compared = 0;
    int scoreDiff = 0;
    for (const Search& q : s) {
        // Repeats the timed search, this time to keep its score and position.
        const int ours = ncc.find(q.patch, frame, q.centre, 5, out, false, false, 0);
        // A negative score counts as no match and leaves the search out of both counters.
        if (ours < 0)
            continue;
        // An 8 x 8 template fits an 18 x 18 area at 11 x 11 positions, so result index 5 is offset
        // 0 and the indices span offsets -5 to 5.
        cv::Mat area = asMat(frame)(cv::Rect(q.centre(0) - 9, q.centre(1) - 9, 18, 18));
        cv::Mat tpl(8, 8, CV_8UC1, const_cast<unsigned char*>(q.patch.getPixels()));
        cv::Mat r;
        cv::matchTemplate(area, tpl, r, cv::TM_CCOEFF_NORMED);
        // Only the positions of the disc count.
        double best = -2;
        cv::Point bestAt;
        // The disc keeps 81 of the 121 positions: offset (5, 0) is in, (4, 4) is out. Starting
        // from -2, below the lowest coefficient of -1, lets the first one in the disc be taken; on
        // a tie the earlier one stays.
        for (int y = 0; y < r.rows; ++y)
            for (int x = 0; x < r.cols; ++x)
                if ((x - 5) * (x - 5) + (y - 5) * (y - 5) <= 25 && r.at<float>(y, x) > best) {
                    best = r.at<float>(y, x);
                    bestAt = cv::Point(x, y);
                }
        ++compared;
        // Subtracting 5 turns the result index into an offset from the centre: bestAt (3, 6) means
        // (-2, +1).
        same += int(out(0)) == q.centre(0) + bestAt.x - 5 && int(out(1)) == q.centre(1) + bestAt.y - 5;
        // The coefficient is brought to our scale by truncation, 0.99 becoming 126, so a
        // difference of 1 can be rounding alone.
        scoreDiff = std::max(scoreDiff, std::abs(ours - int(best * 128)));
    }
    state.counters["same_pos"] = compared ? double(same) / double(compared) : 0;
    state.counters["score_diff"] = scoreDiff;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_NccFindRadius5);

void BM_CvMatchTemplateRadius5(benchmark::State& state) {
    const Image8 frame = scene(640, 480), moved = scene(640, 480, 2, -1);
    std::vector<Search> s = searches(frame, moved);
    const cv::Mat m = asMat(frame);
    cv::Mat r;
    for (auto _ : state)
        for (const Search& q : s) {
            cv::Mat tpl(8, 8, CV_8UC1, const_cast<unsigned char*>(q.patch.getPixels()));
            cv::matchTemplate(m(cv::Rect(q.centre(0) - 9, q.centre(1) - 9, 18, 18)), tpl, r, cv::TM_CCOEFF_NORMED);
            double maxVal;
            cv::Point maxLoc;
            // Takes the maximum over the full 11 x 11 square, not the disc, so it may settle on a
            // position our search does not visit. This run is for time only.
            cv::minMaxLoc(r, nullptr, &maxVal, nullptr, &maxLoc);
            benchmark::DoNotOptimize(maxVal);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_CvMatchTemplateRadius5);

void BM_MatchNcc(benchmark::State& state) {
    const Image8 frame = scene(640, 480);
    AR::CV::NCCPatch8x8 a, b;
    a.extractFromImage(frame, 100, 100);
    unsigned x = 20;
    for (auto _ : state) {
        b.extractFromImage(frame, x, 200);
        benchmark::DoNotOptimize(a.matchNCC(b));
        // Moves the second patch one pixel per iteration from 20 to 600 and back to 20, so the
        // pair keeps changing. Extracting that patch is part of the measured time.
        x = x < 600 ? x + 1 : 20;
    }
}
BENCHMARK(BM_MatchNcc);

} // namespace
