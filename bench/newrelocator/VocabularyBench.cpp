// The vocabulary's costs against OpenCV on the same data:
// - one Lloyd's k-means call on 20000 random 36-byte descriptors, k 10, 10
//   restarts of 100 iterations on the shared pool's 4 workers, against
//   cv::kmeans (CV_32F, 10 attempts, 100 iterations): ms per assignment pass;
// - 2000 searches in a full 10-way, 5-level tree (100000 leaves) against
//   cv::flann::Index with KMeansIndexParams(10) and 1 check;
// - extraction of a rendered 640x480 frame (the 36-byte extractor and the
//   FAST/Harris-with-patch coupler) against cv::ORB::detectAndCompute, 2000 features.
#include "HKMeansTrain/Training.h"
#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/KMeans.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#endif

namespace {

using namespace NewRelocator;

// Measures clustering, tree search and feature extraction, each beside an OpenCV counterpart. The
// global quiet object turns logging off during static initialisation, so the benchmarks need not
// do it themselves. Data holds one set of random descriptors in two forms, as observations for the
// vocabulary code and as a flat float array for OpenCV. The large inputs, namely the descriptor
// sets, the tree and the rendered frame, are function statics that are made on first use and then
// shared.
struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF); }
} quiet;

// Random descriptors as observations (and as a float matrix for OpenCV).
struct Data {
    // Keeps the observations alive for the plain pointers in list.
    std::vector<ObservationUPtr> owned;
    std::vector<ObservationPtr> list;
    // The indices 0 to n - 1, which tell the clustering to use the whole list.
    std::vector<uint32_t> all;
    // The same values row after row, 36 floats per descriptor, so a cv::Mat can wrap the array
    // without a copy.
    std::vector<float> floats;

    explicit Data(size_t n) {
        // The seed does not depend on n, so a smaller set equals the beginning of a larger one:
        // the 2000 queries are also the first 2000 of the 20000 cluster descriptors.
        std::mt19937 engine(5);
        for (size_t i = 0; i < n; ++i) {
            auto d = std::make_unique<QSD4Descriptor>();
            for (int e = 0; e < 36; ++e) {
                d->data[e] = static_cast<unsigned char>(engine() & 0xFF);
                floats.push_back(float(d->data[e]));
            }
            owned.push_back(std::make_unique<Observation>(IDGenerator::gen<Observation>()));
            owned.back()->setDescriptor(IDescriptorUPtr(std::move(d)));
            all.push_back(uint32_t(i));
            list.push_back(owned.back().get());
        }
    }
};

const Data& clusterData() {
    static const Data data(20000);
    return data;
}

