// Map file speed: a document of 200 keyframes (640 x 480 images), 20k map
// points and 200k observations. Rows to compare:
//   Write (ours) against MemcpyFloor (the same bytes) and CvFileStorage (the same records);
//   Verify against ReadWhole (every field and pixel);
//   quaternion from matrix and back against Eigen, with the largest disagreement as a counter.
#include "FileMap/FMapData.h"

#include "AR/Common/Logger.h"
#include "AR/Common/UUID.h"
#include "AR/Math/Quaternion.h"

#include <benchmark/benchmark.h>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif
#ifdef AR_BENCH_EIGEN
#include <Eigen/Geometry>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using FileMap::FMapData;

// The counts are tied to code further down. kKeyframes must be even, because each even keyframe is
// paired with the one after it, and kObservations must fit in 24 bits for the packed sort in
// Order. One image takes 640 * 480 = 307200 bytes, so the pixels alone make 61.44 MB of a
// document.
constexpr int kKeyframes = 200, kWidth = 640, kHeight = 480, kPoints = 20000, kObservations = 200000;

// Plain arrays that share their indices: keyframe k is kfIds[k], poses[k] and images[k], and point
// p is pointIds[p] with its coordinates from positions[3 * p]. The vectors must grow together or
// the writers pair the wrong records.
struct Scene {
    std::vector<std::string> kfIds, pointIds;
    std::vector<SLAM::Pose> poses;
    std::vector<std::vector<uint8_t>> images;
    std::vector<float> positions;               // 3 per point
    // These are indices into pointIds and kfIds, not ids. The 32-byte key of an observation is put
    // together from them only when it is written.
    std::vector<std::pair<int, int>> observed;  // point, keyframe
    std::vector<float> locations;               // 4 per observation
};

// Each component of the rotation vector stays within 1.5, so the angle is at most 1.5 * sqrt(3),
// about 2.6 rad. That is short of a half turn, which is why rotations() has to add half turns
// itself.
SLAM::Pose randomPose(std::mt19937& gen) {
    std::uniform_real_distribution<float> d(-1.5f, 1.5f);
    return SLAM::Pose(AR::Math::SO3<float>::exp(AR::Math::Vector<float, 3>(d(gen), d(gen), d(gen))),
                      AR::Math::Vector<float, 3>(d(gen), d(gen), d(gen)));
}

// Built on the first call and kept for the whole run, so the benchmarks share one input. Both
// generators have fixed seeds and are drawn from in sequence, so adding a draw changes all the
// values after it.
const Scene& scene() {
    static const std::unique_ptr<Scene> s = [] {
        auto sc = std::make_unique<Scene>();
        std::mt19937 gen(7);
        AR::Common::UUIDGenerator uuids;
        uuids.setSeed(11);
        // The id is the 16 raw bytes, not the printed form. writeScene copies exactly 16 bytes
        // from each id, and the sort by key depends on all ids having this one length.
        auto raw = [](const AR::Common::UUID& id) { return std::string(reinterpret_cast<const char*>(id.bytes), 16); };
        for (int k = 0; k < kKeyframes; ++k) {
            sc->kfIds.push_back(raw(uuids()));
            sc->poses.push_back(randomPose(gen));
            std::vector<uint8_t> img(size_t(kWidth) * kHeight);
            // The pattern varies with the pixel and the keyframe and needs no random draws. For k
            // = 1 and i = 512 the sum is 15872 + 7 = 15879, the xor with 1 gives 15878, and the
            // low byte stored is 6.
            for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t((i * 31 + k * 7) ^ (i >> 9));
            sc->images.push_back(std::move(img));
        }
        std::uniform_real_distribution<float> d(-10.f, 10.f);
        for (int p = 0; p < kPoints; ++p) {
            sc->pointIds.push_back(raw(uuids()));
            for (int c = 0; c < 3; ++c) sc->positions.push_back(d(gen));
        }
        for (int o = 0; o < kObservations; ++o) {
            // The observations go over the points in ten rounds, and each round moves on by 20
            // keyframes, so no point and keyframe pair comes up twice. For o = 45007 the point is
            // 5007, the round is 2 and the keyframe is 2 * 20 + 7 = 47. The largest value is 9 *
            // 20 + 19 = 199, so with these counts the last modulo never wraps.
            sc->observed.emplace_back(o % kPoints, (o / kPoints * 20 + o % 20) % kKeyframes);
            for (int c = 0; c < 4; ++c) sc->locations.push_back(std::fabs(d(gen)) * 30.f);
        }
        return sc;
    }();
    return *s;
}

