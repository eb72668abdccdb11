/*
 * Supports loop closing with a text report that can be written and read back, debug pictures, a
 * reprojection statistic and the fusion of two map points. writeReport and readReport share one
 * line order, so a change to one needs the same change in the other. If a map is passed,
 * writeReport also draws the observations of the keyframes and the matched pairs as bitmaps.
 * checkMapAccuracy leaves the map as it is, while fuseMapPoint alters it and removes one of its
 * two points.
 */
#include "SLAM/Mapper/LoopCloserHelper.h"

#include "LoopCloserSupport.h"

#include "SLAM/SourceMapPoint.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"
#include "AR/Math/MeanVariance.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace SLAM {
namespace Mapper {

using namespace LoopCloserSupport;

namespace {

// In the layout built by rgb565, 0x00FF is full blue with green at 7 of 63, and 0xFF00 below is
// full red with green at 56 of 63.
constexpr uint16_t BLUE = 0x00FF;
constexpr uint16_t ORANGE = 0xFF00;

// Spreads one grey value over 5 bits of red, 6 of green and 5 of blue. Grey 200 gives 25, 50 and
// 25, which pack to 0xCE59.
uint16_t rgb565(uint8_t g) { return uint16_t(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3)); }

// The keyframe's level-0 image in grey; false for a keyframe without one.
const AR::CV::Image8* cameraImage(const SourceKeyframe& k) {
    const auto& stack = k.getCameraImage();
    if (!stack || stack->numLevels() == 0) return nullptr;
    const AR::CV::Image8& image = stack->level(0);
    // The caller does not own the result; it points at a level of the keyframe's image stack.
    return image.pixels() ? &image : nullptr;
}

// Writes grey into out from row firstRow downwards. There is no bounds check, so out must be at
// least as wide as grey and have firstRow + grey.height() rows.
void copyGrey(const AR::CV::Image8& grey, AR::CV::Image16& out, int firstRow) {
    for (int y = 0; y < grey.height(); ++y) {
        // The stride counts bytes, not pixels, so the row address is computed on byte pointers
        // before the cast back to the pixel type.
        const uint8_t* src = reinterpret_cast<const uint8_t*>(grey.pixels()) + size_t(y) * size_t(grey.stride());
        uint16_t* dst = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(out.pixels()) +
                                                    size_t(y + firstRow) * size_t(out.stride()));
        for (int x = 0; x < grey.width(); ++x) dst[x] = rgb565(src[x]);
    }
}

// Does not check x and y; the caller must keep them inside the image.
uint16_t& pixelAt(AR::CV::Image16& image, int x, int y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(image.pixels()) +
                                       size_t(y) * size_t(image.stride()))[x];
}

// Draws a small cross at each observation that resolves to a point and lies far enough from the
// border, blue if the point belongs to an inlier pair and orange otherwise. One image buffer
// serves for all keyframes.
void writeKeyframeImages(const SourceMap* map, const AR::Common::FlatSet<uint32_t>& inlierPoints) {
    AR::CV::Image16 image;
    char name[64];
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        const AR::CV::Image8* grey = cameraImage(*k);
        // A keyframe whose image was dropped gives no picture.
        if (!grey || !image.allocPixels(grey->size())) continue;
        copyGrey(*grey, image, 0);
        for (const SourceKeyframe::Observation& entry : k->getObservations()) {
            const SourceMapPoint* p = map->getMapPointSet().getMapPoint(entry.mapPointId);
            if (!p) continue;
            const SourceMapPoint::Observation* o = p->getObservation(entry.observationId);
            if (!o) continue;
            const int x = int(o->location[0]), y = int(o->location[1]);
            // The arms of the cross reach 2 pixels to each side. At a width of 640, x may run from
            // 2 to 637, so the outermost pixel drawn is 639.
            if (x < 2 || x > image.width() - 3 || y < 2 || y > image.height() - 3) continue;
            const uint16_t colour = inlierPoints.count(p->getId().getUniqueId().get()) ? BLUE : ORANGE;
            for (int d = -2; d <= 2; ++d) {
                pixelAt(image, x + d, y) = colour;
                pixelAt(image, x, y + d) = colour;
            }
        }
        std::snprintf(name, sizeof(name), "tmp/kf_%03d_%04dpts.bmp", int(k->getId().getUniqueId().get()),
                      int(k->getObservations().size()));
        AR::CV::ImageIO::writeBMP(AR::Common::Path(name), image, true);
    }
}

