/*
 * Builds test data for relocalization from a synthetic scene, so that each map point and pose is
 * known from the geometry and not estimated. writeDataset drives the whole path: renderFrames
 * draws the wanted frames of camera 0 with their true poses, buildMap turns the keyframes into one
 * map per extractor kind, and writePrecomputed stores the keypoints and descriptors of all
 * rendered frames as text. The functions share no state. Each one that needs the scene rebuilds a
 * World from the Dataset, so frames and maps must be made with the same Dataset for rays and
 * images to agree.
 */
#include "RelocData/Dataset.h"

#include "RelocData/GradientHistogram.h"

#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/Testing/MapFileWriter.h"

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"
#include "AR/SceneGen/Trajectory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace RelocData {

using namespace NewRelocator;
namespace SG = AR::SceneGen;

Dataset defaultDataset() {
    Dataset d;
    SG::SequenceConfig& c = d.sequence;
    c.durationSeconds = 4.0;
    c.supersample = 1;
    c.textureCell = 0.2;
    c.rig.k1 = -0.08;
    c.rig.k2 = 0.01;
    c.rig.p1 = 0.0008;
    c.rig.p2 = -0.0005;
    c.trajectory.stillSeconds = 0.0;
    c.trajectory.blendSeconds = 0.5;
    c.trajectory.positionAmplitude = SG::Vec3(0.15, 0.1, 0.05);
    c.trajectory.attitudeAmplitude = SG::Vec3(0.15, 0.2, 0.1);
    // Frames 3, 9, 15 and so on up to 117, which makes 20 keyframes.
    for (int k = 3; k < 120; k += 6)
        d.keyframeFrames.push_back(k);
    return d;
}

// Keeps the scene and rig settings of the default set but moves along a trajectory with another
// seed. Without keyframes, writeDataset still writes a map file for each kind, holding no
// keyframes or features.
Dataset queryDataset() {
    Dataset d = defaultDataset();
    d.name = "relocquery";
    d.sequence.trajectory.seed = 2;
    d.keyframeFrames.clear();
    return d;
}

// The order matters: buildMap puts a kind's position in this list into the map's id, so reordering
// changes the ids. Each name also needs a branch in extractorFor, or writeDataset fails on it.
const std::vector<std::string>& kinds() {
    static const std::vector<std::string> names = {"QSD4", "QSD4UR", "PFHQSD4", "HCDPATCH", "DLNET"};
    return names;
}

// Returns null for an unknown kind, which buildMap reports as an error.
std::unique_ptr<FeatureExtractor> extractorFor(const std::string& kind, const NewRelocatorParams& params) {
    if (kind == "QSD4")
        return std::make_unique<QSD4Extractor>(params.qsd4Extractor);
    if (kind == "QSD4UR")
        return std::make_unique<QSD4ExtractorUR>(params.qsd4Extractor);
    if (kind == "PFHQSD4")
        return std::make_unique<FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer>>(params);
    if (kind == "HCDPATCH")
        return std::make_unique<FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber>>(params);
    if (kind == "DLNET")
        return std::make_unique<GradientHistogramExtractor>(params);
    return nullptr;
}

namespace {

// Scene, rig and motion made from one Dataset. Check ok before using the rest: when creation
// fails, the constructor returns early and trajectory may be empty, yet cameraFromWorld
// dereferences it.
struct World {
    SG::Rig rig{AR::CV::CalibrationInfo()};
    SG::Scene scene;
    std::optional<SG::Trajectory> trajectory;
    AR::Math::SE3<double> bodyToCam0;
    bool ok = false;

