// VIO::FeatureMeasurement: the map or slice features tracked in one camera
// image as one EKF measurement. These features have a known 3-D location and
// are not in the filter state, so each gives two rows (observed minus
// predicted normalised coordinates) with sparse 2x3 blocks on the navigation
// rotation and position and, when estimated, on Ombc, Tbc and a 2x1 block on
// the time offset Delta. The noise is a fixed multiple of each feature's
// measurement covariance; there is no innovation test.
//
// The map and slice feature managers own one per camera and set it up each
// frame. setup spreads the features over the shared worker pool; everything
// else runs on the caller's (camera) thread. The object must stay unchanged
// until the filter update that uses it has finished.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "VIO/Measurement.h"
#include "VIO/State.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/Matrix.h"

#include <cstdint>

namespace VIO {

class SensorFusionParameters;

class FeatureMeasurement : public IMeasurement {
public:
    // 74 features give 148 rows, the largest state size.
    static constexpr uint32_t MAX_FEATURES = 74;

    using M23 = AR::Math::Matrix<float, 2, 3>;
    using M22 = AR::Math::Matrix<float, 2, 2>;

    // Derivatives of the predicted normalised coordinates, row 0 for x.
    struct MeasFeatureInfo {
        M23 jacRot;                      // navigation rotation error, columns 3..5
        M23 jacPos;                      // navigation position error, columns 9..11
        M23 jacOmbc;                     // only when Ombc is estimated
        M23 jacTbc;                      // only when Tbc is estimated
        float jacDelta[2] = {0.0f, 0.0f}; // the time offset, used only when Delta is estimated
        M22 measCov;                     // of the feature's current measurement
    };

    FeatureMeasurement() = default;
    FeatureMeasurement(const FeatureMeasurement&) = delete;
    FeatureMeasurement& operator=(const FeatureMeasurement&) = delete;
    ~FeatureMeasurement() override;

    // Rows for the candidates tracked in camera camIdx this frame, in
    // candidate order, at most MAX_FEATURES of them. A candidate without a 3-D
    // location or not in front of the camera is reported and left out. gyro is
    // the raw gyroscope sample of the frame.
    void setup(const FeatureBasePtrVector& features, const State& state, const AR::CV::FullCamera<float>& camera,
               int camIdx, const V3& gyro, const SensorFusionParameters* params);
    // No rows until the next setup.
    void noMeasReset();

    int dimension() const override { return int(2 * _numFeatures); }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    // R = s * measCov per feature on the diagonal, zero elsewhere; S is not used.
    void computeRobustMeasurementCovariance(MatView& R, const MatView& S,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return _innovation; }
    void addToMeasurement(Measurement& meas, const State& state) const override;

    // s = fixedPixelErrorVar / varPixelNoise, the factor on each feature's
    // measurement covariance (the slice-mapping value when slice mapping is on).
    static float noiseScale(const SensorFusionParameters& params);

    // Set to false to run setup and the products on the calling thread alone.
    bool multiThreaded = true;

    uint32_t _numFeatures = 0;
    AR::Common::SmallVector<MeasFeatureInfo, MAX_FEATURES> _measFeatureInfo;
    InnovationVector _innovation;
    const SensorFusionParameters* params = nullptr;

private:
    static constexpr int MAX_BLOCKS = 5;
    // The present blocks of a feature, in the filter's column order.
    int blocksOf(const MeasFeatureInfo& m, const EKFOffsets& offsets, JacobianBlock* out) const;
    // f(i) for every feature i on the shared worker pool.
    template <class F>
    void forEachFeature(F&& f) const;
};

} // namespace VIO
