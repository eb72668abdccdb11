// The relocaliser cores: scripted stages for what they index and refuse, and
// the rendered data set for a whole relocalisation against its truth.
#include "NewRelocator/FeatureCloudRelocatorCore.h"
#include "NewRelocator/SingleFrameRelocatorCore.h"

#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/BinaryIO.h"
#include "NewRelocator/SimpleRetriever.h"

#include "EstimatorScene.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "AR/SceneGen/Rig.h"
#include "RelocData/Dataset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace NewRelocator;
using NewRelocator::Testing::ScopedWorkingDirectory;
using NewRelocator::Testing::uid;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;

// Drives the two relocaliser cores through init, addMap, storeMap and relocate. Most tests fill a
// core with scripted stages: an extractor that finds nothing and a vocabulary that notes each
// insert, so that what is indexed, with which weight, can be counted exactly. The last test builds
// the real stages from files under this directory and compares the estimated pose with the
// rendered frame's own. Storing a map also writes a vocabulary file under a relative name, so the
// tests that store one first move into a temporary working directory.
const std::string kVectors = NEWRELOCATOR_TEST_VECTORS;

// Records what is inserted; search leads nowhere.
class RecordingVocabulary : public FeatureClassifier {
public:
    // One insert call: the identifier of the observation or feature, and the weight the core gave
    // it. Both insert overloads feed the same list, so its size counts either kind.
    struct Insert {
        UUID id;
        SFType weight;
    };
    bool init(const NewRelocatorParams&) override { return true; }
    // Writes a fixed word that the tests read back to prove the core called it. If the path cannot
    // be opened, for example because a directory has that name, the stream is in a failed state
    // and the result is false.
    bool save(const AR::Common::Path& path) override {
        std::ofstream out(path.getString());
        out << "vocabulary";
        return bool(out);
    }
    void insert(const Observation& o, SFType w) override { inserts.push_back({o.getID(), w}); }
    void insert(const Feature& f, SFType w) override { inserts.push_back({f.getID(), w}); }
    // Both searches return the same empty leaf, and the second leaves the pair list as it was, so
    // no keyframe can collect a vote. The reference is to a member and lives as long as the
    // vocabulary.
    const NodeBase& search(const IDescriptor&) const override { return leaf; }
    const NodeBase& search(const IDescriptor&, UUIDPairList&) const override { return leaf; }
    void print() const override {}
    std::vector<Insert> inserts;

private:
    struct Empty : NodeBase {
        const LeafDataMap& getLeafData() const override { return data; }
        SFType getNodeWeight() const override { return 0.0f; }
        uint32_t getID() const override { return 0; }
        LeafDataMap data;
    } leaf;
};

class NoFeatures : public FeatureExtractor {
public:
    void extract(const CV::Image8&, ObservationList& o) override { o.clear(); }
};

// Builds a core with its four stages but does not call init, so a test can also look at the state
// before it. The vocabulary pointer handed back does not own: the core does, and the pointer
// dangles once the core or its classifier is gone.
template <typename CORE>
std::unique_ptr<CORE> scripted(RecordingVocabulary*& vocabulary) {
    auto core = std::make_unique<CORE>();
    core->extractor = std::make_unique<NoFeatures>();
    auto v = std::make_unique<RecordingVocabulary>();
    // Taken before the move below, which leaves v null.
    vocabulary = v.get();
    core->classifier = std::move(v);
    core->retriever = std::make_unique<SimpleRetriever>(true, 0.5f, 5);
    core->poseEstimator = std::make_unique<RelativePoseEstimatorAgainstKeyframe>(NewRelocatorParams());
    return core;
}

// A map with keyframe 1 of four observations, one of them on a feature
// without a 3-D point, and eight features, two without one.
MapUPtr smallMap() {
    auto map = std::make_unique<Map>(uid(1, 99));
    const KeyframeUPtr& kf = map->createAddKeyframe(uid(2, 1));
    for (uint64_t i = 0; i < 8; ++i) {
        const FeatureUPtr& f = map->createAddFeature(uid(3, i + 1));
        // A depth of 0 is what makes a feature count as having no 3-D point in these tests.
        // Features 1 and 2 start that way.
        f->setPosition(AR::Math::Vec3F(1, 1, i < 2 ? 0.0f : 2.0f));
        f->setMeanDescriptor(Testing::descriptor(uint32_t(i)));
        // Features 5 to 8 get no observation. They count among the map's eight features but not
        // among the keyframe's four observations, which keeps the two cores' weights apart: 1/8
        // against 1/4.
        if (i >= 4)
            continue;
        const ObservationUPtr& o = map->createAddObservation(uid(4, i + 1));
        o->setDescriptor(Testing::descriptor(uint32_t(i)));
        kf->addObservation(o);
        f->addObservation(o);
    }
    // Observation 2's feature gets a 3-D point again: only observation 1's stays without.
    map->getFeatures().at(uid(3, 2))->setPosition(AR::Math::Vec3F(1, 1, 3));
    return map;
}