    explicit World(const Dataset& d) {
        trajectory = SG::Trajectory::create(d.sequence.trajectory);
        if (!trajectory || !SG::makeRig(d.sequence.rig, rig))
            return;
        scene = SG::defaultScene(d.sequence.textureCell);
        bodyToCam0 = SG::bodyToCamera(SG::resolved(d.sequence.rig), rig, 0);
        ok = true;
    }
    AR::Math::SE3<double> cameraFromWorld(const Dataset& d, int64_t stamp) const {
        // Stamps are absolute nanoseconds, while the trajectory counts seconds from the start of
        // the sequence.
        const AR::Math::SE3<double> worldFromBody = trajectory->pose(double(stamp - d.sequence.startNs) * 1e-9);
        // As multiplied here, bodyToCam0 takes camera coordinates to body coordinates, so the
        // product is world from camera and its inverse the wanted pose.
        return (worldFromBody * bodyToCam0).inverse();
    }
};

UUID id(uint64_t a, uint64_t b) { return UUID(std::make_pair(a, b)); }

AR::Math::SE3<float> toFloat(const AR::Math::SE3<double>& p) {
    AR::Math::Matrix<float, 3, 3> r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = float(p.rotation().matrix()(i, j));
    const auto& t = p.translation();
    return AR::Math::SE3<float>(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()),
                                AR::Math::Vector<float, 3>(float(t[0]), float(t[1]), float(t[2])));
}

} // namespace

// Appends to frames without clearing it. When a render fails, the frames finished before it stay
// in the vector.
bool renderFrames(const Dataset& d, const std::function<bool(int)>& keep, std::vector<Frame>& frames) {
    // Camera 0 of the recording's frames as its generator renders them (noise free).
    const World world(d);
    SG::Renderer renderer;
    const SG::SequenceConfig& c = d.sequence;
    // The tests run left to right, so the renderer is initialised only with a rig that was made.
    // Writing the cell test as a negated comparison also rejects NaN.
    if (!world.ok || c.variant != SG::Variant::NoiseFree || !(c.textureCell > 0.0) ||
        !renderer.init(world.rig, c.rig, c.supersample))
        return false;
    const double periodNs = 1e9 / SG::resolved(c.rig).rateHz;
    const int64_t endNs = c.startNs + int64_t(std::llround(c.durationSeconds * 1e9));
    for (int k = 0;; ++k) {
        // Computed from k each time so that rounding does not add up: at 30 Hz frame 3 falls on
        // 100000000 ns, where three rounded periods would sum to 99999999. The end is exclusive,
        // so 4 s at 30 Hz gives frames 0 to 119.
        const int64_t t = c.startNs + int64_t(std::llround(double(k) * periodNs));
        if (t >= endNs)
            break;
        // A skipped frame still uses up its index, so Frame::index is the place in the sequence,
        // not in the vector.
        if (!keep(k))
            continue;
        SG::CameraFrame frame;
        if (!renderer.render(world.scene, world.trajectory->pose(double(t - c.startNs) * 1e-9), 0, frame))
            return false;
        frame.image.setDataTimestamp(t);
        frames.push_back(Frame{k, t, frame.image, world.cameraFromWorld(d, t)});
    }
    return true;
}

AR::Math::SE3<double> cameraFromWorldAt(const Dataset& d, int64_t stamp) { return World(d).cameraFromWorld(d, stamp); }

namespace {

bool castRay(const World& world, const AR::Math::SE3<double>& worldFromCamera, const AR::Math::Vector<double, 2>& pixel,
             SG::Vec3& point) {
    AR::Math::Vector<double, 2> ideal;
    if (!world.rig[0].getIntrinsics().tryPixel2ideal(pixel, ideal))
        return false;
    // The direction has z = 1 and is not of unit length. The hit distance is applied below as a
    // multiple of this same vector, so normalising it in one place alone would shift the points.
    const SG::Vec3 direction = worldFromCamera.rotation() * SG::Vec3(ideal[0], ideal[1], 1.0);
    SG::RayHit hit;
    if (!world.scene.intersect(worldFromCamera.translation(), direction, hit))
        return false;
    point = worldFromCamera.translation() + direction * hit.distance;
    return true;
}

} // namespace

