/*
 * Finds a map point in a camera image by warping an 8x8 patch from a keyframe that observed it and
 * matching the patch around the predicted pixel. A patch search projects the point, rejects it
 * near the border, gets a reference observation, computes an affine warp, samples the patch and
 * accepts a match whose score reaches the configured minimum. Located positions are returned in
 * level-0 pixels, while matching runs in pixels of the requested level. Searches change the
 * matcher and statistics held by the object, so two threads must not search with one finder at
 * once.
 */
#include "SLAM/MapPointFinder.h"

#include "MapPointFinderAccess.h"

#include "SLAM/Tool.h"
#include "SLAM/WarpingMatrix.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedPoint.h"

#include "rapvis_warp.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace SLAM {

using namespace FinderDetail;
using STATUS = MapPointFinder::STATUS;
using Patch8 = AR::CV::SmallImage<unsigned char, 8, 8>;

namespace {

// Shared by all finders of the process. Relaxed ordering is enough, because the number is only
// counted and reported and no other data depends on it.
std::atomic<uint32_t> gLostObservations{0};

// One fast-warp warning per point type and process.
template <class MAPPOINT>
std::atomic<bool>& fastWarpWarned() {
    static std::atomic<bool> warned{false};
    return warned;
}

// The reference choice's candidate lists, one pair per point type and thread.
template <class MAPPOINT>
struct Scratch {
    // Parallel arrays: depthRatios[i] belongs to tmpObservations[i], so both are cleared and
    // filled together. The pointers refer to the point's own observations and mean nothing after
    // the call that stored them.
    AR::Common::Vector<const typename Access<MAPPOINT>::Observation*> tmpObservations;
    AR::Common::Vector<float> depthRatios;
};
template <class MAPPOINT>
Scratch<MAPPOINT>& scratch() {
    // Reused between calls on a thread to save allocations. The contents of the last call are
    // still there, so a user has to clear both vectors first.
    thread_local Scratch<MAPPOINT> s;
    return s;
}

// Fixed point with 16 fractional bits, so 2.5 becomes 163840. An int32 leaves room for coordinates
// below 32768.
AR::Math::Vector<int32_t, 2> fixedCentre(const Vec2F& c) {
    return AR::Math::Vector<int32_t, 2>(AR::Math::Conversion::float2fixed32Fast(16, c[0]),
                                        AR::Math::Conversion::float2fixed32Fast(16, c[1]));
}
AR::Math::Matrix<int32_t, 2, 2> fixedMatrix(const MapPointFinder::Mat22& B) {
    return AR::Math::Matrix<int32_t, 2, 2>(
        AR::Math::Conversion::float2fixed32Fast(16, B(0, 0)), AR::Math::Conversion::float2fixed32Fast(16, B(0, 1)),
        AR::Math::Conversion::float2fixed32Fast(16, B(1, 0)), AR::Math::Conversion::float2fixed32Fast(16, B(1, 1)));
}

// The 8x8 patch of keyframe level L around c through B (Algorithms 8). The
// library routine takes the level's size and row stride.
template <class KEYFRAME>
bool extractPatch(const KEYFRAME& keyframe, int level, const Vec2F& c, const MapPointFinder::Mat22& B,
                  bool useLibraryWarp, Patch8& patch) {
    // Held while it is sampled: another thread may drop the keyframe's image.
    const AR::Common::SmartPtr<const AR::CV::ImageStackT> stack(stackOf(keyframe));
    // An image may be gone although the reference was chosen by it; the caller then reports
    // PATCH_EXTRACTION_FAILED.
    if (!stack) return false;
    const AR::CV::Image8& image = stack->level(uint32_t(level));
    const AR::Math::Vector<int32_t, 2> centre = fixedCentre(c);
    const AR::Math::Matrix<int32_t, 2, 2> M = fixedMatrix(B);
    if (useLibraryWarp) {
        // Both routines get the same fixed-point centre and matrix, here flattened row by row for
        // the C interface.
        const int32_t ref[2] = {centre[0], centre[1]};
        const int32_t m[4] = {M(0, 0), M(0, 1), M(1, 0), M(1, 1)};
        // The library reports success as 0, which is turned into true here.
        return rvsTransformAffine8x8u8(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                                       uint32_t(image.stride()), ref, m, patch.pixels()) == 0;
    }
    return AR::CV::ImageOps::transform(image, centre, M, patch, false);
}

// Algorithms 1.1 - 1.4 with the depth limit 0.01: the camera-frame point
// (written to outPosCam when given) and the distorted level-0 pixel.
STATUS predict(const Pose& pose, const Camera& camera, const Vec3F& P, Vec3F* outPosCam, Vec3F& Pc, Vec2F& uv) {
    // outPosCam is written before the visibility tests, so a caller gets the camera-frame point
    // even with NOT_VISIBLE.
    Pc = pose * P;
    if (outPosCam) *outPosCam = Pc;
    // Also keeps points on or behind the camera plane away from the projection, where the division
    // by depth would give a meaningless pixel.
    if (Pc[2] < 0.01f) return ObservedMapPoint::NOT_VISIBLE;
    if (!distortToPixel(camera, Pc, uv)) return ObservedMapPoint::NOT_VISIBLE;
    return ObservedMapPoint::LOCATED;
}

// The fast normal warp of the methods that are not the accurate one.
bool fastWarp(const Vec3F& X, const Vec3F& n, const Vec2F& reference, const Pose& T1, const Camera& C1, const Pose& T2,
              const Camera& C2, MapPointFinder::Mat22& A, MapPointFinder::METHOD method) {
    return WarpingMatrix::compute_WithNormal_Fast(X, n, reference, T1, C1, T2, C2, A,
                                                  method == Config_SLAM::Config_MapPointFinder::NEW_METHOD_CENTRAL_DIFFERENCE);
}

// The searches that call the searched level curScale accept levels up to 3.
bool curScaleAccepted(int curScale) { return AR_CHECK(curScale <= 3); }

// The patch of the warp A's keyframe level around the reference (Algorithms
// 5.8 - 5.11); the level limit 4 is asserted where the search asks for it.
template <class KEYFRAME>
STATUS patchThroughWarp(const KEYFRAME& keyframe, const Vec2F& location, const MapPointFinder::Mat22& Aw, int scale,
                        bool useLibraryWarp, bool assertLevel, Patch8& patch) {
    // levelAndSampling() picks the keyframe level to read and the matrix B that steps through it.
    // The reference location is in level-0 pixels and must be brought to the same level before
    // sampling.
    int keyframeScaleLevel = 0;
    MapPointFinder::Mat22 B;
    if (!levelAndSampling(Aw, scale, stackOf(keyframe)->numLevels(), keyframeScaleLevel, B))
        return ObservedMapPoint::WARP_FAILED;
    // Both forms refuse a level above 4; they differ only in whether the refusal also goes through
    // AR_CHECK.
    if (assertLevel ? !AR_CHECK(keyframeScaleLevel <= 4) : keyframeScaleLevel > 4) return ObservedMapPoint::WARP_FAILED;
    if (!extractPatch(keyframe, keyframeScaleLevel, toLevel(location, keyframeScaleLevel), B, useLibraryWarp, patch))
        return ObservedMapPoint::PATCH_EXTRACTION_FAILED;
    return ObservedMapPoint::LOCATED;
}

// Callers test the margin first, so the values are not negative and the cast rounds down: u = 101
// at scale 2 gives 25.25 and so 25.
AR::Math::Vec2I intCentre(float u, float v, int scale) {
    const float g = pow2(-scale);
    return AR::Math::Vec2I(int(u * g), int(v * g));
}

// The finder's margin test: NOT_VISIBLE when m > u, m > v, u >= W - m or v >= H - m,
// and for a position that is not a number (it would become the search centre).
bool insideMargin(float u, float v, float m, float W, float H) { return m <= u && m <= v && u < W - m && v < H - m; }

// Algorithms 9: the level-0 position, with the interior check.
STATUS complete(Vec2F& outPosPix, int scale, const Camera& camera) {
    // Expects a position in pixels of the searched level, as the matchers write it, so it may run
    // only once per result.
    outPosPix = MapPointFinder::toLevel0(outPosPix, scale);
    AR_ASSERT(outPosPix(0) > 0 && outPosPix(1) > 0 && outPosPix(0) < camera.getSize()(0) - 1 && outPosPix(1) < camera.getSize()(1) - 1);
    return ObservedMapPoint::LOCATED;
}

// Algorithms 7.5: a level-0 pixel in undistorted normalised coordinates.
bool fastWarpReference(const Camera& camera, const Vec2F& pixel, Vec2F& reference) {
    // False when the camera model cannot invert the pixel; the search then ends with NOT_VISIBLE.
    return camera.tryPixel2ideal(pixel, reference);
}

} // namespace