// Record order for a writer that sorts its own records first: raw UUID keys
// compare like their ranks, and a pair key like its pair of ranks.
struct Order {
    // Each entry is an index into the Scene arrays, and its place in the vector is its rank by
    // key.
    std::vector<int> points, keyframes, observations;
    explicit Order(const Scene& s) {
        auto byKey = [](const std::vector<std::string>& ids) {
            std::vector<int> idx(ids.size());
            for (size_t i = 0; i < idx.size(); ++i) idx[i] = int(i);
            // Only the indices move, so the scene stays untouched. std::string compares its
            // characters as unsigned bytes, so ids with bytes above 127 still sort in plain byte
            // order.
            std::sort(idx.begin(), idx.end(), [&](int a, int b) { return ids[a] < ids[b]; });
            return idx;
        };
        points = byKey(s.pointIds);
        keyframes = byKey(s.kfIds);
        // These are the inverse permutations: points[r] tells which point has rank r, and
        // pointRank[p] tells the rank of point p. If points is {2, 0, 1}, pointRank becomes {1, 2,
        // 0}.
        std::vector<int> pointRank(points.size()), kfRank(keyframes.size());
        for (size_t r = 0; r < points.size(); ++r) pointRank[points[r]] = int(r);
        for (size_t r = 0; r < keyframes.size(); ++r) kfRank[keyframes[r]] = int(r);
        // One integer holds the whole sort key: point rank from bit 40, keyframe rank in bits 24
        // to 39 and the observation index in the low 24 bits. This needs fewer than 65536
        // keyframes and at most 16777216 observations, or the fields would run into each other.
        std::vector<uint64_t> packed(s.observed.size());
        for (size_t o = 0; o < packed.size(); ++o)
            packed[o] = uint64_t(pointRank[s.observed[o].first]) << 40 | uint64_t(kfRank[s.observed[o].second]) << 24 | o;
        // Comparing these integers gives the order of the joined 32-byte keys, since the point
        // decides first and the keyframe breaks ties. No strings are compared here.
        std::sort(packed.begin(), packed.end());
        // The mask drops both ranks and leaves the index. An entry of point rank 3, keyframe rank
        // 5 and observation 9 gives back 9.
        for (uint64_t v : packed) observations.push_back(int(v & 0xFFFFFF));
    }
};

