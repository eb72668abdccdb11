// The camera constraint manager of a camera with tangential distortion: its intrinsics
// (focal length, principal point, the model's coefficients, p1, p2) are refined through
// constraints differentiated automatically. It owns the intrinsics variable, one
// reprojection functor per observation handed to addConstraint since the last clear, and
// the intrinsics prior; the system keeps the addresses of all three, so neither a stored
// functor nor the manager moves while a system refers to them (the store grows by adding
// blocks). Called from the calibration task's thread only.
#pragma once

#include "AR/CV/CameraCalibration/CameraConstraint.h"
#include "AR/CV/CameraCalibration/CameraConstraintManagerBase.h"
#include "AR/CV/CameraCalibration/OptimizableCam.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Optimization/Constraints.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace AR {
namespace CV {
namespace CameraCalibration {

// Records that never move once stored: capacity comes in blocks, and a full store adds a
// block as large as everything before it (at least one record).
template <class T>
class StableRecordStore {
public:
    size_t size() const { return mCount; }
    size_t capacity() const { return mCapacity; }

    // False (logged) when the memory is not available; the records held stay.
    bool reserve(size_t count) { return count <= mCapacity || addBlock(count - mCapacity); }

    // The stored copy, or null when the store is full and cannot grow.
    T* append(const T& value) {
        if (mCount == mCapacity && !addBlock(mCapacity > 0 ? mCapacity : 1)) return nullptr;
        T* slot = locate(mCount);
        *slot = value;
        ++mCount;
        return slot;
    }

    // Forgets the records, keeps the blocks.
    void clear() { mCount = 0; }

private:
    struct Block {
        std::unique_ptr<T[]> items;
        size_t count;
    };

    bool addBlock(size_t count) {
        T* items = count <= maxBlock() ? new (std::nothrow) T[count] : nullptr;
        if (!items) {
            AR_LOG_ERROR("Cannot allocate %zu projection constraints", count);
            return false;
        }
        mBlocks.push_back(Block{std::unique_ptr<T[]>(items), count});
        mCapacity += count;
        return true;
    }
    static constexpr size_t maxBlock() { return (size_t(1) << 40) / sizeof(T); }

    T* locate(size_t index) {
        for (Block& b : mBlocks) {
            if (index < b.count) return &b.items[index];
            index -= b.count;
        }
        return nullptr;
    }

    std::vector<Block> mBlocks;
    size_t mCount = 0;
    size_t mCapacity = 0;
};

template <DistortionModel DISTORTION_MODE>
class CameraConstraintManager<float, DISTORTION_MODE, true> : public CameraConstraintManagerBase<float> {
public:
    using Base = CameraConstraintManagerBase<float>;
    using typename Base::System;
    using typename Base::V2;
    using typename Base::V3;
    using Cam = OptimizableCam<float, DISTORTION_MODE, true>;
    using ProjectionFull = FullCameraConstraint<float>;
    using Prior = CameraWeightConstraint<float, DISTORTION_MODE, true>;

    CameraConstraintManager(const Camera<float>& camera, const IntrinsicParamSet& paramSet);

    bool addConstraint(System& system, const V2& measurement, V3& point, Extrinsics<float>& extrinsics,
                       Math::SE3<float>& pose, Math::Optimization::WeightFunction<float>* weight) override;
    Math::Optimization::Variable<float>* addIntrinsicsVariable(System& system) override;
    void setupConstraintMem(size_t count) override;
    void setVariable(System& system, bool variable) override;
    bool toCamera(FullCamera<float>& camera, float fieldOfView) override;
    void addWeightConstraint(System& system, float focalLengthWeight, float principalPointWeight,
                             float distortionWeight) override;
    void printCamera(const CamImageId& camId) const override;
    void clear() override;

