/*
 * Writes one JSON object per line for each saved frame, and separately computes damped pose
 * corrections. The file is opened only when logging is configured; without it, saving returns at
 * once. A save combines the component's stored origin, the current body pose and the pose passed
 * in, replaces an unusable translation, and builds the complete text before writing it. The final
 * save also appends the statistics. Computing a correction writes no JSON, but it updates two
 * maxima that the destructor reports.
 */
#include "New6DOF/LogJson.h"

#include "New6DOF/HighRatePose.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace New6DOF {

std::ostream& operator<<(std::ostream& out, const AR::Math::Matrix<float, 3, 3>& m) {
    // Row by row; only element (0, 0) has i + j equal to 0, so the separator precedes the other
    // eight.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out << (i + j > 0 ? ", " : "") << m(i, j);
    return out;
}

namespace {

// The value is inserted without quotes or escaping, so the caller must pass text that is already
// valid JSON, such as a number or an array.
void field(std::ostringstream& ss, const char* key, const std::string& value) {
    ss << "\"" << key << "\" : " << value;
}

} // namespace

LogJson::LogJson(const New6DOFParams::Config_Logging& config) {
    if (!config.logJson)
        return;
    AR_ASSERT(config.jsonOutputPath.length()>0);
    // Truncation discards whatever an earlier run left at this path.
    jsonFile.open(config.jsonOutputPath, std::ios::out | std::ios::trunc);
}

LogJson::~LogJson() {
    if (AR::Common::Logger::getInstance().getLevel() > 2)
        AR_LOG_DEBUG("Max correction length %.3fm %.3f degrees", double(maxCorrectionLength),
                     double(maxCorrectionAngle * 57.29578f));
    if (jsonFile.is_open())
        jsonFile.close();
}

