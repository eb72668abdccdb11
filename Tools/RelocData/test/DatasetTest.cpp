// The data set against its own truth: the stand-in descriptor's closed forms,
// the maps' 3-D features on the rendered surfaces, the files read back.
#include "RelocData/Dataset.h"
#include "RelocData/GradientHistogram.h"

#include "NewRelocator/Benchmark/QZWDetNetHardNetExtractor.h"
#include "NewRelocator/BinaryIO.h"
#include "NewRelocator/Testing/MapFileWriter.h"

#include "AR/SceneGen/Rig.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::TempDir;

TEST(GradientHistogram, ARampPutsEveryCellsMassInOneBin) {
    // Brightness rising to the right: every gradient points along +x (angle 0,
    // which lands in bin 4 of the turn from -pi), with magnitude 2 per pixel.
    AR::CV::Image8 image(AR::Math::Vec2I(64, 64), 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.pixels()[size_t(y) * 64 + size_t(x)] = static_cast<unsigned char>(2 * x);
    DLNETDescriptor d;
    float strength = 0.0f;
    ASSERT_TRUE(RelocData::gradientHistogram(image, 32.0f, 32.0f, d, strength));
    EXPECT_FLOAT_EQ(strength, 4.0f); // central differences of a slope of 2
    for (int cell = 0; cell < 16; ++cell)
        for (int bin = 0; bin < 8; ++bin)
            EXPECT_FLOAT_EQ(d.data[cell * 8 + bin], bin == 4 ? 0.25f : 0.0f) << cell << " " << bin;
    // The patch and its border must fit: 9 pixels left and above, 8 right and below.
    EXPECT_FALSE(RelocData::gradientHistogram(image, 8.0f, 32.0f, d, strength));
    EXPECT_TRUE(RelocData::gradientHistogram(image, 9.0f, 32.0f, d, strength));
    EXPECT_FALSE(RelocData::gradientHistogram(image, 56.0f, 32.0f, d, strength));
    EXPECT_TRUE(RelocData::gradientHistogram(image, 55.0f, 32.0f, d, strength));
    EXPECT_FALSE(RelocData::gradientHistogram(image, NAN, 32.0f, d, strength));
}

class Data : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dataset = new RelocData::Dataset(RelocData::defaultDataset());
        frames = new std::vector<RelocData::Frame>();
        ASSERT_TRUE(RelocData::renderFrames(*dataset, [](int k) { return k == 9 || k == 30; }, *frames));
        ASSERT_EQ(frames->size(), 2u);
    }
    static void TearDownTestSuite() {
        delete frames;
        delete dataset;
    }
    static RelocData::Dataset* dataset;
    static std::vector<RelocData::Frame>* frames;
};
RelocData::Dataset* Data::dataset = nullptr;
std::vector<RelocData::Frame>* Data::frames = nullptr;

// Every feature, moved by its keyframe's pose, projects back onto its
// observation and lies on the surface the renderer saw there.
TEST_F(Data, FeaturesLieWhereTheirRaysMeetTheScene) {
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    ASSERT_TRUE(AR::SceneGen::makeRig(dataset->sequence.rig, rig));
    for (const std::string& kind : {std::string("QSD4"), std::string("DLNET")}) {
        MapUPtr map;
        ASSERT_TRUE(RelocData::buildMap(*dataset, {(*frames)[0]}, kind, map));
        ASSERT_EQ(map->getKeyframes().size(), 1u);
        const Keyframe& kf = *map->getKeyframes().begin()->second;
        ASSERT_GT(kf.getObservations().size(), 100u) << kind;
        double worst = 0.0;
        for (const UUID& id : kf.getObservations()) {
            const Observation& o = *map->getObservations().at(id);
            const AR::Math::Vec3F& p = o.getFeature()->getPosition();
            const AR::Math::Vector<double, 3> c = (*frames)[0].cameraFromWorld * AR::Math::Vector<double, 3>(p[0], p[1], p[2]);
            AR::Math::Vector<double, 2> px;
            ASSERT_TRUE(rig[0].getIntrinsics().tryProjectToPix(c, px));
            worst = std::max(worst, std::hypot(px[0] - o.getPosPix()[0], px[1] - o.getPosPix()[1]));
            EXPECT_EQ(o.getDescriptor()->getType(), kind == "DLNET" ? DescriptorType::DLNET : DescriptorType::QSD4);
        }
        EXPECT_LT(worst, 0.01) << kind;
        // The keyframe's pose is the truth.
        const auto& t = kf.getPose().translation();
        const auto& truth = (*frames)[0].cameraFromWorld.translation();
        EXPECT_NEAR(t[0], truth[0], 1e-5);
        EXPECT_NEAR(t[2], truth[2], 1e-5);
    }
}

TEST_F(Data, PrecomputedFilesReadBackAsTheExtractorsObservations) {
    TempDir dir;
    ASSERT_TRUE(RelocData::writePrecomputed(dir.path(), {(*frames)[1]}, 50));
    NewRelocatorParams::QZWDetNetHardNetExtractorConfig cfg;
    cfg.rootFolder = dir.path();
    cfg.thResponse = 0.0f;
    QZWDetNetHardNetExtractor reader(cfg);
    ObservationList read;
    AR::CV::Image8 image = (*frames)[1].image;
    image.setDataTimestamp((*frames)[1].stamp);
    reader.extract(image, read);
    ASSERT_EQ(read.size(), 50u);
    // Strongest first; each descriptor is the stand-in of its keypoint.
    for (size_t i = 0; i < read.size(); ++i) {
        DLNETDescriptor d;
        float strength = 0.0f;
        ASSERT_TRUE(RelocData::gradientHistogram((*frames)[1].image, read[i]->getPosPix()[0], read[i]->getPosPix()[1], d,
                                                 strength));
        EXPECT_EQ(read[i]->getDescriptor()->getDistance(d), 0.0f) << i;
    }
}

// A feature file that opens but takes no bytes (a full disk) fails the
// write; the extractor would otherwise find an empty file for the frame.
TEST_F(Data, LostFeatureFilesAreAFailedWrite) {
    if (std::FILE* probe = std::fopen("/dev/full", "w"))
        std::fclose(probe);
    else
        GTEST_SKIP() << "no /dev/full";
    for (const char* kind : {"kps", "desc"}) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("kps").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("desc").c_str(), 0755), 0);
        const std::string name = std::string(kind) + "/" + std::to_string((*frames)[1].stamp) + ".txt";
        ASSERT_EQ(symlink("/dev/full", dir.file(name).c_str()), 0);
        EXPECT_FALSE(RelocData::writePrecomputed(dir.path(), {(*frames)[1]}, 50)) << kind;
    }
}

TEST_F(Data, MapFileReadsBack) {
    TempDir dir;
    MapUPtr map;
    ASSERT_TRUE(RelocData::buildMap(*dataset, *frames, "HCDPATCH", map));
    const std::string file = dir.file("m.bin");
    {
        std::ofstream out(file, std::ios::binary);
        ASSERT_GT(NewRelocator::Testing::MapFileWriter::writeMap(out, *map), 0u);
    }
    std::ifstream in(file, std::ios::binary);
    MapUPtr back;
    ASSERT_GT(AR::Common::IO<MapUPtr>::read(in, back), 0u);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getKeyframes().size(), 2u);
    EXPECT_EQ(back->getFeatures().size(), map->getFeatures().size());
    MapUPtr none;
    EXPECT_FALSE(RelocData::buildMap(*dataset, *frames, "SIFT", none));
}

} // namespace
