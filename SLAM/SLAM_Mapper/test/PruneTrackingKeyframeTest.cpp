/*
 * Checks how redundant tracking keyframes are found and, on request, removed from a map, both end
 * to end and stage by stage. The end-to-end tests run the command through the mapper and read back
 * the files it writes to the working directory, which is why they enter a scratch directory first.
 * The stage tests call the same steps directly on a KeyframeIdDataMap: initialiseProcessingData
 * fills in scores and first statuses, the selection settles PROCESSING entries as TO_KEEP or
 * TO_DISCARD, and the writing and removing steps read those statuses. The stages share that map,
 * so their order matters.
 */
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"

#include "AR/CV/Image/ImageStack.h"

#include "CommandFixtures.h"
#include "RenderedWallMap.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using SLAM::Mapper::MapCommandPruneTrackingKeyframe;
using Prune = MapCommandPruneTrackingKeyframe;

// The files land in the working directory: a scratch one for the test.
class InScratchDirectory {
public:
    // The working directory belongs to the whole process, so two of these must not overlap in
    // different threads. The checks are EXPECT because the ASSERT macros return from the function,
    // which a constructor does not allow.
    InScratchDirectory() {
        EXPECT_NE(getcwd(mOld, sizeof(mOld)), nullptr);
        EXPECT_EQ(chdir(mDir.path().c_str()), 0);
    }
    // The body runs before mDir is destroyed, so the process has left the scratch directory by the
    // time the TempDir goes.
    ~InScratchDirectory() { EXPECT_EQ(chdir(mOld), 0); }
    std::string file(const char* name) const { return readFile(mDir.file(name)); }
    // True for a directory of that name as well as for a file.
    bool exists(const char* name) const {
        struct stat s;
        return stat(mDir.file(name).c_str(), &s) == 0;
    }
    const AR::Common::Testing::TempDir& dir() const { return mDir; }

private:
    AR::Common::Testing::TempDir mDir;
    // getcwd returns null if the path does not fit, which the constructor reports.
    char mOld[4096];
};

// The wall map of the pruning tests: five keyframes 1.5 m apart and a
// near-duplicate of the middle one (uid 6), and the grid.
struct PruneWall : WallMap {
    // The order of the positions gives the ids: keyframes[k] has uid k + 1, so the middle one at 0
    // is uid 3 and the near-duplicate at 0.05 is uid 6.
    void build() {
        for (float cx : {-3.f, -1.5f, 0.f, 1.5f, 3.f, 0.05f})
            addKeyframe(cx);
        addGrid();
    }
    // Callers pass a command fresh from new and neither delete nor touch it afterwards, so options
    // have to be set before this call. The result is 1 on success and -1 on failure.
    int run(MapCommandPruneTrackingKeyframe* command) {
        return mapper->runCommand(command, map->getMapInfo().id, "removeKeyframeLossy");
    }
};

