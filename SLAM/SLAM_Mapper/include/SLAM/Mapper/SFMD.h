// SLAM::Mapper::SFMD: the computing core of the ICP bundle adjuster. Loaded
// with one camera (keyframe pose, in double) and one ICP record (features and
// depth image) per keyframe, it measures the relative pose of every pair of
// keyframes whose depth data overlap (ICP of the first one's features against
// the second one's depth image), keeps each pair's outcome in a cache so that a
// pair is measured once per map instance, and solves a pose-only problem over
// all cameras, one six-residual constraint per measured pair sharing one robust
// Tukey weight, in double precision. Nothing is held constant: the damping
// keeps the gauge. The optimised poses stay in the cameras for the task.
//
// Threads: the mapper's synchronous thread; exitFlag alone may be written from
// elsewhere (atomic).
#pragma once

#include "SLAM/ICPFeatures.h"
#include "SLAM/Mapper/SFMD_Helpers.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Image.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace SLAM {

struct Config_Vesk;

namespace Mapper {

struct ICPBundlerStats;

template <class PREC>
struct SFMDResult {
    PREC error = 0;
    uint32_t iterations = 0;
    uint32_t updates = 0;
};

class SFMD {
public:
    using PREC = double;

    struct CameraParams {
        AR::Math::SE3<double> pose; // world to camera; the problem's variable
        KeyframeId id;
    };

    // The measured relative pose M from the first camera's frame into the
    // second's, and the cost of it: ln((B A^-1) M^-1) for poses A and B.
    struct Observation {
        uint32_t first = 0, second = 0;
        AR::Math::SE3<double> measurement;

        template <class T>
        void operator()(AR::Math::Vector<T, 6>& residual, const AR::Math::SE3<T>& A, const AR::Math::SE3<T>& B) const {
            const AR::Math::SE3<T> C = B * A.inverse();
            const AR::Math::SE3<T> D = C * measurement.inverse();
            residual = AR::Math::SE3<T>::ln(D);
        }
    };

    struct ConstraintInfo {
        ICPFeatures::ConstPtr features;
        AR::Common::SmartPtr<const AR::Common::Image> depthImage;
        KeyframeId id;
    };

    // 0 unknown, 1 overlap (relativePose measured), 2 no overlap.
    struct PrecomputedOb {
        uint8_t state = 0;
        Pose relativePose;
    };

    SFMD(const Config_Vesk& config, double errorBound, double deltaErrorThreshold, double maxDeltaThreshold);
    ~SFMD();
    SFMD(const SFMD&) = delete;
    SFMD& operator=(const SFMD&) = delete;

    // Empties the run's cameras, observations and ICP records, with room for n
    // keyframes; the pair cache, the camera and the settings stay.
    void clear(uint32_t n);
    uint32_t addCamera(const Pose& pose, const KeyframeId& id);
    uint32_t addConstraintInfo(ICPFeatures::ConstPtr features, AR::Common::SmartPtr<const AR::Common::Image> depth,
                               const KeyframeId& id);
    void addObservation(uint32_t first, uint32_t second, const Pose& measurement);
    // The observations of every pair (i < j without bothOrders), measured or from the cache.
    void computeObservations(bool bothOrders);
    // computeObservations, then the solve; an all-zero result when there is nothing
    // to solve or the exit flag is up.
    SFMDResult<PREC> optimizeBothKeyframes(ICPBundlerStats& stats);

    // The cached outcome of the pair (first unique id, second unique id), made when absent.
    PrecomputedOb& precomputed(KeyframeId::UniqueId first, KeyframeId::UniqueId second);
    // How many estimates the pair loop has asked for since construction.
    uint64_t getNumEstimates() const { return mNumEstimates; }

    AR::Common::Vector<CameraParams> cameras;
    AR::Common::Vector<Observation> observations;
    AR::Common::Vector<ConstraintInfo> constraintInfos;
    int maxIterations = 10;
    double errorBound;
    double deltaErrorThreshold;
    double maxDeltaThreshold;
    std::atomic<bool> exitFlag{false};
    std::unique_ptr<SFMD_Helpers::ICPPoseEstimator> poseEstimator;
    CameraPtr camera;
    // Pair outcomes by (first << 16 | second) unique ids: sparse, however high the ids.
    AR::Common::FlatMap<uint32_t, PrecomputedOb> precomputedObs;
    AR::Common::Timing optimizationTiming;
    AR::Common::Timing observationTiming;

private:
    uint64_t mNumEstimates = 0;
};

} // namespace Mapper
} // namespace SLAM
