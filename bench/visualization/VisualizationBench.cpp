// One debug frame (10,000 coloured points, 500 instanced red spheres, 200 labels): build,
// prepare and both buffer writers, with Base64 and the JSON dump measured apart; pose
// instancing against Eigen's R * V + t; X3D throughput for 100,000 points.
#include "AR/Common/X3DWriter/X3DWriter.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"
#include "gltf/Base64.h"
#include "gltf/GltfJson.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef AR_HAVE_EIGEN
#include <Eigen/Core>
#endif

namespace {

using V = Visualization::Visualization;
using Vertex = V::Vertex;
using RGBA = Visualization::RGBA;

// Input shared by the benchmarks below, drawn from a fixed seed so that each run handles the same
// scene.
struct Frame {
    std::vector<Vertex> points;
    std::vector<RGBA> colors;
    std::vector<Vertex> sphereLocations;
    std::vector<Vertex> labelPositions;
    std::vector<std::string> labels;
    std::vector<AR::Math::SE3<float>> poses;

    Frame() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-5.0f, 5.0f);
        for (int i = 0; i < 10000; ++i) {
            points.emplace_back(u(rng), u(rng), u(rng));
            // The low and high bytes of i form the first two channels, so the 10,000 points all
            // have different colours: i = 300 gives 44 and 1.
            colors.emplace_back(uint8_t(i), uint8_t(i >> 8), 7, 255);
        }
        for (int i = 0; i < 500; ++i) {
            sphereLocations.emplace_back(u(rng), u(rng), u(rng));
            poses.emplace_back(AR::Math::SO3<float>(AR::Math::Vec3F(u(rng) * 0.3f, u(rng) * 0.3f, u(rng) * 0.3f)),
                               AR::Math::Vec3F(u(rng), u(rng), u(rng)));
        }
        for (int i = 0; i < 200; ++i) {
            labelPositions.emplace_back(u(rng), u(rng), u(rng));
            labels.push_back("kf " + std::to_string(i));
        }
    }
};

// The frame is built on the first call and then kept until the program ends, so views into it stay
// valid while the benchmarks run.
const Frame& frame() {
    static const Frame f;
    return f;
}

// The view does not own the elements: the vector has to outlive it and must not be resized while
// it is in use.
template <class T>
AR::Common::ArrayView<const T> view(const std::vector<T>& v) {
    return AR::Common::ArrayView<const T>(v.data(), uint32_t(v.size()));
}

// Clears first, so repeated calls replace the scene and do not pile up geometry.
void build(V::VisualizationPointer& vis) {
    const Frame& f = frame();
    vis->clear();
    vis->addPointCloud(view(f.points), view(f.colors), "points", V::SceneID(0));
    vis->addInstancedGeometry(Visualization::redSphere, view(f.sphereLocations), "spheres", V::SceneID(0));
    vis->addTextLabels(view(f.labelPositions), view(f.labels), Visualization::WHITE, "labels", V::SceneID(0));
}

void BM_FrameBuild(benchmark::State& state) {
    auto vis = V::getInstance();
    for (auto _ : state) build(vis);
    vis->clear();
}
BENCHMARK(BM_FrameBuild)->Unit(benchmark::kMillisecond);

void BM_FramePrepare(benchmark::State& state) {
    auto vis = V::getInstance();
    for (auto _ : state) {
        // Building the scene is kept out of the time. It is repeated because prepare() should meet
        // a freshly built frame in each iteration and not one it has already handled.
        state.PauseTiming();
        build(vis);
        state.ResumeTiming();
        vis->prepare();
    }
    vis->clear();
}
BENCHMARK(BM_FramePrepare)->Unit(benchmark::kMillisecond);

// Shared body of the two writer benchmarks. prepare() is not called here, so any preparation a
// writer does counts towards its time.
void writeFrame(benchmark::State& state, bool binary) {
    auto vis = V::getInstance();
    // 16 << 20 is 16,777,216 bytes. The block is allocated once, so the loop does not measure
    // allocation of the output.
    std::vector<char> block(16 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        build(vis);
        state.ResumeTiming();
        int32_t written = 0;
        const bool ok = binary ? vis->writeBinaryToBuffer(block.data(), int32_t(block.size()), written)
                               : vis->writeToBuffer(block.data(), int32_t(block.size()), written);
        // Checks the reported size as well as the return value, so a frame larger than the block
        // shows up as an error and not as a timing.
        if (!ok || written > int32_t(block.size())) state.SkipWithError("frame did not fit");
        benchmark::DoNotOptimize(written);
    }
    vis->clear();
}

void BM_FrameWriteToBuffer(benchmark::State& state) { writeFrame(state, false); }
BENCHMARK(BM_FrameWriteToBuffer)->Unit(benchmark::kMillisecond);

void BM_FrameWriteBinaryToBuffer(benchmark::State& state) { writeFrame(state, true); }
BENCHMARK(BM_FrameWriteBinaryToBuffer)->Unit(benchmark::kMillisecond);

