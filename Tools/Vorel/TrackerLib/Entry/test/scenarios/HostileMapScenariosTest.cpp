// Map files made hostile, offered to a running Tracker 3.5 through the map
// service: a real map the tracker has just saved, each value of it changed in
// place (cameras of another calibration, sizes and focal lengths no camera
// has, poses far away or not rotations, ids twice, observations off the
// image, the document cut short or followed by more bytes). Each is refused
// with successful 0 and one ERROR line naming what was wrong, never a failed
// check; the running map stays as it was (the next save, made at once as the
// one that aborted on an impossible camera size was, gives the same bytes),
// the tracker goes on tracking, and the whole map is still taken.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

#include "FileMap/FMapData.h"
#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;
using namespace MappingScenarios;

const std::string kSteppedConfig = steppedTracker35Config(false);

std::vector<uint8_t> saveMap(remote_call::MapsvcClient& mapsvc) {
    std::vector<uint8_t> buffer(size_t(16) << 20);
    int32_t ok = 0, size = 0;
    EXPECT_EQ(mapsvc.save_map(&ok, buffer.data(), uint32_t(buffer.size()), &size), 0);
    if (ok != 1 || size <= 0) return {};
    buffer.resize(size_t(size));
    return buffer;
}

// A saved map and where its values sit in the bytes.
class MapBytes {
public:
    explicit MapBytes(const std::vector<uint8_t>& bytes) : mBytes(bytes), mView(bytes.data(), bytes.size()) {}
    bool valid() const { return mView.isValid(); }
    const FileMap::FMap& root() const { return *mView.getFMap(); }
    const FileMap::Camera& camera(uint32_t i) const { return *root().cameraData()->cameras()->Get(i); }
    const FileMap::Keyframe& keyframe(uint32_t i) const { return *root().sourceMap()->keyframes()->Get(i); }
    const FileMap::MapPoint& point(uint32_t i) const { return *root().sourceMap()->mapPoints()->Get(i); }
    const FileMap::Observation& observation(uint32_t i) const {
        return *root().sourceMap()->observations()->Get(i);
    }
    const FileMap::Anchor& anchor(uint32_t i) const { return *root().anchorData()->anchors()->Get(i); }
    // The first camera record whose pose puts it away from the rig's reference.
    uint32_t offsetCamera() const {
        for (uint32_t i = 0; i < root().cameraData()->cameras()->size(); ++i)
            if (camera(i).pose()->tx() != 0.0 || camera(i).pose()->ty() != 0.0 || camera(i).pose()->tz() != 0.0)
                return i;
        return 0;
    }

    size_t at(const void* p) const { return size_t(static_cast<const uint8_t*>(p) - mView.addr()); }
    template <class Table> size_t field(const Table& t, flatbuffers::voffset_t slot) const {
        return at(reinterpret_cast<const flatbuffers::Table*>(&t)->GetAddressOf(slot));
    }

    // A copy with the value at `offset` replaced.
    template <class T> std::vector<uint8_t> with(size_t offset, T value) const {
        std::vector<uint8_t> out = mBytes;
        std::memcpy(out.data() + offset, &value, sizeof value);
        return out;
    }
    template <class T> T read(size_t offset) const {
        T v;
        std::memcpy(&v, mBytes.data() + offset, sizeof v);
        return v;
    }
    std::vector<uint8_t> withBytes(size_t offset, const void* bytes, size_t n) const {
        std::vector<uint8_t> out = mBytes;
        std::memcpy(out.data() + offset, bytes, n);
        return out;
    }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    FileMap::FMapData mView;
};

// Struct field offsets of the schema (FMapFormatTest pins them).
constexpr size_t kWidth = 0, kHeight = 4, kCx = 8, kFx = 24, kModel = 104;
constexpr size_t kQx = 0, kQy = 8, kQz = 16, kQw = 24, kTx = 32;

struct Mutation {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string reason; // a part of the one ERROR line
};

