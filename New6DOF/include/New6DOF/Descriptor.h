// New6DOF descriptors: what the tracker knows of one keypoint of one keyframe
// image (its measurement, its keyframe, whether a map feature took it) and a
// signature compared through matchDescriptors. Strengths are distances:
// smaller is better, +infinity means no match is possible.
//  - VectorDescriptor: 36 signed bytes (squared distance), optional orientation;
//  - NewReloDescriptor: a relocaliser observation and its descriptor;
//  - NCCDescriptor: the keyframe's own image patch, compared by warped NCC
//    (patch normal estimated in the background), pooled.
// A descriptor refers to its keyframe weakly; operations that need an expired
// keyframe give +infinity. Created on extraction workers, then read on the
// tracking thread and the mapper thread; the status is written on the
// tracking thread only.
#pragma once

#include "New6DOF/ImageData.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/PointWithSqrtInfo.h"

#include "AR/Math/SE3.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace NewRelocator {
class Observation;
}

namespace New6DOF {

class Keyframe;
class MapFeature;
using KeyframePtr = std::shared_ptr<Keyframe>;
using MapFeaturePtr = std::shared_ptr<MapFeature>;
using MapFeatureWeakPtr = std::weak_ptr<MapFeature>;
using OptimizablePose = AR::Math::SE3<float>;

enum class AssignmentStatus : int32_t { UNASSIGNED = 0, ASSIGNED = 1, AMBIGUOUS = 2 };

// Red, green, orange for the three statuses; another value is reported and black.
AR::Math::Vector<uint8_t, 4> assignmentColor(AssignmentStatus status);

class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const PointWithSqrtInfo& loc, const KeyframePtr& keyframe) : location(loc), kf(keyframe) {}
    virtual ~Descriptor() = default;
    virtual void clear() {}
    virtual void init() {}
    virtual int type() const = 0;
    virtual bool hasOrientation() const { return false; }
    virtual bool hasScale() const { return false; }
    virtual SFType getOrientation() const { return 0.0f; }
    virtual SFType getScale() const { return 0.0f; }
    // The signature distance to a descriptor of the same class; another
    // class is reported and gives +infinity.
    virtual SFType matchVectors(const Descriptor& other) const = 0;

    // Ideal coordinates, once set, are never unset again (reported).
    void setLocation(const PointWithSqrtInfo& newLoc);
    // ASSIGNED over a status other than UNASSIGNED is reported; stored anyway.
    void setAssignmentStatus(AssignmentStatus status);
    AssignmentStatus getAssignmentStatus() const { return assignmentStatus; }
    // The map feature a descriptor was assigned to (-1: none yet).
    int64_t getAssignedMapFeatureId() const { return assignedMapFeatureId; }
    void setAssignedMapFeatureId(int64_t id) { assignedMapFeatureId = id; }
    // The position in its frame's list of its camera (-1 until extracted).
    int32_t getIndex() const { return index; }
    void setIndex(int32_t i) { index = i; }
    const PointWithSqrtInfo& getLocation() const { return location; }
    const AR::CV::FrameId& getFrameId() const { return location.frameId; }
    // The keyframe, or null after the report "kf" once it has gone.
    KeyframePtr getKeyframe() const;
    std::string to_string() const;

    // Vector strength, weighted by the orientation error the two keyframe
    // poses predict (descriptors of type 0). A strength above the signature
    // limit is returned as it is: these kinds keep their own limit in either
    // tracking mode, not the patch correlation's.
    static SFType matchOrientedPair(const Descriptor& d1, const Descriptor& d2, const Cameras& calibration,
                                    const New6DOFParams& params);
    // Strength s of d1 against d2 weighted by the error of their orientations
    // against the one predicted for d2's image axis in d1's view; +infinity
    // without a prediction.
    static SFType weighByOrientation(SFType s, const Descriptor& d1, const Descriptor& d2,
                                     const std::optional<SFType>& predicted, const New6DOFParams& params);

protected:
    PointWithSqrtInfo location;
    std::weak_ptr<Keyframe> kf;
    AssignmentStatus assignmentStatus = AssignmentStatus::UNASSIGNED;
    int64_t assignedMapFeatureId = -1;
    int32_t index = -1;
};

using DescriptorPtr = std::shared_ptr<Descriptor>;

