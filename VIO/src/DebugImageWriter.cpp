/*
 * Draws predicted feature positions as circles on a colour copy of one camera image and saves the
 * result as a JPEG. The constructor makes the canvas and the file name, the draw methods add
 * circles, and the destructor writes the file. If construction fails, mEnabled is cleared and the
 * later steps do nothing. All writers share one running number, which goes into the file names.
 */
#include "VIO/DebugImageWriter.h"

#include "VIO/DebugHelper.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Path.h"

namespace VIO {

// Advances only when a writer was set up completely, so failed attempts leave no gap in the
// numbering.
int DebugImageWriter::frameIdx = 0;

DebugImageWriter::DebugImageWriter(bool enabled, const ImgPyramid8UWithIdx& pyramid,
                                   const std::string& filenamePattern)
    : mEnabled(enabled) {
    if (!mEnabled)
        return;
    // An empty pyramid has nothing to show; a refused pattern no file name.
    std::string name;
    // numLevels() is tested first because level(0) needs a level to exist. The test is repeated
    // inside since formatFilename() has already logged a refused pattern itself.
    if (pyramid.numLevels() == 0 || !pyramid.level(0).pixels() ||
        !DebugHelper::formatFilename(filenamePattern, frameIdx, name)) {
        if (pyramid.numLevels() == 0 || !pyramid.level(0).pixels())
            AR_LOG_ERROR("DebugImageWriter: camera %d has no image", int(pyramid.getCameraIdx()));
        mEnabled = false;
        return;
    }
    if (!DebugHelper::makeColourCanvas(pyramid.level(0), mImage)) {
        AR_LOG_ERROR("DebugImageWriter could not allocate its %d x %d canvas", pyramid.level(0).width(),
                     pyramid.level(0).height());
        mEnabled = false;
        return;
    }
    mFilename = name;
    ++frameIdx;
}

DebugImageWriter::~DebugImageWriter() {
    if (mEnabled)
        AR::CV::ImageIO::writeJPG(AR::Common::Path(mFilename), mImage, 90);
}

// Expects an enabled writer, which both callers check. cameraIdx must belong to the camera whose
// image is held, as it alone selects the track; a prediction without a pixel draws nothing.
void DebugImageWriter::drawCircles(int cameraIdx, const FeatureBase& feature, const int* radii, int count,
                                   const AR::CV::Pixel24& colour) {
    if (cameraIdx < 0 || uint32_t(cameraIdx) >= feature.mCurrentTrack.size()) {
        AR::Common::logError("cameraIdx < feature.mCurrentTrack.size()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    AR::CV::PixelPos p;
    if (!DebugHelper::toPixel(feature.mCurrentTrack[cameraIdx].getCurrentPredictedLocationPix(), p))
        return;
    for (int i = 0; i < count; ++i)
        AR::CV::Draw::drawCircle(mImage, p, radii[i], colour);
}

void DebugImageWriter::drawInstateFeatures(int cameraIdx, const InStateFeatureVector& features) {
    if (!mEnabled)
        return;
    // Two neighbouring radii give a thicker ring.
    static const int radii[2] = {7, 8};
    for (uint32_t i = 0; i < features.size(); ++i)
        drawCircles(cameraIdx, features[i], radii, 2, AR::CV::Pixel24{{0, 255, 0}});
}

void DebugImageWriter::drawMapFeatures(int cameraIdx, const FeatureBasePtrVector& features, bool selected) {
    if (!mEnabled)
        return;
    static const int selectedRadii[2] = {7, 8};
    static const int candidateRadius[1] = {4};
    for (uint32_t i = 0; i < features.size(); ++i) {
        // The list holds pointers, and null entries are passed over.
        if (!features[i])
            continue;
        if (selected)
            drawCircles(cameraIdx, *features[i], selectedRadii, 2, AR::CV::Pixel24{{255, 255, 0}});
        else
            drawCircles(cameraIdx, *features[i], candidateRadius, 1, AR::CV::Pixel24{{110, 155, 155}});
    }
}

} // namespace VIO
