/*
 * Scores how alike two descriptors are and supplies the angle geometry behind that score. Smaller
 * is better, and the infinite kNoMatch marks a pair that cannot be compared. matchDescriptors is
 * the entry point: type 1 goes to matchNCCPair, which compares warped image patches, and other
 * types go to matchOrientedPair, which takes a vector distance and weighs it by how far the
 * orientations differ from what the keyframe poses predict. Poses come through weak keyframe
 * links, so where they are needed, a lost keyframe gives kNoMatch.
 */
#include "New6DOF/Descriptor.h"

#include "New6DOF/Keyframe.h"
#include "New6DOF/MapFeature.h"
#include "New6DOF/PatchWarp.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"
#include "NewRelocator/Observation.h"
#include "VIO/PatchScores.h"
#include "Visualization/Geometry.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace New6DOF {

namespace {

// Infinity fails every finite upper limit and sorts behind each real score, so callers need no
// separate error path.
constexpr SFType kNoMatch = std::numeric_limits<SFType>::infinity();

const AR::CV::FullCamera<float>& cameraOf(const PointWithSqrtInfo& p, const Cameras& calibration) {
    return calibration[p.frameId.camId];
}

// Camera to world of the view that took p (pose: world to rig).
OptimizablePose cameraToWorld(const OptimizablePose& pose, const PointWithSqrtInfo& p, const Cameras& calibration) {
    return pose.inverse() * cameraOf(p, calibration).getLocalToCamReference();
}

bool isZero(const V2& v) { return v(0) == 0.0f && v(1) == 0.0f; }

} // namespace