std::vector<Mutation> mutationsOf(const MapBytes& m) {
    std::vector<Mutation> out;
    const FileMap::Camera& cam = m.camera(0);
    const size_t in = m.at(cam.intrinsics());
    const double fx = m.read<double>(in + kFx);
    const size_t camPose = m.at(m.camera(m.offsetCamera()).pose());
    const FileMap::Keyframe& kf = m.keyframe(1);
    const size_t kfPose = m.at(kf.pose());
    const size_t point = m.at(m.point(2).position());
    const size_t location = m.at(m.observation(3).location());
    const size_t anchorPose = m.at(m.anchor(0).poseInReferenceKeyframe());
    auto scaledQuaternion = [&](size_t pose, double s) {
        std::vector<uint8_t> b = m.bytes();
        for (size_t q : {kQx, kQy, kQz, kQw}) {
            const double v = m.read<double>(pose + q) * s;
            std::memcpy(b.data() + pose + q, &v, 8);
        }
        return b;
    };
    const flatbuffers::String* id0 = m.keyframe(0).id();
    const flatbuffers::String* id1 = m.keyframe(1).id();
    const flatbuffers::String* p0 = m.point(0).id();
    const flatbuffers::String* p1 = m.point(1).id();
    const flatbuffers::String* device = m.root().deviceId();
    std::string otherDevice = device ? device->str() : std::string();
    if (!otherDevice.empty()) otherDevice[0] = otherDevice[0] == 'x' ? 'y' : 'x';

    // The values that left every keyframe out, and those that let absurd ones in.
    out.push_back({"camera width 0xFFFFFFFF", m.with<uint32_t>(in + kWidth, 0xFFFFFFFFu), "image size 4294967295x"});
    out.push_back({"camera height 0", m.with<uint32_t>(in + kHeight, 0u), "is outside [1, 65536] pixels"});
    out.push_back({"focal length 0", m.with<double>(in + kFx, 0.0), "focal length (0, "});
    out.push_back({"focal length negative", m.with<double>(in + kFx, -fx), "is outside [1, 100000] pixels"});
    out.push_back({"focal length 1e300", m.with<double>(in + kFx, 1e300), "not finite"});
    out.push_back({"principal point 1e300", m.with<double>(in + kCx, 1e300), "not finite"});
    out.push_back({"distortion model 255", m.with<uint8_t>(in + kModel, 255), "distortion model 255"});
    out.push_back({"camera hash of no camera", m.with<uint64_t>(m.field(kf, FileMap::Keyframe::VT_CAMERAHASH), 42u),
                   "no camera record has its camera hash 42"});
    out.push_back({"keyframe translation 1e300", m.with<double>(kfPose + kTx, 1e300), "not valid"});
    out.push_back({"keyframe translation 1e30", m.with<double>(kfPose + kTx, 1e30), "is beyond 100000 m"});
    out.push_back({"keyframe translation NaN", m.with<double>(kfPose + kTx, std::nan("")), "not valid"});
    out.push_back({"keyframe quaternion norm 1e-30", scaledQuaternion(kfPose, 1e-30), "not valid"});
    out.push_back({"keyframe quaternion norm 2", scaledQuaternion(kfPose, 2.0), "is not of unit length"});
    out.push_back({"keyframe image 8 wide",
                   m.with<uint32_t>(m.field(*kf.image(), FileMap::PgmImage::VT_WIDTH), 8u),
                   "image is not of its camera's size"});
    out.push_back({"keyframe image 1 high",
                   m.with<uint32_t>(m.field(*kf.image(), FileMap::PgmImage::VT_HEIGHT), 1u),
                   "image is not of its camera's size"});
    out.push_back({"keyframe id twice", m.withBytes(m.at(id0->data()), id1->data(), 16), "the id is given twice"});
    out.push_back({"map point id twice", m.withBytes(m.at(p0->data()), p1->data(), 16), "the id is given twice"});
    out.push_back({"map point at 1e30", m.with<double>(point, 1e30), "is beyond 100000 m"});
    out.push_back({"observation at -5000 px", m.with<float>(location, -5000.f), "is outside its keyframe's"});
    out.push_back({"anchor 1e30 from its keyframe", m.with<double>(anchorPose + kTx, 1e30), "is beyond 100000 m"});
    out.push_back({"anchor quaternion NaN", m.with<double>(anchorPose + kQw, std::nan("")), "not valid"});
    // Another device calibration (the map is otherwise whole).
    out.push_back({"focal length 458 -> 550", m.with<double>(in + kFx, fx * 1.2),
                   "the map was made with another device calibration"});
    out.push_back({"principal point moved", m.with<double>(in + kCx, m.read<double>(in + kCx) + 0.1 * fx),
                   "the map was made with another device calibration"});
    out.push_back({"rig translation moved", m.with<double>(camPose + kTx, m.read<double>(camPose + kTx) + 0.05),
                   "the map was made with another device calibration"});
    if (device && !otherDevice.empty())
        out.push_back({"another device id", m.withBytes(m.at(device->data()), otherDevice.data(), otherDevice.size()),
                       "the map was made on device"});
    // The document itself.
    std::vector<uint8_t> shorter(m.bytes().begin(), m.bytes().end() - 1);
    std::vector<uint8_t> longer = m.bytes();
    longer.resize(longer.size() + (size_t(1) << 20), 0x5a);
    std::vector<uint8_t> twice = m.bytes();
    twice.insert(twice.end(), m.bytes().begin(), m.bytes().end());
    out.push_back({"one byte short", shorter, "not a valid map file"});
    out.push_back({"a megabyte after it", longer, "other bytes after it"});
    out.push_back({"written twice", twice, "other bytes after it"});
    out.push_back({"no buffer", {}, "no map buffer"});
    return out;
}

