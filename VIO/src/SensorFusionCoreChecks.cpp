// Input and output checks of every camera update.
#include "VIO/ImageChecks.h"
#include "VIO/SensorFusionCore.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Math/Vector.h"

#include "nubo_pcycles.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

namespace VIO {

namespace {

// Brackets a camera update with two checks that work as a pair. The input check refuses frames
// that do not fit the calibration or lack the left image and, with online validation on, takes a
// checksum of the images; the caller passes that checksum to the output check, which computes it
// again to detect images changed in between. The output check also counts slow updates in two
// counters shared by all instances, which are read for the periodic log and by
// getSlowUpdateCounts.
std::atomic<int> gUpdatesOver30ms{0};
std::atomic<int> gUpdatesOver100ms{0};

float maxAbs(const V3& v) { return std::max(std::fabs(v(0)), std::max(std::fabs(v(1)), std::fabs(v(2)))); }

// Multiplying by 100.0 first makes the division floating-point: 3 of 120 gives 2.5. No frames
// gives 0.
double percentOf(int count, int frames) { return frames > 0 ? 100.0 * count / frames : 0.0; }

} // namespace

// An update over 100 ms is in both counts. The two are loaded separately, so another thread's
// update may fall between them.
void SensorFusionCore::getSlowUpdateCounts(int& over30ms, int& over100ms) {
    over30ms = gUpdatesOver30ms.load();
    over100ms = gUpdatesOver100ms.load();
}

// checksum is written only with online validation on; otherwise the caller's value is left as it
// was.
bool SensorFusionCore::validateInput(const ImgPyramids& pyramids, int& checksum) const {
    if (pyramids.numImgPyramids() != mCameras.size())
        AR::Common::logError("cameraFrames.numImgPyramids() == mCameras.size()", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    // A pyramid without a calibrated camera cannot be checked, let alone used.
    if (pyramids.numImgPyramids() > mCameras.size()) {
        AR_LOG_ERROR("Input frame has %zu images for %zu calibrated cameras", size_t(pyramids.numImgPyramids()),
                     size_t(mCameras.size()));
        return false;
    }
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        // A missing image is no error at this point; only the left one is required, and that is
        // tested last.
        if (!pyramids.isAvailable(int(i)))
            continue;
        const AR::CV::Image8& image = pyramids.mImgPyrVector[i]->level(0);
        if (!matchesCalibrationSize(image, mCameras[i]))
            return false;
        if (!(mCameras[i].getCamId() == image.getCamId()))
            AR::Common::logError("mCameras[i].getCamId() == cameraFrames.getImgPyramid(i).level(0).getCamId()",
                                 __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    if (mParameters.Logging.validateOnline) {
        // Frames 2, 32, 62 and so on. The periodic report of validateOutput falls on frames 1, 31,
        // 61, so the two never share a frame.
        if (mFrameTime.mFrameIdx % 30 == 2 && mCameras.size() > 0) {
            validateImages(pyramids);
            const FullCamera& left = mCameras[AR::CV::DEFAULT_LEFT_CAM_IDX];
            const SE3Pose& T = left.getCamReferenceToLocal();
            const AR::CV::Camera<float>& intrinsics = left.getIntrinsics();
            AR_LOG_DEBUG("Left Cam T=%f %f %f R(0,0)=%f dist mode=%d dist(0)=%f f=%f", double(T.translation()(0)),
                         double(T.translation()(1)), double(T.translation()(2)),
                         double(T.rotation().matrix()(0, 0)), int(intrinsics.getRadialDistortionModel()),
                         double(intrinsics.getRadialDistortionCoeffs()(0)),
                         double(intrinsics.getCorrectedFocalLength()));
            AR_LOG_DEBUG("Max Abias %f", double(maxAbs(mStateManager.getState().getNavStates().Abias)));
        }
        // Taken before the test for the left image, so it is set even when that test refuses the
        // frame.
        checksum = imageChecksum(pyramids);
    }
    if (!pyramids.isAvailable(AR::CV::DEFAULT_LEFT_CAM_IDX)) {
        AR_LOG_WARNING("Left frame missing--no update");
        return false;
    }
    return true;
}

// The slow-update counts are kept with or without online validation; the checksum and the periodic
// report need it on.
void SensorFusionCore::validateOutput(const ImgPyramids& pyramids, int checksum, uint64_t startCycles) const {
    // Tests the level first so that the text is not built when it would not be logged.
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO) {
        const ARTimestamp t = pyramids.getTimestamp();
        std::string text = "Update complete ";
        text += t == AR::Common::UNINIT_TIMESTAMP ? std::string("Time?")
                                                    : AR::Common::StringTool::format_string("Time=%.3fs", double(t) * 1e-9);
        text += " position ";
        text += AR::Math::to_string(getPose_cs().translation());
        AR::Common::logMultilineString(text, AR::Common::Logger::INFO);
    }
    const float total = mKPI.mStats.timeUpdateTotal;
    // Both limits are exclusive and nested: 120 ms raises both counters, 50 ms only the first,
    // exactly 30 ms neither.
    if (total > 30.0f) {
        AR_LOG_WARNING("time update total too long : %f", double(total));
        ++gUpdatesOver30ms;
        if (total > 100.0f)
            ++gUpdatesOver100ms;
    }
    if (!mParameters.Logging.validateOnline)
        return;
    // Compares like with like only if validateOnline was already on when validateInput ran for
    // this frame.
    if (imageChecksum(pyramids) != checksum)
        AR_LOG_ERROR("VALIDATE_ONLINE: Image data changed/corrupted during update loop!");
    const int frame = mFrameTime.mFrameIdx;
    if (frame % 30 != 1)
        return;
    // Includes the cost of the checks above, the second checksum among them, as the count is read
    // after them.
    const uint64_t cycles = nubo_get_core_pcycles() - startCycles;
    const int over30 = gUpdatesOver30ms.load();
    const int over100 = gUpdatesOver100ms.load();
    // Cycles over milliseconds times 1000 gives MHz: 30 million cycles in 20 ms are 1500 MHz. A
    // total of zero prints 0 instead of dividing by it.
    AR_LOG_DEBUG("%d/%d frames>30ms (%.2f percent), %d/%d frames>100ms (%.2f percent). %.1fMHz (%d cycles in %.1fms)",
                 over30, frame, percentOf(over30, frame), over100, frame, percentOf(over100, frame),
                 total > 0.0f ? double(cycles) / (double(total) * 1000.0) : 0.0, int(cycles), double(total));
    const State& state = mStateManager.getState();
    const State::NavigationStates& ns = state.getNavStates();
    // One axis beyond 0.8 in either direction is enough; gravity is logged beside the bias for
    // comparison.
    if (maxAbs(ns.Abias) > 0.8f)
        AR_LOG_DEBUG("High biases: Abias %f %f %f g %f %f %f", double(ns.Abias(0)), double(ns.Abias(1)),
                     double(ns.Abias(2)), double(ns.Gravity(0)), double(ns.Gravity(1)), double(ns.Gravity(2)));
    mEkfManager.getZeroVelStats().print();
    AR::Common::printMaxAllocation();
}

} // namespace VIO