    // The record store, for inspection.
    const StableRecordStore<ProjectionFull>& projections() const { return fullProjectionMemoryOwner; }

private:
    Cam optimizableCamera;
    StableRecordStore<ProjectionFull> fullProjectionMemoryOwner;
    Prior intrinsicsPrior;
};

template <DistortionModel M>
CameraConstraintManager<float, M, true>::CameraConstraintManager(const Camera<float>& camera,
                                                                 const IntrinsicParamSet& paramSet)
    : Base(camera), optimizableCamera(camera.getCamModel(), &paramSet) {
    optimizableCamera.model.mModel = M;
    intrinsicsPrior.initialCamera.model.mModel = M;
}

template <DistortionModel M>
bool CameraConstraintManager<float, M, true>::addConstraint(System& system, const V2& measurement, V3& point,
                                                            Extrinsics<float>& extrinsics, Math::SE3<float>& pose,
                                                            Math::Optimization::WeightFunction<float>* weight) {
    if (!(fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size()))
        AR_REPORT("fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size()");
    // Stored before the depth test: a rejected observation keeps its record until clear.
    ProjectionFull* record = fullProjectionMemoryOwner.append(ProjectionFull(measurement));
    if (!record) return false;

    const bool fixedLength = extrinsics.isFixedLength();
    const Math::SE3<float> cameraPose = (fixedLength ? extrinsics.fixedLengthSE3.se3() : extrinsics.se3);
    const V3 local = cameraPose.rotation().matrix() * (pose.rotation().matrix() * point + pose.translation()) +
                     cameraPose.translation();
    if (!(local[2] > ProjectionFull::MIN_DEPTH)) return false;

    // The record's evaluate differentiates the camera model automatically and
    // chains the transforms' derivatives in closed form.
    if (fixedLength) {
        if (weight)
            system.template add<2>(*record, point, extrinsics.fixedLengthSE3, pose, optimizableCamera, weight);
        else
            system.template add<2>(*record, point, extrinsics.fixedLengthSE3, pose, optimizableCamera);
    } else {
        if (weight)
            system.template add<2>(*record, point, extrinsics.se3, pose, optimizableCamera, weight);
        else
            system.template add<2>(*record, point, extrinsics.se3, pose, optimizableCamera);
    }
    return true;
}

template <DistortionModel M>
Math::Optimization::Variable<float>* CameraConstraintManager<float, M, true>::addIntrinsicsVariable(System& system) {
    return system.addVariable(optimizableCamera);
}

template <DistortionModel M>
void CameraConstraintManager<float, M, true>::setupConstraintMem(size_t count) {
    AR_LOG_INFO("Allocate space for %zu projection constraints. sizeof(ProjectionFull)=%zu bytes", count,
                sizeof(ProjectionFull));
    fullProjectionMemoryOwner.reserve(count);
}

template <DistortionModel M>
void CameraConstraintManager<float, M, true>::setVariable(System& system, bool variable) {
    if (variable)
        system.setVariable(optimizableCamera);
    else
        system.setConstant(optimizableCamera);
}

template <DistortionModel M>
bool CameraConstraintManager<float, M, true>::toCamera(FullCamera<float>& camera, float fieldOfView) {
    printCamera(camera.getCamId());
    if (!optimizableCamera.model.validateCoeffs()) return false;
    optimizableCamera.model.setupValidDistortionRange(fieldOfView);
    return camera.initIntrinsics(optimizableCamera.model);
}

template <DistortionModel M>
void CameraConstraintManager<float, M, true>::addWeightConstraint(System& system, float focalLengthWeight,
                                                                  float principalPointWeight, float distortionWeight) {
    intrinsicsPrior.initialCamera = optimizableCamera;
    intrinsicsPrior.focalLengthWeight = focalLengthWeight;
    intrinsicsPrior.principalPointWeight = principalPointWeight;
    intrinsicsPrior.distortionWeight = distortionWeight;
    system.template addAD<Cam::DIMS>(intrinsicsPrior, optimizableCamera);
}

template <DistortionModel M>
void CameraConstraintManager<float, M, true>::printCamera(const CamImageId& camId) const {
    if (Common::Logger::getInstance().getLevel() < Common::Logger::DEBUG) return;
    Common::logMultilineString(std::string(camId.getName()) + ": " + optimizableCamera.to_string(),
                               Common::Logger::DEBUG);
}

template <DistortionModel M>
void CameraConstraintManager<float, M, true>::clear() {
    fullProjectionMemoryOwner.clear();
}

// Built once, in the library, for every model.
extern template class CameraConstraintManager<float, LINEAR, true>;
extern template class CameraConstraintManager<float, RADIAL_2_PARAMETERS, true>;
extern template class CameraConstraintManager<float, RADIAL_3_PARAMETERS, true>;
extern template class CameraConstraintManager<float, RADIAL_6_PARAMETERS, true>;
extern template class CameraConstraintManager<float, FISHEYE_1_PARAMETER, true>;
extern template class CameraConstraintManager<float, FISHEYE_4_PARAMETERS, true>;

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
