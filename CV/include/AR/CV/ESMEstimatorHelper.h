// ESM (efficient second-order minimisation) alignment of a small square 8-bit
// template with a target image: a homography H is refined until the target
// warped through it matches the template. Each step builds per-pixel
// Jacobians from the mean of the template's and the warped target's raw
// central-difference gradients, solves the Gauss-Newton normal equations with
// a fixed-size LDL^T and updates H <- H exp(-A(p)).
//
// Six members: two motion models (8 parameters: full homography with
// transformPerspective; 4 parameters: translation, rotation and scale with
// transformAffine) times three appearance models (static, an intensity offset
// solved as one more unknown, blur: the template gradient weighted one half).
//
// Template coordinates are centred on ((w + 1) / 2, (h + 1) / 2), so H maps
// (x - cx, y - cy, 1) to the target; the found position of the template
// centre is (H02 / H22, H12 / H22).
//
// Everything here is reentrant and keeps no state: ESMOptimize changes only
// the model and appearance it is given. A failed alignment reports rmse 1e100
// and leaves the model with the last update it applied.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace CV {

struct ESMResult {
    double ssd = 1e100;      // squared intensity differences over the mask after the last update
    double stepNorm = 1e100; // norm of the last step, offset included
    double rmse = 1e100;     // sqrt(ssd / max(numPixels, 1)); 1e100 marks a failure
    int32_t numPixels = 0;   // pixels compared in the last evaluation
    int32_t numIterations = 0;
};

namespace ESM {

// H maps centred template coordinates into the target; it is never
// renormalised. J is the Jacobian row of the pixel accumulated last.
template <class T, int N>
struct Homography {
    static_assert(N == 8 || N == 4, "the homography has 8 or 4 parameters");
    static constexpr int NUM_PARAMETERS = N;
    Math::Matrix<T, 3, 3> H{Math::IdentityMatrix(3)};
    Math::Vector<T, N> J;
};

template <class T, class PIX>
struct StaticAppearance {
    static constexpr int NUM_PARAMETERS = 0;
    static constexpr bool HAS_OFFSET = false;
    static constexpr float TEMPLATE_GRADIENT_WEIGHT = 1.0f;
};

// The offset is subtracted from every residual and updated by + p_last.
template <class T, class PIX>
struct OffsetAppearance {
    static constexpr int NUM_PARAMETERS = 1;
    static constexpr bool HAS_OFFSET = true;
    static constexpr float TEMPLATE_GRADIENT_WEIGHT = 1.0f;
    double offset = 0.0;
};

// For a blurred target: the template's (sharper) gradient counts one half.
template <class T, class PIX>
struct BlurAppearance {
    static constexpr int NUM_PARAMETERS = 0;
    static constexpr bool HAS_OFFSET = false;
    static constexpr float TEMPLATE_GRADIENT_WEIGHT = 0.5f;
};

} // namespace ESM

using ESMGradient = Math::Vector<int, 2, Math::Linear, Math::VectorOwner>;
using ESMGradientImage = Image<ESMGradient>;
// The mask: one [start, end) column interval per patch row, in row order.
using ESMSpanVector = Common::Vector<Math::Vec2I>;

// What the map-point finder keeps for one alignment. The gradient is released
// before the template.
template <class MODEL, class APPEARANCE, class PIX, class GRAD>
struct ESMEstimator {
    MODEL model;
    APPEARANCE appearance;
    Image<PIX> templateImage;
    Image<GRAD> templateGradient;
    int maxIterations = 0;
    double minStepNorm = 1e-5;
    double minRMSE = 0.01;
};

