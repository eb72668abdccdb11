#include "AR/SceneGen/Render.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace AR {
namespace SceneGen {
namespace {

using SE3 = Math::SE3<double>;
using V2 = Math::Vector<double, 2>;
using SO3 = Math::SO3<double>;
const double kQuarter = 1.57079632679489662;

RigConfig tinyRig() {
    RigConfig c;
    c.width = 64;
    c.height = 48;
    c.fx = 40.0;
    c.fy = 41.0;
    c.cx = 31.7;
    c.cy = 23.2;
    return c;
}

// The body pose that puts cam0 at the world origin with the world's axes.
SE3 cam0AtOrigin(const RigConfig& c) { return c.bodyToCam0.inverse(); }

// A rig, its renderer and an empty scene.
struct TinyRig {
    RigConfig rc;
    Rig rig{CV::CalibrationInfo()};
    Renderer renderer;
    Scene scene;
    TinyRig(int supersample, const RigConfig& config = tinyRig()) : rc(config) {
        EXPECT_TRUE(makeRig(rc, rig));
        EXPECT_TRUE(renderer.init(rig, rc, supersample));
    }
};

TexturedRect wall(double depth, double cell) {
    TexturedRect r;
    r.origin = Vec3(-2.0, -1.5, depth);
    r.axisU = Vec3(1.0, 0.0, 0.0);
    r.axisV = Vec3(0.0, 1.0, 0.0);
    r.sizeU = 4.0;
    r.sizeV = 3.0;
    r.texture = 5;
    r.cellSize = cell;
    return r;
}

int at(const CV::Image8& im, int x, int y) { return im.pixels()[size_t(y) * im.bufferSize()(0) + x]; }
float at(const CV::Image<float>& im, int x, int y) { return im.pixels()[size_t(y) * im.bufferSize()(0) + x]; }

// Position of a step edge crossing row y (or column x when vertical is
// false) near c, from the area the bright or dark side covers in the pixels.
double edgeFromCoverage(const CV::Image8& im, double c, int line, bool alongRow) {
    const int c0 = int(std::lround(c));
    auto v = [&](int k) { return double(alongRow ? at(im, k, line) : at(im, line, k)); };
    const double lo = v(c0 - 3), hi = v(c0 + 3);
    double covered = 0.0;
    for (int k = c0 - 2; k <= c0 + 2; ++k) covered += (v(k) - lo) / (hi - lo);
    return c0 + 2.5 - covered;
}

// Where the cell junction appears in the image: the vertical edge on rows
// two above and below, the horizontal edge on columns two left and right,
// each interpolated to the other's position.
V2 cornerInImage(const CV::Image8& im, const V2& guess) {
    const int yr = int(std::lround(guess[1])), xr = int(std::lround(guess[0]));
    const double xa = edgeFromCoverage(im, guess[0], yr - 2, true), xb = edgeFromCoverage(im, guess[0], yr + 2, true);
    const double ya = edgeFromCoverage(im, guess[1], xr - 2, false), yb = edgeFromCoverage(im, guess[1], xr + 2, false);
    const double y = ya + (yb - ya) * (guess[0] - (xr - 2)) / 4.0;
    const double x = xa + (xb - xa) * (y - (yr - 2)) / 4.0;
    return V2(x, y);
}

// The true projection of a texture corner against where it appears in the
// rendered image, for a pinhole and a distorted camera.
TEST(Render, CellCornersAppearAtTheirProjections) {
    struct Case {
        const char* name;
        double k1, k2, p1, p2;
    };
    const Case cases[] = {{"linear", 0, 0, 0, 0}, {"radial-tangential", -0.12, 0.03, 0.002, -0.001}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RigConfig rc = tinyRig();
        rc.k1 = k.k1;
        rc.k2 = k.k2;
        rc.p1 = k.p1;
        rc.p2 = k.p2;
        TinyRig s(8, rc);
        ASSERT_TRUE(s.scene.addRect(wall(2.0, 0.25)));
        const SE3 body = cam0AtOrigin(rc);
        for (int cam = 0; cam < 2; ++cam) {
            CameraFrame f;
            ASSERT_TRUE(s.renderer.render(s.scene, body, cam, f));
            // Junctions at u, v multiples of 0.25 on the wall.
            for (const Vec3& corner : {Vec3(0.5, -0.5, 2.0), Vec3(-0.75, 0.25, 2.0), Vec3(1.0, 0.5, 2.0)}) {
                SCOPED_TRACE(cam);
                const ProjectedPoint p = s.renderer.project(s.scene, body, cam, corner);
                ASSERT_TRUE(p.visible);
                EXPECT_NEAR(p.depth, 2.0, 1e-12);
                if (k.k1 == 0.0) {
                    // cam1 sits 0.1 m to the right of cam0.
                    EXPECT_NEAR(p.pixel[0], 40.0 * (corner[0] - 0.1 * cam) / 2.0 + 31.7, 1e-9);
                    EXPECT_NEAR(p.pixel[1], 41.0 * corner[1] / 2.0 + 23.2, 1e-9);
                }
                const V2 seen = cornerInImage(f.image, p.pixel);
                EXPECT_NEAR(seen[0], p.pixel[0], 0.1) << corner[0] << " " << corner[1];
                EXPECT_NEAR(seen[1], p.pixel[1], 0.1) << corner[0] << " " << corner[1];
            }
        }
    }
}

// Depth of a tilted plane through a general pose against the ray-plane
// intersection written out for the pinhole camera.
TEST(Render, DepthOfATiltedPlaneIsTheClosedForm) {
    TinyRig s(1);
    const Vec3 n = Vec3(0.2, -0.3, 1.0) * (1.0 / std::sqrt(1.13));
    TexturedRect plane;
    plane.axisU = Math::cross(n, Vec3(1.0, 0.0, 0.0));
    Math::normalize(plane.axisU);
    plane.axisV = Math::cross(n, plane.axisU);
    plane.origin = n * 3.0 - plane.axisU * 20.0 - plane.axisV * 20.0;
    plane.sizeU = plane.sizeV = 40.0;
    ASSERT_TRUE(s.scene.addRect(plane));
    const SE3 body(Math::SO3<double>(Vec3(0.05, -0.1, 0.08)), Vec3(0.1, 0.2, -0.3));
    for (int cam = 0; cam < 2; ++cam) {
        CameraFrame f;
        ASSERT_TRUE(s.renderer.render(s.scene, body, cam, f));
        const SE3 wc = s.renderer.worldFromCamera(body, cam);
        for (int y = 0; y < 48; y += 5)
            for (int x = 0; x < 64; x += 7) {
                const Vec3 ray = wc.rotation().matrix() * Vec3((x - 31.7) / 40.0, (y - 23.2) / 41.0, 1.0);
                const double z = (3.0 - Math::dot(n, wc.translation())) / Math::dot(n, ray);
                EXPECT_NEAR(at(f.depth, x, y), z, 1e-5 * z);
            }
    }
}

TEST(Render, ProjectionTellsHiddenAndOutsidePoints) {
    TinyRig s(1);
    ASSERT_TRUE(s.scene.addRect(wall(2.0, 0.25)));
    const SE3 body = cam0AtOrigin(s.rc);
    struct Case {
        Vec3 x;
        bool inImage, visible;
    };
    const Case cases[] = {
        {Vec3(0.1, 0.1, 1.0), true, true},   // in front of the wall
        {Vec3(0.1, 0.1, 2.0), true, true},   // on it
        {Vec3(0.1, 0.1, 3.0), true, false},  // behind it
        {Vec3(0.1, 0.1, -1.0), false, false}, // behind the camera
        {Vec3(5.0, 0.0, 1.0), false, false},  // beside the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x[2]);
        const ProjectedPoint p = s.renderer.project(s.scene, body, 0, c.x);
        EXPECT_EQ(p.inImage, c.inImage);
        EXPECT_EQ(p.visible, c.visible);
    }
}

// The distance to the nearest surface, by hand: over a 2 x 1 m rectangle in
// the z = 0 plane, beside its sides and corners, and in the default room,
// where from the start position the first box's corner region (1.374 m) is
// nearer than the floor and the ceiling (1.5 m).
TEST(Scene, DistanceToTheNearestSurface) {
    Scene rect;
    TexturedRect r;
    r.origin = Vec3(0.0, 0.0, 0.0);
    r.axisU = Vec3(1.0, 0.0, 0.0);
    r.axisV = Vec3(0.0, 1.0, 0.0);
    r.sizeU = 2.0;
    r.sizeV = 1.0;
    ASSERT_TRUE(rect.addRect(r));
    struct Case {
        Vec3 p;
        double distance;
    };
    const Case cases[] = {
        {Vec3(1.0, 0.5, 0.0), 0.0},                                  // on it
        {Vec3(0.5, 0.5, 0.3), 0.3},                                  // above it
        {Vec3(0.5, 0.5, -0.7), 0.7},                                 // below it
        {Vec3(3.0, 0.5, 0.0), 1.0},                                  // beside a side, in its plane
        {Vec3(3.0, 2.0, 0.5), 1.5},                                  // off a corner
        {Vec3(-0.3, -0.4, 0.0), 0.5},                                // off the other corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p[0]);
        EXPECT_NEAR(rect.distanceToSurface(c.p), c.distance, 1e-12);
    }
    const Scene room = defaultScene(0.1);
    EXPECT_NEAR(room.distanceToSurface(Vec3(0.0, 0.0, 1.5)), std::sqrt(1.35 * 1.35 + 0.25 * 0.25 + 0.05 * 0.05),
                1e-12);
    EXPECT_NEAR(room.distanceToSurface(Vec3(-2.0, -2.5, 0.2)), 0.2, 1e-12);
    EXPECT_TRUE(std::isinf(Scene().distanceToSurface(Vec3(0.0, 0.0, 0.0))));
}

TEST(Render, DefaultRoomFillsBothImagesWithTexture) {
    TinyRig s(2);
    const Scene scene = defaultScene(0.5);
    // Looking along +x from the middle of the room.
    const Mat3 r(0, 0, 1, -1, 0, 0, 0, -1, 0);
    const SE3 body(Math::SO3<double>(r, Math::detail::NoEnforce()), Vec3(0.0, 0.0, 1.5));
    for (int cam = 0; cam < 2; ++cam) {
        CameraFrame f;
        ASSERT_TRUE(s.renderer.render(scene, body, cam, f));
        double sum = 0, sq = 0;
        float dmin = 1e9f, dmax = 0.0f;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                sum += at(f.image, x, y);
                sq += double(at(f.image, x, y)) * at(f.image, x, y);
                dmin = std::min(dmin, at(f.depth, x, y));
                dmax = std::max(dmax, at(f.depth, x, y));
            }
        const double mean = sum / 3072.0;
        EXPECT_GT(std::sqrt(sq / 3072.0 - mean * mean), 30.0);
        // The near box face is 1.35 m ahead, the far wall 3 m; nothing is missed.
        EXPECT_GT(dmin, 1.0f);
        EXPECT_LT(dmax, 6.0f);
        EXPECT_EQ(f.image.getCamId().getName(), cam == 0 ? "cam0" : "cam1");
    }
}

// The greys of whole cells as rendered, on a wall 2 m ahead in 10 px cells:
// cells 6..33 by 5..24, which lie wholly in the image (the wall starts at -2,
// -1.5), row by row; each is checked against the scene's own grey.
constexpr int kCellsI0 = 6, kCellsAcross = 28, kCellsJ0 = 5, kCellsDown = 20;
std::vector<double> renderedCellGreys(Texture texture) {
    RigConfig rc = tinyRig();
    rc.width = 320;
    rc.height = 240;
    rc.fx = rc.fy = 200.0;
    rc.cx = 159.5;
    rc.cy = 119.5;
    TinyRig s(2, rc);
    s.scene.setTexture(texture);
    EXPECT_TRUE(s.scene.addRect(wall(2.0, 0.1)));
    const SE3 body = cam0AtOrigin(rc);
    CameraFrame f;
    EXPECT_TRUE(s.renderer.render(s.scene, body, 0, f));
    std::vector<double> g(size_t(kCellsAcross * kCellsDown));
    for (int j = 0; j < kCellsDown; ++j)
        for (int i = 0; i < kCellsAcross; ++i) {
            const Vec3 centre(-2.0 + (kCellsI0 + i + 0.5) * 0.1, -1.5 + (kCellsJ0 + j + 0.5) * 0.1, 2.0);
            const ProjectedPoint p = s.renderer.project(s.scene, body, 0, centre);
            EXPECT_TRUE(p.visible);
            RayHit hit;
            hit.rect = 0;
            hit.u = centre[0] + 2.0;
            hit.v = centre[1] + 1.5;
            const int grey = at(f.image, int(std::lround(p.pixel[0])), int(std::lround(p.pixel[1])));
            EXPECT_EQ(grey, int(s.scene.shade(hit)));
            g[size_t(j * kCellsAcross + i)] = grey;
        }
    return g;
}

// The checker alternates dark and bright; the random texture has no trace of
// the alternation, no correlation between neighbours and the full range.
TEST(Render, RandomTextureHasNoCheckerInItsRenderedCells) {
    struct Stats {
        double alternation, right, down, lo, hi, sigma;
    };
    auto measure = [&](Texture texture) {
        const std::vector<double> g = renderedCellGreys(texture);
        const int i0 = kCellsI0, ni = kCellsAcross, j0 = kCellsJ0, nj = kCellsDown;
        double mean = 0.0, odd = 0.0, even = 0.0;
        Stats st{0.0, 0.0, 0.0, 255.0, 0.0, 0.0};
        for (int j = 0; j < nj; ++j)
            for (int i = 0; i < ni; ++i) {
                const double v = g[size_t(j * ni + i)];
                mean += v;
                (((i0 + i + j0 + j) & 1) != 0 ? odd : even) += v;
                st.lo = std::min(st.lo, v);
                st.hi = std::max(st.hi, v);
            }
        mean /= ni * nj;
        st.alternation = (odd - even) / (0.5 * ni * nj);
        double var = 0.0, right = 0.0, down = 0.0;
        for (int j = 0; j < nj; ++j)
            for (int i = 0; i < ni; ++i) {
                const double v = g[size_t(j * ni + i)] - mean;
                var += v * v;
                if (i + 1 < ni) right += v * (g[size_t(j * ni + i + 1)] - mean);
                if (j + 1 < nj) down += v * (g[size_t((j + 1) * ni + i)] - mean);
            }
        st.sigma = std::sqrt(var / (ni * nj));
        st.right = right / (nj * (ni - 1)) / (st.sigma * st.sigma);
        st.down = down / ((nj - 1) * ni) / (st.sigma * st.sigma);
        return st;
    };
    const Stats checker = measure(Texture::Checker);
    EXPECT_GT(std::fabs(checker.alternation), 100.0);
    EXPECT_LT(checker.right, -0.8);
    EXPECT_LT(checker.down, -0.8);
    // 560 cells, grey sigma about 56: a chance alternation of 10 or a
    // neighbour correlation of 0.15 is about four standard errors.
    const Stats random = measure(Texture::Random);
    EXPECT_LT(std::fabs(random.alternation), 10.0);
    EXPECT_LT(std::fabs(random.right), 0.15);
    EXPECT_LT(std::fabs(random.down), 0.15);
    EXPECT_LT(random.lo, 40.0);
    EXPECT_GT(random.hi, 215.0);
    EXPECT_GT(random.sigma, 45.0);
    EXPECT_EQ(textureName(Texture::Random), std::string("random"));
    Texture named = Texture::Random;
    EXPECT_TRUE(textureFromName("checker", named));
    EXPECT_EQ(named, Texture::Checker);
    EXPECT_FALSE(textureFromName("Checker", named));
}

// The tiled texture: cells a tile apart, across or down, have one grey,
// whichever tiles they fall in, as no two of the random texture's do; inside
// a tile the greys spread as the random texture's, so a corner looks like its
// twins and unlike its neighbours.
TEST(Render, TiledTextureRepeatsOneRandomTile) {
    const int ni = kCellsAcross, nj = kCellsDown, T = kTileCells;
    auto twinsAlike = [&](const std::vector<double>& g) {
        size_t pairs = 0, alike = 0;
        for (int j = 0; j < nj; ++j)
            for (int i = 0; i < ni; ++i) {
                const double v = g[size_t(j * ni + i)];
                if (i + T < ni) {
                    ++pairs;
                    alike += v == g[size_t(j * ni + i + T)];
                }
                if (j + T < nj) {
                    ++pairs;
                    alike += v == g[size_t((j + T) * ni + i)];
                }
            }
        return double(alike) / double(pairs);
    };
    const std::vector<double> tiled = renderedCellGreys(Texture::Tiled);
    EXPECT_EQ(twinsAlike(tiled), 1.0);
    // One grey in 196 by chance.
    EXPECT_LT(twinsAlike(renderedCellGreys(Texture::Random)), 0.05);
    std::vector<double> tile;
    for (int j = 0; j < T; ++j)
        for (int i = 0; i < T; ++i) tile.push_back(tiled[size_t(j * ni + i)]);
    double mean = 0.0, var = 0.0;
    for (const double v : tile) mean += v / double(tile.size());
    for (const double v : tile) var += (v - mean) * (v - mean) / double(tile.size());
    EXPECT_GT(std::sqrt(var), 40.0);
    std::sort(tile.begin(), tile.end());
    EXPECT_GT(std::unique(tile.begin(), tile.end()) - tile.begin(), T * T * 3 / 4);
    EXPECT_EQ(textureName(Texture::Tiled), std::string("tiled"));
    Texture named = Texture::Checker;
    EXPECT_TRUE(textureFromName("tiled", named));
    EXPECT_EQ(named, Texture::Tiled);
}

TEST(Render, FrameFaults) {
    CV::Image8 im(Math::Vec2I(64, 48), 128);
    addImageNoise(im, 5.0, 3);
    double sum = 0, sq = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            sum += at(im, x, y) - 128.0;
            sq += (at(im, x, y) - 128.0) * (at(im, x, y) - 128.0);
        }
    EXPECT_NEAR(sum / 3072.0, 0.0, 0.3);
    EXPECT_NEAR(std::sqrt(sq / 3072.0), std::sqrt(25.0 + 1.0 / 12.0), 0.25);

