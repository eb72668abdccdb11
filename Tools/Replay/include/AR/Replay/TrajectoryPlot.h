// The picture of a replay (--plot FILE.png), drawn with the project's own
// lines, font and PNG writer: the trajectory from above (x-y) and from the
// side (x-z), the estimate over the ground truth after the alignment the ATE
// used; below, the position error over time, with the frames where tracking
// was lost or the pose quality was low marked under it. Without ground truth
// the estimate is drawn alone and the lower panel holds the marks only.
//
// Views keep x and y (or x and z) at one scale, so shapes are not distorted.
#pragma once

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/Image.h"
#include "AR/SceneGen/Trajectory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AR {
namespace Replay {

struct PlotPoint {
    int64_t tNs = 0;
    SceneGen::Vec3 p;
};

struct PlotInput {
    std::string title;
    std::vector<PlotPoint> estimate;  // frames with a valid pose, aligned to the truth
    std::vector<PlotPoint> truth;     // every ground-truth row; empty without
    std::vector<PlotPoint> error;     // p(0): the position error in m at tNs
    std::vector<int64_t> lost;        // frames without a pose or in recovery
    std::vector<int64_t> lowQuality;  // frames tracked with a low pose quality
    int64_t startNs = 0, endNs = 0;   // the time axis
};

class TrajectoryPlot {
public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 900;
    static const CV::Pixel24 kEstimateColour, kTruthColour, kLostColour, kLowQualityColour, kErrorColour;

    explicit TrajectoryPlot(const PlotInput& input);

    const CV::Image<CV::Pixel24>& image() const { return mImage; }
    // Where a point lands in each view, and an error sample in the lower panel.
    CV::PixelPos topView(const SceneGen::Vec3& p) const;
    CV::PixelPos sideView(const SceneGen::Vec3& p) const;
    CV::PixelPos errorPanel(int64_t tNs, double metres) const;

    // False with a message naming the file when it cannot be written.
    bool write(const std::string& path, std::string& error) const;

private:
    struct Frame {
        int left = 0, top = 0, width = 0, height = 0; // panel in pixels
        double minU = 0.0, minV = 0.0, scaleU = 1.0, scaleV = 1.0;
        CV::PixelPos at(double u, double v) const;
    };

    void drawView(const Frame& f, int axisV, const char* name, const PlotInput& input);
    void drawErrorPanel(const PlotInput& input);
    void drawAxes(const Frame& f, const char* uName, const char* vName);
    void text(int x, int y, const CV::Pixel24& colour, const std::string& s);

    CV::Image<CV::Pixel24> mImage;
    Frame mTop, mSide, mError;
    int64_t mStartNs = 0;
};

} // namespace Replay
} // namespace AR
