// VIO::SensorFusionKeypointDetector: the FAST/Harris detector that finds new
// corners away from the features already tracked: a mask around the given 2-D
// points (whole cells once they hold enough), an optional static mask read from
// a PGM file at quarter resolution, a border rule, per-cell and global limits
// and an optional trackability screen (a self-match of each corner's patch
// against its ring of neighbours).
//
// detectAgainst2DPoints holds the detector's mutex for its whole run; the
// trackability test spreads its keypoints over a borrowed worker pool inside it.
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Vector.h"
#include "IlmoInterface.h"

namespace VIO {

using Vec2FVector = AR::Common::Vector<AR::Math::Vec2F>;
using UIntVector = AR::Common::Vector<unsigned int>;

class SensorFusionKeypointDetector
    : public AR::Common::RefCounterT<AR::Common::RefCounterHelper::AccessProtector_ThreadSafe>,
      public AR::CV::FASTHarris {
public:
    using FullCamera = AR::CV::FullCamera<float>;

    explicit SensorFusionKeypointDetector(CONFIG& config);
    ~SensorFusionKeypointDetector() override;

    // The dynamic-threshold settings the VIO and point-cloud detectors share.
    static void setDynamicThresholds(CONFIG& config);

    void setIlmoInterface(Ilmo::IlmoInterface* ilmo) { mIlmoInterface = ilmo; }
    // Reads the configured PGM file; a missing or unreadable one changes nothing.
    void setStaticMask();

    // minTrackabilityScore > 0 drops untrackable corners, -1 rescores them.
    void detectAgainst2DPoints(const ImagePyramid& pyramid, const FullCamera& camera, const Vec2FVector& points,
                               bool maskFullCells, int minTrackabilityScore, int border, STATS& stats);
    void generateMaskFrom2DPoints(const FullCamera& camera, const Vec2FVector& points, bool maskFullCells,
                                  STATS& stats);
    void selectPoints(const KeypointVector& keypoints, STATS& stats, int border);

    // The engine path: without an engine interface it finds nothing.
    void detectKeypoints(const ImagePyramid& pyramid);

    int testTrackability(const AR::CV::Image8& image, int level, int minTexture, int minTrackabilityScore);
    void testTrackabilityAllPoints(const AR::CV::Image8& image, int level, int minTexture, int minTrackabilityScore);
    bool testTrackabilityOneKeypoint(const AR::CV::Image8& image, int level, int minTrackabilityScore, int minTexture,
                                     const AR::Math::Vec2F& keypoint, AR::CV::PatchMatch8x8& matcher) const;
    int computeScoresBasedonMeasNoiseCov(const AR::CV::Image8& image, int level, int minTexture,
                                         KeypointCoordVector& coords, UIntVector& scores) const;

    int getNumDroppedKeypoints() const { return numDroppedKeypoints; }

private:
    // 128 minus the best NCC in the ring 3..4 pixels around the keypoint; false
    // when the patch cannot be cut or matched.
    static bool selfMatchRingMax(const AR::CV::Image8& image, int level, int minTexture,
                                 const AR::Math::Vec2F& keypoint, AR::CV::PatchMatch8x8& matcher, float& ringMax);

    Ilmo::IlmoInterface* mIlmoInterface = nullptr;
    int numDroppedKeypoints = 0;
    UIntVector mScratchScores;
    KeypointCoordVector mScratchCoords;
};

} // namespace VIO
