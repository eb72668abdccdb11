/*
 * Draws the map from above, as world x against world z, and writes the picture as a numbered PNG.
 * The constructor prepares an empty output directory and one image that is reused for all
 * pictures, while renderMap asks the frame counter whether the latest keyframe is due, then
 * clears, draws and saves. Keyframes reported through addRemovedKeyframe are kept in a list and
 * drawn again in each later picture. A logging frequency of 0 switches all of this off.
 */
#include "New6DOF/ExportMap.h"

#include "New6DOF/DebugDraw.h"
#include "New6DOF/SWBAOptimizer.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/StringTool.h"
#include "Common/VIO/Debugging.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace New6DOF {

namespace {

// The top views go into this directory below the working directory.
const std::string mapDir = "Map/";
std::atomic<int32_t> gImageCounter{0};

// The lowest byte becomes the first channel: 0x800000 gives {0, 0, 128}.
AR::CV::Pixel24 toPixel(uint32_t packed) {
    return AR::CV::Pixel24{{uint8_t(packed & 0xff), uint8_t((packed >> 8) & 0xff), uint8_t((packed >> 16) & 0xff)}};
}

// Goes row by row and sets just width * 3 bytes, leaving any padding at the end of a row
// untouched.
void fillWhite(AR::CV::Image<AR::CV::Pixel24>& image) {
    for (int y = 0; y < image.height(); ++y)
        std::memset(image.pixels() + size_t(y) * size_t(image.bufferSize()(0)), 255, size_t(image.width()) * 3);
}

} // namespace

// The switch has no default, so a value outside the enum falls through to the report and the
// fallback colour. Such a value can arise because status() casts the optimizer's own result to
// RenderStatus.
uint32_t keyframeCol(RenderStatus s) {
    switch (s) {
    case RenderStatus::OPTIMIZED: return 0xff0000;
    case RenderStatus::FIXED: return 0x800000;
    case RenderStatus::NOT_OPTIMIZED: return 0x000000;
    case RenderStatus::REMOVED: return 0x7f7f7f;
    }
    AR_REPORT("0 && \"unhandled enum\"");
    return 0xff00ff;
}

uint32_t mapfeatCol(RenderStatus s) {
    switch (s) {
    case RenderStatus::OPTIMIZED: return 0x00ff00;
    case RenderStatus::FIXED: return 0xffff00;
    case RenderStatus::NOT_OPTIMIZED: return 0x646464;
    case RenderStatus::REMOVED: return 0xff00ff;
    }
    AR_REPORT("0 && \"unhandled enum\"");
    return 0xff00ff;
}

// The cast relies on the optimizer's status values having the same numbers as RenderStatus; change
// both together. Without an optimizer everything counts as not optimized.
RenderStatus status(const Optimizer* optimizer, TimeStamp keyframeTime) {
    return optimizer ? RenderStatus(optimizer->getKFStatus(keyframeTime)) : RenderStatus::NOT_OPTIMIZED;
}

RenderStatus status(const Optimizer* optimizer, const MapFeature& feature) {
    return optimizer ? RenderStatus(optimizer->getMapPointStatus(feature)) : RenderStatus::NOT_OPTIMIZED;
}

