// The ESM point location of the map-point finder (map copy only): a square
// template cut around the reference observation from the keyframe level whose
// scale fits, smoothed, aligned with the searched image by ESM from the
// plane-induced homography, and accepted when the intensity error is small.
#include "SLAM/MapPointFinder.h"

#include "MapPointFinderAccess.h"

#include "SLAM/WarpingMatrix.h"

#include "AR/CV/ESMEstimatorHelper.h"
#include "AR/Common/Logger.h"

#include "rapvis_cv.h"

#include <cmath>
#include <cstring>

namespace SLAM {

using namespace FinderDetail;
using STATUS = MapPointFinder::STATUS;

namespace {

using AR::CV::ESMResult;
using AR::Math::Matrix33F;

// One alignment of member (N, APP): H is refined in place.
template <int N, template <class, class> class APP>
ESMResult runESM(Matrix33F& H, const AR::CV::Image8& templ, const AR::CV::Image8& image, int maxIterations) {
    // N and APP are template arguments of the estimator, so each pairing of motion model and
    // appearance model is its own instantiation, picked at run time by the overload below.
    AR::CV::ESMEstimator<AR::CV::ESM::Homography<float, N>, APP<float, unsigned char>, unsigned char,
                         AR::CV::ESMGradient>
        estimator;
    estimator.model.H = H;
    estimator.templateImage = templ;
    // The gradient is taken from the template, not from the searched image, so the template must
    // be set first. The swap hands the result over without a copy.
    AR::CV::ESMGradientImage gradient = AR::CV::ESMEstimatorHelper::gradient(estimator.templateImage);
    estimator.templateGradient.swap(gradient);
    estimator.maxIterations = maxIterations;
    estimator.minStepNorm = 1e-5;
    estimator.minRMSE = 0.01;
    const ESMResult r = AR::CV::ESMEstimatorHelper::ESMOptimize(
        estimator.model, estimator.appearance, estimator.templateImage, estimator.templateGradient, image,
        estimator.maxIterations, estimator.minStepNorm, estimator.minRMSE);
    // H is written back whatever the outcome; the caller must judge the returned result before it
    // uses the matrix.
    H = estimator.model.H;
    return r;
}

// Turns the run-time appearance number into a template argument. prepareESM clamps the number to
// 0..2, so the last return serves type 2.
template <int N>
ESMResult runESM(int appearanceType, Matrix33F& H, const AR::CV::Image8& templ, const AR::CV::Image8& image,
                 int maxIterations) {
    if (appearanceType == 0) return runESM<N, AR::CV::ESM::StaticAppearance>(H, templ, image, maxIterations);
    if (appearanceType == 1) return runESM<N, AR::CV::ESM::OffsetAppearance>(H, templ, image, maxIterations);
    return runESM<N, AR::CV::ESM::BlurAppearance>(H, templ, image, maxIterations);
}

} // namespace

// With a 15 pixel patch half is 7, so more than 49 of the 225 pixels must have taken part. An
// error of exactly zero is refused, and one that is not a number fails the comparisons too.
bool MapPointFinder::acceptESM(int numPixels, double rmse, int half, double maxRMSE) {
    return numPixels > half * half && rmse > 0.0 && rmse < maxRMSE;
}

// Maps d, the reference in centred template coordinates, through H. The four-parameter form
// divides only the translation by H(2,2); the eight-parameter form divides by the full perspective
// term. For the starting H, whose last row is 0 0 1, both return the predicted pixel.
MapPointFinder::Vec2F MapPointFinder::esmFoundPosition(const Matrix33F& H, const Vec2F& d, bool eightParameters) {
    if (!eightParameters)
        return Vec2F(H(0, 2) / H(2, 2) + H(0, 0) * d[0] + H(0, 1) * d[1],
                     H(1, 2) / H(2, 2) + H(1, 0) * d[0] + H(1, 1) * d[1]);
    const float w = H(2, 0) * d[0] + H(2, 1) * d[1] + H(2, 2);
    return Vec2F((H(0, 0) * d[0] + H(0, 1) * d[1] + H(0, 2)) / w, (H(1, 0) * d[0] + H(1, 1) * d[1] + H(1, 2)) / w);
}

// Builds all that the alignment needs: template, starting homography and the reference's offset in
// the template. LOCATED here means only that the setup is complete, not that the point was found.
template <class MAPPOINT, class MAP>
STATUS MapPointFinder::prepareESM(const Pose& pose, const Camera& camera, int scale, const MAPPOINT& mp,
                                  const MAP& map, const ObservationId::UniqueId* precomputedObsId, Vec3F* outPosCam,
                                  ESMSetup& setup) {
    using A = Access<MAPPOINT>;
    using Obs = typename A::Observation;
    const auto& esm = mConfig.SLAM.MapPointFinder.ESMMethod;
    const uint32_t modelType = esm.numModelParameters, appearanceType = esm.typeApperance;
    const int patchSize = int(esm.patchSize);
    AR_ASSERT(modelType == 4 || modelType == 8);
    AR_ASSERT(appearanceType == 0 || appearanceType == 1 || appearanceType == 2);
    // Where the asserts do not stop execution, a model type other than 8 runs as the
    // four-parameter one, and an appearance above 2 as type 2.
    setup.eightParameters = modelType == 8;
    setup.appearance = appearanceType <= 2 ? int(appearanceType) : 2;

    const Vec3F& P = A::position(mp);
    const Vec3F Pc = pose * P;
    // Written before the first failure return, so the caller has the camera-frame position even
    // when the search fails.
    if (outPosCam) *outPosCam = Pc;

    AR::CV::Image8& templ = setup.templ;
    // A side beyond 16 bits fits no image (and its half squared no int).
    if (esm.patchSize < 1 || esm.patchSize > 65535) {
        AR_LOG_ERROR("MapPointFinder::locatePointByESM: patch size %u is outside 1..65535", unsigned(esm.patchSize));
        return ObservedMapPoint::PATCH_EXTRACTION_FAILED;
    }
    if (!templ.allocPixels(AR::Math::Vec2I(patchSize, patchSize))) {
        AR_LOG_ERROR("MapPointFinder::locatePointByESM: no memory for a %dx%d template", patchSize, patchSize);
        return ObservedMapPoint::PATCH_EXTRACTION_FAILED;
    }
    if (A::numObservations(mp) == 0) return ObservedMapPoint::NO_REFERENCE;

    Reference<MAPPOINT> ref;
    // The false skips the keyframe camera lookup: ref.camera stays null and must not be read
    // below.
    const STATUS found = findReference(*this, mp, map, precomputedObsId, pose, scale, camera, false, ref);
    if (found != ObservedMapPoint::LOCATED) return found;
    const Obs* reference = ref.observation;
    const auto* keyframe = ref.keyframe;

    // The normal faces the reference keyframe's camera.
    const Vec3F& Ck = cameraToWorld(*keyframe).translation();
    // The patch plane is taken perpendicular to the line from the point to the reference camera;
    // the normal stored with the map point is not used.
    Vec3F n(Ck[0] - P[0], Ck[1] - P[1], Ck[2] - P[2]);
    n = n / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);

