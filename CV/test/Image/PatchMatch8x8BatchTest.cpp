#include "AR/CV/Image/PatchMatch8x8.h"

#include "../../../Common/test/LogCapture.h"
#include "PatchTestImages.h"

#include <nubo_test.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using AR::Common::Testing::LogCapture;

using AR::CV::Image8;
using AR::CV::PatchMatch8x8;
using AR::CV::RasterShapePtr;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using PM = PatchMatch8x8;
using PatchTestImages::patchAt;
using PatchTestImages::randomImage;

namespace {

class PatchMatchBatch : public ::testing::Test {
protected:
    void SetUp() override { nubo_test_set_kpe_units(2); }
    void TearDown() override { nubo_test_set_kpe_units(0); }
};


PM::CONFIG nccConfig() {
    PM::CONFIG c{};
    c.method = PM::NCC;
    c.minScore = 60.0f;
    c.min12x11Pixels = 0;
    c.noiseScoreScale = 70.0f;
    c.flags = PM::FLAG_NOISE_COV;
    return c;
}

struct Batch {
    std::vector<PM::Patch> patches;
    std::vector<Vec2I> centres;
    std::vector<RasterShapePtr> shapes;
};

// Templates taken near their centres, some centres at or beyond the border,
// every seventh with a 13-wide box, shapes per template or only the first.
Batch makeBatch(const Image8& img, size_t n, unsigned seed, bool shared,
                const std::vector<std::unique_ptr<AR::CV::RasterShape>>& pool) {
    std::mt19937 rng(seed);
    Batch b;
    for (size_t i = 0; i < n; ++i) {
        Vec2I c(int(4 + rng() % uint32_t(img.width() - 8)), int(4 + rng() % uint32_t(img.height() - 8)));
        if (i % 5 == 2) c = Vec2I(int(rng() % 8), c(1)); // near the left edge: clipped
        const int tx = std::min(std::max(c(0) + int(rng() % 5) - 2, 4), img.width() - 5);
        const int ty = std::min(std::max(c(1) + int(rng() % 5) - 2, 4), img.height() - 5);
        b.patches.push_back(patchAt(img, tx, ty));
        b.centres.push_back(c);
        if (shared && i > 0)
            b.shapes.push_back(nullptr);
        else
            b.shapes.push_back(pool[(i % 7 == 6) ? 3 : i % 3].get());
    }
    return b;
}

std::vector<std::unique_ptr<AR::CV::RasterShape>> shapePool() {
    std::vector<std::unique_ptr<AR::CV::RasterShape>> pool;
    pool.emplace_back(new AR::CV::RasterCircle(4));
    pool.emplace_back(new AR::CV::RasterBox(11, 11));
    pool.emplace_back(new AR::CV::RasterCircle(5));
    pool.emplace_back(new AR::CV::RasterBox(13, 5));
    return pool;
}

} // namespace

TEST_F(PatchMatchBatch, AgreesWithTheSequentialForm) {
    const Image8 img = randomImage(96, 72, 81);
    const auto pool = shapePool();
    auto pm = std::make_unique<PM>();
    auto ref = std::make_unique<PM>();
    for (size_t n : {1u, 4u, 9u, 100u})
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (shared ? " shared" : " own"));
            const Batch b = makeBatch(img, n, unsigned(n * 7 + shared), shared, pool);
            if (b.shapes[0] == pool[3].get()) continue;
            const PM::CONFIG cfg = nccConfig();
            std::vector<PM::MatchSmallVector> all(n), allRef(n);
            std::vector<PM::RESULT> results(n);
            ASSERT_EQ(pm->findAllBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, uint32_t(n),
                                         50.0f, all.data()),
                      PM::OK);
            ASSERT_EQ(ref->findAllBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                             uint32_t(n), 50.0f, allRef.data(), results.data()),
                      PM::OK);
            std::vector<PM::Match> best(n), bestRef(n);
            ASSERT_EQ(pm->findBestBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, uint32_t(n),
                                          best.data()),
                      PM::OK);
            ASSERT_EQ(ref->findBestBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                              uint32_t(n), bestRef.data()),
                      PM::OK);
            for (size_t i = 0; i < n; ++i) {
                const RasterShapePtr shape = b.shapes[i] ? b.shapes[i] : b.shapes[0];
                if (shape == pool[3].get()) {
                    ASSERT_EQ(all[i].size(), 1u);
                    EXPECT_EQ(all[i][0].score, float(PM::AREA_TOO_LARGE));
                    EXPECT_EQ(all[i][0].position, Vec2F(0, 0));
                    EXPECT_EQ(best[i].score, float(PM::AREA_TOO_LARGE));
                    continue;
                }
                ASSERT_EQ(all[i].size(), allRef[i].size()) << i;
                for (uint32_t k = 0; k < all[i].size(); ++k) {
                    EXPECT_EQ(all[i][k].position, allRef[i][k].position) << i;
                    EXPECT_EQ(all[i][k].score, allRef[i][k].score) << i;
                    EXPECT_EQ(all[i][k].measNoiseCov(0, 0), allRef[i][k].measNoiseCov(0, 0)) << i;
                }
                EXPECT_EQ(best[i].score, bestRef[i].score) << i;
                if (best[i].score > float(PM::OK)) {
                    EXPECT_EQ(best[i].position, bestRef[i].position) << i;
                }
                if (b.centres[i](0) < 8) {
                    EXPECT_EQ(best[i].score, float(PM::CLIPPING)) << i;
                }
            }
        }
}