TEST(SingleFrameRelocatorCore, StoreMapWeighsByTheKeyframesObservations) {
    TempDir dir;
    // The core saves to a bare file name, so it lands in dir, where the test reads it back below.
    ScopedWorkingDirectory cwd(dir.path());
    RecordingVocabulary* v = nullptr;
    auto core = scripted<SingleFrameRelocatorCore>(v);
    core->init(NewRelocatorParams(), Rig(AR::CV::CalibrationInfo()));
    LogCapture log;
    const MapUPtr& map = core->addMap(smallMap());
    core->storeMap(map);
    // Observations 2, 3 and 4 go in; observation 1 is left out because its feature has depth 0.
    // The weight is still 1/4 and not 1/3: it is taken over all of the keyframe's observations,
    // not over those inserted.
    ASSERT_EQ(v->inserts.size(), 3u);
    for (const auto& i : v->inserts)
        EXPECT_EQ(i.weight, 0.25f);
    EXPECT_TRUE(log.contains("SingleFrameRelocator::storeMap - add keyframe 2, # observations 4, # inserted 3"));
    EXPECT_EQ(readFile(dir.file("hk_with_map.bin")), "vocabulary");
    // Emptied so that the next count covers storeKeyframe alone. That call does not filter by 3-D
    // point, hence four inserts where storeMap made three.
    v->inserts.clear();
    core->storeKeyframe(map->getKeyframes().at(uid(2, 1)));
    EXPECT_EQ(v->inserts.size(), 4u); // every observation of the keyframe
    EXPECT_TRUE(log.contains("map 1 has 1 keyframe after adding keyframe 2"));
}

TEST(FeatureCloudRelocatorCore, StoreMapWeighsByTheMapsFeatures) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    RecordingVocabulary* v = nullptr;
    auto core = scripted<FeatureCloudRelocatorCore>(v);
    core->init(NewRelocatorParams(), Rig(AR::CV::CalibrationInfo()));
    LogCapture log;
    MapUPtr map = smallMap();
    // Takes feature 2's point away again, so that two of the eight features lack one and 8 - 2 = 6
    // are inserted. The weight stays 1/8 = 0.125, over all features of the map.
    map->getFeatures().at(uid(3, 2))->setPosition(AR::Math::Vec3F(1, 1, 0.0f));
    core->storeMap(core->addMap(std::move(map)));
    ASSERT_EQ(v->inserts.size(), 6u);
    for (const auto& i : v->inserts)
        EXPECT_EQ(i.weight, 0.125f);
    EXPECT_TRUE(log.contains("FeatureCloudRelocator::storeMap - add # features 6"));
    EXPECT_EQ(readFile(dir.file("hk_with_map_cloud.bin")), "vocabulary");
    LogCapture errors(AR::Common::Logger::ERROR);
    // This core indexes features, not keyframes: the call ends in a logged assertion, and the test
    // carries on after it.
    core->storeKeyframe(nullptr);
    EXPECT_TRUE(errors.contains("AR_ASSERT false"));
}

