/*
 * Checks the debug bitmaps that dumpCornersToBitmaps writes: which files appear, how corners are
 * drawn and how calls are numbered. The fixture moves the process into a fresh temporary
 * directory, because the dump goes to the relative path "dump/". Tests plant keypoints straight
 * into levelKeypoints, dump a small pyramid and read single BMP pixels back. The call number is
 * shared by the detectors of the process, so it runs on from one test to the next.
 */
#include "FASTHarrisTestSupport.h"

#include <gtest/gtest.h>

#include "AR/CV/Image/ImageIO.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace fastharris_test;
using AR::Math::Vec2S;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// BGR of pixel (x, y) of a 24-bit bottom-up BMP.
std::string bmpPixel(const std::string& file, int width, int height, int x, int y) {
    std::ifstream f(file, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    // BMP rows are padded to a multiple of 4 bytes: width 16 gives 48 bytes, width 1 gives 4
    // rather than 3. The pixel data starts after 54 header bytes with the bottom row, hence height
    // - 1 - y below.
    const int rowBytes = (width * 3 + 3) & ~3;
    return b.substr(54 + size_t(height - 1 - y) * rowBytes + size_t(x) * 3, 3);
}

// Gives each test its own working directory with an empty "dump" folder, so that files from an
// earlier test cannot satisfy or spoil an existence check.
class FASTHarrisDump : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fastharrisdumpXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("dump", 0750), 0);
    }
    // Leaves the directory before deleting it. The fixed prefix is 19 characters long, so the size
    // test demands at least part of the random suffix before anything is removed.
    void TearDown() override {
        ASSERT_EQ(chdir(oldDir), 0);
        // Only the directory this fixture made.
        if (dir.rfind("/tmp/fastharrisdump", 0) == 0 && dir.size() > 19)
            std::filesystem::remove_all(dir);
    }
    std::string dir;
    char oldDir[4096];
};

// Expects the number 0000 first, so no other dump may have run earlier in the process. The four
// later calls on two detectors then use up 0001 to 0003 in order.
TEST_F(FASTHarrisDump, WritesLevelFilesMarksAndNumbersCalls) {
    const std::string black("\x00\x00\x00", 3);
    FASTHarris::CONFIG c = sceneConfig(1, false);
    FASTHarris d(c);
    AR::CV::Image8 flat(Vec2I(16, 32), 0);
    FASTHarris::ImagePyramid p = pyramidOf(flat, 1);
    auto& k0 = d.levelKeypoints(0);
    k0.push_back(FASTHarris::Keypoint(Vec2I(2, 10), 1, Vec2S(0, 0)));  // marked, arm on column 0
    k0.push_back(FASTHarris::Keypoint(Vec2I(1, 20), 1, Vec2S(0, 0)));  // too close to the border
    k0.push_back(FASTHarris::Keypoint(Vec2I(13, 5), 1, Vec2S(0, 0)));  // width - 3: marked
    k0.push_back(FASTHarris::Keypoint(Vec2I(14, 25), 1, Vec2S(0, 0))); // width - 2: not marked
    d.levelKeypoints(2).push_back(FASTHarris::Keypoint(Vec2I(3, 3), 1, Vec2S(0, 0))); // no level 2 here
    d.dumpCornersToBitmaps(p);
    ASSERT_TRUE(exists("dump/FASTHARRIS_0000_level0.pgm"));
    const std::string bmp = "dump/FASTHARRIS_0000_level0.bmp";
    ASSERT_TRUE(exists(bmp));
    EXPECT_FALSE(exists("dump/FASTHARRIS_0000_level2.pgm"));
    EXPECT_FALSE(exists("dump/FASTHARRIS_0000.bmp"));
    // A mark reaches two pixels from its centre: the corner at (2, 10) colours (0, 10) and (2, 8),
    // while the diagonal neighbour (1, 9) stays black. Likewise (13, 5) reaches column 15, the
    // last one.
    EXPECT_NE(bmpPixel(bmp, 16, 32, 0, 10), black);
    EXPECT_NE(bmpPixel(bmp, 16, 32, 2, 8), black);
    EXPECT_EQ(bmpPixel(bmp, 16, 32, 1, 9), black);
    EXPECT_EQ(bmpPixel(bmp, 16, 32, 1, 20), black);
    EXPECT_NE(bmpPixel(bmp, 16, 32, 15, 5), black);
    EXPECT_EQ(bmpPixel(bmp, 16, 32, 14, 25), black);

    SquareScene scene(160, 120, 20, 40);
    FASTHarris::ImagePyramid sp = pyramidOf(scene.image, 1);
    FASTHarris::STATS stats{};
    d.levelKeypoints(2).clear();
    // Detection fills getKeypoints, and with it the next dump also writes the bitmap without a
    // level suffix, which the first call did not.
    d.detect(sp, stats, false);
    ASSERT_FALSE(d.getKeypoints().empty());
    d.levelKeypoints(1).clear();
    d.dumpCornersToBitmaps(sp);
    EXPECT_TRUE(exists("dump/FASTHARRIS_0001_level0.pgm"));
    EXPECT_TRUE(exists("dump/FASTHARRIS_0001_level0.bmp"));
    EXPECT_TRUE(exists("dump/FASTHARRIS_0001.bmp"));
    EXPECT_FALSE(exists("dump/FASTHARRIS_0001_level1.pgm"));

    // A second detector without corners writes nothing, yet takes number 0002, so the next call of
    // d gets 0003.
    FASTHarris empty(c);
    empty.dumpCornersToBitmaps(sp);
    EXPECT_FALSE(exists("dump/FASTHARRIS_0002_level0.pgm"));
    d.dumpCornersToBitmaps(sp);
    EXPECT_TRUE(exists("dump/FASTHARRIS_0003_level0.pgm")) << "the empty call still counted";
}