// The map saver's way of writing, straight into the container's builder:
// either the builder sorts each vector by key (CreateVectorOfSortedTables), or
// the records are made in key order and the vectors written as they are.
void writeScene(const Scene& s, FMapData& data, bool presorted) {
    flatbuffers::FlatBufferBuilder& b = data.builder();
    // One identity list serves all the record kinds, so it has to be as long as the longest of
    // them. The loops read only as many entries as they have records.
    std::vector<int> identityOrder(std::max(kObservations, kPoints));
    for (size_t i = 0; i < identityOrder.size(); ++i) identityOrder[i] = int(i);
    // The ranks are worked out inside this function, so a timed presorted write pays for its own
    // sorting. The references below point into this object, which therefore has to live until the
    // function returns.
    std::unique_ptr<Order> order = presorted ? std::make_unique<Order>(s) : nullptr;
    const std::vector<int>& pointOrder = order ? order->points : identityOrder;
    const std::vector<int>& kfOrder = order ? order->keyframes : identityOrder;
    const std::vector<int>& obsOrder = order ? order->observations : identityOrder;
    // CreateVectorOfSortedTables reorders the offsets in place, which is why it takes a pointer.
    // CreateVector keeps the order it is given, so on the presorted path the loops below must
    // already have made the records in key order; lookups by key in FlatBuffers are binary
    // searches and miss records otherwise.
    auto vec = [&](auto& offsets) { return presorted ? b.CreateVector(offsets) : b.CreateVectorOfSortedTables(&offsets); };
    const FileMap::Intrinsics in(kWidth, kHeight, 320, 240, 450, 450, -0.1, 0.01, 0, 0, 0, 0, 0, 0, 2);
    const FileMap::Pose identity(0, 0, 0, 1, 0, 0, 0);
    std::vector<flatbuffers::Offset<FileMap::Camera>> cameras;
    // There are only two camera names, so the keys repeat a hundred times each. When presorted, i
    // = 0 to 99 gives the even k from 0 to 198, all "left", and i = 100 starts again at k = 1 with
    // the "right" ones.
    for (int i = 0; i < kKeyframes; ++i) {
        // "left" before "right" when presorted
        const int k = presorted ? (i < kKeyframes / 2 ? 2 * i : 2 * (i - kKeyframes / 2) + 1) : i;
        // The string is built as an argument and so is finished before CreateCamera starts its
        // table. FlatBuffers does not allow a string or vector to be built while a table is open,
        // and all the records below follow the same pattern.
        cameras.push_back(FileMap::CreateCamera(b, b.CreateString(k % 2 ? "right" : "left"), 0x1234 + k % 2, &in,
                                                &identity));
    }
    data.setCameraData(FileMap::CreateCameraData(b, vec(cameras)));
    std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
    // The empty list is still written, so the field is there with length zero. With nothing to
    // sort, the same call serves both paths.
    data.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anchors)));

    std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
    points.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const int p = pointOrder[i];
        const FileMap::Vec3d pos(s.positions[3 * p], s.positions[3 * p + 1], s.positions[3 * p + 2]);
        points.push_back(FileMap::CreateMapPoint(b, b.CreateString(s.pointIds[p]), &pos));
    }
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> keyframes;
    for (int i = 0; i < kKeyframes; ++i) {
        const int k = kfOrder[i];
        const auto image = FileMap::CreatePgmImage(b, kWidth, kHeight, b.CreateVector(s.images[k]));
        const FileMap::Pose pose = FMapData::serializePose(s.poses[k]);
        // Even keyframes are the primaries. The number k / 2 is shared by a pair, so keyframes 6
        // and 7 both carry 3, and the last value matches the one given to the camera of the same
        // parity.
        keyframes.push_back(FileMap::CreateKeyframe(b, b.CreateString(s.kfIds[k]), &pose, k % 2 == 0, image,
                                                    1000000LL * k, uint32_t(k / 2), 0x1234 + k % 2));
    }
    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    observations.reserve(kObservations);
    // One buffer is filled again for each observation. CreateString copies it and takes the length
    // from the string, so zero bytes inside an id do not cut the key short.
    std::string key(32, '\0');
    for (int i = 0; i < kObservations; ++i) {
        const int o = obsOrder[i];
        // The point id goes first. Order ranks by point before keyframe, so swapping these two
        // halves would leave the presorted observations out of order.
        memcpy(&key[0], s.pointIds[s.observed[o].first].data(), 16);
        memcpy(&key[16], s.kfIds[s.observed[o].second].data(), 16);
        const float* l = &s.locations[4 * o];
        const FileMap::Vec2f loc(l[0], l[1]), corrected(l[2], l[3]);
        observations.push_back(FileMap::CreateObservation(b, b.CreateString(key), &loc, &corrected));
    }
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    for (int i = 0; i < kKeyframes; ++i) {
        const int k = kfOrder[i];
        // Skipping the odd keyframes leaves the even ones in their key order, so the 100 groups
        // need no sort of their own. The largest even k is 198, which keeps k + 1 within the
        // arrays.
        if (k % 2) continue;
        const auto secondaries = b.CreateVectorOfStrings(std::vector<std::string>{s.kfIds[k + 1]});
        groups.push_back(FileMap::CreatePrimaryAndSecondaryKeyframeGroup(b, b.CreateString(s.kfIds[k]), secondaries));
    }
    const auto info = FileMap::CreateMapInfo(b, b.CreateString("bench"), 1, b.CreateString("testDeviceID"));
    // The four vectors must be complete before CreateSourceMap opens its table. On the path that
    // is not presorted, this is where the sorting takes place.
    const auto pv = vec(points);
    const auto kv = vec(keyframes);
    const auto ov = vec(observations);
    const auto gv = vec(groups);
    // The 0 is a null offset, which leaves that field out of the table.
    data.setSourceMap(FileMap::CreateSourceMap(b, info, pv, kv, ov, 0, gv));
    // This comes after the camera, anchor and map parts have been set, and before callers use the
    // size, the address or the root table.
    data.updateBuffer();
}