TEST(RelocatorCores, UnwritableVocabularyFileIsLogged) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    // A directory in the file's place: the vocabulary cannot be written.
    std::filesystem::create_directory(dir.file("hk_with_map.bin"));
    std::filesystem::create_directory(dir.file("hk_with_map_cloud.bin"));
    RecordingVocabulary* v = nullptr;
    auto single = scripted<SingleFrameRelocatorCore>(v);
    auto cloud = scripted<FeatureCloudRelocatorCore>(v);
    const struct {
        IRelocatorCore* core;
        const char* line;
    } cases[] = {{single.get(), "SingleFrameRelocator::storeMap - failed to write the vocabulary hk_with_map.bin"},
                 {cloud.get(), "FeatureCloudRelocator::storeMap - failed to write the vocabulary hk_with_map_cloud.bin"}};
    for (const auto& c : cases) {
        c.core->init(NewRelocatorParams(), Rig(AR::CV::CalibrationInfo()));
        LogCapture log(AR::Common::Logger::ERROR);
        // The inserts go through as usual; it is the save at the end that returns false and has to
        // show up in the error log.
        c.core->storeMap(c.core->addMap(smallMap()));
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(RelocatorCores, RefuseToRunWithoutStagesMapOrFeatures) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    const AR::CV::Image8 image(AR::Math::Vec2I(64, 48), 0);
    Rig rig{AR::CV::CalibrationInfo()};
    // relocate is called here, so the rig gets a camera, unlike the empty rigs of the storing
    // tests.
    rig.push_back(Testing::makeCamera());
    RecordingVocabulary* v = nullptr;
    auto single = scripted<SingleFrameRelocatorCore>(v);
    auto cloud = scripted<FeatureCloudRelocatorCore>(v);
    std::vector<UUID> ids;
    // The casts give both elements one type, which a braced list in a range-for needs.
    for (IRelocatorCore* core : {static_cast<IRelocatorCore*>(single.get()), static_cast<IRelocatorCore*>(cloud.get())}) {
        // A marker identifier: whether it is still there after a call tells if relocate touched
        // the output list.
        ids = {uid(7, 7)};
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(core->relocate(image, &ids));
        EXPECT_TRUE(log.contains("- no initialisation"));
        core->init(NewRelocatorParams(), rig);
        EXPECT_FALSE(core->relocate(image, &ids));
        EXPECT_TRUE(log.contains("no map to relocalise against"));
        core->addMap(smallMap());
        // Drops the refusals logged so far, so that the checks below see just what a core with a
        // map reports.
        log.clear();
        // Nothing extracted: the single-frame core goes on to an empty estimation.
        const bool isSingle = core == static_cast<IRelocatorCore*>(single.get());
        // With no observations the single-frame core returns true and empties the list, while the
        // cloud core returns false and leaves the marker in place.
        EXPECT_EQ(core->relocate(image, &ids), isSingle);
        EXPECT_EQ(ids.empty(), isSingle);
        if (!isSingle) {
            EXPECT_TRUE(log.contains("FeatureCloudRelocator - 0 observation extracted"));
        }
        // Removes one stage from a core that is otherwise ready. The cloud core must name the
        // missing retriever too, although it would also fail for lack of observations.
        core->retriever.reset();
        EXPECT_FALSE(core->relocate(image, &ids));
        EXPECT_TRUE(log.contains("- no retriever"));
    }
}

TEST(RelocatorCores, DuplicateMapIdKeepsTheFirstMap) {
    LogCapture log(AR::Common::Logger::ERROR);
    SingleFrameRelocatorCore core;
    core.init(NewRelocatorParams(), Rig(AR::CV::CalibrationInfo()));
    const MapUPtr& first = core.addMap(smallMap());
    // Kept as a plain pointer because first is a reference to the core's own entry; comparing the
    // address shows that the second addMap did not replace the map.
    const Map* held = first.get();
    // smallMap gives each map the same identifier, so this one collides. The caller gets the entry
    // already stored, the error log shows the failed insertion, and the database still holds one
    // map.
    const MapUPtr& second = core.addMap(smallMap());
    EXPECT_EQ(second.get(), held);
    EXPECT_TRUE(log.contains("ret.second"));
    EXPECT_EQ(core.getMapDatabase()->size(), 1u);
}

TEST(RelocatorCores, IdentifierOrderComparesUnsignedBytes) {
    UUID a, b;
    // 0x80 is 128 unsigned but -128 as a signed byte. A signed comparison would put a before b and
    // reverse the order expected here.
    a.bytes[0] = 0x80;
    b.bytes[0] = 0x7F;
    EXPECT_FALSE(isUUIDLess(a, b));
    EXPECT_TRUE(isUUIDLess(b, a));
    EXPECT_FALSE(isUUIDLess(a, a));
}

// The QSD4 map of the data set, its trained vocabulary and frame 30.
struct DataSet {
    MapUPtr map;
    Rig rig{AR::CV::CalibrationInfo()};
    RelocData::Frame query;
    NewRelocatorParams params;

