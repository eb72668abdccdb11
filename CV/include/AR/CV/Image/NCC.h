// AR::CV::NCC: finds where an 8x8 template fits best in a disc of radius 1 .. 5
// around a centre of a grey image, by normalised cross-correlation over
// summed-area tables of the search area (at most 18 x 18 pixels), with an
// optional sub-pixel refinement from the neighbouring scores.
//
// Results of find: 0 .. 128 the best score (in 1/128) with out valid; -127 no
// usable match (too little variance, or nothing correlates positively); -129
// the search does not run (radius outside 1 .. 5, or the area leaves the image).
// An object holds the tables of its last search: one search at a time.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/Math/FixedPoint.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {

// 0 = did not run, 1 = found, 2 = nothing found.
typedef int TRISTATE;

namespace CV {

class NCC {
public:
    using Patch = NCCPatch8x8;
    static constexpr int AREA_SIZE = 19;

    NCC();

    int find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius, Math::Vec2F& out,
             bool subPixel, bool checkVariance, int minVariance);
    // checkVariance false, minVariance 1500; out unchanged on -129 and -127.
    int find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
             Math::Vector<double, 2>& out, bool subPixel);
    // The same search in integer and 15.16 arithmetic only.
    int find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
             Math::Vector<Math::Fx32_T<16>, 2>& out, bool subPixel);

    // The vision library's circle-search result: 0 gives the score (with the
    // best and output positions checked against the image), 1 and 2 -129, 3
    // -127, any other code is reported and gives -129.
    static int libraryCircleResult(int result, int32_t score, const Math::Vec2I& bestPos,
                                   const Math::Vec2F& outputPos, const Image8& image);

    TRISTATE sweepWindowFloat(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                              Math::Vec2I& best);
    bool sweepWindow(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                     Math::Vec2I& best);

    // Tables for the area from begin (inclusive) to end (exclusive); an area
    // larger than 18 x 18 or outside the image is logged and not read.
    void buildSummedAreaTables(const Image8& image, const Math::Vec2I& begin, const Math::Vec2I& end);
    void calcSums(int x0, int y0, int& sum, int& squaredSum) const;
    // Dot product with the window "at" (x, y); 0 (logged) when it leaves the image.
    int calcDotProduct(const Patch& patch, const Image8& image, int x, int y) const;
    void calcDotProducts(const Patch& patch, const Image8& image, int x, int y, int n, int* out) const;
    int getNCC(int col, int row, float patchInvNorm, bool checkVariance, int minVariance) const;
    int getNCC(int col, int row, const Math::Fx32_T<16>& patchInvNorm) const;

    int32_t sumTable[AREA_SIZE][AREA_SIZE];
    int32_t squaredSumTable[AREA_SIZE][AREA_SIZE];
    int32_t numeratorTable[AREA_SIZE][AREA_SIZE];

private:
    template <bool FLOAT>
    bool sweep(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius, Math::Vec2I& best,
               bool& improved);
    int findWithLibrary(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                        Math::Vec2F& out);
    int windowVariance(int col, int row) const;
    struct Refinement {
        bool both = false, x = false, y = false;
    };
    Refinement refinement(int bx, int by, int r) const;
    bool tablePositionValid(int col, int row) const;
};

} // namespace CV
} // namespace AR