// One finished document, sorted by the builder, serves the copy, verify and read benchmarks. They
// fetch it before their loops, so building it is not timed.
const FMapData& document() {
    static const std::unique_ptr<FMapData> d = [] {
        auto data = std::make_unique<FMapData>();
        writeScene(scene(), *data, false);
        return data;
    }();
    return *d;
}

// Argument 1: the records are made in key order (the writer's own sort).
template <class V>
bool sortedByKey(const V* v) {
    // Starting at 1 lets vectors of zero or one record pass. Only a key strictly below the one
    // before it fails, so the repeated camera names are accepted.
    for (size_t i = 1; i < v->size(); ++i)
        if (v->Get(i)->KeyCompareLessThan(v->Get(i - 1))) return false;
    return true;
}

void BM_Write(benchmark::State& state) {
    const Scene& s = scene();
    size_t bytes = 0;
    {
        // A trial document is checked before any timing, in the same mode as the timed runs. The
        // inner block frees it before the loop starts, so two documents are not held at once.
        FMapData check;
        writeScene(s, check, state.range(0) != 0);
        const FileMap::SourceMap* sm = check.getFMap()->sourceMap();
        if (!check.isValid() || !sortedByKey(sm->observations()) || !sortedByKey(sm->mapPoints()) ||
            !sortedByKey(sm->keyframes()) || !sortedByKey(sm->primaryAndSecondaryKeyframeGroups()) ||
            !sortedByKey(check.getFMap()->cameraData()->cameras())) {
            state.SkipWithError("the document is not sorted");
            return;
        }
    }
    for (auto _ : state) {
        // A new FMapData for each iteration makes the growth of the builder's memory, and its
        // release, part of the measured time.
        FMapData data;
        writeScene(s, data, state.range(0) != 0);
        bytes = data.size();
        benchmark::DoNotOptimize(data.addr());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloor(benchmark::State& state) {
    const FMapData& d = document();
    for (auto _ : state) {
        // A fresh buffer each time, as a write makes one.
        std::unique_ptr<uint8_t[]> out(new uint8_t[d.size()]);
        // The new array is not initialised, so the copy is the first to touch its memory, and the
        // cost of that first touch is counted along with the copying.
        memcpy(out.get(), d.addr(), d.size());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
// The same records through cv::FileStorage into memory (YAML, images in base64).
void BM_CvFileStorage(benchmark::State& state) {
    const Scene& s = scene();
    size_t bytes = 0;
    for (auto _ : state) {
        // With MEMORY set, the name opens no file: its extension only selects the format, and the
        // text is collected until releaseAndGetString hands it over.
        cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::BASE64);
        fs << "keyframes" << "[";
        for (int k = 0; k < kKeyframes; ++k) {
            const FileMap::Pose p = FMapData::serializePose(s.poses[k]);
            // The raw 16 bytes are turned into the printed UUID, since the output here is text.
            // The Mat only wraps the scene's pixels, and the const_cast holds because writing the
            // image out just reads them.
            fs << "{" << "id" << AR::Common::UUID(s.kfIds[k]).str() << "pose"
               << std::vector<double>{p.qx(), p.qy(), p.qz(), p.qw(), p.tx(), p.ty(), p.tz()} << "image"
               << cv::Mat(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(s.images[k].data())) << "}";
        }
        fs << "]" << "mapPoints" << "[";
        for (int p = 0; p < kPoints; ++p)
            fs << "{" << "id" << p << "position"
               << std::vector<float>{s.positions[3 * p], s.positions[3 * p + 1], s.positions[3 * p + 2]} << "}";
        fs << "]" << "observations" << "[";
        for (int o = 0; o < kObservations; ++o) {
            const float* l = &s.locations[4 * o];
            fs << "{" << "p" << s.observed[o].first << "k" << s.observed[o].second << "l"
               << std::vector<float>{l[0], l[1], l[2], l[3]} << "}";
        }
        fs << "]";
        const std::string text = fs.releaseAndGetString();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_CvFileStorage)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

void BM_Verify(benchmark::State& state) {
    const FMapData& d = document();
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    for (auto _ : state) benchmark::DoNotOptimize(d.isValid());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

void BM_ReadWhole(benchmark::State& state) {
    const FMapData& d = document();
    for (auto _ : state) {
        const FileMap::SourceMap* sm = d.getFMap()->sourceMap();
        double sum = 0;
        // The sum needs 64 bits: 61440000 pixels of up to 255 can reach about 15.7 billion, well
        // past what 32 bits hold.
        uint64_t pixels = 0;
        for (const FileMap::Keyframe* k : *sm->keyframes()) {
            sum += FMapData::deserializePose(*k->pose()).translation()[0] + double(k->timestamp());
            for (uint8_t v : *k->image()->pixels()) pixels += v;
        }
        for (const FileMap::MapPoint* p : *sm->mapPoints()) sum += p->position()->x() + p->id()->size();
        // Get(31) is the last byte of the 32-byte key, so this read follows the offset to the
        // string and goes to its end. Shorter ids would break it.
        for (const FileMap::Observation* o : *sm->observations())
            sum += o->location()->x() + o->correctedLocation()->y() + o->id()->Get(31);
        for (const auto* g : *sm->primaryAndSecondaryKeyframeGroups()) sum += g->secondaryKeyframeIds()->size();
        // Both totals are handed over so that the compiler cannot drop the reads that made them.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond);

// --- Quaternions --------------------------------------------------------------

constexpr int kRotations = 1024;

const std::vector<SLAM::Pose>& rotations() {
    static const std::vector<SLAM::Pose> r = [] {
        std::mt19937 gen(3);
        std::vector<SLAM::Pose> v;
        for (int i = 0; i < kRotations; ++i) v.push_back(randomPose(gen));
        // Half turns take the other branches of the trace method.
        for (int i = 0; i < 3; ++i) {
            // A half turn has trace 1 + 2 * cos(pi) = -1, and each of the three has a different
            // largest diagonal element. They replace the first three poses instead of being
            // appended, which keeps the count at kRotations, the number the item rates use.
            AR::Math::Vector<float, 3> w(0, 0, 0);
            w[i] = 3.14159265f;
            v[size_t(i)] = SLAM::Pose(AR::Math::SO3<float>::exp(w), AR::Math::Vector<float, 3>(0, 0, 0));
        }
        return v;
    }();
    return r;
}

void BM_MatrixToQuaternion_Ours(benchmark::State& state) {
    const auto& rs = rotations();
    for (auto _ : state)
        for (const SLAM::Pose& p : rs) {
            AR::Math::Quaternion<float> q(p.rotation().matrix());
            benchmark::DoNotOptimize(q);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRotations);
}
BENCHMARK(BM_MatrixToQuaternion_Ours);

void BM_QuaternionToMatrix_Ours(benchmark::State& state) {
    std::vector<FileMap::Pose> stored;
    // The poses are put into their file form before the loop, so only the narrowing to float and
    // the matrix are timed.
    for (const SLAM::Pose& p : rotations()) stored.push_back(FMapData::serializePose(p));
    for (auto _ : state)
        for (const FileMap::Pose& q : stored) {
            AR::Math::Matrix<float, 3, 3> m;
            AR::Math::Quaternion<float>(float(q.qx()), float(q.qy()), float(q.qz()), float(q.qw())).toMatrix(m);
            benchmark::DoNotOptimize(m);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRotations);
}
BENCHMARK(BM_QuaternionToMatrix_Ours);

// The whole reader step: narrowing, normalising, the matrix and one orthonormalisation.
void BM_DeserializePose(benchmark::State& state) {
    std::vector<FileMap::Pose> stored;
    for (const SLAM::Pose& p : rotations()) stored.push_back(FMapData::serializePose(p));
    for (auto _ : state)
        for (const FileMap::Pose& q : stored) {
            SLAM::Pose p = FMapData::deserializePose(q);
            benchmark::DoNotOptimize(p);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRotations);
}
BENCHMARK(BM_DeserializePose);

#ifdef AR_BENCH_EIGEN
Eigen::Matrix3f toEigen(const SLAM::Pose& p) {
    Eigen::Matrix3f m;
    // Copying by row and column keeps the result right whatever the storage order of the two
    // matrix types.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = p.rotation().matrix()(i, j);
    return m;
}

void BM_MatrixToQuaternion_Eigen(benchmark::State& state) {
    std::vector<Eigen::Matrix3f> ms;
    double worst = 0;
    for (const SLAM::Pose& p : rotations()) {
        ms.push_back(toEigen(p));
        const Eigen::Quaternionf e(ms.back());
        const AR::Math::Quaternion<float> o(p.rotation().matrix());
        // The same rotation may come out with the opposite sign.
        const float s = (e.x() * o.x + e.y() * o.y + e.z() * o.z + e.w() * o.w) < 0 ? -1.f : 1.f;
        // For a half turn about x one side may give (1, 0, 0, 0) and the other (-1, 0, 0, 0).
        // Their dot product is -1, so s flips one of them and the difference is 0 instead of 2.
        worst = std::max({worst, double(std::fabs(e.x() - s * o.x)), double(std::fabs(e.y() - s * o.y)),
                          double(std::fabs(e.z() - s * o.z)), double(std::fabs(e.w() - s * o.w))});
    }
    for (auto _ : state)
        for (const Eigen::Matrix3f& m : ms) {
            Eigen::Quaternionf q(m);
            benchmark::DoNotOptimize(q);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRotations);
    state.counters["maxDiff"] = worst;
}
BENCHMARK(BM_MatrixToQuaternion_Eigen);

void BM_QuaternionToMatrix_Eigen(benchmark::State& state) {
    std::vector<Eigen::Quaternionf> qs;
    double worst = 0;
    for (const SLAM::Pose& p : rotations()) {
        const FileMap::Pose f = FMapData::serializePose(p);
        // Eigen's constructor takes w first, while the Quaternion used above takes it last. Mixing
        // up the two orders still compiles and gives a different rotation.
        qs.emplace_back(float(f.qw()), float(f.qx()), float(f.qy()), float(f.qz()));
        const Eigen::Matrix3f e = qs.back().toRotationMatrix();
        AR::Math::Matrix<float, 3, 3> o;
        AR::Math::Quaternion<float>(float(f.qx()), float(f.qy()), float(f.qz()), float(f.qw())).toMatrix(o);
        // No sign correction is needed here, because a quaternion and its negative give the same
        // matrix.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) worst = std::max(worst, double(std::fabs(e(i, j) - o(i, j))));
    }
    for (auto _ : state)
        for (const Eigen::Quaternionf& q : qs) {
            Eigen::Matrix3f m = q.toRotationMatrix();
            benchmark::DoNotOptimize(m);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRotations);
    state.counters["maxDiff"] = worst;
}
BENCHMARK(BM_QuaternionToMatrix_Eigen);
#endif

} // namespace