AR::Math::Vector<uint8_t, 4> assignmentColor(AssignmentStatus status) {
    switch (status) {
    case AssignmentStatus::UNASSIGNED:
        return Visualization::RED;
    case AssignmentStatus::ASSIGNED:
        return Visualization::GREEN;
    case AssignmentStatus::AMBIGUOUS:
        return Visualization::ORANGE;
    }
    AR::Common::logError("0 && \"unhandled enum\"", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return AR::Math::Vector<uint8_t, 4>(0, 0, 0, 0);
}

// A location without ideal coordinates replacing one that has them is logged, but still stored.
void Descriptor::setLocation(const PointWithSqrtInfo& newLoc) {
    AR_ASSERT(newLoc.isInit());
    if (!(newLoc.cam != VIO::UNINIT_2D_POINT || location.cam == VIO::UNINIT_2D_POINT))
        AR::Common::logError("newLoc.cam != VIO::UNINIT_2D_POINT || location.cam == VIO::UNINIT_2D_POINT", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
    location = newLoc;
}

// ASSIGNED is expected only from UNASSIGNED, and a breach is logged without blocking the change.
// The other two states may be set at any time, as the correspondence search does when it turns
// rivals ambiguous.
void Descriptor::setAssignmentStatus(AssignmentStatus status) {
    if (status == AssignmentStatus::ASSIGNED && assignmentStatus != AssignmentStatus::UNASSIGNED)
        AR::Common::logError("status == AssignmentStatus::UNASSIGNED", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    assignmentStatus = status;
}

// Returns null, after logging, when the keyframe no longer exists; callers have to test the
// result.
KeyframePtr Descriptor::getKeyframe() const {
    KeyframePtr k = kf.lock();
    if (!k)
        AR::Common::logError("kf", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return k;
}

std::string Descriptor::to_string() const { return location.frameId.to_string() + AR::Math::to_string(location.pix); }

VectorDescriptor::VectorDescriptor(const PointWithSqrtInfo& loc, const KeyframePtr& keyframe,
                                   const int8_t (&values)[LENGTH], std::optional<float> orientationRad)
    : Descriptor(loc, keyframe), orientation(orientationRad) {
    for (int i = 0; i < LENGTH; ++i)
        vector[i] = values[i];
}

SFType VectorDescriptor::matchVectors(const Descriptor& other) const {
    const auto* o = dynamic_cast<const VectorDescriptor*>(&other);
    if (!AR_CHECK(o))
        return kNoMatch;
    return distance(*this, *o);
}

SFType NewReloDescriptor::getOrientation() const {
    // The factor is pi / 180: the observation stores degrees while the matching works in radians,
    // so 90 becomes about 1.5708. Without an observation the angle is 0.
    return observation ? observation->getOrientation() * 0.017453292f : 0.0f;
}

SFType NewReloDescriptor::matchVectors(const Descriptor& other) const {
    const auto* o = dynamic_cast<const NewReloDescriptor*>(&other);
    if (!AR_CHECK(o) || !observation || !o->observation || !observation->getDescriptor() ||
        !o->observation->getDescriptor())
        return kNoMatch;
    return observation->getDescriptor()->getDistance(*o->observation->getDescriptor());
}

// A patch comparison needs poses, calibration and images, which this signature does not provide.
// matchDescriptors therefore sends type 1 to matchNCCPair before this could be reached.
SFType NCCDescriptor::matchVectors(const Descriptor& /*other*/) const {
    AR::Common::logError("0 && \"don't call this -- todo merge with matchNCCPair?\"", __FILE__, __PRETTY_FUNCTION__,
                         __LINE__);
    return kNoMatch;
}

// Returns the descriptor to an unused state, including its link to the keyframe, so that no
// location, status or normal carries over to the next use.
void NCCDescriptor::clear() {
    location = PointWithSqrtInfo();
    kf.reset();
    assignmentStatus = AssignmentStatus::UNASSIGNED;
    normal = V3(0.0f, 0.0f, 0.0f);
    normalTime = -1;
}

SFType matchDescriptors(const Descriptor& d1, const Descriptor& d2, const Cameras& calibration,
                        const New6DOFParams& params) {
    AR_ASSERT(d1.type()==d2.type());
    AR_ASSERT(d1.hasOrientation()==d2.hasOrientation());
    if (d1.type() == 1) {
        const auto* n1 = dynamic_cast<const NCCDescriptor*>(&d1);
        const auto* n2 = dynamic_cast<const NCCDescriptor*>(&d2);
        if (!n1 || !n2)
            return kNoMatch;
        return NCCDescriptor::matchNCCPair(*n1, *n2, calibration, params);
    }
    return Descriptor::matchOrientedPair(d1, d2, calibration, params);
}

SFType Descriptor::matchOrientedPair(const Descriptor& d1, const Descriptor& d2, const Cameras& calibration,
                                     const New6DOFParams& params) {
    const SFType s = d1.matchVectors(d2);
    // A distance over the threshold is returned unweighted. As long as orientationWeighting is not
    // negative, the weighting factor is at least 1 and could not bring the distance back under it,
    // so the pose work is saved.
    if (s > params.vectorMatchThreshold())
        return s;
    if (!d1.hasOrientation())
        return s;
    const KeyframePtr k1 = d1.getKeyframe(), k2 = d2.getKeyframe();
    if (!k1 || !k2)
        return kNoMatch;
    return weighByOrientation(s, d1, d2,
                              orientationBetweenDescriptors_1to2_simple(k1->pose_s.get(false), k2->pose_s.get(false),
                                                                        d1.location, d2.location, calibration),
                              params);
}

// Raises s in proportion to the orientation error beyond a tolerance. With d1 at 0.2, a prediction
// of 0.3 and d2 at 1.0, the error is 0.5; a minOrientationErr of 0.3 leaves an excess of 0.2, and
// a weighting of 2 turns s = 10 into 14. Without a prediction the pair does not match.
SFType Descriptor::weighByOrientation(SFType s, const Descriptor& d1, const Descriptor& d2,
                                      const std::optional<SFType>& predicted, const New6DOFParams& params) {
    if (!predicted)
        return kNoMatch;
    const float e = angularDiff(d1.getOrientation() + *predicted, d2.getOrientation());
    float excess = e - params.Descriptor.minOrientationErr;
    if (!(excess > 0.0f)) // a NaN difference costs nothing
        excess = 0.0f;
    return s * (params.Descriptor.orientationWeighting * excess + 1.0f);
}

DescriptorPtr getDescriptor(const MapFeaturePtr& mapFeature) { return mapFeature->getDescriptorPtr(); }
DescriptorPtr getDescriptor(const std::shared_ptr<const MapFeature>& mapFeature) { return mapFeature->getDescriptorPtr(); }

// A larger determinant of the square-root information means a more precisely measured location. On
// a tie b is returned.
DescriptorPtr bestDescriptor(const DescriptorPtr& a, const DescriptorPtr& b) {
    return a->getLocation().sqrtInfoDeterminant() > b->getLocation().sqrtInfoDeterminant() ? a : b;
}

// Uses only the rotation between the cameras and ignores their distance, which fits points that
// are far away compared with the baseline. orientationBetweenDescriptors_1to2 is the variant that
// takes the baseline into account.
std::optional<SFType> orientationBetweenDescriptors_1to2_simple(const OptimizablePose& pose1,
                                                                const OptimizablePose& pose2,
                                                                const PointWithSqrtInfo& p1,
                                                                const PointWithSqrtInfo& p2,
                                                                const Cameras& calibration) {
    AR_ASSERT(p1.isInit() && p2.isInit());
    const OptimizablePose M1 = cameraToWorld(pose1, p1, calibration);
    const OptimizablePose M2 = cameraToWorld(pose2, p2, calibration);
    const std::optional<SFType> o = orientationUnderRotation((M1.inverse() * M2).rotation(), p2.cam);
    if (!o)
        AR_LOG_ERROR("Ideals rotate to behind other camera--Not sure this should happen?");
    return o;
}

// Follows a small step along +x at cam2 through the rotation and returns the direction it has in
// the other camera. An identity rotation gives 0, and a quarter turn about the viewing axis that
// takes x to y gives pi / 2. The result is empty if either end of the step lands behind the other
// camera, where projecting it would be meaningless.
std::optional<SFType> orientationUnderRotation(const AR::Math::SO3<float>& R, const V2& cam2) {
    const float x = cam2(0), y = cam2(1);
    const V3 a = R.matrix() * V3(25.0f * x, 25.0f * y, 25.0f);
    const V3 b = R.matrix() * V3(25.0f * x + 0.01f, 25.0f * y, 25.0f);
    if (a(2) <= 0.0f || b(2) <= 0.0f)
        return std::nullopt;
    const V2 l1_delta(b(0) / b(2) - a(0) / a(2), b(1) / b(2) - a(1) / a(2));
    if (isZero(l1_delta))
        AR::Common::logError("!Math::isZero(l1_delta)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return std::atan2(l1_delta(1), l1_delta(0));
}

// Places a point in the world, steps from it at right angles to the viewing direction, and returns
// the angle of that step in image 1 minus its angle in image 2. The difference is not wrapped, so
// it can lie beyond pi; angularDiff takes care of that. Failure is signalled by kNoMatch here, not
// by an empty optional as in the simple variant.
SFType orientationBetweenDescriptors_1to2(const OptimizablePose& pose1, const OptimizablePose& pose2,
                                          const PointWithSqrtInfo& p1, const PointWithSqrtInfo& p2,
                                          const Cameras& calibration) {
    AR_ASSERT(p1.isInit() && p2.isInit());
    const OptimizablePose M1 = cameraToWorld(pose1, p1, calibration);
    const OptimizablePose M2 = cameraToWorld(pose2, p2, calibration);
    const V3 c1 = M1.translation(), c2 = M2.translation();
    const V3 mid = (c1 + c2) * 0.5f;
    const V3 farPoint = M2 * V3(25.0f * p2.cam(0), 25.0f * p2.cam(1), 25.0f);
    V3 P = farPoint;
    const V3 baseline = (M1.inverse() * M2).translation();
    // The limit is a squared length: 0.0025 means a baseline of 0.05. With closer centres the rays
    // are too nearly parallel to give a reliable depth, so the point 25 deep on camera 2's ray is
    // kept. It is also kept for exactly parallel rays and for a midpoint no more than 0.1 in front
    // of camera 1.
    if (AR::Math::dot(baseline, baseline) >= 0.0025000002f) {
        const V3 d1 = M1.rotation().matrix() * V3(p1.cam(0), p1.cam(1), 1.0f);
        const V3 d2 = M2.rotation().matrix() * V3(p2.cam(0), p2.cam(1), 1.0f);
        const V3 n = AR::Math::cross(d1, d2);
        const float nn = AR::Math::dot(n, n);
        if (nn != 0.0f) {
            const V3 c = c2 - c1;
            // s and t are the positions along the two rays where they come closest, and q is the
            // midpoint between these places, in world coordinates.
            const float s = AR::Math::dot(AR::Math::cross(c, d2), n) / nn;
            const float t = AR::Math::dot(AR::Math::cross(c, d1), n) / nn;
            const V3 q = ((c1 + d1 * s) + (c2 + d2 * t)) * 0.5f;
            if ((M1.inverse() * q)(2) > 0.1f)
                P = q;
        }
    }
    const V3 dir = P - mid;
    if (dir(0) == 0.0f && dir(1) == 0.0f && dir(2) == 0.0f)
        AR::Common::logError("!Math::isZero(pointDirection_s)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const V3 n = dir * (1.0f / AR::Math::norm(dir));
    // Both choices are perpendicular to n, because their two products cancel. Choosing by the
    // largest component of n keeps the vector away from zero length, so the scaling to 0.01 below
    // is well defined: n = (0,0,1) gives (0,1,0) and then (0,0.01,0).
    V3 delta = std::fabs(n(0)) >= std::fabs(n(1)) && std::fabs(n(0)) >= std::fabs(n(2)) ? V3(n(2), 0.0f, -n(0))
                                                                                       : V3(0.0f, n(2), -n(1));
    delta = delta * (0.01f / AR::Math::norm(delta));
    if (!(std::fabs(AR::Math::dot(n, delta)) < 1e-6f))
        AR::Common::logError("Math::fabs(Math::dot(pointNormal_s, delta_s)) < 1e-6f", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    // Gives the image step from a to b in one camera, and fails if either point is not in front of
    // it or the step vanishes, since neither case has a usable angle.
    const auto project = [](const OptimizablePose& toCam, const V3& a, const V3& b, V2& diff) {
        const V3 pa = toCam * a, pb = toCam * b;
        if (pa(2) <= 0.0f || pb(2) <= 0.0f)
            return false;
        diff = V2(pb(0) / pb(2) - pa(0) / pa(2), pb(1) / pb(2) - pa(1) / pa(2));
        return !isZero(diff);
    };
    V2 out1, out2;
    if (!project(M1.inverse(), P, P + delta, out1) || !project(M2.inverse(), P, P + delta, out2))
        return kNoMatch;
    if (!AR::Math::isGoodVector(out1))
        AR::Common::logError("Math::isGoodVector(out1)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (!AR::Math::isGoodVector(out2))
        AR::Common::logError("Math::isGoodVector(out2)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return std::atan2(out1(1), out1(0)) - std::atan2(out2(1), out2(0));
}

// Returns the shortest angle between a and b, from 0 to pi, for inputs any number of turns apart.
// For 3.0 and -3.0 the raw difference is 6.0, more than pi, so the result is 6.2832 - 6.0, about
// 0.283.
float angularDiff(float a, float b) {
    const float r = std::fmod(std::fabs(a - b), 6.2831855f);
    return r > 3.1415927f ? 6.2831855f - r : r;
}

void LogAssignments::print(const char* label) const {
    AR_LOG_DEBUG("%s: %d assigned, %d ambiguous, %d unassigned", label, assigned(), ambiguous(), unassigned());
}

// Warps the patch around d1 into the view of d2 and compares it there on several pyramid levels,
// averaging the level scores. The two sides are not interchangeable: the normal and the warped
// patch come from d1, while d2 is read on its own pixel grid. The correspondence search passes the
// map feature's descriptor as d1.
SFType NCCDescriptor::matchNCCPair(const NCCDescriptor& d1, const NCCDescriptor& d2, const Cameras& calibration,
                                   const New6DOFParams& params) {
    const KeyframePtr K1 = d1.getKeyframe(), K2 = d2.getKeyframe();
    if (!K1 || !K2)
        return kNoMatch;
    const OptimizablePose A1 = K1->pose_s.get(false).inverse(), A2 = K2->pose_s.get(false).inverse();
    const AR::CV::FullCamera<float>& C1 = cameraOf(d1.location, calibration);
    const AR::CV::FullCamera<float>& C2 = cameraOf(d2.location, calibration);
    // The point at depth 1 on d1's viewing ray, in world coordinates.
    const V3 X = (A1 * C1.getLocalToCamReference()) * V3(d1.location.cam(0), d1.location.cam(1), 1.0f);
    AR::Math::Matrix22F W;
    if (!computeWarpMat(d1.normal, A1, A2, C1, C2, X, W))
        return kNoMatch;
    const std::shared_ptr<ImageData>& other = K2->getImageData();
    const std::shared_ptr<ImageData>& own = K1->getImageData();
    // Patches need the pixels of both keyframes, so one that has given up its images cannot be
    // matched this way.
    if (!other || !own)
        return kNoMatch;
    const VIO::ImgPyramid8UWithIdx& otherPyr = other->getImgPyramid(d2.location.frameId.camId);
    const VIO::ImgPyramid8UWithIdx& ownPyr = own->getImgPyramid(d1.location.frameId.camId);
    AR_ASSERT(otherPyr.numLevels() >= 2);
    if (ownPyr.numLevels() < 1 || otherPyr.numLevels() < 1 || !ownPyr.level(0).pixels())
        return kNoMatch;
    if (params.NCC.levels < 1)
        return kNoMatch;
    ExtractedPatches patches;
    float sum = 0.0f;
    int count = 0;
    for (int L = 0; L < params.NCC.levels; ++L) {
        if (!extractPatch(d1.location.pix, ownPyr.level(0), W, L, patches))
            return kNoMatch;
        const int x0 = int(d2.location.pix(0) / float(1 << L)), y0 = int(d2.location.pix(1) / float(1 << L));
        const AR::CV::Image8* level = L < otherPyr.numLevels() ? &otherPyr.level(L) : nullptr;
        const int w = level && level->pixels() ? level->width() : 0, h = level && level->pixels() ? level->height() : 0;
        // The 8 by 8 window runs from x0 - 4 to x0 + 3 and must lie inside the level; a missing
        // level counts as size 0 and fails too. Failing on level 0 means no match, while on a
        // coarser level the average of the earlier ones is used. A coordinate of 10 becomes 10, 5
        // and 2 on levels 0 to 2, so level 2 is left out.
        if (x0 <= 3 || y0 <= 3 || x0 >= w - 4 || y0 >= h - 4) {
            if (L == 0)
                return kNoMatch;
            break;
        }
        const auto& patch = patches[uint32_t(L)];
        float score;
        if (params.NCC.useNCCforStereoMatching) {
            // A correlation grows with similarity, so it is subtracted from 128 to fit the rule
            // that smaller is better.
            score = 128.0f - VIO::getNCC(patch, AR::Math::Vec2I(x0 - 4, y0 - 4), *level);
        } else {
            int sad = 0;
            const int stride = level->bufferSize()(0);
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    sad += std::abs(int(patch.at(c, r)) - int(level->pixels()[(y0 - 4 + r) * stride + x0 - 4 + c]));
            // The mean absolute grey difference over 64 pixels: a sum of 640 gives 10, and the
            // largest possible value is 255.
            score = float(sad) * (1.0f / 64.0f);
        }
        sum += score;
        ++count;
    }
    // count is at least 1 here, because level 0 either contributes a score or leaves the function.
    const float score = sum / float(count);
    if (score < 0.0f)
        AR_LOG_ERROR("Score %f %g", double(score), double(score));
    AR_ASSERT(score>=0);
    AR_ASSERT(score<256);
    return score;
}

} // namespace New6DOF