    // Also refuses points behind the camera, and must precede distortToPixel, which divides by the
    // depth.
    if (Pc[2] < 0.01f) return ObservedMapPoint::NOT_VISIBLE;
    Vec2F uv;
    if (!distortToPixel(camera, Pc, uv)) return ObservedMapPoint::NOT_VISIBLE;
    // For example, pixel 100 at scale 2 becomes 100.5 / 4 - 0.5 = 24.625.
    const Vec2F levelPrediction = toLevel(uv, scale);

    // A maps level-0 pixel steps of the searched view to level-0 steps of the
    // keyframe, so it is taken at the level-0 prediction.
    Mat22 Aw;
    if (!WarpingMatrix::compute_WithNormal_ViaHomography(P, n, uv, cameraToWorld(*keyframe).inverse(), camera, pose,
                                                         camera, Aw))
        return ObservedMapPoint::WARP_FAILED;
    const float det = Aw(0, 0) * Aw(1, 1) - Aw(0, 1) * Aw(1, 0);
    // Keyframe level-0 area of one pixel of the searched level.
    const float area = pow2(scale) * (pow2(scale) * std::fabs(det));
    // Written as a negated range so that an area that is not a number fails as well. The lower
    // bound also rejects a zero det, by which the code divides further down.
    if (!(area >= 0.001f && area <= 1000.f)) return ObservedMapPoint::WARP_FAILED;
    const AR::CV::ImageStackT* stack = stackOf(*keyframe);
    const int L = levelForArea(area, stack->numLevels());
    if (L > 4) return ObservedMapPoint::WARP_FAILED;
    setup.level = L;