void LogJson::saveJSON(const Map& map, const OptimizablePose& pose, HighRatePose& hrp, bool final,
                       const TrackerCoreStatistics& stats) {
    if (!jsonFile.is_open() || !jsonFile.good())
        return;
    const MapComponentPtr& component = map.getActiveMapComp();
    // No keyframe, no pose to log.
    if (!component || component->keyframes.empty())
        return;
    const Keyframe& oldest = *component->keyframes.begin()->second;
    const Keyframe& newest = *component->keyframes.rbegin()->second;
    // The origin is taken once, at the component's first save, and then kept. C is therefore the
    // identity at first, and later carries the change of the oldest keyframe's pose back into the
    // frame that was first logged.
    if (componentOrigins.find(component->id) == componentOrigins.end())
        componentOrigins[component->id] = oldest.pose_s.get(false).inverse();
    const OptimizablePose C = componentOrigins[component->id] * oldest.pose_s.get(false);
    OptimizablePose D;
    VIO::HRpose record;
    if (hrp.getPose(record)) {
        const AR::Math::Matrix<float, 3, 3>& M = record.Rsb.matrix();
        const AR::Math::Matrix<float, 3, 3> I(AR::Math::IdentityMatrix(3));
        // One correction step towards an orthonormal matrix, needed because NoEnforce takes R as
        // it is. A matrix scaled by 1.01 comes out scaled by about 0.99985.
        const AR::Math::Matrix<float, 3, 3> R = M - (M * M.T() - I) * M * 0.5f;
        D = OptimizablePose(AR::Math::SO3<float>(R, AR::Math::detail::NoEnforce()), record.Tsb);
    } else {
        D = newest.pose_s.get(false).inverse();
    }
    const OptimizablePose logged = C * D * pose.inverse();
    V3 t = logged.translation();
    const bool good = AR::Math::isGoodVector(t);
    // A NaN length compares false with 500, so the length test alone would let it through. Only
    // the translation is replaced; the rotation is still logged as computed.
    if (!good || AR::Math::norm(t) > 500.0f)
        t = V3(100.0f, 0.0f, 0.0f);

    std::ostringstream ss;
    ss << "{ ";
    char time[32];
    // The final record gets a time one unit later than the newest keyframe, so it differs from an
    // ordinary record of that keyframe: 1000 becomes 1001.
    std::snprintf(time, sizeof(time), "%lld", (long long)(newest.getTimeStamp() + (final ? 1 : 0)));
    field(ss, "t", std::string("[ ") + time + "]");
    ss << ", ";
    {
        std::ostringstream v;
        v << "[ " << t[0] << ", " << t[1] << ", " << t[2] << "]";
        field(ss, "Tsc", v.str());
    }
    ss << ", ";
    {
        std::ostringstream v;
        v << "[ " << logged.rotation().matrix() << "]";
        field(ss, "Rsc", v.str());
    }
    std::string timing = "[ ";
    for (int i = 0; i < 25; ++i)
        timing += i ? ",0.0" : "0.0";
    timing += " ]";
    const std::pair<const char*, std::string> constants[] = {
        {"ReloTsc", "[ 0,0,0 ]"},
        {"ReloNoofInliers", "0"},
        {"ReloInlierRatio", "0"},
        {"ReloRsc", "[ 0,0,0,0,0,0,0,0,0 ]"},
        {"Nfeat", "20"},
        {"TimingKPI", timing},
        {"CountingKPI", "[ 2,20,0,18,3,0,33,0,3,1,2,44,18,0,0,0,0,0,0,0,0,0,0,0,2,20,20,0,18,0,0,0,0,0,0,0,2,0,2,0,5 ]"},
    };
    for (const auto& c : constants) {
        ss << ", ";
        field(ss, c.first, c.second);
    }
    ss << ", ";
    // The cast to int comes before the subtraction, so a count of zero would give -1 and not a
    // huge unsigned number.
    field(ss, "numResets", std::to_string(int(map.numComponents()) - 1));
    ss << ", ";
    field(ss, "relocatorActive", int(hrp.getState()) == 1 ? "1" : "0");
    ss << ", ";
    field(ss, "testingRelocatedPose", "0");
    ss << ", ";
    field(ss, "relocated", "0");
    ss << ", ";
    field(ss, "ErrorCodes", "[ 0,0,0,0,0 ]");
    // The statistics text starts with its own comma, so it has to follow a finished field and
    // precede the closing brace.
    if (final)
        logFinalStats(stats, ss);
    ss << "}\n";
    if (ss.fail())
        AR::Common::logError("!ss.fail()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    jsonFile << ss.str();
    // Flushing per record keeps earlier records in the file if the process ends abruptly.
    jsonFile.flush();
}

// Names and values go into two parallel arrays that are matched by position, so both passes must
// walk the same containers in the same order. Accumulated statistics contribute their mean, labels
// their stored value.
void LogJson::logFinalStats(const TrackerCoreStatistics& stats, std::ostream& out) {
    const Stats& s = stats.performanceStats;
    out << "," << "\"StatisticNames\"" << " : [";
    bool first = true;
    for (const auto& entry : s.totalStats) {
        out << (first ? "" : ",") << "\"" << entry.first << "\"";
        first = false;
    }
    // The flag carries over from the loop before, so the comma between the two groups is right
    // even when the first group is empty.
    for (const auto& label : s.labels) {
        out << (first ? "" : ",") << "\"" << label.first << "\"";
        first = false;
    }
    out << "]" << "," << "\"Statistics\"" << " : [";
    first = true;
    for (const auto& entry : s.totalStats) {
        out << (first ? "" : ",") << entry.second.mean();
        first = false;
    }
    for (const auto& label : s.labels) {
        out << (first ? "" : ",") << label.second;
        first = false;
    }
    out << "]";
}

// Returns a limited part of the error, with rotation and translation limited independently. Each
// step is 10% of the reference's size plus 2.5% of the error beyond 0.05, and never exceeds the
// error. For an error of 0.45 m and a reference of 0.1 m the step is 0.01 + 0.01 = 0.02 m. A zero
// reference with an error of at most 0.05 gives no correction.
OptimizablePose LogJson::computeRelPoseCorrection(const OptimizablePose& error, const OptimizablePose& reference) {
    V3 axis, refAxis;
    float a = 0.0f, r = 0.0f;
    AR::Math::matrix2AxisAngle(error.rotation().matrix(), axis, a);
    AR::Math::matrix2AxisAngle(reference.rotation().matrix(), refAxis, r);
    const float l = AR::Math::norm(error.translation()), m = AR::Math::norm(reference.translation());
    if (AR::Common::Logger::getInstance().getLevel() > 3)
        AR_LOG_INFO("Pose error %.3fm %.3f degrees", double(l), double(a * 57.29578f));
    AR::Math::SO3<float> rotation;
    if (a > 0.0f) {
        const float step = 0.1f * r + (a > 0.05f ? 0.025f * (a - 0.05f) : 0.0f);
        const float theta = std::min(a, step);
        // Rodrigues with the series below 0.01.
        const float A = theta < 0.01f ? 1.0f - theta * theta / 6.0f : std::sin(theta) / theta;
        // Theta is 0 when r is 0 and a is at most 0.05; the closed forms would then divide zero by
        // zero.
        const float B = theta < 0.01f ? 0.5f - theta * theta / 24.0f : (1.0f - std::cos(theta)) / (theta * theta);
        const V3 w = axis * theta;
        AR::Math::Matrix<float, 3, 3> K;
        // These entries make K times v the cross product of w and v. As w already contains theta,
        // A and B carry the matching divisions by theta and its square.
        K(0, 1) = -w[2];
        K(0, 2) = w[1];
        K(1, 0) = w[2];
        K(1, 2) = -w[0];
        K(2, 0) = -w[1];
        K(2, 1) = w[0];
        const AR::Math::Matrix<float, 3, 3> I(AR::Math::IdentityMatrix(3));
        rotation = AR::Math::SO3<float>(I + K * A + K * K * B, AR::Math::detail::NoEnforce());
    }
    V3 translation(0.0f, 0.0f, 0.0f);
    if (l > 0.0f) {
        const float step = 0.1f * m + (l > 0.05f ? 0.025f * (l - 0.05f) : 0.0f);
        translation = error.translation() * (std::min(l, step) / l);
    }
    // The maxima record the full error, not the limited step that is returned.
    maxCorrectionLength = std::max(maxCorrectionLength, l);
    maxCorrectionAngle = std::max(maxCorrectionAngle, a);
    return OptimizablePose(rotation, translation);
}

} // namespace New6DOF
