// Prior knowledge as filter measurements: zero speed, a known position, no
// motion along the camera's optical axis, and the length of gravity. Each is
// set up once per use; storage is allocated at construction only.
#pragma once

#include "VIO/Measurement.h"

namespace VIO {

// One row a^T on the 3-column error block that starts at blockStart().
class SingleRowMeasurement : public IMeasurement {
public:
    SingleRowMeasurement() : mInnovation(1) {}
    int dimension() const override { return 1; }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    const InnovationVector& getInnovation() const override { return mInnovation; }
    void addToMeasurement(Measurement& measurement, const State& state) const override;

    const V3& row() const { return mRow; }
    float noise() const { return mNoise; }

protected:
    // -1 when the block is absent: the row then observes nothing.
    virtual int blockStart(const State& state) const = 0;

    InnovationVector mInnovation;
    V3 mRow;
    float mNoise = 1.0f;
};

class ZeroVelocityMeasurement : public SingleRowMeasurement {
public:
    // Speed along the direction of motion; at rest exactly a zero row and zero innovation.
    void setup(const State& state, float noise);
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;

protected:
    int blockStart(const State&) const override { return 12; }
};

class ConstantVelocity1DMeasurement : public SingleRowMeasurement {
public:
    void setup(const State& state, float noise);
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;

protected:
    int blockStart(const State&) const override { return 12; }
};

class GravityLengthMeasurement : public SingleRowMeasurement {
public:
    void setup(const State& state, float gravityNorm, float noise);
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;

protected:
    int blockStart(const State& state) const override;
};

class PositionMeasurement : public IMeasurement {
public:
    PositionMeasurement() : mInnovation(3) {}
    void setup(const V3& position, const State& state, float noise);

    int dimension() const override { return 3; }
    void computePHt(MatView& PHt, const State& state) const override;
    // An output without storage is made a view of rows 9..11 of PHt.
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return mInnovation; }
    void addToMeasurement(Measurement& measurement, const State& state) const override;

private:
    InnovationVector mInnovation;
    float mNoise = 1.0f;
};

} // namespace VIO
