// Fixtures of the detector tests: configurations and synthetic scenes whose
// corners are known.
#pragma once

#include "AR/CV/FASTHarris.h"

#include <random>
#include <vector>

namespace fastharris_test {

using AR::CV::FASTHarris;
using AR::CV::Image8;
using AR::Math::Vec2I;

// Settings shared by the detector tests. The caller must keep the returned object alive as long as
// the detector, which goes on using it.
inline FASTHarris::CONFIG sceneConfig(int numLevels, bool dynamic) {
    FASTHarris::CONFIG c{};
    c.mode = FASTHarris::SCENE;
    c.numLevels = numLevels;
    c.fastThresholdLevel2 = 17;
    c.fastThresholdLevel1 = 40;
    c.fastThresholdLevel0 = 40;
    c.harrisThreshold = 2000;
    // Negative means not chosen yet: checkMaxPointsPerCell then picks a value from the image
    // height and writes it here.
    c.maxPointsPerCell = -1;
    c.maxPoints = 400;
    c.dynamicEnabled = dynamic;
    c.lowSigma = 1;
    c.lowBarrier = 15;
    c.medSigma = 15;
    c.medBarrier = 25;
    c.highSigma = 40;
    c.highBarrier = 35;
    c.gradientOnLowerLevel = true;
    c.boostSparseCells = false;
    return c;
}

// Bright squares on a noisy dark ground; their outer corners are the truth.
struct SquareScene {
    Image8 image;
    std::vector<Vec2I> corners;

    SquareScene(int w, int h, int side, int step, unsigned seed = 1) : image(Vec2I(w, h), 0) {
        // The fixed seed makes the scene the same on each run; the noise is only 0 to 4 grey
        // levels against a step of about 170.
        std::mt19937 rng(seed);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.atInternal(x, y) = static_cast<unsigned char>(30 + rng() % 5);
        // Squares start at step / 2 and keep more than 16 pixels free to the right and below. A
        // 160 x 120 scene with side 20 and step 40 has x0 = 20, 60, 100 and y0 = 20, 60: 6
        // squares, 24 corners. A step larger than side keeps them apart.
        for (int y0 = step / 2; y0 + side + 16 < h; y0 += step)
            for (int x0 = step / 2; x0 + side + 16 < w; x0 += step) {
                for (int y = y0; y < y0 + side; ++y)
                    for (int x = x0; x < x0 + side; ++x)
                        image.atInternal(x, y) = static_cast<unsigned char>(200 + rng() % 5);
                corners.push_back(Vec2I(x0, y0));
                // The far corners are the last bright pixels, hence side - 1.
                corners.push_back(Vec2I(x0 + side - 1, y0));
                corners.push_back(Vec2I(x0, y0 + side - 1));
                corners.push_back(Vec2I(x0 + side - 1, y0 + side - 1));
            }
    }
};

inline FASTHarris::ImagePyramid pyramidOf(const Image8& image, int levels) {
    FASTHarris::ImagePyramid p;
    // The scale of 0.5 halves each level, so 32 x 32 becomes 16 x 16 on level 1.
    p.setup(levels, 0.5f, true, AR::CV::CamImageId("test"));
    p.setImage(image, false, AR::Common::MEMORY_ALIGNMENT_16);
    return p;
}

} // namespace fastharris_test