class VectorDescriptor : public Descriptor {
public:
    static constexpr int LENGTH = 36;
    VectorDescriptor(const PointWithSqrtInfo& loc, const KeyframePtr& keyframe, const int8_t (&values)[LENGTH],
                     std::optional<float> orientationRad);
    int type() const override { return 0; }
    bool hasOrientation() const override { return orientation.has_value(); }
    SFType getOrientation() const override { return orientation.value_or(0.0f); }
    SFType matchVectors(const Descriptor& other) const override;
    // The sum of squared element differences (matchVectors of two of them);
    // inline, for the loop closer compares every pair of two keyframes. The
    // first 32 elements in a loop of their own, which the compiler vectorises
    // (a loop over all 36 it does not).
    static SFType distance(const VectorDescriptor& a, const VectorDescriptor& b) {
        static_assert(LENGTH > 32, "a vectorised head and a tail");
        return SFType(squaredDifferences(a, b, 0, 32) + squaredDifferences(a, b, 32, LENGTH));
    }

    std::optional<float> orientation;
    int8_t vector[LENGTH];

private:
    static int32_t squaredDifferences(const VectorDescriptor& a, const VectorDescriptor& b, int from, int to) {
        int32_t sum = 0;
        for (int i = from; i < to; ++i) {
            const int32_t d = int32_t(a.vector[i]) - int32_t(b.vector[i]);
            sum += d * d;
        }
        return sum;
    }
};

class NewReloDescriptor : public Descriptor {
public:
    NewReloDescriptor(const PointWithSqrtInfo& loc, const KeyframePtr& keyframe,
                      std::shared_ptr<NewRelocator::Observation> obs)
        : Descriptor(loc, keyframe), observation(std::move(obs)) {}
    int type() const override { return 0; }
    bool hasOrientation() const override { return true; }
    // The observation keeps degrees.
    SFType getOrientation() const override;
    SFType matchVectors(const Descriptor& other) const override;

    std::shared_ptr<NewRelocator::Observation> observation;
};

class NCCDescriptor : public Descriptor {
public:
    NCCDescriptor(const PointWithSqrtInfo& loc, const KeyframePtr& keyframe) : Descriptor(loc, keyframe) {}
    int type() const override { return 1; }
    SFType matchVectors(const Descriptor& other) const override;
    // Back to an unset descriptor with no keyframe and no normal.
    void clear() override;

    // Mean of 128 - NCC (or the mean absolute difference) over the pyramid
    // levels, d1's patch warped into d2's keyframe at d2's position.
    static SFType matchNCCPair(const NCCDescriptor& d1, const NCCDescriptor& d2, const Cameras& calibration,
                               const New6DOFParams& params);

    V3 normal{0.0f, 0.0f, 0.0f}; // component frame; zero while not estimated
    TimeStamp normalTime = -1;   // observations up to this time made normal
};

// d1 is the map feature's reference, d2 the frame's descriptor.
SFType matchDescriptors(const Descriptor& d1, const Descriptor& d2, const Cameras& calibration,
                        const New6DOFParams& params);

DescriptorPtr getDescriptor(const MapFeaturePtr& mapFeature);
DescriptorPtr getDescriptor(const std::shared_ptr<const MapFeature>& mapFeature);

// The one with the larger sqrtInfo determinant; b on equality or NaN.
DescriptorPtr bestDescriptor(const DescriptorPtr& a, const DescriptorPtr& b);

// The direction, in view 1's ideal image plane, of view 2's image x axis at
// p2 (poses world to rig); none when the ray turns behind view 1.
std::optional<SFType> orientationBetweenDescriptors_1to2_simple(const OptimizablePose& pose1,
                                                                const OptimizablePose& pose2,
                                                                const PointWithSqrtInfo& p1,
                                                                const PointWithSqrtInfo& p2,
                                                                const Cameras& calibration);
// The same for a view-2 camera whose rotation into the view-1 camera is R
// (both cameras' poses folded in), without a log line when the ray turns
// behind view 1: for callers that try keyframes facing anywhere.
std::optional<SFType> orientationUnderRotation(const AR::Math::SO3<float>& R, const V2& cam2);
// The same through the triangulated point; +infinity when it fails.
SFType orientationBetweenDescriptors_1to2(const OptimizablePose& pose1, const OptimizablePose& pose2,
                                          const PointWithSqrtInfo& p1, const PointWithSqrtInfo& p2,
                                          const Cameras& calibration);

// |a - b| wrapped into [0, pi].
float angularDiff(float a, float b);

struct LogAssignments {
    int counts[3] = {0, 0, 0};
    void add(AssignmentStatus s) { ++counts[int(s) >= 0 && int(s) < 3 ? int(s) : 0]; }
    int assigned() const { return counts[1]; }
    int ambiguous() const { return counts[2]; }
    int unassigned() const { return counts[0]; }
    void print(const char* label) const;
};

} // namespace New6DOF