TEST(PruneTrackingKeyframe, TheNearDuplicateGoesAndTheFilesSaySo) {
    PruneWall wall;
    wall.build();
    for (size_t k = 0; k < 6; ++k)
        ASSERT_EQ(wall.keyframes[k]->getObservations().size(), 63u) << k;
    InScratchDirectory scratch;
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(wall.run(new Prune()), 1);
    EXPECT_EQ(wall.map->getNumKeyframes(), 6u) << "removal is off by default";
    EXPECT_EQ(scratch.file("centre.csv"), "0.000000,0.000000,3.000000\n");

    // Exactly one of the middle keyframe (3) and its duplicate (6) is discarded.
    const std::string out = scratch.file("trackingPruningOutput.txt");
    // The middle keyframe and its duplicate see the same 63 points, so the test accepts either as
    // the one kept and builds the expected text from what it finds. The leading newline ties the
    // match to the start of a line. The third line of the file is the number of keyframes, here 6.
    const bool middleKept = out.find("\n3  1\n") != std::string::npos;
    const std::string expected = std::string("pruning tracking data\n1\n6\n1  1\n2  1\n3  ") + (middleKept ? "1" : "0") +
                                 "\n4  1\n5  1\n6  " + (middleKept ? "0" : "1") + "\n";
    EXPECT_EQ(out, expected);

    const std::string data = scratch.file("data.csv");
    size_t lines = 0;
    for (size_t at = 0; (at = data.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 6u);
    // "%d, %f,%f,%f,%f,%d": id, score, position, status (3 kept).
    const AR::Math::Vec3F position = wall.keyframes[0]->getInversePose().translation();
    EXPECT_FLOAT_EQ(position[0], -3.f);
    char tail[128];
    // The expected end of the first line: position with the six decimals of %f, then the status.
    // The score is left out because it depends on the rendered images.
    std::snprintf(tail, sizeof(tail), ",%f,%f,%f,3\n", double(position[0]), double(position[1]), double(position[2]));
    const std::string first = data.substr(0, data.find('\n') + 1);
    EXPECT_EQ(first.substr(0, 3), "1, ");
    // "1, " takes three characters, so the search from index 3 finds the comma that ends the
    // score, and the rest of the line is compared as text.
    EXPECT_EQ(first.substr(first.find(',', 3)), tail) << first;
    EXPECT_EQ(log.count("MapCommandPruneTrackingKeyframe::printBenchmarkingData() : begin"), 1u);
    EXPECT_EQ(log.count("MapCommandPruneTrackingKeyframe::printBenchmarkingData() : end"), 1u);
    EXPECT_EQ(log.count("AR INFO: Keyframe 6 : "), 1u);
    for (const char* text : {"Tracking pruning : ", "total time     : ", "init time      : ", "select time    : ",
                             "Succeeded pruning tracking keyframe"})
        EXPECT_EQ(log.count(text), 1u) << text;

    // With removal on, the discarded keyframe leaves the map.
    Prune* removing = new Prune();
    removing->mRemoveKeyframes = true;
    EXPECT_EQ(wall.run(removing), 1);
    EXPECT_EQ(wall.map->getNumKeyframes(), 5u);
}

TEST(PruneTrackingKeyframe, AverageNCCOfSharedPoints) {
    PruneWall wall;
    wall.build();
    Prune prune;
    int average = 0, count = 0;
    // Average and count come back through the references. The return value tells whether the
    // comparison could be made, not whether anything matched: two keyframes without common points
    // still give true.
    ASSERT_TRUE(prune.computeAverageNCC(wall.map, wall.keyframes[5]->getId(), wall.keyframes[2]->getId(), average, count));
    EXPECT_EQ(count, 63);
    // Above 110 over 63 common points meets rule 1 of isExplainedByKept, which is why one of this
    // pair can go.
    EXPECT_GT(average, 110) << "the duplicate shows the same patches";
    ASSERT_TRUE(prune.computeAverageNCC(wall.map, wall.keyframes[1]->getId(), wall.keyframes[2]->getId(), average, count));
    // At seven points a column the 63 observations make nine columns, and 6 x 7 = 42 of them are
    // shared. That is not more than 50, and less than trunc(0.8 x 63) = 50, so neither rule lets a
    // neighbour alone explain the middle keyframe.
    EXPECT_EQ(count, 42) << "six shared columns of seven";
    EXPECT_GT(average, 99) << "warped into the other view the patches still agree";
    ASSERT_TRUE(prune.computeAverageNCC(wall.map, wall.keyframes[0]->getId(), wall.keyframes[4]->getId(), average, count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(average, Prune::NO_MATCH) << "nothing in common";
    // An id that is not in the map is the case that returns false.
    EXPECT_FALSE(prune.computeAverageNCC(wall.map, KeyframeId(KeyframeId::UniqueId(77)), wall.keyframes[0]->getId(),
                                         average, count));
}

// Rule 1: above 110 over more than 50 points; rule 2: fewer than 50 points that
// make 80 % of the observations (trunc), above trunc(0.9 x 110) = 99.
TEST(PruneTrackingKeyframe, SelectionRuleBoundaries) {
    // Pairs on both sides of each bound. With 48 observations trunc(38.4) = 38 common points
    // suffice and 37 do not. Exactly 50 common points meet neither rule, whatever the average:
    // rule 1 wants more than 50, rule 2 fewer. With no observations 0 of 0 passes the share, and
    // the average has to turn it down.
    const struct {
        int average, common, observations;
        bool explained;
    } cases[] = {
        {111, 51, 200, true}, {110, 51, 200, false}, {111, 50, 200, false}, {128, 300, 300, true},
        {100, 40, 48, true},  {99, 40, 48, false},   {100, 38, 48, true},   {100, 37, 48, false},
        {100, 50, 50, false}, {111, 50, 60, false},  {-129, 0, 0, false},
    };
    Prune prune;
    for (const auto& c : cases)
        EXPECT_EQ(prune.isExplainedByKept(c.average, c.common, c.observations), c.explained)
            << c.average << " " << c.common << " of " << c.observations;
}

// sqrt(mean of dx^2 + dy^2 over pixels whose larger difference exceeds 5) / 256.
TEST(PruneTrackingKeyframe, BoxTextureAgainstClosedForms) {
    AR::CV::Image8 image;
    image.allocPixels(AR::Math::Vec2I(64, 48));
    // Rows are bufferSize()(0) apart, which may be more than the width, so the index must not use
    // 64.
    auto fill = [&](auto value) {
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] = (unsigned char)value(x, y);
    };
    // Stripes two pixels wide: only the edges count, each with dx^2 = 100^2.
    fill([](int x, int) { return (x / 2) % 2 ? 100 : 0; });
    // The mean runs over the counted pixels alone, so the flat ones do not dilute it and the
    // fractional corners do not matter: sqrt(10000) / 256 = 0.39.
    EXPECT_FLOAT_EQ(Prune::boxTexture(image, 10.7f, 5.2f, 40.9f, 30.1f), 100.f / 256.f);
    // A 2 x 2 checker over a box of even size from even corners: per parity
    // class 20000, 10000, 10000 and nothing.
    fill([](int x, int y) { return ((x / 2 + y / 2) % 2) ? 100 : 0; });
    // The upper bounds are exclusive after subtracting one: 21 gives x from 4 to 19 and 31 gives y
    // from 6 to 29. These 16 x 24 pixels hold the four parity classes equally often, so the mean
    // over the three that count is 40000 / 3, and the result about 0.45.
    EXPECT_FLOAT_EQ(Prune::boxTexture(image, 4.f, 6.f, 21.f, 31.f), float(std::sqrt(40000.0 / 3.0) / 256.0));
    // A ramp of 3 per pixel has no difference above 5.
    fill([](int x, int y) { return 3 * x + 0 * y; });
    // No pixel counts, and the result is 0 rather than a division by zero.
    EXPECT_EQ(Prune::boxTexture(image, 0.f, 0.f, 60.f, 40.f), 0.f);
    // Empty boxes, and a bound that truncates to -1: the whole image.
    fill([](int x, int) { return (x / 2) % 2 ? 100 : 0; });
    // The corners are crossed, as a box looks that starts at the far end of the image and waits
    // for observations to widen it.
    EXPECT_EQ(Prune::boxTexture(image, 64.f, 48.f, 0.f, 0.f), 0.f) << "no observation widened it";
    EXPECT_EQ(Prune::boxTexture(image, 20.f, 20.f, 21.f, 40.f), 0.f) << "x1 = 20, nothing below it";
    // -1.5 truncates to -1, and that one bound selects the whole image although the others make no
    // sensible box either.
    EXPECT_FLOAT_EQ(Prune::boxTexture(image, -1.5f, 100.f, -20.f, 0.f), 100.f / 256.f);
    EXPECT_EQ(Prune::boxTexture(image, -0.9f, 100.f, 1.f, 0.f), 0.f) << "-0.9 truncates to 0, not -1";
}

TEST(PruneTrackingKeyframe, AMapWithoutInlierPointsIsNotTouched) {
    PruneWall wall;
    wall.addKeyframe(0.f);
    SourceMapPoint::Ptr p = addPoint(*wall.map, AR::Math::Vec3F(0.f, 0.f, 3.f));
    // The point stays in the map, but as an outlier it does not count, so initialisation fails and
    // execute returns before it opens a file.
    wall.map->makeMapPointOutlier(p->getId());
    InScratchDirectory scratch;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(wall.run(new Prune()), -1);
    EXPECT_EQ(log.count("AR ERROR: MapCommandPruneTrackingKeyframe::initialiseProcessingData(): no points"), 1u);
    EXPECT_EQ(log.count("AR ERROR: MapCommandPruneTrackingKeyframe::execute() : initialisation failed"), 1u);
    for (const char* name : {"centre.csv", "data.csv", "trackingPruningOutput.txt"})
        EXPECT_FALSE(scratch.exists(name)) << name;
    EXPECT_EQ(wall.map->getNumKeyframes(), 1u);

    // execute is called without runCommand here, so the map id can be set by hand: first a name
    // the mapper does not know, then the default id, which prints as INVALID.
    Prune direct;
    direct.mMapId.id = AR::Common::RuntimeUniqueStringId(std::string("absent"));
    direct.mMapId.instance = 1;
    EXPECT_EQ(direct.execute(wall.mapper.get()), -1);
    EXPECT_EQ(log.count("AR ERROR: MapCommandPruneTrackingKeyframe::execute() : Invalid map id (absent)"), 1u);
    direct.mMapId = MapId();
    EXPECT_EQ(direct.execute(wall.mapper.get()), -1);
    EXPECT_EQ(log.count("MapCommandPruneTrackingKeyframe::execute() : Invalid map id (INVALID)"), 1u);
}

TEST(PruneTrackingKeyframe, PointsWithoutKeyframesWriteOnlyTheHeader) {
    PruneWall wall;
    addPoint(*wall.map, AR::Math::Vec3F(1.f, 2.f, 4.f));
    InScratchDirectory scratch;
    // Having no keyframes is no error, unlike having no points: the command succeeds, the count in
    // the results is 0, and the centre is the single point itself.
    EXPECT_EQ(wall.run(new Prune()), 1);
    EXPECT_EQ(scratch.file("data.csv"), "");
    EXPECT_EQ(scratch.file("trackingPruningOutput.txt"), "pruning tracking data\n1\n0\n");
    EXPECT_EQ(scratch.file("centre.csv"), "1.000000,2.000000,4.000000\n");
}

TEST(PruneTrackingKeyframe, AnUnwritableResultsFileFailsTheCommand) {
    PruneWall wall;
    wall.build();
    InScratchDirectory scratch;
    // A directory under the file's name makes opening it for writing fail for any user, root
    // included, which permissions alone would not do.
    ASSERT_EQ(mkdir(scratch.dir().file("trackingPruningOutput.txt").c_str(), 0700), 0);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(wall.run(new Prune()), -1);
    EXPECT_EQ(log.count("MapCommandPruneTrackingKeyframe::writePruningResults() : failed to open "
                        "trackingPruningOutput.txt"),
              1u);
    EXPECT_EQ(log.count("MapCommandPruneTrackingKeyframe::execute() : removing keyframes failed"), 1u);
}

// Scores: without an image (texture on) or without usable observations 0,
// and discarded at once; a keyframe at the map centre has no direction to it:
// its score is not a number, it is never picked and stays PROCESSING.
TEST(PruneTrackingKeyframe, ScoresThatDiscardAtOnceAndOneThatIsNeverPicked) {
    PruneWall wall;
    wall.addKeyframe(-1.5f);
    wall.addKeyframe(1.5f, false); // no image
    wall.addGrid();
    KeyframeRecipe atCentre;
    atCentre.uid = 3;
    // The grid is centred on (0, 0, 3), and the extra point below lies there too, so the vector
    // from this camera to the map centre has length zero.
    atCentre.cameraToWorld = poseAt(0.f, 0.f, 3.f);
    atCentre.camera = keyframeCamera(wall.scene.rig, 0);
    SourceKeyframe::Ptr centre = addKeyframe(*wall.map, atCentre);
    AR::CV::Image8 flat;
    // The image is there so that this keyframe is not discarded at once for lacking one, and its
    // score gets as far as the undefined direction.
    flat.allocPixels(AR::Math::Vec2I(FinderFixture::kWidth, FinderFixture::kHeight));
    centre->cameraImage = AR::CV::ImageStackT::createWithOwnership(flat, 1);
    SourceMapPoint::Ptr ahead = addPoint(*wall.map, AR::Math::Vec3F(0.f, 0.f, 3.f));
    ahead->normalEstimationStatus = SourceMapPoint::HISTOGRAM;
    wall.points.push_back(ahead);
    // An observation placed by hand: the point sits at the camera centre's depth 0.
    const ObservationId obs = ahead->addObservation(centre.get(), AR::Math::Vec2F(10.f, 10.f), AR::Math::Vec2F(0, 0), 0.f);
    // An observation is recorded on both sides: the point has handed out the id, and the keyframe
    // gets a record with the point's id and that same id.
    SourceKeyframe::Observation record;
    record.mapPointId = ahead->getId();
    record.observationId = obs;
    centre->addObservation(record);

    Prune prune;
    Prune::KeyframeIdDataMap data;
    InScratchDirectory scratch;
    ASSERT_TRUE(prune.initialiseProcessingData(wall.map, data));
    ASSERT_EQ(data.size(), 3u);
    const auto& rendered = data[wall.keyframes[0]->getId()];
    const auto& imageless = data[wall.keyframes[1]->getId()];
    const auto& central = data[centre->getId()];
    EXPECT_GT(rendered.mScore, 0.f);
    EXPECT_EQ(rendered.mStatus, Prune::PROCESSING);
    EXPECT_EQ(imageless.mScore, 0.f);
    EXPECT_EQ(imageless.mStatus, Prune::TO_DISCARD);
    EXPECT_TRUE(std::isnan(central.mScore));
    EXPECT_EQ(central.mStatus, Prune::PROCESSING);
    // The selection succeeds although one entry is left undecided.
    ASSERT_TRUE(prune.selectTrackingKeyframeSubsetNCC(wall.map, data));
    EXPECT_EQ(data[wall.keyframes[0]->getId()].mStatus, Prune::TO_KEEP);
    EXPECT_EQ(data[centre->getId()].mStatus, Prune::PROCESSING) << "never picked";
    LogCapture log(AR::Common::Logger::ERROR);
    ASSERT_TRUE(prune.writePruningResults(AR::Common::Path(std::string("out.txt")), data));
    // The entry still PROCESSING is written as 1, as if kept; the failed assertion is logged once
    // and does not stop the writing.
    EXPECT_EQ(scratch.file("out.txt"), "pruning tracking data\n1\n3\n1  1\n2  0\n3  1\n");
    EXPECT_EQ(log.count("AR_ASSERT status == TO_DISCARD || status == TO_KEEP"), 1u);

    // Without texture weighting the imageless keyframe scores by its observations.
    Prune untextured;
    untextured.mUseImageTexture = false;
    Prune::KeyframeIdDataMap plain;
    ASSERT_TRUE(untextured.initialiseProcessingData(wall.map, plain));
    EXPECT_GT(plain[wall.keyframes[1]->getId()].mScore, 0.f);
    EXPECT_EQ(plain[wall.keyframes[1]->getId()].mStatus, Prune::PROCESSING);
}

TEST(PruneTrackingKeyframe, TheBestScoreFirstAndTheSmallerIdOnATie) {
    Prune prune;
    Prune::KeyframeIdDataMap data;
    auto entry = [&](uint16_t uid, float score, uint8_t status) {
        Prune::KeyframeData& d = data[KeyframeId(KeyframeId::UniqueId(uid), KeyframeId::SlotId(uid))];
        d.mScore = score;
        d.mStatus = status;
    };
    // Entry 4 goes in before 2, so insertion order cannot settle the tie in favour of 2. Entry 1
    // has the best score of all, but its status takes it out of the choice.
    entry(4, 2.f, Prune::PROCESSING);
    entry(2, 2.f, Prune::PROCESSING);
    entry(1, 9.f, Prune::TO_DISCARD);
    entry(3, std::nanf(""), Prune::PROCESSING);
    EXPECT_EQ(prune.selectNextBestKeyframe(data).getUniqueId().get(), 2);
    data[KeyframeId(KeyframeId::UniqueId(2), KeyframeId::SlotId(2))].mStatus = Prune::TO_KEEP;
    EXPECT_EQ(prune.selectNextBestKeyframe(data).getUniqueId().get(), 4);
    data[KeyframeId(KeyframeId::UniqueId(4), KeyframeId::SlotId(4))].mStatus = Prune::TO_KEEP;
    // An id without a valid unique id says that nothing is left to pick.
    EXPECT_FALSE(prune.selectNextBestKeyframe(data).isUniqueIdValid()) << "a score that is not a number is never picked";

    // The minimum overrides an earlier choice: entry 2 was TO_KEEP, and its score of 2 does not
    // exceed the bound of 2.
    prune.discardKeyframeBelowScore(data, 2.f);
    EXPECT_EQ(data[KeyframeId(KeyframeId::UniqueId(2), KeyframeId::SlotId(2))].mStatus, Prune::TO_DISCARD)
        << "not above the minimum";
    EXPECT_EQ(data[KeyframeId(KeyframeId::UniqueId(3), KeyframeId::SlotId(3))].mStatus, Prune::PROCESSING);
}

// Removing one member of a stereo group removes the group, the kept member too.
TEST(PruneTrackingKeyframe, RemovalTakesWholeGroups) {
    ConfiguredMapper c;
    StandInMapper mapper(c.config);
    SyntheticMap synthetic(mapper, "groups");
    Prune prune;
    Prune::KeyframeIdDataMap data;
    for (size_t i = 0; i < synthetic.keyframes.size(); ++i) {
        Prune::KeyframeData& d = data[synthetic.keyframes[i]->getId()];
        d.mKeyframe = SourceKeyframe::ConstPtr(synthetic.keyframes[i].get());
        // Five keyframes get the statuses keep, discard, keep, PROCESSING, discard. After the
        // removal 2 and 3 remain in the map.
        d.mStatus = i == 1 || i == 4 ? Prune::TO_DISCARD : i == 3 ? Prune::PROCESSING : Prune::TO_KEEP;
    }
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_TRUE(prune.removeKeyframes(synthetic.map, data));
    EXPECT_EQ(synthetic.map->getNumKeyframes(), 2u) << "0 went with its secondary 1, and 4";
    EXPECT_NE(synthetic.map->getKeyframeSet().getKeyframe(synthetic.keyframes[2]->getId()), nullptr);
    EXPECT_NE(synthetic.map->getKeyframeSet().getKeyframe(synthetic.keyframes[3]->getId()), nullptr)
        << "an entry still PROCESSING is left alone";
    EXPECT_EQ(log.count("AR_ASSERT status == TO_DISCARD || status == TO_KEEP"), 1u);
    // The reference of a discarded entry is released, while that of entry 0 stays, although its
    // keyframe has left the map with the group.
    EXPECT_FALSE(data[synthetic.keyframes[1]->getId()].mKeyframe);
    EXPECT_TRUE(data[synthetic.keyframes[0]->getId()].mKeyframe) << "kept entries keep their reference";
}

} // namespace