namespace ESMEstimatorHelper {

// Raw central differences (I(x+1) - I(x-1), I(y+1) - I(y-1)) on rows and
// columns 1 .. size-2; the border is left as allocated. An image with fewer
// than 3 rows gets none. Empty when the gradient cannot be allocated.
ESMGradientImage gradient(const Image8& image);
// The same inside the spans only (clipped to the interior).
ESMGradientImage gradient(const Image8& image, const ESMSpanVector& spans);
// Reusing out's buffer.
void gradient(const Image8& image, const ESMSpanVector& spans, ESMGradientImage& out);

// Keeps a pixel only when it and its four neighbours are in the mask; the
// first and last rows become (0, 0).
ESMSpanVector erode(const ESMSpanVector& spans);
void erode(const ESMSpanVector& spans, ESMSpanVector& out);

// Every patch pixel from target at H (x - centre), bilinear; positions whose
// rounded coordinates are not inside [2, size - 2] (or not finite) read 128.
// Returns a full span for every row.
ESMSpanVector transformPerspective(Image8& patch, const Image8& target, const Math::Matrix33F& H,
                                   const Math::Vec2F& centre);
// The patch sampled by the vision library around (H02 / H22, H12 / H22) with
// the upper-left 2 x 2 block of H; nothing is written when a patch corner
// falls outside the target. Returns a full span for every row.
ESMSpanVector transformAffine(Image8& patch, const Image8& target, const Math::Matrix33F& H);

// The part t0 .. t1 of the segment a -> b (homogeneous) inside
// 0 <= x <= limits.x w, 0 <= y <= limits.y w; (0, 0) when none.
Math::Vec2F getBounds(const Math::Vec2F& limits, const Math::Vec3F& a, const Math::Vec3F& b);
// Per row y < size.y: the columns of the row's image under H inside the limits.
ESMSpanVector getBounds(const Math::Vec2F& limits, const Math::Vec2I& size, const Math::Matrix33F& H);

// Scaling and squaring around exp_taylor. False for a matrix that is not
// finite or would need 31 or more squarings (result untouched).
bool exp(const Math::Matrix33F& M, Math::Matrix33F& result);
// Taylor terms until one no longer changes the sum.
Math::Matrix33F exp_taylor(const Math::Matrix33F& M);

// A(p) of the first NUM_GEOMETRIC entries of p: translation x, y, rotation,
// isotropic scale and, for 8, stretch, shear and the two projective terms.
template <int NUM_GEOMETRIC>
Math::Matrix33F lieAlgebra(const float* p);
// The Jacobian row (first NUM_GEOMETRIC entries) of a pixel at centred
// (x, y) with mean gradient (gx, gy).
template <int NUM_GEOMETRIC>
inline void jacobianRow(float x, float y, float gx, float gy, float* j) {
    static_assert(NUM_GEOMETRIC == 8 || NUM_GEOMETRIC == 4, "8 or 4 geometric unknowns");
    const float s = x * gx + y * gy;
    j[0] = gx;
    j[1] = gy;
    j[2] = x * gy - y * gx;
    j[3] = 3.f * s;
    if constexpr (NUM_GEOMETRIC == 8) {
        j[4] = x * gx - y * gy;
        j[5] = y * gx + x * gy;
        j[6] = -x * s;
        j[7] = -y * s;
    }
}

// The alignment. templateGradient is gradient(templateImage). A gradient of
// another size than the template is refused (rmse 1e100, ERROR line).
template <class MODEL, class APPEARANCE, class PIX, class GRAD>
ESMResult ESMOptimize(MODEL& model, APPEARANCE& appearance, const Image<PIX>& templateImage,
                      const Image<GRAD>& templateGradient, const Image<PIX>& targetImage, int maxIterations,
                      double minStepNorm, double minRMSE);

// The six members, for explicit instantiation: X(number of parameters, appearance).
#define AR_CV_ESM_MEMBERS(X)                                                                                        \
    X(8, StaticAppearance) X(8, OffsetAppearance) X(8, BlurAppearance) X(4, StaticAppearance)                        \
        X(4, OffsetAppearance) X(4, BlurAppearance)
#define AR_CV_ESM_SIGNATURE(N, APP)                                                                                 \
    ESMResult ESMOptimize<ESM::Homography<float, N>, ESM::APP<float, unsigned char>, unsigned char, ESMGradient>(    \
        ESM::Homography<float, N>&, ESM::APP<float, unsigned char>&, const Image8&, const ESMGradientImage&,         \
        const Image8&, int, double, double);
#define AR_CV_ESM_EXTERN(N, APP) extern template AR_CV_ESM_SIGNATURE(N, APP)
AR_CV_ESM_MEMBERS(AR_CV_ESM_EXTERN)
#undef AR_CV_ESM_EXTERN

} // namespace ESMEstimatorHelper
} // namespace CV
} // namespace AR
