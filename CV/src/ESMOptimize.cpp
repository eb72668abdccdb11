/*
 * Refines a warp, and optionally a brightness offset, until the warped target matches a template.
 * Each pass takes the gradients of the current patch, collects one equation per pixel into a
 * least-squares system, solves it for a step and multiplies the exponential of that step onto the
 * warp. It then warps again and measures the remaining error, and that same patch feeds the next
 * pass. The model and the appearance are updated in place, while the result carries the error,
 * step size and counts.
 */
#include "AR/CV/ESMEstimatorHelper.h"

#include "AR/Common/Logger.h"
#include "AR/Math/LDL.h"
#include "AR/Math/WLS.h"

#include <cmath>
#include <cstring>

namespace AR {
namespace CV {
namespace ESMEstimatorHelper {

namespace {

template <int N>
ESMSpanVector warp(Image8& patch, const Image8& target, const Math::Matrix33F& H, const Math::Vec2F& centre);

template <>
ESMSpanVector warp<8>(Image8& patch, const Image8& target, const Math::Matrix33F& H, const Math::Vec2F& centre) {
    return transformPerspective(patch, target, H, centre);
}

// The centre is ignored because transformAffine derives its own from the patch width.
template <>
ESMSpanVector warp<4>(Image8& patch, const Image8& target, const Math::Matrix33F& H, const Math::Vec2F&) {
    return transformAffine(patch, target, H);
}

// Fills row by row because the buffer may be wider than the image.
void fill128(Image8& image) {
    for (int y = 0; y < image.height(); ++y)
        std::memset(image.pixels() + size_t(y) * size_t(image.bufferSize()(0)), 128, size_t(image.width()));
}

} // namespace

// Bad input returns before the model is touched. A failure inside the loop sets rmse to 1e100, and
// model.H then holds the last update made, so callers should check rmse before using the warp.
template <class MODEL, class APPEARANCE, class PIX, class GRAD>
ESMResult ESMOptimize(MODEL& model, APPEARANCE& appearance, const Image<PIX>& templateImage,
                      const Image<GRAD>& templateGradient, const Image<PIX>& targetImage, int maxIterations,
                      double minStepNorm, double minRMSE) {
    constexpr int NG = MODEL::NUM_PARAMETERS;
    // Warp parameters come first and the offset, if there is one, takes the last column.
    constexpr int NU = NG + APPEARANCE::NUM_PARAMETERS;
    const float weightT = APPEARANCE::TEMPLATE_GRADIENT_WEIGHT;

    ESMResult result;
    const int w = templateImage.width(), h = templateImage.height();
    if (templateGradient.size() != templateImage.size()) {
        AR_LOG_ERROR("ESMOptimize: template gradient %dx%d does not fit the %dx%d template", templateGradient.width(),
                     templateGradient.height(), w, h);
        return result;
    }
    if (!targetImage.pixels() || targetImage.width() <= 0 || targetImage.height() <= 0) {
        AR_LOG_ERROR("ESMOptimize: the target image is empty");
        return result;
    }
    Image<PIX> warped;
    if (!warped.allocPixels(templateImage.size())) {
        AR_LOG_ERROR("ESMOptimize: no memory for a %dx%d patch", w, h);
        return result;
    }
    const Math::Vec2F centre(float(w + 1) / 2.f, float(h + 1) / 2.f);
    // The constexpr branch lets appearance types without an offset member compile. The value is
    // read anew on each call, so residuals follow the updates.
    auto offset = [&]() -> double {
        if constexpr (APPEARANCE::HAS_OFFSET)
            return appearance.offset;
        else
            return 0.0;
    };
    const int ts = templateImage.bufferSize()(0), gs = templateGradient.bufferSize()(0);
    const PIX* T = templateImage.pixels();
    const GRAD* gT = templateGradient.pixels();

    // The first warp of the 4-parameter model writes nothing when a corner
    // leaves the target: it compares the same 128 as every later warp.
    fill128(warped);
    ESMSpanVector spans;
    // The warp returns full spans; eroding them keeps only pixels whose four neighbours exist, as
    // the gradient needs.
    erode(warp<NG>(warped, targetImage, model.H, centre), spans);

    ESMGradientImage gW;
    Math::WLS<float, NU> normal;
    Math::LDL<float, NU> ldl;
    Math::Vector<float, NU> p;
    Math::Vector<float, NU> J;
    for (;;) {
        gradient(warped, spans, gW);
        // gradient reports an allocation failure only through the log, so the size is what tells
        // it here.
        if (gW.size() != warped.size()) {
            result.rmse = 1e100;
            return result;
        }
        const int ws = warped.bufferSize()(0), gws = gW.bufferSize()(0);
        normal.setZero();
        int counted = 0;
        for (uint32_t y = 0; y < spans.size(); ++y) {
            const float yc = float(y) - centre[1];
            for (int x = spans[y][0]; x < spans[y][1]; ++x) {
                const ESMGradient& gw = gW.pixels()[size_t(y) * gws + x];
                const GRAD& gt = gT[size_t(y) * gs + x];
                // One half makes up for the undivided difference and one half averages the two
                // images. With weight 1, differences of 40 and 20 give 15, the mean of slopes 20
                // and 10.
                const float gx = (float(gw[0]) + weightT * float(gt[0])) * 0.25f;
                const float gy = (float(gw[1]) + weightT * float(gt[1])) * 0.25f;
                jacobianRow<NG>(float(x) - centre[0], yc, gx, gy, &J[0]);
                if constexpr (APPEARANCE::HAS_OFFSET) J[NU - 1] = 1.f;
                // Widening to signed 64 bits first lets the difference go below zero for unsigned
                // pixel types.
                const double d = double(int64_t(warped.pixels()[size_t(y) * ws + x]) - int64_t(T[size_t(y) * ts + x]));
                normal.add_mJ_rows(float(d - offset()), J);
                ++counted;
            }
        }
        for (int i = 0; i < NG; ++i) model.J[i] = J[i];
        if (counted == 0) {
            result.rmse = 1e100;
            return result;
        }
        // Without a usable factorisation there is no step, so the loop ends before H changes.
        if (!ldl.compute(normal.A, 0.0f, Math::RegularizationMethod(0))) {
            result.rmse = 1e100;
            return result;
        }
        ldl.solve(normal.b, p);

        Math::Matrix33F A = lieAlgebra<NG>(&p[0]);
        // Negating the matrix yields the inverse of the solved motion. The offset, in contrast, is
        // added below with the sign it was solved with.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A(i, j) = -A(i, j);
        Math::Matrix33F E;
        // A step that would overflow the scaling has diverged: H keeps the last update.
        if (!exp(A, E)) {
            result.rmse = 1e100;
            return result;
        }
        // The product needs its own matrix, since model.H is read until the last entry is done. E
        // stands on the right, so the step acts on patch coordinates before the current warp.
        Math::Matrix33F H;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                H(i, j) = model.H(i, 0) * E(0, j) + model.H(i, 1) * E(1, j) + model.H(i, 2) * E(2, j);
        model.H = H;
        if constexpr (APPEARANCE::HAS_OFFSET) appearance.offset = appearance.offset + double(p[NU - 1]);
        ++result.numIterations;

        // Without this refill, a 4-parameter warp that leaves the target would be scored on the
        // patch of the previous pass.
        fill128(warped);
        erode(warp<NG>(warped, targetImage, model.H, centre), spans);

        float sumSq = 0.f;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) sumSq += model.H(i, j) * model.H(i, j);
        // Stops once the matrix norm exceeds 1000 or is NaN. model.H already holds the rejected
        // matrix at this point.
        if (!(sumSq <= 1000000.f)) {
            result.rmse = 1e100;
            return result;
        }

        result.ssd = 0.0;
        result.numPixels = 0;
        if (spans.size() == 0) {
            result.rmse = 1e100;
            return result;
        }
        double ssd = 0.0;
        for (uint32_t y = 0; y < spans.size(); ++y) {
            result.numPixels += spans[y][1] - spans[y][0];
            for (int x = spans[y][0]; x < spans[y][1]; ++x) {
                // offset() now includes this pass's step, so the error describes the updated
                // state.
                const double d = double(int64_t(warped.pixels()[size_t(y) * ws + x]) - int64_t(T[size_t(y) * ts + x])) -
                                 offset();
                ssd += d * d;
            }
        }
        result.ssd = ssd;
        if (result.numPixels == 0 || result.ssd == 0.0) {
            result.rmse = 1e100;
            return result;
        }
        float stepSq = 0.f;
        for (int i = 0; i < NU; ++i) stepSq += p[i] * p[i];
        result.stepNorm = double(std::sqrt(stepSq));
        result.rmse = std::sqrt(result.ssd / double(result.numPixels > 1 ? result.numPixels : 1));
        // Goes on only while all three conditions hold, so NaN ends the loop. The test comes last,
        // which means that one step is attempted even if maxIterations is 0.
        if (!(result.rmse > minRMSE && result.stepNorm > minStepNorm && result.numIterations < maxIterations))
            break;
    }
    return result;
}

#define AR_CV_ESM_INSTANCE(N, APP) template AR_CV_ESM_SIGNATURE(N, APP)
// The list macro applies the instance macro to its entries, which creates the explicit instances
// that other source files link against.
AR_CV_ESM_MEMBERS(AR_CV_ESM_INSTANCE)
#undef AR_CV_ESM_INSTANCE

} // namespace ESMEstimatorHelper
} // namespace CV
} // namespace AR
