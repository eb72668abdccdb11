/*
 * Builds colour copies of the camera images, lets the tracker draw on them and writes them out as
 * PNG files. TrackerCoreDebugInfo creates one DebugImages set for each kind of output switched on
 * in the logging parameters and leaves the other pointers null, which the drawing helpers take as
 * a request to do nothing. Nothing is saved explicitly: the DebugImages destructor writes the
 * files, so drawing must be finished before the last owner lets go of the set.
 */
#include "New6DOF/DebugDraw.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace New6DOF {

namespace {

// Rows are bufferSize()(0) pixels apart, which can be more than the width: with 656 per row, pixel
// (3, 2) has index 2 * 656 + 3 = 1315. There is no range check, so callers must keep u and v
// inside the image.
void setPixel(AR::CV::Image<AR::CV::Pixel24>& image, int u, int v, const AR::CV::Pixel24& c) {
    image.pixels()[size_t(v) * size_t(image.bufferSize()(0)) + size_t(u)] = c;
}

} // namespace

// Converting a NaN or a float outside the int range is undefined, so NaN becomes -1 and large
// values are clamped to a billion either way. Other values are cut towards zero: 12.9 gives 12.
int farPixel(float v) {
    if (std::isnan(v))
        return -1;
    return int(std::max(-1e9f, std::min(1e9f, v)));
}

void drawPlus(AR::CV::Image<AR::CV::Pixel24>& image, const AR::Math::Vec2F& p, const AR::CV::Pixel24& colour) {
    const int x = farPixel(p(0)), y = farPixel(p(1));
    // The arms reach two pixels out, so the centre must keep that distance from each edge. For a
    // width of 640, x may be 2 to 637, and the arms then stay within 0 to 639. Off-image points
    // and the -1 of a NaN coordinate are skipped here too.
    if (!image.pixels() || !(1 < x && x < image.width() - 2 && 1 < y && y < image.height() - 2))
        return;
    for (int k = -2; k <= 2; ++k) {
        setPixel(image, x + k, y, colour);
        setPixel(image, x, y + k, colour);
    }
}

// Keeps a pointer to the parameters, which must outlive this object because the destructor reads
// the output directory through it.
DebugImages::DebugImages(const New6DOFParams& p, const VIO::CamImageMap& images, const std::string& setName)
    : timestamp(images.getDataTimestamp()), name(setName), params(&p) {
    for (const auto& entry : images.mImageMap) {
        const AR::CV::Image8& grey = *entry.second;
        AR::CV::Image<AR::CV::Pixel24>& colour = (*this)[entry.first];
        // If the allocation fails, the camera keeps an entry without pixels, which is why drawPlus
        // tests pixels() before it writes.
        if (!colour.allocPixels(grey.size(), AR::Common::MEMORY_ALIGNMENT_16))
            continue;
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x) {
                const uint8_t g = grey.pixels()[size_t(y) * size_t(grey.bufferSize()(0)) + size_t(x)];
                setPixel(colour, x, y, AR::CV::Pixel24{{g, g, g}});
            }
        colour.setDataTimestamp(grey.getDataTimestamp());
        colour.setCamId(grey.getCamId());
    }
}

std::string DebugImages::fileName(const AR::CV::CamImageId& cam) const {
    char time[48];
    // The timestamp is in nanoseconds and -1 stands for unknown: 12345678900 becomes
    // "Time=12.346s".
    if (timestamp == -1)
        std::snprintf(time, sizeof(time), "Time?");
    else
        std::snprintf(time, sizeof(time), "Time=%.3fs", double(timestamp) * 1e-9);
    // The camera name comes from the caller: no separator may take the file
    // out of the debug directory.
    std::string camera(cam.getName());
    for (char& c : camera)
        if (c == '/' || c == '\\')
            c = '_';
    // Separators are already replaced, so "../x" arrives as ".._x" and ends as "___x". Each pass
    // removes two dots, so the loop ends.
    for (size_t pos = camera.find(".."); pos != std::string::npos; pos = camera.find(".."))
        camera.replace(pos, 2, "__");
    // No directory: the working directory, never the root.
    const std::string dir = params ? params->Logging.debugOutput : std::string();
    return (dir.empty() ? std::string() : dir + "/") + time + "-" + camera + "-" + name + ".png";
}

DebugImages::~DebugImages() {
    if (!params || empty())
        return;
    for (const auto& entry : *this)
        AR::CV::ImageIO::writePNG(AR::Common::Path(fileName(entry.first)), entry.second);
}

TrackerCoreDebugInfo::TrackerCoreDebugInfo(const New6DOFParams& params, const VIO::CamImageMap& images) {
    const auto& log = params.Logging;
    if (log.logStereoMatchingImages)
        stereoImages = std::make_shared<DebugImages>(params, images, "Stereo");
    if (log.logTrackingImages)
        trackingImages = std::make_shared<DebugImages>(params, images, "Tracking");
    if (log.logTrackHistoryImages)
        fullTracksImages = std::make_shared<DebugImages>(params, images, "FullTracks");
    if (log.logKeypointDetectionImages)
        keypointImages = std::make_shared<DebugImages>(params, images, "Keypoints");
}

// The switch has no default label, which lets the compiler warn when an enum value is added
// without a colour. A value outside the enum is reported and drawn red.
AR::CV::Pixel24 assignmentStatusColor(AssignmentStatus status) {
    switch (status) {
    case AssignmentStatus::UNASSIGNED:
        return AR::CV::Pixel24{{255, 0, 0}};
    case AssignmentStatus::ASSIGNED:
        return AR::CV::Pixel24{{0, 255, 0}};
    case AssignmentStatus::AMBIGUOUS:
        return AR::CV::Pixel24{{255, 255, 0}};
    }
    AR_REPORT("0 && \"Unhandled enum option\"");
    return AR::CV::Pixel24{{255, 0, 0}};
}

void circleFeature(const DebugImagePtr& images, const Descriptor& desc, int radius, const AR::CV::Pixel24& colour) {
    if (!images)
        return;
    AR::CV::Image<AR::CV::Pixel24>& image = (*images)[desc.getFrameId().camId];
    const V2& p = desc.getLocation().pix;
    AR::CV::Draw::drawCircle(image, AR::Math::Vec2I(farPixel(p(0)), farPixel(p(1))), radius, colour);
}

// Marks each descriptor on the stereo images in the colour of its current status, so call it after
// matching has set the statuses and before the debug images are released.
void markAssignedFeatures(const ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo) {
    if (!debugInfo.stereoImages || debugInfo.stereoImages->empty())
        return;
    for (auto& entry : *debugInfo.stereoImages) {
        AR_ASSERT(entry.first.isInit());
        auto el = extractedFeat.featuresAllFrames.find(entry.first);
        if (el == extractedFeat.featuresAllFrames.end()) {
            AR_REPORT("el != end()");
            continue;
        }
        AR::CV::Image<AR::CV::Pixel24>& image = entry.second;
        for (const DescriptorPtr& d : el->second.descriptors) {
            const AR::CV::Pixel24 c = assignmentStatusColor(d->getAssignmentStatus());
            drawPlus(image, d->getLocation().pix, AR::CV::Pixel24{{c.c[0], c.c[1], 0}});
        }
    }
}

} // namespace New6DOF