bool rayPoint(const Dataset& d, const AR::Math::SE3<double>& cameraFromWorld, const AR::Math::Vector<double, 2>& pixel,
              AR::Math::Vector<double, 3>& world) {
    const World w(d);
    return w.ok && castRay(w, cameraFromWorld.inverse(), pixel, world);
}

// Gives each usable keypoint a feature of its own with a single observation; the same surface
// point seen from two keyframes becomes two features. The map is replaced only after kind and
// world have been checked, so a failure leaves the caller's map as it was.
bool buildMap(const Dataset& d, const std::vector<Frame>& keyframes, const std::string& kind, MapUPtr& map) {
    const NewRelocatorParams params;
    const std::unique_ptr<FeatureExtractor> extractor = extractorFor(kind, params);
    const World world(d);
    if (!extractor || !world.ok) {
        AR_LOG_ERROR("RelocData: no map of kind %s", kind.c_str());
        return false;
    }
    const size_t kindIndex = size_t(std::find(kinds().begin(), kinds().end(), kind) - kinds().begin());
    map = std::make_unique<Map>(id(0x52454C4F43000000ull + kindIndex, 1));
    uint64_t next = 1;
    for (const Frame& f : keyframes) {
        // The second word differs between keyframes, features and observations, which keeps their
        // ids apart even when the first words are equal.
        const UUID keyframeId = id(uint64_t(f.index) + 1, 0x4B46);
        const KeyframeUPtr& keyframe = map->createAddKeyframe(keyframeId);
        keyframe->getPose() = toFloat(f.cameraFromWorld);
        if (d.storeImages) {
            map->getImageStorage().imagesStored = true;
            map->getImageStorage().images[keyframeId] = std::make_unique<AR::CV::Image8>(f.image);
        }
        const AR::Math::SE3<double> worldFromCamera = f.cameraFromWorld.inverse();
        ObservationList observations;
        extractor->extract(f.image, observations);
        for (ObservationUPtr& o : observations) {
            SG::Vec3 p;
            // Keypoints without a descriptor, or whose ray misses the scene, are left out before a
            // number is taken, so the numbering has no gaps.
            if (!o->getDescriptor() ||
                !castRay(world, worldFromCamera, AR::Math::Vector<double, 2>(o->getPosPix()[0], o->getPosPix()[1]), p))
                continue;
            // Runs on across keyframes, so ids stay unique in the map. A feature and its
            // observation share the number.
            const uint64_t n = next++;
            const FeatureUPtr& feature = map->createAddFeature(id(n, 0x4654));
            feature->setPosition(AR::Math::Vec3F(float(p[0]), float(p[1]), float(p[2])));
            // With one observation the mean is simply its descriptor. Feature and stored
            // observation each own a separate copy.
            IDescriptorUPtr mean = o->getDescriptor()->createInstance();
            *mean = *o->getDescriptor();
            feature->setMeanDescriptor(std::move(mean));
            const ObservationUPtr& stored = map->createAddObservation(id(n, 0x4F42));
            stored->setPosPix(o->getPosPix());
            stored->setSize(o->getSize());
            stored->setOrientation(o->getOrientation());
            stored->setOctave(o->getOctave());
            stored->setResponse(o->getResponse());
            IDescriptorUPtr copy = o->getDescriptor()->createInstance();
            *copy = *o->getDescriptor();
            stored->setDescriptor(std::move(copy));
            keyframe->addObservation(stored);
            feature->addObservation(stored);
        }
    }
    return true;
}