// Makes one picture for each match of the report, not just for the inliers: the keyframe of the
// img point on top, a keyframe of the obj point below, and a line joining the two observations. A
// match is skipped if a point, observation, keyframe or image is lacking.
void writePairImages(const LoopCloserHelper::Report& report, const SourceMap* map) {
    AR::CV::Image16 image;
    char name[96];
    for (const auto& c : report.matches) {
        const SourceMapPoint* p = map->getMapPointSet().getMapPoint(mapPointId(c.obj()));
        const SourceMapPoint* q = map->getMapPointSet().getMapPoint(mapPointId(c.img()));
        if (!p || !q) continue;
        const SourceMapPoint::Observation* oQ = q->getObservationForKeyframe(keyframeId(c.meta().keyframeId));
        if (!oQ) continue;
        const SourceMapPoint::Observation* oP = nullptr;
        // Takes the first observation and stops, as the report names a keyframe for the img side
        // only.
        for (const SourceMapPoint::Observation* o : p->getObservations()) {
            oP = o;
            break;
        }
        if (!oP) continue;
        const SourceKeyframe* kQ = map->getKeyframeSet().getKeyframe(oQ->getKeyframeId());
        const SourceKeyframe* kP = map->getKeyframeSet().getKeyframe(oP->getKeyframeId());
        if (!kQ || !kP) continue;
        const AR::CV::Image8* greyQ = cameraImage(*kQ);
        const AR::CV::Image8* greyP = cameraImage(*kP);
        if (!greyQ || !greyP) continue;
        // The canvas is sized from the upper image alone. With 640 x 480 it becomes 640 x 960, and
        // a lower image of the same size fills rows 480 to 959. The tests below skip the copy of
        // an image that would not fit.
        if (!image.allocPixels(AR::Math::Vec2I(greyQ->width(), 2 * greyQ->height()))) continue;
        const int hP = greyP->height();
        if (greyQ->width() <= image.width() && greyQ->height() <= image.height()) copyGrey(*greyQ, image, 0);
        if (greyP->width() <= image.width() && hP + hP <= image.height()) copyGrey(*greyP, image, hP);
        // The lower end is shifted down by hP, the row at which the second image starts.
        AR::CV::Draw::drawLine(image, AR::Math::Vec2I(int(oQ->location[0]), int(oQ->location[1])),
                               AR::Math::Vec2I(int(oP->location[0]), int(oP->location[1] + float(hP))), ORANGE,
                               true);
        std::snprintf(name, sizeof(name), "tmp/pair_%d-%d_to_%d-%d.bmp", int(p->getId().getUniqueId().get()),
                      int(oP->id.getUniqueId().get()), int(q->getId().getUniqueId().get()),
                      int(oQ->id.getUniqueId().get()));
        AR::CV::ImageIO::writeBMP(AR::Common::Path(name), image, true);
    }
}

// The whitespace-separated numbers of one line.
std::vector<std::string> tokens(const std::string& line) {
    // A carriage return counts as a separator, so files with Windows line ends parse as well. A
    // blank line gives an empty vector, which readReport relies on to skip the gap before the
    // pairs.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const size_t start = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool toLong(const std::string& s, long long& v) {
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 10);
    // The whole token must be a number: "12x" and an empty token are refused. strtoll clamps
    // values that are too large, and the range checks in readReport then reject them. v is
    // overwritten even on failure.
    return end && *end == '\0' && !s.empty();
}
bool toFloat(const std::string& s, float& v) {
    char* end = nullptr;
    v = std::strtof(s.c_str(), &end);
    return end && *end == '\0' && !s.empty();
}

} // namespace

// Writes the status, the reference keyframe ids one per line, twelve numbers of the
// transformation, the scale, the inlier count, a blank line and then one line per inlier. The
// matches are not stored in the text. Returns false if the file cannot be opened, written or
// closed.
bool LoopCloserHelper::writeReport(const AR::Common::Path& path, const Report& report, const SourceMap* map) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%d\n", int(report.status));
    for (unsigned short id : report.referenceKeyframeIds) std::fprintf(f, "%d\n", int(id));
    const auto& R = report.loopTransform.rotation().matrix();
    const auto& t = report.loopTransform.translation();
    // Written row by row as a 3 x 4 matrix, with the translation as the fourth number of each row.
    // %f keeps six decimals, so values read back are rounded.
    std::fprintf(f, "%f %f %f %f %f %f %f %f %f %f %f %f\n", double(R(0, 0)), double(R(0, 1)), double(R(0, 2)),
                 double(t[0]), double(R(1, 0)), double(R(1, 1)), double(R(1, 2)), double(t[1]), double(R(2, 0)),
                 double(R(2, 1)), double(R(2, 2)), double(t[2]));
    std::fprintf(f, "%f\n", double(report.scale));
    std::fprintf(f, "%d\n\n", int(report.inliers.size()));
    AR::Common::FlatSet<uint32_t> inlierPoints;
    for (const auto& c : report.inliers) {
        std::fprintf(f, "%d %d %f %f %d\n", int(c.obj()), int(c.img()), double(c.meta().pixelX),
                     double(c.meta().pixelY), int(c.meta().keyframeId));
        // Both points of a pair go into the set, so either one is drawn in the inlier colour.
        inlierPoints.insert(c.obj());
        inlierPoints.insert(c.img());
    }
    // A full disk may only show when the buffered text is flushed at the close.
    const bool written = std::ferror(f) == 0;
    // Kept apart from the ferror result so that the file is closed even after a write error.
    const bool closed = std::fclose(f) == 0;
    // The pictures do not affect the return value, and they are drawn even if writing the text
    // failed.
    if (map) {
        writeKeyframeImages(map, inlierPoints);
        writePairImages(report, map);
    }
    return written && closed;
}