void BM_Base64OfFramePositions(benchmark::State& state) {
    const Frame& f = frame();
    // Copies the positions into a plain byte vector before the loop, so only the encoding is
    // timed.
    std::vector<uint8_t> bytes(f.points.size() * sizeof(Vertex));
    std::memcpy(bytes.data(), static_cast<const void*>(f.points.data()), bytes.size());
    for (auto _ : state) benchmark::DoNotOptimize(Visualization::base64::Encode(bytes));
    // Counts the bytes going in; the Base64 text coming out is about a third longer.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Base64OfFramePositions);

void BM_FrameJsonDump(benchmark::State& state) {
    auto vis = V::getInstance();
    build(vis);
    // prepare() runs once before the loop, so getGLTF() returns a finished model and the loop
    // measures the conversion to JSON and the indented text dump.
    vis->prepare();
    for (auto _ : state) {
        nlohmann::json j;
        Visualization::gltf::to_json(j, vis->getGLTF());
        benchmark::DoNotOptimize(j.dump(2));
    }
    vis->clear();
}
BENCHMARK(BM_FrameJsonDump)->Unit(benchmark::kMillisecond);

void BM_PoseInstancing(benchmark::State& state) {
    auto vis = V::getInstance();
    const Frame& f = frame();
    for (auto _ : state) {
        state.PauseTiming();
        // Empties the scene outside the timing, so each iteration adds the 500 posed spheres to an
        // empty scene and the cost does not rise with the iteration count.
        vis->clear();
        state.ResumeTiming();
        vis->addInstancedGeometry(Visualization::redSphere, view(f.poses), "posed", V::SceneID(0));
    }
    vis->clear();
}
BENCHMARK(BM_PoseInstancing)->Unit(benchmark::kMicrosecond);

// Positions only (the sphere without its index list): the like-for-like peer of Eigen's R * V + t.
void BM_PoseInstancingPositions(benchmark::State& state) {
    auto vis = V::getInstance();
    const Frame& f = frame();
    // A copy, because removing the indices from the shared redSphere would change the geometry
    // that the other benchmarks use.
    Visualization::Geometry3D g = Visualization::redSphere;
    g.indices.clear();
    for (auto _ : state) {
        state.PauseTiming();
        vis->clear();
        state.ResumeTiming();
        vis->addInstancedGeometry(g, view(f.poses), "posed", V::SceneID(0));
    }
    vis->clear();
}
BENCHMARK(BM_PoseInstancingPositions)->Unit(benchmark::kMicrosecond);

#ifdef AR_HAVE_EIGEN
// The same placement as R * V + t over a 3 x n vertex matrix, per pose.
void BM_PoseInstancingEigen(benchmark::State& state) {
    const Frame& f = frame();
    const Visualization::Geometry3D& g = Visualization::redSphere;
    Eigen::Matrix3Xf vertices(3, g.vertices.size());
    for (uint32_t j = 0; j < g.vertices.size(); ++j)
        vertices.col(j) = Eigen::Vector3f(g.vertices[j][0], g.vertices[j][1], g.vertices[j][2]);
    // Room for all poses at once, allocated before the loop: with n vertices, pose i fills columns
    // i * n to (i + 1) * n - 1.
    Eigen::Matrix3Xf out(3, vertices.cols() * f.poses.size());
    for (auto _ : state) {
        for (size_t i = 0; i < f.poses.size(); ++i) {
            // The rotation and translation are converted to Eigen types inside the loop, so this
            // small copy per pose is part of the peer's time.
            const auto& m = f.poses[i].rotation().matrix();
            Eigen::Matrix3f r;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) r(a, b) = m(a, b);
            const Eigen::Vector3f t(f.poses[i].translation()[0], f.poses[i].translation()[1],
                                    f.poses[i].translation()[2]);
            // Rotates the vertices in a single matrix product, then adds t to each column.
            out.middleCols(Eigen::Index(i) * vertices.cols(), vertices.cols()) = (r * vertices).colwise() + t;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PoseInstancingEigen)->Unit(benchmark::kMicrosecond);
#endif

void BM_X3DPoints(benchmark::State& state) {
    AR::Common::Vector<AR::Math::Vec3F> points;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    for (int i = 0; i < 100000; ++i) points.push_back(AR::Math::Vec3F(u(rng), u(rng), u(rng)));
    // Written below the temporary folder, never into the working directory.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench_visualization_points-" + std::to_string(getpid()) + ".x3d"))
            .string();
    // Sum of the file sizes over the iterations, which makes the reported rate one of written
    // output and not of input points.
    int64_t bytes = 0;
    for (auto _ : state) {
        // A new writer in each iteration, so the file holds one set of 100,000 points and does not
        // grow.
        AR::Common::X3DWriter writer;
        writer.init(false);
        writer.addPointSet(points);
        if (!writer.write(path)) state.SkipWithError("cannot write the X3D file");
        // The size is read back with the clock stopped. Seeking to the end makes ftell() return
        // the file length; if the file cannot be opened, nothing is added.
        state.PauseTiming();
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            bytes += std::ftell(f);
            std::fclose(f);
        }
        state.ResumeTiming();
    }
    // Each iteration writes to the same path, so one removal after the loop is enough.
    std::remove(path.c_str());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_X3DPoints)->Unit(benchmark::kMillisecond);

} // namespace
