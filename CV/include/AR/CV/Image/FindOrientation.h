// AR::CV::OrientedFeatureExtractor: the dominant orientation of a keypoint's
// neighbourhood, in steps of 2*pi/1024 counted counter-clockwise as seen on the
// image (+256 turns +x towards the top row), and 17 x 17 patches cut turned by
// an orientation through precomputed sampling tables (RotationLUT).
//
// A RotationLUT is built once per source stride and is then read-only, so any
// number of threads may sample from it; setup must not run meanwhile.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace CV {

class OrientedFeatureExtractor {
public:
    static constexpr int REGION_SIZE = 25;
    static constexpr int DESC_ORI_MIN = 0;
    static constexpr int DESC_ORI_MAX = 1024;
    static constexpr int ROTATION_TABLE_SIZE = 256;

    using Region = SmallImage<unsigned char, 25u, 25u>; // centre at column 12, row 12
    using Patch = SmallImage<unsigned char, 17u, 17u>;  // centre at column 8, row 8

    // False (angle untouched) when the gradient moment is below threshold,
    // or for image positions closer than 4 pixels to the border.
    static bool findOrientation(const Image8& image, const Math::Vec2I& position, int& angle, int threshold);
    static bool findOrientation(const Region& region, int& angle, int threshold);
    static bool findOrientation_int(const unsigned char* centre, int stride, int& angle, int threshold);

    class RotationLUT {
    public:
        struct Entry {
            uint16_t offset; // floor(Y) * stride + floor(X) from the region's top-left pixel
            uint8_t fx;      // X's fraction in 1/256
            uint8_t fy;
        };

        bool isInit() const { return stride != -1; }
        // Builds the tables for a source stride (once; another stride rebuilds
        // after logging). A stride whose offsets would not fit 16 bits is refused.
        void setup(int stride);
        // False outside 13 .. w-14, 13 .. h-14, or when the tables are not
        // built for the image's stride (logged; nothing is read).
        bool copyRotated(const Image8& image, const Math::Vec2I& position, Patch& out, int orientation) const;
        void copyRotated(const Region& region, Patch& out, int orientation) const;
        // Orientation in -1024 .. 1023; another one is logged and out is left as it was.
        bool extractPatch_int(const unsigned char* topLeft, Patch& out, int orientation) const;

        int stride = -1;
        Entry tables[ROTATION_TABLE_SIZE][17 * 17];
    };
};

} // namespace CV
} // namespace AR