// Splits the file into token lines first and then walks them in the order used by writeReport.
// Returns false if the file cannot be opened or a line does not fit, and report is then unchanged.
bool LoopCloserHelper::readReport(const AR::Common::Path& path, Report& report) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::vector<std::vector<std::string>> lines;
    {
        std::string line;
        int ch;
        while ((ch = std::fgetc(f)) != EOF) {
            if (ch == '\n') {
                lines.push_back(tokens(line));
                line.clear();
            } else {
                line.push_back(char(ch));
            }
        }
        // Picks up a last line that does not end in a newline.
        if (!line.empty()) lines.push_back(tokens(line));
    }
    std::fclose(f);

    // Parsing fills a copy, which replaces report at the very end, so a malformed file leaves no
    // half-read result. Fields that the file does not carry, such as the matches, keep the
    // caller's values.
    Report read = report;
    size_t i = 0;
    long long v = 0;
    auto fail = [&path]() {
        AR_LOG_ERROR("LoopCloserHelper::readReport(): malformed loop report file %s", path.c_str());
        return false;
    };
    // The range is checked before the cast to uint8_t, which would otherwise turn 256 into 0.
    if (i >= lines.size() || lines[i].size() != 1 || !toLong(lines[i][0], v) || v < 0 || v > 255) return fail();
    read.status = uint8_t(v);
    ++i;
    read.referenceKeyframeIds.clear();
    // The id lines: single integers until the twelve numbers of the transformation.
    while (i < lines.size() && lines[i].size() == 1) {
        // At most two reference ids are accepted, each within 16 bits; a third one makes the file
        // malformed.
        if (!toLong(lines[i][0], v) || v < 0 || v > 0xFFFF || read.referenceKeyframeIds.size() >= 2) return fail();
        read.referenceKeyframeIds.push_back((unsigned short)(v));
        ++i;
    }
    if (i >= lines.size() || lines[i].size() != 12) return fail();
    float m[12];
    for (int k = 0; k < 12; ++k)
        if (!toFloat(lines[i][size_t(k)], m[k])) return fail();
    ++i;
    for (int r = 0; r < 3; ++r) {
        // Undoes the row order of writeReport: for r = 1 and c = 2 the index is 6, and the
        // translation of that row is m[7].
        for (int c = 0; c < 3; ++c) read.loopTransform.rotation().matrix()(r, c) = m[4 * r + c];
        read.loopTransform.translation()[r] = m[4 * r + 3];
    }
    if (i >= lines.size() || lines[i].size() != 1 || !toFloat(lines[i][0], read.scale)) return fail();
    ++i;
    if (i >= lines.size() || lines[i].size() != 1 || !toLong(lines[i][0], v) || v < 0) return fail();
    const size_t n = size_t(v);
    ++i;
    while (i < lines.size() && lines[i].empty()) ++i;
    // i is not larger than lines.size() here, so the unsigned subtraction cannot wrap. The check
    // also stops an absurd count before the loop indexes lines; lines beyond the n pairs are
    // ignored.
    if (lines.size() - i < n) return fail();
    read.inliers.clear();
    for (size_t k = 0; k < n; ++k, ++i) {
        const auto& t = lines[i];
        long long a = 0, b = 0, kf = 0;
        Relocator::ILoopDetector::CorresMeta meta;
        // Point ids must fit into 32 bits and the keyframe id into 16, so that the casts below
        // lose nothing.
        if (t.size() != 5 || !toLong(t[0], a) || !toLong(t[1], b) || !toFloat(t[2], meta.pixelX) ||
            !toFloat(t[3], meta.pixelY) || !toLong(t[4], kf) || a < 0 || a > 0xFFFFFFFFll || b < 0 ||
            b > 0xFFFFFFFFll || kf < 0 || kf > 0xFFFF)
            return fail();
        meta.keyframeId = uint16_t(kf);
        read.inliers.push_back(Relocator::ILoopDetector::ReportCorrespondence(uint32_t(a), uint32_t(b), meta));
    }
    report = read;
    return true;
}