    // Uses EXPECT throughout because the ASSERT macros return from the function, which a
    // constructor does not allow. Construction therefore goes on after a failure, and the frame
    // list is checked before its first element is read.
    DataSet() {
        std::ifstream in(kVectors + "/relocset_QSD4.bin", std::ios::binary);
        EXPECT_GT(AR::Common::IO<MapUPtr>::read(in, map), 0u);
        const RelocData::Dataset d = RelocData::defaultDataset();
        EXPECT_TRUE(AR::SceneGen::makeRig(d.sequence.rig, rig));
        std::vector<RelocData::Frame> frames;
        // The predicate picks frame 30 alone, so frames[0] is that frame.
        EXPECT_TRUE(RelocData::renderFrames(d, [](int k) { return k == 30; }, frames));
        if (!frames.empty())
            query = frames[0];
        // Has to be set before core() runs, since the vocabulary is constructed from params.
        params.hkmeans.initFile = kVectors + "/hk_trained_qsd4.bin";
    }
    // The two cores share extractor, vocabulary and retriever types and differ in the pose
    // estimator. init comes last, when all stages are in place.
    template <typename CORE, typename ESTIMATOR>
    std::unique_ptr<CORE> core() {
        auto c = std::make_unique<CORE>();
        c->extractor = std::make_unique<QSD4Extractor>(params.qsd4Extractor);
        c->classifier = std::make_unique<HKmeansQSD4>(params);
        c->retriever = std::make_unique<SimpleRetriever>(params.simpleRetriever);
        c->poseEstimator = std::make_unique<ESTIMATOR>(params);
        c->init(params, rig);
        return c;
    }
    // Copies the frame's camera-from-world pose into the float pose type that poseError compares,
    // element by element.
    Testing::Pose truth() const {
        AR::Math::Matrix<float, 3, 3> r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r(i, j) = float(query.cameraFromWorld.rotation().matrix()(i, j));
        const auto& t = query.cameraFromWorld.translation();
        return Testing::Pose(AR::Math::SO3<float>(r), Testing::Vec3(float(t[0]), float(t[1]), float(t[2])));
    }
};

// Clean runs stay within 3.5 cm and 0.01 rad (identities drawn earlier in the
// process change the sampling order); the bounds leave a margin.
TEST(RelocatorCores, RelocaliseTheDataSetNearTheTruth) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    LogCapture log(AR::Common::Logger::WARNING);
    DataSet data;
    {
        auto core = data.core<SingleFrameRelocatorCore, RelativePoseEstimatorAgainstKeyframe>();
        // Gives the map away to the core, leaving data.map null. The second half of the test
        // therefore loads a data set of its own.
        core->storeMap(core->addMap(std::move(data.map)));
        std::vector<UUID> ids;
        EXPECT_TRUE(core->relocate(data.query.image, &ids));
        EXPECT_FALSE(ids.empty());
        EXPECT_TRUE(core->getRelocatedPoses().empty()); // the keyframe estimator keeps none
        const auto& kpi = core->poseEstimator->getKPI();
        // One query was run, so an average of 1 means that its sampling succeeded.
        EXPECT_EQ(kpi.getStats().at("ransac_success").frameAverage, 1.0f);
        Testing::Pose pose;
        // This estimator leaves no relocated pose to ask for, so the pose is read from its
        // statistics: six numbers as text, turned into a pose by the exponential map below.
        std::istringstream text(kpi.getStrings().at("pose0"));
        AR::Math::Vector<float, 6> xi;
        for (int i = 0; i < 6; ++i)
            text >> xi[i];
        float angle, distance;
        Testing::poseError(Testing::Pose::exp(xi), data.truth(), angle, distance);
        EXPECT_LT(distance, 0.05f);
        EXPECT_LT(angle, 0.02f);
    }
    DataSet cloudData;
    {
        auto core = cloudData.core<FeatureCloudRelocatorCore, RelativePoseEstimatorAgainstMap>();
        const MapUPtr& stored = core->addMap(MapUtils::ConvertToFeatureCloudMap(cloudData.map));
        core->storeMap(stored);
        std::vector<UUID> ids;
        EXPECT_TRUE(core->relocate(cloudData.query.image, &ids));
        // The cloud core reports the map that was matched, so the one stored identifier is
        // expected. ASSERT is used because the lookups below make sense only if it holds; poses.at
        // would throw on a missing entry.
        ASSERT_EQ(ids, std::vector<UUID>{stored->getID()});
        const auto poses = core->getRelocatedPoses();
        ASSERT_EQ(poses.count(stored->getID()), 1u);
        float angle, distance;
        Testing::poseError(poses.at(stored->getID()), cloudData.truth(), angle, distance);
        EXPECT_LT(distance, 0.05f);
        EXPECT_LT(angle, 0.02f);
    }
}

} // namespace
