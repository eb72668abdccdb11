// The sensor-fusion core's feature overlay: two 640 x 480 cameras, 60
// in-state, 150 out-of-state and 80 map features with eight-frame trails,
// composed and written as PNG, beside cv::imwrite of the very canvas the
// writer produced (read back from its file).
#include "VIO/DebugHelper.h"

#include "AR/CV/Image/ImageIO.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using VIO::DebugHelper;

struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF); }
} quiet;

class Feature : public VIO::FeatureBase {
public:
    void applyNewMeasurement(const VIO::PointWithCov&, bool, bool, float, const VIO::SE3Pose*) override {}
};

std::string scratch(const char* name) { return "/tmp/vio_overlay_bench_" + std::to_string(getpid()) + "_" + name; }

// A textured frame (so the PNG is not trivially compressible) and features
// spread over it, measured in this frame, one in seven an outlier.
struct Scene {
    VIO::ImgPyramids pyrs;
    std::vector<Feature> inState, outState, map;
    std::vector<VIO::FeatureBase*> outPtrs, mapPtrs, selected;
    AR::Common::FlatSet<int> fresh;
    DebugHelper::FeatureTracks tracks;

    Scene() {
        pyrs.setup(2);
        for (uint32_t c = 0; c < 2; ++c) {
            AR::CV::Image8 image(AR::Math::Vec2I(640, 480), 0);
            for (int y = 0; y < 480; ++y)
                for (int x = 0; x < 640; ++x)
                    image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] =
                        static_cast<unsigned char>((x * 7 + y * 13 + ((x / 16 + y / 16) % 2) * 90 + int(c) * 30) & 255);
            image.setDataTimestamp(5000000);
            pyrs.mImgPyrVector[c]->setup(1, 0.5f, true, AR::CV::CamImageId(c ? "right" : "left"));
            pyrs.mImgPyrVector[c]->setImage(image);
        }
        int id = 0;
        auto fill = [&](std::vector<Feature>& list, int n) {
            list.resize(size_t(n));
            for (Feature& f : list) {
                f.mId = id++;
                f.mCurrentTrack.mTracks.resize(2);
                for (int c = 0; c < 2; ++c) {
                    auto& t = f.mCurrentTrack[c];
                    const float x = float((f.mId * 97) % 600 + 20), y = float((f.mId * 61) % 440 + 20);
                    t.mPredictedLocationPix = VIO::V2(x, y);
                    t.mOutlier = f.mId % 7 == 0;
                    t.mTrackStatus = !t.mOutlier;
                    t.mCurrentMeasurement.pix = VIO::V2(x + 2.5f, y - 1.5f);
                    t.mCurrentMeasurement.frameId = pyrs.mImgPyrVector[uint32_t(c)]->getFrameId();
                }
            }
        };
        fill(inState, 60);
        fill(outState, 150);
        fill(map, 80);
        for (Feature& f : outState) {
            outPtrs.push_back(&f);
            if (f.mId % 5 == 0)
                fresh.insert(f.mId);
        }
        for (Feature& f : map) {
            mapPtrs.push_back(&f);
            if (f.mId % 4 == 0)
                selected.push_back(&f);
        }
        for (int frame = 0; frame < 8; ++frame)
            for (const auto* list : {&inState, &outState, &map})
                for (const Feature& f : *list)
                    for (int c = 0; c < 2; ++c) {
                        const VIO::V2 p = f.mCurrentTrack[c].mPredictedLocationPix;
                        const AR::CV::PixelPos at(int(p(0)) - 3 * (7 - frame), int(p(1)) + 2 * (7 - frame));
                        tracks.addFeatureObservation(f.mId, frame, c, at, frame % 3 != 0);
                    }
    }

    void drawAll(DebugHelper::DebugImageWriterSFC& w) const {
        w.draw(tracks, 7, inState, outPtrs, mapPtrs);
        w.draw(pyrs, inState);
        w.draw(pyrs, mapPtrs, selected);
        w.draw(pyrs, outPtrs, fresh);
    }
};

const Scene& scene() {
    static const Scene s;
    return s;
}

// The whole frame's overlay: canvases, marks, composition and the PNG file
// (argument 1); with argument 0 the same without a file (unknown extension).
void BM_Overlay_WriterPng(benchmark::State& state) {
    const Scene& s = scene();
    const std::string pattern = scratch(state.range(0) ? "ours%d.png" : "ours%d.none");
    std::string last;
    for (auto _ : state) {
        DebugHelper::DebugImageWriterSFC w(true, s.pyrs, pattern);
        s.drawAll(w);
        last = w.getFilename();
    }
    std::remove(last.c_str());
}

// The composed canvas of one such frame, as both libraries get it.
cv::Mat composedCanvas() {
    const Scene& s = scene();
    std::string name;
    {
        DebugHelper::DebugImageWriterSFC w(true, s.pyrs, scratch("canvas%d.png"));
        s.drawAll(w);
        name = w.getFilename();
    }
    cv::Mat bgr = cv::imread(name, cv::IMREAD_COLOR);
    std::remove(name.c_str());
    return bgr;
}

// Only the PNG file of that canvas, through our writer (colour rows as RGB).
void BM_Overlay_OursWritePngOnly(benchmark::State& state) {
    const cv::Mat bgr = composedCanvas();
    AR::CV::Image<AR::CV::Pixel24> image(AR::Math::Vec2I(bgr.cols, bgr.rows), AR::CV::Pixel24{{0, 0, 0}});
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] = AR::CV::Pixel24{{p[2], p[1], p[0]}};
        }
    const std::string path = scratch("only.png");
    for (auto _ : state)
        benchmark::DoNotOptimize(AR::CV::ImageIO::writePNG(AR::Common::Path(path), image));
    std::remove(path.c_str());
}

// cv::imwrite of the same canvas: 0 = OpenCV's defaults, 1 = the zlib work of
// libpng's defaults (level 6, default strategy), as our writer uses.
void BM_Overlay_OpenCVImwrite(benchmark::State& state) {
    const cv::Mat bgr = composedCanvas();
    const std::string path = scratch("cv.png");
    std::vector<int> params;
    if (state.range(0) == 1)
        params = {cv::IMWRITE_PNG_COMPRESSION, 6, cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_DEFAULT};
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::imwrite(path, bgr, params));
    std::remove(path.c_str());
}

BENCHMARK(BM_Overlay_WriterPng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overlay_OursWritePngOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overlay_OpenCVImwrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