// The 24-bit BMP pixel that writeBMP makes of one RGB565 value.
std::string bmpOf(unsigned short rgb565) {
    // Sends the colour through the same writer as the dump, so the test need not know how 5 and 6
    // bit channels are widened to 8. The file lands in the fixture's directory and is overwritten
    // on each call.
    AR::CV::Image<unsigned short> one(Vec2I(1, 1), rgb565);
    EXPECT_TRUE(AR::CV::ImageIO::writeBMP(AR::Common::Path("reference.bmp"), one, true));
    return bmpPixel("reference.bmp", 1, 1, 0, 0);
}

TEST_F(FASTHarrisDump, GreyBecomesRgb565AndMarksArePlusesOnTheirOwnLevel) {
    FASTHarris::CONFIG c = sceneConfig(2, false);
    FASTHarris d(c);
    AR::CV::Image8 grey(Vec2I(32, 32), 200);
    FASTHarris::ImagePyramid p = pyramidOf(grey, 2);
    ASSERT_EQ(p.level(1).width(), 16);
    d.levelKeypoints(0).clear();
    d.levelKeypoints(1).clear();
    d.levelKeypoints(2).clear();
    d.levelKeypoints(1).push_back(FASTHarris::Keypoint(Vec2I(4, 6), 1, Vec2S(0, 0)));
    d.dumpCornersToBitmaps(p);
    std::string bmp;
    // The number depends on how many dumps ran before, so it is searched for. The directory is
    // new, so only this test's single call can match.
    for (int n = 0; n < 10000 && bmp.empty(); ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "dump/FASTHARRIS_%04d_level1.bmp", n);
        if (exists(name)) bmp = name;
    }
    ASSERT_FALSE(bmp.empty());
    // 200 is red 25, green 50, blue 25 of 31, 63, 31; the mark is 0xFC10.
    const std::string greyPixel = bmpOf(static_cast<unsigned short>((25 << 11) | (50 << 5) | 25));
    const std::string mark = bmpOf(0xFC10);
    ASSERT_NE(greyPixel, mark);
    const struct {
        int x, y;
        bool marked;
    } cases[] = {{4, 6, true},  {2, 6, true},  {6, 6, true},  {4, 4, true},  {4, 8, true},
                 {1, 6, false}, {7, 6, false}, {4, 3, false}, {4, 9, false}, {5, 7, false}};
    for (const auto& k : cases)
        EXPECT_EQ(bmpPixel(bmp, 16, 16, k.x, k.y), k.marked ? mark : greyPixel) << k.x << "," << k.y;
    // The last 10 characters are "level1.bmp"; swapping them gives the level 0 name with the same
    // call number.
    EXPECT_FALSE(exists(bmp.substr(0, bmp.size() - 10) + "level0.bmp")) << "level 0 had no corners";
}

// Two calls with the same number would write the same file name, and fewer than 4 * 10 = 40 files
// would remain. Each thread has its own detector with one corner, so that every call has something
// to write; only the pyramid is shared, as const.
TEST_F(FASTHarrisDump, CallsFromSeveralThreadsNeverShareANumber) {
    FASTHarris::CONFIG c = sceneConfig(1, false);
    AR::CV::Image8 flat(Vec2I(16, 16), 0);
    const FASTHarris::ImagePyramid p = pyramidOf(flat, 1);
    std::vector<std::unique_ptr<FASTHarris>> detectors;
    for (int t = 0; t < 4; ++t) {
        detectors.emplace_back(new FASTHarris(c));
        detectors.back()->levelKeypoints(0).push_back(FASTHarris::Keypoint(Vec2I(5, 5), 1, Vec2S(0, 0)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) detectors[size_t(t)]->dumpCornersToBitmaps(p);
        });
    for (std::thread& t : threads) t.join();
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator("dump"))
        files += e.path().string().find("_level0.pgm") != std::string::npos ? 1 : 0;
    EXPECT_EQ(files, 40);
}

} // namespace