// ------------------------------------------------------------------------- hints

bool getPrecomputedBestObservation(const MapPoint& mp, const Map& map, const ObservationId::UniqueId* precomputedObsId,
                                   const MapPoint::Observation*& observation) {
    // There are three outcomes. True with an observation means the hint is usable, true with null
    // means no hint was given and the reference must be chosen otherwise, and false means a hint
    // was given but cannot be used.
    observation = nullptr;
    if (!precomputedObsId || *precomputedObsId == ObservationId::INVALID_UNIQUEID) return true;
    const MapPoint::Observation* o = mp.getObservation(*precomputedObsId);
    if (!o) {
        // fetch_add returns the value before the increment, so adding 1 gives the total that
        // includes this loss, even when other threads count at the same time.
        const uint32_t lost = gLostObservations.fetch_add(1, std::memory_order_relaxed) + 1;
        AR_LOG_INFO("MapPoint Observation lost: MapPtId: %d  ObsId: %d (%d observations) - Overall lost: %d",
                    int(mp.uniqueId.get()), int(precomputedObsId->get()), int(mp.observations.size()), int(lost));
        return false;
    }
    // The observation exists here, but its keyframe or image does not, so the hint fails without
    // counting as lost.
    const Keyframe* keyframe = map.getKeyframe(o->keyframeId);
    if (!keyframe || !hasCameraImage(*keyframe)) return false;
    observation = o;
    return true;
}

// Hints apply to MapPoint alone. For source points the id is ignored and the result is that of no
// hint, which lets the templated searches use one call for both point types.
bool getPrecomputedBestObservation(const SourceMapPoint&, const SourceMap&, const ObservationId::UniqueId*,
                                   const SourceMapPoint::Observation*& observation) {
    observation = nullptr;
    return true;
}

