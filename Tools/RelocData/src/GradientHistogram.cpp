/*
 * Describes a keypoint by the gradients around it: a 16 by 16 pixel patch is split into 4 by 4
 * cells, each a histogram of 8 directions weighted by magnitude, and the whole is scaled to unit
 * length. The extractor detects keypoints, describes them from the same image and drops those
 * whose patch does not fit.
 */
#include "RelocData/GradientHistogram.h"

#include <cmath>

namespace RelocData {

using namespace NewRelocator;

bool gradientHistogram(const AR::CV::Image8& image, float x, float y, DLNETDescriptor& out, float& strength) {
    constexpr int kCell = 4, kCells = 4, kBins = 8, kHalf = kCell * kCells / 2;
    if (!(std::isfinite(x) && std::isfinite(y)))
        return false;
    const int cx = int(std::lround(x)), cy = int(std::lround(y));
    // The patch spans cx - 8 to cx + 7 and the differences read one pixel further, so an image 64
    // pixels wide takes cx from 9 to 55.
    if (cx - kHalf - 1 < 0 || cy - kHalf - 1 < 0 || cx + kHalf >= image.width() || cy + kHalf >= image.height())
        return false;
    const size_t pitch = size_t(image.bufferSize()(0));
    const auto at = [&](int u, int v) { return float(image.pixels()[size_t(v) * pitch + size_t(u)]); };
    out.reset();
    float total = 0.0f;
    for (int py = 0; py < 2 * kHalf; ++py)
        for (int px = 0; px < 2 * kHalf; ++px) {
            const int u = cx - kHalf + px, v = cy - kHalf + py;
            const float gx = at(u + 1, v) - at(u - 1, v), gy = at(u, v + 1) - at(u, v - 1);
            const float m = std::sqrt(gx * gx + gy * gy);
            if (m == 0.0f)
                continue;
            const float turn = (std::atan2(gy, gx) + float(M_PI)) / float(2.0 * M_PI);
            // Angle 0 gives turn 0.5 and bin 4; angle pi gives turn 1 and bin 8, which the
            // remainder wraps to 0.
            const int bin = int(turn * float(kBins)) % kBins;
            out.data[((py / kCell) * kCells + px / kCell) * kBins + bin] += m;
            total += m;
        }
    strength = total / float(4 * kHalf * kHalf);
    float norm = 0.0f;
    for (int i = 0; i < DLNETDescriptor::Size; ++i)
        norm += out.data[i] * out.data[i];
    // A flat patch keeps its zeros, and the call still succeeds with strength 0.
    if (norm > 0.0f) {
        const float inv = 1.0f / std::sqrt(norm);
        for (int i = 0; i < DLNETDescriptor::Size; ++i)
            out.data[i] *= inv;
    }
    return true;
}

GradientHistogramExtractor::GradientHistogramExtractor(const NewRelocatorParams& params)
    : detector(std::make_unique<FastHarrisDetector>(params.fastHarrisDetector)) {}

void GradientHistogramExtractor::extract(const AR::CV::Image8& image, ObservationList& observations) {
    ObservationList keypoints;
    detector->detect(image, keypoints);
    observations.clear();
    for (ObservationUPtr& o : keypoints) {
        auto d = std::make_unique<DLNETDescriptor>();
        float strength = 0.0f;
        if (!gradientHistogram(image, o->getPosPix()[0], o->getPosPix()[1], *d, strength))
            continue;
        // The mean gradient magnitude replaces the detector's response, and writePrecomputed ranks
        // by it.
        o->setResponse(strength);
        o->setDescriptor(IDescriptorUPtr(std::move(d)));
        observations.push_back(std::move(o));
    }
}

} // namespace RelocData