    // The template around the reference on level L.
    const AR::CV::Image8& level = stack->level(uint32_t(L));
    const int half = patchSize / 2;
    setup.half = half;
    const Vec2F onLevel = toLevel(reference->location, L);
    const float x = onLevel[0], y = onLevel[1];
    // Keeps the whole patch inside the level. With a patch of 15 and a width of 640, x may run
    // from 8 to 632; at 632 the copy covers columns 625 to 639.
    if (!(float(half + 1) <= x && x <= float(level.width() - 1 - half) && float(half + 1) <= y &&
          y <= float(level.height() - 1 - half)))
        return ObservedMapPoint::NOT_VISIBLE;
    // Rounds to the nearest pixel, as x and y are positive here. With x = 20.3 and half = 7, left
    // is 13; the 0.3 lost is carried by setup.reference.
    const int left = int(x + 0.5f) - half, top = int(y + 0.5f) - half;
    const int ls = level.bufferSize()(0), ts = templ.bufferSize()(0);
    // Copied row by row because the template and the level can have different row lengths in
    // memory.
    for (int r = 0; r < patchSize; ++r)
        std::memcpy(templ.pixels() + size_t(r) * ts, level.pixels() + size_t(top + r) * ls + left, size_t(patchSize));
    // Smooths in place on the copy, so the keyframe's pyramid stays unchanged.
    rvsFilterGaussian3x3u8_v2(templ.pixels(), uint32_t(patchSize), uint32_t(patchSize), uint32_t(templ.stride()),
                              templ.pixels(), uint32_t(templ.stride()), 0);

    // Template steps (level L) into searched-level steps: 2^(L - scale) A^-1.
    const float s = pow2(L - scale) / det;
    const float m00 = s * Aw(1, 1), m01 = -s * Aw(0, 1), m10 = -s * Aw(1, 0), m11 = s * Aw(0, 0);
    // The reference in the model's centred template coordinates: the
    // perspective warp centres on (w + 1) / 2, the library's affine warp on w / 2.
    const float centre = setup.eightParameters ? float(patchSize + 1) / 2.f : float(half);
    // Continuing with x = 20.3, left = 13 and a patch of 15, the offset is 0.3 for four parameters
    // and -0.7 for eight.
    setup.reference = Vec2F(x - float(left) - centre, y - float(top) - centre);
    const float dx = setup.reference[0], dy = setup.reference[1];
    // The translation subtracts the mapped offset, so the starting H sends the reference exactly
    // to levelPrediction.
    setup.H = Matrix33F(m00, m01, levelPrediction[0] - (m00 * dx + m01 * dy), m10, m11,
                        levelPrediction[1] - (m10 * dx + m11 * dy), 0.f, 0.f, 1.f);
    return ObservedMapPoint::LOCATED;
}

// Prepares, aligns, then tests the result. If preparation fails, score and outPosPix are left
// untouched; a rejected alignment sets score to 0 and leaves outPosPix alone.
template <class MAPPOINT, class MAP>
STATUS MapPointFinder::locatePointByESM(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                        const MAPPOINT& mp, const MAP& map,
                                        const ObservationId::UniqueId* precomputedObsId, Vec2F& outPosPix,
                                        Vec3F* outPosCam, float& score) {
    ESMSetup setup;
    const STATUS prepared = prepareESM(pose, camera, scale, mp, map, precomputedObsId, outPosCam, setup);
    if (prepared != ObservedMapPoint::LOCATED) return prepared;
    const auto& esm = mConfig.SLAM.MapPointFinder.ESMMethod;
    const int maxIterations = int(esm.maxIterations);
    const ESMResult r = setup.eightParameters ? runESM<8>(setup.appearance, setup.H, setup.templ, image, maxIterations)
                                              : runESM<4>(setup.appearance, setup.H, setup.templ, image, maxIterations);
    if (!acceptESM(r.numPixels, r.rmse, setup.half, double(esm.maxRMSE))) {
        score = 0.f;
        return ObservedMapPoint::LOW_SCORE;
    }
    // A fixed value for every accepted alignment, so it does not rank one result against another.
    score = 120.f;
    outPosPix = esmFoundPosition(setup.H, setup.reference, setup.eightParameters);
    const float xf = outPosPix[0], yf = outPosPix[1];
    // Tested in pixels of the searched level, hence before the conversion to level 0. On this
    // failure outPosPix has already been overwritten and holds a level position.
    if (!(xf >= 0.f && yf >= 0.f && xf <= float(image.width()) && yf <= float(image.height()))) {
        score = 0.f;
        return ObservedMapPoint::NOT_VISIBLE;
    }
    outPosPix = toLevel0(outPosPix, scale);
    return ObservedMapPoint::LOCATED;
}

// The template bodies live in this source, so other sources can link only against the pairs
// instantiated here; a further point and map type needs its own lines.
template STATUS MapPointFinder::prepareESM<MapPoint, Map>(const Pose&, const Camera&, int, const MapPoint&, const Map&,
                                                          const ObservationId::UniqueId*, Vec3F*, ESMSetup&);
template STATUS MapPointFinder::locatePointByESM<MapPoint, Map>(const Pose&, const Camera&, const Image&, int,
                                                                const MapPoint&, const Map&,
                                                                const ObservationId::UniqueId*, Vec2F&, Vec3F*, float&);

} // namespace SLAM
