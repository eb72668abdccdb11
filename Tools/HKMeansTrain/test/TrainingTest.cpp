/*
 * Checks the stored vocabularies and the training code. The TestVectors cases load ready-made
 * files through fromFile; they do not train, so they show that those files still load and still
 * tell frames apart. The Training cases cover refusal of a root-only tree, image files read back
 * as the same pixels, and the failure paths of readFrames and parseKind. LogCapture lets them
 * assert which error lines appeared, or that none did.
 */
#include "HKMeansTrain/Training.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/SceneGen/Render.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace {

using namespace HKMeansTrain;
using namespace NewRelocator;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

std::string vectorPath(Kind kind) { return std::string(HKMEANS_TEST_VECTORS) + "/" + vectorFileName(kind); }

// Naming the file in the parameters is enough: the vocabulary's constructor loads it, so the tests
// never call init.
NewRelocatorParams fromFile(Kind kind) {
    NewRelocatorParams p;
    p.hkmeans.initFile = vectorPath(kind);
    return p;
}

TEST(TestVectors, BothVocabulariesLoad) {
    LogCapture log(AR::Common::Logger::ERROR);
    HKmeansQSD4 qsd4(fromFile(Kind::QSD4));
    EXPECT_EQ(qsd4.getDescriptorType(), DescriptorType::QSD4);
    // Ten children at the root agree with the default k in Options.
    EXPECT_EQ(qsd4.getRoot().children.size(), 10u);
    HKmeansPATCH patch(fromFile(Kind::PATCH));
    EXPECT_EQ(patch.getDescriptorType(), DescriptorType::PATCH);
    EXPECT_GT(patch.getRoot().children.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

// The training frames with noise, searched in the vocabulary that holds the
// training frames' observations: each frame's best-scoring keyframe, by the
// summed weights of the leaves its descriptors reach.
TEST(TestVectors, MostFramesRankTheirOwnKeyframeFirst) {
    const std::vector<AR::CV::Image8> frames = renderFrames(8, 640, 480);
    ASSERT_EQ(frames.size(), 8u);
    const NewRelocatorParams params;
    const auto extractor = makeExtractor(Kind::QSD4, params);
    TrainingSet set;
    collect(*extractor, frames, set);
    HKmeansQSD4 vocabulary(fromFile(Kind::QSD4));
    // Inserting records in the leaves which keyframes reach them. The search loop below reads
    // those entries back through getLeafData.
    for (const ObservationPtr o : set.observations)
        vocabulary.insert(*o, 1.0f);
    int ownFirst = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        AR::CV::Image8 query = frames[i];
        // The seed depends only on the frame index, so each frame gets its own noise and each run
        // gets the same.
        AR::SceneGen::addImageNoise(query, 3.0, uint32_t(100 + i));
        ObservationList observations;
        extractor->extract(query, observations);
        std::map<UUID, float> scores;
        for (const ObservationUPtr& o : observations) {
            // Each descriptor adds its leaf's weight to every keyframe entered there. If two
            // descriptors reach leaves of weight 0.5 and 0.2 that both list a keyframe, it scores
            // 0.7.
            const FeatureClassifier::NodeBase& leaf = vocabulary.search(*o->getDescriptor());
            for (const auto& entry : leaf.getLeafData())
                scores[entry.first] += leaf.getNodeWeight();
        }
        const auto best = std::max_element(scores.begin(), scores.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        // With no scores, best is the end iterator, and the line below must not dereference it.
        ASSERT_NE(best, scores.end());
        ownFirst += best->first == set.keyframes[i] ? 1 : 0;
    }
    // Up to two frames may rank another keyframe first, since noise can send descriptors to
    // different leaves.
    EXPECT_GE(ownFirst, 6) << "of 8 frames";
}

// A single observation gives the tree nothing to split, so train must stop before saving and the
// file must not exist.
TEST(Training, RootOnlyResultsAreRefused) {
    TempDir dir;
    LogCapture log(AR::Common::Logger::ERROR);
    TrainingSet set;
    const KeyframeUPtr& kf = set.map.createAddKeyframe(UUID(std::make_pair(uint64_t(1), uint64_t(0))));
    const ObservationUPtr& o = set.map.createAddObservation(UUID(std::make_pair(uint64_t(5), uint64_t(0))));
    o->setDescriptor(IDescriptorUPtr(std::make_unique<QSD4Descriptor>()));
    kf->addObservation(o);
    set.observations.push_back(o.get());
    Options options;
    options.out = dir.file("root.bin");
    EXPECT_FALSE(train(options, set));
    EXPECT_TRUE(log.contains("is only a root"));
    EXPECT_FALSE(std::ifstream(options.out).good());
    // Empties only the list that train reads; the map keeps its observation. This covers the case
    // of no input at all, with a second vocabulary class.
    set.observations.clear();
    options.kind = Kind::PATCH;
    EXPECT_FALSE(train(options, set));
}

TEST(Training, ImageFilesAreReadAsGreyFrames) {
    TempDir dir;
    const std::vector<AR::CV::Image8> frames = renderFrames(2, 160, 120);
    ASSERT_EQ(frames.size(), 2u);
    // PGM and PNG both store grey values without loss, so the comparison below can demand equal
    // pixels.
    ASSERT_TRUE(AR::CV::ImageIO::writePGM(AR::Common::Path(dir.file("a.pgm")), frames[0], false));
    ASSERT_TRUE(AR::CV::ImageIO::writePNG(AR::Common::Path(dir.file("b.png")), frames[1]));
    std::vector<AR::CV::Image8> read;
    ASSERT_TRUE(readFrames({dir.file("a.pgm"), dir.file("b.png")}, read));
    ASSERT_EQ(read.size(), 2u);
    for (size_t f = 0; f < 2; ++f) {
        ASSERT_EQ(read[f].size(), frames[f].size());
        // Each image is indexed by its own buffer width, which need not equal 160 or match the
        // other's. With a width of 160, pixel (3, 2) is at 2 * 160 + 3 = 323.
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(read[f].pixels()[size_t(y) * size_t(read[f].bufferSize()(0)) + size_t(x)],
                          frames[f].pixels()[size_t(y) * size_t(frames[f].bufferSize()(0)) + size_t(x)]);
    }
    // The frames differ: the view turns.
    EXPECT_NE(std::memcmp(frames[0].pixels(), frames[1].pixels(), 160 * 120), 0);
}

TEST(Training, UnreadableImagesAreReported) {
    LogCapture log(AR::Common::Logger::ERROR);
    std::vector<AR::CV::Image8> frames;
    EXPECT_FALSE(readFrames({"/nonexistent-training/frame.pgm"}, frames));
    EXPECT_TRUE(log.contains("cannot read the image /nonexistent-training/frame.pgm"));
    // Left unset on purpose of the check: the value compared below can only come from parseKind.
    Kind kind;
    EXPECT_TRUE(parseKind("patch", kind));
    EXPECT_EQ(kind, Kind::PATCH);
    EXPECT_FALSE(parseKind("sift", kind));
}

} // namespace
