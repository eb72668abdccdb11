// Debug pictures of the relocaliser's pose estimation.
//
// NewRelocator::ImageWriter lays n grey input images of one size side by side,
// twice (upper and lower row), on a colour canvas with a dark grey (55)
// background; the owner draws matches and labels on it, and the destructor
// writes the canvas as PNG (a name holding ".png" or ".PNG") or JPEG of
// quality 85. An empty name takes a five-digit number (the given index, or
// the next of a process-wide counter for -1). The owner may clear
// `initialised` to drop the picture. One writer per picture, one thread.
//
// NewRelocator::GridStat: per-cell sums and counts of samples over the image
// (square cells of gridSize pixels, whole cells only: the rightmost and bottom
// remainders are left out), accumulated frame by frame; when destroyed after
// init it writes <name>_Avg.png and <name>_Count.png, grey maps stretched
// between the extremes with the extreme cells labelled in a 3 x 5 digit font.
// One thread.
#pragma once

#include "AR/CV/Image/Font.h"
#include "AR/CV/Image/Image.h"
#include "AR/Math/Vector.h"

#include <string>
#include <vector>

namespace NewRelocator {

class ImageWriter {
public:
    using Vec2 = AR::Math::Vector<float, 2>;

    ImageWriter() = default;
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Every image is expected at the first one's size; an empty list (or a
    // first image that is null) is reported and leaves the writer idle.
    void init(const std::vector<const AR::CV::Image8*>& images, const std::string& name, int index);
    // p1 in image i1 to p2 in image i2 across the upper row; the same
    // displacement over image i2 in the lower row; radius-4 circles at both
    // points in the lower row. Indices outside the images, and points that
    // are not finite, draw nothing.
    void drawLine(const Vec2& p1, int i1, const Vec2& p2, int i2, const AR::CV::Pixel24& colour);
    // A circle of radius r around p of image k in the lower row, when p lies
    // inside the image and the circle on the canvas.
    void drawMarker(const Vec2& p, int k, int r, const AR::CV::Pixel24& colour);
    // The first ".jpg" becomes "_fail" + suffix + ".jpg"; a name without one gets "_fail" + suffix appended.
    void markFailed(const std::string& suffix);

    // 1, 2, ... over the process; atomic, so writers on several threads get distinct numbers.
    static int getIndex();

    bool initialised = false;
    std::string fileName;
    uint32_t numImages = 0;
    AR::Math::Vec2I imageSize{0, 0};
    std::vector<AR::Math::Vec2I> topOffsets;
    std::vector<AR::Math::Vec2I> bottomOffsets;
    AR::CV::Image<AR::CV::Pixel24> canvas;
    AR::CV::Font font;
};

template <typename T>
class GridStat {
public:
    struct GridData {
        std::vector<T> sum;
        std::vector<int> count;
        int cellsX = 0;
        int cellsY = 0;
        // Every element zero, the old ones included.
        void init(int cellsX, int cellsY);
    };

    GridStat() = default;
    // Writes the images when initialised.
    ~GridStat();
    GridStat(const GridStat&) = delete;
    GridStat& operator=(const GridStat&) = delete;

    // A second call reports "gridSize == 0" and starts again; a gridSize or
    // image size that is not positive is reported and leaves it as it was.
    void init(const int width, const int height, const int gridSize, const std::string& name);
    // The position rounded (halves away from zero); dropped outside the grid.
    void add(const AR::Math::Vector<float, 2>& position, T value);
    void newFrame();
    void accumulate();
    void writeImage(const std::string& name) const;

    bool isInitialized() const { return initialized; }
    const GridData& getAccumulated() const { return accumulated; }
    const GridData& getCurrentFrame() const { return currentFrame; }
    const GridData& getLastFrame() const { return lastFrame; }
    const std::string& getName() const { return name; }
    int getGridSize() const { return gridSize; }

private:
    bool initialized = false;
    int gridSize = 0;
    int imageWidth = 0;
    int imageHeight = 0;
    int numCellsX = 0;
    T invGridSize = T(0);
    GridData accumulated;
    GridData lastFrame;
    GridData currentFrame;
    std::string name;
};

extern template class GridStat<float>;

} // namespace NewRelocator