// With logging on, this deletes the pictures of an earlier run. With it off, neither the disk nor
// the image is touched.
ExportMap::ExportMap(const New6DOFParams& p, const Cameras& c) : params(p), calibration(c) {
    if (params.Logging.logMapFrequency == 0)
        return;
    VIO::remove_directory(mapDir);
    // Tries a second time if the directory is still there after the first removal.
    if (AR::Common::FileSystem::doesFileExist(AR::Common::Path(mapDir)))
        VIO::remove_directory(mapDir);
    const bool success = AR::Common::FileSystem::createDirectory(AR::Common::Path(mapDir), false);
    if (!success)
        AR::Common::logError("success", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // The image covers halfExtent metres to either side of the origin; 10 m at 50 pixels per metre
    // would give 2 * 10 * 50 = 1000 pixels.
    const int32_t side = 2 * halfExtent * pixelsPerMetre;
    if (image.allocPixels(AR::Math::Vec2I(side, side), AR::Common::MEMORY_ALIGNMENT_16))
        fillWhite(image);
}

// Lets every n-th distinct timestamp through: with n = 3, two new frames after a rendered one
// return false and the third returns true. Asking again about the same timestamp repeats the
// answer without counting it twice, so one frame can be drawn several times under different names.
bool ExportMap::TrackWhenToRender::renderThisFrame(TimeStamp ts, const New6DOFParams& params) {
    const int n = params.Logging.logMapFrequency;
    if (n == 0)
        return false;
    if (ts == lastRenderTS)
        return true;
    if (ts == lastTS && lastTS > lastRenderTS)
        return false;
    // Timestamps are expected to increase; an older one is reported here.
    if (!(ts > lastRenderTS && ts > lastTS))
        AR_REPORT("ts > lastRenderTS && ts > lastTS");
    lastTS = ts;
    ++frameCount;
    if (frameCount < n)
        return false;
    frameCount = 0;
    lastRenderTS = ts;
    return true;
}

void ExportMap::addRemovedKeyframe(const Keyframe& kf) {
    // Only a running export ever draws them: otherwise the list would grow
    // for the whole run.
    if (params.Logging.logMapFrequency == 0)
        return;
    removed.push_back({kf.getTimeStamp(), kf.pose_s.get(false)});
}

// Height (y) is dropped and the world origin lands in the image centre. At 50 pixels per metre in
// a 1000 pixel wide image, x = 2 m falls on column 600.
AR::Math::Vector<float, 2> ExportMap::project(const V3& p) const {
    return AR::Math::Vector<float, 2>(p[0] * float(pixelsPerMetre) + float(image.width() / 2),
                                      p[2] * float(pixelsPerMetre) + float(image.height() / 2));
}

// Draws, for each camera, a line from the rig origin to the camera centre and a short one along
// its viewing direction. The pose maps world to rig, hence the inverse.
void ExportMap::renderKf(const OptimizablePose& pose, RenderStatus s) {
    const OptimizablePose rigToWorld = pose.inverse();
    const AR::CV::Pixel24 colour = toPixel(keyframeCol(s));
    const auto pixel = [this](const V3& p) {
        const auto q = project(p);
        return AR::Math::Vec2I(farPixel(q[0]), farPixel(q[1]));
    };
    for (const auto& camera : calibration) {
        const OptimizablePose cameraToWorld = rigToWorld * camera.getLocalToCamReference();
        const V3 centre = cameraToWorld.translation();
        const auto& R = cameraToWorld.rotation().matrix();
        // The third column of the rotation is the camera's z axis in world coordinates, followed
        // here for 5 cm.
        const V3 view = centre + V3(R(0, 2), R(1, 2), R(2, 2)) * 0.05f;
        AR::CV::Draw::drawLine(image, pixel(rigToWorld.translation()), pixel(centre), colour, true);
        AR::CV::Draw::drawLine(image, pixel(centre), pixel(view), colour, true);
    }
}

void ExportMap::renderMapFeat(const MapFeature& feature, RenderStatus s) {
    const auto q = project(feature.getLocation_s(false));
    const int u = farPixel(q[0]), v = farPixel(q[1]);
    AR::CV::Pixel24 colour = toPixel(mapfeatCol(s));
    // Features that were in view but not tracked since are drawn at half brightness: 255 becomes
    // 127.
    if (feature.numInViewSinceTracked > 0)
        for (unsigned char& c : colour.c)
            c = uint8_t(c >> 1);
    // The 3x3 block reaches one pixel past (u, v), so this range keeps it inside the image with a
    // pixel to spare.
    if (2 <= u && u <= image.width() - 3 && 2 <= v && v <= image.height() - 3)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                AR::CV::Draw::set(image, u + dx, v + dy, colour);
    AR::CV::Draw::drawNumber(image, feature.numTracked, AR::Math::Vec2I(u, v), AR::CV::Pixel24{{0, 255, 0}});
}

void ExportMap::renderMap(const MapComponentPtr& component, const Optimizer* optimizer, const std::string& name) {
    if (!component)
        return;
    const KeyframePtr latest = component->getLatestKeyframe();
    // renderThisFrame advances the frame count, so it comes last and runs only when there is a
    // keyframe and logging is on.
    if (!latest || params.Logging.logMapFrequency == 0 ||
        !renderTracker.renderThisFrame(latest->getTimeStamp(), params))
        return;
    // The width stays at zero when the image could not be allocated.
    if (image.width() <= 0)
        return;
    fillWhite(image);
    // Removed keyframes go first so that the live map is painted over them.
    for (const RemovedKeyframe& r : removed)
        renderKf(r.pose, RenderStatus::REMOVED);
    for (const auto& entry : component->keyframes) {
        renderKf(entry.second->pose_s.get(false), status(optimizer, entry.first));
        for (const MapFeaturePtr& f : entry.second->anchoredMapFeatures)
            renderMapFeat(*f, status(optimizer, *f));
    }
    // Nanoseconds become seconds: 1234500000000 with counter 7 and name "a" gives
    // Map/1234.500000s-000007-a.png. The counter is shared by the whole process, which keeps names
    // distinct when one timestamp is drawn more than once.
    const std::string file = mapDir + std::to_string(double(latest->getTimeStamp()) * 1e-9) +
                             AR::Common::StringTool::format_string("s-%06d-", int(gImageCounter.fetch_add(1))) + name +
                             ".png";
    AR::CV::ImageIO::writePNG(AR::Common::Path(file), image);
}

} // namespace New6DOF