// Projects the valid points into the keyframes that observe them and gathers the pixel distance to
// the stored location, once over the whole map and once per keyframe slot. The results go to the
// log alone; name tells the runs apart there.
void LoopCloserHelper::checkMapAccuracy(const SourceMap* map, const char* name) {
    AR::Common::Timing timing;
    timing.beginSection(true);
    AR::Math::MeanVariance<float> all;
    std::vector<AR::Math::MeanVariance<float>> perSlot(map->getKeyframeSet().getNumSlots());
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
        if (!p->getIsValid()) continue;
        for (const SourceMapPoint::Observation* o : p->getObservations()) {
            const SourceKeyframe* k = map->getKeyframeSet().getKeyframe(o->getKeyframeId());
            if (!k || !k->getCamera()) continue; // the map's integrity rules exclude it
            AR::Math::Vec2F pixel;
            // The pose takes the world position into the camera's frame before the projection. An
            // observation without a projection is left out of the statistics.
            if (!k->getIntrinsicCamera().tryProjectToPix(k->getPose() * p->getPosition(), pixel)) continue;
            const float e = pixelDistance(pixel, o->location);
            all.add(e);
            const size_t slot = size_t(k->getId().getSlot().get());
            if (slot < perSlot.size()) perSlot[slot].add(e);
        }
    }
    if (AR::Common::Logger::getInstance().getLevel() <= AR::Common::Logger::DEBUG) return;
    AR_LOG_INFO("LoopCloserHelper::checkMapAccuracy(): %s - reproj error avg: %.2f pix, std-dev: %.2f pix (%zu "
                "samples in %.1fms)",
                name, double(all.mean), double(all.standardDeviation()), size_t(all.numSamples),
                double(timing.getDurationMilliseconds(true)));
    // Slots without samples print nothing. The number shown after KF is the slot index, not the
    // keyframe's unique id.
    for (size_t s = 0; s < perSlot.size(); ++s)
        if (perSlot[s].numSamples > 0)
            AR_LOG_INFO("LoopCloserHelper::checkMapAccuracy(): %s for KF %zu - reproj error avg: %.2f pix, std-dev: "
                        "%.2f pix (%zu samples)",
                        name, s, double(perSlot[s].mean), double(perSlot[s].standardDeviation()),
                        size_t(perSlot[s].numSamples));
}

void LoopCloserHelper::checkGapMapPoints(const Report&, const SourceMap*, const SourceKeyframe*,
                                         const AR::Math::SE3<float>&, const SourceKeyframe*) {}

// Moves the observations of other to keep, places keep halfway between the two and removes other
// from the map. The two must be different points, and the caller must not use other afterwards.
void LoopCloserHelper::fuseMapPoint(SourceMap* map, SourceMapPoint* keep, const SourceMapPoint* other) {
    // Copy first: removing other below must not run under this walk.
    AR::Common::Vector<SourceMapPoint::Observation> moved;
    for (const SourceMapPoint::Observation* o : other->getObservations()) moved.push_back(*o);
    const AR::Math::Vec3F otherPosition = other->getPosition();
    const MapPointId otherId = other->getId();
    for (const SourceMapPoint::Observation& o : moved) {
        // Where both points are seen in the same keyframe, the observation of keep stays and that
        // of other is dropped.
        if (keep->getObservationForKeyframe(o.getKeyframeId())) continue;
        SourceKeyframe* k = map->getKeyframeSet().getKeyframe(o.getKeyframeId());
        if (!k) continue;
        const ObservationId id = keep->addObservation(k, o.location, o.undistortedLocation, o.inverseDepth);
        if (!id.isUniqueIdValid()) continue;
        // The keyframe gets its entry only after the point has accepted the observation, the same
        // order as in addRegistered of the gap merge.
        SourceKeyframe::Observation entry;
        entry.mapPointId = keep->getId();
        entry.observationId = id;
        entry.inlier = true;
        k->addObservation(entry);
    }
    // A plain midpoint, regardless of how many observations each side has: 1.0 and 1.4 give 1.2.
    // If a point at 2.0 is fused next, the result is 1.6, so later fusions weigh more.
    for (int a = 0; a < 3; ++a) keep->position[a] = 0.5f * (keep->position[a] + otherPosition[a]);
    ++keep->positionRevision;
    map->removeMapPoint(otherId);
}

} // namespace Mapper
} // namespace SLAM