// Maps every record of which passes the checks, but whose cameras no camera
// model takes (a distortion the model cannot approximate): the loader leaves
// every keyframe out, so the load must not report success.
std::vector<Mutation> loadingNothingOf(const MapBytes& m) {
    std::vector<uint8_t> b = m.bytes();
    for (uint32_t i = 0; i < m.root().cameraData()->cameras()->size(); ++i) {
        const size_t in = m.at(m.camera(i).intrinsics());
        const double k = 1e4;
        for (size_t coefficient = 40; coefficient < 88; coefficient += 8)
            std::memcpy(b.data() + in + coefficient, &k, 8);
    }
    return {{"distortion no camera model takes", b, "no keyframe of the map was loaded"}};
}

struct Answer {
    int32_t successful = -1;
    size_t errorLines = 0, assertLines = 0;
    bool named = false, mapUnchanged = false;
    std::string lines;
};

// The room of random cell greys.
AR::SceneGen::SequenceConfig roomSequence(double seconds) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(seconds);
    c.texture = AR::SceneGen::Texture::Random;
    return c;
}

// Run A: 2.5 s in the room, its map saved with an anchor in it.
std::vector<uint8_t> runAMap(const VIO::EndToEnd::Device& device) {
    const AR::SceneGen::SequenceConfig c = roomSequence(2.5);
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    int32_t added = -1;
    std::vector<uint8_t> saved;
    RemoteFeeder feeder(run);
    EXPECT_EQ(feeder.init(kSteppedConfig, device.xml), 1);
    feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
        if (added == -1 && f.poseValid && f.tNs >= c.startNs + int64_t(1.5e9)) {
            uint8_t loc[wire::kLocation], id[wire::kAnchorId] = {};
            putLocation(loc, anchorPlacement());
            EXPECT_EQ(mapsvc.add_anchor(&added, id, loc), 0);
        }
    };
    EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
    feeder.finish();
    EXPECT_EQ(added, 1) << "no anchor in run A";
    saved = saveMap(mapsvc);
    return saved;
}