    CV::Image8 dark(Math::Vec2I(8, 8), 255);
    dark.pixels()[3] = 37;
    darken(dark);
    EXPECT_EQ(at(dark, 0, 0), 15);
    EXPECT_EQ(at(dark, 3, 0), 2);
    blacken(dark);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(at(dark, x, y), 0);

    // Exposure: g x gain rounded to the nearest, clipped at 255.
    CV::Image8 lit(Math::Vec2I(4, 2), 0);
    const uint8_t greys[4] = {0, 101, 170, 255};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) lit.pixels()[size_t(y) * lit.bufferSize()(0) + x] = greys[x];
    CV::Image8 brighter = lit, darker = lit, off = lit;
    expose(brighter, 1.5);
    expose(darker, 0.5);
    expose(off, 0.0);
    const int brighterWant[4] = {0, 152, 255, 255}, darkerWant[4] = {0, 51, 85, 128};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(at(brighter, x, y), brighterWant[x]) << x;
            EXPECT_EQ(at(darker, x, y), darkerWant[x]) << x;
            EXPECT_EQ(at(off, x, y), 0) << x;
        }

    const CV::Image8 small = wrongSize(im);
    EXPECT_EQ(small.width(), 32);
    EXPECT_EQ(small.height(), 24);
    EXPECT_EQ(at(small, 5, 7), at(im, 5, 7));
}

