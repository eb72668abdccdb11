#include "VIO/DebugHelper.h"

#include "VIO/ResetState.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <deque>
#include <mutex>

namespace VIO {

namespace {

std::mutex gMutex;
std::deque<std::string> gLines;

std::string seconds(ARTimestamp t) { return AR::Common::StringTool::format_string("%.6f", double(t) * 1e-9); }

std::string numbers(const float* v, int n, int stride = 1) {
    std::string s;
    for (int i = 0; i < n; ++i) s += AR::Common::StringTool::format_string(i ? " %.9g" : "%.9g", v[i * stride]);
    return s;
}

std::string nav(const State::NavigationStates& n) {
    return "Tsb=" + AR::Math::to_string(n.Tsb) + " Vsb=" + AR::Math::to_string(n.Vsb) +
           " WBias=" + AR::Math::to_string(n.WBias) + " Abias=" + AR::Math::to_string(n.Abias) +
           " Gravity=" + AR::Math::to_string(n.Gravity) + " Rsb=" + numbers(&n.Rsb(0, 0), 9);
}

} // namespace

void DebugHelper::record(std::string line) {
    AR_LOG_DEBUG("%s", line.c_str());
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back(std::move(line));
    while (gLines.size() > kMaxRecorded) gLines.pop_front();
}

void DebugHelper::logStateAndCovarianceDiag(const State& state, ARTimestamp t, bool flag) {
    record("STATE t=" + seconds(t) + " flag=" + (flag ? "1" : "0") + " size=" + std::to_string(state.size()) + " " +
           nav(state.getNavStates()) + " diag=" + numbers(&state.P()(0, 0), state.size(), MAX_STATE_SIZE + 1));
}

void DebugHelper::logCorrection(const float* dx, int n, ARTimestamp t) {
    n = std::max(0, std::min(n, MAX_STATE_SIZE));
    record("CORRECTION t=" + seconds(t) + " n=" + std::to_string(n) + " dx=" + numbers(dx, n));
}

void DebugHelper::logRESET(const ResetState& r, ARTimestamp t) {
    record("RESET t=" + seconds(t) + " count=" + std::to_string(r.mResetCount + r.mOtherResetCount) +
           " hasGoodResetState=" + (r.hasGoodResetState ? "1" : "0") + " Tsb=" + AR::Math::to_string(r.mResetPosition) +
           " Rsb=" + numbers(&r.mResetRotation(0, 0), 9));
}

void DebugHelper::logRELOCATE(const State::NavigationStates& ns, ARTimestamp t) {
    record("RELOCATE t=" + seconds(t) + " " + nav(ns));
}

std::vector<std::string> DebugHelper::recorded() {
    std::lock_guard<std::mutex> lock(gMutex);
    return std::vector<std::string>(gLines.begin(), gLines.end());
}

void DebugHelper::clearRecorded() {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.clear();
}

} // namespace VIO