uint32_t MapPointFinder::getLostObservationCount() { return gLostObservations.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------------- finder

MapPointFinder::MapPointFinder(Config_Vesk& config) : mConfig(config) {}

// Shared by the searches that use mMatcher, so a changed limit acts on the old, new and
// multi-candidate searches alike. The searches through mNCC do not read it.
AR::CV::PatchMatch8x8::CONFIG MapPointFinder::matcherConfig() const {
    const auto& f = mConfig.SLAM.MapPointFinder;
    AR::CV::PatchMatch8x8::CONFIG c;
    c.method = AR::CV::PatchMatch8x8::NCC;
    // The searches compare the returned score with this same minimum again, so both places have to
    // use one scale of scores.
    c.minScore = float(mConfig.SLAM.Tracker.MapPoint.nccScoreMinimum);
    c.maxMeanRatio = f.limitNccBrightness;
    c.maxContrastRatio = f.limitNccContrast;
    c.minContrast = f.minContrast;
    c.min12x11Pixels = 133;
    c.noiseScoreScale = 70.0f;
    c.flags = 0; // float scores
    return c;
}

// Running mean and sum of squared deviations, without storing the samples. From zeros, samples 1
// and 3 give mean 2 and mStatsM2 = 2, hence a variance of 1 in getStats().
void MapPointFinder::addStatsSample(float x) {
    mStatsCount += 1.f;
    const float delta = x - mStatsMean;
    mStatsMean += delta / mStatsCount;
    // One factor uses the mean before the update and the other the mean after it. Moving this line
    // above the mean update would give a wrong variance.
    mStatsM2 += delta * (x - mStatsMean);
    // The first sample sets both bounds; comparing it with the initial values could leave a bound
    // that no sample ever had.
    if (mStatsMinMaxUpdates == 0) {
        mStatsMin = x;
        mStatsMax = x;
    } else {
        if (x < mStatsMin) mStatsMin = x;
        if (x > mStatsMax) mStatsMax = x;
    }
    ++mStatsMinMaxUpdates;
}

void MapPointFinder::getStats(float& minimum, float& maximum, float& mean, float& variance) const {
    minimum = mStatsMin;
    maximum = mStatsMax;
    mean = mStatsMean;
    // Divides by the number of samples, not by one less, and gives 0 instead of dividing by zero
    // when nothing was added.
    variance = mStatsCount > 0.f ? mStatsM2 / mStatsCount : 0.f;
}

// Thresholds grow by 4 per level, as the area of a pixel does when the side doubles: 2, 8, 32 and
// so on. An area of 5 is not below 2 but is below 8, so it gets level 1.
int MapPointFinder::levelForArea(float area, uint32_t numLevels) {
    // Index of the last level allowed, with at most eight levels considered. Areas beyond the
    // thresholds get this level, and an empty stack gives -1, which the return turns into 0.
    const int n = int(std::min(numLevels, 8u)) - 1;
    float threshold = 2.f;
    for (int i = 0; i < n; ++i, threshold *= 4.f)
        if (threshold > area) return i;
    return n < 0 ? 0 : n;
}

// Maps pixel centres to pixel centres. At scale 2 one pixel covers a 4x4 block, so coordinate 25
// covers 100 to 103 and becomes 25 * 4 + 2 - 0.5 = 101.5, the middle of that block.
MapPointFinder::Vec2F MapPointFinder::toLevel0(const Vec2F& p, int scale) {
    if (scale <= 0) return p;
    const float f = pow2(scale), h = pow2(scale - 1);
    return Vec2F(p[0] * f + h - 0.5f, p[1] * f + h - 0.5f);
}

// ------------------------------------------------------------------------- entries

STATUS MapPointFinder::locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                         const SourceMapPoint& mp, const SourceMap& map, int searchRadius,
                                         Vec2F& outPosPix, Vec3F* outPosCam, METHOD method,
                                         const RSCorrector& rsCorrector, const CameraVelocityF& cameraVelocity) {
    // The search needs a place for the score, but this overload does not hand it on.
    float score = 0.f;
    // The old search has no parameters for the corrector and velocity, so both are ignored with
    // this method.
    if (method == Config_SLAM::Config_MapPointFinder::OLD_METHOD)
        return locatePoint_TemplOld(pose, camera, image, scale, mp, map, nullptr, searchRadius, outPosPix, outPosCam,
                                    score, false);
    return locatePoint_TemplNew(pose, camera, image, scale, mp, map, nullptr, searchRadius, outPosPix, outPosCam, score,
                                false, method, rsCorrector, cameraVelocity);
}

STATUS MapPointFinder::locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                         const SourceMapPoint& mp, const SourceMap& map, int searchRadius,
                                         Vec2F& outPosPix, Vec3F* outPosCam, float& score, METHOD method) {
    if (method == Config_SLAM::Config_MapPointFinder::OLD_METHOD)
        return locatePoint_TemplOld(pose, camera, image, scale, mp, map, nullptr, searchRadius, outPosPix, outPosCam,
                                    score, false);
    // The new search takes a corrector and reads its rsCorrectionEnable flag in any case, so a
    // default-constructed one is passed along with a default velocity.
    const RSCorrector disabled;
    return locatePoint_TemplNew(pose, camera, image, scale, mp, map, nullptr, searchRadius, outPosPix, outPosCam, score,
                                false, method, disabled, CameraVelocityF());
}

STATUS MapPointFinder::locatePointMapper(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                         const SourceMapPoint& mp, const SourceMap& map, const Vec2F& ellipseAxes,
                                         const Mat22& ellipseRotation, int minHalfSize, Vec2F& outPosPix,
                                         Vec3F* outPosCam) {
    // The ellipse search scores in integers; the value is dropped, and the caller learns only from
    // the status whether the minimum was reached.
    int score = 0;
    return locatePointEllipse_Templ(pose, camera, image, scale, mp, map, nullptr, ellipseAxes, ellipseRotation,
                                    minHalfSize, outPosPix, outPosCam, score, false,
                                    Config_SLAM::Config_MapPointFinder::NEW_METHOD);
}

STATUS MapPointFinder::locatePointTracker(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                          const MapPoint& mp, const Map& map,
                                          const ObservationId::UniqueId* precomputedObsId, int searchRadius,
                                          Vec2F& outPosPix, Vec3F* outPosCam, float& score, METHOD method,
                                          const RSCorrector& rsCorrector, const CameraVelocityF& cameraVelocity) {
    // The ESM path does not use searchRadius, the corrector or the velocity. It has to be tested
    // before the other methods, because the final call would otherwise take it for a variant of
    // the new search.
    if (method == Config_SLAM::Config_MapPointFinder::ESM_METHOD)
        return locatePointByESM(pose, camera, image, scale, mp, map, precomputedObsId, outPosPix, outPosCam, score);
    // The old method of the tracker is the one entry here that asks for the library warp; the
    // mapper entries and the new search pass false.
    if (method == Config_SLAM::Config_MapPointFinder::OLD_METHOD)
        return locatePoint_TemplOld(pose, camera, image, scale, mp, map, precomputedObsId, searchRadius, outPosPix,
                                    outPosCam, score, true);
    return locatePoint_TemplNew(pose, camera, image, scale, mp, map, precomputedObsId, searchRadius, outPosPix,
                                outPosCam, score, false, method, rsCorrector, cameraVelocity);
}

// ------------------------------------------------------------------------- reference choice

template <class MAPPOINT, class MAP>
const typename FinderPointAccess<MAPPOINT>::Observation*
MapPointFinder::getBestObservation(const MAPPOINT& mp, const MAP& map, const Pose& pose, int scale,
                                   const Camera& camera, STATUS& status) {
    using A = Access<MAPPOINT>;
    using Obs = typename A::Observation;
    // Chooses the observation whose keyframe saw the point most like the current camera does.
    // Among views within 30 degrees the one with the closest depth wins, since its patch needs the
    // least scaling. If no view is that close, the one with the smallest angle is used, up to 90
    // degrees.
    const Vec3F& P = A::position(mp);
    const AR::Math::Matrix33F& R = pose.rotation().matrix();
    const Vec3F& t = pose.translation();
    // The camera centre in world coordinates, minus the transposed rotation times the translation,
    // because pose maps world to camera.
    const Vec3F C(-(R(0, 0) * t[0] + R(1, 0) * t[1] + R(2, 0) * t[2]), -(R(0, 1) * t[0] + R(1, 1) * t[1] + R(2, 1) * t[2]),
                  -(R(0, 2) * t[0] + R(1, 2) * t[1] + R(2, 2) * t[2]));
    // Unit vector from the point toward the current camera; the loop compares it with the same
    // vector for a keyframe.
    Vec3F d(C[0] - P[0], C[1] - P[1], C[2] - P[2]);
    d = d / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Only the third row of the pose is needed for the depth, which later is the denominator of
    // the depth ratio and so must be positive.
    const float z = R(2, 0) * P[0] + R(2, 1) * P[1] + R(2, 2) * P[2] + t[2];
    if (z <= 0.f) {
        status = ObservedMapPoint::BEHIND_CAMERA;
        return nullptr;
    }
    Scratch<MAPPOINT>& s = scratch<MAPPOINT>();
    s.tmpObservations.clear();
    s.depthRatios.clear();
    if (A::numObservations(mp) == 0) {
        status = ObservedMapPoint::NO_USABLE_OBSERVATION;
        return nullptr;
    }
    // Six pixels of the searched level, expressed at level 0: 24 pixels at scale 2. An observation
    // nearer to the border could not supply the whole patch around it.
    const float m = 6.f * pow2(scale);
    const float W = camera.getSize()[0], H = camera.getSize()[1];
    int usable = 0;
    float best = -1.f;
    const Obs* fallback = nullptr;
    A::forEachObservation(mp, [&](const Obs& o) {
        const auto* keyframe = A::keyframeOf(map, o);
        if (!keyframe || !hasCameraImage(*keyframe)) return;
        const float ox = o.location[0], oy = o.location[1];
        if (!(m <= ox && ox <= W - m && m <= oy && oy <= H - m)) return;
        // Counted before the depth and angle tests. This separates a point with no readable
        // observation, NO_USABLE_OBSERVATION, from one whose views are merely unsuitable,
        // VIEW_ANGLE_TOO_LARGE.
        ++usable;
        const Pose& Twc = cameraToWorld(*keyframe);
        const AR::Math::Matrix33F& Rk = Twc.rotation().matrix();
        const Vec3F& tk = Twc.translation();
        const Vec3F q(P[0] - tk[0], P[1] - tk[1], P[2] - tk[2]);
        // The keyframe pose is camera to world, so its third column is the viewing axis, and the
        // dot product with q is the point's depth in the keyframe.
        const float zk = Rk(0, 2) * q[0] + Rk(1, 2) * q[1] + Rk(2, 2) * q[2];
        if (zk <= 0.f) return;
        Vec3F dk(-q[0], -q[1], -q[2]);
        dk = dk / std::sqrt(dk[0] * dk[0] + dk[1] * dk[1] + dk[2] * dk[2]);
        // Cosine of the angle at the point between the two viewing directions: 1 for the same
        // direction, 0 for a right angle.
        const float c = d[0] * dk[0] + d[1] * dk[1] + d[2] * dk[2];
        float ratio = zk / z;
        // Made at least 1, so that being twice as near and twice as far count the same: 0.5 and 2
        // both give 2.
        if (ratio <= 1.f) ratio = 1.f / ratio;
        // The cosine of 30 degrees.
        if (c > 0.8660254f) {
            s.tmpObservations.push_back(&o);
            s.depthRatios.push_back(ratio);
        }
        // Tracked for views outside the 30 degrees too, so that a reference remains when the
        // candidate list stays empty.
        if (c > best) {
            best = c;
            fallback = &o;
        }
    });
    if (usable == 0) {
        status = ObservedMapPoint::NO_USABLE_OBSERVATION;
        return nullptr;
    }
    // A negative cosine means that even the best view is more than 90 degrees away. The null test
    // covers the case that no keyframe had the point in front of it.
    if (!fallback || best < 0.f) {
        status = ObservedMapPoint::VIEW_ANGLE_TOO_LARGE;
        return nullptr;
    }
    if (s.tmpObservations.empty()) return fallback;
    AR_ASSERT(s.tmpObservations.size() == s.depthRatios.size());
    uint32_t chosen = 0;
    // On equal ratios the later observation wins: 1.5, 1.2, 1.2 selects the third.
    for (uint32_t i = 1; i < s.tmpObservations.size(); ++i)
        if (s.depthRatios[i] <= s.depthRatios[chosen]) chosen = i;
    return s.tmpObservations[chosen];
}

// ------------------------------------------------------------------------- old template

template <class MAPPOINT, class MAP>
STATUS MapPointFinder::locatePoint_TemplOld(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                            const MAPPOINT& mp, const MAP& map,
                                            const ObservationId::UniqueId* precomputedObsId, int searchRadius,
                                            Vec2F& outPosPix, Vec3F* outPosCam, float& score, bool useLibraryWarp) {
    using A = Access<MAPPOINT>;
    using Obs = typename A::Observation;
    const auto& finderConfig = mConfig.SLAM.MapPointFinder;
    // A positive brightness or contrast limit switches the search from mNCC to mMatcher, since
    // only the matcher configuration carries these limits.
    const bool useLimits = finderConfig.limitNccBrightness > 0.f || finderConfig.limitNccContrast > 0.f;
    if (A::numObservations(mp) == 0)
        AR::Common::logError("mp.getObservations().size() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Set before the first return, so that a failed projection does not leave the caller an old
    // score.
    score = 0.f;

    Vec3F Pc;
    Vec2F uv;
    const STATUS predicted = predict(pose, camera, A::position(mp), outPosCam, Pc, uv);
    if (predicted != ObservedMapPoint::LOCATED) return predicted;
    const float u = uv[0], v = uv[1];
    // Written before the margin test, so a point rejected by the margin still gives its predicted
    // pixel; the new search writes it only after that test.
    outPosPix = uv;
    // Eight pixels of the searched level on each side, which is 32 level-0 pixels at scale 2.
    // Unlike in the new search, the margin does not grow with searchRadius.
    const float m = 8.f * pow2(scale);
    const float W = float(int(camera.getSize()[0])), H = float(int(camera.getSize()[1]));
    if (!insideMargin(u, v, m, W, H)) return ObservedMapPoint::NOT_VISIBLE;

    Reference<MAPPOINT> ref;
    const STATUS found = findReference(*this, mp, map, precomputedObsId, pose, scale, camera, true, ref);
    if (found != ObservedMapPoint::LOCATED) return found;
    const Obs* reference = ref.observation;
    const auto* keyframe = ref.keyframe;
    const Camera* keyframeCamera = ref.camera;
    // The warp takes world-to-camera poses for both views, while the keyframe accessor gives
    // camera to world.
    const Pose keyframePose = cameraToWorld(*keyframe).inverse();
    const Vec3F estimatedNormal = A::normal(mp);
    // The normal defines the plane that the warp is computed from; a zero vector defines none.
    AR_ASSERT(sqrLength(estimatedNormal) > 0);

    Mat22 W0;
    if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(A::position(mp), estimatedNormal, keyframePose,
                                                                   *keyframeCamera, pose, camera, W0))
        return ObservedMapPoint::WARP_FAILED;
    int s = scale;
    if (!AR_CHECK(scale <= 4)) s = 4;
    // W0 relates level-0 pixels of both views. Scaling by 2^-s turns the searched side into pixels
    // of its level, so with W0 = 4 on the diagonal and s = 1 the diagonal of Ap is 2.
    const float k = pow2(-s);
    const Mat22 Ap(W0(0, 0) * k, W0(0, 1) * k, W0(1, 0) * k, W0(1, 1) * k);
    const float det = Ap(0, 0) * Ap(1, 1) - Ap(0, 1) * Ap(1, 0);
    // A warp that flattens the patch almost to a line cannot be inverted below. The negated
    // comparison rejects a determinant that is not a number as well.
    if (!(std::fabs(det) >= 0.001f)) return ObservedMapPoint::WARP_FAILED;
    // The root of the area factor, a mean linear scale: a determinant of 4 gives 2.
    // findBestKeyframeScale() uses it to choose the keyframe level and lambda.
    const float linear = std::sqrt(std::fabs(det));
    unsigned level = 0;
    float lambda = 1.f;
    Tool::findBestKeyframeScale(*keyframe, linear, level, lambda);
    addStatsSample(linear * pow2(int(level)));
    // B is lambda times the inverse of Ap, written with the adjugate. The inverse is needed
    // because sampling goes from a patch pixel back to the keyframe.
    const float q = lambda / det;
    const Mat22 B(q * Ap(1, 1), -q * Ap(0, 1), -q * Ap(1, 0), q * Ap(0, 0));
    const Vec2F c = toLevel(reference->location, int(level));
    Patch8 warped;
    if (!extractPatch(*keyframe, int(level), c, B, useLibraryWarp, warped)) return ObservedMapPoint::PATCH_EXTRACTION_FAILED;

    const AR::Math::Vec2I centre = intCentre(u, v, scale);
    // Both branches write outPosPix in pixels of the searched level; complete() then brings an
    // accepted position back to level 0.
    if (useLimits) {
        score = mMatcher.findBest(image, warped, centre, AR::CV::RasterCircleLegacy(searchRadius), matcherConfig(),
                                  outPosPix);
    } else {
        // This matcher takes its own patch type and scores in integers, hence the copy and the
        // conversion.
        AR::CV::NCCPatch8x8 patch;
        patch.setPixels(warped.pixels());
        score = float(mNCC.find(patch, image, centre, searchRadius, outPosPix, true, true, 1500));
    }
    if (score < float(mConfig.SLAM.Tracker.MapPoint.nccScoreMinimum)) return ObservedMapPoint::LOW_SCORE;
    return complete(outPosPix, scale, camera);
}

// ------------------------------------------------------------------------- new template

template <class MAPPOINT, class MAP>
STATUS MapPointFinder::locatePoint_TemplNew(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                            const MAPPOINT& mp, const MAP& map,
                                            const ObservationId::UniqueId* precomputedObsId, int searchRadius,
                                            Vec2F& outPosPix, Vec3F* outPosCam, float& score, bool useLibraryWarp,
                                            METHOD method, const RSCorrector& rsCorrector,
                                            const CameraVelocityF& cameraVelocity) {
    using A = Access<MAPPOINT>;
    using Obs = typename A::Observation;
    if (A::numObservations(mp) == 0) return ObservedMapPoint::NO_REFERENCE;
    score = 0.f;
    const bool rs = rsCorrector.rsCorrectionEnable;

    const Vec3F Pc = pose * A::position(mp);
    if (outPosCam) *outPosCam = Pc;
    // Tested for both projection paths, because the corrected one does not apply the 0.01 depth
    // limit that follows.
    if (Pc[2] <= 0.f) return ObservedMapPoint::BEHIND_CAMERA;
    Vec2F uv;
    if (rs) {
        // With the correction on, the pixel depends on the camera velocity too, so the corrector
        // projects instead of the plain camera model.
        if (!rsCorrector.distort(uv, Pc, camera, cameraVelocity)) return ObservedMapPoint::NOT_VISIBLE;
    } else {
        if (Pc[2] < 0.01f) return ObservedMapPoint::NOT_VISIBLE;
        if (!distortToPixel(camera, Pc, uv)) return ObservedMapPoint::NOT_VISIBLE;
    }
    const float u = uv[0], v = uv[1];
    // Search radius plus half of the 8x8 patch, expressed at level 0. Radius 10 at scale 1 gives
    // 28 pixels, so a window at the edge of the search still lies inside the image.
    const float m = float(searchRadius + 4) * pow2(scale);
    if (!insideMargin(u, v, m, camera.getSize()[0], camera.getSize()[1])) return ObservedMapPoint::NOT_VISIBLE;
    outPosPix = uv;

    // The current pose at the predicted row.
    const Pose currentPose = rs ? rsCorrector.getRSTransform(v, true, cameraVelocity) * pose : pose;
    // The reference is chosen with the uncorrected pose; the corrected one serves the warp alone.
    Reference<MAPPOINT> ref;
    const STATUS found = findReference(*this, mp, map, precomputedObsId, pose, scale, camera, true, ref);
    if (found != ObservedMapPoint::LOCATED) return found;
    const Obs* reference = ref.observation;
    const auto* keyframe = ref.keyframe;
    const Camera* keyframeCamera = ref.camera;
    // The keyframe is corrected at the row where the reference was seen, with its own velocity.
    // The correction is applied to the camera-to-world pose, on the right, and the product is then
    // inverted for the warp.
    const Pose keyframePose =
        rs ? (cameraToWorld(*keyframe) * rsCorrector.getRSTransform(reference->location[1], false, velocityOf(*keyframe)))
                 .inverse()
           : cameraToWorld(*keyframe).inverse();
    const Vec3F n = A::normal(mp);

    Mat22 Aw;
    // This method pays for the accurate warp; the other methods that reach this search take the
    // fast one and need the undistorted reference coordinates below.
    if (method == Config_SLAM::Config_MapPointFinder::NEW_METHOD_RADIAL_DIST) {
        if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(A::position(mp), n, keyframePose, *keyframeCamera,
                                                                       currentPose, camera, Aw))
            return ObservedMapPoint::WARP_FAILED;
    } else {
        // exchange() sets the flag and returns its old value in one step, so only one thread logs
        // the message even when several arrive together.
        if (!fastWarpWarned<MAPPOINT>().exchange(true))
            AR_LOG_ERROR("MapPointFinder: the fast patch warp has not been verified with distorted image points");
        // The predicted pixel: the fast warp measures its differences in the searched view.
        Vec2F reference2;
        if (!fastWarpReference(camera, uv, reference2)) return ObservedMapPoint::NOT_VISIBLE;
        if (!fastWarp(A::position(mp), n, reference2, keyframePose, *keyframeCamera, currentPose, camera, Aw, method))
            return ObservedMapPoint::WARP_FAILED;
    }
    // Tested before sampling, so an unsupported level costs no patch extraction.
    if (!curScaleAccepted(scale)) return ObservedMapPoint::WARP_FAILED;
    Patch8 warped;
    // The last flag before the patch is false: a keyframe level above 4 fails without going
    // through AR_CHECK, unlike in the ellipse search.
    const STATUS sampled = patchThroughWarp(*keyframe, reference->location, Aw, scale, useLibraryWarp, false, warped);
    if (sampled != ObservedMapPoint::LOCATED) return sampled;

    score = mMatcher.findBest(image, warped, intCentre(u, v, scale), AR::CV::RasterCircleLegacy(searchRadius),
                              matcherConfig(), outPosPix);
    if (score < float(mConfig.SLAM.Tracker.MapPoint.nccScoreMinimum)) {
        // The matcher may have written a level position, so the level-0 prediction is put back for
        // the caller.
        outPosPix = uv;
        return ObservedMapPoint::LOW_SCORE;
    }
    return complete(outPosPix, scale, camera);
}

// ------------------------------------------------------------------------- ellipse search

template <class MAPPOINT, class MAP>
STATUS MapPointFinder::locatePointEllipse_Templ(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                                const MAPPOINT& mp, const MAP& map,
                                                const ObservationId::UniqueId* precomputedObsId,
                                                const Vec2F& ellipseAxes, const Mat22& ellipseRotation,
                                                int minHalfSize, Vec2F& outPosPix, Vec3F* outPosCam, int& score,
                                                bool useLibraryWarp, METHOD method) {
    using A = Access<MAPPOINT>;
    using Obs = typename A::Observation;
    // Cleared first, so each failure before the final match reports a score of 0.
    score = 0;
    if (A::numObservations(mp) == 0)
        AR::Common::logError("mp.getObservations().size() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    Vec3F Pc;
    Vec2F uv;
    const STATUS predicted = predict(pose, camera, A::position(mp), outPosCam, Pc, uv);
    if (predicted != ObservedMapPoint::LOCATED) return predicted;
    const float u = uv[0], v = uv[1];
    // A fixed margin, independent of the ellipse axes. The scan window is clamped to the image
    // separately, further down.
    if (!insideMargin(u, v, 8.f * pow2(scale), camera.getSize()[0], camera.getSize()[1]))
        return ObservedMapPoint::NOT_VISIBLE;
    outPosPix = uv;

    Reference<MAPPOINT> ref;
    const STATUS found = findReference(*this, mp, map, precomputedObsId, pose, scale, camera, true, ref);
    if (found != ObservedMapPoint::LOCATED) return found;
    const Obs* reference = ref.observation;
    const auto* keyframe = ref.keyframe;
    const Camera* keyframeCamera = ref.camera;
    const Pose keyframePose = cameraToWorld(*keyframe).inverse();
    // Asked of the source point directly, which ties this template to a point type that has an
    // estimation status.
    AR_ASSERT(mp.getNormalEstimationStatus() != SourceMapPoint::NULL_ESTIMATE);
    const Vec3F estimatedNormal = A::normal(mp);
    AR_ASSERT(sqrLength(estimatedNormal) > 0);

    Mat22 Aw;
    // The fast warp wants normalised undistorted coordinates. Dividing the camera-frame point by
    // its depth gives them directly, without inverting the distortion of the pixel; predict() has
    // already ensured a depth of at least 0.01.
    if (!fastWarp(A::position(mp), estimatedNormal, Vec2F(Pc[0] / Pc[2], Pc[1] / Pc[2]), keyframePose, *keyframeCamera,
                  pose, camera, Aw, method))
        return ObservedMapPoint::WARP_FAILED;
    if (!curScaleAccepted(scale)) return ObservedMapPoint::WARP_FAILED;
    Patch8 warped;
    const STATUS sampled = patchThroughWarp(*keyframe, reference->location, Aw, scale, useLibraryWarp, true, warped);
    if (sampled != ObservedMapPoint::LOCATED) return sampled;
    AR::CV::NCCPatch8x8 patch;
    patch.setPixels(warped.pixels());

    // The window around the prediction, in pixels of image.
    const float g = pow2(-scale);
    // The prediction and the axes are level-0 values and the scan runs in pixels of image, so both
    // are scaled by 2^-scale. Axes 16 and 8 at scale 1 become 8 and 4.
    const float cx = g * u, cy = g * v;
    const float a1 = g * ellipseAxes[0], a2 = g * ellipseAxes[1];
    const float m00 = ellipseRotation(0, 0), m01 = ellipseRotation(0, 1), m10 = ellipseRotation(1, 0),
                m11 = ellipseRotation(1, 1);
    // Half sizes of the scan window, never below minHalfSize. With axes 8 and 4, no rotation and a
    // minHalfSize of 2 they are 8 and 4.
    const float hx = std::max(std::max(std::fabs(a1 * m00), std::fabs(a2 * m10)), float(minHalfSize));
    const float hy = std::max(std::max(std::fabs(a1 * m01), std::fabs(a2 * m11)), float(minHalfSize));
    const float Wi = float(image.width() - 1), Hi = float(image.height() - 1);
    // Clamping before the cast keeps the indices within the image and the values within the range
    // of int.
    const int x0 = int(std::min(std::max(cx - hx, 0.f), Wi)), x1 = int(std::min(std::max(cx + hx, 0.f), Wi));
    const int y0 = int(std::min(std::max(cy - hy, 0.f), Hi)), y1 = int(std::min(std::max(cy + hy, 0.f), Hi));
    int best = -128;
    // If no window is scored, the refinement below starts from the predicted position.
    AR::Math::Vec2I bestPos{int(cx), int(cy)};
    if (image.width() > 0 && image.height() > 0 && x0 <= x1 && y0 <= y1) {
        for (int y = y0; y <= y1; ++y) {
            // A row cuts an ellipse in a single stretch. Once the scan has been inside and leaves
            // again, the rest of the row is outside, so the inner loop can stop.
            bool wasInside = false;
            for (int x = x0; x <= x1; ++x) {
                const float dx = float(x) - cx, dy = float(y) - cy;
                // Offset from the prediction, turned into the axes of the ellipse by the
                // transposed rotation.
                const float e1 = dx * m00 + dy * m10, e2 = dx * m01 + dy * m11;
                // At most 1 inside the ellipse. With axes 8 and 4, offset (4, 2) gives 0.25 + 0.25
                // = 0.5 and is scored, while (8, 4) gives 2 and is skipped.
                const float qd = e1 * e1 / (a1 * a1) + e2 * e2 / (a2 * a2);
                if (qd > 1.f) {
                    if (wasInside) break;
                    continue;
                }
                wasInside = true;
                AR::CV::NCCPatch8x8 window;
                // A position whose window cannot be read is skipped, but it still counts as inside
                // for the end of the row.
                if (!window.extractFromImage(image, unsigned(x), unsigned(y))) continue;
                const int s = patch.matchNCC(window);
                // Strictly greater, so the first position in scan order wins a tie.
                if (s > best) {
                    best = s;
                    bestPos = AR::Math::Vec2I(x, y);
                    outPosPix = Vec2F(float(x), float(y));
                }
            }
        }
    }
    // The refinement centres on the best scan match.
    score = mNCC.find(patch, image, bestPos, 1, outPosPix, true, true, 1500);
    // The score tested is that of the refinement with radius 1, not the best score of the scan.
    if (score < mConfig.SLAM.Tracker.MapPoint.nccScoreMinimum) {
        outPosPix = uv;
        return ObservedMapPoint::LOW_SCORE;
    }
    return complete(outPosPix, scale, camera);
}

// ------------------------------------------------------------------------- multi-candidate search

STATUS MapPointFinder::locateMultiPointTracker(const Pose& pose, const Camera& camera, const Image& image, int scale,
                                               const MapPoint& mp, const Map& map,
                                               const ObservationId::UniqueId* precomputedObsId, int searchRadius,
                                               Vec2F* outPositions, const Vec2F& fastWarpReference,
                                               const Vec2F& predictedPos, Vec3F* outPosCam, float* outScores,
                                               size_t maxCount, size_t& count, METHOD method) {
    using A = Access<MapPoint>;
    // Set before the first return, so a caller that loops over count reads no entry after a
    // failure.
    count = 0;
    // Even one candidate is written at [0]: without room nothing can be returned.
    if (maxCount == 0 || !outPositions || !outScores) {
        AR_LOG_ERROR("MapPointFinder::locateMultiPointTracker: no room for a candidate (maxCount %zu)", maxCount);
        return ObservedMapPoint::LOW_SCORE;
    }
    if (A::numObservations(mp) == 0) return ObservedMapPoint::NO_REFERENCE;
    // The lookup only checks the point; the caller's prediction is searched.
    Vec3F Pc;
    Vec2F unused;
    // Run for its checks and for outPosCam; the pixel it computes is dropped.
    const STATUS predicted = predict(pose, camera, mp.position, outPosCam, Pc, unused);
    if (predicted != ObservedMapPoint::LOCATED) return predicted;
    // The same margin as in the new search, but measured around the caller's prediction, since
    // that is where the matching takes place.
    const float m = float(searchRadius + 4) * pow2(scale);
    if (!insideMargin(predictedPos[0], predictedPos[1], m, camera.getSize()[0], camera.getSize()[1]))
        return ObservedMapPoint::NOT_VISIBLE;

    Reference<MapPoint> ref;
    const STATUS found = findReference(*this, mp, map, precomputedObsId, pose, scale, camera, true, ref);
    if (found != ObservedMapPoint::LOCATED) return found;
    const MapPoint::Observation* reference = ref.observation;
    const auto* keyframe = ref.keyframe;
    const Camera* keyframeCamera = ref.camera;
    const Vec3F estimatedNormal = mp.patchNormal;
    AR_ASSERT(sqrLength(estimatedNormal) > 0);
    Mat22 Aw;
    // keyframe->pose goes in as it is, in the place where the templated searches pass the inverse
    // of cameraToWorld(). As there, only NEW_METHOD_RADIAL_DIST takes the accurate warp; the fast
    // one relies on the normalised reference given by the caller.
    const bool ok = method == Config_SLAM::Config_MapPointFinder::NEW_METHOD_RADIAL_DIST
                        ? AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(mp.position, estimatedNormal,
                                                                                     keyframe->pose, *keyframeCamera,
                                                                                     pose, camera, Aw)
                        : fastWarp(mp.position, estimatedNormal, fastWarpReference, keyframe->pose, *keyframeCamera,
                                   pose, camera, Aw, method);
    if (!ok) return ObservedMapPoint::WARP_FAILED;
    if (!AR_CHECK(scale <= 3)) return ObservedMapPoint::WARP_FAILED;
    Patch8 warped;
    const STATUS sampled = patchThroughWarp(*keyframe, reference->location, Aw, scale, false, false, warped);
    if (sampled != ObservedMapPoint::LOCATED) return sampled;

    const AR::Math::Vec2I centre = intCentre(predictedPos[0], predictedPos[1], scale);
    const int minimum = mConfig.SLAM.Tracker.MapPoint.nccScoreMinimum;
    // A single candidate needs no list, so mNCC searches directly, with the configured variance
    // threshold in place of the constant used by the other searches.
    if (maxCount <= 1) {
        AR::CV::NCCPatch8x8 patch;
        patch.setPixels(warped.pixels());
        const int s = mNCC.find(patch, image, centre, searchRadius, outPositions[0], true, true,
                                mConfig.SLAM.Tracker.MapTracker.MapPointTracker.nccVarianceThreshold);
        // Stored before the test, so a caller can read the score of a rejected match although
        // count stays 0.
        outScores[0] = float(s);
        if (s < minimum) {
            // The prediction replaces whatever position the search wrote, as level-0 pixels like
            // any other result.
            outPositions[0] = predictedPos;
            return ObservedMapPoint::LOW_SCORE;
        }
        // Converted without the interior check that complete() makes in the other searches.
        outPositions[0] = toLevel0(outPositions[0], scale);
        count = 1;
        return ObservedMapPoint::LOCATED;
    }
    // The results land in mMatcher.matches, which belongs to the finder. They have to be copied
    // out here, before another search can replace them.
    mMatcher.findAll(image, warped, centre, AR::CV::RasterCircleLegacy(searchRadius), matcherConfig(), float(minimum));
    if (mMatcher.matches.empty()) return ObservedMapPoint::LOW_SCORE;
    // Copies at most maxCount matches, in the matcher's order: 5 matches with room for 3 give the
    // first 3.
    const size_t n = std::min(size_t(mMatcher.matches.size()), maxCount);
    for (size_t i = 0; i < n; ++i) {
        outPositions[i] = toLevel0(mMatcher.matches[uint32_t(i)].position, scale);
        outScores[i] = mMatcher.matches[uint32_t(i)].score;
        // Advances with each entry written, so count equals the number of valid positions and
        // scores.
        ++count;
    }
    return ObservedMapPoint::LOCATED;
}

// ------------------------------------------------------------------------- instances

template const MapPoint::Observation* MapPointFinder::getBestObservation<MapPoint, Map>(const MapPoint&, const Map&,
                                                                                      const Pose&, int, const Camera&,
                                                                                      STATUS&);
template const SourceMapPoint::Observation* MapPointFinder::getBestObservation<SourceMapPoint, SourceMap>(
    const SourceMapPoint&, const SourceMap&, const Pose&, int, const Camera&, STATUS&);
// The templates are defined in this source file, so other sources can link only to the instances
// listed here. A further pair of point and map types needs its own lines.
template STATUS MapPointFinder::locatePoint_TemplOld<MapPoint, Map>(const Pose&, const Camera&, const Image&, int,
                                                                    const MapPoint&, const Map&,
                                                                    const ObservationId::UniqueId*, int, Vec2F&, Vec3F*,
                                                                    float&, bool);
template STATUS MapPointFinder::locatePoint_TemplOld<SourceMapPoint, SourceMap>(
    const Pose&, const Camera&, const Image&, int, const SourceMapPoint&, const SourceMap&,
    const ObservationId::UniqueId*, int, Vec2F&, Vec3F*, float&, bool);
template STATUS MapPointFinder::locatePoint_TemplNew<MapPoint, Map>(const Pose&, const Camera&, const Image&, int,
                                                                    const MapPoint&, const Map&,
                                                                    const ObservationId::UniqueId*, int, Vec2F&, Vec3F*,
                                                                    float&, bool, METHOD, const RSCorrector&,
                                                                    const CameraVelocityF&);
template STATUS MapPointFinder::locatePoint_TemplNew<SourceMapPoint, SourceMap>(
    const Pose&, const Camera&, const Image&, int, const SourceMapPoint&, const SourceMap&,
    const ObservationId::UniqueId*, int, Vec2F&, Vec3F*, float&, bool, METHOD, const RSCorrector&,
    const CameraVelocityF&);
// Only the source types are listed, since the ellipse search is reached from the mapper entry
// alone and asks the source point for its estimation status.
template STATUS MapPointFinder::locatePointEllipse_Templ<SourceMapPoint, SourceMap>(
    const Pose&, const Camera&, const Image&, int, const SourceMapPoint&, const SourceMap&,
    const ObservationId::UniqueId*, const Vec2F&, const Mat22&, int, Vec2F&, Vec3F*, int&, bool, METHOD);

} // namespace SLAM