TEST(Rig, RefusesBadConfigurations) {
    struct Case {
        const char* name;
        void (*edit)(RigConfig&);
    };
    const Case cases[] = {
        {"too small", [](RigConfig& c) { c.width = 4; }},
        {"too large", [](RigConfig& c) { c.height = 9000; }},
        {"zero rate", [](RigConfig& c) { c.rateHz = 0.0; }},
        {"negative baseline", [](RigConfig& c) { c.baseline = -0.1; }},
        {"principal point outside", [](RigConfig& c) { c.cx = 700.0; }},
        {"nan focal", [](RigConfig& c) { c.fx = std::nan(""); }},
        {"negative line time", [](RigConfig& c) { c.lineTime = -1e-6; }},
        {"read-out longer than a frame", [](RigConfig& c) { c.lineTime = 1e-4; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RigConfig c;
        k.edit(c);
        Rig rig{CV::CalibrationInfo()};
        Common::Testing::LogCapture log;
        EXPECT_FALSE(makeRig(c, rig));
        EXPECT_TRUE(log.contains("Rig refused"));
    }
    Renderer renderer;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(renderer.init(Rig(CV::CalibrationInfo()), RigConfig(), 1));
    EXPECT_TRUE(log.contains("Renderer refused"));
    {
        TinyRig t(16);
        log.clear();
        EXPECT_FALSE(t.renderer.init(t.rig, t.rc, 17));
        EXPECT_FALSE(t.renderer.init(t.rig, t.rc, 0));
        EXPECT_TRUE(log.contains("Renderer refused: supersample 17 outside 1..16"));
    }
    CameraFrame f;
    EXPECT_FALSE(renderer.render(Scene(), SE3(), 0, f));
    {
        TinyRig t(1);
        log.clear();
        EXPECT_FALSE(t.renderer.render(Scene(), std::vector<SE3>(47), 0, f));
        EXPECT_TRUE(log.contains("Render refused: 47 row poses for camera 0"));
    }
}

// A rolling-shutter frame is, row by row, the global-shutter frame taken
// with that row's pose.
TEST(Render, RollingShutterRowsTakeTheirOwnPoses) {
    TinyRig t(2);
    t.scene.addRect(wall(2.0, 0.1));
    std::vector<SE3> rows;
    for (int y = 0; y < 48; ++y)
        rows.push_back(cam0AtOrigin(t.rc) * SE3(SO3(Vec3(0.0, 0.004 * y, 0.0)), Vec3(0.003 * y, 0.0, 0.0)));
    CameraFrame rs;
    ASSERT_TRUE(t.renderer.render(t.scene, rows, 1, rs));
    int differ = 0;
    for (int y : {0, 13, 24, 47}) {
        CameraFrame global;
        ASSERT_TRUE(t.renderer.render(t.scene, rows[size_t(y)], 1, global));
        for (int x = 0; x < 64; ++x) {
            // Supersampling reads the rows above and below, which had other poses.
            if (y > 0 && y < 47) {
                EXPECT_NEAR(rs.depth.pixels()[size_t(y) * rs.depth.bufferSize()(0) + x],
                            global.depth.pixels()[size_t(y) * global.depth.bufferSize()(0) + x], 1e-6);
            }
            EXPECT_EQ(at(rs.image, x, y), at(global.image, x, y)) << x << "," << y;
        }
        CameraFrame first;
        ASSERT_TRUE(t.renderer.render(t.scene, rows[0], 1, first));
        for (int x = 0; x < 64; ++x) differ += at(first.image, x, y) != at(rs.image, x, y);
    }
    // The poses really differ: the last rows do not look like the first pose's.
    EXPECT_GT(differ, 20);
}

TEST(Rig, DeviceXmlReadsBackAsTheSameRig) {
    RigConfig rc = tinyRig();
    rc.k1 = -0.1;
    rc.p2 = 0.001;
    Rig rig{CV::CalibrationInfo()};
    ASSERT_TRUE(makeRig(rc, rig));
    Common::Testing::TempDir dir;
    const std::string path = dir.file("device.xml");
    // cam0 turned a quarter about the body's y axis, 5 cm left of it.
    const SE3 bodyToCam0(SO3(Vec3(0.0, kQuarter, 0.0)), Vec3(-0.05, 0.0, 0.01));
    ASSERT_TRUE(saveDeviceXml(rig, bodyToCam0, path));
    Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLFile(path.c_str()));
    testing::internal::CaptureStdout();
    Rig back{CV::CalibrationInfo()};
    ASSERT_TRUE(back.loadCameraCalibFromDeviceConfig(node, SE3(), Rig::CamIds()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1u].getName(), "cam1");
    EXPECT_EQ(back[1u].getIntrinsics().getRadialDistortionModel(), CV::RADIAL_2_PARAMETERS);
    EXPECT_NEAR(back[1u].getIntrinsics().getRadialDistortionCoeffs()[0], -0.1, 1e-9);
    EXPECT_NEAR(back[1u].getIntrinsics().getTangentialDistortionCoeffs()[1], 0.001, 1e-9);
    EXPECT_NEAR(back[1u].getCamReferenceToLocal().translation()[0], -0.1, 1e-6);
    EXPECT_NEAR(back[0u].getIntrinsics().getPrincipalPoint()[0], 31.7, 1e-9);
    // The IMU keys hold T_B_C0 itself: translation as given, rotation vector (0, pi/2, 0).
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Stateinit.tbc"), "-0.05 0 0.01");
    double ombc[3] = {};
    ASSERT_EQ(std::sscanf(node.getDescendentAttribute("SFConfig.Stateinit.ombc").c_str(), "%lf %lf %lf", &ombc[0],
                          &ombc[1], &ombc[2]),
              3);
    EXPECT_NEAR(ombc[0], 0.0, 1e-9);
    EXPECT_NEAR(ombc[1], kQuarter, 1e-8);
    EXPECT_NEAR(ombc[2], 0.0, 1e-9);
    EXPECT_FALSE(saveDeviceXml(rig, bodyToCam0, dir.file("no/such/folder/device.xml")));
    EXPECT_FALSE(back[0u].getRSCorrector().rsCorrectionEnable);
}

// A device calibration wrong on purpose: the focal lengths scaled, the
// principal point shifted, cam1 turned about its own centre, and the XML
// holding exactly that; a change the camera cannot take leaves the rig alone.
TEST(Rig, PerturbedCamerasChangeByTheGivenError) {
    RigConfig rc = tinyRig();
    Rig rig{CV::CalibrationInfo()};
    ASSERT_TRUE(makeRig(rc, rig));
    const Rig truth = rig;
    CameraError focal;
    focal.focalScale = 1.02;
    focal.cx = 4.0;
    CameraError turn;
    turn.rotation = Vec3(0.0, 0.3 * kQuarter / 90.0, 0.0);
    ASSERT_TRUE(perturbRig(rig, 0, focal));
    ASSERT_TRUE(perturbRig(rig, 1, turn));
    const auto& m0 = rig[0u].getIntrinsics().getCamModel();
    const auto& t0 = truth[0u].getIntrinsics().getCamModel();
    EXPECT_NEAR(m0.mFocalLength[0], 1.02 * t0.mFocalLength[0], 1e-9);
    EXPECT_NEAR(m0.mFocalLength[1], 1.02 * t0.mFocalLength[1], 1e-9);
    EXPECT_NEAR(m0.mPrincipalPoint[0], t0.mPrincipalPoint[0] + 4.0, 1e-9);
    EXPECT_EQ(m0.mPrincipalPoint[1], t0.mPrincipalPoint[1]);
    EXPECT_EQ(rig[0u].getCamReferenceToLocal().translation(), truth[0u].getCamReferenceToLocal().translation());
    // cam1: the same centre, the rotation 0.3 degrees away, the intrinsics as they were.
    const SE3 e = rig[1u].getCamReferenceToLocal(), t = truth[1u].getCamReferenceToLocal();
    EXPECT_LT(Math::length(e.inverse().translation() - t.inverse().translation()), 1e-12);
    const Math::Matrix<double, 3, 3> d = e.rotation().matrix() * t.rotation().matrix().T();
    EXPECT_NEAR(std::acos(0.5 * (d(0, 0) + d(1, 1) + d(2, 2) - 1.0)) * 90.0 / kQuarter, 0.3, 1e-9);
    EXPECT_EQ(rig[1u].getIntrinsics().getCamModel().mFocalLength[0], t0.mFocalLength[0]);
    Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(deviceXml(rig, rc.bodyToCam0).c_str()));
    testing::internal::CaptureStdout();
    Rig back{CV::CalibrationInfo()};
    ASSERT_TRUE(back.loadCameraCalibFromDeviceConfig(node, SE3(), Rig::CamIds()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_NEAR(back[0u].getIntrinsics().getCamModel().mFocalLength[0], m0.mFocalLength[0], 1e-6);
    EXPECT_NEAR(back[0u].getIntrinsics().getCamModel().mPrincipalPoint[0], m0.mPrincipalPoint[0], 1e-6);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(back[1u].getCamReferenceToLocal().rotation().matrix()(i, j), e.rotation().matrix()(i, j), 1e-7);

    struct Refusal {
        const char* name;
        uint32_t index;
        CameraError error;
    };
    CameraError outside;
    outside.cx = 1000.0;
    CameraError negative;
    negative.focalScale = -1.0;
    CameraError nan;
    nan.rotation = Vec3(0.0, std::nan(""), 0.0);
    const Refusal refusals[] = {{"no such camera", 2, CameraError()},
                                {"principal point outside the image", 0, outside},
                                {"negative focal length", 1, negative},
                                {"a rotation that is not a number", 1, nan}};
    for (const Refusal& r : refusals) {
        Common::Testing::LogCapture log(Common::Logger::ERROR);
        const Rig before = rig;
        EXPECT_FALSE(perturbRig(rig, r.index, r.error)) << r.name;
        EXPECT_EQ(log.count("Rig not perturbed"), 1u) << r.name;
        EXPECT_EQ(rig[0u].getIntrinsics().getCamModel().mFocalLength[0],
                  before[0u].getIntrinsics().getCamModel().mFocalLength[0]) << r.name;
        EXPECT_EQ(rig[1u].getCamReferenceToLocal().rotation().matrix()(0, 2),
                  before[1u].getCamReferenceToLocal().rotation().matrix()(0, 2)) << r.name;
    }
}

TEST(Rig, RollingShutterReadsBackFromTheDeviceXml) {
    RigConfig rc = tinyRig();
    rc.lineTime = 3e-5;
    Rig rig{CV::CalibrationInfo()};
    ASSERT_TRUE(makeRig(rc, rig));
    Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(deviceXml(rig, rc.bodyToCam0).c_str()));
    testing::internal::CaptureStdout();
    Rig back{CV::CalibrationInfo()};
    ASSERT_TRUE(back.loadCameraCalibFromDeviceConfig(node, SE3(), Rig::CamIds()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(back.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(back[i].getRSCorrector().rsCorrectionEnable);
        EXPECT_NEAR(back[i].getRSCorrector().getLineTime(), 3e-5, 1e-12);
        EXPECT_EQ(back[i].getRSCorrector().getReferenceRow(), 24.0);
    }
}

} // namespace
} // namespace SceneGen
} // namespace AR