// A's map, each value of it changed in place, offered to a tracker B on
// another path through the same room once B's own map has keyframes, all
// between two of B's frames; B's frames after show the tracking going on.
TEST(HostileMapScenarios, MutatedMapsAreRefusedWithTheirReasonAndTrackingGoesOn) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    AR::SceneGen::SequenceConfig c = roomSequence(3.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    const std::vector<uint8_t> mapA = runAMap(device);
    ASSERT_FALSE(mapA.empty()) << "run A saved no map";
    const MapBytes map(mapA);
    ASSERT_TRUE(map.valid());
    const std::vector<Mutation> mutations = mutationsOf(map);
    const std::vector<Mutation> nothing = loadingNothingOf(map);
    // B: the same room, starting 0.3 m aside.
    c.trajectory.start = SE3d(c.trajectory.start.rotation(), c.trajectory.start.translation() + Vec3(0.3, 0.0, 0.0));
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    std::vector<Answer> answers, nothingAnswers;
    std::vector<uint8_t> before;
    size_t triedAt = 0;
    int32_t whole = -1;
    bool tried = false;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kSteppedConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (tried || !f.poseValid || f.tNs < c.startNs + int64_t(1.5e9)) return;
            tried = true;
            triedAt = run.frames.size() - 1;
            auto offer = [&](const Mutation& m) {
                Answer a;
                before = saveMap(mapsvc);
                {
                    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
                    EXPECT_EQ(mapsvc.load_map(&a.successful, m.bytes.empty() ? nullptr : m.bytes.data(),
                                              uint32_t(m.bytes.size())),
                              0);
                    for (const std::string& line : log.lines()) {
                        ++a.errorLines;
                        a.assertLines += line.find("AR_ASSERT") != std::string::npos;
                        a.named = a.named || line.find(m.reason) != std::string::npos;
                        a.lines += line + "\n";
                    }
                }
                // Saving right after the load is what aborted on an impossible camera size.
                a.mapUnchanged = saveMap(mapsvc) == before;
                return a;
            };
            for (const Mutation& m : mutations)
                answers.push_back(offer(m));
            for (const Mutation& m : nothing)
                nothingAnswers.push_back(offer(m));
            EXPECT_EQ(mapsvc.load_map(&whole, mapA.data(), uint32_t(mapA.size())), 0);
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    ASSERT_TRUE(tried) << "B never tracked 1.5 s in";
    ASSERT_FALSE(before.empty()) << "B saved no map";
    ASSERT_EQ(answers.size(), mutations.size());
    for (size_t i = 0; i < mutations.size(); ++i) {
        const Answer& a = answers[i];
        EXPECT_EQ(a.successful, 0) << mutations[i].name;
        EXPECT_EQ(a.errorLines, 1u) << mutations[i].name << ":\n" << a.lines;
        EXPECT_EQ(a.assertLines, 0u) << mutations[i].name;
        EXPECT_TRUE(a.named) << mutations[i].name << ": the line does not say '" << mutations[i].reason << "':\n"
                             << a.lines;
        EXPECT_TRUE(a.mapUnchanged) << mutations[i].name << ": the running map changed";
    }
    ASSERT_EQ(nothingAnswers.size(), nothing.size());
    for (size_t i = 0; i < nothing.size(); ++i) {
        const Answer& a = nothingAnswers[i];
        EXPECT_EQ(a.successful, 0) << nothing[i].name << ": a load that took nothing reported success";
        EXPECT_TRUE(a.named) << nothing[i].name << ":\n" << a.lines;
        EXPECT_EQ(a.assertLines, 0u) << nothing[i].name;
        EXPECT_TRUE(a.mapUnchanged) << nothing[i].name << ": the running map changed";
    }
    EXPECT_EQ(whole, 1) << "the whole map refused after the mutated ones";
    size_t lost = 0;
    for (size_t i = triedAt; i < run.frames.size(); ++i) lost += !run.frames[i].poseValid;
    std::printf("hostile maps: %zu mutations of A's %zu-byte map refused by B at frame %zu; %zu of the %zu frames "
                "after without a pose\n",
                mutations.size(), mapA.size(), triedAt, lost, run.frames.size() - triedAt);
    EXPECT_GT(run.frames.size(), triedAt + 20);
    EXPECT_EQ(lost, 0u) << "frames without a pose after the refusals";
}

} // namespace
