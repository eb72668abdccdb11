// How features enter the filter state and how their parameters stay well
// conditioned there: promotion of a ranked out-of-state feature (anchored on
// the newest window pose), the switch between inverse and log depth at
// "SFConfig.robust.depthParamThreshold", and re-anchoring of the features of
// the oldest window pose onto the newest one. The in-state feature manager's
// appendFeature, robustFeatureParameterization and reanchorOldFeatures are
// these operations on its feature vector and state manager.
//
// Parameters are (alpha, beta, z) in the anchor camera, z = 1/d or ln d.
// One tracker thread.
#pragma once

#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"
#include "VIO/Stereo.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Math/Matrix.h"

namespace VIO {

// d(new parameters)/d(old parameters, old anchor pose, new anchor pose,
// Ombc, Tbc) of one re-anchored feature, in that column order (3, 6, 6, 3, 3).
using ReanchorJacobian = AR::Math::Matrix<float, 3, 21>;

// The parameters of a feature moved from window pose `from` to window pose
// `to`; false (nothing written) when the point is not in front of the new
// anchor camera. J may be null.
bool reanchorFeatureParameters(const State& state, int from, int to, const V3& params, bool inverseDepth,
                               V3& newParams, ReanchorJacobian* J);

// The index of the new feature in features, or -1 when the patch cannot be
// cut, the state refuses it or its inverse depth is not positive.
int appendFeature(StateManager& stateManager, InStateFeatureVector& features, const OutStateFeature& osFeat,
                  const ImgPyramids& pyramids, const FeatWeightsOS& weights, float depthStd, const SE3Pose& poseA,
                  const SE3Pose& poseB, const AR::CV::FullStereoCameraCalibration<float>& rig,
                  const SensorFusionParameters& params);

// Returns the number of features converted.
int robustFeatureParameterization(StateManager& stateManager, InStateFeatureVector& features,
                                  const SensorFusionParameters& params);

// Moves every feature anchored on window pose 0 to the newest window pose
// (parameters, covariance rows J P and block J P J^T); features behind the
// new anchor camera leave the state.
void reanchorOldFeatures(StateManager& stateManager, InStateFeatureVector& features,
                         const SensorFusionParameters& params);

} // namespace VIO
