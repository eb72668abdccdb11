// VIO::KeypointSelector: spreads the features to track over the image. The
// accepted rectangle is cut into DIV_X x DIV_Y bins; every candidate gets the
// rank it has in its bin (how many samples the bin held before it, features
// already tracked included), and select returns the first-ranked candidate of
// every bin before any second-ranked one, and so on. A bin takes at most
// MAX_POINTS_PER_BIN_ candidates.
//
// One per camera, owned by the slice feature manager and used on the camera
// thread only.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

namespace VIO {

template <typename ID_TYPE, int DIV_X, int DIV_Y, int MAX_POINTS_PER_BIN_>
class KeypointSelector {
public:
    static constexpr int MAX_POINTS_PER_BIN = MAX_POINTS_PER_BIN_;
    static constexpr uint32_t RESERVED_SAMPLES = 2120;

    using Sample = std::pair<ID_TYPE, int>;  // id, rank in its bin

    struct SamplePriorityComp {
        bool operator()(const Sample& a, const Sample& b) const { return a.second < b.second; }
    };

    // The whole image of one camera: [0, width) x [0, height), empty bins, no samples.
    void setup(float width, float height) {
        _left = 0;
        _top = 0;
        _right = int32_t(width);
        _bottom = int32_t(height);
        _binScaleX = float(DIV_X) / width;
        _binScaleY = float(DIV_Y) / height;
        std::fill(std::begin(_binCounts), std::end(_binCounts), 0);
        _samples.resize(RESERVED_SAMPLES);
        _samples.clear();
    }

    // countOnly: an already tracked feature that fills its bin without being a candidate.
    void addSample(const ID_TYPE& id, const AR::Math::Vector<float, 2>& pixel, bool countOnly) {
        // Range-check the truncated floats first: converting a NaN or a huge
        // value to int is undefined.
        const float fx = std::trunc(pixel[0]), fy = std::trunc(pixel[1]);
        if (!(fx >= float(_left) && fx < float(_right) && fy >= float(_top) && fy < float(_bottom))) {
            AR_LOG_VERBOSE("Bin::getKey()- XY %d %d, rect LR %d %d, TB %d %d", toInt(fx), toInt(fy), _left, _right,
                           _top, _bottom);
            return;
        }
        const int x = int(fx), y = int(fy);
        const int bin = getSubBinIndex(int(_binScaleX * float(x - _left)), int(_binScaleY * float(y - _top)));
        if (bin < 0) return;
        if (countOnly) {
            ++_binCounts[bin];
            return;
        }
        if (_binCounts[bin] >= MAX_POINTS_PER_BIN) return;
        _samples.push_back(Sample(id, _binCounts[bin]));
        ++_binCounts[bin];
    }

    // The ids of the n best-ranked candidates, fewer when there are fewer.
    // Candidates of equal rank come in the order they were added.
    void select(uint32_t n, AR::Common::Vector<ID_TYPE>& out) {
        out.clear();
        if (n == 0 || _samples.empty()) return;
        std::stable_sort(_samples.begin(), _samples.end(), SamplePriorityComp());
        const uint32_t count = std::min<uint32_t>(n, _samples.size());
        for (uint32_t i = 0; i < count; ++i) out.push_back(_samples[i].first);
    }

    // column + row * DIV_X, or -1 (reported) outside the grid.
    int getSubBinIndex(int c, int r) const {
        if (!(r >= 0 && c >= 0 && r < DIV_Y && c < DIV_X)) {
            AR::Common::logError("r >= 0 && c >= 0 && r < DIV_X && c < DIV_Y", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
            return -1;
        }
        return c + r * DIV_X;
    }

    int binCount(int bin) const { return _binCounts[bin]; }
    uint32_t numSamples() const { return _samples.size(); }

private:
    // NaN as -1 and the rest clamped, for the trace only.
    static int toInt(float v) {
        if (std::isnan(v)) return -1;
        return int(std::max(float(INT_MIN), std::min(v, float(INT_MAX / 2))));
    }

    AR::Common::Vector<Sample> _samples;
    float _binScaleX = 0.0f;
    float _binScaleY = 0.0f;
    int32_t _left = 0;
    int32_t _right = 0;
    int32_t _top = 0;
    int32_t _bottom = 0;
    int32_t _binCounts[DIV_X * DIV_Y] = {};
};

} // namespace VIO
