/*
 * Gives the VIO value types their validity checks, guarded getters and log text. A depth estimate
 * prints its frame first, then its source and, once set, its numbers. The depth getters test
 * validity on each call and report a bad estimate before returning the stored value.
 */
#include "Common/VIO/VIOTypes.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace VIO {

bool isInit(const V2& v) {
    // Both bounds matter: (0, 0) passes, 10000 does not, and the -1 that the PointWithCov
    // constructor writes is rejected.
    return AR::Math::isGoodVector(v) && v(0) >= 0.0f && v(0) < 10000.0f && v(1) >= 0.0f && v(1) < 10000.0f;
}

std::string FrameId::to_string() const {
    std::string text;
    if (mTimestamp == AR::Common::UNINIT_TIMESTAMP) {
        text = "Time?";
    } else {
        char buf[64];
        // Nanoseconds become seconds, so 1500000000 prints as "Time=1.500s".
        std::snprintf(buf, sizeof(buf), "Time=%.3fs", static_cast<double>(mTimestamp) * 1e-9);
        text = buf;
    }
    if (mCamIdx == -1)
        text += " Cam ? ";
    else
        text += " Cam " + std::to_string(mCamIdx) + " ";
    return text;
}

std::string DepthEst::to_string(DepthEstimateType type) {
    switch (type) {
    case UNINIT: return "UNINIT";
    case DEFAULTPRIOR: return "DEFAULTPRIOR";
    case PREDICTED: return "PREDICTED";
    case SET_FROM_STEREO: return "SET_FROM_STEREO";
    case SET_FROM_1DEKF: return "SET_FROM_1DEKF";
    case SET_FROM_EKF_EST: return "SET_FROM_EKF_EST";
    }
    AR_ASSERT(0);
    return "UNHANDLED ENUM";
}

std::string DepthEst::to_string() const {
    std::string text = frameId.to_string() + to_string(depthSource) + " ";
    if (depthSource != UNINIT) {
        // Room for two floats of 46 characters each in fixed notation.
        char buf[160];
        std::snprintf(buf, sizeof(buf), "depthEstimate=%f m depthStd=%f m ", static_cast<double>(depth),
                      static_cast<double>(depthStd));
        text += buf;
    }
    return text;
}

namespace {
void reportInvalid(const DepthEst& d) {
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::ERROR) {
        // The text comes from to_string(), which reads the fields directly; calling getDepth()
        // here would recurse on the same invalid estimate.
        std::istringstream lines("!depthEstValid(): " + d.to_string());
        std::string line;
        while (std::getline(lines, line))
            AR_LOG_ERROR("%s", line.c_str());
    }
    AR_ASSERT(d.depthEstValid());
}
} // namespace

float DepthEst::getDepth() const {
    if (!depthEstValid())
        reportInvalid(*this);
    return depth;
}

float DepthEst::getDepthStd() const {
    if (!depthEstValid())
        reportInvalid(*this);
    return depthStd;
}

PointWithCov::PointWithCov(const FrameId& id) : frameId(id) {
    cam(0) = cam(1) = -1.0f;
    pix(0) = pix(1) = -1.0f;
    // Infinite variances with zero cross terms mean "position unknown"; the determinant in
    // to_string() is then infinite too.
    const float inf = std::numeric_limits<float>::infinity();
    cov(0, 0) = inf;
    cov(0, 1) = 0.0f;
    cov(1, 0) = 0.0f;
    cov(1, 1) = inf;
}

std::string PointWithCov::to_string() const {
    // For equal, uncorrelated variances the determinant is sd^4, so its fourth root is the sd.
    // With both variances 1.6e-5 that gives 0.004, printed as 1 px after the factor 250.
    const double det = double(cov(0, 0)) * cov(1, 1) - double(cov(0, 1)) * cov(1, 0);
    char sd[96];
    std::snprintf(sd, sizeof(sd), "%f", 250.0 * std::pow(det, 0.25));
    return " Detected 2D=" + AR::Math::to_string(pix) + " Current 2D covariance=" + AR::Math::to_string(cov) +
           " Feature localisation SD=" + sd + "px (assuming f=" + std::to_string(250.0f) + ")\n";
}

} // namespace VIO