void BM_LloydsKMeans(benchmark::State& state) {
    const Data& data = clusterData();
    using KMeans = LloydsKMeans<QSD4Descriptor>;
    double passes = 0;
    for (auto _ : state) {
        // A newly made engine starts from the same default seed, so each iteration sees the same
        // random numbers.
        std::mt19937 engine;
        KMeans::DescriptorVector centres;
        std::vector<KMeans::IndexVector> clusters;
        // The timing statistics add up over calls, so the passes of this call are the difference
        // of two counts. Before the first clustering the entry may not exist; it is then taken as
        // 0 instead of calling at() on a missing key.
        const uint32_t before = KMeans::timing().getStats().count("LloydsKMeans::cluster::iter")
                                    ? KMeans::timing().getStats().at("LloydsKMeans::cluster::iter").count
                                    : 0;
        benchmark::DoNotOptimize(KMeans::cluster(10, 100, data.list, data.all, 10, centres, clusters, false, engine));
        passes += double(KMeans::timing().getStats().at("LloydsKMeans::cluster::iter").count - before);
    }
    state.counters["passes"] = passes / double(state.iterations());
    // For example, 500 passes in 2 s give the rate 0.5 / 2 = 0.25, which is inverted to 4 ms per
    // pass.
    state.counters["ms_per_pass"] = benchmark::Counter(passes / 1000.0, benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}
// Wall time is used because the work runs on pool threads, whose CPU time the main thread's clock
// does not include.
BENCHMARK(BM_LloydsKMeans)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A full tree of random centres, written as a vocabulary file and loaded.
const HKmeansQSD4& fullTree() {
    // The lambda runs once, on the first call. The tree is held by a pointer that is not deleted,
    // so it lasts until the process ends.
    static const HKmeansQSD4* vocabulary = [] {
        std::mt19937 engine(9);
        // A std::function because the lambda calls itself and needs a name to capture by
        // reference.
        std::function<void(HKmeansQSD4::Node&, uint32_t)> grow = [&](HKmeansQSD4::Node& node, uint32_t level) {
            for (int e = 0; e < 36; ++e)
                node.descriptor.data[e] = static_cast<unsigned char>(engine() & 0xFF);
            node.level = level;
            // The root is level 0, so level 5 has 10^5 = 100000 leaves; with the 11111 inner nodes
            // the tree has 111111 nodes.
            node.isLeaf = level == 5;
            if (node.isLeaf)
                return;
            // The children are all created before the recursion, so the references held in the
            // loop stay valid.
            node.children.resize(10);
            for (HKmeansQSD4::Node& child : node.children)
                grow(child, level + 1);
        };
        HKmeansQSD4::Node root;
        grow(root, 0);
        const char* path = "/tmp/newrelocator_bench_tree.bin";
        {
            // The block closes the stream, which flushes the file before the vocabulary is created
            // from it.
            std::ofstream out(path, std::ios::binary);
            // The file begins with one byte for the descriptor type, followed by the tree from the
            // root down.
            out.put(char(DescriptorType::QSD4));
            AR::Common::IO<HKmeansQSD4::Node>::write(out, root);
        }
        NewRelocatorParams params;
        params.hkmeans.initFile = path;
        auto* v = new HKmeansQSD4(params);
        // The file can go as soon as the constructor has returned, since the tree is then in
        // memory.
        std::remove(path);
        return v;
    }();
    return *vocabulary;
}

const Data& queries() {
    static const Data data(2000);
    return data;
}

void BM_VocabularySearch2000(benchmark::State& state) {
    const HKmeansQSD4& vocabulary = fullTree();
    const Data& q = queries();
    // One iteration is 2000 searches, so the reported time is for the whole batch. Taking the
    // address of the result keeps the search from being optimised away.
    for (auto _ : state)
        for (const ObservationPtr o : q.list)
            benchmark::DoNotOptimize(&vocabulary.search(*o->getDescriptor()));
}
BENCHMARK(BM_VocabularySearch2000)->Unit(benchmark::kMicrosecond);

const std::vector<AR::CV::Image8>& frame() {
    static const std::vector<AR::CV::Image8> frames = HKMeansTrain::renderFrames(1, 640, 480);
    return frames;
}

void BM_ExtractQSD4(benchmark::State& state) {
    const NewRelocatorParams params;
    QSD4Extractor extractor(params.qsd4Extractor);
    ObservationList list;
    for (auto _ : state)
        extractor.extract(frame()[0], list);
    // The count is read after the loop, so it is the list left by the last extraction.
    state.counters["features"] = double(list.size());
}
BENCHMARK(BM_ExtractQSD4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractFastHarrisPatch(benchmark::State& state) {
    const NewRelocatorParams params;
    FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber> extractor(params);
    ObservationList list;
    for (auto _ : state)
        extractor.extract(frame()[0], list);
    state.counters["features"] = double(list.size());
}
BENCHMARK(BM_ExtractFastHarrisPatch)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef AR_BENCH_OPENCV
void BM_OpenCVKMeans(benchmark::State& state) {
    const Data& data = clusterData();
    // Wraps the shared float array without copying; the const_cast only satisfies the constructor,
    // as the samples are input.
    cv::Mat samples(int(data.list.size()), 36, CV_32F, const_cast<float*>(data.floats.data()));
    for (auto _ : state) {
        cv::Mat labels, centres;
        // Resets OpenCV's global generator so that each iteration starts from the same random
        // centres.
        cv::setRNGSeed(1);
        benchmark::DoNotOptimize(cv::kmeans(samples, 10, labels, cv::TermCriteria(cv::TermCriteria::COUNT, 100, 0),
                                            10, cv::KMEANS_RANDOM_CENTERS, centres));
    }
    // Counts 10 attempts of 100 iterations as 1000 passes per call; the division by 1000 turns
    // seconds into milliseconds.
    state.counters["ms_per_pass"] = benchmark::Counter(double(state.iterations()) * 1000.0 / 1000.0,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenCVKMeans)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_OpenCVFlannSearch2000(benchmark::State& state) {
    // Static like the index below, so the floats the index was built on live at least as long as
    // it does. The 100000 points equal the number of leaves in fullTree().
    static const Data points(100000);
    cv::Mat data(int(points.list.size()), 36, CV_32F, const_cast<float*>(points.floats.data()));
    static cv::flann::Index index(data, cv::flann::KMeansIndexParams(10));
    const Data& q = queries();
    cv::Mat query(int(q.list.size()), 36, CV_32F, const_cast<float*>(q.floats.data()));
    cv::Mat indices, distances;
    // One knnSearch call handles all 2000 queries, so the time is for a batch, as in the
    // vocabulary search.
    for (auto _ : state)
        index.knnSearch(query, indices, distances, 1, cv::flann::SearchParams(1));
}
BENCHMARK(BM_OpenCVFlannSearch2000)->Unit(benchmark::kMicrosecond);

void BM_OpenCVORB(benchmark::State& state) {
    const AR::CV::Image8& f = frame()[0];
    // The stride is passed on because image rows may be longer than the width.
    cv::Mat image(f.height(), f.width(), CV_8U, const_cast<unsigned char*>(f.pixels()), size_t(f.stride()));
    cv::Ptr<cv::ORB> orb = cv::ORB::create(2000);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state)
        orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    state.counters["features"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCVORB)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace
