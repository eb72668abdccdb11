// The densifier's epipolar NCC search and its confirmation in further keyframes.
#include "SLAM/Mapper/MapPointsDensifierHelper.h"
#include "SLAM/Tool.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/CV/MidPoint.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>
#include <cstdlib>

namespace SLAM {
namespace Mapper {

namespace {

using Helper = MapPointsDensifierHelper;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Math::Vec3F;
using SE3 = AR::Math::SE3<float>;

// Far end of the search, as a multiple of the reference keyframe's average depth. The
// rolling-shutter search uses the reciprocal, 0.05, as a literal; both must change together.
constexpr float kFarFactor = 20.f;

// The ray has z = 1, so multiplying it by a depth gives the camera-frame point at exactly that z.
// The searches depend on this when they place the near and far ends.
bool idealRay(const Helper::KeyframeInfo& k, const Vec2F& pixel, Vec3F& ray) {
    Vec2F ideal;
    if (!k.camera || !k.camera->getIntrinsics().tryPixel2ideal(pixel, ideal))
        return false;
    ray = Vec3F(ideal[0], ideal[1], 1.f);
    return true;
}

// The third column of a camera-to-world rotation is the camera's z axis in the world. Its dot
// product with (point - centre) is the depth, positive in front of the camera.
Vec3F axisOf(const SE3& pose) {
    const auto& r = pose.rotation().matrix();
    return Vec3F(r(0, 2), r(1, 2), r(2, 2));
}

// Angle at x between the directions to the two centres, in radians. For x = (0, 0, 10) and centres
// at the origin and (1, 0, 0) it is about 0.1. Degenerate input, such as x on a centre or a cosine
// pushed out of range by rounding, gives 0, which reads as no parallax.
float triangulationAngle(const Vec3F& x, const Vec3F& c1, const Vec3F& c2) {
    Vec3F u1 = x - c1, u2 = x - c2;
    const float l1 = AR::Math::length(u1), l2 = AR::Math::length(u2);
    if (!(l1 > 0.f) || !(l2 > 0.f))
        return 0.f;
    const float d = AR::Math::dot(u1, u2) / (l1 * l2);
    return d >= -1.f && d <= 1.f ? std::acos(d) : 0.f;
}

// The point nearest to both world rays.
bool triangulate(const SE3& p1, const Vec3F& ray1, const SE3& p2, const Vec3F& ray2, Vec3F& x) {
    // The rays arrive in camera coordinates; each pose rotates its own into the world and supplies
    // the camera centre as the ray's origin.
    return AR::CV::MidPoint::twoPoints<float>(p1.translation(), p1.rotation().matrix() * ray1, p2.translation(),
                                              p2.rotation().matrix() * ray2, x, nullptr);
}

// ImageOps::transform is given its position and matrix as fixed-point integers, so both overloads
// convert entry by entry.
AR::Math::Matrix<int32_t, 2, 2> toFixed(const AR::Math::Matrix<float, 2, 2>& m) {
    AR::Math::Matrix<int32_t, 2, 2> out;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) out(r, c) = AR::Math::Conversion::float2fixed32Fast(16, m(r, c));
    return out;
}

AR::Math::Vector<int32_t, 2> toFixed(const Vec2F& v) {
    return AR::Math::Vector<int32_t, 2>(AR::Math::Conversion::float2fixed32Fast(16, v[0]),
                                        AR::Math::Conversion::float2fixed32Fast(16, v[1]));
}

// scale . W^-1, false for a singular W.
bool scaledInverse(const AR::Math::Matrix<float, 2, 2>& w, float scale, AR::Math::Matrix<float, 2, 2>& out) {
    // Uses the closed form for a 2x2 inverse. For W = diag(2, 4) and scale 0.5 the determinant is
    // 8, k is 0.0625 and the result is diag(0.25, 0.125).
    const float det = w(0, 0) * w(1, 1) - w(0, 1) * w(1, 0);
    if (det == 0.f || !std::isfinite(det))
        return false;
    const float k = scale / det;
    out(0, 0) = k * w(1, 1);
    out(0, 1) = -k * w(0, 1);
    out(1, 0) = -k * w(1, 0);
    out(1, 1) = k * w(0, 0);
    return true;
}

// Bit 1 is above, 4 below, 2 left and 8 right of an image shrunk by 4 pixels on each side. At
// 640x480 the inside is x 4 to 635 and y 4 to 475, and (0, 0) gets 1 | 2 = 3. The limits must
// equal those in clipSegment: an end moved onto a border has to lose that border's bit, or the
// loop there would not finish.
int outcode(const Vec2I& p, int width, int height) {
    int code = 0;
    if (p[1] < 4)
        code |= 1;
    else if (p[1] > height - 5)
        code |= 4;
    if (p[0] < 4)
        code |= 2;
    else if (p[0] > width - 5)
        code |= 8;
    return code;
}

} // namespace

// Camera-to-world pose at the time the given image row was exposed. Without a camera or with the
// correction switched off, it is the keyframe's single pose.
SE3 Helper::poseAtRow(const KeyframeInfo& k, float row) {
    if (!k.camera || !k.camera->getRSCorrector().rsCorrectionEnable)
        return k.pose;
    return k.pose * k.camera->getRSCorrector().getRSTransform(row, false, k.cameraVelocity);
}

// Cohen-Sutherland clipping: an outside end is moved to the border it violates until both ends are
// inside or both lie beyond the same border. The ends are changed in place, so after a false
// result they may already have been moved.
bool Helper::clipSegment(Vec2I& a, Vec2I& b, int width, int height) {
    const int xMin = 4, yMin = 4, xMax = width - 5, yMax = height - 5;
    int ca = outcode(a, width, height), cb = outcode(b, width, height);
    while (true) {
        if ((ca | cb) == 0)
            return true;
        if ((ca & cb) != 0)
            return false;
        // One code is nonzero here and the two share no bit. The ends therefore lie on different
        // sides of the border being cut, which keeps dy or dx, whichever is the divisor below,
        // from being zero.
        const int out = ca != 0 ? ca : cb;
        Vec2I p;
        // Ends far outside the image are normal (a near point just in front of the
        // search camera): 64-bit products, and the crossing lies between the ends.
        const int64_t dx = int64_t(b[0]) - a[0], dy = int64_t(b[1]) - a[1];
        if (out & 1) {
            // For a = (100, -16) and b = (140, 24) both differences are 40, so x = 100 + 40 * 20 /
            // 40 = 120 and the new end is (120, 4).
            p = Vec2I(int(a[0] + dx * (yMin - int64_t(a[1])) / dy), yMin);
        } else if (out & 4) {
            p = Vec2I(int(a[0] + dx * (yMax - int64_t(a[1])) / dy), yMax);
        } else if (out & 2) {
            p = Vec2I(xMin, int(a[1] + dy * (xMin - int64_t(a[0])) / dx));
        } else {
            p = Vec2I(xMax, int(a[1] + dy * (xMax - int64_t(a[0])) / dx));
        }
        // Equal nonzero codes were rejected above, so comparing with ca tells for certain which
        // end was cut.
        if (out == ca) {
            a = p;
            ca = outcode(a, width, height);
        } else {
            b = p;
            cb = outcode(b, width, height);
        }
    }
}

// Builds a parallelogram around the origin, 12 pixels long on the major axis and 7 wide across it,
// sheared to follow the line. For an x-major slope of 0.5 the corners are (6, -0.5), (6, 6.5),
// (-6, 0.5) and (-6, -6.5). Opposite corners are negatives of each other, as a symmetric polygon
// needs.
void Helper::windowPolygon(bool xMajor, float s, Vec2F v[4]) {
    if (xMajor) {
        v[0] = Vec2F(6.f, 6.f * s - 3.5f);
        v[1] = Vec2F(6.f, 6.f * s + 3.5f);
        v[2] = Vec2F(-6.f, 3.5f - 6.f * s);
        v[3] = Vec2F(-6.f, -3.5f - 6.f * s);
    } else {
        v[0] = Vec2F(3.5f - 6.f * s, -6.f);
        v[1] = Vec2F(6.f * s + 3.5f, 6.f);
        v[2] = Vec2F(6.f * s - 3.5f, 6.f);
        v[3] = Vec2F(-3.5f - 6.f * s, -6.f);
    }
}

namespace {

// The clipped, rounded segment of two pixels in the search image, its major
// axis and slope; false when it is too short or lies outside.
struct Segment {
    Vec2I start, end; // start: the end with the smaller major coordinate
    bool xMajor = true;
    // Minor-axis pixels per major-axis pixel. Since the longer axis is the major one, it stays
    // between -1 and 1.
    float slope = 0.f;
    // Length on the major axis in pixels, always positive after a successful makeSegment.
    int extent = 0;
};

bool makeSegment(const Vec2F& a, const Vec2F& b, int width, int height, Segment& out) {
    // An end that no int holds (or not a number) cannot be rounded to a pixel.
    const float limit = 1073741824.f; // 2^30
    for (const Vec2F* v : {&a, &b})
        if (!(std::fabs((*v)[0]) < limit) || !(std::fabs((*v)[1]) < limit))
            return false;
    Vec2I p(int(std::lround(a[0])), int(std::lround(a[1]))), q(int(std::lround(b[0])), int(std::lround(b[1])));
    if (!Helper::clipSegment(p, q, width, height))
        return false;
    const int dx = q[0] - p[0], dy = q[1] - p[1];
    // A segment of 2 pixels or less is refused: (2, 0) gives 4 and fails, (2, 1) gives 5 and
    // passes. This also guarantees a nonzero major difference for the slope divisions below.
    if (dx * dx + dy * dy <= 4)
        return false;
    out.xMajor = std::abs(dx) >= std::abs(dy);
    if (out.xMajor) {
        // Sorting by the major coordinate drops the near and far roles: start may be either depth
        // end.
        out.start = dx > 0 ? p : q;
        out.end = dx > 0 ? q : p;
        const int ddx = out.end[0] - out.start[0];
        AR_ASSERT(ddx > 0);
        out.slope = float(out.end[1] - out.start[1]) / float(ddx);
        out.extent = ddx;
    } else {
        out.start = dy > 0 ? p : q;
        out.end = dy > 0 ? q : p;
        const int ddy = out.end[1] - out.start[1];
        AR_ASSERT(ddy > 0);
        out.slope = float(out.end[0] - out.start[0]) / float(ddy);
        out.extent = ddy;
    }
    return true;
}

// The clipped segment and the search window shaped by its slope.
bool windowOnSegment(const Vec2F& nearPixel, const Vec2F& farPixel, const AR::CV::Image8& image,
                     AR::CV::RasterSymmetricPolygon& window, Segment& segment) {
    // The window is reshaped only on success, so window and segment may be used only after a true
    // result.
    if (!makeSegment(nearPixel, farPixel, image.width(), image.height(), segment))
        return false;
    Vec2F vertices[4];
    Helper::windowPolygon(segment.xMajor, segment.slope, vertices);
    window.setup(vertices, 4);
    return true;
}

} // namespace

// Projects the keypoint's ray at a near and a far depth into the search image and walks along the
// straight segment between them, searching one window at a time. Matches are appended to
// candidates as new two-observation points. Anything that prevents placing the segment ends the
// search with nothing added.
void Helper::searchEpipolarLineWithNCCnew(const KeyframeInfo* reference, const Vec2F& keypoint,
                                          const KeyframeInfo* search, float weight, int minScore, float nearFactor,
                                          PointDataVector& candidates) {
    if (!reference || !search || !reference->camera || !search->camera || !search->imageStack ||
        search->imageStack->numLevels() == 0)
        return;
    Vec3F ray;
    if (!idealRay(*reference, keypoint, ray))
        return;
    // Takes points from the reference camera's frame to the search camera's frame.
    const SE3 t = search->pose.inverse() * reference->pose;
    // The segment lies in the search image: its own camera places it (the
    // reference camera would do only on one-camera rigs).
    const AR::CV::Camera<float>& camera = search->camera->getIntrinsics();
    Vec2F nearPixel, farPixel;
    // With an average depth of 2 and a nearFactor of 0.5, the ends lie at depths 1 and 40. Both
    // must project, or the line is skipped.
    if (!camera.tryProjectToPix(t * (ray * (reference->avgDepth * nearFactor)), nearPixel) ||
        !camera.tryProjectToPix(t * (ray * (reference->avgDepth * kFarFactor)), farPixel))
        return;
    Segment segment;
    if (!windowOnSegment(nearPixel, farPixel, search->imageStack->level(0), mSearchPolygon, segment))
        return;
    uint32_t previous = 0;
    for (int k = 0;; ++k) {
        // Centres lie 6, 17, 28 and so on from the start. Each window reaches 6 pixels to both
        // sides, so neighbours overlap by one pixel and leave no gap; a segment 15 long gets just
        // the first.
        const float along = 6.f + 11.f * float(k);
        Vec2F centre;
        if (segment.xMajor) {
            centre = Vec2F(float(segment.start[0]) + along, float(segment.start[1]) + segment.slope * along);
            if (!(centre[0] < float(segment.end[0])))
                break;
        } else {
            centre = Vec2F(float(segment.start[0]) + segment.slope * along, float(segment.start[1]) + along);
            if (!(centre[1] < float(segment.end[1])))
                break;
        }
        // Lags one step behind, so each window is compared with the candidates of the window
        // before it as well as its own. If the first window adds 3 and the second 2 to an empty
        // list, the third starts comparing at index 3. This removes the duplicates that
        // overlapping windows produce.
        const uint32_t first = previous;
        previous = candidates.size();
        searchEpipolarLineSegment(reference, keypoint, search, centre, mSearchPolygon, minScore, weight, first,
                                  candidates);
    }
}

// Counterpart of the straight-line search for row-by-row exposure. The projected ray is then a
// curve, so each window centre is projected anew from its own depth. The straight segment between
// the ends supplies only the window's shape and the number of steps.
void Helper::searchEpipolarLineWithNCCrollingshutter(const KeyframeInfo* reference, const Vec2F& keypoint,
                                                     const KeyframeInfo* search, float weight, int minScore,
                                                     float nearFactor, PointDataVector& candidates) {
    if (!reference || !search || !reference->camera || !search->camera || !search->imageStack ||
        search->imageStack->numLevels() == 0)
        return;
    Vec3F ray;
    if (!idealRay(*reference, keypoint, ray))
        return;
    // Keeps the inverse depth finite and the near end no farther than the far end; a factor that
    // is not a number fails as well.
    if (!(nearFactor >= 0.001f) || !(nearFactor <= 20.f))
        return;
    const SE3 t = search->pose.inverse() * reference->pose;
    const auto& refCorrector = reference->camera->getRSCorrector();
    if (!refCorrector.rsCorrectionEnable)
        AR_REPORT("rsCorrectionEnable");
    // The reference camera's motion at the keypoint's row is fixed for the whole line, so it is
    // folded into the transform once. The search camera's motion depends on the row hit and is
    // left to distort().
    const SE3 m = t * refCorrector.getRSTransform(keypoint[1], false, reference->cameraVelocity);
    // The segment lies in the search image: its own camera places it (the
    // reference camera would do only on one-camera rigs).
    const AR::CV::Camera<float>& camera = search->camera->getIntrinsics();
    const auto& searchCorrector = search->camera->getRSCorrector();
    const auto project = [&](float depth, Vec2F& pixel) {
        return searchCorrector.distort(pixel, m * (ray * depth), camera, search->cameraVelocity);
    };
    Vec2F nearPixel, farPixel;
    if (!project(reference->avgDepth * nearFactor, nearPixel) || !project(reference->avgDepth * kFarFactor, farPixel))
        return;
    Segment segment;
    if (!windowOnSegment(nearPixel, farPixel, search->imageStack->level(0), mSearchPolygon, segment))
        return;
    const float nearInverse = 1.f / nearFactor;
    if (!(nearInverse > 0.05f))
        return;
    // About one step for each 12 pixels, the window's length. An extent of 100 gives n = 9; with
    // nearFactor 0.5, w runs from 2 down towards 0.05 in steps of 1.95 / 9, about 0.217.
    const int n = segment.extent / 12 + 1;
    const float step = (nearInverse - 0.05f) / float(n);
    uint32_t previous = 0;
    // Steps evenly in inverse depth, which spreads the centres far more evenly over the image than
    // equal depth steps, since those would crowd together at the far end.
    for (float w = nearInverse; w > 0.05f; w -= step) {
        Vec2F centre;
        // A depth that does not project is passed over; the sweep goes on with the next one.
        if (!project(reference->avgDepth / w, centre))
            continue;
        const uint32_t first = previous;
        previous = candidates.size();
        searchEpipolarLineSegment(reference, keypoint, search, centre, mSearchPolygon, minScore, weight, first,
                                  candidates);
    }
}

// Searches one window. The window centre yields a provisional 3D point, which is used to warp the
// reference patch to the view expected in the search image. Each match found with that patch is
// triangulated by itself and becomes a candidate. Candidates from firstIndex on are checked for
// duplicates.
void Helper::searchEpipolarLineSegment(const KeyframeInfo* reference, const Vec2F& keypoint,
                                       const KeyframeInfo* search, const Vec2F& centre,
                                       const AR::CV::RasterSymmetricPolygon& window, int minScore, float weight,
                                       uint32_t firstIndex, PointDataVector& candidates) {
    Vec3F searchRay, refRay;
    if (!idealRay(*search, centre, searchRay) || !idealRay(*reference, keypoint, refRay))
        return;
    const SE3 refPose = poseAtRow(*reference, keypoint[1]);
    const SE3 searchPose = poseAtRow(*search, centre[1]);
    Vec3F x;
    if (!triangulate(refPose, refRay, searchPose, searchRay, x))
        return;
    const float angle = triangulationAngle(x, refPose.translation(), searchPose.translation());
    // Rays that meet behind either camera cannot show a real point, so the window is dropped
    // before the costly matching.
    if (!(AR::Math::dot(x - refPose.translation(), axisOf(refPose)) > 0.f) ||
        !(AR::Math::dot(x - searchPose.translation(), axisOf(searchPose)) > 0.f))
        return;
    const float minAngle = mConfig.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.unkeyedFloat2;
    if (!(angle > minAngle))
        return;
    AR::Math::Matrix<float, 2, 2> a;
    // The surface is assumed to face the reference camera: the normal runs from the point to that
    // camera's centre.
    if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(x, refPose.translation() - x, refPose.inverse(),
                                                                   reference->camera->getIntrinsics(),
                                                                   searchPose.inverse(), search->camera->getIntrinsics(),
                                                                   a))
        return;
    const float det = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    // The signed determinant also refuses mirrored warps, not just those that shrink the patch to
    // almost nothing.
    if (det < 0.001f) {
        AR_LOG_DEBUG("MapPointsDensifierHelper::searchEpipolarLineSegment(): Patch warping matrix is unstable");
        return;
    }
    if (!reference->imageStack || reference->imageStack->numLevels() == 0)
        return;
    unsigned level = 0;
    float scale = 1.f;
    // The determinant is an area ratio; its square root is the linear scale used to choose the
    // pyramid level. The keypoint and the inverse warp are then multiplied by the returned scale
    // to fit that level.
    Tool::findBestScale(reference->imageStack->numLevels(), std::sqrt(det), level, scale);
    AR::Math::Matrix<float, 2, 2> m;
    AR::CV::PatchMatch8x8::Patch patch;
    // The patch is laid out as seen in the search image, so filling it needs the inverse warp,
    // from patch pixels back to the reference image.
    if (!scaledInverse(a, scale, m) ||
        !AR::CV::ImageOps::transform(reference->imageStack->level(level), toFixed(keypoint * scale), toFixed(m), patch,
                                     false)) {
        AR_LOG_VERBOSE("MapPointsDensifierHelper::searchEpipolarLineSegment(): Search patch at <%d, %d> is outside "
                       "the keyframe image",
                       int(keypoint[0]), int(keypoint[1]));
        return;
    }
    const AR::CV::PatchMatch8x8::CONFIG config{AR::CV::PatchMatch8x8::NCC, float(minScore), -1.f, -1.f, 0, 133, 70.f,
                                              0};
    const AR::CV::Image8& image = search->imageStack->level(0);
    if (mPatchMatcher.findAll(image, patch, Vec2I(int(centre[0]), int(centre[1])), window, config, float(minScore)) !=
        AR::CV::PatchMatch8x8::OK)
        return;
    for (const AR::CV::PatchMatch8x8::Match& match : mPatchMatcher.matches) {
        bool repeat = false;
        for (uint32_t c = firstIndex; c < candidates.size() && !repeat; ++c) {
            if (candidates[c].observations.size() < 2)
                continue;
            const Vec2F d = candidates[c].observations[1].pixel - match.position;
            // A match within 1.5 pixels of an existing one is a repeat: an offset of (1, 1) gives
            // 2 and is dropped, (2, 0) gives 4 and is kept. Candidates added earlier in this loop
            // are compared too.
            repeat = d[0] * d[0] + d[1] * d[1] <= 2.25f;
        }
        if (repeat)
            continue;
        Vec3F matchRay;
        if (!idealRay(*search, match.position, matchRay))
            continue;
        // The match may lie on another row than the window centre, so its pose is taken anew and
        // the provisional point is not reused.
        const SE3 matchPose = poseAtRow(*search, match.position[1]);
        Vec3F point;
        if (!triangulate(refPose, refRay, matchPose, matchRay, point))
            continue;
        PointData candidate;
        candidate.position = point;
        // The reference goes first and gets no score or angle; the scoring and extraction code
        // counts on this order and starts its match loops at 1.
        Observation o0;
        o0.pixel = keypoint;
        o0.keyframe = reference;
        candidate.observations.push_back(o0);
        Observation o1;
        o1.pixel = match.position;
        o1.keyframe = search;
        o1.score = match.score;
        o1.weight = weight;
        o1.angle = triangulationAngle(point, refPose.translation(), matchPose.translation());
        candidate.observations.push_back(o1);
        candidates.push_back(candidate);
    }
}

// Looks for each candidate in one further keyframe and appends an observation where the patch
// matches. Candidates are never removed, and their positions stay as they are; a failed check just
// leaves the candidate with fewer observations for the final scoring.
void Helper::verifyCandidatesWithNCC(const KeyframeInfo* reference, const KeyframeInfo* further,
                                     const Vec2F& keypoint, float weight, int minScore, PointDataVector& candidates) {
    if (!reference || !further || !further->camera || !further->imageStack || further->imageStack->numLevels() == 0)
        return;
    const SE3 refPose = poseAtRow(*reference, keypoint[1]);
    const Vec3F c = refPose.translation();
    if (candidates.empty())
        return;
    const AR::CV::Image8& image = further->imageStack->level(0);
    const AR::CV::Camera<float>& camera = further->camera->getIntrinsics();
    const auto& corrector = further->camera->getRSCorrector();
    for (PointData& point : candidates) {
        if (point.observations.size() < 2) {
            AR_REPORT("point.observations.size() >= 2");
        } else if (!(point.observations[1].score >= float(minScore))) {
            AR_REPORT("point.observations[1].score >= minScoreNCC");
        }
        // This limit matches the fixed arrays of 32 rays in refine3DPoint; raising one requires
        // raising the other.
        if (point.observations.size() >= 32)
            continue; // no slot left
        Vec2F predicted;
        const Vec3F local = further->pose.inverse() * point.position;
        const bool projected = corrector.rsCorrectionEnable
                                   ? corrector.distort(predicted, local, camera, further->cameraVelocity)
                                   : camera.tryProjectToPix(local, predicted);
        // Written as negated comparisons so that a prediction that is not a number is skipped as
        // well.
        if (!projected || !(predicted[0] > 0.f) || !(predicted[0] < float(image.width() - 1)) ||
            !(predicted[1] > 0.f) || !(predicted[1] < float(image.height() - 1)))
            continue;
        AR::Math::Vector<double, 2> found;
        const int s = internalNCC(reference, further, point.position, c - point.position, keypoint, predicted, found);
        // The negative codes of internalNCC fall out here too, provided minScore is not negative
        // itself.
        if (s < minScore)
            continue;
        const Vec2F foundPixel{float(found[0]), float(found[1])};
        Vec3F r1, r2;
        if (!idealRay(*reference, keypoint, r1) || !idealRay(*further, foundPixel, r2))
            continue;
        // The angle is taken between the two viewing rays, using the pixel actually found rather
        // than the predicted one. Both rays have to be unit length for the dot product to be a
        // cosine.
        Vec3F d1 = refPose.rotation().matrix() * r1;
        Vec3F d2 = poseAtRow(*further, foundPixel[1]).rotation().matrix() * r2;
        AR::Math::normalize(d1);
        AR::Math::normalize(d2);
        const float dot = AR::Math::dot(d1, d2);
        // A cosine rounded past 1 drops the observation here, whereas triangulationAngle would
        // return 0.
        if (!(dot >= -1.f && dot <= 1.f))
            continue;
        Observation o;
        o.pixel = foundPixel;
        o.keyframe = further;
        o.score = float(s);
        o.weight = weight;
        o.angle = std::acos(dot);
        point.observations.push_back(o);
    }
}

// Warps the patch around pixelA into the view of b and matches it near the predicted pixel. The
// result is the matcher's return value, or -1 for missing data or no warp, -2 for a nearly
// singular warp and -3 when the patch cannot be sampled. In these three cases found is not
// written.
int Helper::internalNCC(const KeyframeInfo* a, const KeyframeInfo* b, const Vec3F& point, const Vec3F& normal,
                        const Vec2F& pixelA, const Vec2F& predicted, AR::Math::Vector<double, 2>& found) {
    if (!a || !b || !a->camera || !b->camera || !a->imageStack || !b->imageStack ||
        a->imageStack->numLevels() == 0 || b->imageStack->numLevels() == 0)
        return -1;
    // Row-dependent poses are used only if both cameras have the correction enabled; otherwise
    // both sides fall back to their keyframe pose.
    const bool rs = a->camera->getRSCorrector().rsCorrectionEnable && b->camera->getRSCorrector().rsCorrectionEnable;
    const SE3 poseA = rs ? poseAtRow(*a, pixelA[1]) : a->pose;
    const SE3 poseB = rs ? poseAtRow(*b, predicted[1]) : b->pose;
    AR::Math::Matrix<float, 2, 2> w;
    if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(point, normal, poseA.inverse(),
                                                                   a->camera->getIntrinsics(), poseB.inverse(),
                                                                   b->camera->getIntrinsics(), w))
        return -1;
    // The absolute value lets a mirrored warp through, unlike the signed test in
    // searchEpipolarLineSegment.
    const float det = std::fabs(w(0, 0) * w(1, 1) - w(0, 1) * w(1, 0));
    if (det < 0.001f)
        return -2;
    unsigned level = 0;
    float scale = 1.f;
    Tool::findBestScale(a->imageStack->numLevels(), std::sqrt(det), level, scale);
    AR::Math::Matrix<float, 2, 2> m;
    AR::CV::NCCPatch8x8 patch;
    if (!scaledInverse(w, scale, m) ||
        !AR::CV::ImageOps::transform(a->imageStack->level(level), toFixed(pixelA * scale), toFixed(m), patch, false))
        return -3;
    return mNCC.find(patch, b->imageStack->level(0), Vec2I(int(predicted[0]), int(predicted[1])), 3, found, true);
}

} // namespace Mapper
} // namespace SLAM