bool writePrecomputed(const std::string& root, const std::vector<Frame>& frames, size_t features) {
    std::error_code error;
    // Passing an error code keeps this from throwing. A folder that could not be made shows up
    // below, when its files do not open.
    std::filesystem::create_directories(root + "/kps", error);
    std::filesystem::create_directories(root + "/desc", error);
    const NewRelocatorParams params;
    GradientHistogramExtractor extractor(params);
    for (const Frame& f : frames) {
        ObservationList observations;
        extractor.extract(f.image, observations);
        // Sorting comes before the cut, so the strongest keypoints are kept. Being stable, it
        // leaves equal responses in extraction order, which keeps the output repeatable.
        std::stable_sort(observations.begin(), observations.end(),
                         [](const ObservationUPtr& a, const ObservationUPtr& b) {
                             return a->getResponse() > b->getResponse();
                         });
        if (observations.size() > features)
            observations.resize(features);
        // The stamp is the link between an image and its two files; within them, row i of desc
        // describes keypoint i of kps, after the header line.
        const std::string name = std::to_string(f.stamp) + ".txt";
        std::ofstream kps(root + "/kps/" + name), desc(root + "/desc/" + name);
        if (!kps || !desc) {
            AR_LOG_ERROR("RelocData: cannot write the features of %s under %s", name.c_str(), root.c_str());
            return false;
        }
        kps << "pt,response,size,angle,octave\n";
        char text[160];
        for (const ObservationUPtr& o : observations) {
            // Nine significant digits bring a float back exactly. A line needs about 100
            // characters at most, so it fits the buffer.
            std::snprintf(text, sizeof text, "(%.9g, %.9g), %.9g, %.9g, %.9g, %d\n", double(o->getPosPix()[0]),
                          double(o->getPosPix()[1]), double(o->getResponse()), double(o->getSize()),
                          double(o->getOrientation()), o->getOctave());
            kps << text;
            // The cast holds because the extractor above attaches a DLNETDescriptor to each
            // observation it returns.
            const auto& d = static_cast<const DLNETDescriptor&>(*o->getDescriptor());
            for (int i = 0; i < DLNETDescriptor::Size; ++i) {
                std::snprintf(text, sizeof text, i ? " %.9g" : "%.9g", double(d.data[i]));
                desc << text;
            }
            desc << "\n";
        }
        // What is still buffered reaches the files only when they are closed.
        kps.close();
        desc.close();
        // Stream errors persist, so this one test covers the writes above as well as the close.
        if (kps.fail() || desc.fail()) {
            AR_LOG_ERROR("RelocData: cannot write the features of %s under %s", name.c_str(), root.c_str());
            return false;
        }
    }
    return true;
}

bool writeDataset(const Dataset& d, const std::string& folder) {
    std::vector<Frame> frames;
    const auto keep = [&](int k) {
        return k % d.precomputedStride == 0 ||
               std::find(d.keyframeFrames.begin(), d.keyframeFrames.end(), k) != d.keyframeFrames.end();
    };
    // The stride is tested first because keep divides by it.
    if (d.precomputedStride <= 0 || !renderFrames(d, keep, frames))
        return false;
    std::vector<Frame> keyframes, queries;
    for (const Frame& f : frames) {
        if (std::find(d.keyframeFrames.begin(), d.keyframeFrames.end(), f.index) != d.keyframeFrames.end())
            keyframes.push_back(f);
        if (f.index % d.precomputedStride == 0)
            queries.push_back(f);
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A failure stops here and leaves the files of earlier kinds in the folder.
    for (const std::string& kind : kinds()) {
        MapUPtr map;
        if (!buildMap(d, keyframes, kind, map))
            return false;
        const std::string file = folder + "/" + d.name + "_" + kind + ".bin";
        std::ofstream out(file, std::ios::binary);
        bool written = out && Testing::MapFileWriter::writeMap(out, *map) != 0;
        out.close();
        if (!written || out.fail()) {
            AR_LOG_ERROR("RelocData: cannot write %s", file.c_str());
            return false;
        }
    }
    // The keyframes' files too, so a DLNET map can be rebuilt from them.
    return writePrecomputed(folder + "/QZWDetNetHardNet", frames, d.precomputedFeatures);
}

} // namespace RelocData