TEST_F(PatchMatchBatch, BatchLevelCodesAndEmptyBatches) {
    const Image8 img = randomImage(64, 48, 91);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 20);
    const Vec2I centre(30, 20);
    PM::Match best{Vec2F(7, 7), 7.0f, {}};
    PM::MatchSmallVector all;
    const PM::CONFIG cfg = nccConfig();

    const AR::CV::RasterBox wide(13, 5), fits(5, 5);
    RasterShapePtr shapes[2] = {&wide, &fits};
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, cfg, 1, &best), PM::AREA_TOO_LARGE);
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 1, 0.0f, &all), PM::AREA_TOO_LARGE);
    RasterShapePtr none[1] = {nullptr};
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, none, cfg, 1, 0.0f, &all), PM::INVALID_SEARCH_REGION);
    EXPECT_EQ(pm->findBestBatchedRef(img, &patch, &centre, none, cfg, 1, &best), PM::INVALID_SEARCH_REGION);
    PM::CONFIG ssd = cfg;
    ssd.method = PM::SSD;
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, ssd, 1, &best), PM::INVALID_METHOD);

    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 0, 0.0f, &all), PM::OK);
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, cfg, 0, &best), PM::KPE_ERROR);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(best.score, 7.0f);

    // The wide area on the second template marks only that template.
    const PM::Patch two[2] = {patch, patch};
    const Vec2I centres[2] = {centre, centre};
    RasterShapePtr second[2] = {&fits, &wide};
    PM::MatchSmallVector out[2];
    ASSERT_EQ(pm->findAllBatched(img, two, centres, second, cfg, 2, 50.0f, out), PM::OK);
    ASSERT_EQ(out[0].size(), 1u);
    EXPECT_NEAR(out[0][0].position(0), 30.0f, 0.1f);
    EXPECT_NEAR(out[0][0].position(1), 20.0f, 0.1f);
    EXPECT_FLOAT_EQ(out[0][0].score, 128.0f);
    ASSERT_EQ(out[1].size(), 1u);
    EXPECT_EQ(out[1][0].score, float(PM::AREA_TOO_LARGE));
}

TEST_F(PatchMatchBatch, WithoutAVectorUnitTheKernelFails) {
    nubo_test_set_kpe_units(0);
    const Image8 img = randomImage(64, 48, 92);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 20);
    const Vec2I centre(30, 20);
    const AR::CV::RasterCircle circle(3);
    RasterShapePtr shapes[1] = {&circle};
    PM::MatchSmallVector all;
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, nccConfig(), 1, 0.0f, &all), PM::KPE_ERROR);
    EXPECT_TRUE(all.empty());
}

TEST_F(PatchMatchBatch, AtMostEightMatchesTheBestEight) {
    // A periodic image: the template matches at many places inside the area.
    Image8 img(Vec2I(64, 48), 0);
    std::mt19937 rng(93);
    unsigned char tile[3][3];
    for (auto& row : tile)
        for (auto& v : row) v = static_cast<unsigned char>(rng() & 255);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) img.atInternal(x, y) = static_cast<unsigned char>(tile[y % 3][x % 3] + (rng() % 4));
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 24);
    const Vec2I centre(30, 24);
    const AR::CV::RasterBox box(11, 11);
    RasterShapePtr shapes[1] = {&box};
    PM::MatchSmallVector all;
    PM::CONFIG cfg = nccConfig();
    cfg.flags = 0;
    ASSERT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 1, 20.0f, &all), PM::OK);
    ASSERT_EQ(pm->findAll(img, patch, centre, box, cfg, 20.0f), PM::OK);
    ASSERT_GT(pm->matches.size(), 8u);
    ASSERT_EQ(all.size(), 8u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(all[k].score, pm->matches[k].score);
}
